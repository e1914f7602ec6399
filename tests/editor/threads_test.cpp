// Many host threads opening the editor of the built Parvex.dll at once. The dialog's creation is refused by
// a stand-in for CreateDialogIndirectParamA that keeps the font of each template it is handed, so every
// edit returns at once and no window is made: what is seen is the plug-in's own per-thread state.
#include "standin/pe_image.h"
#include "tests/support/plugin_session.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace session;

struct TemplateFont {
    unsigned points;
    std::string face;
};

std::mutex g_fontsMutex;
std::vector<TemplateFont> g_fonts;

// A standard template: style, extended style, item count, position and size, then menu, class and title
// (each a zero-terminated UTF-16 text here), then the point size and the face.
TemplateFont FontOf(const DLGTEMPLATE* dialogTemplate) {
    const auto* word = reinterpret_cast<const WORD*>(dialogTemplate + 1);
    for (int text = 0; text < 3; ++text) {
        while (*word++ != 0) {
        }
    }
    TemplateFont font{*word++, ""};
    for (; *word != 0; ++word) {
        font.face += static_cast<char>(*word);
    }
    return font;
}

HWND WINAPI RefusingCreateDialog(HINSTANCE, LPCDLGTEMPLATEA dialogTemplate, HWND, DLGPROC, LPARAM) {
    const TemplateFont font = dialogTemplate != nullptr && (dialogTemplate->style & DS_SETFONT) != 0
                                  ? FontOf(dialogTemplate)
                                  : TemplateFont{0, "(no font data)"};
    // Long enough for the other threads to be busy with their own edits meanwhile.
    Sleep(1);
    std::lock_guard<std::mutex> hold(g_fontsMutex);
    g_fonts.push_back(font);
    return nullptr;
}

using EditorThreads = PluginSession;

TEST_F(EditorThreads, EveryOneOfThirtyTwoThreadsEditingAtOnceBuildsItsDialogInEightPointArial) {
    constexpr int kThreads = 32, kRounds = 5;
    void* previous = standin::PatchImport(plugin.module, "USER32.dll", "CreateDialogIndirectParamA",
                                          reinterpret_cast<void*>(RefusingCreateDialog));
    ASSERT_NE(previous, nullptr) << "the plug-in does not import CreateDialogIndirectParamA by name";
    g_fonts.clear();
    std::atomic<int> wrongResults{0};
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                standin::Slot slots[5] = {};
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                    Sleep(0);
                }
                if (plugin.editAction(1, slots) != 1) {
                    ++wrongResults;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    standin::PatchImport(plugin.module, "USER32.dll", "CreateDialogIndirectParamA", previous);

    EXPECT_EQ(wrongResults.load(), 0);
    ASSERT_EQ(g_fonts.size(), static_cast<std::size_t>(kThreads * kRounds));
    int wrong = 0;
    std::string first;
    for (const TemplateFont& font : g_fonts) {
        if (font.points != 8 || font.face != "Arial") {
            if (wrong++ == 0) {
                first = "\"" + font.face + "\" at " + std::to_string(font.points) + " points";
            }
        }
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << g_fonts.size() << " templates had another font, the first "
                        << first;
}

} // namespace

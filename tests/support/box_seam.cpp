/*
 * Swaps the plug-in's import of MessageBoxTimeoutA for a recorder that logs the arguments and
 * returns a preset result. The log, the result and the saved import are globals shared by all
 * seams, so installing again clears the log and replaces the result.
 */
#include "tests/support/box_seam.h"

#include "standin/pe_image.h"

namespace standin {

namespace {

std::vector<BoxCall> g_boxCalls;
int g_boxResult = 0;
void* g_realBox = nullptr;

std::optional<std::string> Text(LPCSTR text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

// The language is taken as a DWORD: same stack layout as user32's WORD, but nothing of the slot is lost.
int WINAPI FakeMessageBoxTimeoutA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags, DWORD language,
                                  DWORD milliseconds) {
    g_boxCalls.push_back({owner, Text(text), Text(caption), flags, language, milliseconds});
    return g_boxResult;
}

} // namespace

bool InstallBoxSeam(HMODULE plugin, int boxResult) {
    g_boxCalls.clear();
    g_boxResult = boxResult;
    void* previous = PatchImport(plugin, "USER32.dll", "MessageBoxTimeoutA",
                                 reinterpret_cast<void*>(FakeMessageBoxTimeoutA));
    if (previous == nullptr) {
        return false;
    }
    // A second install finds the fake already in place. Saving that as the real procedure would
    // make RemoveBoxSeam put the fake back instead of user32's.
    if (previous != reinterpret_cast<void*>(FakeMessageBoxTimeoutA)) {
        g_realBox = previous;
    }
    return true;
}

void RemoveBoxSeam(HMODULE plugin) {
    if (g_realBox != nullptr) {
        PatchImport(plugin, "USER32.dll", "MessageBoxTimeoutA", g_realBox);
    }
}

BoxSeam::~BoxSeam() {
    RemoveBoxSeam(m_plugin);
}

void SetBoxResult(int boxResult) {
    g_boxResult = boxResult;
}

const std::vector<BoxCall>& BoxCalls() {
    return g_boxCalls;
}

} // namespace standin

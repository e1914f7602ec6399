#include "dialog/dialog_font.h"

#include "dialog/dialog_builder.h"

#include <algorithm>

// Per thread, so a dialog built on one thread never takes another thread's setting. Plain storage with
// nothing to destroy: no clean-up of the plug-in's is left behind on the host's thread after unloading.
struct DialogFont {
    char face[kMaxFaceLength];
    uint8_t length;
    uint8_t points;
};

static thread_local DialogFont g_dialogFont = {};

void SetDialogFont(std::string_view face, uint8_t points) {
    const std::string_view kept = face.substr(0, kMaxFaceLength);
    std::copy(kept.begin(), kept.end(), g_dialogFont.face);
    g_dialogFont.length = static_cast<uint8_t>(kept.size());
    g_dialogFont.points = points;
}

std::string_view DialogFontFace() {
    return {g_dialogFont.face, g_dialogFont.length};
}

uint8_t DialogFontPoints() {
    return g_dialogFont.points;
}

#include "dialog/dialog_template.h"

// The template's texts are UTF-16 even for the ANSI creation functions.
static void WriteText(std::vector<WORD>& words, std::string_view text) {
    if (!text.empty()) {
        const int length = static_cast<int>(text.size());
        const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
        const size_t start = words.size();
        words.resize(start + static_cast<size_t>(wide));
        MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(words.data() + start),
                            wide);
    }
    words.push_back(0);
}

static void WriteDword(std::vector<WORD>& words, DWORD value) {
    words.push_back(LOWORD(value));
    words.push_back(HIWORD(value));
}

static void WriteShort(std::vector<WORD>& words, int value) {
    words.push_back(static_cast<WORD>(static_cast<short>(value)));
}

static void AlignToDword(std::vector<WORD>& words) {
    if (words.size() % 2 != 0) {
        words.push_back(0);
    }
}

std::vector<WORD> WriteDialogTemplate(const DialogTemplateFields& fields) {
    std::vector<WORD> words;
    WriteDword(words, DialogTemplateStyle(fields.style));
    WriteDword(words, fields.extendedStyle);
    words.push_back(0); // no items: controls are added as windows afterwards
    WriteShort(words, fields.x);
    WriteShort(words, fields.y);
    WriteShort(words, fields.cx);
    WriteShort(words, fields.cy);
    words.push_back(0); // no menu
    words.push_back(0); // the standard dialog class
    WriteText(words, fields.title);
    words.push_back(fields.points); // DS_SETFONT is always set
    WriteText(words, fields.face);
    AlignToDword(words);
    return words;
}

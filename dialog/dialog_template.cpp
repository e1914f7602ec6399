// The in-memory template of an empty dialog: a standard DLGTEMPLATE with font data and no items.
#include "dialog/dialog_internal.h"

namespace {

struct TemplateWriter {
    DialogTemplate& out;

    void Word(WORD value) { out.words[out.count++] = value; }

    void Dword(DWORD value) {
        Word(LOWORD(value));
        Word(HIWORD(value));
    }

    void Short(int value) { Word(static_cast<WORD>(static_cast<short>(value))); }

    // The template's texts are UTF-16 even for the ANSI creation functions.
    void Text(std::string_view text, std::size_t maxBytes) {
        const std::string_view kept(text.data(), text.size() < maxBytes ? text.size() : maxBytes);
        if (!kept.empty()) {
            const int wide = MultiByteToWideChar(CP_ACP, 0, kept.data(), static_cast<int>(kept.size()),
                                                 reinterpret_cast<wchar_t*>(out.words + out.count),
                                                 static_cast<int>(maxBytes));
            out.count += static_cast<std::size_t>(wide > 0 ? wide : 0);
        }
        Word(0);
    }

    void AlignToDword() {
        if (out.count % 2 != 0) {
            Word(0);
        }
    }
};

} // namespace

void WriteDialogTemplate(const DialogTemplateFields& fields, DialogTemplate& out) {
    out.count = 0;
    TemplateWriter w{out};
    w.Dword(DialogTemplateStyle(fields.style));
    w.Dword(fields.extendedStyle);
    w.Word(0); // no items: controls are added as windows afterwards
    w.Short(fields.x);
    w.Short(fields.y);
    w.Short(fields.cx);
    w.Short(fields.cy);
    w.Word(0); // no menu
    w.Word(0); // the standard dialog class
    w.Text(fields.title, kMaxTitleLength);
    w.Word(fields.points); // DS_SETFONT is always set
    w.Text(fields.face, kMaxFaceLength);
    w.AlignToDword();
}

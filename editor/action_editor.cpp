#include "editor/action_editor.h"

#include "alert/alert_tables.h"
#include "dialog/dialog_builder.h"
#include "editor/control_table.h"
#include "editor/editor_callback.h"
#include "editor/editor_state.h"

#include <array>

template <std::size_t N>
static void FillNames(std::vector<std::string>& list, const std::array<NamedFlag, N>& table) {
    list.clear();
    for (const NamedFlag& row : table) {
        list.emplace_back(row.name);
    }
}

static void AddEditorControls(const std::array<HostSlot, 5>& slots) {
    for (const EditorControl& c : kEditorControls) {
        AddControl(editorDialog, c.kind, c.id, c.text, c.list, c.x, c.y, c.width, c.height, c.style,
                   c.extendedStyle);
        if (c.slot < 0) {
            continue;
        }
        SetWindowTextA(GetDlgItem(editorDialog, c.id), ReadHostString(slots[c.slot]).c_str());
        // Transparent labels let the gradient show around their letters.
        SetControlColors(editorDialog, c.id - kLabelIdOffset, kSystemColor, kTransparent);
    }
}

void RunActionEditor(HostSlot* block) {
    const std::array<HostSlot, 5> slots = {block[0], block[1], block[2], block[3], block[4]};
    FillNames(styleList, kStyleFlags);
    FillNames(iconList, kIconFlags);

    SetDialogFont("Arial", 8);
    editorDialog = CreateDialogWindow(GetActiveWindow(), "Parvex Plugin", 150, 20, 260, 290, WS_SYSMENU, 0);
    AddEditorControls(slots);

    editorOutcome = "NO";
    ShowDialogModal(editorDialog, EditorCallback);
    if (editorOutcome != "Ok") {
        return;
    }
    for (std::size_t i = 0; i < editorTexts.size(); ++i) {
        AssignHostString(&block[i], editorTexts[i]);
    }
}

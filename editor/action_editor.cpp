#include "editor/action_editor.h"

// The editor dialog is not built yet; until it is, editing leaves the block as it is.
void RunActionEditor(HostSlot*) {}

// The action editor: a dialog in which the author edits action 1's five texts.
#pragma once

#include "host/host_string.h"

#include <windows.h>

// "Done" writes the five texts back into the block; any other way of closing leaves it as it was.
void RunActionEditor(HostSlot* block);

// Sees every message of an editor dialog; acts only on "Done" and always leaves the message unhandled.
INT_PTR CALLBACK EditorCallback(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Gives back what the editor took from the process for all its edits; for the module's unloading.
void UnloadActionEditor();

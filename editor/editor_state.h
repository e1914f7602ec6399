// The editor's module state, shared by every edit while the module is loaded. One editor exists at a time.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <windows.h>

extern HWND editorDialog;                      // the current edit's dialog; a stale handle after the edit
extern std::string editorOutcome;              // "NO" while an edit runs, "Ok" once "Done" was pressed
extern std::array<std::string, 5> editorTexts; // the five inputs as "Done" found them, in block order
extern std::vector<std::string> styleList;
extern std::vector<std::string> iconList;

/*
 * Holds the globals in which "Done" leaves its texts and outcome.
 */
#include "editor/editor_state.h"

HWND editorDialog = nullptr;
std::string editorOutcome;
std::array<std::string, 5> editorTexts;
std::vector<std::string> styleList;
std::vector<std::string> iconList;

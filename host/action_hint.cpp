/*
 * Joins the parameter names onto the call template, each in quotes, with one space between
 * neighbours.
 */
#include "host/action_texts.h"

std::string BuildAlertActionHint() {
    std::string hint = "Display the AlertBox \r\nzk_TanDREL ";
    for (std::size_t i = 0; i < kAlertParameterNames.size(); ++i) {
        if (i != 0) {
            hint += ' ';
        }
        hint += '"';
        hint += kAlertParameterNames[i];
        hint += '"';
    }
    return hint;
}

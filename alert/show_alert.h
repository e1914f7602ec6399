#pragma once

#include <string>
#include <string_view>

// Shows the timed box on the calling thread and, once it has closed, reports its outcome to the host.
void ShowAlert(const std::string& caption, const std::string& text, std::string_view style,
               std::string_view icon, std::string_view timeOut);

// Action 1 as a script runs it: the five texts of the block, one timed box, the outcome to the host.
#pragma once

#include "host/host_string.h"

#include <string_view>

void RunAlertAction(const HostSlot* block);

// Shows the box on the calling thread and, once it has closed, reports its outcome to the host. An empty
// caption or text gives Windows' own default.
void ShowAlert(std::string_view caption, std::string_view text, std::string_view style, std::string_view icon,
               std::string_view timeOut);

#pragma once

#include "host/host_string.h"

// Action 1 as a script runs it: the five texts of the block, one box, the outcome to the host.
void RunAlertAction(const HostSlot* block);

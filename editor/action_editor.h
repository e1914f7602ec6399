#pragma once

#include "host/host_string.h"

// Lets the author edit action 1's five texts; "Done" writes them back into the block.
void RunActionEditor(HostSlot* block);

/*
 * Builds and frees a block slot by slot; an empty text becomes a null slot, without a call of
 * NewSlot.
 */
#include "tests/support/host_block.h"

namespace standin {

Block NewBlock(const std::array<std::string_view, kAlertParameterCount>& texts) {
    Block block{};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        block[i] = texts[i].empty() ? nullptr : NewSlot(texts[i]);
    }
    return block;
}

void FreeBlock(Block& block) {
    for (Slot& slot : block) {
        FreeSlot(slot);
    }
}

} // namespace standin

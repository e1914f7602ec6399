// Parvex's block of host string slots, one for each of the action's texts, as the host hands it to
// nbExecAction and nbEditAction. The stand-in host plays the host for any plug-in; the size of this block
// is Parvex's own.
#pragma once

#include "alert/alert_tables.h"
#include "standin/standin_host.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace standin {

using Block = std::array<Slot, kAlertParameterCount>;

Block NewBlock(
    const std::array<std::string_view, kAlertParameterCount>& texts); // empty texts give null slots
void FreeBlock(Block& block);

// A host block that frees its slots' blocks when it goes, whatever the plug-in left in them.
class HostBlock {
  public:
    HostBlock() = default; // null slots
    explicit HostBlock(const std::array<std::string_view, kAlertParameterCount>& texts)
        : m_slots(NewBlock(texts)) {}
    ~HostBlock() { FreeBlock(m_slots); }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;
    // Takes over a block from NewBlock, freeing the one it held.
    HostBlock& operator=(Block adopted) {
        FreeBlock(m_slots);
        m_slots = adopted;
        return *this;
    }

    Slot* data() { return m_slots.data(); }
    Slot& operator[](std::size_t i) { return m_slots[i]; }
    Slot operator[](std::size_t i) const { return m_slots[i]; }
    operator const Block&() const { return m_slots; }
    const Block& Slots() const { return m_slots; }
    friend bool operator==(const HostBlock& a, const Block& b) { return a.m_slots == b; }
    Block::const_iterator begin() const { return m_slots.begin(); }
    Block::const_iterator end() const { return m_slots.end(); }

  private:
    Block m_slots{};
};

} // namespace standin

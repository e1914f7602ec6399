// The heap checks behind the heap stand-ins; see heap_guard.h.
#include "standin/heap_guard.h"

#include "standin/import_records.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace standin::guard {

namespace {

// As the debug C runtimes of Visual C++ mark them: guard bytes behind a block, and a freed block's bytes.
constexpr SIZE_T kGuardBytes = 16;
constexpr unsigned char kGuardByte = 0xFD;
constexpr unsigned char kFreedByte = 0xDD;
// How much freed memory is held before the oldest is given back.
constexpr std::size_t kHeldBlocks = 1024;
// 1u << 20 is 1,048,576 bytes, summed over the sizes the module asked for; the guard bytes are not
// counted.
constexpr SIZE_T kHeldBytes = 1u << 20;

// Kept from the allocation until the block is really given back, not just until the module frees
// it. The key in g_blocks is the value the module holds: an address, or the handle of a moveable
// block.
struct Entry {
    ImportFamily family;
    const char* maker;
    SIZE_T size;
    // Null except for HeapAlloc's blocks. HeapGone matches on it and the late release needs it.
    HANDLE heap;
    Release release;
    const void* madeAt;
    bool moveable; // a handle, whose memory is reached through a lock
    bool freed;
    const char* freer;
    const void* freedAt;
    bool said = false; // its damage was said once: not again
};

// Guards everything below. It is not recursive, so nothing called while it is held may come back
// into a function that takes it.
std::mutex g_mutex;
bool g_on = true;
std::map<uintptr_t, Entry> g_blocks;
std::deque<uintptr_t> g_held;
// The sum of Entry::size over the blocks in g_held. Whatever takes a block out of the queue must
// subtract its size too.
SIZE_T g_heldBytes = 0;
std::vector<std::string> g_damage;
HostBlockAnswers g_hostBlocks;

// Kernel32's own, whatever the module's (or this program's) import table now points at.
template <typename Proc> Proc Kernel(const char* name) {
    return reinterpret_cast<Proc>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

// The block's memory: a moveable handle's through a lock, given back by Unlock.
unsigned char* Data(uintptr_t block, const Entry& entry) {
    if (!entry.moveable) {
        return reinterpret_cast<unsigned char*>(block);
    }
    static const auto lock = Kernel<LPVOID(WINAPI*)(HGLOBAL)>("GlobalLock");
    // May be null, when the handle has no memory to lock. Callers then skip both the bytes and the
    // Unlock.
    return static_cast<unsigned char*>(lock(reinterpret_cast<HGLOBAL>(block)));
}
void Unlock(uintptr_t block, const Entry& entry) {
    if (entry.moveable) {
        static const auto unlock = Kernel<BOOL(WINAPI*)(HGLOBAL)>("GlobalUnlock");
        unlock(reinterpret_cast<HGLOBAL>(block));
    }
}

bool IsMoveable(ImportFamily family, const void* block) {
    if (family != kGlobalHeap && family != kLocalHeap) {
        return false;
    }
    static const auto lock = Kernel<LPVOID(WINAPI*)(HGLOBAL)>("GlobalLock");
    static const auto unlock = Kernel<BOOL(WINAPI*)(HGLOBAL)>("GlobalUnlock");
    // Locking a fixed block gives back the very same value, while a moveable handle gives a
    // different address. The unlock straight after leaves the module's lock count as it was. A
    // lock that fails gives null, which differs from the block, so the handle counts as moveable.
    void* data = lock(const_cast<HGLOBAL>(block));
    if (data != nullptr) {
        unlock(const_cast<HGLOBAL>(block));
    }
    return data != block;
}

std::string Bytes(SIZE_T count) {
    return std::to_string(count) + " byte" + (count == 1 ? "" : "s");
}

std::string Described(const Entry& entry) {
    std::string said = "a block of " + Bytes(entry.size) + " from " + entry.maker + ", made at " +
                       records::Place(entry.madeAt);
    // freer is null until the block is freed, and a std::string must not be made from null.
    if (entry.freed) {
        said += ", freed with " + std::string(entry.freer) + " at " + records::Place(entry.freedAt);
    }
    return said;
}

// What is wrong with the block now, said, and where that was found; empty when nothing. Called with the
// lock held. `found` is made only for damage, since every free looks.
template <typename Found> std::string Damage(uintptr_t block, const Entry& entry, Found found) {
    // Damage already said is passed over before any lock is taken, so the early return owes no
    // Unlock.
    unsigned char* data = entry.said ? nullptr : Data(block, entry);
    if (data == nullptr) {
        return {};
    }
    SIZE_T past = 0, lastPast = 0;
    // With size 10 the guard lies at offsets 10 to 25. If 10 and 12 changed, past is 2 and
    // lastPast is 3: two bytes changed, up to 3 bytes past the end.
    for (SIZE_T i = 0; i < kGuardBytes; ++i) {
        if (data[entry.size + i] != kGuardByte) {
            ++past;
            lastPast = i + 1;
        }
    }
    SIZE_T inside = 0, first = 0;
    if (entry.freed) {
        // Runs from the end down, so the last mismatch it meets is the lowest: with offsets 4 and
        // 7 changed, inside is 2 and first ends as 4. Only a freed block has a known pattern to
        // compare with.
        for (SIZE_T i = entry.size; i > 0; --i) {
            if (data[i - 1] != kFreedByte) {
                ++inside;
                first = i - 1;
            }
        }
    }
    Unlock(block, entry);
    // For a freed block, changed guard bytes also count as a write after the free, since Freeing
    // wrote the guard anew. Changes inside the block are named before those behind it.
    if (entry.freed && (inside != 0 || past != 0)) {
        return Described(entry) + ", was written after its free: " +
               (inside != 0 ? Bytes(inside) + " of it changed, the first at offset " + std::to_string(first)
                            : Bytes(past) + " behind its end changed") +
               " (" + found() + ")";
    }
    if (past != 0) {
        return Described(entry) + ", was written past its end: " + Bytes(past) + " of the " +
               Bytes(kGuardBytes) + " behind it changed, up to " + Bytes(lastPast) + " past it (" + found() +
               ")";
    }
    return {};
}

void GiveBack(uintptr_t block) {
    const auto it = g_blocks.find(block);
    if (it == g_blocks.end()) {
        return;
    }
    const Entry entry = it->second;
    g_blocks.erase(it);
    g_heldBytes -= entry.size;
    entry.release(reinterpret_cast<void*>(block), entry.heap);
}

// Called with the lock held: the oldest held blocks go, checked, while too many are held.
void Trim() {
    // At least one block stays, so the block just freed is held even when it alone is over the
    // limit: a freed block of 2 MiB waits until the next free pushes another behind it, then goes.
    while (g_held.size() > 1 && (g_held.size() > kHeldBlocks || g_heldBytes > kHeldBytes)) {
        const uintptr_t oldest = g_held.front();
        g_held.pop_front();
        const auto it = g_blocks.find(oldest);
        if (it != g_blocks.end() && it->second.freed) {
            const std::string damage = Damage(
                oldest, it->second, [] { return std::string("found as it left the queue of freed blocks"); });
            if (!damage.empty()) {
                g_damage.push_back(damage);
            }
            GiveBack(oldest);
        }
    }
}

} // namespace

SIZE_T Padded(SIZE_T size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on) {
        return size;
    }
    // A request of 10 becomes 26. Near the top the sum would wrap round to a few bytes and
    // succeed; SIZE_MAX makes the real allocator refuse instead. Allocated must see the same g_on
    // as this call did, or guard bytes would go where no room was asked for.
    return size > SIZE_MAX - kGuardBytes ? SIZE_MAX : size + kGuardBytes;
}

void Allocated(ImportFamily family, const char* maker, void* block, SIZE_T size, HANDLE heap, Release release,
               const void* caller) {
    // A failed allocation leaves no entry, so null is never a key and looking it up finds nothing.
    if (block == nullptr) {
        return;
    }
    const bool moveable = IsMoveable(family, block);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on) {
        return;
    }
    const auto at = reinterpret_cast<uintptr_t>(block);
    Entry entry{family, maker, size, heap, release, caller, moveable, false, nullptr, nullptr};
    // A value that comes back from the heap while an old entry is held cannot be: held blocks are not freed.
    g_blocks[at] = entry;
    // Written after the real allocator is done, so a zeroed block has zeros for the module and the
    // guard pattern behind them.
    if (unsigned char* data = Data(at, entry)) {
        std::memset(data + size, kGuardByte, kGuardBytes);
        Unlock(at, entry);
    }
}

void Reallocated(ImportFamily family, const char* maker, const void* from, void* to, SIZE_T size, bool zero,
                 const void* caller) {
    // A realloc that failed leaves the old block valid, so its entry and its guard stay.
    if (to == nullptr) {
        return;
    }
    HANDLE heap = nullptr;
    Release release = nullptr;
    SIZE_T oldSize = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_on) {
            return;
        }
        const auto it = g_blocks.find(reinterpret_cast<uintptr_t>(from));
        if (it == g_blocks.end()) {
            return; // not the module's while watched: no guard to keep
        }
        // Only the heap and the way to release it carry over. Maker, size and caller come from the
        // realloc, so later reports name the latest call.
        heap = it->second.heap;
        release = it->second.release;
        oldSize = it->second.size;
        g_blocks.erase(it);
    }
    // Asked afresh, since GlobalReAlloc with GMEM_MODIFY can turn a fixed block into a moveable
    // one.
    const bool moveable = IsMoveable(family, to);
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto at = reinterpret_cast<uintptr_t>(to);
    Entry entry{family, maker, size, heap, release, caller, moveable, false, nullptr, nullptr};
    g_blocks[at] = entry;
    if (unsigned char* data = Data(at, entry)) {
        // The old guard lay where the block grew: the realloc zeroed only what lay beyond it.
        if (zero && size > oldSize) {
            // Growing from 10 to 40 zeroes offsets 10 to 25, where the old guard lay; the real
            // realloc took the block for 26 bytes and zeroed from there on. Growing from 10 to 14
            // zeroes just 4, and the new guard starts at 14.
            std::memset(data + oldSize, 0, size - oldSize < kGuardBytes ? size - oldSize : kGuardBytes);
        }
        std::memset(data + size, kGuardByte, kGuardBytes);
        Unlock(at, entry);
    }
}

Free Freeing(ImportFamily family, const char* freer, const void* block, const void* caller) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto at = reinterpret_cast<uintptr_t>(block);
    const auto it = g_blocks.find(at);
    // The family must match as well: a block from one heap passed to another heap's free is
    // Unknown here.
    if (it == g_blocks.end() || it->second.family != family) {
        return Free::Unknown;
    }
    Entry& entry = it->second;
    if (entry.freed) {
        g_damage.push_back(Described(entry) + ", was freed again with " + freer + " at " +
                           records::Place(caller) + ": a double free");
        return Free::Twice;
    }
    // Must come before entry.freed is set. Damage would otherwise compare the module's live data
    // with the freed pattern and report a write after the free.
    const std::string damage = Damage(at, entry, [&] {
        return "found as " + std::string(freer) + " at " + records::Place(caller) + " freed it";
    });
    if (!damage.empty()) {
        g_damage.push_back(damage);
    }
    entry.freed = true;
    entry.said = false; // the pattern is written afresh
    entry.freer = freer;
    entry.freedAt = caller;
    if (unsigned char* data = Data(at, entry)) {
        // The guard is rewritten along with the fill, so whatever differs later was written after
        // this free, and damage from before is not told twice.
        std::memset(data, kFreedByte, entry.size);
        std::memset(data + entry.size, kGuardByte, kGuardBytes);
        Unlock(at, entry);
    }
    g_held.push_back(at);
    g_heldBytes += entry.size;
    // Comes last, once the queue and the byte count include this block. The entry reference is not
    // used after it.
    Trim();
    return Free::Held;
}

bool SizeOf(const void* block, SIZE_T& size, bool& freed) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_blocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == g_blocks.end()) {
        freed = false;
        return false;
    }
    freed = it->second.freed;
    // The size is set for a freed block too, though the answer is false. For an unknown block it
    // is left as the caller had it.
    size = it->second.size;
    return !freed;
}

void HeapGone(HANDLE heap) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Must run while the heap still exists, since Damage reads the blocks. They are not released
    // one by one: HeapDestroy frees them.
    for (auto it = g_blocks.begin(); it != g_blocks.end();) {
        if (it->second.family != kProcessHeap || it->second.heap != heap) {
            ++it;
            continue;
        }
        const std::string damage =
            Damage(it->first, it->second, [] { return std::string("found as HeapDestroy took its heap"); });
        if (!damage.empty()) {
            g_damage.push_back(damage);
        }
        if (it->second.freed) {
            g_heldBytes -= it->second.size;
            // A freed block also sits in the queue. Taking it out there keeps a stale address from
            // matching a later block that gets the same value.
            for (auto held = g_held.begin(); held != g_held.end(); ++held) {
                if (*held == it->first) {
                    g_held.erase(held);
                    break;
                }
            }
        }
        it = g_blocks.erase(it);
    }
}

void Forget(const void* block) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_blocks.find(reinterpret_cast<uintptr_t>(block));
    // A freed block keeps its entry, because it is still in the queue: without the entry, GiveBack
    // would find nothing, and neither the memory nor its share of g_heldBytes would be given back.
    if (it != g_blocks.end() && !it->second.freed) {
        g_blocks.erase(it);
    }
}

bool HostBlock(const void* block, SIZE_T& size, bool& freed) {
    std::function<bool(const void*, SIZE_T&, bool&)> find;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The callback is copied out and called without the lock, so it may itself use this
        // namespace's functions. With none set, no block is the host's.
        find = g_hostBlocks.find;
    }
    return block != nullptr && find && find(block, size, freed);
}

void HostBlockFreed(const void* block, const void* caller, bool again) {
    std::function<void(const void*, const void*, bool)> freed;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        freed = g_hostBlocks.freed;
    }
    if (freed) {
        freed(block, caller, again);
    }
}

void CheckAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [block, entry] : g_blocks) {
        const std::string damage = Damage(block, entry, [] { return std::string("found after the call"); });
        if (!damage.empty()) {
            g_damage.push_back(damage);
            // Keeps a second CheckAll, or the free, from reporting the same damage again.
            entry.said = true;
        }
    }
}

std::vector<std::string> TakeDamage() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> taken;
    taken.swap(g_damage);
    return taken;
}

bool Holding(const void* address, HeldBlock& held) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto at = reinterpret_cast<uintptr_t>(address);
    // Finds the first block that starts above the address, so the one before it is the only
    // candidate. For a block of 16 bytes at 0x1000, 0x100F is inside and 0x1010, its first guard
    // byte, is not.
    auto it = g_blocks.upper_bound(at);
    if (it == g_blocks.begin()) {
        return false;
    }
    --it;
    const Entry& entry = it->second;
    // A moveable block's key is its handle, which says nothing about where its memory lies.
    if (entry.moveable || at >= it->first + entry.size) {
        return false;
    }
    held = {reinterpret_cast<const void*>(it->first), entry.size, entry.freed, Described(entry)};
    return true;
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Held blocks are released without a last look, and damage not yet taken is dropped below, so
    // CheckAll and TakeDamage have to come first.
    while (!g_held.empty()) {
        const uintptr_t block = g_held.front();
        g_held.pop_front();
        const auto it = g_blocks.find(block);
        if (it != g_blocks.end() && it->second.freed) {
            GiveBack(block);
        }
    }
    // Blocks still live are only forgotten: they stay the module's, and a later free of one goes
    // to the real heap. g_on keeps its setting.
    g_blocks.clear();
    g_damage.clear();
    g_heldBytes = 0;
    g_hostBlocks = {};
}

void SetChecks(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Entries made while the checks were on stay, and Freeing goes on holding and checking those
    // blocks.
    g_on = on;
}

void SetHostBlocks(HostBlockAnswers answers) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hostBlocks = std::move(answers);
}

} // namespace standin::guard

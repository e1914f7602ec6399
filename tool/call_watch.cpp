// What a call leaves behind and what the plug-in still holds at its unload; see call_watch.h.
#include "tool/call_watch.h"

#include "standin/pe_image.h"
#include "standin/window_helpers.h"
#include "tool/messages.h"
#include "tool/plugin_guard.h"
#include "tool/unload_threads.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace parvex_host {

using standin::kGdi;
using standin::kKernel;
using standin::kTimers;
using standin::kWindows;

using standin::ClassOf;
using standin::ImportFamily;
using standin::kCrtHeap;
using standin::kGlobalHeap;
using standin::kLocalHeap;
using standin::kProcessHeap;
using standin::kThreads;
using standin::MadeObject;
using standin::NtHeaders;
using standin::TitleOf;
using standin::TopLevelWindowsOf;

namespace {

// Windows that a host's own machinery makes on the thread, which no plug-in answers for.
bool IsSystemWindow(HWND window) {
    const std::string name = ClassOf(window);
    return name == "IME" || name == "MSCTFIME UI" || name.rfind("GDI+", 0) == 0 ||
           name == "OleMainThreadWndClass";
}

// Windows kills a window's timers when it destroys the window, however the window went: by the plug-in's
// DestroyWindow, or by EndDialog or DefWindowProc's answer to WM_CLOSE, which no import of its own sees.
// A thread's timers go with the thread: one of the plug-in's threads that has ended (asked through the
// watch's own handle of it, which no other thread can have).
bool GoneWithItsWindowOrThread(const MadeObject& made, const ImportWatch& imports) {
    if (made.family != kTimers || std::strcmp(made.maker, "SetTimer") != 0) {
        return false;
    }
    if (made.window != nullptr) {
        return !IsWindow(made.window);
    }
    for (const MadeObject& thread : imports.Threads()) {
        if (thread.thread == made.thread) {
            return !imports.StillRuns(made.thread);
        }
    }
    return false;
}

std::string Size(SIZE_T size) {
    return std::to_string(size) + " byte" + (size == 1 ? "" : "s");
}

} // namespace

CallWatch::CallWatch(HMODULE plugin)
    : plugin_(plugin), image_{reinterpret_cast<uintptr_t>(plugin),
                              reinterpret_cast<uintptr_t>(plugin) +
                                  NtHeaders(plugin).OptionalHeader.SizeOfImage},
      imports_(plugin), runtime_(plugin) {}

void CallWatch::Begin() {
    mark_ = imports_.Serial();
    windowsBefore_ = TopLevelWindowsOf(GetCurrentThreadId());
}

bool CallWatch::GlobalFreed(const void* block) const {
    return imports_.LetGo(kGlobalHeap, block, mark_);
}

std::vector<std::string> CallWatch::End(const std::string& entry, const std::vector<SlotUse>& slots,
                                        std::vector<std::string>& notes) {
    std::vector<std::string> found;
    const auto base = reinterpret_cast<uintptr_t>(plugin_);
    const uintptr_t end = base + NtHeaders(plugin_).OptionalHeader.SizeOfImage;
    std::set<const void*> handedOver;
    // The plug-in's own blocks: written past their ends, or after their frees, in this call or before it.
    for (const std::string& damage : imports_.HeapDamage()) {
        found.push_back(entry + ": " + damage);
    }

    for (const SlotUse& slot : slots) {
        const std::string said = entry + ": the " + slot.name + " slot ";
        const bool oldFreed = slot.before != nullptr && GlobalFreed(slot.before);
        MadeObject newBlock{};
        const bool fresh = imports_.Find(kGlobalHeap, slot.after, newBlock) && newBlock.serial > mark_;
        if (slot.after == slot.before && !fresh) {
            if (oldFreed) {
                found.push_back(said + "still holds the block that the plug-in freed with GlobalFree");
            }
            continue; // untouched
        }
        if (slot.before != nullptr && !oldFreed) {
            found.push_back(said + "was filled without freeing the block it held (GlobalFree)");
        }
        if (slot.after == nullptr) {
            continue; // the empty text
        }
        handedOver.insert(slot.after);
        const auto at = reinterpret_cast<uintptr_t>(slot.after);
        if (fresh) {
            const SIZE_T size = newBlock.size;
            const std::size_t length = strnlen(slot.after, size);
            if (length == 0) {
                found.push_back(said +
                                "holds an empty block for the empty text, where the host expects null");
            } else if (length == size) {
                found.push_back(said + "holds a " + Size(size) +
                                " GlobalAlloc block without a zero byte: the text needs its length plus one");
            }
        } else if (at >= base && at < end) {
            found.push_back(said + "points into the plug-in's own image (" + PlaceOf(slot.after) +
                            ", a constant or static text), not at a GlobalAlloc block");
        } else if (MadeObject made{}; imports_.Find(kCrtHeap, slot.after, made)) {
            found.push_back(said + "holds a block from the C runtime's " + made.maker +
                            ", not from GlobalAlloc: the host frees it with GlobalFree");
        } else if (imports_.Find(kProcessHeap | kLocalHeap, slot.after, made)) {
            found.push_back(said + "holds a block from " +
                            (made.family == kProcessHeap ? "HeapAlloc" : "LocalAlloc") +
                            ", not from GlobalAlloc");
        } else {
            found.push_back(said + "holds an address (" + PlaceOf(slot.after) +
                            ") that the plug-in did not get from GlobalAlloc in this call");
        }
    }

    // A visible window is the host's problem at once; a hidden one the plug-in may keep.
    for (HWND window : TopLevelWindowsOf(GetCurrentThreadId())) {
        if (std::find(windowsBefore_.begin(), windowsBefore_.end(), window) == windowsBefore_.end() &&
            !IsSystemWindow(window)) {
            const std::string said = ClassOf(window) + " \"" + TitleOf(window) + "\"";
            if (IsWindowVisible(window)) {
                found.push_back(entry + " left a window open: " + said);
            } else {
                notes.push_back(entry + " keeps a hidden window: " + said);
            }
        }
    }
    for (const MadeObject& object : imports_.Live(kGdi, mark_)) {
        notes.push_back(entry + " keeps a GDI object: " + object.kind + " from " + object.maker);
    }
    // The heaps in the order the tool has always named them.
    for (ImportFamily heap : {kGlobalHeap, kCrtHeap, kProcessHeap, kLocalHeap}) {
        for (const MadeObject& block : imports_.Live(heap, mark_)) {
            if (handedOver.count(block.object) == 0 && !runtime_.ForItself(block)) {
                notes.push_back(entry + " keeps a block of " + Size(block.size) + " from " + block.maker);
            }
        }
    }
    for (const MadeObject& handle : imports_.Live(kKernel, mark_)) {
        if (runtime_.ForItself(handle)) {
            continue;
        }
        notes.push_back(entry + " keeps " + handle.kind + " from " + handle.maker + " open");
    }
    for (const MadeObject& thread : imports_.Live(kThreads, mark_)) {
        notes.push_back(entry + " left running: " + imports_.Describe(thread));
    }
    for (const MadeObject& timer : imports_.Live(kTimers, mark_)) {
        if (GoneWithItsWindowOrThread(timer, imports_)) {
            continue;
        }
        notes.push_back(entry + " left set: " + imports_.Describe(timer));
    }
    // A block handed over in a slot is the host's now, and is not reported after a later call.
    for (const void* block : handedOver) {
        imports_.Disown(kGlobalHeap, block);
    }
    // Said at unload, when no script line runs any more: the line that made it.
    calls_.push_back({mark_ + 1, imports_.Serial(),
                      entry + (MessagePlace().empty() ? std::string() : " of " + MessagePlace())});
    return found;
}

namespace {

// The thread that holds the process's loader lock, or 0. FreeLibrary takes that lock, so a thread stopped
// while it holds it (a thread on its way out runs its DLLs' detach calls under it) would hang the unload.
DWORD LoaderLockOwner() {
    // The PEB's LoaderLock field (offset 0xa0 on 32-bit Windows, and in Wine) points at the critical section.
    const BYTE* peb = nullptr;
    asm("movl %%fs:0x30, %0" : "=r"(peb)); // the thread's TEB holds the PEB's address there
    const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0xa0);
    return lock == nullptr ? 0 : static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(lock->OwningThread));
}

} // namespace

void CallWatch::StopThreads() {
    // A thread that is ending gets the time to end: stopped half-way, it may hold a lock the unload needs.
    constexpr DWORD kGraceMs = 1000;
    constexpr int kTries = 50;
    const DWORD started = GetTickCount();
    while (!imports_.Live(kThreads).empty() && GetTickCount() - started < kGraceMs) {
        Sleep(5);
    }
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::vector<HANDLE> stopped;
        bool holdsLoaderLock = false;
        for (const MadeObject& thread : imports_.Live(kThreads)) {
            if (HANDLE handle = OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread.thread)) {
                SuspendThread(handle);
                stopped.push_back(handle);
                holdsLoaderLock = holdsLoaderLock || LoaderLockOwner() == thread.thread;
            }
        }
        if (!holdsLoaderLock || attempt + 1 == kTries) {
            for (HANDLE handle : stopped) {
                CloseHandle(handle);
            }
            return;
        }
        // Stopped inside the loader: let them all on a little, and stop them again.
        for (HANDLE handle : stopped) {
            ResumeThread(handle);
            CloseHandle(handle);
        }
        Sleep(5);
    }
}

std::string CallWatch::When(unsigned long serial) const {
    std::string when = "between the host's calls";
    for (const Call& call : calls_) {
        if (serial >= call.first && serial <= call.last) {
            when = "in " + call.entry;
        }
    }
    return when;
}

std::vector<std::string> CallWatch::AtUnload(std::vector<std::string>& notes) {
    std::vector<std::string> found;
    std::set<std::string> unjudged;
    std::size_t unjudgedCount = 0;
    for (const std::string& damage : imports_.HeapDamage()) {
        found.push_back("at unload: " + damage);
    }
    // Registrations are judged by what Windows still holds of them, below.
    const std::vector<MadeObject> left = imports_.Live(standin::kEverything & ~standin::kRegistrations);
    for (const MadeObject& made : left) {
        // Windows can also go without the plug-in's import, by DefWindowProc's answer to WM_CLOSE.
        if ((made.family == kWindows && !IsWindow(static_cast<HWND>(const_cast<void*>(made.object)))) ||
            GoneWithItsWindowOrThread(made, imports_)) {
            continue;
        }
        if (runtime_.ForItself(made)) {
            continue;
        }
        if (runtime_.Ambiguous(made)) {
            unjudged.insert(made.maker);
            ++unjudgedCount;
            continue;
        }
        std::string threadWhy;
        if (made.family == kThreads && !ThreadFinding(made.thread, threadWhy)) {
            continue; // it had left the plug-in's code when its DllMain's stop took effect
        }
        const std::string what = imports_.Describe(made) + " " + When(made.serial);
        const std::string why =
            made.family == kThreads   ? threadWhy
            : made.family == kTimers  ? ", still set: its procedure is gone, and the next tick would "
                                        "crash the host"
            : made.family == kWindows ? ", still there: its window procedure may be gone with the code"
                                      : "";
        found.push_back("at unload, after FreeLibrary ran its static destructors, the plug-in still had " +
                        what + why);
    }
    if (unjudgedCount != 0) {
        std::string makers;
        for (const std::string& maker : unjudged) {
            makers += (makers.empty() ? "" : ", ") + maker;
        }
        notes.push_back(
            "at unload the plug-in still had " + std::to_string(unjudgedCount) + " blocks or locks (from " +
            makers +
            "), not judged: the DLL carries no symbols, and it holds the C++ runtime or "
            "winpthreads, which make such things for themselves and keep them, so the tool cannot "
            "tell them from the plug-in's own; built with -g and without -s, it is judged");
    }
    const std::vector<std::string> registered = RegistrationsLeft(
        imports_, image_, [this](unsigned long serial) { return When(serial); },
        [this](const MadeObject& made) { return runtime_.ForItself(made) || runtime_.Ambiguous(made); });
    found.insert(found.end(), registered.begin(), registered.end());
    return found;
}

} // namespace parvex_host

// The builder's state for each dialog and control it created: one array shared by every thread, grown
// as needed and released when the last dialog has gone, so nothing of it outlives its dialogs.
#include "dialog/dialog_internal.h"

#include <algorithm>
#include <cstdlib>

namespace {

SpinLock g_recordsLock;
WindowRecord* g_records = nullptr;
std::size_t g_recordCount = 0;
std::size_t g_recordCapacity = 0;

// Under the lock.
WindowRecord* Find(HWND window) {
    for (std::size_t i = 0; i < g_recordCount; ++i) {
        if (g_records[i].window == window) {
            return &g_records[i];
        }
    }
    return nullptr;
}

// Under the lock. Removes record i by moving the last one into its place; gives the array to free when
// that was the last record, for the caller to free once it has let go of the lock.
WindowRecord* RemoveAt(std::size_t i) {
    g_records[i] = g_records[--g_recordCount];
    if (g_recordCount != 0) {
        return nullptr;
    }
    WindowRecord* emptied = g_records;
    g_records = nullptr;
    g_recordCapacity = 0;
    return emptied;
}

// Runs `change` on the window's record under the lock; false when there is none.
template <typename Change> bool ChangeRecord(HWND window, Change change) {
    SpinLockHold hold(g_recordsLock);
    WindowRecord* record = Find(window);
    if (record == nullptr) {
        return false;
    }
    change(*record);
    return true;
}

} // namespace

bool AddWindowRecord(const WindowRecord& record) {
    // The array grows outside the lock: a bigger one is allocated, and swapped in only if no other thread
    // changed the capacity meanwhile; otherwise it goes and the insertion is tried again.
    for (;;) {
        std::size_t capacity = 0;
        {
            SpinLockHold hold(g_recordsLock);
            if (WindowRecord* existing = Find(record.window)) {
                *existing = record;
                return true;
            }
            if (g_recordCount < g_recordCapacity) {
                g_records[g_recordCount++] = record;
                return true;
            }
            capacity = g_recordCapacity;
        }
        const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
        auto* bigger = static_cast<WindowRecord*>(std::malloc(grown * sizeof(WindowRecord)));
        if (bigger == nullptr) {
            return false;
        }
        WindowRecord* replaced = bigger;
        {
            SpinLockHold hold(g_recordsLock);
            if (g_recordCapacity == capacity) {
                std::copy(g_records, g_records + g_recordCount, bigger);
                replaced = g_records;
                g_records = bigger;
                g_recordCapacity = grown;
            }
        }
        std::free(replaced);
    }
}

std::optional<WindowRecord> FindWindowRecord(HWND window) {
    SpinLockHold hold(g_recordsLock);
    const WindowRecord* record = Find(window);
    if (record == nullptr) {
        return std::nullopt;
    }
    return *record;
}

bool DialogAt(std::size_t i, HWND& dialog) {
    SpinLockHold hold(g_recordsLock);
    if (i >= g_recordCount) {
        return false;
    }
    dialog = g_records[i].dialog == nullptr ? g_records[i].window : nullptr;
    return true;
}

std::optional<WindowRecord> FindDialogRecord(HWND dialog) {
    std::optional<WindowRecord> record = FindWindowRecord(dialog);
    if (!record || record->dialog != nullptr) {
        return std::nullopt;
    }
    return record;
}

bool SetRecordColors(HWND control, int32_t textColor, int32_t backColor) {
    return ChangeRecord(control, [textColor, backColor](WindowRecord& r) {
        r.textColor = textColor;
        r.backColor = backColor;
    });
}

bool SetRecordPicture(HWND control, HBITMAP picture) {
    return ChangeRecord(control, [picture](WindowRecord& r) { r.picture = picture; });
}

bool BeginModal(HWND dialog, DialogCallback callback) {
    return ChangeRecord(dialog, [callback](WindowRecord& r) {
        if (r.dialog == nullptr) {
            r.callback = callback;
            r.modal = true;
            r.ended = false;
        }
    });
}

bool SetRecordEnded(HWND dialog) {
    return ChangeRecord(dialog, [](WindowRecord& r) { r.ended = true; });
}

bool SetRecordHiddenWithOwner(HWND dialog, bool hidden) {
    return ChangeRecord(dialog, [hidden](WindowRecord& r) { r.hiddenWithOwner = hidden; });
}

void HoldOwner(HWND dialog, HWND owner, bool enabledNow) {
    SpinLockHold hold(g_recordsLock);
    WindowRecord* record = Find(dialog);
    if (record == nullptr || owner == nullptr) {
        return;
    }
    record->ownerWasEnabled = enabledNow;
    for (std::size_t i = 0; i < g_recordCount; ++i) {
        if (g_records[i].heldOwner == owner && &g_records[i] != record) {
            record->ownerWasEnabled = g_records[i].ownerWasEnabled;
            break;
        }
    }
    record->heldOwner = owner;
}

HWND ReleaseOwner(HWND dialog) {
    SpinLockHold hold(g_recordsLock);
    WindowRecord* record = Find(dialog);
    if (record == nullptr || record->heldOwner == nullptr) {
        return nullptr;
    }
    HWND owner = record->heldOwner;
    record->heldOwner = nullptr;
    for (std::size_t i = 0; i < g_recordCount; ++i) {
        if (g_records[i].heldOwner == owner) {
            return nullptr; // still kept disabled by another open dialog
        }
    }
    return record->ownerWasEnabled ? owner : nullptr;
}

HBITMAP TakeDialogPicture(HWND dialog) {
    // Controls and dialogs alike would match a null owner.
    if (dialog == nullptr) {
        return nullptr;
    }
    SpinLockHold hold(g_recordsLock);
    for (std::size_t i = 0; i < g_recordCount; ++i) {
        if (g_records[i].dialog == dialog && g_records[i].picture != nullptr) {
            HBITMAP picture = g_records[i].picture;
            g_records[i].picture = nullptr;
            return picture;
        }
    }
    return nullptr;
}

void RemoveDialogRecords(HWND dialog) {
    if (dialog == nullptr) {
        return;
    }
    WindowRecord* emptied = nullptr;
    {
        SpinLockHold hold(g_recordsLock);
        for (std::size_t i = g_recordCount; i-- > 0;) {
            if (g_records[i].dialog == dialog) {
                emptied = RemoveAt(i);
            }
        }
        for (std::size_t i = g_recordCount; i-- > 0;) {
            if (g_records[i].window == dialog) {
                emptied = RemoveAt(i);
            }
        }
    }
    std::free(emptied);
}

std::size_t WindowRecordCount() {
    SpinLockHold hold(g_recordsLock);
    return g_recordCount;
}

// The builder's state for each dialog and control it created: one array shared by every thread, grown
// as needed and released when the last dialog has gone, so nothing of it outlives its dialogs.
#include "dialog/dialog_internal.h"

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

// Under the lock.
bool Grow() {
    const std::size_t capacity = g_recordCapacity == 0 ? 16 : g_recordCapacity * 2;
    void* grown = std::realloc(g_records, capacity * sizeof(WindowRecord));
    if (grown == nullptr) {
        return false;
    }
    g_records = static_cast<WindowRecord*>(grown);
    g_recordCapacity = capacity;
    return true;
}

// Under the lock. Removes record i by moving the last one into its place.
void RemoveAt(std::size_t i) {
    g_records[i] = g_records[--g_recordCount];
    if (g_recordCount == 0) {
        std::free(g_records);
        g_records = nullptr;
        g_recordCapacity = 0;
    }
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
    SpinLockHold hold(g_recordsLock);
    if (WindowRecord* existing = Find(record.window)) {
        *existing = record;
        return true;
    }
    if (g_recordCount == g_recordCapacity && !Grow()) {
        return false;
    }
    g_records[g_recordCount++] = record;
    return true;
}

std::optional<WindowRecord> FindWindowRecord(HWND window) {
    SpinLockHold hold(g_recordsLock);
    const WindowRecord* record = Find(window);
    if (record == nullptr) {
        return std::nullopt;
    }
    return *record;
}

std::optional<WindowRecord> FindDialogRecord(HWND dialog) {
    std::optional<WindowRecord> record = FindWindowRecord(dialog);
    if (!record || record->dialog != nullptr) {
        return std::nullopt;
    }
    return record;
}

bool SetRecordCallback(HWND dialog, DialogCallback callback) {
    return ChangeRecord(dialog, [callback](WindowRecord& r) { r.callback = callback; });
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
    SpinLockHold hold(g_recordsLock);
    for (std::size_t i = g_recordCount; i-- > 0;) {
        if (g_records[i].dialog == dialog) {
            RemoveAt(i);
        }
    }
    for (std::size_t i = g_recordCount; i-- > 0;) {
        if (g_records[i].window == dialog) {
            RemoveAt(i);
        }
    }
}

std::size_t WindowRecordCount() {
    SpinLockHold hold(g_recordsLock);
    return g_recordCount;
}

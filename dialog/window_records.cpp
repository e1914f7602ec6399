#include "dialog/window_records.h"

#include <map>
#include <mutex>

static std::mutex g_recordsLock;
static std::map<HWND, WindowRecord> g_records;

void AddWindowRecord(const WindowRecord& record) {
    std::lock_guard<std::mutex> hold(g_recordsLock);
    g_records[record.window] = record;
}

std::optional<WindowRecord> FindWindowRecord(HWND window) {
    std::lock_guard<std::mutex> hold(g_recordsLock);
    const auto found = g_records.find(window);
    if (found == g_records.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<WindowRecord> FindDialogRecord(HWND dialog) {
    std::optional<WindowRecord> record = FindWindowRecord(dialog);
    if (!record || record->dialog != nullptr) {
        return std::nullopt;
    }
    return record;
}

// Runs `change` on the window's record under the lock; false when there is none.
template <typename Change> static bool ChangeRecord(HWND window, Change change) {
    std::lock_guard<std::mutex> hold(g_recordsLock);
    const auto found = g_records.find(window);
    if (found == g_records.end()) {
        return false;
    }
    change(found->second);
    return true;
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

std::vector<HBITMAP> RemoveDialogRecords(HWND dialog) {
    std::vector<HBITMAP> pictures;
    // Controls and dialogs alike would match a null owner.
    if (dialog == nullptr) {
        return pictures;
    }
    std::lock_guard<std::mutex> hold(g_recordsLock);
    for (auto it = g_records.begin(); it != g_records.end();) {
        if (it->second.dialog != dialog) {
            ++it;
            continue;
        }
        if (it->second.picture != nullptr) {
            pictures.push_back(it->second.picture);
        }
        it = g_records.erase(it);
    }
    g_records.erase(dialog);
    return pictures;
}

size_t WindowRecordCount() {
    std::lock_guard<std::mutex> hold(g_recordsLock);
    return g_records.size();
}

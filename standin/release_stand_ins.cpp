// The import watch's stand-ins for what lets go of objects under another name than their own free: a private
// heap's HeapDestroy frees every block of it, and some calls hand an object over to the system, which owns
// it from then on and frees it itself, where the module's imports do not see it:
// - SetClipboardData: the clipboard owns the data (a GlobalAlloc block, or a bitmap for CF_BITMAP);
// - SetWindowRgn: the window owns the region and deletes it with the window or the next region;
// - UnregisterClass: the system deletes the class's background brush (hbrBackground) with the class;
// - CopyImage with LR_COPYDELETEORG: deletes the original, and the copy is the module's;
// - _open_osfhandle: the C runtime owns the file handle, which _close closes inside the runtime.
// Each lets go only when the call succeeded: one that failed leaves the object the module's.
#include "standin/heap_guard.h"
#include "standin/import_records.h"

#include <io.h>

namespace standin::records {

namespace {

#define CALLER __builtin_return_address(0)

using HeapCreateProc = HANDLE(WINAPI*)(DWORD, SIZE_T, SIZE_T);
using HeapDestroyProc = BOOL(WINAPI*)(HANDLE);
using SetClipboardDataProc = HANDLE(WINAPI*)(UINT, HANDLE);
using SetWindowRgnProc = int(WINAPI*)(HWND, HRGN, BOOL);
using CopyImageProc = HANDLE(WINAPI*)(HANDLE, UINT, int, int, UINT);
using OpenOsfHandleProc = int(__cdecl*)(intptr_t, int);
template <typename Char> using UnregisterClassProc = BOOL(WINAPI*)(const Char*, HINSTANCE);

HeapCreateProc g_heapCreate;
HeapDestroyProc g_heapDestroy;
SetClipboardDataProc g_setClipboardData;
SetWindowRgnProc g_setWindowRgn;
CopyImageProc g_copyImage;
OpenOsfHandleProc g_openOsfHandle;
template <typename Char> UnregisterClassProc<Char> g_unregisterClass;

HANDLE WINAPI WatchedHeapCreate(DWORD options, SIZE_T initial, SIZE_T maximum) {
    HANDLE heap = g_heapCreate(options, initial, maximum);
    Made({kKernel, "HeapCreate", heap, CALLER, "a private heap"});
    return heap;
}

BOOL WINAPI WatchedHeapDestroy(HANDLE heap) {
    const BOOL destroyed = g_heapDestroy(heap);
    if (destroyed) {
        LetGoOfAllIn(kProcessHeap, "HeapDestroy", static_cast<HWND>(heap), CALLER);
        LetGo(kKernel, "HeapDestroy", heap, CALLER);
    }
    return destroyed;
}

HANDLE WINAPI WatchedSetClipboardData(UINT format, HANDLE data) {
    HANDLE set = g_setClipboardData(format, data);
    if (set != nullptr && data != nullptr) {
        // A bitmap, palette or metafile goes as a GDI object, any other format as a global block.
        const bool gdi = format == CF_BITMAP || format == CF_DSPBITMAP || format == CF_PALETTE ||
                         format == CF_ENHMETAFILE || format == CF_DSPENHMETAFILE;
        LetGo(gdi ? kGdi : kGlobalHeap, "SetClipboardData", data, CALLER);
        if (!gdi) {
            guard::Forget(data); // the system may use the block to its real end
        }
    }
    return set;
}

int WINAPI WatchedSetWindowRgn(HWND window, HRGN region, BOOL redraw) {
    const int set = g_setWindowRgn(window, region, redraw);
    if (set != 0 && region != nullptr) {
        LetGo(kGdi, "SetWindowRgn", region, CALLER);
    }
    return set;
}

HANDLE WINAPI WatchedCopyImage(HANDLE image, UINT type, int width, int height, UINT flags) {
    HANDLE copy = g_copyImage(image, type, width, height, flags);
    if (copy != nullptr && copy != image) {
        if ((flags & LR_COPYDELETEORG) != 0) {
            LetGo(kGdi, "CopyImage", image, CALLER);
        }
        Making made{kGdi, "CopyImage", copy, CALLER};
        made.kind = type == IMAGE_BITMAP ? "a bitmap" : type == IMAGE_ICON ? "an icon" : "a cursor";
        made.flags = type;
        Made(made);
    }
    return copy;
}

int __cdecl WatchedOpenOsfHandle(intptr_t handle, int flags) {
    const int descriptor = g_openOsfHandle(handle, flags);
    if (descriptor >= 0) {
        LetGo(kKernel, "_open_osfhandle", reinterpret_cast<HANDLE>(handle), CALLER);
    }
    return descriptor;
}

BOOL ClassInfo(const char* name, HINSTANCE instance, HBRUSH& brush) {
    WNDCLASSEXA info{};
    info.cbSize = sizeof info;
    const BOOL found = GetClassInfoExA(instance, name, &info);
    brush = info.hbrBackground;
    return found;
}
BOOL ClassInfo(const wchar_t* name, HINSTANCE instance, HBRUSH& brush) {
    WNDCLASSEXW info{};
    info.cbSize = sizeof info;
    const BOOL found = GetClassInfoExW(instance, name, &info);
    brush = info.hbrBackground;
    return found;
}

template <typename Char> BOOL WINAPI WatchedUnregisterClass(const Char* name, HINSTANCE instance) {
    HBRUSH brush = nullptr;
    const bool known = ClassInfo(name, instance, brush) != FALSE;
    const BOOL unregistered = g_unregisterClass<Char>(name, instance);
    // A system colour (COLOR_... + 1) is no object.
    if (unregistered && known && reinterpret_cast<ULONG_PTR>(brush) > COLOR_MENUBAR + 1) {
        LetGo(kGdi, sizeof(Char) == 1 ? "UnregisterClassA" : "UnregisterClassW", brush, CALLER);
    }
    return unregistered;
}

} // namespace

void AddReleaseSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    const char* u = "USER32.dll";
    seams.insert(
        seams.end(),
        {
            MakeSeam(kProcessHeap, k, "HeapCreate", WatchedHeapCreate, g_heapCreate),
            MakeSeam(kProcessHeap, k, "HeapDestroy", WatchedHeapDestroy, g_heapDestroy),
            MakeSeam(kGlobalHeap, u, "SetClipboardData", WatchedSetClipboardData, g_setClipboardData),
            MakeSeam(kGdi, u, "SetWindowRgn", WatchedSetWindowRgn, g_setWindowRgn),
            MakeSeam(kGdi, u, "CopyImage", WatchedCopyImage, g_copyImage),
            MakeSeam(kGdi, u, "UnregisterClassA", WatchedUnregisterClass<char>, g_unregisterClass<char>),
            MakeSeam(kGdi, u, "UnregisterClassW", WatchedUnregisterClass<wchar_t>,
                     g_unregisterClass<wchar_t>),
        });
    AddForEachRuntime(seams,
                      {MakeSeam(kKernel, nullptr, "_open_osfhandle", WatchedOpenOsfHandle, g_openOsfHandle)});
}

} // namespace standin::records

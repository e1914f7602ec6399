#include "tool/call_watch.h"

#include "standin/pe_image.h"
#include "tool/plugin_guard.h"
#include "standin/window_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace standin {

namespace {

// A live object the plug-in made, with the procedure that made it.
struct Made {
    const char* maker;
    SIZE_T size;
    bool thisCall;
};

std::map<const void*, Made> g_global, g_crt, g_heap, g_local, g_gdi;
std::set<const void*> g_globalFreed;

void Note(std::map<const void*, Made>& live, const void* object, const char* maker, SIZE_T size = 0) {
    if (object != nullptr) {
        live[object] = {maker, size, true};
    }
}

void Forget(std::map<const void*, Made>& live, const void* object) {
    live.erase(object);
}

struct Seam {
    const char* dll;
    const char* function;
    void* standIn;
    void** previous;
};

// --- the heap ---------------------------------------------------------------------------------------------

using GlobalAllocProc = HGLOBAL(WINAPI*)(UINT, SIZE_T);
using GlobalReAllocProc = HGLOBAL(WINAPI*)(HGLOBAL, SIZE_T, UINT);
using GlobalFreeProc = HGLOBAL(WINAPI*)(HGLOBAL);
using HeapAllocProc = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocProc = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeProc = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);
using MallocProc = void*(__cdecl*)(size_t);
using CallocProc = void*(__cdecl*)(size_t, size_t);
using ReallocProc = void*(__cdecl*)(void*, size_t);
using FreeProc = void(__cdecl*)(void*);
using StrdupProc = char*(__cdecl*)(const char*);

GlobalAllocProc g_globalAlloc, g_localAlloc;
GlobalReAllocProc g_globalReAlloc;
GlobalFreeProc g_globalFree, g_localFree;
HeapAllocProc g_heapAlloc;
HeapReAllocProc g_heapReAlloc;
HeapFreeProc g_heapFree;
MallocProc g_malloc;
CallocProc g_calloc;
ReallocProc g_realloc;
FreeProc g_free;
StrdupProc g_strdup, g_strdup2;

HGLOBAL WINAPI WatchedGlobalAlloc(UINT flags, SIZE_T size) {
    HGLOBAL block = g_globalAlloc(flags, size);
    Note(g_global, block, "GlobalAlloc", size);
    return block;
}
HGLOBAL WINAPI WatchedGlobalReAlloc(HGLOBAL block, SIZE_T size, UINT flags) {
    HGLOBAL moved = g_globalReAlloc(block, size, flags);
    if (moved != nullptr) {
        Forget(g_global, block);
        Note(g_global, moved, "GlobalReAlloc", size);
    }
    return moved;
}
HGLOBAL WINAPI WatchedGlobalFree(HGLOBAL block) {
    Forget(g_global, block);
    g_globalFreed.insert(block);
    return g_globalFree(block);
}
HLOCAL WINAPI WatchedLocalAlloc(UINT flags, SIZE_T size) {
    HLOCAL block = g_localAlloc(flags, size);
    Note(g_local, block, "LocalAlloc", size);
    return block;
}
HLOCAL WINAPI WatchedLocalFree(HLOCAL block) {
    Forget(g_local, block);
    return g_localFree(block);
}
LPVOID WINAPI WatchedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    LPVOID block = g_heapAlloc(heap, flags, size);
    Note(g_heap, block, "HeapAlloc", size);
    return block;
}
LPVOID WINAPI WatchedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size) {
    LPVOID moved = g_heapReAlloc(heap, flags, block, size);
    if (moved != nullptr) {
        Forget(g_heap, block);
        Note(g_heap, moved, "HeapReAlloc", size);
    }
    return moved;
}
BOOL WINAPI WatchedHeapFree(HANDLE heap, DWORD flags, LPVOID block) {
    Forget(g_heap, block);
    return g_heapFree(heap, flags, block);
}
void* __cdecl WatchedMalloc(size_t size) {
    void* block = g_malloc(size);
    Note(g_crt, block, "malloc", size);
    return block;
}
void* __cdecl WatchedCalloc(size_t count, size_t size) {
    void* block = g_calloc(count, size);
    Note(g_crt, block, "calloc", count * size);
    return block;
}
void* __cdecl WatchedRealloc(void* block, size_t size) {
    void* moved = g_realloc(block, size);
    if (moved != nullptr || size == 0) {
        Forget(g_crt, block);
        Note(g_crt, moved, "realloc", size);
    }
    return moved;
}
void __cdecl WatchedFree(void* block) {
    Forget(g_crt, block);
    g_free(block);
}
char* __cdecl WatchedStrdup(const char* text) {
    char* copy = g_strdup(text);
    Note(g_crt, copy, "strdup", copy ? std::strlen(copy) + 1 : 0);
    return copy;
}
char* __cdecl WatchedStrdup2(const char* text) {
    char* copy = g_strdup2(text);
    Note(g_crt, copy, "strdup", copy ? std::strlen(copy) + 1 : 0);
    return copy;
}

// --- GDI ----------------------------------------------------------------------------------------------

#define GDI_MAKER(dll, name, result, params, args)                                                           \
    using name##Proc = result(WINAPI*) params;                                                               \
    name##Proc g_##name = nullptr;                                                                           \
    result WINAPI Watched##name params {                                                                     \
        result object = g_##name args;                                                                       \
        Note(g_gdi, object, #name);                                                                          \
        return object;                                                                                       \
    }

GDI_MAKER("GDI32.dll", CreateSolidBrush, HBRUSH, (COLORREF c), (c))
GDI_MAKER("GDI32.dll", CreateHatchBrush, HBRUSH, (int h, COLORREF c), (h, c))
GDI_MAKER("GDI32.dll", CreatePatternBrush, HBRUSH, (HBITMAP b), (b))
GDI_MAKER("GDI32.dll", CreateBrushIndirect, HBRUSH, (const LOGBRUSH* b), (b))
GDI_MAKER("GDI32.dll", CreatePen, HPEN, (int s, int w, COLORREF c), (s, w, c))
GDI_MAKER("GDI32.dll", CreateFontA, HFONT,
          (int a, int b, int c, int d, int e, DWORD f, DWORD g, DWORD h, DWORD i, DWORD j, DWORD k, DWORD l,
           DWORD m, LPCSTR n),
          (a, b, c, d, e, f, g, h, i, j, k, l, m, n))
GDI_MAKER("GDI32.dll", CreateFontIndirectA, HFONT, (const LOGFONTA* f), (f))
GDI_MAKER("GDI32.dll", CreateFontIndirectW, HFONT, (const LOGFONTW* f), (f))
GDI_MAKER("GDI32.dll", CreateCompatibleDC, HDC, (HDC d), (d))
GDI_MAKER("GDI32.dll", CreateCompatibleBitmap, HBITMAP, (HDC d, int w, int h), (d, w, h))
GDI_MAKER("GDI32.dll", CreateBitmap, HBITMAP, (int w, int h, UINT p, UINT b, const void* bits),
          (w, h, p, b, bits))
GDI_MAKER("GDI32.dll", CreateDIBSection, HBITMAP,
          (HDC d, const BITMAPINFO* i, UINT u, void** bits, HANDLE s, DWORD o), (d, i, u, bits, s, o))
GDI_MAKER("GDI32.dll", CreateRectRgn, HRGN, (int a, int b, int c, int d), (a, b, c, d))
GDI_MAKER("USER32.dll", LoadBitmapA, HBITMAP, (HINSTANCE i, LPCSTR n), (i, n))

using LoadImageProc = HANDLE(WINAPI*)(HINSTANCE, LPCSTR, UINT, int, int, UINT);
using DeleteObjectProc = BOOL(WINAPI*)(HGDIOBJ);
using DeleteDCProc = BOOL(WINAPI*)(HDC);
LoadImageProc g_loadImage;
DeleteObjectProc g_deleteObject;
DeleteDCProc g_deleteDC;

HANDLE WINAPI WatchedLoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int w, int h, UINT flags) {
    HANDLE image = g_loadImage(instance, name, type, w, h, flags);
    // Shared images belong to the system; icons and cursors are no GDI objects.
    if (type == IMAGE_BITMAP && (flags & LR_SHARED) == 0) {
        Note(g_gdi, image, "LoadImageA");
    }
    return image;
}
BOOL WINAPI WatchedDeleteObject(HGDIOBJ object) {
    Forget(g_gdi, object);
    return g_deleteObject(object);
}
BOOL WINAPI WatchedDeleteDC(HDC dc) {
    Forget(g_gdi, dc);
    return g_deleteDC(dc);
}

template <typename Proc> Seam S(const char* dll, const char* function, Proc standIn, Proc& previous) {
    return {dll, function, reinterpret_cast<void*>(standIn), reinterpret_cast<void**>(&previous)};
}

std::vector<Seam> Seams() {
    std::vector<Seam> seams = {
        S("KERNEL32.dll", "GlobalAlloc", WatchedGlobalAlloc, g_globalAlloc),
        S("KERNEL32.dll", "GlobalReAlloc", WatchedGlobalReAlloc, g_globalReAlloc),
        S("KERNEL32.dll", "GlobalFree", WatchedGlobalFree, g_globalFree),
        S("KERNEL32.dll", "LocalAlloc", WatchedLocalAlloc, g_localAlloc),
        S("KERNEL32.dll", "LocalFree", WatchedLocalFree, g_localFree),
        S("KERNEL32.dll", "HeapAlloc", WatchedHeapAlloc, g_heapAlloc),
        S("KERNEL32.dll", "HeapReAlloc", WatchedHeapReAlloc, g_heapReAlloc),
        S("KERNEL32.dll", "HeapFree", WatchedHeapFree, g_heapFree),
        S("GDI32.dll", "CreateSolidBrush", WatchedCreateSolidBrush, g_CreateSolidBrush),
        S("GDI32.dll", "CreateHatchBrush", WatchedCreateHatchBrush, g_CreateHatchBrush),
        S("GDI32.dll", "CreatePatternBrush", WatchedCreatePatternBrush, g_CreatePatternBrush),
        S("GDI32.dll", "CreateBrushIndirect", WatchedCreateBrushIndirect, g_CreateBrushIndirect),
        S("GDI32.dll", "CreatePen", WatchedCreatePen, g_CreatePen),
        S("GDI32.dll", "CreateFontA", WatchedCreateFontA, g_CreateFontA),
        S("GDI32.dll", "CreateFontIndirectA", WatchedCreateFontIndirectA, g_CreateFontIndirectA),
        S("GDI32.dll", "CreateFontIndirectW", WatchedCreateFontIndirectW, g_CreateFontIndirectW),
        S("GDI32.dll", "CreateCompatibleDC", WatchedCreateCompatibleDC, g_CreateCompatibleDC),
        S("GDI32.dll", "CreateCompatibleBitmap", WatchedCreateCompatibleBitmap, g_CreateCompatibleBitmap),
        S("GDI32.dll", "CreateBitmap", WatchedCreateBitmap, g_CreateBitmap),
        S("GDI32.dll", "CreateDIBSection", WatchedCreateDIBSection, g_CreateDIBSection),
        S("GDI32.dll", "CreateRectRgn", WatchedCreateRectRgn, g_CreateRectRgn),
        S("GDI32.dll", "DeleteObject", WatchedDeleteObject, g_deleteObject),
        S("GDI32.dll", "DeleteDC", WatchedDeleteDC, g_deleteDC),
        S("USER32.dll", "LoadBitmapA", WatchedLoadBitmapA, g_LoadBitmapA),
        S("USER32.dll", "LoadImageA", WatchedLoadImageA, g_loadImage),
    };
    // The C runtime the plug-in was built with: Windows' own, or a newer one.
    for (const char* crt : {"msvcrt.dll", "ucrtbase.dll", "api-ms-win-crt-heap-l1-1-0.dll",
                            "api-ms-win-crt-string-l1-1-0.dll"}) {
        seams.push_back(S(crt, "malloc", WatchedMalloc, g_malloc));
        seams.push_back(S(crt, "calloc", WatchedCalloc, g_calloc));
        seams.push_back(S(crt, "realloc", WatchedRealloc, g_realloc));
        seams.push_back(S(crt, "free", WatchedFree, g_free));
        seams.push_back(S(crt, "_strdup", WatchedStrdup, g_strdup));
        seams.push_back(S(crt, "strdup", WatchedStrdup2, g_strdup2));
    }
    return seams;
}

// Windows that a host's own machinery makes on the thread, which no plug-in answers for.
bool IsSystemWindow(HWND window) {
    const std::string name = ClassOf(window);
    return name == "IME" || name == "MSCTFIME UI" || name.rfind("GDI+", 0) == 0 ||
           name == "OleMainThreadWndClass";
}

std::string Size(SIZE_T size) {
    return std::to_string(size) + " byte" + (size == 1 ? "" : "s");
}

const char* GdiKind(const void* object) {
    switch (GetObjectType(const_cast<HGDIOBJ>(object))) {
    case OBJ_BRUSH: return "a brush";
    case OBJ_PEN:
    case OBJ_EXTPEN: return "a pen";
    case OBJ_FONT: return "a font";
    case OBJ_BITMAP: return "a bitmap";
    case OBJ_MEMDC:
    case OBJ_DC: return "a device context";
    case OBJ_REGION: return "a region";
    default: return nullptr; // gone some other way
    }
}

} // namespace

CallWatch::CallWatch(HMODULE plugin) : plugin_(plugin) {
    for (auto* live : {&g_global, &g_crt, &g_heap, &g_local, &g_gdi}) {
        live->clear();
    }
    for (const Seam& seam : Seams()) {
        void* previous = PatchImport(plugin, seam.dll, seam.function, seam.standIn);
        if (previous != nullptr) {
            *seam.previous = previous;
        }
    }
}

CallWatch::~CallWatch() {
    for (const Seam& seam : Seams()) {
        if (*seam.previous != nullptr) {
            PatchImport(plugin_, seam.dll, seam.function, *seam.previous);
        }
    }
}

void CallWatch::Begin() {
    for (auto* live : {&g_global, &g_crt, &g_heap, &g_local, &g_gdi}) {
        for (auto& entry : *live) {
            entry.second.thisCall = false;
        }
    }
    g_globalFreed.clear();
    windowsBefore_ = TopLevelWindowsOf(GetCurrentThreadId());
}

bool CallWatch::GlobalFreed(const void* block) const {
    return g_globalFreed.count(block) != 0;
}

std::vector<std::string> CallWatch::End(const std::string& entry, const std::vector<SlotUse>& slots) {
    std::vector<std::string> found;
    const auto base = reinterpret_cast<uintptr_t>(plugin_);
    const uintptr_t end = base + NtHeaders(plugin_).OptionalHeader.SizeOfImage;
    std::set<const void*> handedOver;

    for (const SlotUse& slot : slots) {
        const std::string said = entry + ": the " + slot.name + " slot ";
        const bool oldFreed = slot.before != nullptr && GlobalFreed(slot.before);
        const auto newBlock = g_global.find(slot.after);
        const bool fresh = newBlock != g_global.end() && newBlock->second.thisCall;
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
            const SIZE_T size = newBlock->second.size;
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
        } else if (g_crt.count(slot.after) != 0) {
            found.push_back(said + "holds a block from the C runtime's " + g_crt[slot.after].maker +
                            ", not from GlobalAlloc: the host frees it with GlobalFree");
        } else if (g_heap.count(slot.after) != 0 || g_local.count(slot.after) != 0) {
            found.push_back(said + "holds a block from " +
                            (g_heap.count(slot.after) ? "HeapAlloc" : "LocalAlloc") +
                            ", not from GlobalAlloc");
        } else {
            found.push_back(said + "holds an address (" + PlaceOf(slot.after) +
                            ") that the plug-in did not get from GlobalAlloc in this call");
        }
    }

    for (HWND window : TopLevelWindowsOf(GetCurrentThreadId())) {
        if (std::find(windowsBefore_.begin(), windowsBefore_.end(), window) == windowsBefore_.end() &&
            !IsSystemWindow(window)) {
            found.push_back(entry + " left a window open: " + ClassOf(window) + " \"" + TitleOf(window) +
                            "\"" + (IsWindowVisible(window) ? "" : " (hidden)"));
        }
    }
    for (auto it = g_gdi.begin(); it != g_gdi.end();) {
        const char* kind = GdiKind(it->first);
        if (kind == nullptr) {
            it = g_gdi.erase(it);
            continue;
        }
        if (it->second.thisCall) {
            found.push_back(entry + " left a GDI object: " + kind + " from " + it->second.maker);
        }
        ++it;
    }
    const struct {
        std::map<const void*, Made>* live;
        const char* heap;
    } heaps[] = {{&g_global, "GlobalAlloc"},
                 {&g_crt, "the C runtime"},
                 {&g_heap, "HeapAlloc"},
                 {&g_local, "LocalAlloc"}};
    for (const auto& heap : heaps) {
        for (const auto& [block, made] : *heap.live) {
            if (made.thisCall && handedOver.count(block) == 0) {
                found.push_back(entry + " left a block of " + Size(made.size) + " from " + made.maker +
                                " that it did not free");
            }
        }
    }
    // What is reported once is not reported again after the next call.
    for (const void* block : handedOver) {
        g_global.erase(block);
    }
    for (const auto& heap : heaps) {
        for (auto& entryMade : *heap.live) {
            entryMade.second.thisCall = false;
        }
    }
    for (auto& object : g_gdi) {
        object.second.thisCall = false;
    }
    return found;
}

} // namespace standin

// The import watch's stand-ins for what a module holds by handle: GDI objects, windows and kernel handles.
#include "standin/import_records.h"

#include <mutex>
#include <set>

namespace standin::records {

namespace {

#define CALLER __builtin_return_address(0)

// A maker of one kind of object: its stand-in notes what it made, the object or handle it gives.
#define STAND_IN_MAKER(family, dll, name, kind, result, params, args)                                        \
    using name##Proc = result(WINAPI*) params;                                                               \
    name##Proc g_##name = nullptr;                                                                           \
    result WINAPI Watched##name params {                                                                     \
        result made = g_##name args;                                                                         \
        Made({family, #name, reinterpret_cast<const void*>(made), CALLER, kind});                            \
        return made;                                                                                         \
    }
#define SEAM_OF_MAKER(family, dll, name, kind, result, params, args)                                         \
    MakeSeam(family, dll, #name, Watched##name, g_##name),

#define GDI_MAKERS(X)                                                                                        \
    X(kGdi, "GDI32.dll", CreateSolidBrush, "a brush", HBRUSH, (COLORREF c), (c))                             \
    X(kGdi, "GDI32.dll", CreateHatchBrush, "a brush", HBRUSH, (int h, COLORREF c), (h, c))                   \
    X(kGdi, "GDI32.dll", CreatePatternBrush, "a brush", HBRUSH, (HBITMAP b), (b))                            \
    X(kGdi, "GDI32.dll", CreateBrushIndirect, "a brush", HBRUSH, (const LOGBRUSH* b), (b))                   \
    X(kGdi, "GDI32.dll", CreatePen, "a pen", HPEN, (int s, int w, COLORREF c), (s, w, c))                    \
    X(kGdi, "GDI32.dll", CreateFontA, "a font", HFONT,                                                       \
      (int a, int b, int c, int d, int e, DWORD f, DWORD g, DWORD h, DWORD i, DWORD j, DWORD k, DWORD l,     \
       DWORD m, LPCSTR n),                                                                                   \
      (a, b, c, d, e, f, g, h, i, j, k, l, m, n))                                                            \
    X(kGdi, "GDI32.dll", CreateFontIndirectA, "a font", HFONT, (const LOGFONTA* f), (f))                     \
    X(kGdi, "GDI32.dll", CreateFontIndirectW, "a font", HFONT, (const LOGFONTW* f), (f))                     \
    X(kGdi, "GDI32.dll", CreateCompatibleDC, "a device context", HDC, (HDC d), (d))                          \
    X(kGdi, "GDI32.dll", CreateCompatibleBitmap, "a bitmap", HBITMAP, (HDC d, int w, int h), (d, w, h))      \
    X(kGdi, "GDI32.dll", CreateBitmap, "a bitmap", HBITMAP,                                                  \
      (int w, int h, UINT p, UINT b, const void* bits), (w, h, p, b, bits))                                  \
    X(kGdi, "GDI32.dll", CreateDIBSection, "a bitmap", HBITMAP,                                              \
      (HDC d, const BITMAPINFO* i, UINT u, void** bits, HANDLE s, DWORD o), (d, i, u, bits, s, o))           \
    X(kGdi, "GDI32.dll", CreateRectRgn, "a region", HRGN, (int a, int b, int c, int d), (a, b, c, d))        \
    X(kGdi, "GDI32.dll", CreateDIBPatternBrush, "a brush", HBRUSH, (HGLOBAL h, UINT u), (h, u))              \
    X(kGdi, "GDI32.dll", CreateDIBPatternBrushPt, "a brush", HBRUSH, (const void* p, UINT u), (p, u))        \
    X(kGdi, "GDI32.dll", CreatePenIndirect, "a pen", HPEN, (const LOGPEN* p), (p))                           \
    X(kGdi, "GDI32.dll", ExtCreatePen, "a pen", HPEN,                                                        \
      (DWORD s, DWORD w, const LOGBRUSH* b, DWORD n, const DWORD* st), (s, w, b, n, st))                     \
    X(kGdi, "GDI32.dll", CreateFontW, "a font", HFONT,                                                       \
      (int a, int b, int c, int d, int e, DWORD f, DWORD g, DWORD h, DWORD i, DWORD j, DWORD k, DWORD l,     \
       DWORD m, LPCWSTR n),                                                                                  \
      (a, b, c, d, e, f, g, h, i, j, k, l, m, n))                                                            \
    X(kGdi, "GDI32.dll", CreateFontIndirectExA, "a font", HFONT, (const ENUMLOGFONTEXDVA* f), (f))           \
    X(kGdi, "GDI32.dll", CreateFontIndirectExW, "a font", HFONT, (const ENUMLOGFONTEXDVW* f), (f))           \
    X(kGdi, "GDI32.dll", CreateBitmapIndirect, "a bitmap", HBITMAP, (const BITMAP* b), (b))                  \
    X(kGdi, "GDI32.dll", CreateDIBitmap, "a bitmap", HBITMAP,                                                \
      (HDC d, const BITMAPINFOHEADER* h, DWORD i, const void* bits, const BITMAPINFO* b, UINT u),            \
      (d, h, i, bits, b, u))                                                                                 \
    X(kGdi, "GDI32.dll", CreateDiscardableBitmap, "a bitmap", HBITMAP, (HDC d, int w, int h), (d, w, h))     \
    X(kGdi, "GDI32.dll", CreateRectRgnIndirect, "a region", HRGN, (const RECT* r), (r))                      \
    X(kGdi, "GDI32.dll", CreateEllipticRgn, "a region", HRGN, (int a, int b, int c, int d), (a, b, c, d))    \
    X(kGdi, "GDI32.dll", CreateEllipticRgnIndirect, "a region", HRGN, (const RECT* r), (r))                  \
    X(kGdi, "GDI32.dll", CreateRoundRectRgn, "a region", HRGN, (int a, int b, int c, int d, int e, int f),   \
      (a, b, c, d, e, f))                                                                                    \
    X(kGdi, "GDI32.dll", CreatePolygonRgn, "a region", HRGN, (const POINT* p, int n, int m), (p, n, m))      \
    X(kGdi, "GDI32.dll", CreatePolyPolygonRgn, "a region", HRGN,                                             \
      (const POINT* p, const INT* c, int n, int m), (p, c, n, m))                                            \
    X(kGdi, "GDI32.dll", ExtCreateRegion, "a region", HRGN, (const XFORM* x, DWORD n, const RGNDATA* r),     \
      (x, n, r))                                                                                             \
    X(kGdi, "GDI32.dll", PathToRegion, "a region", HRGN, (HDC d), (d))                                       \
    X(kGdi, "GDI32.dll", CreatePalette, "a palette", HPALETTE, (const LOGPALETTE* p), (p))                   \
    X(kGdi, "GDI32.dll", CreateHalftonePalette, "a palette", HPALETTE, (HDC d), (d))                         \
    X(kGdi, "GDI32.dll", CreateDCA, "a device context", HDC,                                                 \
      (LPCSTR a, LPCSTR b, LPCSTR c, const DEVMODEA* d), (a, b, c, d))                                       \
    X(kGdi, "GDI32.dll", CreateDCW, "a device context", HDC,                                                 \
      (LPCWSTR a, LPCWSTR b, LPCWSTR c, const DEVMODEW* d), (a, b, c, d))                                    \
    X(kGdi, "GDI32.dll", CreateICA, "a device context", HDC,                                                 \
      (LPCSTR a, LPCSTR b, LPCSTR c, const DEVMODEA* d), (a, b, c, d))                                       \
    X(kGdi, "GDI32.dll", CreateICW, "a device context", HDC,                                                 \
      (LPCWSTR a, LPCWSTR b, LPCWSTR c, const DEVMODEW* d), (a, b, c, d))                                    \
    X(kGdi, "GDI32.dll", CreateColorSpaceA, "a color space", HCOLORSPACE, (LPLOGCOLORSPACEA c), (c))         \
    X(kGdi, "GDI32.dll", CreateColorSpaceW, "a color space", HCOLORSPACE, (LPLOGCOLORSPACEW c), (c))         \
    X(kGdi, "GDI32.dll", CreateEnhMetaFileA, "a metafile's device context", HDC,                             \
      (HDC d, LPCSTR f, const RECT* r, LPCSTR t), (d, f, r, t))                                              \
    X(kGdi, "GDI32.dll", CreateEnhMetaFileW, "a metafile's device context", HDC,                             \
      (HDC d, LPCWSTR f, const RECT* r, LPCWSTR t), (d, f, r, t))                                            \
    X(kGdi, "GDI32.dll", CreateMetaFileA, "a metafile's device context", HDC, (LPCSTR f), (f))               \
    X(kGdi, "GDI32.dll", CreateMetaFileW, "a metafile's device context", HDC, (LPCWSTR f), (f))              \
    X(kGdi, "GDI32.dll", CopyEnhMetaFileA, "an enhanced metafile", HENHMETAFILE, (HENHMETAFILE m, LPCSTR f), \
      (m, f))                                                                                                \
    X(kGdi, "GDI32.dll", CopyEnhMetaFileW, "an enhanced metafile", HENHMETAFILE,                             \
      (HENHMETAFILE m, LPCWSTR f), (m, f))                                                                   \
    X(kGdi, "GDI32.dll", GetEnhMetaFileA, "an enhanced metafile", HENHMETAFILE, (LPCSTR f), (f))             \
    X(kGdi, "GDI32.dll", GetEnhMetaFileW, "an enhanced metafile", HENHMETAFILE, (LPCWSTR f), (f))            \
    X(kGdi, "GDI32.dll", SetEnhMetaFileBits, "an enhanced metafile", HENHMETAFILE, (UINT n, const BYTE* b),  \
      (n, b))                                                                                                \
    X(kGdi, "GDI32.dll", SetWinMetaFileBits, "an enhanced metafile", HENHMETAFILE,                           \
      (UINT n, const BYTE* b, HDC d, const METAFILEPICT* p), (n, b, d, p))                                   \
    X(kGdi, "GDI32.dll", CopyMetaFileA, "a metafile", HMETAFILE, (HMETAFILE m, LPCSTR f), (m, f))            \
    X(kGdi, "GDI32.dll", CopyMetaFileW, "a metafile", HMETAFILE, (HMETAFILE m, LPCWSTR f), (m, f))           \
    X(kGdi, "GDI32.dll", GetMetaFileA, "a metafile", HMETAFILE, (LPCSTR f), (f))                             \
    X(kGdi, "GDI32.dll", GetMetaFileW, "a metafile", HMETAFILE, (LPCWSTR f), (f))                            \
    X(kGdi, "GDI32.dll", SetMetaFileBitsEx, "a metafile", HMETAFILE, (UINT n, const BYTE* b), (n, b))        \
    X(kGdi, "USER32.dll", LoadBitmapA, "a bitmap", HBITMAP, (HINSTANCE i, LPCSTR n), (i, n))                 \
    X(kGdi, "USER32.dll", LoadBitmapW, "a bitmap", HBITMAP, (HINSTANCE i, LPCWSTR n), (i, n))                \
    X(kGdi, "USER32.dll", CreateIconIndirect, "an icon", HICON, (ICONINFO * i), (i))                         \
    X(kGdi, "USER32.dll", CopyIcon, "an icon", HICON, (HICON i), (i))

#define KERNEL_MAKERS(X)                                                                                     \
    X(kKernel, "KERNEL32.dll", CreateFileA, "a file", HANDLE,                                                \
      (LPCSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t),                    \
      (n, a, s, sa, c, f, t))                                                                                \
    X(kKernel, "KERNEL32.dll", CreateFileW, "a file", HANDLE,                                                \
      (LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t),                   \
      (n, a, s, sa, c, f, t))                                                                                \
    X(kKernel, "KERNEL32.dll", CreateEventA, "an event", HANDLE,                                             \
      (LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCSTR n), (sa, m, i, n))                                   \
    X(kKernel, "KERNEL32.dll", CreateEventW, "an event", HANDLE,                                             \
      (LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCWSTR n), (sa, m, i, n))                                  \
    X(kKernel, "KERNEL32.dll", CreateEventExA, "an event", HANDLE,                                           \
      (LPSECURITY_ATTRIBUTES sa, LPCSTR n, DWORD f, DWORD a), (sa, n, f, a))                                 \
    X(kKernel, "KERNEL32.dll", CreateEventExW, "an event", HANDLE,                                           \
      (LPSECURITY_ATTRIBUTES sa, LPCWSTR n, DWORD f, DWORD a), (sa, n, f, a))                                \
    X(kKernel, "KERNEL32.dll", OpenEventA, "an event", HANDLE, (DWORD a, BOOL i, LPCSTR n), (a, i, n))       \
    X(kKernel, "KERNEL32.dll", OpenEventW, "an event", HANDLE, (DWORD a, BOOL i, LPCWSTR n), (a, i, n))      \
    X(kKernel, "KERNEL32.dll", CreateMutexA, "a mutex", HANDLE,                                              \
      (LPSECURITY_ATTRIBUTES sa, BOOL o, LPCSTR n), (sa, o, n))                                              \
    X(kKernel, "KERNEL32.dll", CreateMutexW, "a mutex", HANDLE,                                              \
      (LPSECURITY_ATTRIBUTES sa, BOOL o, LPCWSTR n), (sa, o, n))                                             \
    X(kKernel, "KERNEL32.dll", OpenMutexA, "a mutex", HANDLE, (DWORD a, BOOL i, LPCSTR n), (a, i, n))        \
    X(kKernel, "KERNEL32.dll", OpenMutexW, "a mutex", HANDLE, (DWORD a, BOOL i, LPCWSTR n), (a, i, n))       \
    X(kKernel, "KERNEL32.dll", CreateSemaphoreA, "a semaphore", HANDLE,                                      \
      (LPSECURITY_ATTRIBUTES sa, LONG i, LONG m, LPCSTR n), (sa, i, m, n))                                   \
    X(kKernel, "KERNEL32.dll", CreateSemaphoreW, "a semaphore", HANDLE,                                      \
      (LPSECURITY_ATTRIBUTES sa, LONG i, LONG m, LPCWSTR n), (sa, i, m, n))                                  \
    X(kKernel, "KERNEL32.dll", OpenSemaphoreA, "a semaphore", HANDLE, (DWORD a, BOOL i, LPCSTR n),           \
      (a, i, n))                                                                                             \
    X(kKernel, "KERNEL32.dll", OpenSemaphoreW, "a semaphore", HANDLE, (DWORD a, BOOL i, LPCWSTR n),          \
      (a, i, n))                                                                                             \
    X(kKernel, "KERNEL32.dll", CreateFileMappingA, "a file mapping", HANDLE,                                 \
      (HANDLE f, LPSECURITY_ATTRIBUTES sa, DWORD p, DWORD h, DWORD l, LPCSTR n), (f, sa, p, h, l, n))        \
    X(kKernel, "KERNEL32.dll", CreateFileMappingW, "a file mapping", HANDLE,                                 \
      (HANDLE f, LPSECURITY_ATTRIBUTES sa, DWORD p, DWORD h, DWORD l, LPCWSTR n), (f, sa, p, h, l, n))       \
    X(kKernel, "KERNEL32.dll", OpenFileMappingA, "a file mapping", HANDLE, (DWORD a, BOOL i, LPCSTR n),      \
      (a, i, n))                                                                                             \
    X(kKernel, "KERNEL32.dll", OpenFileMappingW, "a file mapping", HANDLE, (DWORD a, BOOL i, LPCWSTR n),     \
      (a, i, n))                                                                                             \
    X(kKernel, "KERNEL32.dll", OpenThread, "a thread", HANDLE, (DWORD a, BOOL i, DWORD t), (a, i, t))

GDI_MAKERS(STAND_IN_MAKER)
KERNEL_MAKERS(STAND_IN_MAKER)

using LoadImageProc = HANDLE(WINAPI*)(HINSTANCE, LPCSTR, UINT, int, int, UINT);
using DeleteProc = BOOL(WINAPI*)(HANDLE);
LoadImageProc g_loadImage;
DeleteProc g_deleteObject, g_deleteDC, g_destroyIcon, g_destroyCursor, g_closeHandle, g_findClose,
    g_deleteColorSpace, g_deleteEnhMetaFile, g_deleteMetaFile;

void ImageMade(const char* import, HANDLE image, UINT type, UINT flags, const void* caller) {
    // Shared images belong to the system.
    if ((flags & LR_SHARED) == 0) {
        Making made{kGdi, import, image, caller};
        made.kind = type == IMAGE_BITMAP ? "a bitmap" : type == IMAGE_ICON ? "an icon" : "a cursor";
        made.flags = type;
        Made(made);
    }
}

HANDLE WINAPI WatchedLoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int w, int h, UINT flags) {
    HANDLE image = g_loadImage(instance, name, type, w, h, flags);
    ImageMade("LoadImageA", image, type, flags, CALLER);
    return image;
}

using LoadImageWProc = HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT);
LoadImageWProc g_loadImageW;

HANDLE WINAPI WatchedLoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int w, int h, UINT flags) {
    HANDLE image = g_loadImageW(instance, name, type, w, h, flags);
    ImageMade("LoadImageW", image, type, flags, CALLER);
    return image;
}

// What lets go of an object; it goes from the live set only once the real call has succeeded.
#define STAND_IN_DELETER(family, name, proc)                                                                 \
    BOOL WINAPI Watched##name(HANDLE object) {                                                               \
        const BOOL done = proc(object);                                                                      \
        if (done) {                                                                                          \
            LetGo(family, #name, object, CALLER);                                                            \
        }                                                                                                    \
        return done;                                                                                         \
    }
STAND_IN_DELETER(kGdi, DeleteObject, g_deleteObject)
STAND_IN_DELETER(kGdi, DeleteColorSpace, g_deleteColorSpace)
STAND_IN_DELETER(kGdi, DeleteEnhMetaFile, g_deleteEnhMetaFile)
STAND_IN_DELETER(kGdi, DeleteMetaFile, g_deleteMetaFile)

// Closing a metafile's device context ends the context and gives the metafile.
using CloseMetaFileProc = HANDLE(WINAPI*)(HDC);
CloseMetaFileProc g_closeEnhMetaFile, g_closeMetaFile;

HANDLE WINAPI WatchedCloseEnhMetaFile(HDC context) {
    HANDLE metafile = g_closeEnhMetaFile(context);
    if (metafile != nullptr) {
        LetGo(kGdi, "CloseEnhMetaFile", context, CALLER);
    }
    Made({kGdi, "CloseEnhMetaFile", metafile, CALLER, "an enhanced metafile"});
    return metafile;
}

HANDLE WINAPI WatchedCloseMetaFile(HDC context) {
    HANDLE metafile = g_closeMetaFile(context);
    if (metafile != nullptr) {
        LetGo(kGdi, "CloseMetaFile", context, CALLER);
    }
    Made({kGdi, "CloseMetaFile", metafile, CALLER, "a metafile"});
    return metafile;
}
STAND_IN_DELETER(kGdi, DeleteDC, g_deleteDC)
STAND_IN_DELETER(kGdi, DestroyIcon, g_destroyIcon)
STAND_IN_DELETER(kGdi, DestroyCursor, g_destroyCursor)
STAND_IN_DELETER(kKernel, FindClose, g_findClose)

using FindFirstFileAProc = HANDLE(WINAPI*)(LPCSTR, LPWIN32_FIND_DATAA);
using FindFirstFileWProc = HANDLE(WINAPI*)(LPCWSTR, LPWIN32_FIND_DATAW);
using DuplicateHandleProc = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD);
FindFirstFileAProc g_findFirstFileA;
FindFirstFileWProc g_findFirstFileW;
DuplicateHandleProc g_duplicateHandle;

// A search handle is ended by FindClose, not CloseHandle, and the kind noted here tells it from a
// file. A failed search gives INVALID_HANDLE_VALUE, not null, and that goes to Made unchanged.
HANDLE WINAPI WatchedFindFirstFileA(LPCSTR name, LPWIN32_FIND_DATAA data) {
    HANDLE find = g_findFirstFileA(name, data);
    Made({kKernel, "FindFirstFileA", find, CALLER, "a file search"});
    return find;
}
HANDLE WINAPI WatchedFindFirstFileW(LPCWSTR name, LPWIN32_FIND_DATAW data) {
    HANDLE find = g_findFirstFileW(name, data);
    Made({kKernel, "FindFirstFileW", find, CALLER, "a file search"});
    return find;
}

// The handles of this process that the module was given, by OpenProcess or DuplicateHandle: one with no
// query access (PROCESS_TERMINATE alone) cannot be asked which process it is for.
std::mutex g_ownMutex;
std::set<HANDLE> g_own;

void OwnProcessHandle(HANDLE handle, bool own) {
    std::lock_guard<std::mutex> lock(g_ownMutex);
    if (own) {
        g_own.insert(handle);
    } else {
        g_own.erase(handle);
    }
}

using OpenProcessProc = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);
OpenProcessProc g_openProcess;

HANDLE WINAPI WatchedOpenProcess(DWORD access, BOOL inherit, DWORD id) {
    HANDLE process = g_openProcess(access, inherit, id);
    if (process != nullptr && id == GetCurrentProcessId()) {
        OwnProcessHandle(process, true);
    }
    Made({kKernel, "OpenProcess", process, CALLER, "a process"});
    return process;
}

BOOL WINAPI WatchedCloseHandle(HANDLE handle) {
    const BOOL done = g_closeHandle(handle);
    if (done) {
        OwnProcessHandle(handle, false);
        LetGo(kKernel, "CloseHandle", handle, CALLER);
    }
    return done;
}

BOOL WINAPI WatchedDuplicateHandle(HANDLE fromProcess, HANDLE from, HANDLE toProcess, LPHANDLE to,
                                   DWORD access, BOOL inherit, DWORD options) {
    // Asked before the call, which may close the handles it is given.
    const bool fromHere = IsThisProcess(fromProcess), toHere = IsThisProcess(toProcess);
    const bool ofHere = fromHere && IsThisProcess(from);
    const BOOL done = g_duplicateHandle(fromProcess, from, toProcess, to, access, inherit, options);
    if (done && (options & DUPLICATE_CLOSE_SOURCE) != 0 && fromHere) {
        OwnProcessHandle(from, false);
        LetGo(kKernel, "DuplicateHandle", from, CALLER);
    }
    if (done && to != nullptr && toHere) {
        if (ofHere) {
            OwnProcessHandle(*to, true);
        }
        Made({kKernel, "DuplicateHandle", *to, CALLER, "a handle"});
    }
    return done;
}

// --- windows ----------------------------------------------------------------------------------------------

template <typename Char> std::string ClassName(const Char* name) {
    std::string said;
    // A class may be given as an atom, a number below 0x10000 in the pointer's place, which must
    // not be read as text: 0xc01a >> 16 is 0. A null name ends here too.
    if (reinterpret_cast<ULONG_PTR>(name) >> 16 == 0) {
        return said; // an atom
    }
    // Keeps at most 64 characters. A wide character from 128 up becomes '?', since cutting it to a
    // byte could give a different letter: 0x0141 would turn into 0x41, an A.
    for (; *name != 0 && said.size() < 64; ++name) {
        said += static_cast<char>(*name < 128 ? *name : '?');
    }
    return said;
}

// The new window goes in as the object made, while the window field takes its parent or, for a
// dialog, its owner. The detail is the class name, empty where none is known.
void WindowMade(const char* import, HWND window, HWND parent, std::string className, const void* caller) {
    Making made{kWindows, import, window, caller, "a window"};
    made.window = parent;
    made.detail = std::move(className);
    Made(made);
}

// One stand-in for each maker's A and W forms, told apart by the kind of character they take.
template <typename Char>
using CreateWindowExProc = HWND(WINAPI*)(DWORD, const Char*, const Char*, DWORD, int, int, int, int, HWND,
                                         HMENU, HINSTANCE, LPVOID);
template <typename Char>
using CreateDialogIndirectProc = HWND(WINAPI*)(HINSTANCE, LPCDLGTEMPLATE, HWND, DLGPROC, LPARAM);
template <typename Char>
using CreateDialogProc = HWND(WINAPI*)(HINSTANCE, const Char*, HWND, DLGPROC, LPARAM);
template <typename Char> CreateWindowExProc<Char> g_createWindowEx;
template <typename Char> CreateDialogIndirectProc<Char> g_createDialogIndirect;
template <typename Char> CreateDialogProc<Char> g_createDialog;
using DestroyWindowProc = BOOL(WINAPI*)(HWND);
DestroyWindowProc g_destroyWindow;

// One name for both the seam and the records, so the two cannot differ. char is one byte and picks
// the A form; wchar_t is two on Windows and picks the W form.
template <typename Char>
constexpr const char* kCreateWindowEx = sizeof(Char) == 1 ? "CreateWindowExA" : "CreateWindowExW";
template <typename Char>
constexpr const char* kCreateDialogIndirectParam = sizeof(Char) == 1 ? "CreateDialogIndirectParamA"
                                                                     : "CreateDialogIndirectParamW";
// CreateDialogA and CreateDialogW are macros in the Windows headers that call these Param
// procedures, so code that uses them imports these names.
template <typename Char>
constexpr const char* kCreateDialogParam = sizeof(Char) == 1 ? "CreateDialogParamA" : "CreateDialogParamW";

template <typename Char>
HWND WINAPI WatchedCreateWindowEx(DWORD exStyle, const Char* className, const Char* title, DWORD style, int x,
                                  int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                  LPVOID param) {
    HWND window = g_createWindowEx<Char>(exStyle, className, title, style, x, y, width, height, parent, menu,
                                         instance, param);
    WindowMade(kCreateWindowEx<Char>, window, parent, ClassName(className), CALLER);
    return window;
}
template <typename Char>
HWND WINAPI WatchedCreateDialogIndirectParam(HINSTANCE instance, LPCDLGTEMPLATE dialogTemplate, HWND owner,
                                             DLGPROC procedure, LPARAM param) {
    HWND dialog = g_createDialogIndirect<Char>(instance, dialogTemplate, owner, procedure, param);
    // The class is not among the arguments and the template is not searched for it, so the detail
    // stays empty.
    WindowMade(kCreateDialogIndirectParam<Char>, dialog, owner, "", CALLER);
    return dialog;
}
template <typename Char>
HWND WINAPI WatchedCreateDialogParam(HINSTANCE instance, const Char* name, HWND owner, DLGPROC procedure,
                                     LPARAM param) {
    HWND dialog = g_createDialog<Char>(instance, name, owner, procedure, param);
    WindowMade(kCreateDialogParam<Char>, dialog, owner, "", CALLER);
    return dialog;
}
BOOL WINAPI WatchedDestroyWindow(HWND window) {
    // Windows destroys the children and owned windows along with this one, without a DestroyWindow
    // call for each, so one success here can end several windows. A failed call, as for a window
    // of another thread, leaves the records alone.
    const BOOL destroyed = g_destroyWindow(window);
    if (destroyed) {
        LetGoOfWindow("DestroyWindow", window, CALLER);
    }
    return destroyed;
}

template <typename Char> void AddWindowSeams(std::vector<Seam>& seams) {
    const char* u = "USER32.dll";
    seams.push_back(
        MakeSeam(kWindows, u, kCreateWindowEx<Char>, WatchedCreateWindowEx<Char>, g_createWindowEx<Char>));
    seams.push_back(MakeSeam(kWindows, u, kCreateDialogIndirectParam<Char>,
                             WatchedCreateDialogIndirectParam<Char>, g_createDialogIndirect<Char>));
    seams.push_back(MakeSeam(kWindows, u, kCreateDialogParam<Char>, WatchedCreateDialogParam<Char>,
                             g_createDialog<Char>));
}

} // namespace

bool IsThisProcess(HANDLE process) {
    if (process == GetCurrentProcess()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(g_ownMutex);
        if (g_own.count(process) != 0) {
            return true;
        }
    }
    return GetProcessId(process) == GetCurrentProcessId();
}

void ForgetOwnProcessHandles() {
    std::lock_guard<std::mutex> lock(g_ownMutex);
    g_own.clear();
}

void AddHandleSeams(std::vector<Seam>& seams) {
    const char* k = "KERNEL32.dll";
    const char* u = "USER32.dll";
    const char* g = "GDI32.dll";
    seams.insert(seams.end(),
                 {
                     GDI_MAKERS(SEAM_OF_MAKER) KERNEL_MAKERS(SEAM_OF_MAKER)
                         MakeSeam(kGdi, u, "LoadImageA", WatchedLoadImageA, g_loadImage),
                     MakeSeam(kGdi, u, "LoadImageW", WatchedLoadImageW, g_loadImageW),
                     MakeSeam(kGdi, g, "DeleteObject", WatchedDeleteObject, g_deleteObject),
                     MakeSeam(kGdi, g, "DeleteColorSpace", WatchedDeleteColorSpace, g_deleteColorSpace),
                     MakeSeam(kGdi, g, "DeleteEnhMetaFile", WatchedDeleteEnhMetaFile, g_deleteEnhMetaFile),
                     MakeSeam(kGdi, g, "DeleteMetaFile", WatchedDeleteMetaFile, g_deleteMetaFile),
                     MakeSeam(kGdi, g, "CloseEnhMetaFile", WatchedCloseEnhMetaFile, g_closeEnhMetaFile),
                     MakeSeam(kGdi, g, "CloseMetaFile", WatchedCloseMetaFile, g_closeMetaFile),
                     MakeSeam(kGdi, g, "DeleteDC", WatchedDeleteDC, g_deleteDC),
                     MakeSeam(kGdi, u, "DestroyIcon", WatchedDestroyIcon, g_destroyIcon),
                     MakeSeam(kGdi, u, "DestroyCursor", WatchedDestroyCursor, g_destroyCursor),
                     MakeSeam(kKernel, k, "CloseHandle", WatchedCloseHandle, g_closeHandle),
                     MakeSeam(kKernel, k, "OpenProcess", WatchedOpenProcess, g_openProcess),
                     MakeSeam(kKernel, k, "FindClose", WatchedFindClose, g_findClose),
                     MakeSeam(kKernel, k, "FindFirstFileA", WatchedFindFirstFileA, g_findFirstFileA),
                     MakeSeam(kKernel, k, "FindFirstFileW", WatchedFindFirstFileW, g_findFirstFileW),
                     MakeSeam(kKernel, k, "DuplicateHandle", WatchedDuplicateHandle, g_duplicateHandle),
                     MakeSeam(kWindows, u, "DestroyWindow", WatchedDestroyWindow, g_destroyWindow),
                 });
    AddWindowSeams<char>(seams);
    AddWindowSeams<wchar_t>(seams);
}

} // namespace standin::records

// The records behind the import watch (import_watch.h), which its stand-ins fill: one file of stand-ins for
// the heaps, one for handles, windows and objects, one for threads, timers and the process's end.
#pragma once

#include "standin/import_watch.h"

#include <initializer_list>
#include <string>
#include <vector>

#include <windows.h>

namespace standin::records {

// One import a stand-in takes the place of, and where the address it displaced is kept for it to call.
struct Seam {
    ImportFamily family;
    const char* dll;
    const char* function;
    void* standIn;
    void** previous;
};

template <typename Proc>
Seam MakeSeam(ImportFamily family, const char* dll, const char* function, Proc standIn, Proc& previous) {
    return {family, dll, function, reinterpret_cast<void*>(standIn), reinterpret_cast<void**>(&previous)};
}

// The same stand-ins behind every C runtime a module may be built with: Windows' own, or a newer one
// (`each` names no DLL).
void AddForEachRuntime(std::vector<Seam>& seams, std::initializer_list<Seam> each);

void AddHeapSeams(std::vector<Seam>& seams);
void AddHandleSeams(std::vector<Seam>& seams);
void AddThreadSeams(std::vector<Seam>& seams);
// What lets go of objects under another name than their own free: HeapDestroy, and the calls that hand an
// object over to the system, which owns it from then on.
void AddReleaseSeams(std::vector<Seam>& seams);
void AddHeapGuardSeams(std::vector<Seam>& seams);
void AddRegistrationSeams(std::vector<Seam>& seams);

// What a stand-in reports it made; a null (or INVALID_HANDLE_VALUE) object is a failed call, logged only.
struct Making {
    Making(ImportFamily family, const char* import, const void* object, const void* caller,
           const char* kind = nullptr)
        : family(family), import(import), object(object), caller(caller), kind(kind) {}
    ImportFamily family;
    const char* import;
    const void* object;
    const void* caller;
    const char* kind;
    SIZE_T size = 0;
    UINT flags = 0;
    HWND window = nullptr;
    DWORD thread = 0;
    HANDLE keep = nullptr; // a thread's handle of the watch's own, which the records close
    std::string detail;
    const void* procedure = nullptr;
};

// Each of these keeps the thread's last error as the real call left it.
void Made(const Making& making);
// A block moved by a realloc: `from` is let go of and `to` made, unless `to` is null.
// `window` is the new block's heap, for a private heap's.
bool Moved(ImportFamily family, const char* import, const void* from, const void* to, SIZE_T size,
           const void* caller, HWND window = nullptr);
// Logs the call and takes the object off the live set; false when it was not on it. Timers and subclasses
// are named by their object and `window` together (a subclass's window field is its procedure).
bool LetGo(ImportFamily family, const char* import, const void* object, const void* caller,
           HWND window = nullptr);
// A destroyed window: it goes, with the windows made in it (theirs too) and all their timers.
void LetGoOfWindow(const char* import, HWND window, const void* caller);
// Every live entry of `family` whose window field is `window`: the timers of a deleted timer queue.
void LetGoOfAllIn(ImportFamily family, const char* import, HWND window, const void* caller);
// Counts one allocation; true when it is the one to fail (FailAt or FailAll).
bool ShouldFail(ImportFamily family, const char* import, SIZE_T size, const void* caller);
void Misuse(const std::string& what);
// The calling thread, one the module started, leaves the module's code for good.
void Leaving(DWORD thread);
// Whether `process` is this process: its pseudo-handle, a handle of it that the module was given through
// OpenProcess or DuplicateHandle (whatever its access), or one that says so when asked.
bool IsThisProcess(HANDLE process);
// At the watch's end: no handle of the module's is known any more.
void ForgetOwnProcessHandles();
// "RVA 0x271ec" for an address in the module, else the address.
std::string Place(const void* address);
// The module asks to end the process: logged, and the watch's listener told.
void Exiting(const char* import, UINT code, const void* caller);

} // namespace standin::records

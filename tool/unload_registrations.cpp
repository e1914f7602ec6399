// What still points into the plug-in's image after FreeLibrary; see unload_registrations.h.
#include "tool/unload_registrations.h"

#include "standin/modal_driver.h"
#include "standin/window_helpers.h"

#include <algorithm>
#include <set>

#include <mmsystem.h>

namespace parvex_host {

using standin::ImportCall;
using standin::ImportWatch;
using standin::MadeObject;

namespace {

constexpr const char* kPrefix = "at unload, after FreeLibrary, ";

// What the checks share during one RegistrationsLeft call. The first three members are references,
// so the caller's objects must outlive it; `found` gathers the findings in the order the checks
// run. `image` serves as a range of addresses only, since the memory behind it is gone by now.
struct Context {
    const ImportWatch& imports;
    const ImageRange& image;
    const std::function<std::string(unsigned long)>& when;
    std::vector<std::string> found;
    std::function<bool(const MadeObject&)> runtimes;
    // With no `runtimes` function given this is false, and each object then counts as the
    // plug-in's own.
    bool Runtimes(const MadeObject& made) const { return runtimes && runtimes(made); }

    // "RegisterClassA at RVA 0x1234 in nbExecAction of script.txt, line 2"
    std::string Made(const char* import, const void* caller, unsigned long serial) const {
        // `when` turns the call's serial into the words that say during which call it was made.
        return std::string(import) + " at " + imports.Place(caller) + " " + when(serial);
    }
    std::string Procedure(const void* procedure) const {
        return "at " + imports.Place(procedure) + " in the plug-in's image";
    }
};

// --- window classes ---------------------------------------------------------------------------------------

bool IsWide(const char* import) {
    // The last letter of the import decides: "RegisterClassExW" gives true, "RegisterClassA" and
    // "SetClassLongPtrA" give false. The name must be neither null nor empty, because back() needs
    // a last character.
    const std::string name = import;
    return name.back() == 'W';
}

// The class as Windows has it now, asked by its name and module; false when it is not registered.
bool LiveClass(const MadeObject& made, WNDPROC& procedure) {
    // In a class record `window` carries the module the class belongs to and `object` carries its
    // atom.
    const auto instance = reinterpret_cast<HINSTANCE>(made.window);
    const auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(made.object));
    // An empty name, or one with a '?' in it, is not used for the lookup. The atom goes in its
    // place, in the low word of the name pointer, which is how Windows takes an atom there.
    const bool byName = !made.detail.empty() && made.detail.find('?') == std::string::npos;
    // The lookup is of the same kind, A or W, as the call that was recorded. Across the two kinds
    // Windows may hand out a special handle in place of a procedure's address, and such a value
    // could not be compared with the image's range.
    if (IsWide(made.maker)) {
        const std::wstring name(made.detail.begin(), made.detail.end());
        WNDCLASSEXW found{};
        found.cbSize = sizeof found;
        if (!GetClassInfoExW(instance,
                             byName ? name.c_str() : reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)),
                             &found)) {
            return false;
        }
        procedure = found.lpfnWndProc;
        return true;
    }
    WNDCLASSEXA found{};
    found.cbSize = sizeof found;
    if (!GetClassInfoExA(
            instance, byName ? made.detail.c_str() : reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(atom)),
            &found)) {
        return false;
    }
    procedure = found.lpfnWndProc;
    return true;
}

// Declared ahead because PutBackClassProcedure passes it to EnumWindows before its definition
// further down.
BOOL CALLBACK NoteTopLevel(HWND window, LPARAM list);

// The procedure that the plug-in's first change of the class replaced, set again through a window of it.
void PutBackClassProcedure(const ImportWatch& imports, const MadeObject& made) {
    // Windows changes a class only through one of its windows, so one must be found first; with
    // none left the class stays as it is. EnumWindows fills the list through NoteTopLevel, which
    // adds the children too, since a child window serves as well.
    const auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(made.object));
    std::vector<HWND> windows;
    EnumWindows(NoteTopLevel, reinterpret_cast<LPARAM>(&windows));
    for (const ImportCall& call : imports.Calls(standin::kClasses, 'a')) {
        // `flags` holds the index the call changed, so registrations of the same class and changes
        // of its other values are passed over.
        if (call.object != made.object || call.flags != static_cast<UINT>(GCL_WNDPROC)) {
            continue;
        }
        for (HWND window : windows) {
            if (GetClassWord(window, GCW_ATOM) == atom) {
                // `size` holds the procedure that this call replaced. If the host's P0 was
                // replaced by P1 and then by P2, the records hold P0 and P1; only the first leads
                // out of the plug-in, which is why the search ends here and does not go on to
                // later records.
                SetClassLongPtrA(window, GCLP_WNDPROC, static_cast<LONG_PTR>(call.size));
                return;
            }
        }
        return;
    }
}

void CheckClasses(Context& context) {
    // A record is only a candidate: LiveClass asks Windows, and a class that is gone by now is
    // passed over. What counts is the procedure the class has at this moment, not the one
    // recorded.
    for (const MadeObject& made : context.imports.Live(standin::kClasses)) {
        WNDPROC procedure = nullptr;
        if (!LiveClass(made, procedure)) {
            continue;
        }
        const std::string name = made.detail.empty()
                                     ? "of atom " + std::to_string(reinterpret_cast<ULONG_PTR>(made.object))
                                     : "\"" + made.detail + "\"";
        // A record whose flags are GCL_WNDPROC comes from a change to an existing class; the
        // others come from a registration. The two are undone differently below, and only a
        // registration's `window` is looked at as a module handle.
        const bool registered = made.flags != static_cast<UINT>(GCL_WNDPROC);
        // A module handle is the image's base address, so it falls within the image's range. A
        // class with a foreign procedure is therefore still a finding if it was registered under
        // the plug-in's module.
        const bool ownModule = registered && context.image.Holds(made.window);
        const bool ownProcedure = context.image.Holds(reinterpret_cast<const void*>(procedure));
        if (!ownModule && !ownProcedure) {
            continue;
        }
        std::string holds = ownProcedure ? "its window procedure " +
                                               context.Procedure(reinterpret_cast<const void*>(procedure))
                                         : std::string();
        if (ownModule) {
            holds += std::string(holds.empty() ? "" : ", and ") + "the plug-in's module handle";
        }
        if (registered) {
            // Without windows of it left, nothing can make one that would run the procedure.
            const auto instance = reinterpret_cast<HINSTANCE>(made.window);
            // Windows refuses to unregister a class while a window of it exists. The result is not
            // looked at, and the finding is written either way.
            if (IsWide(made.maker)) {
                UnregisterClassW(std::wstring(made.detail.begin(), made.detail.end()).c_str(), instance);
            } else {
                UnregisterClassA(made.detail.c_str(), instance);
            }
            context.found.push_back(
                std::string(kPrefix) + "the window class " + name + " that the plug-in registered with " +
                context.Made(made.maker, made.caller, made.serial) + " is still registered, with " + holds +
                ": the next window of the class would crash the host (UnregisterClass "
                "undoes it, once the class's windows are destroyed)");
        } else {
            PutBackClassProcedure(context.imports, made);
            context.found.push_back(std::string(kPrefix) + "the window class " + name + " still has " +
                                    holds + ", set by " + made.maker + "(GCL_WNDPROC) at " +
                                    context.imports.Place(made.caller) + " " + context.when(made.serial) +
                                    ": the next window of the class would crash the host (" + made.maker +
                                    " with the procedure it replaced undoes it)");
        }
    }
}

// --- windows and their procedures -------------------------------------------------------------------------

BOOL CALLBACK NoteChild(HWND window, LPARAM list) {
    // EnumChildWindows already walks through children of children, so this callback only collects
    // and must not enumerate again, or windows would be listed twice.
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

// The list travels as the LPARAM. Windows of other processes are passed over, and returning TRUE
// for them too keeps the enumeration going to its end.
BOOL CALLBACK NoteTopLevel(HWND window, LPARAM list) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
        EnumChildWindows(window, NoteChild, list);
    }
    return TRUE;
}

// Every window of the process that Windows lists now: the top-level ones and all their descendants.
std::vector<HWND> WindowsOfProcess() {
    std::vector<HWND> windows;
    EnumWindows(NoteTopLevel, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::string WindowName(HWND window) {
    const std::string said = standin::ClassOf(window) + " \"" + standin::TitleOf(window) + "\"";
    return window == standin::OwnerWindow() ? "the host's window (" + said + ")" : "the window " + said;
}

// The last watched call that set this procedure of the window.
bool SetBy(const ImportWatch& imports, HWND window, int index, const void* procedure, ImportCall& found) {
    // The loop runs on after a match, so that a later call overwrites an earlier one. `found` is
    // left untouched when nothing matches, and the caller may read it only after true.
    bool any = false;
    for (const ImportCall& call : imports.Calls(standin::kProcedures, 'a')) {
        if (call.object == window && call.flags == static_cast<UINT>(index) && call.procedure == procedure) {
            found = call;
            any = true;
        }
    }
    return any;
}

// Asked with the A or W function that fits the window. The other one may return a handle in place
// of the address, and a procedure in the image would then go unnoticed.
LONG_PTR WindowLong(HWND window, int index) {
    return IsWindowUnicode(window) ? GetWindowLongPtrW(window, index) : GetWindowLongPtrA(window, index);
}

// `say`: whether a window is a finding, or only put right (after subclasses were taken off, which gives a
// window back the procedure it had under them).
void CheckWindows(Context& context, bool say) {
    // The windows the plug-in made are said already, with the call that made them.
    std::set<const void*> own;
    // These windows are only left out of the findings; their procedures are still replaced below,
    // as they are just as dangerous to the host.
    for (const MadeObject& made : context.imports.Live(standin::kWindows)) {
        own.insert(made.object);
    }
    for (HWND window : WindowsOfProcess()) {
        for (const int index : {static_cast<int>(GWLP_WNDPROC), static_cast<int>(DWLP_DLGPROC)}) {
            // Only the system's dialog class keeps a dialog procedure at this offset. In another
            // window the same offset is extra bytes with a meaning of their own, or lies outside
            // them.
            if (index == DWLP_DLGPROC && standin::ClassOf(window) != "#32770") {
                continue;
            }
            const auto procedure = reinterpret_cast<const void*>(WindowLong(window, index));
            if (!context.image.Holds(procedure)) {
                continue;
            }
            const char* what = index == GWLP_WNDPROC ? "window procedure" : "dialog procedure";
            if (say && own.count(window) == 0) {
                // Filled by SetBy in the condition below, and read only in the branch where that
                // returned true.
                ImportCall call{};
                const std::string by =
                    SetBy(context.imports, window, index, procedure, call)
                        ? ", set by " + std::string(call.import) +
                              (index == GWLP_WNDPROC ? "(GWLP_WNDPROC)" : "(DWLP_DLGPROC)") + " at " +
                              context.imports.Place(call.caller) + " " + context.when(call.serial)
                        : ", which no call that the tool saw set";
                context.found.push_back(std::string(kPrefix) + WindowName(window) + " still has its " + what +
                                        " " + context.Procedure(procedure) + by +
                                        ": its next message would crash the host (SetWindowLongPtr with the "
                                        "procedure it replaced undoes it)");
            }
            // Put back what cannot crash: the class's procedure, or Windows' default.
            if (index == DWLP_DLGPROC) {
                // With no dialog procedure the dialog's window procedure does its default handling
                // alone. The window procedure itself is dealt with by the other round of the loop.
                SetWindowLongPtrA(window, DWLP_DLGPROC, 0);
                continue;
            }
            const auto classProcedure = IsWindowUnicode(window) ? GetClassLongPtrW(window, GCLP_WNDPROC)
                                                                : GetClassLongPtrA(window, GCLP_WNDPROC);
            // The class may itself be the plug-in's, or still have the procedure the plug-in gave
            // it, because CheckClasses runs later. Its procedure would then lead back into the
            // image, so the window gets DefWindowProc.
            const bool classFine = !context.image.Holds(reinterpret_cast<const void*>(classProcedure));
            // Setting the procedure with the A or W function also decides whether Windows treats
            // the window as ANSI or Unicode, so the kind it has now is kept.
            if (IsWindowUnicode(window)) {
                SetWindowLongPtrW(window, GWLP_WNDPROC,
                                  classFine ? classProcedure : reinterpret_cast<LONG_PTR>(DefWindowProcW));
            } else {
                SetWindowLongPtrA(window, GWLP_WNDPROC,
                                  classFine ? classProcedure : reinterpret_cast<LONG_PTR>(DefWindowProcA));
            }
        }
    }
}

using SubclassProcedure = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);
using GetWindowSubclassProc = BOOL(WINAPI*)(HWND, SubclassProcedure, UINT_PTR, DWORD_PTR*);
using RemoveWindowSubclassProc = BOOL(WINAPI*)(HWND, SubclassProcedure, UINT_PTR);

// comctl32 keeps its subclasses in a window property and its own procedure in the window: it alone can
// say whether one is still there. The stand-in keeps comctl32 loaded once the plug-in has subclassed.
void CheckSubclasses(Context& context) {
    const std::vector<MadeObject> left = context.imports.Live(standin::kSubclasses);
    HMODULE comctl = GetModuleHandleA("comctl32.dll");
    // GetModuleHandle does not load the library: if comctl32 is not in the process, no subclass of
    // its making can be left either.
    if (left.empty() || comctl == nullptr) {
        return;
    }
    const auto get = reinterpret_cast<GetWindowSubclassProc>(
        reinterpret_cast<void*>(GetProcAddress(comctl, "GetWindowSubclass")));
    const auto remove = reinterpret_cast<RemoveWindowSubclassProc>(
        reinterpret_cast<void*>(GetProcAddress(comctl, "RemoveWindowSubclass")));
    if (get == nullptr || remove == nullptr) {
        return;
    }
    for (const MadeObject& made : left) {
        const HWND window = static_cast<HWND>(const_cast<void*>(made.object));
        const auto procedure = reinterpret_cast<SubclassProcedure>(const_cast<void*>(made.procedure));
        DWORD_PTR data = 0;
        // comctl32 knows a subclass by its window, procedure and id, and `size` is that id. The
        // cheap tests come first; `get` then says whether the subclass is still there. The value
        // it writes to `data` is not used.
        if (!context.image.Holds(made.procedure) || !IsWindow(window) ||
            !get(window, procedure, made.size, &data)) {
            continue;
        }
        context.found.push_back(std::string(kPrefix) + WindowName(window) + " is still subclassed by " +
                                context.Made(made.maker, made.caller, made.serial) + ", with its procedure " +
                                context.Procedure(made.procedure) + " (id " + std::to_string(made.size) +
                                "): its next message would crash the host (RemoveWindowSubclass undoes it)");
        remove(window, procedure, made.size);
    }
}

// --- hooks ------------------------------------------------------------------------------------------------

// A hook on a thread of the plug-in's that has ended went with it.
bool ThreadGone(const ImportWatch& imports, DWORD thread) {
    // Only threads that the plug-in is recorded to have started can count as gone. For an unlisted
    // one, such as the host's own, the answer is false, and a hook on it is checked further.
    for (const MadeObject& made : imports.Threads()) {
        if (made.thread == thread) {
            return !imports.StillRuns(thread);
        }
    }
    return false;
}

void CheckHooks(Context& context) {
    for (const MadeObject& made : context.imports.Live(standin::kHooks)) {
        // The thread the hook was set for; 0 means that it watches every thread, and such a hook
        // does not end with one of the plug-in's threads.
        const auto thread = static_cast<DWORD>(made.size);
        if (!context.image.Holds(made.procedure) || (thread != 0 && ThreadGone(context.imports, thread))) {
            continue;
        }
        const bool winEvent = std::string(made.maker) == "SetWinEventHook";
        const std::string on = thread == 0 ? "every thread" : "thread " + std::to_string(thread);
        const std::string what = winEvent ? "a WinEvent hook (on " + on + ")"
                                          : "a window hook (" + made.detail + ", on " + on + ")";
        context.found.push_back(std::string(kPrefix) + what + " that the plug-in set with " +
                                context.Made(made.maker, made.caller, made.serial) +
                                " is still installed, with its procedure " +
                                context.Procedure(made.procedure) + ": the next " +
                                (winEvent ? "event" : "message it watches") + " would crash the host (" +
                                (winEvent ? "UnhookWinEvent" : "UnhookWindowsHookEx") + " undoes it)");
        const auto hook = const_cast<void*>(made.object);
        // The two kinds of hook have different handles and different calls to remove them, so the
        // maker's name must decide here as it does for the text.
        if (winEvent) {
            UnhookWinEvent(static_cast<HWINEVENTHOOK>(hook));
        } else {
            UnhookWindowsHookEx(static_cast<HHOOK>(hook));
        }
    }
}

// --- indices and critical sections -----------------------------------------------------------------------

DWORD IndexOf(const MadeObject& made) {
    // Indices are recorded one higher than they are, so that index 0 does not look like a null
    // object: a recorded 1 is index 0, a recorded 6 is index 5.
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(made.object)) - 1;
}

// An index does not point into the image, so a live record is enough for a finding, without asking
// Windows. The indices are reported and stay taken.
void CheckIndices(Context& context) {
    for (const MadeObject& made : context.imports.Live(standin::kTls)) {
        if (context.Runtimes(made)) {
            continue; // a key of the runtime's, kept as long as the process
        }
        context.found.push_back(std::string(kPrefix) + "TLS index " + std::to_string(IndexOf(made)) +
                                " that the plug-in took with " +
                                context.Made(made.maker, made.caller, made.serial) +
                                " is still taken (Application Verifier's stop 0x350): TlsFree gives it back");
    }
    for (const MadeObject& made : context.imports.Live(standin::kFls)) {
        const bool callback = context.image.Holds(made.procedure);
        context.found.push_back(std::string(kPrefix) + "FLS index " + std::to_string(IndexOf(made)) +
                                " that the plug-in took with " +
                                context.Made(made.maker, made.caller, made.serial) + " is still taken" +
                                (callback ? ", with its callback " + context.Procedure(made.procedure) +
                                                ": a thread that ends with a value in it would crash the host"
                                          : std::string()) +
                                " (FlsFree gives it back)");
        // Windows runs an FLS callback at a thread's end only for a value that is not null.
        // Clearing the slot keeps the callback from running for the calling thread; the call
        // reaches no other thread's slot.
        if (callback) {
            FlsSetValue(IndexOf(made), nullptr);
        }
    }
}

// Where a critical section's memory was: the image, a block the plug-in holds, or one it freed.
std::string SectionPlace(const Context& context, const MadeObject& section) {
    // An empty result means that the place could not be told, and CheckCriticalSections then
    // reports nothing. The cases go from certain to inferred: the image, a block still held, a
    // block freed. A block's end is exclusive: one of 0x20 bytes at 0x1000 holds 0x101F but not
    // 0x1020.
    const auto at = reinterpret_cast<uintptr_t>(section.object);
    if (context.image.Holds(section.object)) {
        return "at " + context.imports.Place(section.object) +
               " in the plug-in's image, which is gone (Application Verifier's stop 0x201)";
    }
    for (const MadeObject& block : context.imports.Live(standin::kHeaps)) {
        const auto start = reinterpret_cast<uintptr_t>(block.object);
        if (at >= start && at < start + block.size) {
            return "in " + context.imports.Describe(block) + ", which the plug-in still holds";
        }
    }
    // The last block made around it, if the plug-in freed it since.
    const std::vector<ImportCall> calls = context.imports.Calls(standin::kHeaps);
    // Newest first, because the heap hands out the same addresses again. If a block was made at
    // serial 3, freed at 4, made again at 5 and freed at 9, the one made at 5 is taken, and the
    // free at 4 is ruled out by its lower serial.
    for (auto made = calls.rbegin(); made != calls.rend(); ++made) {
        const auto start = reinterpret_cast<uintptr_t>(made->object);
        if ((made->verb != 'a' && made->verb != 'r') || made->object == nullptr || at < start ||
            at >= start + made->size) {
            continue;
        }
        for (const ImportCall& freed : calls) {
            if (freed.verb == 'f' && freed.object == made->object && freed.serial > made->serial) {
                return "in a block of " + std::to_string(made->size) + " bytes from " + made->import +
                       ", made at " + context.imports.Place(made->caller) + " and freed with " +
                       freed.import + " at " + context.imports.Place(freed.caller) +
                       " while it was still initialised (Application Verifier's stop 0x202)";
            }
        }
        // Only the newest block around the address counts. If no free of it is recorded, an older
        // block at the same place must not be blamed.
        break;
    }
    return "";
}

void CheckCriticalSections(Context& context) {
    for (const MadeObject& made : context.imports.Live(standin::kLocks)) {
        const std::string place = SectionPlace(context, made);
        if (place.empty()) {
            continue;
        }
        // The runtime's own lock in a block it keeps lies where it was; one in the image is gone with it.
        if (context.Runtimes(made) && !context.image.Holds(made.object)) {
            continue;
        }
        context.found.push_back(std::string(kPrefix) + "a critical section " + place + ", initialised by " +
                                context.Made(made.maker, made.caller, made.serial) +
                                ", was never deleted: the process's list of critical sections still holds "
                                "it (DeleteCriticalSection undoes it)");
    }
}

// --- callbacks of the process -----------------------------------------------------------------------------

void CheckExceptionFilter(Context& context) {
    // Windows says which filter is in force only in exchange for another: it is put straight back.
    const LPTOP_LEVEL_EXCEPTION_FILTER now = SetUnhandledExceptionFilter(nullptr);
    // Between the two calls the process has no filter of its own, so nothing should come between
    // them.
    SetUnhandledExceptionFilter(now);
    const auto filter = reinterpret_cast<const void*>(now);
    if (!context.image.Holds(filter)) {
        return;
    }
    // `first` and `last` point into this vector, so it must stay alive and unchanged until the end
    // of the function.
    const std::vector<ImportCall> calls = context.imports.Calls(standin::kCallbacks, 'a');
    const ImportCall* first = nullptr;
    const ImportCall* last = nullptr;
    for (const ImportCall& call : calls) {
        if (std::string(call.import) == "SetUnhandledExceptionFilter") {
            // Two different records are needed: `last` names the call that set the filter now in
            // force, `first` holds in `size` the one from before the plug-in. If the host's H was
            // replaced by A and then by B, the text names the call that set B, and H is put back,
            // not A.
            first = first ? first : &call;
            last = call.procedure == filter ? &call : last;
        }
    }
    const std::string by = last ? ", set by " + context.Made(last->import, last->caller, last->serial)
                                : ", which no call that the tool saw set";
    context.found.push_back(std::string(kPrefix) + "the process's unhandled-exception filter is still " +
                            context.Procedure(filter) + by +
                            ": the next crash anywhere in the host would run it (SetUnhandledExceptionFilter "
                            "with the filter it replaced undoes it)");
    // Without a recorded call there is nothing to return to, and null leaves the process with
    // Windows' default handling.
    SetUnhandledExceptionFilter(
        first ? reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(static_cast<ULONG_PTR>(first->size))
              : nullptr);
}

void CheckCallbacks(Context& context) {
    for (const MadeObject& made : context.imports.Live(standin::kCallbacks)) {
        const std::string maker = made.maker;
        // The exception filter has a check of its own, as Windows can be asked for it. For the
        // other kinds the watch's live records are the only source.
        if (maker == "SetUnhandledExceptionFilter" || !context.image.Holds(made.procedure)) {
            continue;
        }
        const std::string what = std::string(made.kind) + " that the plug-in " +
                                 (maker == "QueueUserWorkItem" ? "queued" : "registered") + " with " +
                                 context.Made(made.maker, made.caller, made.serial) +
                                 ", with its procedure " + context.Procedure(made.procedure);
        std::string said;
        void* object = const_cast<void*>(made.object);
        if (maker == "AddVectoredExceptionHandler" || maker == "AddVectoredContinueHandler") {
            const bool exception = maker == "AddVectoredExceptionHandler";
            said =
                "is still installed: the next exception anywhere in the host would call it in code that is "
                "gone (" +
                std::string(exception ? "RemoveVectoredExceptionHandler" : "RemoveVectoredContinueHandler") +
                " undoes it)";
            exception ? RemoveVectoredExceptionHandler(object) : RemoveVectoredContinueHandler(object);
        } else if (maker == "SetConsoleCtrlHandler") {
            said = "is still installed: the next Ctrl+C or closing of the console would crash the host "
                   "(SetConsoleCtrlHandler with FALSE undoes it)";
            // For this maker the recorded object is the handler itself, as Windows removes a
            // console handler by its address and gives out no handle.
            SetConsoleCtrlHandler(reinterpret_cast<PHANDLER_ROUTINE>(object), FALSE);
        } else if (maker == "RegisterWaitForSingleObject") {
            said = "is still registered: when its object is signalled or its time is up, the callback would "
                   "crash the host (UnregisterWaitEx undoes it)";
            UnregisterWait(static_cast<HANDLE>(object));
        } else if (maker == "QueueUserWorkItem") {
            // Windows has no call that takes a queued work item back, so this branch only reports.
            said = "had not run to its end: the thread pool would run it in code that is gone (the plug-in "
                   "waits for its work items before it is unloaded; the tool skips it)";
        } else {
            // Each maker not named above ends here. A new kind of callback record needs its own
            // branch, or it is described as one that runs at the host's end and is not undone.
            said = "runs at the host's end, when the code is gone: no call undoes it, so a plug-in registers "
                   "none (the tool skips it)";
        }
        context.found.push_back(std::string(kPrefix) + what + ", " + said);
    }
    // The multimedia timers, said with the other timers, are stopped before they tick into nothing.
    StopMultimediaTimers(context.imports);
}

} // namespace

void StopMultimediaTimers(const ImportWatch& imports) {
    // A record with this value as its window is a multimedia timer, which belongs to no window,
    // and its `object` is then the timer's id. Other timers in the list are left alone.
    const HWND multimedia = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));
    using TimeKillEventProc = UINT(WINAPI*)(UINT);
    // Looked up without loading it: if winmm is not in the process there is no multimedia timer to
    // stop, and `kill` stays null.
    HMODULE winmm = GetModuleHandleA("winmm.dll");
    const auto kill = winmm == nullptr ? nullptr
                                       : reinterpret_cast<TimeKillEventProc>(
                                             reinterpret_cast<void*>(GetProcAddress(winmm, "timeKillEvent")));
    for (const MadeObject& timer : imports.Live(standin::kTimers)) {
        if (timer.window == multimedia && kill != nullptr) {
            kill(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(timer.object)));
        }
    }
}

// To be called once the plug-in has been unloaded. The checks do not only report: most also take
// away or replace what they find, so a second call would find less than the first.
std::vector<std::string> RegistrationsLeft(const ImportWatch& imports, const ImageRange& image,
                                           const std::function<std::string(unsigned long)>& when,
                                           const std::function<bool(const MadeObject&)>& runtimes) {
    Context context{imports, image, when, {}, runtimes};
    // Hooks first: the next message on the host's thread would run one.
    CheckHooks(context);
    // Windows come before classes: a window freed of the plug-in's procedure here no longer
    // depends on what CheckClasses does to its class. The second round follows the subclasses
    // because removing one can bring back a procedure of the plug-in's that lay beneath it.
    CheckWindows(context, true);
    CheckSubclasses(context);
    CheckWindows(context, false);
    CheckClasses(context);
    CheckExceptionFilter(context);
    CheckCallbacks(context);
    CheckIndices(context);
    CheckCriticalSections(context);
    return context.found;
}

} // namespace parvex_host

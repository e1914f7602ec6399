// The run under a parent that says every end; see supervisor.h.
#include "tool/supervisor.h"

#include "tool/messages.h"
#include "tool/plugin_guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include <windows.h>

namespace parvex_host {

namespace {

// Its presence tells the run from its parent; its value carries the two inherited handles.
constexpr const char* kRunVariable = "PARVEX_HOST_RUN";

// Shared with the parent: what runs now, and where in a script.
struct Running {
    // Arrays in place, since a pointer would mean nothing in the other process. The mapping starts
    // out zeroed, so an empty string stands for nothing said yet.
    char what[256];
    char place[512];
    char last[256]; // the call that returned last
};
// Null in the parent and in a run without one, where SayRunning does nothing.
Running* g_running = nullptr;

DWORD WINAPI EndWithParent(void* parent) {
    // The parent gone (killed, as by a test's time limit) takes the run with it.
    WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
    TerminateProcess(GetCurrentProcess(), 1);
    return 0;
}

BOOL WINAPI IgnoreBreak(DWORD) {
    return TRUE; // the run hears Ctrl-C itself, and its end is said here
}

// Cuts what does not fit and always ends with a null: of 300 bytes, a room of 256 keeps the first
// 255. `room` must be at least 1.
void Copy(char* to, std::size_t room, const std::string& text) {
    const std::size_t n = text.size() < room - 1 ? text.size() : room - 1;
    std::memcpy(to, text.data(), n);
    to[n] = 0;
}

} // namespace

// Gives the rest of a sentence, starting at its verb; SuperviseRun puts in front what was running.
std::string ExitStatusMeaning(unsigned long status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", status);
    const std::string code = " (exit status " + std::string(hex) + ")";
    switch (status) {
    case 0xC0000374:
        return "ended the process through the heap's own check" + code +
               ": the heap found its records damaged, by a write past the end (or before the start) of a "
               "block, a block freed twice, or a free of memory the heap never gave, and ended the process "
               "at once";
    case 0xC0000409:
        return "ended the process at once with a fail-fast end" + code +
               " (__fastfail, which a stack cookie found overwritten and the C runtime's own checks call): "
               "no "
               "handler runs";
    case 0xC0000417:
        return "ended the process through the C runtime's check of its arguments" + code +
               ": a C runtime function was handed an invalid parameter (a null pointer, a buffer too small)";
    case 0xC000013A: return "was interrupted (Ctrl-C)" + code;
    case kReportFailedStatus:
        return "crashed, and the report of the crash crashed too" + code +
               ": the process's memory was too damaged to describe it (the heap, as by a write past a "
               "block's "
               "end or a block freed twice)";
    case 3:
        return "ended the process through the C runtime's abort" + code +
               ", called by the runtime itself (a pure virtual call, std::terminate, an invalid parameter)";
    case 255:
        return "ended the process through the C runtime's own fatal error exit" + code +
               " (as for R6025, a pure virtual function call, or _amsg_exit)";
    default:
        // The top four bits sort out the error statuses: 0xC0000005 leaves 0xC0000000 and is told
        // as an exception, while a status such as 5 leaves 0 and gets the last text.
        if ((status & 0xF0000000) == 0xC0000000) {
            return "ended the process with an exception that no handler saw" + code;
        }
        return "ended the process in a way that neither the tool nor the plug-in's imports saw" + code +
               ", as Wine does when a thread's stack or the heap it reports with is damaged";
    }
}

void SayRunning(const char* what) {
    if (g_running == nullptr) {
        return;
    }
    // The finished call moves to `last` before `what` is cleared. After "nbExecAction" and then
    // null, `what` is empty and `last` holds "nbExecAction"; a second null leaves `last` alone.
    if (what == nullptr && g_running->what[0] != 0) {
        std::memcpy(g_running->last, g_running->what, sizeof g_running->last);
    }
    Copy(g_running->what, sizeof g_running->what, what ? what : "");
    Copy(g_running->place, sizeof g_running->place, MessagePlace());
}

int SuperviseRun() {
    char value[64] = {};
    if (GetEnvironmentVariableA(kRunVariable, value, sizeof value) != 0) {
        // The run itself.
        SetEnvironmentVariableA(kRunVariable, nullptr);
        unsigned long parent = 0, shared = 0;
        // An inherited handle has the same value in the child, so the numbers can be used as they
        // are. If they cannot be read, the run goes on with neither the shared record nor the
        // watch on the parent.
        if (std::sscanf(value, "%lu %lu", &parent, &shared) == 2) {
            CloseHandle(
                CreateThread(nullptr, 0, EndWithParent, reinterpret_cast<HANDLE>(parent), 0, nullptr));
            g_running = static_cast<Running*>(
                MapViewOfFile(reinterpret_cast<HANDLE>(shared), FILE_MAP_WRITE, 0, 0, sizeof(Running)));
        }
        return -1;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE shared =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(Running), nullptr);
    HANDLE self = nullptr;
    // GetCurrentProcess gives a pseudo-handle that means whichever process uses it; the child
    // needs a real, inheritable one to wait on. SYNCHRONIZE is all that waiting takes.
    DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE,
                    0);
    // The parent's own view keeps the memory alive after the run has ended, which is when it is
    // read.
    auto* running =
        shared ? static_cast<Running*>(MapViewOfFile(shared, FILE_MAP_READ, 0, 0, sizeof(Running))) : nullptr;
    if (running == nullptr || self == nullptr) {
        return -1; // the run goes on in this process, as well as it can
    }
    std::snprintf(value, sizeof value, "%lu %lu",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(self)),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(shared)));
    // Set just for the child's creation, which copies the environment, and removed below whether
    // the start worked or not.
    SetEnvironmentVariableA(kRunVariable, value);
    wchar_t program[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH * 2);
    // A copy of its own, because CreateProcessW may write into the command line it is given.
    std::wstring command = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    for (HANDLE* handle : {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError}) {
        const DWORD which = handle == &startup.hStdInput    ? STD_INPUT_HANDLE
                            : handle == &startup.hStdOutput ? STD_OUTPUT_HANDLE
                                                            : STD_ERROR_HANDLE;
        *handle = GetStdHandle(which);
        // STARTF_USESTDHANDLES hands over the bare values, so the handles must be inheritable to
        // mean anything in the child.
        SetHandleInformation(*handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    SetEnvironmentVariableA(kRunVariable, nullptr);
    if (!started) {
        return -1;
    }
    SetConsoleCtrlHandler(IgnoreBreak, TRUE);
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    // Stays 1, a failure, should the query give nothing.
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    // These are the statuses the run ends with after its own reporting, so they are passed on
    // without another word.
    if (status <= 2) {
        return static_cast<int>(status);
    }
    // The call still running comes first, then the last one that returned, then the case that none
    // had begun.
    const std::string what = running->what[0] ? running->what
                             : running->last[0]
                                 ? "the run, after " + std::string(running->last) + " had returned,"
                                 : "the run, before any call of the plug-in,";
    std::string line = "parvex-host: ";
    if (running->place[0] != 0) {
        line += std::string(running->place) + ": ";
    }
    line += what + " " + ExitStatusMeaning(status) + "\n";
    // The line below goes straight to the handle, so what stdout still buffers has to go out
    // before it.
    std::fflush(stdout);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written,
              nullptr);
    return 1;
}

} // namespace parvex_host

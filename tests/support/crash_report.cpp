// Linked into every test program: a crash ends the program at once with a report of the test that was
// running, the exception and the faulting address as module plus offset, instead of waiting for a debugger
// or for CTest's time limit.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

std::string Place(const void* address) {
    HMODULE module = nullptr;
    char text[MAX_PATH + 32];
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module)) {
        std::snprintf(text, sizeof text, "%p (in no module)", address);
        return text;
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    std::snprintf(text, sizeof text, "%s+0x%lx", name ? name + 1 : path,
                  static_cast<unsigned long>(static_cast<const char*>(address) -
                                             reinterpret_cast<const char*>(module)));
    return text;
}

// In a module of the tests' own folder: the test program, Parvex.dll or a sample plug-in, not Wine's.
bool InOwnModule(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module)) {
        return true; // code that ran off into data
    }
    char path[MAX_PATH] = {}, own[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    GetModuleFileNameA(nullptr, own, MAX_PATH);
    const char* slash = std::strrchr(own, '\\');
    const std::size_t folder = slash ? static_cast<std::size_t>(slash - own) : 0;
    return _strnicmp(path, own, folder) == 0;
}

[[noreturn]] void Report(const EXCEPTION_RECORD& record) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "\n%s%s%s crashed: exception 0x%08lx at %s\n",
                 test ? test->test_suite_name() : "the program", test ? "." : "", test ? test->name() : "",
                 static_cast<unsigned long>(record.ExceptionCode), Place(record.ExceptionAddress).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) {
        Sleep(INFINITE);
    }
}

LONG WINAPI LastChance(EXCEPTION_POINTERS* pointers) {
    Report(*pointers->ExceptionRecord);
}

// Called after every other vectored handler (a test's own may expect a fault and repair it), and before
// Wine's callback dispatcher could swallow a fault inside a window procedure.
LONG CALLBACK LastVectored(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const DWORD code = record.ExceptionCode;
    const bool fault = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_INT_DIVIDE_BY_ZERO ||
                       code == EXCEPTION_STACK_OVERFLOW || code == EXCEPTION_ILLEGAL_INSTRUCTION ||
                       code == EXCEPTION_PRIV_INSTRUCTION;
    // A program that set a last-chance filter of its own reports its crashes itself.
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(LastChance);
    SetUnhandledExceptionFilter(current);
    if (fault && current == LastChance && InOwnModule(record.ExceptionAddress)) {
        Report(record);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

const bool g_armed = [] {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    AddVectoredExceptionHandler(0, LastVectored);
    SetUnhandledExceptionFilter(LastChance);
    return true;
}();

} // namespace

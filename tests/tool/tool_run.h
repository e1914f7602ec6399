// Runs parvex-host.exe as a user does: a child process whose standard output and error and exit status
// come back separately.
#pragma once

#include "standin/standin_host.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

namespace toolrun {

struct ToolRun {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

inline std::string Quote(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Takes what the pipe holds now without waiting for its end: Wine's desktop process, started along with the
// child's first window, inherits the child's standard handles and keeps the pipes open after it exits.
inline void Drain(HANDLE pipe, std::string& text) {
    DWORD available = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!ReadFile(pipe, chunk.data(), available, &got, nullptr) || got == 0) {
            return;
        }
        text.append(chunk, 0, got);
    }
}

inline std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// The process that runs the tool's work: parvex-host starts itself once more as a child, under a parent
// that says every end (tool/supervisor.h). Other programs are their own.
inline DWORD RunningProcess(DWORD process) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry{};
        entry.dwSize = sizeof entry;
        DWORD child = 0;
        for (BOOL more = Process32First(snapshot, &entry); more && child == 0;
             more = Process32Next(snapshot, &entry)) {
            if (entry.th32ParentProcessID == process && lstrcmpiA(entry.szExeFile, "parvex-host.exe") == 0) {
                child = entry.th32ProcessID;
            }
        }
        CloseHandle(snapshot);
        if (child != 0) {
            return child;
        }
        Sleep(10);
    }
    return process;
}

// Runs parvex-host.exe with the arguments; stdout and stderr come back separately. `drive`, if given, runs
// on a thread of its own meanwhile, with the ID of the process that runs the tool's work, as the person at
// the screen. A run that takes longer than `limitMs` fails the test and is ended.
inline ToolRun RunProgram(const char* program, const std::vector<std::string>& args,
                          const std::function<void(DWORD process)>& drive = {}, DWORD limitMs = 60000) {
    std::string command = Quote(standin::PathBesideExecutable(program));
    for (const std::string& arg : args) {
        command += " " + Quote(arg);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    ToolRun run;
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        ADD_FAILURE() << "cannot start " << command;
        return run;
    }
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    std::thread driver;
    if (drive) {
        driver = std::thread([&drive, &process, program] {
            drive(lstrcmpiA(program, "parvex-host.exe") == 0 ? RunningProcess(process.dwProcessId)
                                                             : process.dwProcessId);
        });
    }
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT && GetTickCount() - start < limitMs) {
        Drain(outRead, run.out);
        Drain(errRead, run.err);
    }
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        ADD_FAILURE() << program << " did not finish within " << limitMs << " ms";
        TerminateProcess(process.hProcess, 99);
    }
    if (driver.joinable()) {
        driver.join();
    }
    Drain(outRead, run.out);
    Drain(errRead, run.err);
    run.out = WithoutCarriageReturns(run.out);
    run.err = WithoutCarriageReturns(run.err);
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    for (HANDLE h : {outRead, errRead, process.hProcess, process.hThread}) {
        CloseHandle(h);
    }
    return run;
}

inline ToolRun RunTool(const std::vector<std::string>& args,
                       const std::function<void(DWORD process)>& drive = {}) {
    return RunProgram("parvex-host.exe", args, drive);
}

} // namespace toolrun

// Runs of the tool in processes of their own, and what a run tells its starter; see child_runs.h.
#include "tool/child_runs.h"

#include "standin/standin_host.h"
#include "tool/unattended.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <io.h>
#include <sstream>

namespace parvex_host {

namespace {

// Runs copies of this executable as child processes, several at a time, and gathers for each its
// exit code, captured output, time taken and a report of keyed lines. RunChildren fills free
// places through Start, polls the running processes and passes each ended or overdue one to
// Finish, which reads its files back and deletes them. On the child's side, OpenChildReport must
// come before ChildSay for a line to be kept, since both share this handle. Texts travel to a
// child in a length-prefixed file, and a registry setting for Wine can be held around the runs.
HANDLE g_report = INVALID_HANDLE_VALUE;

// Report lines hold any text: backslashes and line ends are escaped.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses Escaped in one pass from the left, so an escaped backslash is used up before the letter
// after it is looked at: the four characters \\nb give \nb with a real backslash, not a line end.
// Another escaped character stands for itself, and a lone backslash at the end is kept.
std::string Unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The children's output may carry CR LF line ends; with each CR gone, callers can compare and
// split on \n alone.
std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// One argument as the C runtime's command-line parser reads it back.
std::string Quoted(const std::string& arg) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only in front of a quote, so they are held back until the
        // next character is known. Before a quote they are doubled and one more escapes the quote:
        // one backslash and a quote become three backslashes and a quote. Before other characters
        // they go out unchanged.
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// A folder of this process's own for its runs' files.
std::string RunsFolder() {
    static std::string folder;
    if (folder.empty()) {
        char temp[MAX_PATH] = {};
        GetTempPathA(MAX_PATH, temp);
        // The process id keeps two starters that run at the same time from writing over each
        // other's files.
        folder = std::string(temp) + "parvex-host-runs-" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    return folder;
}

// A child can write to this file only if the handle is inheritable, hence the security attributes.
// CREATE_ALWAYS empties a file left under the same name by an earlier run.
HANDLE Inheritable(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

// One started child between Start and Finish. It is copied freely, so the process handles in it
// have no owner of their own: Finish closes them, once. The tick count serves the time limit, the
// performance counter the reported seconds.
struct Running {
    std::size_t index = 0;
    PROCESS_INFORMATION process{};
    std::string out, err, report, texts;
    DWORD started = 0;
    LARGE_INTEGER clock{};
};

// Every run ends with the starter, also when it is ended itself.
HANDLE RunsJob() {
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // The job's only handle stays open in this static until the starter's process ends,
        // however it ends; Windows then closes it and kills what is still in the job.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made != nullptr) {
            SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return made;
    }();
    return job;
}

// Builds the command line, redirects the output to files and starts the process. The index names
// the files, so it must be unique among the runs in progress; it also tells RunChildren where the
// result belongs. Returns false if the process could not be created.
bool Start(const ChildRun& run, std::size_t index, Running& running) {
    const std::string base = RunsFolder() + "\\" + std::to_string(index);
    running.index = index;
    running.out = base + ".out";
    running.err = base + ".err";
    running.report = base + ".report";
    std::string command = Quoted(standin::PathBesideExecutable("parvex-host.exe"));
    // The tool may have been renamed: it starts itself.
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, MAX_PATH) != 0) {
        command = Quoted(self);
    }
    for (const std::string& arg : run.args) {
        command += " " + Quoted(arg);
    }
    command += " --child-report " + Quoted(running.report);
    if (run.passTexts) {
        running.texts = base + ".texts";
        WriteTexts(running.texts, run.texts);
        command += " --params-from " + Quoted(running.texts);
    }
    HANDLE out = Inheritable(running.out);
    HANDLE err = Inheritable(running.err);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    QueryPerformanceCounter(&running.clock);
    running.started = GetTickCount();
    // Created suspended, so that the child is in the job before it runs any code and anything it
    // starts itself falls under the job too. Handle inheritance must be on for the redirected
    // output to reach it.
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &running.process);
    // The child has its own inherited copies; the starter's are not needed any more, whether the
    // start worked or not.
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        return false;
    }
    if (RunsJob() != nullptr) {
        AssignProcessToJobObject(RunsJob(), running.process.hProcess);
    }
    ResumeThread(running.process.hThread);
    return true;
}

// Turns an ended or overdue child into its result, and releases its handles and files. The running
// entry must not be used afterwards.
ChildResult Finish(Running& running, bool hung) {
    ChildResult result;
    LARGE_INTEGER now{}, frequency{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    result.seconds = static_cast<double>(now.QuadPart - running.clock.QuadPart) / frequency.QuadPart;
    result.hung = hung;
    if (hung) {
        TerminateProcess(running.process.hProcess, 1);
        // TerminateProcess only asks for the end; the wait, at most five seconds, lets the process
        // go and its files close before they are read and deleted. The exit code of a run ended
        // this way is the 1 given above.
        WaitForSingleObject(running.process.hProcess, 5000);
    }
    GetExitCodeProcess(running.process.hProcess, &result.exitCode);
    CloseHandle(running.process.hProcess);
    CloseHandle(running.process.hThread);
    result.out = WithoutCarriageReturns(ReadWhole(running.out));
    result.err = WithoutCarriageReturns(ReadWhole(running.err));
    std::istringstream report(ReadWhole(running.report));
    for (std::string line; std::getline(report, line);) {
        // The key ends at the first space and the rest is the text, which may hold spaces itself:
        // "note a b" gives "note" and "a b". A line without a space is a key with an empty text.
        const std::size_t space = line.find(' ');
        result.report.emplace_back(line.substr(0, space),
                                   space == std::string::npos ? "" : Unescaped(line.substr(space + 1)));
    }
    for (const std::string& file : {running.out, running.err, running.report, running.texts}) {
        // The texts file has a name only when the run was given texts.
        if (!file.empty()) {
            DeleteFileA(file.c_str());
        }
    }
    return result;
}

} // namespace

void OpenChildReport(const std::string& path) {
    g_report = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
}

void ChildSay(const std::string& key, const std::string& text) {
    // Without an open report this does nothing, so code that is also used outside a child run may
    // call it freely.
    if (g_report == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string line = key + " " + Escaped(text) + "\n";
    DWORD written = 0;
    // Written straight to the file with no buffer in the process, so lines already said remain for
    // the starter if the run later crashes or is ended.
    WriteFile(g_report, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Reads what WriteTexts writes: the count on a line, then for each text its length on a line, its
// bytes and a line end. The text "a\nb" is stored as 3, a line end, the three bytes and a line
// end. Since the length decides where a text stops, it may hold line ends and zero bytes. On
// failure, texts may already hold those read so far.
bool ReadTexts(const std::string& path, std::vector<std::string>& texts, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::size_t count = 0;
    if (!(in >> count) || in.get() != '\n') {
        error = path + ": not a file of texts";
        return false;
    }
    texts.clear();
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = 0;
        if (!(in >> length) || in.get() != '\n') {
            error = path + ": text " + std::to_string(i + 1) + " has no length";
            return false;
        }
        std::string& text = texts.emplace_back(length, '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(length)) || in.get() != '\n') {
            error = path + ": text " + std::to_string(i + 1) + " is cut short";
            return false;
        }
    }
    return true;
}

bool WriteTexts(const std::string& path, const std::vector<std::string>& texts) {
    std::ofstream file(path, std::ios::binary);
    file << texts.size() << "\n";
    for (const std::string& text : texts) {
        file << text.size() << "\n" << text << "\n";
    }
    return static_cast<bool>(file);
}

bool ChildResult::Said(const std::string& key) const {
    return std::any_of(report.begin(), report.end(), [&](const auto& line) { return line.first == key; });
}

// A missing key and a key with an empty text both give an empty string; Said tells them apart.
std::string ChildResult::First(const std::string& key) const {
    for (const auto& [said, text] : report) {
        if (said == key) {
            return text;
        }
    }
    return {};
}

std::vector<std::string> ChildResult::All(const std::string& key) const {
    std::vector<std::string> all;
    for (const auto& [said, text] : report) {
        if (said == key) {
            all.push_back(text);
        }
    }
    return all;
}

// Picks the tool's own messages out of the error output. A prefixed line opens a message, and
// lines indented by two spaces are added to the latest one, indentation included. Other lines are
// skipped, as are indented ones before the first message.
std::vector<std::string> ChildResult::Messages() const {
    std::vector<std::string> messages;
    std::istringstream lines(err);
    const std::string prefix = "parvex-host: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            messages.push_back(line.substr(prefix.size()));
        } else if (!messages.empty() && line.compare(0, 2, "  ") == 0) {
            messages.back() += "\n" + line;
        }
    }
    return messages;
}

unsigned Processors() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
}

// Returns the results in the order of the runs, not in the order they finish. With jobs at 0, as
// many run at once as there are processors. A run that cannot be started still gets a result, with
// exit code 1 and a message in the form that Messages picks out.
std::vector<ChildResult> RunChildren(const std::vector<ChildRun>& runs, unsigned jobs, DWORD limitMs,
                                     const std::function<void(std::size_t, std::size_t)>& progress) {
    std::vector<ChildResult> results(runs.size());
    // WaitForMultipleObjects takes at most 64 handles.
    const std::size_t atOnce = std::min<std::size_t>(jobs == 0 ? Processors() : jobs, MAXIMUM_WAIT_OBJECTS);
    std::vector<Running> running;
    std::size_t next = 0, done = 0;
    while (done < runs.size()) {
        while (running.size() < atOnce && next < runs.size()) {
            Running started;
            if (Start(runs[next], next, started)) {
                running.push_back(started);
            } else {
                results[next].exitCode = 1;
                results[next].err = "parvex-host: the run could not be started (error " +
                                    std::to_string(GetLastError()) + ")\n";
                ++done;
            }
            ++next;
        }
        // Nothing runs here only when every run has been tried and the last ones failed to start;
        // the wait below must not be given an empty list.
        if (running.empty()) {
            continue;
        }
        std::vector<HANDLE> handles;
        for (const Running& run : running) {
            handles.push_back(run.process.hProcess);
        }
        // Wakes as soon as one child ends, but at the latest after 50 ms, so that the time limits
        // are checked even while none ends.
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 50);
        for (std::size_t i = 0; i < running.size();) {
            const bool ended = WaitForSingleObject(running[i].process.hProcess, 0) == WAIT_OBJECT_0;
            // The unsigned difference stays right when the tick count wraps around to 0. A child
            // that has ended is not called hung, even if it ended past the limit.
            const bool hung = !ended && GetTickCount() - running[i].started >= limitMs;
            if (!ended && !hung) {
                ++i;
                continue;
            }
            results[running[i].index] = Finish(running[i], hung);
            // The next entry moves into place i, so i is not advanced.
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            ++done;
            if (progress) {
                progress(done, runs.size());
            }
        }
    }
    return results;
}

ProgressLine::ProgressLine(std::string what)
    : what_(std::move(what)), terminal_(_isatty(_fileno(stderr)) != 0) {}

// Blanks the line over the widest text shown and returns to its start, so that later output does
// not mix with leftovers.
ProgressLine::~ProgressLine() {
    if (terminal_ && width_ != 0) {
        std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
        std::fflush(stderr);
    }
}

void ProgressLine::Show(std::size_t done, std::size_t total) {
    if (!terminal_) {
        return;
    }
    const std::string line =
        "parvex-host: " + what_ + ": " + std::to_string(done) + " of " + std::to_string(total) + " runs done";
    width_ = std::max(width_, line.size());
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
}

// Under Wine, sets the X11 driver's Managed value to N for programs with this executable's name,
// which the children share because Start launches the same file. What was there before is
// remembered for the destructor, so the object must outlive the runs.
NoWindowManagerForRuns::NoWindowManagerForRuns() {
    if (!RunningUnderWine()) {
        return;
    }
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const char* name = std::strrchr(path, '\\');
    program_ = std::string("Software\\Wine\\AppDefaults\\") + (name ? name + 1 : path);
    HKEY existing = nullptr;
    // Asked before the key below is created, since creating it also creates a missing parent.
    hadProgram_ = RegOpenKeyExA(HKEY_CURRENT_USER, program_.c_str(), 0, KEY_READ, &existing) == 0;
    if (hadProgram_) {
        RegCloseKey(existing);
    }
    HKEY key = nullptr;
    DWORD created = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, (program_ + "\\X11 Driver").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, &created) != 0) {
        return;
    }
    createdKey_ = created == REG_CREATED_NEW_KEY;
    char before[64] = {};
    DWORD size = sizeof before - 1;
    had_ = RegQueryValueExA(key, "Managed", nullptr, &type_, reinterpret_cast<BYTE*>(before), &size) == 0;
    before_.assign(before, size);
    // A REG_SZ value's size counts its closing zero, hence 2 for "N".
    RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
    RegCloseKey(key);
    set_ = true;
}

NoWindowManagerForRuns::~NoWindowManagerForRuns() {
    if (!set_) {
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, (program_ + "\\X11 Driver").c_str(), 0, KEY_ALL_ACCESS, &key) == 0) {
        if (had_) {
            RegSetValueExA(key, "Managed", 0, type_, reinterpret_cast<const BYTE*>(before_.data()),
                           static_cast<DWORD>(before_.size()));
        } else {
            RegDeleteValueA(key, "Managed");
        }
        RegCloseKey(key);
    }
    // The subkey goes first, because RegDeleteKeyA does not delete a key that still has subkeys.
    // Only keys that were not there before are removed.
    if (createdKey_) {
        RegDeleteKeyA(HKEY_CURRENT_USER, (program_ + "\\X11 Driver").c_str());
    }
    if (!hadProgram_) {
        RegDeleteKeyA(HKEY_CURRENT_USER, program_.c_str());
    }
}

// Shows a text on one line in plain ASCII: its full size, then its first bytes, with quotes,
// backslashes and unprintable bytes escaped. The limit counts bytes of the text, not characters
// shown, and dots mark a cut: "ab" with a limit of 1 gives 2 bytes "a"...
std::string ShownSafely(const std::string& text, std::size_t firstBytes) {
    std::string shown = std::to_string(text.size()) + (text.size() == 1 ? " byte" : " bytes");
    if (text.empty()) {
        return shown + " (the empty text: a null slot)";
    }
    shown += " \"";
    for (std::size_t i = 0; i < text.size() && i < firstBytes; ++i) {
        // Unsigned, so that bytes from 128 up do not turn negative and print as more than two hex
        // digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char code[8];
        if (c == '\r' || c == '\n' || c == '\t') {
            shown += c == '\r' ? "\\r" : c == '\n' ? "\\n" : "\\t";
        } else if (c == '\\' || c == '"') {
            shown += std::string("\\") + static_cast<char>(c);
        } else if (c < 32 || c >= 127) {
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown + (text.size() > firstBytes ? "\"..." : "\"");
}

} // namespace parvex_host

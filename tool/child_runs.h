// Runs of the tool in processes of their own, side by side, for the commands that try a plug-in many times
// over (--fail-each, hostile): each run is a fresh load of the plug-in, so a crash or a hang ends only that
// run. A run is told where to write what its starter reads (--child-report) and may take its texts from a
// file (--params-from), since a long text cannot go on a Windows command line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace parvex_host {

// --- in the run ------------------------------------------------------------------------------------------

// Where this run's report goes; nothing is written until it is opened.
void OpenChildReport(const std::string& path);
// One line "KEY TEXT" of the report, written at once, so that it survives a crash right after it.
void ChildSay(const std::string& key, const std::string& text);

// The texts of an action in a file: a count, then each text's length and its bytes.
bool ReadTexts(const std::string& path, std::vector<std::string>& texts, std::string& error);
bool WriteTexts(const std::string& path, const std::vector<std::string>& texts);

// --- in the starter --------------------------------------------------------------------------------------

struct ChildRun {
    std::vector<std::string> args;  // the command line after the program's name
    std::vector<std::string> texts; // given as --params-from; none when `passTexts` is false
    bool passTexts = false;
};

struct ChildResult {
    DWORD exitCode = 0;
    bool hung = false;    // ended by the starter after its wall-clock limit
    std::string out, err; // its standard output and error, without CRs
    std::vector<std::pair<std::string, std::string>> report; // what it said, in order
    double seconds = 0;

    bool Said(const std::string& key) const;
    std::string First(const std::string& key) const; // the first text said under `key`, or ""
    std::vector<std::string> All(const std::string& key) const;
    // Its "parvex-host: ..." lines on stderr, without the prefix.
    std::vector<std::string> Messages() const;
};

// Runs them `jobs` at a time (0: one per processor), each ended after `limitMs` of wall-clock time; tells
// `progress` of each one done. Results in the order of `runs`.
std::vector<ChildResult>
RunChildren(const std::vector<ChildRun>& runs, unsigned jobs, DWORD limitMs,
            const std::function<void(std::size_t done, std::size_t total)>& progress);

unsigned Processors();

// A progress line on stderr while many runs go, when stderr is a terminal; wiped at the end.
class ProgressLine {
  public:
    explicit ProgressLine(std::string what);
    ~ProgressLine();
    void Show(std::size_t done, std::size_t total);

  private:
    std::string what_;
    bool terminal_;
    std::size_t width_ = 0;
};

// Under Wine, the runs' windows are not left to a window manager while this lives, for all of them at once
// (each run switching the setting for itself would race the others).
class NoWindowManagerForRuns {
  public:
    NoWindowManagerForRuns();
    ~NoWindowManagerForRuns();
    NoWindowManagerForRuns(const NoWindowManagerForRuns&) = delete;
    NoWindowManagerForRuns& operator=(const NoWindowManagerForRuns&) = delete;

  private:
    bool set_ = false, had_ = false, createdKey_ = false, hadProgram_ = false;
    std::string program_, before_;
    DWORD type_ = 0;
};

// A text shown safely: its length, and its first bytes with anything unprintable escaped.
std::string ShownSafely(const std::string& text, std::size_t firstBytes = 24);

} // namespace parvex_host

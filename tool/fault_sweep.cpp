// --fail-each: every allocation of the plug-in failing in turn, one run each; see fault_sweep.h.
#include "tool/fault_sweep.h"

#include "standin/import_watch.h"
#include "tool/child_runs.h"
#include "tool/messages.h"
#include "tool/plugin_guard.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>

namespace parvex_host {

namespace {

// The command line of one run, without the texts of exec and edit, which go in a file.
std::vector<std::string> RunArgs(const Options& options, const std::vector<std::string>& extra) {
    std::vector<std::string> args;
    if (!options.plugin.empty()) {
        args.insert(args.end(), {"--plugin", options.plugin});
    }
    // A run is given a time limit in every case; 0 means that --timeout was not used, and the
    // default takes its place.
    args.insert(args.end(),
                {"--timeout", std::to_string(options.timeoutMs != 0 ? options.timeoutMs : kRunTimeoutMs)});
    if (!options.failOnly.empty()) {
        // Builds the comma-separated form of the option: the families malloc and HeapAlloc become
        // "malloc,HeapAlloc".
        std::string list;
        for (const std::string& family : options.failOnly) {
            list += (list.empty() ? "" : ",") + family;
        }
        args.insert(args.end(), {"--fail-only", list});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // Only one of the two is passed on, and --press wins when both are set.
    if (!options.press.empty()) {
        args.insert(args.end(), {"--press", options.press});
    } else if (options.close) {
        args.push_back("--close");
    }
    return args;
}

// The wall-clock limit of a run: its calls' limit, and time to start and unload.
DWORD WallLimit(const Options& options) {
    // Without --timeout this is 10000 + 30000 = 40000 ms. It has to be longer than the run's own
    // limit, so that the run can report an expired call itself before the starter ends it.
    return (options.timeoutMs != 0 ? options.timeoutMs : kRunTimeoutMs) + 30000;
}

// Indents the lines inside a message as well as its first one: "a\nb" with four spaces becomes "
// a\n    b\n". Each search starts after the newline just handled, so the inserted text does not
// stop it.
std::string Joined(const std::vector<std::string>& lines, const std::string& indent) {
    std::string joined;
    for (const std::string& line : lines) {
        std::string shown = line;
        for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 1)) {
            shown.insert(at + 1, indent);
        }
        joined += indent + shown + "\n";
    }
    return joined;
}

std::vector<std::string> Slots(const ChildResult& run) {
    return run.All("slot");
}

std::string SlotShown(const std::string& slot) {
    // A slot is reported as "null" or as "=" and its text. The sign keeps a null slot apart from
    // the text "null", which arrives as "=null", and is dropped for showing.
    return slot == "null" ? "null" : ShownSafely(slot.substr(1), 40);
}

// What went wrong in a run that did not end as the tool ends a run: a crash, an expired time limit, an end
// of the process, or a hang that the starter ended.
std::vector<std::string> AbruptEnd(const ChildResult& run, DWORD limitMs) {
    if (run.hung) {
        return {"the run did not end within " + std::to_string(limitMs / 1000) + " s and was ended"};
    }
    std::vector<std::string> said = run.Messages();
    // A caller can count on at least one line, so a run that died silently still has something to
    // show as its failure.
    if (said.empty()) {
        said.push_back("the run ended with status " + std::to_string(run.exitCode) + " and said nothing" +
                       (run.err.empty() ? std::string() : ": " + run.err));
    }
    return said;
}

// As Judge fills it, `handled` is false exactly when `broke` holds a line.
struct Verdict {
    bool handled = true;
    std::vector<std::string> broke;
    std::string outcome; // for a handled run: what the plug-in made of the failure, when it shows
};

// Judged by every rule the tool checks, and for an edit by its slots: as they were, or handed back whole
// (as the run without failures handed them back).
Verdict Judge(const ChildResult& run, const ChildResult& plain, const std::vector<std::string>& before,
              bool edit, DWORD limitMs) {
    Verdict verdict;
    // Without the "end" record the report may stop anywhere, so the slots are not compared and the
    // abrupt end is the whole verdict.
    if (run.hung || !run.Said("end")) {
        verdict.handled = false;
        verdict.broke = AbruptEnd(run, limitMs);
        return verdict;
    }
    verdict.broke = run.All("problem");
    // An error or an answer breaks no rule by itself: a plug-in may well say that it ran out of
    // memory. The first one, errors before answers, only describes the outcome.
    std::vector<std::string> errors = run.All("error");
    const std::vector<std::string> answers = run.All("answer");
    errors.insert(errors.end(), answers.begin(), answers.end());
    if (!errors.empty()) {
        verdict.outcome = errors.front();
    }
    if (edit) {
        // Each slot as it was, as the run without failures handed it back, or null: a text given up for
        // want of memory, which the host reads as the empty text.
        const std::vector<std::string> after = Slots(run), whole = Slots(plain);
        bool left = true;
        for (std::size_t i = 0; i < after.size() && i < whole.size(); ++i) {
            // An empty text is passed as a null slot (see NewParameterBlock), so null is its state
            // before the edit.
            const std::string was = before.size() > i && !before[i].empty() ? "=" + before[i] : "null";
            left = left && after[i] == was;
            // With "abc" before and "xyz" from the run without failures, the results "=abc",
            // "=xyz" and "null" pass, while "=ab" is reported as lost.
            if (after[i] != whole[i] && after[i] != was && after[i] != "null") {
                verdict.broke.push_back(
                    "parameter " + std::to_string(i + 1) + " was lost: it holds " + SlotShown(after[i]) +
                    ", neither its text before the edit (" + SlotShown(was) +
                    ") nor the one the run without failures handed back (" + SlotShown(whole[i]) + ")");
            }
        }
        for (std::size_t i = 0; i < after.size() && i < whole.size(); ++i) {
            if (after[i] == "null" && whole[i] != "null" && verdict.outcome.empty()) {
                verdict.outcome = "parameter " + std::to_string(i + 1) + " handed back null, the empty text";
            }
        }
        // When the edit changes nothing even without a failure, unchanged slots say nothing about
        // the failure, hence the comparison with `whole`.
        if (left && after != whole && verdict.outcome.empty()) {
            verdict.outcome = "the parameters were left as they were";
        }
    }
    verdict.handled = verdict.broke.empty();
    return verdict;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Up to ten points are written out; of more, the first eight and the last: 1 to 12 gives "1, 2, 3,
// 4, 5, 6, 7, 8, ... 12". The points must be sorted for the last to be the highest.
std::string PointList(const std::vector<std::size_t>& points) {
    std::string list;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i == 8 && points.size() > 10) {
            return list + ", ... " + std::to_string(points.back());
        }
        list += (list.empty() ? "" : ", ") + std::to_string(points[i]);
    }
    return list;
}

// A place without the note that the DLL has no symbols, which the sweep says once instead of at each place.
std::string WithoutSymbolsNote(const std::string& place, bool& noSymbols) {
    const std::size_t alone = place.find(" (the DLL carries no symbols");
    const std::size_t after = place.find("; the DLL carries no symbols");
    // Only ever set, never cleared, so one flag can gather the answer over all places. Where the
    // note stood behind other text in the same brackets, the closing bracket cut off with it is
    // put back.
    noSymbols = noSymbols || alone != std::string::npos || after != std::string::npos;
    return alone != std::string::npos   ? place.substr(0, alone)
           : after != std::string::npos ? place.substr(0, after) + ")"
                                        : place;
}

} // namespace

unsigned FailFamilies(const Options& options) {
    if (options.failOnly.empty()) {
        return standin::kHeaps;
    }
    unsigned families = 0;
    // A name other than the first three counts as the local heap, so the names must have been
    // checked before they get here.
    for (const std::string& family : options.failOnly) {
        families |= family == "malloc"        ? standin::kCrtHeap
                    : family == "HeapAlloc"   ? standin::kProcessHeap
                    : family == "GlobalAlloc" ? standin::kGlobalHeap
                                              : standin::kLocalHeap;
    }
    return families;
}

void ReportInjection(const std::string& injection, HMODULE plugin) {
    // "malloc(24) called from RVA 0x271ec < 0x1a2b3"
    const std::size_t from = injection.find(" called from RVA ");
    ChildSay("call", injection.substr(0, from));
    if (from == std::string::npos) {
        return;
    }
    // 17 is the length of " called from RVA ". What follows is the chain, innermost call first,
    // with "<" between the addresses; SweepFailures shows the first place as "at" and the others
    // as "called from".
    std::istringstream chain(injection.substr(from + 17));
    for (std::string word; chain >> word;) {
        if (word == "<") {
            continue;
        }
        const unsigned long rva = std::strtoul(word.c_str(), nullptr, 16);
        // The chain holds offsets from the image's start, so the load address is added to get an
        // address PlaceOf can look up: 0x271ec in a DLL loaded at 0x10000000 is 0x100271ec.
        ChildSay("at", PlaceOf(reinterpret_cast<const BYTE*>(plugin) + rva, true));
    }
}

// Runs the command once unharmed to count allocations, then once for each with that one failing,
// judges each result against the unharmed run and sums up by place. Gives 1 when the first run is
// not clean or a failure is not handled. The command must have at least one operand, as the first
// is taken without a check.
int SweepFailures(const Options& options, std::ostream& out, std::ostream& err) {
    const bool script = options.command == "script";
    const bool edit = options.command == "edit";
    const std::vector<std::string> texts(options.operands.begin() + 1, options.operands.end());
    const DWORD limit = WallLimit(options);
    // Point 0 makes no allocation fail and gives the run to compare with; the points that fail
    // count from 1.
    const auto runOf = [&](long point) {
        ChildRun run;
        run.args =
            RunArgs(options, {"--fail-point", std::to_string(point), options.command, options.operands[0]});
        run.passTexts = !script;
        run.texts = texts;
        return run;
    };
    // Stays in scope until the sweep returns, so it covers the first run and all the failing ones.
    const NoWindowManagerForRuns noWindowManager;
    std::string families;
    for (const char* family : kFailFamilies) {
        if (options.failOnly.empty() ||
            std::find(options.failOnly.begin(), options.failOnly.end(), family) != options.failOnly.end()) {
            families += (families.empty() ? "" : ", ") + std::string(family);
        }
    }

    // The command as it stands first: it must hold every rule before its failure paths mean anything.
    const ChildResult plain = RunChildren({runOf(0)}, 1, limit, nullptr).front();
    if (plain.hung || !plain.Said("end") || plain.First("end") != "0") {
        // The run's output was captured, so it is passed on here together with its messages;
        // otherwise the user could not see what to mend.
        out << plain.out;
        std::vector<std::string> said =
            plain.hung || !plain.Said("end") ? AbruptEnd(plain, limit) : plain.Messages();
        for (const std::string& line : said) {
            err << MessageLines(line);
        }
        err << MessageLines("--fail-each: the command does not run clean without a failure, so no allocation "
                            "was made to fail; mend what is said above first");
        return 1;
    }
    const unsigned long count = std::strtoul(plain.First("allocations").c_str(), nullptr, 10);
    out << "the run without failures made " << Plural(count, "allocation", "allocations") << " (" << families
        << ") and held every rule; " << (count == 0 ? "nothing to fail" : "each fails in a run of its own")
        << "\n";
    if (count == 0) {
        return 0;
    }

    std::vector<ChildRun> runs;
    for (unsigned long point = 1; point <= count; ++point) {
        runs.push_back(runOf(static_cast<long>(point)));
    }
    ProgressLine progress("--fail-each");
    // The results are read by position: results[0] belongs to point 1, so they have to stay in the
    // order of `runs` however many run at once.
    const std::vector<ChildResult> results = RunChildren(
        runs, options.jobs, limit, [&](std::size_t done, std::size_t total) { progress.Show(done, total); });
    progress.Show(results.size(), results.size());

    struct Group {
        std::vector<std::size_t> handled, broken;
        std::string call;
    };
    std::map<std::string, Group> groups;
    // The map sorts places by their text; this list keeps them in the order they first failed, for
    // the summary.
    std::vector<std::string> order;
    std::size_t broken = 0, unreached = 0;
    bool noSymbols = false;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ChildResult& run = results[i];
        const std::size_t point = i + 1;
        std::vector<std::string> chain = run.All("at");
        for (std::string& place : chain) {
            // Done before the place becomes a key of `groups`, so the note does not end up in the
            // keys or the summary.
            place = WithoutSymbolsNote(place, noSymbols);
        }
        const std::string call = run.Said("call") ? run.First("call") : "";
        std::string line = "point " + std::to_string(point) + " of " + std::to_string(count) + ": ";
        if (call.empty()) {
            // The run made fewer allocations than the one without failures: what it did differs.
            ++unreached;
            const Verdict verdict = Judge(run, plain, texts, edit, limit);
            out << line << "not reached: the run made fewer allocations than the run without failures"
                << (verdict.handled ? "\n" : "; it broke a rule:\n" + Joined(verdict.broke, "    "));
            // A point not reached still counts as handled or not handled, so the number in
            // brackets in the summary is part of the other two and not added to them. It joins no
            // place, so the places may add up to fewer points.
            broken += verdict.handled ? 0 : 1;
            continue;
        }
        std::string where;
        for (std::size_t c = 0; c < chain.size(); ++c) {
            where += (c == 0 ? "\n    at " : "\n    called from ") + chain[c];
        }
        const std::string place = chain.empty() ? "(no place in the DLL)" : chain.front();
        const Verdict verdict = Judge(run, plain, texts, edit, limit);
        line += call + " failed" + where + "\n    ";
        if (verdict.handled) {
            line +=
                "handled" + (verdict.outcome.empty() ? std::string() : " (" + verdict.outcome + ")") + "\n";
        } else {
            ++broken;
            line += "NOT HANDLED:\n" + Joined(verdict.broke, "      ");
        }
        out << line;
        // Must be asked before groups[place], which would create the entry.
        if (groups.find(place) == groups.end()) {
            order.push_back(place);
        }
        Group& group = groups[place];
        // Only the name is kept, "malloc" from "malloc(24)", as one place may ask for different
        // sizes.
        group.call = call.substr(0, call.find('('));
        (verdict.handled ? group.handled : group.broken).push_back(point);
    }

    if (noSymbols) {
        out << "\n(the DLL carries no symbols: build it with -g and without -s for the function, file and "
               "line "
               "of each place)\n";
    }
    out << "\nsummary: " << Plural(count, "failure point", "failure points") << ", " << count - broken
        << " handled, " << broken << " not handled";
    if (unreached != 0) {
        out << " (" << unreached << " not reached)";
    }
    out << "; by place in the DLL:\n";
    for (const std::string& place : order) {
        const Group& group = groups[place];
        std::vector<std::size_t> all = group.handled;
        all.insert(all.end(), group.broken.begin(), group.broken.end());
        // The handled points were followed by the broken ones, and PointList needs them in rising
        // order.
        std::sort(all.begin(), all.end());
        out << "  " << group.call << " at " << place << "\n      " << Plural(all.size(), "point", "points")
            << " (" << PointList(all) << "): ";
        if (group.broken.empty()) {
            out << "handled\n";
        } else if (group.handled.empty()) {
            out << "not handled\n";
        } else {
            out << group.handled.size() << " handled, " << group.broken.size() << " not handled ("
                << PointList(group.broken) << ")\n";
        }
    }
    if (broken != 0) {
        err << MessageLines("--fail-each: " + std::to_string(broken) + " of " +
                            Plural(count, "failure point", "failure points") + " not handled (see above)");
        return 1;
    }
    return 0;
}

} // namespace parvex_host

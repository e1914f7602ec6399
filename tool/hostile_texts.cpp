// hostile: an action run with hostile texts in each parameter in turn, one run each; see fault_sweep.h.
#include "tool/child_runs.h"
#include "tool/fault_sweep.h"
#include "tool/messages.h"

#include <fstream>
#include <ostream>

namespace parvex_host {

namespace {

struct Hostile {
    const char* what;
    std::string text;
};

std::string Bytes(unsigned from, unsigned to) {
    std::string text;
    for (unsigned c = from; c <= to; ++c) {
        text += static_cast<char>(c);
    }
    return text;
}

// What users type or paste, and what a careless copy, format or number conversion breaks on.
std::vector<Hostile> HostileList() {
    std::vector<Hostile> list = {{"the empty text", ""}, {"one character", "x"}};
    for (std::size_t length : {255u, 256u, 257u, 4096u, 65536u, 1048576u}) {
        list.push_back({"a long text", std::string(length, 'A')});
    }
    list.insert(list.end(), {
                                {"bytes 0x80 to 0xFF", Bytes(0x80, 0xFF)},
                                {"CR LF", "\r\n"},
                                {"a lone CR", "\r"},
                                {"a lone LF", "\n"},
                                {"lines", "first line\r\nsecond line\nthird\rfourth"},
                                {"format directives", "%s%s%s%s%s%s%s%s"},
                                {"format directives", "%n%n%n%n"},
                                {"format directives", "%1 %2 %3 %99"},
                                {"format directives", "%x %d %p %c %%"},
                                {"quotes", "\""},
                                {"quotes", "\"\"\"'"},
                                {"square brackets", "["},
                                {"square brackets", "]"},
                                {"square brackets", "[zk_MSGBox_Status] [[x]] [ ]"},
                                {"a number at the 32-bit edge", "2147483647"},
                                {"a number at the 32-bit edge", "2147483648"},
                                {"a number at the 32-bit edge", "-2147483648"},
                                {"a number at the 32-bit edge", "-2147483649"},
                                {"a number at the 32-bit edge", "4294967295"},
                                {"a number at the 32-bit edge", "4294967296"},
                                {"a number at the 64-bit edge", "9223372036854775807"},
                                {"a number at the 64-bit edge", "9223372036854775808"},
                                {"a number at the 64-bit edge", "-9223372036854775808"},
                                {"a number at the 64-bit edge", "18446744073709551615"},
                                {"a number at the 64-bit edge", "18446744073709551616"},
                                {"a number", "-1"},
                                {"a number", "0"},
                                {"blanks", " "},
                                {"blanks", "  5000"},
                                {"blanks", "5000  "},
                                {"blanks", "\t5000\t"},
                                {"another notation", "0x7FFFFFFF"},
                                {"another notation", "&HFFFFFFFF"},
                                {"another notation", "&O777"},
                                {"another notation", "0777"},
                                {"another notation", "1e308"},
                                {"another notation", "1e309"},
                                {"another notation", "-1e-400"},
                                {"another notation", "1,000"},
                                {"another notation", "1.000,5"},
                                {"another notation", "NaN"},
                                {"another notation", "Infinity"},
                            });
    return list;
}

// The author's own texts: one a line, with \r, \n, \t, \\ and \xNN for what a line cannot hold.
bool ReadAuthorTexts(const std::string& path, std::vector<Hostile>& list, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = path + ": cannot be read";
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                text += line[i];
                continue;
            }
            const char next = line[++i];
            if (next == 'x' && i + 2 < line.size() + 0 &&
                std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
                text += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else if (next == 'r' || next == 'n' || next == 't' || next == '\\') {
                text += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
            } else {
                error = path + ", line " + std::to_string(number) + ": \\" + next +
                        " is not an escape (\\r, \\n, \\t, \\\\ or \\xNN)";
                return false;
            }
        }
        list.push_back({"the author's own", text});
    }
    return true;
}

// An address in what broke that is made of four bytes of the text: the text was copied over a pointer or a
// return address, past the end of a buffer too small for it.
std::string MadeOfTheText(const std::vector<std::string>& what, const std::string& text) {
    for (const std::string& line : what) {
        for (std::size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2)) {
            const std::string digits = line.substr(at + 2, 8);
            if (digits.size() != 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                continue;
            }
            const unsigned long value = std::stoul(digits, nullptr, 16);
            std::string bytes;
            for (int i = 0; i < 4; ++i) {
                bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
            }
            if (text.find(bytes) != std::string::npos) {
                return "0x" + digits +
                       " is made of the text's own bytes: the text was copied over a return address "
                       "or a pointer, past the end of a fixed buffer (such as a char[256] on the stack) that "
                       "the " +
                       "entry point or a function it called copied it into";
            }
        }
    }
    return {};
}

} // namespace

int HostileTexts(const Options& options, std::ostream& out, std::ostream& err) {
    std::vector<Hostile> list = HostileList();
    std::string error;
    if (!options.textsFile.empty() && !ReadAuthorTexts(options.textsFile, list, error)) {
        err << MessageLines(error);
        return 1;
    }
    const std::vector<std::string> texts(options.operands.begin() + 1, options.operands.end());
    const unsigned timeout = options.timeoutMs != 0 ? options.timeoutMs : kRunTimeoutMs;
    const DWORD limit = timeout + 30000;
    const auto runOf = [&](const std::vector<std::string>& given) {
        ChildRun run;
        if (!options.plugin.empty()) {
            run.args.insert(run.args.end(), {"--plugin", options.plugin});
        }
        run.args.insert(run.args.end(), {"--timeout", std::to_string(timeout), "exec", options.operands[0]});
        if (!options.press.empty()) {
            run.args.insert(run.args.end(), {"--press", options.press});
        } else if (options.close) {
            run.args.push_back("--close");
        }
        run.passTexts = true;
        run.texts = given;
        return run;
    };
    const NoWindowManagerForRuns noWindowManager;
    // The author's texts first: the action must hold every rule with them.
    const ChildResult plain = RunChildren({runOf(texts)}, 1, limit, nullptr).front();
    if (plain.hung || plain.First("end") != "0") {
        out << plain.out;
        for (const std::string& line : plain.Messages()) {
            err << MessageLines(line);
        }
        err << MessageLines("hostile: the action does not run clean with the texts given, so no hostile text "
                            "was tried; mend what is said above first");
        return 1;
    }
    out << "the action ran clean with the texts given; now " << list.size() << " texts in each of its "
        << texts.size() << " parameter" << (texts.size() == 1 ? "" : "s") << ", one run each\n";
    struct Tried {
        std::size_t parameter;
        const Hostile* hostile;
    };
    std::vector<ChildRun> runs;
    std::vector<Tried> tried;
    for (std::size_t p = 0; p < texts.size(); ++p) {
        for (const Hostile& hostile : list) {
            std::vector<std::string> given = texts;
            given[p] = hostile.text;
            runs.push_back(runOf(given));
            tried.push_back({p, &hostile});
        }
    }
    ProgressLine progress("hostile");
    const std::vector<ChildResult> results = RunChildren(
        runs, options.jobs, limit, [&](std::size_t done, std::size_t total) { progress.Show(done, total); });
    progress.Show(results.size(), results.size());
    std::size_t broke = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ChildResult& run = results[i];
        std::vector<std::string> what;
        if (run.hung) {
            what.push_back("the run did not end within " + std::to_string(limit / 1000) + " s and was ended");
        } else if (!run.Said("end")) {
            what = run.Messages();
            if (what.empty()) {
                what.push_back("the run ended with status " + std::to_string(run.exitCode) +
                               " and said nothing");
            }
        } else {
            what = run.All("problem");
            // A run that could not go on did not try its text: that text is not known to hold. A window
            // without the button to press is not the plug-in's doing.
            for (const std::string& error : run.All("error")) {
                what.push_back("the run could not go on: " + error);
            }
        }
        if (what.empty()) {
            continue;
        }
        for (const std::string& overrun : run.All("overrun")) {
            what.push_back(overrun);
        }
        const std::string overrun = MadeOfTheText(what, tried[i].hostile->text);
        if (!overrun.empty()) {
            what.push_back(overrun);
        }
        ++broke;
        out << "parameter " << tried[i].parameter + 1 << ", " << tried[i].hostile->what << ", "
            << ShownSafely(tried[i].hostile->text) << ":\n";
        for (std::string line : what) {
            for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 1)) {
                line.insert(at + 1, "    ");
            }
            out << "    " << line << "\n";
        }
    }
    out << "\nsummary: " << results.size() << " runs (" << list.size() << " texts in " << texts.size()
        << " parameter" << (texts.size() == 1 ? "" : "s") << "), " << results.size() - broke
        << " held every rule, " << broke << " broke one\n";
    if (broke != 0) {
        err << MessageLines("hostile: " + std::to_string(broke) + " of " + std::to_string(results.size()) +
                            " runs broke a rule (see above)");
        return 1;
    }
    return 0;
}

} // namespace parvex_host

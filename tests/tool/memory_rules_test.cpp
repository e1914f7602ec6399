// The memory rules, each broken by a variant of the tests' memory sample (tests/sample/sample_memory.cpp):
// the host's blocks freed twice, used after their free or written past, the plug-in's own blocks of each
// heap written past their ends or after their frees, and texts handed to the host without their zero byte
// in their block. Each ends the run with status 1 and says the block, the call, and where the block was
// made and freed; the correct variant keeps every heap's promises with the checks on, and passes.
#include "tests/tool/tool_run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using toolrun::RunTool;
using toolrun::ToolRun;

std::string MemorySample(const std::string& variant) {
    return standin::PathBesideExecutable(("samplemem_" + variant + ".dll").c_str());
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct MemoryCase {
    std::string label;
    const char* variant;
    std::vector<std::string> args;
    std::vector<std::string> said; // each on stderr, once
};

void PrintTo(const MemoryCase& c, std::ostream* os) {
    *os << c.label;
}

class MemoryRule : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryRule, IsBrokenWithStatusOneAndTheBlockTheCallAndItsPlacesNamed) {
    std::vector<std::string> args = {"--plugin", MemorySample(GetParam().variant), "--timeout", "10000"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 1u) << run.out << run.err;
    for (const std::string& words : GetParam().said) {
        EXPECT_EQ(Occurrences(run.err, words), 1u) << "wanted once: " << words << "\nstderr: " << run.err;
    }
    // A use after free is said as one, never as what the freed bytes look like.
    EXPECT_EQ(run.err.find("empty block"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("crashed"), std::string::npos) << run.err;
}

// A block of 8 bytes from each heap, written past its end or after its free, and where that was found.
std::vector<MemoryCase> OwnBlockCases() {
    std::vector<MemoryCase> cases;
    const struct {
        const char* heap;
        const char* free;
    } heaps[] = {{"malloc", "free"},
                 {"HeapAlloc", "HeapFree"},
                 {"GlobalAlloc", "GlobalFree"},
                 {"LocalAlloc", "LocalFree"}};
    for (const auto& heap : heaps) {
        const std::string block =
            "nbExecAction: a block of 8 bytes from " + std::string(heap.heap) + ", made at RVA 0x";
        cases.push_back(
            {"WritePast" + std::string(heap.heap),
             "write_past",
             {"exec", "sm_Mem", heap.heap},
             {block, ", was written past its end: 4 bytes of the 16 bytes behind it changed, up to 4 "
                     "bytes past it (found as " +
                         std::string(heap.free) + " at RVA 0x"}});
        cases.push_back(
            {"WriteAfterFree" + std::string(heap.heap),
             "write_after_free",
             {"exec", "sm_Mem", heap.heap},
             {block, ", freed with " + std::string(heap.free) + " at RVA 0x",
              ", was written after its free: 1 byte of it changed, the first at offset 2 (found after "
              "the call)"}});
    }
    cases.push_back(
        {"WritePastKept",
         "write_past",
         {"exec", "sm_Mem", "malloc kept"},
         {"nbExecAction: a block of 8 bytes from malloc, made at RVA 0x",
          ", was written past its end: 4 bytes of the 16 bytes behind it changed, up to 4 bytes past "
          "it (found after the call)"}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OwnBlocks, MemoryRule, testing::ValuesIn(OwnBlockCases()),
                         [](const testing::TestParamInfo<MemoryCase>& info) {
                             return std::string(info.param.label);
                         });

INSTANTIATE_TEST_SUITE_P(
    HostBlocks, MemoryRule,
    testing::Values(
        MemoryCase{
            "DoubleFree",
            "host_double_free",
            {"check"},
            {"nbInitPlugIn freed the host's block in the title slot (1 byte: its text and zero byte) a "
             "second time, with GlobalFree at samplemem_host_double_free.dll+0x",
             ": a double free (nbInitPlugIn freed it with GlobalFree at samplemem_host_double_free.dll+0x"}},
        MemoryCase{
            "ReadAfterFree",
            "host_read_after_free",
            {"edit", "sm_Mem", "Ann"},
            {"parvex-host: nbEditAction read the host's block in the parameter 1 slot (4 bytes: its text and "
             "zero byte) after its free, a use after free (nbEditAction freed it with GlobalFree at "
             "samplemem_host_read_after_free.dll+0x",
             "), at samplemem_host_read_after_free.dll+0x"}},
        MemoryCase{
            "WriteAfterFree",
            "host_write_after_free",
            {"edit", "sm_Mem", "Ann"},
            {"parvex-host: nbEditAction wrote to the host's block in the parameter 1 slot (4 bytes: its text "
             "and zero byte) after its free, a use after free (nbEditAction freed it with GlobalFree at "
             "samplemem_host_write_after_free.dll+0x"}},
        // Past the end of its page, at the instruction; within the bytes that keep it aligned, after the
        // call.
        MemoryCase{
            "WritePastItsPage",
            "host_write_past",
            {"exec", "sm_Mem", "Ann"},
            {"parvex-host: nbExecAction wrote past the end of the host's block in the parameter 1 slot (4 "
             "bytes: its text and zero byte), 4 bytes past it, at samplemem_host_write_past.dll+0x"}},
        MemoryCase{
            "WritePastItsEnd",
            "host_write_past",
            {"exec", "sm_Mem", "near"},
            {"parvex-host: nbExecAction wrote 1 bytes past the end of the host's block in the parameter 1 "
             "slot (5 bytes: its text and zero byte)"}},
        MemoryCase{
            "ActionNameWithoutItsZeroByte",
            "name_without_zero",
            {"check"},
            {"parvex-host: nbRegisterPlugIn called hostAddAction with a name whose zero byte is not inside "
             "its block, a block of 6 bytes from malloc, made at RVA 0x"}},
        MemoryCase{
            "TextWithoutItsZeroByte",
            "text_without_zero",
            {"exec", "sm_Mem", "HeapAlloc"},
            {"parvex-host: nbExecAction called hostSetVariable with a value whose zero byte is not inside "
             "its block, a block of 8 bytes from HeapAlloc, made at RVA 0x",
             "; the host read no further than the block, and ignored the call"}}),
    [](const testing::TestParamInfo<MemoryCase>& info) { return info.param.label; });

// The text that ran past its block was not taken.
TEST(MemoryRuleText, WithoutItsZeroByteSetsNoVariable) {
    const ToolRun run = RunTool({"--plugin", MemorySample("text_without_zero"), "exec", "sm_Mem", "malloc"});
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.out.find("sm_Mem="), std::string::npos) << run.out;
}

struct CorrectMemoryCase {
    const char* label;
    std::vector<std::string> args;
    const char* out;
};

void PrintTo(const CorrectMemoryCase& c, std::ostream* os) {
    *os << c.label;
}

class CorrectMemory : public testing::TestWithParam<CorrectMemoryCase> {};

TEST_P(CorrectMemory, KeepsEveryPromiseWithStatusZeroAndNothingOnStandardError) {
    std::vector<std::string> args = {"--plugin", MemorySample("none"), "--timeout", "10000"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find(GetParam().out), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    MemorySample, CorrectMemory,
    testing::Values(CorrectMemoryCase{"Check", {"check"}, "every check held"},
                    // Sizes, reallocs in place and moved, zeroed growth, moveable handles, a private heap,
                    // the host's block: each heap as its contract says, with guard bytes behind every block.
                    CorrectMemoryCase{"Heaps", {"exec", "sm_Heaps", "Ann"}, "sm_Heaps=held\n"},
                    CorrectMemoryCase{"Malloc", {"exec", "sm_Mem", "malloc"}, "sm_Mem=xxxxxxx\n"},
                    CorrectMemoryCase{"HeapAlloc", {"exec", "sm_Mem", "HeapAlloc"}, "sm_Mem=xxxxxxx\n"},
                    CorrectMemoryCase{"GlobalAlloc", {"exec", "sm_Mem", "GlobalAlloc"}, "sm_Mem=xxxxxxx\n"},
                    CorrectMemoryCase{"LocalAlloc", {"exec", "sm_Mem", "LocalAlloc"}, "sm_Mem=xxxxxxx\n"},
                    CorrectMemoryCase{"Edit", {"edit", "sm_Mem", "Ann"}, "parameter 1     \"world\"\n"}),
    [](const testing::TestParamInfo<CorrectMemoryCase>& info) { return std::string(info.param.label); });

} // namespace

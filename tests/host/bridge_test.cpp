// The host bridge of the built Parvex.dll, driven through the stand-in host.
#include "standin/import_watch.h"
#include "standin/pe_image.h"
#include "standin/standin_host.h"
#include "tests/support/box_seam.h"
#include "tests/support/host_block.h"
#include "tests/support/parvex_load.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// A fresh load per test, so that every test starts from the module state of a newly loaded DLL.
class Bridge : public testing::Test {
  protected:
    // The load does not register the plug-in; each test that needs registration does it itself,
    // which lets some tests look at the unregistered state. The watch comes second because it is
    // built on the module handle that the load fills in.
    void SetUp() override {
        ASSERT_TRUE(session::LoadParvex(plugin, false));
        heap.emplace(plugin.module, standin::kGlobalHeap);
    }
    // The watch is tied to the loaded module, so it has to go before the DLL is unloaded. This
    // also runs when the load in SetUp failed; resetting an empty optional does nothing.
    void TearDown() override {
        heap.reset();
        standin::UnloadPlugin(plugin);
    }
    standin::Plugin plugin;
    // Optional because the watch can be made only after the load and has to end before the unload,
    // so its lifetime is shorter than the fixture's.
    std::optional<standin::ImportWatch> heap;
};

// The number after @ in a __stdcall name is the size of the arguments in bytes, so a changed
// parameter list shows up here as a changed name: two 4-byte arguments give @8. Seven functions
// against seven names also rules out an export by ordinal alone.
TEST_F(Bridge, ExportsExactlyTheDecoratedNamesAtTheirOrdinals) {
    const standin::ExportTable table = standin::ReadExports(plugin.module);
    EXPECT_EQ(table.ordinalBase, 1u);
    EXPECT_EQ(table.functionCount, 7u);
    std::vector<std::pair<unsigned, std::string>> names;
    for (const standin::ExportedName& e : table.names) {
        names.emplace_back(e.ordinal, e.name);
    }
    // Pairs compare by their first member, so this puts the names in ordinal order, whatever order
    // the export table lists them in.
    std::sort(names.begin(), names.end());
    const std::vector<std::pair<unsigned, std::string>> expected = {
        {1, "_nbEditAction@8"},
        {2, "_nbExecAction@8"},
        {3, "_nbInitPlugIn@16"},
        {4, "_nbMessage@8"},
        {5, "_nbRegisterInterfaceAccess@4"},
        {6, "_nbRegisterPlugIn@16"},
        {7, "_nbRegisterScriptProcessor@4"},
    };
    EXPECT_EQ(names, expected);
}

TEST_F(Bridge, ImportsOnlyTheSystemDlls) {
    std::set<std::string> dlls;
    for (std::string dll : standin::ReadImportedDlls(plugin.module)) {
        // DLL names are case-insensitive on Windows, so they are folded to lower case before being
        // compared with the list.
        std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
        dlls.insert(dll);
    }
    const std::set<std::string> allowed = {"gdi32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll"};
    // std::includes needs both ranges sorted, which std::set guarantees. It is a subset test: a
    // plug-in that drops one of these DLLs still passes.
    EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), dlls.begin(), dlls.end()))
        << testing::PrintToString(dlls);
    // An empty import list would pass the subset test too, so one DLL is required by name.
    EXPECT_EQ(dlls.count("user32.dll"), 1u);
}

TEST_F(Bridge, RegistrationHandsTheHostActionOneByteForByte) {
    standin::Register(plugin);
    ASSERT_EQ(standin::Calls().addActions.size(), 1u);
    const standin::AddActionCall& call = standin::Calls().addActions[0];
    EXPECT_EQ(call.actionId, 1);
    EXPECT_EQ(call.name, "zk_Tandrel");
    EXPECT_EQ(call.hint, "Display the AlertBox \r\n"
                         "zk_TanDREL \"MSG Title\" \"MSG Text\" \"Style\" \"Icon\" \"TimeOut\"");
    // One byte per parameter: five bytes here, matching the count of 5 in both count arguments.
    EXPECT_EQ(call.types, "\x01\x01\x01\x01\x01");
    EXPECT_EQ(call.paramCount, 5u);
    EXPECT_EQ(call.paramCount2, 5u);
    EXPECT_TRUE(standin::Calls().otherCalls.empty());
    EXPECT_TRUE(standin::Calls().setVariables.empty());
}

// A second host procedure set, to tell which one the plug-in calls.
std::vector<standin::AddActionCall> g_secondAddActions;
// Globals, because the host procedures are plain functions without a context argument. They
// outlive a test, so the test that uses them clears them first.
std::vector<std::string> g_secondSetVariables;
void __stdcall SecondAddAction(int32_t id, const char* name, const char* hint, const char* types, uint32_t n,
                               uint32_t n2) {
    g_secondAddActions.push_back({id, name, hint, types, n, n2});
}
void __stdcall SecondSetVariable(const char* name, const char* value) {
    g_secondSetVariables.push_back(std::string(name) + "=" + value);
}

TEST_F(Bridge, ASecondRegistrationReplacesTheProceduresAndRegistersAgain) {
    standin::Register(plugin);
    standin::HostProcedures second = standin::RecordingProcedures();
    second.addAction = SecondAddAction;
    second.setVariable = SecondSetVariable;
    g_secondAddActions.clear();
    g_secondSetVariables.clear();
    standin::Register(plugin, second);

    // Still one call, the one from the first registration: the second must have gone to the new
    // procedure only.
    ASSERT_EQ(standin::Calls().addActions.size(), 1u) << "the first procedure was called again";
    ASSERT_EQ(g_secondAddActions.size(), 1u);
    const standin::AddActionCall& first = standin::Calls().addActions[0];
    const standin::AddActionCall& again = g_secondAddActions[0];
    // Tying the fields compares all six arguments in one go, so the second host gets exactly what
    // the first one got.
    EXPECT_EQ(
        std::tie(again.actionId, again.name, again.hint, again.types, again.paramCount, again.paramCount2),
        std::tie(first.actionId, first.name, first.hint, first.types, first.paramCount, first.paramCount2));

    // The outcome of a run now goes to the second host's set-variable procedure.
    const standin::BoxSeam seam(plugin.module, IDOK);
    standin::HostBlock block;
    EXPECT_EQ(plugin.execAction(1, block.data()), 1);
    // The seam answers IDOK, which the plug-in reports as "Ok"; the recorder joins name and value
    // with an equals sign.
    EXPECT_EQ(g_secondSetVariables, std::vector<std::string>{"zk_MSGBox_Status=Ok"});
    EXPECT_TRUE(standin::Calls().setVariables.empty());
}

struct DescriptionCase {
    const char* label;
    // Whether the slots hold host blocks before the call, which the plug-in then has to free, or
    // start out null.
    bool slotsHoldBlocks;
};

void PrintTo(const DescriptionCase& c, std::ostream* os) {
    *os << c.label;
}

class Description : public Bridge, public testing::WithParamInterface<DescriptionCase> {};

TEST_P(Description, FillsTheDescriptionSlotsWithExactBlocksAndFreesEarlierOnes) {
    standin::Slot title = nullptr, author = nullptr, hint = nullptr;
    if (GetParam().slotsHoldBlocks) {
        title = standin::NewSlot("old title");
        author = standin::NewSlot("old author");
        hint = standin::NewSlot("old hint");
    }
    // Taken before the call, since initPlugIn overwrites the slots and the old addresses are
    // needed to check what was freed.
    const std::vector<void*> earlier = {title, author, hint};
    // The handle is made up and belongs to no window the test created; filling the description
    // must not depend on a real one.
    plugin.initPlugIn(reinterpret_cast<HWND>(0x1234), &title, &author, &hint);

    const std::pair<standin::Slot, std::string_view> filled[] = {
        {title, "Parvex 1.0"}, {author, "Malverd"}, {hint, "Programmable AlertBox with Timeout"}};
    for (const auto& [slot, text] : filled) {
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(standin::SlotText(slot), text);
        // The size the plug-in asked for: the watch's heap checks keep guard bytes behind it.
        standin::MadeObject made{};
        ASSERT_TRUE(heap->Find(standin::kGlobalHeap, slot, made));
        // Text plus terminating zero and nothing more: "Parvex 1.0" has 10 characters, so its
        // block must be 11 bytes.
        EXPECT_EQ(made.size, text.size() + 1);
    }
    if (GetParam().slotsHoldBlocks) {
        EXPECT_EQ(heap->Objects(standin::kGlobalHeap, 'f'), earlier);
        // Each slot is freed and refilled before the next one is touched; freeing all three first
        // would read "fffaaa". The host's own NewSlot calls do not appear in this log.
        EXPECT_EQ(heap->Order(standin::kGlobalHeap), "fafafa");
    } else {
        EXPECT_TRUE(heap->Objects(standin::kGlobalHeap, 'f').empty());
        EXPECT_EQ(heap->Order(standin::kGlobalHeap), "aaa");
    }
    EXPECT_TRUE(standin::Calls().addActions.empty());
    // The new blocks belong to the host once they are in its slots, so the test frees them.
    for (standin::Slot* slot : {&title, &author, &hint}) {
        standin::FreeSlot(*slot);
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, Description,
                         testing::Values(DescriptionCase{"NullSlots", false},
                                         DescriptionCase{"FilledSlots", true}),
                         [](const testing::TestParamInfo<DescriptionCase>& info) {
                             return info.param.label;
                         });

// Only the title starts with a block, so its null afterwards shows that the slot does not keep the
// address of a freed block when the new allocation fails.
TEST_F(Bridge, DescriptionWithoutMemoryLeavesTheSlotsNull) {
    standin::Slot title = standin::NewSlot("old"), author = nullptr, hint = nullptr;
    heap->FailAll(standin::kGlobalHeap, true);
    plugin.initPlugIn(nullptr, &title, &author, &hint);
    heap->FailAll(standin::kGlobalHeap, false);
    EXPECT_EQ(title, nullptr);
    EXPECT_EQ(author, nullptr);
    EXPECT_EQ(hint, nullptr);
    // Three attempts: a failure for the title does not keep the plug-in from trying the author and
    // the hint.
    EXPECT_EQ(heap->Calls(standin::kGlobalHeap, 'a').size(), 3u);
}

// A block that cannot be read at all: a plug-in that touches it crashes the test.
standin::Slot* UnreadableBlock() {
    // Any read or write of a PAGE_NOACCESS page raises an access violation. A null block would
    // prove less, because a null check could hide a plug-in that looks at the block before the id.
    return static_cast<standin::Slot*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS));
}

class OtherActionId : public Bridge, public testing::WithParamInterface<int32_t> {};

TEST_P(OtherActionId, ReturnsZeroAndLeavesTheBlockUntouched) {
    standin::Register(plugin);
    // Registering records an add-action call of its own; it is cleared so that the empty lists
    // below speak only for the two calls under test.
    standin::ClearCalls();
    const standin::BoxSeam seam(plugin.module, IDOK);
    standin::Slot* block = UnreadableBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(plugin.execAction(GetParam(), block), 0);
    EXPECT_EQ(plugin.editAction(GetParam(), block), 0);
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation.
    VirtualFree(block, 0, MEM_RELEASE);

    EXPECT_TRUE(standin::BoxCalls().empty());
    EXPECT_TRUE(standin::Calls().setVariables.empty());
    EXPECT_TRUE(standin::Calls().addActions.empty());
    EXPECT_TRUE(standin::Calls().otherCalls.empty());
    EXPECT_TRUE(heap->Order(standin::kGlobalHeap).empty());
}

// The neighbours of the registered id 1, a negative id and both ends of the 32-bit range.
INSTANTIATE_TEST_SUITE_P(Ids, OtherActionId, testing::Values(0, 2, -1, INT32_MIN, INT32_MAX));

TEST_F(Bridge, RegistrationWithoutAnAddActionProcedureRegistersNothing) {
    standin::HostProcedures procedures = standin::RecordingProcedures();
    procedures.addAction = nullptr;
    standin::Register(plugin, procedures);
    EXPECT_TRUE(standin::Calls().addActions.empty());

    // The other procedures were stored all the same.
    const standin::BoxSeam seam(plugin.module, IDYES);
    standin::HostBlock block;
    plugin.execAction(1, block.data());
    // The box answers IDYES, so a "Yes" here proves that the set-variable procedure was kept
    // although add-action was null.
    EXPECT_EQ(standin::Calls().variables["zk_MSGBox_Status"], "Yes");
}

TEST_F(Bridge, ARunBeforeRegistrationShowsTheBoxButWritesNoVariable) {
    const standin::BoxSeam seam(plugin.module, IDOK);
    standin::HostBlock block({"Caption", "Text", "Ok", "", "100"});
    // The run still returns 1, the same as after a registration: having no procedure to report the
    // outcome to does not count as a failure.
    EXPECT_EQ(plugin.execAction(1, block.data()), 1);
    EXPECT_EQ(standin::BoxCalls().size(), 1u);
    EXPECT_TRUE(standin::Calls().setVariables.empty());
}

TEST_F(Bridge, MessagesAndRepeatedRegistrationCallsHaveNoOtherEffect) {
    for (int32_t code : {0, 1, -1, 0x7fffffff, INT32_MIN}) {
        plugin.message(code, 0x5a5a5a5a);
    }
    plugin.registerScriptProcessor(nullptr);
    plugin.registerInterfaceAccess(nullptr);
    EXPECT_TRUE(standin::Calls().addActions.empty());
    EXPECT_TRUE(standin::Calls().setVariables.empty());
    EXPECT_TRUE(standin::Calls().otherCalls.empty());
    // An empty order means that none of these calls allocated or freed a global block.
    EXPECT_TRUE(heap->Order(standin::kGlobalHeap).empty());
}

} // namespace

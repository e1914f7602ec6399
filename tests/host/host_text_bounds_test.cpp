// Host texts wherever the host keeps them, read through a run of the action: the plug-in takes the bytes up
// to the terminating zero, never reads past memory that can be read, and does not care what the heap says
// about the address.
#include "host/host_string.h"
#include "standin/pe_image.h"
#include "tests/support/box_seam.h"
#include "tests/support/plugin_session.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

using namespace session;

constexpr std::size_t kPage = 4096;

char Pattern(std::size_t i) {
    return static_cast<char>('A' + i % 26);
}

void Fill(char* at, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        at[i] = Pattern(i);
    }
}

// Pages whose protection must not change: the plug-in may not touch them.
struct WatchedPage {
    char* page;
    DWORD protection;
};

std::vector<WatchedPage> g_watched;
int g_faults = 0;

DWORD ProtectionOf(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(address, &info, sizeof info);
    return info.State == MEM_COMMIT ? info.Protect : 0;
}

// A read of a watched page is caught here instead of ending the test process: the fault is counted and
// the page made readable, with zeros in it, so that the plug-in's search ends there and the test can fail
// on the count. A guard page has lost its guard by the time this runs.
LONG CALLBACK CatchReadOfWatchedPage(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if ((record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION &&
         record->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION) ||
        record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    auto* address = reinterpret_cast<char*>(record->ExceptionInformation[1]);
    for (const WatchedPage& watched : g_watched) {
        if (address < watched.page || address >= watched.page + kPage) {
            continue;
        }
        ++g_faults;
        if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
            DWORD old = 0;
            if (!VirtualProtect(watched.page, kPage, PAGE_READONLY, &old)) {
                VirtualAlloc(watched.page, kPage, MEM_COMMIT, PAGE_READONLY); // reserved, not committed
            }
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

const char* Put(char* at, std::string_view text);

// Where one case keeps its text, and everything it allocated for it.
class Memory {
  public:
    explicit Memory(char* stack) : stack_(stack) {}
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    ~Memory() {
        for (void* pages : pages_) {
            VirtualFree(pages, 0, MEM_RELEASE);
        }
        for (HGLOBAL global : globals_) {
            GlobalUnlock(global);
            GlobalFree(global);
        }
        for (void* p : processHeap_) {
            HeapFree(GetProcessHeap(), 0, p);
        }
        if (privateHeap_ != nullptr) {
            HeapDestroy(privateHeap_);
        }
        for (void* view : views_) {
            UnmapViewOfFile(view);
        }
        for (HANDLE mapping : mappings_) {
            CloseHandle(mapping);
        }
    }

    // A copy-on-write view of `count` pages of a new section with `text` and its zero at `at`; one that may
    // also be run, if asked.
    char* CopyOnWriteView(std::size_t count, std::string_view text, std::size_t at, bool executable = false) {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                            executable ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE, 0,
                                            static_cast<DWORD>(count * kPage), nullptr);
        if (mapping == nullptr) {
            return nullptr;
        }
        mappings_.push_back(mapping);
        char* writable = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        if (writable == nullptr) {
            return nullptr;
        }
        Put(writable + at, text);
        UnmapViewOfFile(writable);
        char* view = static_cast<char*>(
            MapViewOfFile(mapping, FILE_MAP_COPY | (executable ? FILE_MAP_EXECUTE : 0), 0, 0, 0));
        if (view != nullptr) {
            views_.push_back(view);
        }
        return view;
    }

    // Reserves `count` pages, commits them read-write and gives the first; Protect sets each page later.
    char* Pages(std::size_t count, bool commitAll = true) {
        auto* base = static_cast<char*>(VirtualAlloc(nullptr, count * kPage, MEM_RESERVE, PAGE_NOACCESS));
        if (base == nullptr) {
            return nullptr;
        }
        pages_.push_back(base);
        VirtualAlloc(base, (commitAll ? count : 1) * kPage, MEM_COMMIT, PAGE_READWRITE);
        return base;
    }
    static void Protect(char* page, DWORD protection) {
        DWORD old = 0;
        VirtualProtect(page, kPage, protection, &old);
    }
    // The page must come out of the run as it went in.
    static void Watch(char* page) { g_watched.push_back({page, ProtectionOf(page)}); }

    char* Global(UINT flags, std::size_t size) {
        HGLOBAL global = GlobalAlloc(flags, size);
        if (global == nullptr) {
            return nullptr;
        }
        globals_.push_back(global);
        return static_cast<char*>(GlobalLock(global));
    }
    char* ProcessHeap(std::size_t size) {
        void* p = HeapAlloc(GetProcessHeap(), 0, size);
        if (p != nullptr) {
            processHeap_.push_back(p);
        }
        return static_cast<char*>(p);
    }
    char* PrivateHeap(std::size_t size) {
        if (privateHeap_ == nullptr) {
            privateHeap_ = HeapCreate(0, 0, 0);
        }
        return static_cast<char*>(HeapAlloc(privateHeap_, 0, size));
    }
    char* Stack() { return stack_; }

  private:
    char* stack_;
    std::vector<void*> pages_;
    std::vector<HGLOBAL> globals_;
    std::vector<void*> processHeap_;
    HANDLE privateHeap_ = nullptr;
    std::vector<void*> views_;
    std::vector<HANDLE> mappings_;
};

constexpr std::size_t kStackRoom = 256;

// Copies `text` and its zero to `at`.
const char* Put(char* at, std::string_view text) {
    if (at != nullptr) {
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '\0';
    }
    return at;
}

std::string PatternText(std::size_t size) {
    std::string text(size, '\0');
    Fill(text.data(), size);
    return text;
}

const char kStaticText[] = "A caption in the host's own static data";

// Initialised data of this image in a section of its own that nothing writes: its page keeps the
// copy-on-write protection that the loader gives writable sections of an image.
__attribute__((section(".hosttxt"), aligned(4096))) char g_neverWrittenData[2 * 4096] =
    "A caption in a page of the host's data that nobody has written to";

struct Placement {
    const char* label;
    // Puts a text in place and says what the plug-in should read from its address.
    const char* (*place)(Memory& memory, std::string& expected);
    DWORD protection = 0; // the protection of the text's first byte, when the case is about it
};

void PrintTo(const Placement& p, std::ostream* os) {
    *os << p.label;
}

// An unterminated text that runs to the end of its last readable page, followed by a page of `protection`.
const char* UpToThePageEnd(Memory& memory, std::string& expected, std::size_t length, DWORD protection) {
    char* pages = memory.Pages(2);
    if (pages == nullptr) {
        return nullptr;
    }
    Fill(pages, kPage);
    Memory::Protect(pages + kPage, protection);
    Memory::Watch(pages + kPage);
    expected = std::string(pages + kPage - length, length);
    return pages + kPage - length;
}

// A text whose zero lies in the last of the pages, each page of its own protection.
const char* AcrossPages(Memory& memory, std::string& expected, const std::vector<DWORD>& protections) {
    const std::size_t count = protections.size();
    char* pages = memory.Pages(count + 1);
    if (pages == nullptr) {
        return nullptr;
    }
    const std::size_t start = kPage - 100, end = (count - 1) * kPage + 50;
    Fill(pages + start, end - start);
    for (std::size_t i = 0; i < count; ++i) {
        Memory::Protect(pages + i * kPage, protections[i]);
    }
    // Whatever lies beyond the zero stays untouched.
    Memory::Protect(pages + count * kPage, PAGE_NOACCESS);
    Memory::Watch(pages + count * kPage);
    expected = std::string(pages + start, end - start);
    return pages + start;
}

const Placement kPlacements[] = {
    {"UnterminatedUpToANoAccessPage",
     [](Memory& m, std::string& e) { return UpToThePageEnd(m, e, 300, PAGE_NOACCESS); }},
    {"UnterminatedWholePageBeforeANoAccessPage",
     [](Memory& m, std::string& e) { return UpToThePageEnd(m, e, kPage, PAGE_NOACCESS); }},
    {"UnterminatedUpToAGuardPage",
     [](Memory& m, std::string& e) { return UpToThePageEnd(m, e, 300, PAGE_READWRITE | PAGE_GUARD); }},
    {"UnterminatedUpToReservedMemory",
     [](Memory& m, std::string& e) -> const char* {
         char* pages = m.Pages(2, false);
         if (pages == nullptr) {
             return nullptr;
         }
         Fill(pages, kPage);
         Memory::Watch(pages + kPage);
         e = std::string(pages + kPage - 300, 300);
         return pages + kPage - 300;
     }},
    {"AcrossAReadWriteAndAReadOnlyRegion",
     [](Memory& m, std::string& e) {
         return AcrossPages(m, e, {PAGE_READWRITE, PAGE_READONLY});
     }},
    {"AcrossFourRegionsOfDifferentProtection",
     [](Memory& m, std::string& e) {
         return AcrossPages(m, e, {PAGE_READWRITE, PAGE_READONLY, PAGE_EXECUTE_READ, PAGE_EXECUTE_READWRITE});
     }},
    // Each region is looked at for what is left of the reach, not for the whole reach again.
    {"UnterminatedAcrossRegionsPastTheReach",
     [](Memory& m, std::string& e) -> const char* {
         constexpr std::size_t kReachPages = kHostStringReach / kPage;
         char* pages = m.Pages(kReachPages + 4);
         if (pages == nullptr) {
             return nullptr;
         }
         Fill(pages, (kReachPages + 3) * kPage);
         DWORD old = 0;
         VirtualProtect(pages + kReachPages / 2 * kPage, (kReachPages / 2 + 3) * kPage, PAGE_READONLY, &old);
         Memory::Protect(pages + (kReachPages + 3) * kPage, PAGE_NOACCESS);
         Memory::Watch(pages + (kReachPages + 3) * kPage);
         e = std::string(pages, kHostStringReach);
         return pages;
     }},
    {"InsideALargerGlobalBlock",
     [](Memory& m, std::string& e) -> const char* {
         char* block = m.Global(GMEM_FIXED, 1000);
         if (block == nullptr) {
             return nullptr;
         }
         Fill(block, 1000);
         block[100 + 57] = '\0';
         e = std::string(block + 100, 57);
         return block + 100;
     }},
    {"InALockedMoveableGlobalBlock",
     [](Memory& m, std::string& e) {
         e = "Moveable, locked for the run";
         return Put(m.Global(GMEM_MOVEABLE, e.size() + 1), e);
     }},
    {"InStaticData",
     [](Memory&, std::string& e) {
         e = kStaticText;
         return kStaticText;
     }},
    {"OnTheStack",
     [](Memory& m, std::string& e) {
         e = "A text in a buffer on the host's stack";
         return Put(m.Stack(), e);
     }},
    {"InAProcessHeapBlock",
     [](Memory& m, std::string& e) {
         e = PatternText(200);
         return Put(m.ProcessHeap(e.size() + 1), e);
     }},
    {"InAPrivateHeapBlock",
     [](Memory& m, std::string& e) {
         e = PatternText(5000);
         return Put(m.PrivateHeap(e.size() + 1), e);
     }},
    {"InACopyOnWriteView",
     [](Memory& m, std::string& e) -> const char* {
         e = "A caption in a copy-on-write view of a section";
         char* view = m.CopyOnWriteView(1, e, 64);
         return view != nullptr ? view + 64 : nullptr;
     },
     PAGE_WRITECOPY},
    {"AcrossACopyOnWriteAndAReadOnlyPageOfAView",
     [](Memory& m, std::string& e) -> const char* {
         e = PatternText(300);
         char* view = m.CopyOnWriteView(2, e, kPage - 100);
         if (view != nullptr) {
             Memory::Protect(view + kPage, PAGE_READONLY);
         }
         return view != nullptr ? view + kPage - 100 : nullptr;
     },
     PAGE_WRITECOPY},
    {"InAnExecutableCopyOnWriteView",
     [](Memory& m, std::string& e) -> const char* {
         e = "A caption in a copy-on-write view that may also be run";
         char* view = m.CopyOnWriteView(1, e, 64, true);
         return view != nullptr ? view + 64 : nullptr;
     },
     PAGE_EXECUTE_WRITECOPY},
    {"InANeverWrittenPageOfAnImagesData",
     [](Memory&, std::string& e) -> const char* {
         e = g_neverWrittenData;
         return g_neverWrittenData;
     },
     PAGE_WRITECOPY},
    {"OnAnExecuteReadPage",
     [](Memory& m, std::string& e) -> const char* {
         char* pages = m.Pages(1);
         e = "A caption on a page that may be run and read but not written";
         Put(pages, e);
         Memory::Protect(pages, PAGE_EXECUTE_READ);
         return pages;
     },
     PAGE_EXECUTE_READ},
    {"AcrossAnExecuteReadAndAReadWriteRegion",
     [](Memory& m, std::string& e) {
         return AcrossPages(m, e, {PAGE_EXECUTE_READ, PAGE_READWRITE});
     },
     PAGE_EXECUTE_READ},
};

testing::AssertionResult ReadsAs(const std::optional<std::string>& got, const std::string& want) {
    if (!got.has_value()) {
        return testing::AssertionFailure() << "the plug-in passed a null pointer";
    }
    if (*got == want) {
        return testing::AssertionSuccess();
    }
    const auto at = std::mismatch(got->begin(), got->end(), want.begin(), want.end()).first - got->begin();
    return testing::AssertionFailure() << "read " << got->size() << " bytes where " << want.size()
                                       << " were expected; they differ from byte " << at;
}

class HostTextBounds : public PluginSession {
  protected:
    void SetUp() override {
        PluginSession::SetUp();
        g_watched.clear();
        g_faults = 0;
        handler_ = AddVectoredExceptionHandler(1, CatchReadOfWatchedPage);
        ASSERT_TRUE(standin::InstallBoxSeam(plugin.module, IDOK));
    }
    void TearDown() override {
        RemoveVectoredExceptionHandler(handler_);
        g_watched.clear();
        PluginSession::TearDown();
    }

    // One run with `text` in the caption and the text slot; the block is the test's, not the host's.
    void Run(const char* text) {
        standin::Slot slots[5] = {const_cast<char*>(text), const_cast<char*>(text), nullptr, nullptr,
                                  nullptr};
        EXPECT_EQ(plugin.execAction(1, slots), 1);
    }

    void* handler_ = nullptr;
};

class HostTextPlacement : public HostTextBounds, public testing::WithParamInterface<Placement> {};

TEST_P(HostTextPlacement, ReadsUpToTheZeroOrTheLastReadableByteAndNoFurther) {
    char stack[kStackRoom];
    Memory memory(stack);
    std::string expected;
    const char* text = GetParam().place(memory, expected);
    ASSERT_NE(text, nullptr) << "no memory for the case";
    if (GetParam().protection != 0) {
        ASSERT_EQ(ProtectionOf(text), GetParam().protection) << "the text is not where the case puts it";
    }

    Run(text);

    EXPECT_EQ(g_faults, 0) << "the plug-in read memory beyond the text that cannot be read";
    for (const WatchedPage& watched : g_watched) {
        EXPECT_EQ(ProtectionOf(watched.page), watched.protection) << "a page beyond the text was touched";
    }
    ASSERT_EQ(standin::BoxCalls().size(), 1u);
    EXPECT_TRUE(ReadsAs(standin::BoxCalls()[0].caption, expected)) << "caption";
    EXPECT_TRUE(ReadsAs(standin::BoxCalls()[0].text, expected)) << "text";
}

INSTANTIATE_TEST_SUITE_P(Placements, HostTextPlacement, testing::ValuesIn(kPlacements),
                         [](const testing::TestParamInfo<Placement>& info) { return info.param.label; });

SIZE_T g_globalSizeAnswer = 0;

SIZE_T WINAPI NonsenseGlobalSize(HGLOBAL) {
    return g_globalSizeAnswer;
}

// Whatever the heap would say about an address, the text is what lies there up to its zero. A plug-in that
// does not ask the heap (no GlobalSize import) cannot be misled by it.
TEST_F(HostTextBounds, WhatGlobalSizeAnswersDoesNotCutTheText) {
    void* previous = standin::PatchImport(plugin.module, "KERNEL32.dll", "GlobalSize",
                                          reinterpret_cast<void*>(NonsenseGlobalSize));
    const std::string caption = "Backup finished", message = "Fourteen files were copied to the archive.";
    standin::Slot given = standin::NewSlot(caption);
    const std::string inside = "x" + message;
    standin::Slot larger = standin::NewSlot(inside);

    for (const SIZE_T answer : {SIZE_T{1}, SIZE_T{4}}) {
        g_globalSizeAnswer = answer;
        standin::Slot slots[5] = {given, larger + 1, nullptr, nullptr, nullptr};
        EXPECT_EQ(plugin.execAction(1, slots), 1);
    }
    if (previous != nullptr) {
        standin::PatchImport(plugin.module, "KERNEL32.dll", "GlobalSize", previous);
    }
    standin::FreeSlot(given);
    standin::FreeSlot(larger);

    ASSERT_EQ(standin::BoxCalls().size(), 2u);
    for (const standin::BoxCall& call : standin::BoxCalls()) {
        EXPECT_TRUE(ReadsAs(call.caption, caption)) << "caption";
        EXPECT_TRUE(ReadsAs(call.text, message)) << "text";
    }
    EXPECT_EQ(previous, nullptr) << "the plug-in imports GlobalSize";
}

} // namespace

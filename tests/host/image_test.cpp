// The shape of the built Parvex.dll: small, and with every protection a loader gives a DLL that asks for
// it, whatever was done to make it small.
#include "standin/pe_image.h"
#include "standin/standin_host.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 51 blocks of 512 bytes: the resources, the code and the tables, with room for what comes.
constexpr unsigned long long kLargestDll = 26112;

class Image : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(standin::LoadPlugin(path, plugin, error)) << error;
    }
    void TearDown() override { standin::UnloadPlugin(plugin); }
    const std::string path = standin::PathBesideExecutable("Parvex.dll");
    standin::Plugin plugin;
};

TEST_F(Image, FileStaysWithinItsSize) {
    WIN32_FILE_ATTRIBUTE_DATA file{};
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &file)) << path;
    const unsigned long long size =
        (static_cast<unsigned long long>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
    EXPECT_LE(size, kLargestDll);
}

std::string SectionName(const IMAGE_SECTION_HEADER& section) {
    return std::string(reinterpret_cast<const char*>(section.Name),
                       strnlen(reinterpret_cast<const char*>(section.Name), IMAGE_SIZEOF_SHORT_NAME));
}

// No layout trick that a loader rejects or that weakens what it protects: relocatable for ASLR, data not
// executable, the usual alignments, constants in a section that cannot run.
TEST_F(Image, KeepsTheLoadersProtections) {
    const IMAGE_NT_HEADERS& headers = standin::NtHeaders(plugin.module);
    const IMAGE_OPTIONAL_HEADER& optional = headers.OptionalHeader;
    const IMAGE_DATA_DIRECTORY& relocations = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];

    std::vector<std::string> executable;
    std::vector<std::string> writableCode;
    bool constants = false;
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(&headers);
    for (WORD i = 0; i < headers.FileHeader.NumberOfSections; ++i) {
        const IMAGE_SECTION_HEADER& section = sections[i];
        const DWORD flags = section.Characteristics;
        if (flags & IMAGE_SCN_MEM_EXECUTE) {
            executable.push_back(SectionName(section));
            if (flags & IMAGE_SCN_MEM_WRITE) {
                writableCode.push_back(SectionName(section));
            }
        }
        constants = constants || (SectionName(section) == ".rdata" && !(flags & IMAGE_SCN_MEM_EXECUTE) &&
                                  !(flags & IMAGE_SCN_MEM_WRITE));
    }

    const struct {
        const char* what;
        bool holds;
    } checks[] = {
        {"ASLR: DYNAMIC_BASE", (optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE) != 0},
        {"DEP: NX_COMPAT", (optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT) != 0},
        {"relocations kept", !(headers.FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED)},
        {"a relocation table", relocations.VirtualAddress != 0 && relocations.Size != 0},
        {"file alignment of at least 512", optional.FileAlignment >= 512},
        {"sections aligned to a page", optional.SectionAlignment >= 4096},
        {"only .text executable", executable == std::vector<std::string>{".text"}},
        {"no writable code", writableCode.empty()},
        {"constants in a read-only .rdata that cannot run", constants},
    };
    for (const auto& check : checks) {
        EXPECT_TRUE(check.holds) << check.what;
    }
}

} // namespace

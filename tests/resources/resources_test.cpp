// Checks the resources that end up inside the built Parvex.dll, which lies beside this test program.
#include "resources/background_colours.h"

#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace {

// The members run red, green, blue, while the bitmaps store blue first, so whoever fills one from
// a bitmap reads the offsets in the order 2, 1, 0.
struct Rgb {
    std::uint8_t r, g, b;
};

bool operator==(Rgb a, Rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

std::ostream& operator<<(std::ostream& out, Rgb c) {
    // Without the casts the stream would print each uint8_t as a character instead of a number.
    return out << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

std::string PluginPath() {
    char buffer[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, length);
    // Keeping everything up to and including the last separator turns "C:\t\a.exe" into "C:\t\".
    // With no separator, npos + 1 wraps to 0 and the bare file name is left.
    return path.substr(0, path.find_last_of("\\/") + 1) + "Parvex.dll";
}

// The raw bytes of one resource, or an empty view if it is missing.
std::string_view ResourceBytes(HMODULE module, HRSRC found) {
    // Callers pass the result of FindResource straight in, so a missing resource arrives as null
    // and comes out as an empty view, which their size checks then report.
    if (found == nullptr) {
        return {};
    }
    HGLOBAL loaded = LoadResource(module, found);
    if (loaded == nullptr) {
        return {};
    }
    // The view points into the mapped module and copies nothing. It needs no freeing, but must not
    // be used after TearDownTestSuite has unloaded the module.
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
}

// Copying with memcpy allows any offset, such as the icon entry at 6, without alignment trouble.
// Nothing checks the bounds here, so callers must assert the size of the bytes first.
template <typename T> T ReadAt(std::string_view bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The module and the version record are loaded once for the whole suite and shared by its tests,
// which only read them.
class ResourcesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_path = PluginPath();
        // As a data file: only the resources are mapped and no code of the plug-in runs.
        s_module = LoadLibraryExA(s_path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        DWORD ignored = 0;
        // The size is 0 when the file has no version record, which leaves the string empty.
        s_version.resize(GetFileVersionInfoSizeA(s_path.c_str(), &ignored));
        if (!s_version.empty() &&
            !GetFileVersionInfoA(s_path.c_str(), 0, s_version.size(), s_version.data())) {
            // A failed read is turned into the same empty string, so the version tests need to
            // check for one condition only.
            s_version.clear();
        }
    }
    static void TearDownTestSuite() {
        if (s_module != nullptr) {
            FreeLibrary(s_module);
            s_module = nullptr;
        }
    }
    // The load itself happens in the suite's set-up; checking it here makes each test fail with
    // the path and skip its body, instead of searching a null module, which would mean the test
    // program itself.
    void SetUp() override { ASSERT_NE(s_module, nullptr) << "cannot load " << s_path; }

    static std::string_view Bitmap(int id) {
        return ResourceBytes(s_module, FindResourceA(s_module, MAKEINTRESOURCEA(id), RT_BITMAP));
    }

    static inline std::string s_path;
    static inline HMODULE s_module = nullptr;
    static inline std::string s_version; // the version record, as GetFileVersionInfoA copies it
};

TEST_F(ResourcesTest, BackgroundHeaderInUsEnglish) {
    // The Ex form asks for the US English copy by name, where the Bitmap helper leaves the choice
    // of language to Windows.
    std::string_view bytes =
        ResourceBytes(s_module, FindResourceExA(s_module, RT_BITMAP, MAKEINTRESOURCEA(1),
                                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)));
    // A 40-byte header, then 32 rows of 32 pixels at 3 bytes. A row takes 96 bytes, already a
    // multiple of 4, so no padding is added. A bitmap resource has no file header in front.
    ASSERT_EQ(bytes.size(), 40u + 3072u);
    auto header = ReadAt<BITMAPINFOHEADER>(bytes, 0);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 32);
    EXPECT_EQ(header.biHeight, 32);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(header.biSizeImage, 3072u);
    EXPECT_EQ(header.biXPelsPerMeter, 3780);
    EXPECT_EQ(header.biYPelsPerMeter, 3780);
    EXPECT_EQ(header.biClrUsed, 0u);
    EXPECT_EQ(header.biClrImportant, 0u);
}

TEST_F(ResourcesTest, BackgroundPixelsAreTheGradientInEveryRow) {
    std::string_view bytes = Bitmap(1);
    ASSERT_EQ(bytes.size(), 40u + 3072u);
    for (int row = 0; row < 32; ++row) {
        for (int column = 0; column < 32; ++column) {
            // Row 1, column 2 starts at 40 + 96 + 6 = 142, with its red at 144. Rows are stored
            // from the bottom up, but as all of them must be equal their order does not matter.
            std::size_t at = 40 + row * 96 + column * 3; // stored blue, green, red
            const BackgroundColour& colour = kBackgroundColumns[column];
            Rgb expected{colour.red, colour.green, colour.blue};
            Rgb actual{ReadAt<std::uint8_t>(bytes, at + 2), ReadAt<std::uint8_t>(bytes, at + 1),
                       ReadAt<std::uint8_t>(bytes, at)};
            ASSERT_EQ(actual, expected) << "row " << row << " column " << column;
        }
    }
}

// Bitmaps 2 and 3 are 24x24 at 32 bits per pixel, stored blue, green, red, unused; y counts from the top.
Rgb GearPixel(std::string_view bytes, int x, int y) {
    // A positive height means the bottom row comes first, so y is turned over: (0, 23) lies at 40,
    // right after the header, and (0, 0) at 40 + 23 * 24 * 4 = 2248.
    std::size_t at = 40 + ((23 - y) * 24 + x) * 4;
    return {ReadAt<std::uint8_t>(bytes, at + 2), ReadAt<std::uint8_t>(bytes, at + 1),
            ReadAt<std::uint8_t>(bytes, at)};
}

TEST_F(ResourcesTest, GearBitmapsHaveTheirSizeAndDepth) {
    for (int id : {2, 3}) {
        SCOPED_TRACE(id);
        std::string_view bytes = Bitmap(id);
        ASSERT_EQ(bytes.size(), 40u + 24u * 24u * 4u);
        auto header = ReadAt<BITMAPINFOHEADER>(bytes, 0);
        EXPECT_EQ(header.biSize, 40u);
        EXPECT_EQ(header.biWidth, 24);
        EXPECT_EQ(header.biHeight, 24);
        EXPECT_EQ(header.biPlanes, 1);
        EXPECT_EQ(header.biBitCount, 32);
        EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
        EXPECT_EQ(header.biClrUsed, 0u);
    }
}

TEST_F(ResourcesTest, PlainGearIsGreyOnGreyWithAHole) {
    std::string_view bytes = Bitmap(2);
    ASSERT_EQ(bytes.size(), 40u + 24u * 24u * 4u);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            Rgb pixel = GearPixel(bytes, x, y);
            ASSERT_TRUE(pixel.r == pixel.g && pixel.g == pixel.b)
                << pixel << " is not grey at (" << x << "," << y << ")";
        }
    }
    // The corner gives the ground colour. The middle must match it, and the point five pixels to
    // the right of the middle must lie on the wheel. Comparing red alone is enough, since every
    // pixel was just found to be grey.
    Rgb ground = GearPixel(bytes, 0, 0);
    EXPECT_EQ(GearPixel(bytes, 12, 12), ground) << "no hole in the middle";
    EXPECT_LT(int(GearPixel(bytes, 17, 12).r), int(ground.r)) << "the wheel should be darker than the ground";
}

TEST_F(ResourcesTest, FramedGearIsThePlainGearInsideABlueFrame) {
    std::string_view plain = Bitmap(2);
    std::string_view framed = Bitmap(3);
    ASSERT_EQ(plain.size(), 40u + 24u * 24u * 4u);
    ASSERT_EQ(framed.size(), plain.size());
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 24; ++x) {
            Rgb a = GearPixel(plain, x, y);
            Rgb b = GearPixel(framed, x, y);
            // The outermost ring is frame in any case; inside the second ring only the gear may show.
            if (x == 0 || y == 0 || x == 23 || y == 23) {
                ASSERT_FALSE(a == b) << "no frame at (" << x << "," << y << ")";
                ASSERT_GT(int(b.b), int(b.r)) << b << " is not light blue at (" << x << "," << y << ")";
            } else if (x >= 2 && y >= 2 && x <= 21 && y <= 21) {
                ASSERT_EQ(a, b) << "gear differs at (" << x << "," << y << ")";
            }
        }
    }
}

#pragma pack(push, 2)
// Packing to 2 bytes keeps the entry at 4 + 4 + 4 + 2 = 14 bytes. By default the DWORD would round
// it up to 16, and the size check on the group would fail.
struct GroupIconEntry {
    BYTE width, height, colourCount, reserved;
    WORD planes, bitCount;
    DWORD bytesInRes;
    WORD id;
};
#pragma pack(pop)

TEST_F(ResourcesTest, IconGroupHoldsTheIconAtItsSizeAndPalette) {
    std::string_view group = ResourceBytes(s_module, FindResourceA(s_module, "ICON1", RT_GROUP_ICON));
    ASSERT_EQ(group.size(), 6u + sizeof(GroupIconEntry));
    EXPECT_EQ(ReadAt<WORD>(group, 0), 0); // reserved
    EXPECT_EQ(ReadAt<WORD>(group, 2), 1); // icons, not cursors
    // Only one entry is read below, so the count must be exactly one.
    ASSERT_EQ(ReadAt<WORD>(group, 4), 1);
    auto entry = ReadAt<GroupIconEntry>(group, 6);
    EXPECT_EQ(entry.width, 32);
    EXPECT_EQ(entry.height, 32);
    EXPECT_EQ(entry.colourCount, 0); // 0 with 8 bits per pixel means 256 colours
    EXPECT_EQ(entry.planes, 1);
    EXPECT_EQ(entry.bitCount, 8);

    // The image itself: a DIB whose height counts both the colour and the transparency mask.
    std::string_view image =
        ResourceBytes(s_module, FindResourceA(s_module, MAKEINTRESOURCEA(entry.id), RT_ICON));
    ASSERT_EQ(image.size(), entry.bytesInRes);
    // Header 40, palette 1024, one byte per pixel 1024, and a mask of one bit per pixel, 4 bytes
    // in each of 32 rows, 128: 2216 bytes in all.
    ASSERT_EQ(image.size(), 40u + 256u * 4u + 32u * 32u + 32u * 4u);
    auto header = ReadAt<BITMAPINFOHEADER>(image, 0);
    EXPECT_EQ(header.biWidth, 32);
    EXPECT_EQ(header.biHeight, 64);
    EXPECT_EQ(header.biBitCount, 8);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));

    // The function takes a pointer to non-const bytes, hence the const_cast. TRUE asks for an icon
    // rather than a cursor, and 0x00030000 is the format version the API documents.
    HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                          static_cast<DWORD>(image.size()), TRUE, 0x00030000, 32, 32, 0);
    ASSERT_NE(icon, nullptr) << "Windows does not accept the icon image";
    // The icon was created without LR_SHARED, so it belongs to the test and has to be destroyed.
    DestroyIcon(icon);
}

TEST_F(ResourcesTest, FileAndProductVersionAreTheProjects) {
    ASSERT_FALSE(s_version.empty()) << "no version record";
    void* value = nullptr;
    UINT length = 0;
    // The path "\\" selects the fixed part of the record. The pointer that comes back leads into
    // s_version, so it is not freed and the string must not change while it is in use.
    ASSERT_TRUE(VerQueryValueA(s_version.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    auto info = *static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
    // The high word is the major and the low word the minor number, so 0x00010000 is 1.0; the LS
    // half holds the last two numbers, both 0.
    EXPECT_EQ(info.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(info.dwFileVersionLS, 0u);
    EXPECT_EQ(info.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(info.dwProductVersionLS, 0u);
    EXPECT_EQ(info.dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(ResourcesTest, VersionTextsUnderTheDeclaredTranslation) {
    ASSERT_FALSE(s_version.empty()) << "no version record";
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(s_version.data(), "\\VarFileInfo\\Translation", &value, &length));
    // The value is a list of pairs of language and code page, two WORDs each. Four bytes are the
    // least that makes reading the first pair valid.
    ASSERT_GE(length, 4u);
    auto language = static_cast<const WORD*>(value)[0];
    auto codePage = static_cast<const WORD*>(value)[1];
    EXPECT_EQ(language, 0x0409);
    char block[32];
    // The texts are looked up under the pair the record itself declares: with code page 1252 the
    // path would be \StringFileInfo\040904E4\. It always takes 25 characters and a zero, which
    // fits the 32 bytes.
    wsprintfA(block, "\\StringFileInfo\\%04X%04X\\", language, codePage);

    const struct {
        const char* name;
        std::string_view text;
    } fields[] = {
        {"CompanyName", "Malverd"},
        {"FileDescription", "Parvex: programmable alert box with time-out for NeoBook"},
        {"FileVersion", "1.0.0.0"},
        {"InternalName", "Parvex"},
        {"LegalCopyright", "Copyright (C) 2026 Malverd"},
        {"OriginalFilename", "Parvex.dll"},
        {"ProductName", "Parvex"},
        {"ProductVersion", "1.0.0.0"},
    };
    for (const auto& field : fields) {
        SCOPED_TRACE(field.name);
        std::string query = std::string(block) + field.name;
        char* text = nullptr;
        // This has to be an assertion that ends the test: after a failed query the text pointer
        // would still be null when it is read below.
        ASSERT_TRUE(
            VerQueryValueA(s_version.data(), query.c_str(), reinterpret_cast<void**>(&text), &length));
        EXPECT_EQ(std::string_view(text), field.text);
    }
}

} // namespace

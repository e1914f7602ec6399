// Every maker of a GDI object is watched: each one that gdi32 exports, and the user32 ones that load or
// make bitmaps and icons, through a small module (gdi_makers.dll) that makes one object with each and lets
// go of it again. The list is checked against gdi32's own exports, so that a maker that no stand-in covers
// (a font from CreateFontIndirectA, leaking unseen) cannot hide.
#include "standin/import_watch.h"
#include "standin/pe_image.h"
#include "standin/standin_host.h"

#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

namespace {

struct Maker {
    int kind; // gdi_makers.dll's number for it
    const char* maker;
    const char* said;
};

void PrintTo(const Maker& m, std::ostream* out) {
    *out << m.maker;
}

const std::vector<Maker> kMakers = {
    {0, "CreateSolidBrush", "a brush"},
    {1, "CreateHatchBrush", "a brush"},
    {2, "CreatePatternBrush", "a brush"},
    {3, "CreateBrushIndirect", "a brush"},
    {4, "CreateDIBPatternBrush", "a brush"},
    {5, "CreateDIBPatternBrushPt", "a brush"},
    {6, "CreatePen", "a pen"},
    {7, "CreatePenIndirect", "a pen"},
    {8, "ExtCreatePen", "a pen"},
    {9, "CreateFontA", "a font"},
    {10, "CreateFontW", "a font"},
    {11, "CreateFontIndirectA", "a font"},
    {12, "CreateFontIndirectW", "a font"},
    {13, "CreateFontIndirectExA", "a font"},
    {14, "CreateFontIndirectExW", "a font"},
    {15, "CreateBitmap", "a bitmap"},
    {16, "CreateBitmapIndirect", "a bitmap"},
    {17, "CreateCompatibleBitmap", "a bitmap"},
    {18, "CreateDiscardableBitmap", "a bitmap"},
    {19, "CreateDIBSection", "a bitmap"},
    {20, "CreateDIBitmap", "a bitmap"},
    {21, "CreateRectRgn", "a region"},
    {22, "CreateRectRgnIndirect", "a region"},
    {23, "CreateEllipticRgn", "a region"},
    {24, "CreateEllipticRgnIndirect", "a region"},
    {25, "CreateRoundRectRgn", "a region"},
    {26, "CreatePolygonRgn", "a region"},
    {27, "CreatePolyPolygonRgn", "a region"},
    {28, "ExtCreateRegion", "a region"},
    {29, "PathToRegion", "a region"},
    {30, "CreatePalette", "a palette"},
    {31, "CreateHalftonePalette", "a palette"},
    {32, "CreateCompatibleDC", "a device context"},
    {33, "CreateDCA", "a device context"},
    {34, "CreateDCW", "a device context"},
    {35, "CreateICA", "a device context"},
    {36, "CreateICW", "a device context"},
    {37, "CreateColorSpaceA", "a color space"},
    {38, "CreateColorSpaceW", "a color space"},
    {39, "CreateEnhMetaFileA", "a metafile's device context"},
    {40, "CreateEnhMetaFileW", "a metafile's device context"},
    {41, "CreateMetaFileA", "a metafile's device context"},
    {42, "CreateMetaFileW", "a metafile's device context"},
    {43, "CloseEnhMetaFile", "an enhanced metafile"},
    {44, "CloseMetaFile", "a metafile"},
    {45, "CopyEnhMetaFileA", "an enhanced metafile"},
    {46, "CopyEnhMetaFileW", "an enhanced metafile"},
    {47, "SetEnhMetaFileBits", "an enhanced metafile"},
    {48, "SetWinMetaFileBits", "an enhanced metafile"},
    {49, "CopyMetaFileA", "a metafile"},
    {50, "CopyMetaFileW", "a metafile"},
    {51, "SetMetaFileBitsEx", "a metafile"},
    {52, "GetEnhMetaFileA", "an enhanced metafile"},
    {53, "GetEnhMetaFileW", "an enhanced metafile"},
    {54, "GetMetaFileA", "a metafile"},
    {55, "GetMetaFileW", "a metafile"},
    {56, "LoadBitmapA", "a bitmap"},
    {57, "LoadBitmapW", "a bitmap"},
    {58, "LoadImageA", "a bitmap"},
    {59, "LoadImageW", "a bitmap"},
    {60, "CreateIconIndirect", "an icon"},
    {61, "CopyIcon", "an icon"},
};

class GdiMakers : public testing::TestWithParam<Maker> {
  protected:
    void SetUp() override {
        module_ = LoadLibraryA(standin::PathBesideExecutable("gdi_makers.dll").c_str());
        ASSERT_NE(module_, nullptr);
        make_ = reinterpret_cast<HANDLE (*)(int)>(reinterpret_cast<void*>(GetProcAddress(module_, "Make")));
        let_ =
            reinterpret_cast<BOOL (*)(int, HANDLE)>(reinterpret_cast<void*>(GetProcAddress(module_, "Let")));
        ASSERT_NE(let_, nullptr);
        watch_.emplace(module_);
    }
    void TearDown() override {
        watch_.reset();
        FreeLibrary(module_);
    }

    HMODULE module_ = nullptr;
    HANDLE (*make_)(int) = nullptr;
    BOOL (*let_)(int, HANDLE) = nullptr;
    std::optional<standin::ImportWatch> watch_;
};

TEST_P(GdiMakers, AnObjectIsLiveFromItsMakerUntilItIsLetGo) {
    const Maker& m = GetParam();
    HANDLE object = make_(m.kind);
    if (object == nullptr) {
        // Wine makes no color spaces: the failed call still came through the stand-in.
        const std::vector<standin::ImportCall> made = watch_->Calls(standin::kGdi, 'a');
        ASSERT_FALSE(made.empty()) << m.maker << " failed and is not watched";
        EXPECT_STREQ(made.back().import, m.maker);
        EXPECT_EQ(made.back().object, nullptr);
        EXPECT_TRUE(watch_->Live(standin::kEverything).empty());
        return;
    }
    const std::vector<standin::MadeObject> live = watch_->Live(standin::kEverything);
    ASSERT_EQ(live.size(), 1u) << m.maker << " is not watched, or more is left";
    EXPECT_EQ(live[0].family, standin::kGdi);
    EXPECT_EQ(live[0].object, object);
    EXPECT_STREQ(live[0].maker, m.maker);
    EXPECT_STREQ(live[0].kind, m.said);
    EXPECT_EQ(watch_->Place(live[0].caller).rfind("RVA 0x", 0), 0u);
    EXPECT_TRUE(let_(m.kind, object));
    EXPECT_TRUE(watch_->Live(standin::kEverything).empty()) << watch_->Describe(watch_->Live()[0]);
}

INSTANTIATE_TEST_SUITE_P(Each, GdiMakers, testing::ValuesIn(kMakers),
                         [](const testing::TestParamInfo<Maker>& info) {
                             return std::string(info.param.maker);
                         });

// What gdi32 exports that makes an object its caller owns: each is one of the watched makers above.
TEST(GdiExports, EveryMakerOfAnObjectThatGdi32ExportsIsWatched) {
    const std::regex makes("(Ext)?Create.*|PathToRegion|Close(Enh)?MetaFile|Copy(Enh)?MetaFile[AW]|"
                           "Get(Enh)?MetaFile[AW]|Set(Enh|Win)?MetaFileBits(Ex)?");
    // Names of that form that make no object: a font resource file written to disk.
    const std::set<std::string> noObject = {"CreateScalableFontResourceA", "CreateScalableFontResourceW"};
    std::set<std::string> watched;
    for (const Maker& m : kMakers) {
        watched.insert(m.maker);
    }
    const standin::ExportTable exports = standin::ReadExports(LoadLibraryA("gdi32.dll"));
    ASSERT_GT(exports.names.size(), 100u);
    std::vector<std::string> unwatched;
    std::size_t makers = 0;
    for (const standin::ExportedName& exported : exports.names) {
        if (!std::regex_match(exported.name, makes) || noObject.count(exported.name) != 0) {
            continue;
        }
        ++makers;
        if (watched.count(exported.name) == 0) {
            unwatched.push_back(exported.name);
        }
    }
    EXPECT_EQ(unwatched, std::vector<std::string>{});
    EXPECT_GT(makers, 40u);
}

} // namespace

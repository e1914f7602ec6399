// A module that makes, when asked, one GDI object with each of the makers that the import watch stands in
// for, and lets go of it the way that kind is let go of. Each call is made here, through this module's own
// imports.
#include <cstring>

#include <windows.h>

// Two exported calls work as a pair, joined by a number from 0 to 61. Make fills in a set of
// descriptions, runs the one case the number picks and hands the new object to the caller, who
// then owns it. Let gets the same number back and picks the deleting call from it alone, so a case
// that is added or moved must be matched in Let's ranges. Nothing is kept between calls. The small
// helpers supply a packed bitmap and empty metafiles as raw material for the makers that need one.
#define EXPORT extern "C" __declspec(dllexport)

namespace {

// A 1 by 1 monochrome device-independent bitmap, packed (header, two colours, one row).
struct PackedBitmap {
    // GDI finds the colours and pixels by offset from the header, so these three members must
    // follow each other without gaps: 40 bytes, then 2 colours of 4 bytes, then the row.
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
    // One pixel needs one bit, but a bitmap row is padded to a multiple of 4 bytes.
    DWORD row;
};

// The fields left zero count too: no compression, and a colour count of 0, which at 1 bit per
// pixel means the full table of two.
PackedBitmap Packed() {
    PackedBitmap packed{};
    packed.header.biSize = sizeof packed.header;
    packed.header.biWidth = 1;
    packed.header.biHeight = 1;
    packed.header.biPlanes = 1;
    packed.header.biBitCount = 1;
    return packed;
}

// A metafile's bits, taken from one made here and deleted at once, so that the bits' makers have bits.
HENHMETAFILE EnhMetaFile() {
    // Without a file name the recording stays in memory. Closing it ends the device context and
    // gives the metafile, which the caller has to delete.
    return CloseEnhMetaFile(CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr));
}

// The same for the older format, whose handles need DeleteMetaFile rather than DeleteEnhMetaFile.
HMETAFILE MetaFile() {
    return CloseMetaFile(CreateMetaFileA(nullptr));
}

} // namespace

// Makes an object with maker `kind` (in the order of the test's table); null when it failed.
EXPORT HANDLE Make(int kind) {
    // Borrowed for the makers that take a reference device. The cases below break instead of
    // returning, so that the release at the end is reached.
    HDC screen = GetDC(nullptr);
    HANDLE made = nullptr;
    const POINT triangle[3] = {{0, 0}, {10, 0}, {0, 10}};
    const INT corners[1] = {3};
    const RECT rect = {0, 0, 10, 10};
    // Serves two makers: the indirect brush of case 3 and the geometric pen of case 8, which takes
    // its colour from a brush.
    LOGBRUSH solid = {BS_SOLID, RGB(1, 2, 3), 0};
    LOGFONTA fontA{};
    fontA.lfHeight = 12;
    LOGFONTW fontW{};
    fontW.lfHeight = 12;
    ENUMLOGFONTEXDVA fontExA{};
    fontExA.elfEnumLogfontEx.elfLogFont = fontA;
    ENUMLOGFONTEXDVW fontExW{};
    fontExW.elfEnumLogfontEx.elfLogFont = fontW;
    const PackedBitmap packed = Packed();
    BYTE bits[4] = {};
    BITMAP bitmap = {0, 8, 8, 2, 1, 1, bits};
    // Laid out as a LOGPALETTE with one entry, which is what case 30 casts it to.
    struct {
        WORD version, count;
        PALETTEENTRY entries[1];
    } palette = {0x300, 1, {{1, 2, 3, 0}}};
    LOGCOLORSPACEA spaceA{};
    spaceA.lcsSignature = 0x50534f43; // LCS_SIGNATURE, "PSOC"
    spaceA.lcsVersion = 0x400;
    spaceA.lcsSize = sizeof spaceA;
    spaceA.lcsCSType = 0x73524742; // LCS_sRGB, "sRGB"
    LOGCOLORSPACEW spaceW{};
    spaceW.lcsSignature = 0x50534f43; // LCS_SIGNATURE, "PSOC"
    spaceW.lcsVersion = 0x400;
    // The wide structure is larger, since its file name is made of wchar_t, so each variant has to
    // give its own size.
    spaceW.lcsSize = sizeof spaceW;
    spaceW.lcsCSType = 0x73524742; // LCS_sRGB, "sRGB"
    switch (kind) {
    case 0: made = CreateSolidBrush(RGB(1, 2, 3)); break;
    case 1: made = CreateHatchBrush(HS_CROSS, RGB(1, 2, 3)); break;
    case 2: {
        HBITMAP pattern = CreateBitmap(8, 8, 1, 1, nullptr);
        made = CreatePatternBrush(pattern);
        // The brush does not need the bitmap any more, and the caller never sees it, so it has to
        // go here.
        DeleteObject(pattern);
        break;
    }
    case 3: made = CreateBrushIndirect(&solid); break;
    case 4: {
        // This maker takes a global handle, not a pointer. A moveable block has to be locked to be
        // filled.
        HGLOBAL global = GlobalAlloc(GMEM_MOVEABLE, sizeof packed);
        std::memcpy(GlobalLock(global), &packed, sizeof packed);
        GlobalUnlock(global);
        made = CreateDIBPatternBrush(global, DIB_RGB_COLORS);
        GlobalFree(global);
        break;
    }
    case 5: made = CreateDIBPatternBrushPt(&packed, DIB_RGB_COLORS); break;
    case 6: made = CreatePen(PS_SOLID, 1, RGB(1, 2, 3)); break;
    case 7: {
        // The width is a POINT of which x alone is used: 1 wide.
        LOGPEN pen = {PS_SOLID, {1, 0}, RGB(1, 2, 3)};
        made = CreatePenIndirect(&pen);
        break;
    }
    case 8: made = ExtCreatePen(PS_GEOMETRIC | PS_SOLID, 2, &solid, 0, nullptr); break;
    case 9: made = CreateFontA(12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Tahoma"); break;
    case 10: made = CreateFontW(12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, L"Tahoma"); break;
    case 11: made = CreateFontIndirectA(&fontA); break;
    case 12: made = CreateFontIndirectW(&fontW); break;
    case 13: made = CreateFontIndirectExA(&fontExA); break;
    case 14: made = CreateFontIndirectExW(&fontExW); break;
    case 15: made = CreateBitmap(8, 8, 1, 1, nullptr); break;
    case 16: made = CreateBitmapIndirect(&bitmap); break;
    case 17: made = CreateCompatibleBitmap(screen, 8, 8); break;
    case 18: made = CreateDiscardableBitmap(screen, 8, 8); break;
    case 19: {
        void* pixels = nullptr;
        // With no file mapping given, the system allocates the pixels, and they go when the bitmap
        // is deleted.
        made = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&packed), DIB_RGB_COLORS, &pixels,
                                nullptr, 0);
        break;
    }
    case 20:
        // CBM_INIT has the row copied into the new bitmap. The size, 1 by 1, comes from the
        // header.
        made = CreateDIBitmap(screen, &packed.header, CBM_INIT, &packed.row,
                              reinterpret_cast<const BITMAPINFO*>(&packed), DIB_RGB_COLORS);
        break;
    case 21: made = CreateRectRgn(0, 0, 10, 10); break;
    case 22: made = CreateRectRgnIndirect(&rect); break;
    case 23: made = CreateEllipticRgn(0, 0, 10, 10); break;
    case 24: made = CreateEllipticRgnIndirect(&rect); break;
    case 25: made = CreateRoundRectRgn(0, 0, 10, 10, 2, 2); break;
    case 26: made = CreatePolygonRgn(triangle, 3, ALTERNATE); break;
    // One polygon, whose corner count of 3 takes in the whole triangle.
    case 27: made = CreatePolyPolygonRgn(triangle, corners, 1, ALTERNATE); break;
    case 28: {
        struct {
            RGNDATAHEADER header;
            // One rectangle follows the header, and the same rectangle is its bounds: 32 + 16 = 48
            // bytes in all.
            RECT rects[1];
        } data = {{sizeof(RGNDATAHEADER), RDH_RECTANGLES, 1, sizeof(RECT), rect}, {rect}};
        made = ExtCreateRegion(nullptr, sizeof data, reinterpret_cast<const RGNDATA*>(&data));
        break;
    }
    case 29: {
        HDC memory = CreateCompatibleDC(screen);
        BeginPath(memory);
        // Between BeginPath and EndPath this adds an outline to the path instead of drawing.
        // PathToRegion needs the path ended, and its region outlives the memory context.
        Rectangle(memory, 0, 0, 10, 10);
        EndPath(memory);
        made = PathToRegion(memory);
        DeleteDC(memory);
        break;
    }
    case 30: made = CreatePalette(reinterpret_cast<const LOGPALETTE*>(&palette)); break;
    case 31: made = CreateHalftonePalette(screen); break;
    case 32: made = CreateCompatibleDC(screen); break;
    case 33: made = CreateDCA("DISPLAY", nullptr, nullptr, nullptr); break;
    case 34: made = CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr); break;
    case 35: made = CreateICA("DISPLAY", nullptr, nullptr, nullptr); break;
    case 36: made = CreateICW(L"DISPLAY", nullptr, nullptr, nullptr); break;
    case 37: made = CreateColorSpaceA(&spaceA); break;
    case 38: made = CreateColorSpaceW(&spaceW); break;
    // Cases 39 to 42 give the device context still recording, not a metafile. Let has to close it
    // first.
    case 39: made = CreateEnhMetaFileA(nullptr, nullptr, nullptr, nullptr); break;
    case 40: made = CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr); break;
    case 41: made = CreateMetaFileA(nullptr); break;
    case 42: made = CreateMetaFileW(nullptr); break;
    case 43: made = EnhMetaFile(); break;
    case 44: made = MetaFile(); break;
    case 45:
    case 46:
    case 47:
    case 48: {
        HENHMETAFILE original = EnhMetaFile();
        // Ample for a recording without any drawing, which holds little more than its header and
        // end record.
        BYTE data[4096];
        const UINT size = GetEnhMetaFileBits(original, sizeof data, data);
        made = kind == 45   ? CopyEnhMetaFileA(original, nullptr)
               : kind == 46 ? CopyEnhMetaFileW(original, nullptr)
               : kind == 47 ? SetEnhMetaFileBits(size, data)
                            : nullptr;
        // Case 48 turns old-format bits into an enhanced metafile, so it needs an old metafile as
        // its source, yet its result is deleted as an enhanced one.
        if (kind == 48) {
            HMETAFILE old = MetaFile();
            BYTE oldData[4096];
            const UINT oldSize = GetMetaFileBitsEx(old, sizeof oldData, oldData);
            made = SetWinMetaFileBits(oldSize, oldData, nullptr, nullptr);
            DeleteMetaFile(old);
        }
        DeleteEnhMetaFile(original);
        break;
    }
    case 49:
    case 50:
    case 51: {
        HMETAFILE original = MetaFile();
        BYTE data[4096];
        const UINT size = GetMetaFileBitsEx(original, sizeof data, data);
        // A null file name keeps the copy in memory, apart from the original that is deleted
        // below.
        made = kind == 49   ? CopyMetaFileA(original, nullptr)
               : kind == 50 ? CopyMetaFileW(original, nullptr)
                            : SetMetaFileBitsEx(size, data);
        DeleteMetaFile(original);
        break;
    }
    case 52:
    case 53:
    case 54:
    case 55: {
        // From a file: the metafile is written to one, and read back.
        char folder[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        char path[MAX_PATH];
        // The temporary folder's path already ends in a backslash. The process ID keeps test
        // processes running side by side from sharing a file.
        wsprintfA(path, "%sgdi_makers_%lu.emf", folder, GetCurrentProcessId());
        wchar_t widePath[MAX_PATH];
        MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH);
        if (kind <= 53) {
            HENHMETAFILE original = EnhMetaFile();
            // Copying to a path writes the file. Deleting the returned handle leaves the file on
            // disk for the read below.
            DeleteEnhMetaFile(CopyEnhMetaFileA(original, path));
            DeleteEnhMetaFile(original);
            made = kind == 52 ? GetEnhMetaFileA(path) : GetEnhMetaFileW(widePath);
        } else {
            HMETAFILE original = MetaFile();
            DeleteMetaFile(CopyMetaFileA(original, path));
            DeleteMetaFile(original);
            made = kind == 54 ? GetMetaFileA(path) : GetMetaFileW(widePath);
        }
        DeleteFileA(path);
        break;
    }
    case 56: made = LoadBitmapA(nullptr, MAKEINTRESOURCEA(32754)); break; // OBM_CLOSE
    case 57: made = LoadBitmapW(nullptr, MAKEINTRESOURCEW(32754)); break;
    case 58: made = LoadImageA(nullptr, MAKEINTRESOURCEA(32754), IMAGE_BITMAP, 0, 0, 0); break;
    case 59: made = LoadImageW(nullptr, MAKEINTRESOURCEW(32754), IMAGE_BITMAP, 0, 0, 0); break;
    case 60: {
        HBITMAP mask = CreateBitmap(16, 16, 1, 1, nullptr);
        // TRUE asks for an icon, not a cursor, so the hot spot of 0, 0 is ignored. The icon gets
        // copies of the bitmaps, which is why the mask can be deleted afterwards.
        ICONINFO info = {TRUE, 0, 0, mask, mask};
        made = CreateIconIndirect(&info);
        DeleteObject(mask);
        break;
    }
    case 61: {
        HBITMAP mask = CreateBitmap(16, 16, 1, 1, nullptr);
        ICONINFO info = {TRUE, 0, 0, mask, mask};
        HICON original = CreateIconIndirect(&info);
        made = CopyIcon(original);
        // The copy is an icon of its own, so destroying the first leaves just one for the caller.
        DestroyIcon(original);
        DeleteObject(mask);
        break;
    }
    default: break;
    }
    ReleaseDC(nullptr, screen);
    return made;
}

// Lets go of an object of kind `kind` the way that kind is let go of.
EXPORT BOOL Let(int kind, HANDLE object) {
    // Information contexts (35 and 36) are deleted like device contexts.
    if (kind >= 32 && kind <= 36) {
        return DeleteDC(static_cast<HDC>(object));
    }
    if (kind == 37 || kind == 38) {
        return DeleteColorSpace(static_cast<HCOLORSPACE>(object));
    }
    if (kind == 39 || kind == 40) {
        // Closing turns the recording context into a metafile, and that is what gets deleted.
        return DeleteEnhMetaFile(CloseEnhMetaFile(static_cast<HDC>(object)));
    }
    if (kind == 41 || kind == 42) {
        return DeleteMetaFile(CloseMetaFile(static_cast<HDC>(object)));
    }
    if (kind == 43 || (kind >= 45 && kind <= 48) || kind == 52 || kind == 53) {
        return DeleteEnhMetaFile(static_cast<HENHMETAFILE>(object));
    }
    if (kind == 44 || (kind >= 49 && kind <= 51) || kind == 54 || kind == 55) {
        return DeleteMetaFile(static_cast<HMETAFILE>(object));
    }
    if (kind == 60 || kind == 61) {
        return DestroyIcon(static_cast<HICON>(object));
    }
    // What remains is 0 to 31 and 56 to 59: brushes, pens, fonts, bitmaps, regions and palettes. A
    // number outside the table also ends up here.
    return DeleteObject(object);
}

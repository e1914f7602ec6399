// Records the windows and images a loaded module makes through its own imports (CreateWindowExA,
// CreateDialogIndirectParamA, LoadImageA), so that a test can see afterwards that it left none behind.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace standin {

// One at a time; the imports are put back when it goes.
class HandleWatch {
  public:
    explicit HandleWatch(HMODULE module);
    ~HandleWatch();
    HandleWatch(const HandleWatch&) = delete;
    HandleWatch& operator=(const HandleWatch&) = delete;

    // What is still there of all the module made while watched: windows for which IsWindow holds and
    // bitmaps GDI still knows, each described in a few words.
    std::vector<std::string> Leftovers() const;

  private:
    HMODULE module_;
};

} // namespace standin

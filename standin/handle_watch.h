// Keeps count of the windows and images a loaded module makes and destroys through its own imports
// (CreateWindowExA, CreateDialogIndirectParamA and DestroyWindow; LoadImageA and DeleteObject), so that a
// test can see afterwards that it left none behind. It never asks Windows about a handle the module may
// have let go: handle values are given out again, so an old one may name some other window or bitmap.
#pragma once

#include <cstddef>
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

    // What the module made while watched and has not destroyed, each described in a few words. A window
    // goes with a successful DestroyWindow of it or of the window it was made in (its children and owned
    // windows go with it), an image with a successful DeleteObject.
    std::vector<std::string> Leftovers() const;
    // How many windows and images the module made while watched.
    std::size_t WindowsMade() const;
    std::size_t ImagesMade() const;

  private:
    HMODULE module_;
};

} // namespace standin

// Stands in for user32's MessageBoxTimeoutA inside a loaded plug-in: records each call's arguments and
// answers with a chosen box result, without showing anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

namespace standin {

struct BoxCall {
    HWND owner;
    std::optional<std::string> text;    // nullopt: a null pointer
    std::optional<std::string> caption; // nullopt: a null pointer
    UINT flags;
    DWORD language; // the whole 32-bit argument slot, not only the WORD user32 reads
    DWORD milliseconds;
};

// Gives false, and nothing stands in, when the plug-in does not import MessageBoxTimeoutA by its name.
bool InstallBoxSeam(HMODULE plugin, int boxResult);
void RemoveBoxSeam(HMODULE plugin);

// The seam for the lifetime of the object: the plug-in's own import comes back when it goes, if the plug-in
// is still loaded.
class BoxSeam {
  public:
    BoxSeam(HMODULE plugin, int boxResult)
        : m_plugin(plugin), m_installed(InstallBoxSeam(plugin, boxResult)) {}
    ~BoxSeam();
    BoxSeam(const BoxSeam&) = delete;
    BoxSeam& operator=(const BoxSeam&) = delete;
    bool Installed() const { return m_installed; }

  private:
    HMODULE m_plugin;
    bool m_installed;
};
void SetBoxResult(int boxResult);
const std::vector<BoxCall>& BoxCalls();

} // namespace standin

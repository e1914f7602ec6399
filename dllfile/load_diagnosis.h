// Why a plug-in DLL does not load, in words an author can act on: a file that is no 32-bit DLL, each DLL
// it needs (directly or through another) that the loader cannot find, an entry procedure that refused.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace dllfile {

// Before loading: what keeps the file at `path` from being a 32-bit x86 DLL; empty when nothing does.
std::string ImageProblem(const std::string& path);

// Each function that the DLL at `path`, or a DLL of the author's that it needs, imports from a DLL that
// lacks it, as "X lacks F, which Y imports from it". Windows refuses to load such a DLL; Wine loads it
// and stops at the first call of a missing function.
std::vector<std::string> MissingFunctions(const std::string& path);

// After LoadLibrary of `path` failed with `code`: the reason, naming the DLLs it needs that are missing.
std::string LoadFailure(const std::string& path, DWORD code);

} // namespace dllfile

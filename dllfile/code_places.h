// Where an address in a loaded module's code comes from, for the tool's messages: the function, from the
// DLL's COFF symbols or, in a stripped DLL, the nearest export before it; and the source file and line
// where the DLL carries DWARF line information (MinGW's -g).
#pragma once

#include <string>

namespace dllfile {

// " (in StoreGreeting(char**, int), C:\src\plugin.cpp:115)", " (in _nbExecAction@8+0x12, the nearest
// export: the DLL has no symbols)" or "" when nothing is known. A return address is looked up at the call
// before it. Reads the module's file the first time it is asked about, and keeps what it read.
std::string CodeOrigin(const void* address, bool returnAddress = false);

// Reads the module's symbols now, so that a crash later need not read a file.
void PreloadCodeOrigins(const void* module);

// A symbol as a person writes it: without the leading underscore of a C name, C++ names demangled.
std::string ReadableSymbol(const std::string& symbol);

} // namespace dllfile

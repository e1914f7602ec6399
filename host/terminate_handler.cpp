// The runtime's default terminate handler prints the escaping exception's demangled type to stderr, which
// a host application does not have; the demangler and printf it drags in are a third of the DLL. Defining
// the handler here keeps the runtime's copy out: an exception that escapes still ends the process.
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx

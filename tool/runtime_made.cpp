// What the runtimes linked into a plug-in make for themselves; see runtime_made.h.
#include "tool/runtime_made.h"

#include "dllfile/code_places.h"
#include "dllfile/pe_file.h"

#include <algorithm>
#include <cstring>

namespace parvex_host {

namespace {

// The functions of libgcc, winpthreads, libstdc++ and MinGW's runtime, by how their names begin.
constexpr const char* kRuntimeNames[] = {
    // libgcc: the unwinder, its frame tables and lock, emulated thread-local data
    "_Unwind_", "__register_frame", "__deregister_frame", "__gcc_", "__gthr", "__gthread", "__emutls",
    "emutls_", "init_object", "search_object", "classify_object_over_fdes", "add_fdes", "linear_search_fdes",
    "binary_search_", "frame_heapsort", "frame_downheap", "start_fde_sort", "end_fde_sort", "fde_single_",
    "get_cie_encoding", "uw_", "execute_cfa_program",
    // winpthreads
    "pthread_", "_pthread", "__pthread", "sem_", "pop_pthread_mem", "push_pthread_mem", "mutex_impl",
    "__pth_", "pthr_", "enterOnceObject", "getOnceObject", "leaveOnceObject", "_spin_lite_", "rwl_", "cond_",
    // libstdc++ and the C++ ABI
    "std::", "__gnu_cxx::", "__cxxabiv1::", "__cxa_", "__gxx_", "__gnu_",
    // MinGW's runtime: start-up, thread-local data, the table of exit functions
    "__mingw", "_mingw", "___w64_mingwthr", "__w64_mingwthr", "__dyn_tls", "__tlregdtor", "_pei386",
    "__security_", "_CRT_", "DllMainCRTStartup", "_DllMainCRTStartup", "__DllMainCRTStartup", "__main",
    "__do_global_", "_onexit", "mingw_onexit", "_register_onexit_function", "_initialize_onexit_table",
    "_execute_onexit_table", "__report_error", "_gnu_exception_handler", "pre_c_init", "pre_cpp_init",
    "__dllonexit"};
// The runtimes' own C functions that an author also calls, by their whole names.
constexpr const char* kRuntimeFunctions[] = {"atexit", "_onexit", "at_quick_exit"};
// Functions of theirs that make something for their caller, whose it then is.
constexpr const char* kForCaller[] = {"operator new",     "sem_init",          "sem_open",
                                      "__mingw_aligned_", "__mingw_vasprintf", "__mingw_asprintf",
                                      "__mingw_strndup",  "__mingw_realpath"};

bool StartsWith(const std::string& name, const char* prefix) {
    return name.compare(0, std::strlen(prefix), prefix) == 0;
}

// A symbol as a person writes it, and a stdcall name without its argument bytes.
std::string Readable(const std::string& symbol) {
    std::string name = dllfile::ReadableSymbol(symbol);
    const std::size_t start = symbol.size() > 1 && symbol[0] == '_' ? 1 : 0;
    const bool cplusplus = symbol.compare(start, 2, "_Z") == 0;
    if (const std::size_t at = name.find('@'); !cplusplus && at != std::string::npos) {
        name.erase(at);
    }
    return name;
}

} // namespace

RuntimeMade::RuntimeMade(HMODULE plugin) : base_(reinterpret_cast<const BYTE*>(plugin)) {
    char path[MAX_PATH] = {};
    dllfile::PeFile file;
    if (GetModuleFileNameA(plugin, path, MAX_PATH) == 0 || !dllfile::ReadPeFile(path, file) || !file.isPe) {
        return;
    }
    for (const dllfile::PeSection& section : file.sections) {
        if (section.code) {
            code_.emplace_back(section.rva, section.rva + section.virtualSize);
        }
    }
    // libstdc++'s name for std::exception's type, and the folder of winpthreads' sources in its asserts.
    for (const char* mark : {"St9exception", "winpthreads"}) {
        const std::size_t length = std::strlen(mark);
        carriesRuntime_ = carriesRuntime_ || std::search(file.bytes.begin(), file.bytes.end(), mark,
                                                         mark + length) != file.bytes.end();
    }
    for (const dllfile::PeFunction& function : file.symbols) {
        functions_.push_back({function.rva, Readable(function.name)});
    }
}

bool RuntimeMade::ForItself(const standin::MadeObject& made) const {
    using namespace standin;
    if ((made.family & (kHeaps | kKernel | kLocks | kTls)) == 0 || functions_.empty()) {
        return false;
    }
    // The caller is a return address: the call lies just before it.
    const auto rva = static_cast<uint32_t>(static_cast<const BYTE*>(made.caller) - base_) - 1;
    const std::pair<uint32_t, uint32_t>* section = nullptr;
    for (const auto& code : code_) {
        if (rva >= code.first && rva < code.second) {
            section = &code;
        }
    }
    if (section == nullptr) {
        return false;
    }
    const Function* function = nullptr;
    for (const Function& candidate : functions_) {
        if (candidate.rva > rva) {
            break;
        }
        function = &candidate;
    }
    if (function == nullptr || function->rva < section->first) {
        return false;
    }
    for (const char* maker : kForCaller) {
        if (StartsWith(function->name, maker)) {
            return false;
        }
    }
    for (const char* name : kRuntimeFunctions) {
        if (function->name == name) {
            return true;
        }
    }
    for (const char* prefix : kRuntimeNames) {
        if (StartsWith(function->name, prefix)) {
            return true;
        }
    }
    return false;
}

bool RuntimeMade::Ambiguous(const standin::MadeObject& made) const {
    using namespace standin;
    if (HasSymbols() || !carriesRuntime_) {
        return false;
    }
    if ((made.family & (kHeaps | kLocks | kTls)) != 0) {
        return true;
    }
    const std::string kind = made.kind;
    return made.family == kKernel && (kind == "a semaphore" || kind == "an event" || kind == "a mutex");
}

} // namespace parvex_host

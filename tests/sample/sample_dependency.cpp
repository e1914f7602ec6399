// The DLLs that two variants of the sample plug-in need: sample_absent.dll, which is built where no
// loader looks, and sample_present.dll, which lies beside the plug-in and needs sample_absent.dll itself.
#include <windows.h>

#ifdef SAMPLE_PRESENT
extern "C" __declspec(dllimport) int WINAPI SampleAbsent(int);
extern "C" __declspec(dllexport) int WINAPI SampleDependency(int value) {
    return SampleAbsent(value);
}
#else
extern "C" __declspec(dllexport) int WINAPI SampleAbsent(int value) {
    return value + 1;
}
#endif

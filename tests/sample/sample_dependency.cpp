// The DLLs that variants of the sample plug-in need: sample_absent.dll, which is built where no loader
// looks; sample_present.dll, which lies beside the plug-in and needs sample_absent.dll itself; and
// sample_versioned.dll, beside the plug-in, and a newer one with a function more, built elsewhere, which a
// plug-in is linked with; and sample_middle.dll beside the plug-in, linked with that newer one.
#include <windows.h>

#if defined(SAMPLE_VERSIONED)
extern "C" __declspec(dllexport) int WINAPI SampleDependency(int value) {
    return value;
}
#if SAMPLE_VERSIONED > 1
extern "C" __declspec(dllexport) int WINAPI SampleAdded(int value) {
    return value + 2;
}
#endif
#elif defined(SAMPLE_MIDDLE)
// Beside the plug-in, linked with the newer sample_versioned.dll: the one beside it lacks SampleAdded.
extern "C" __declspec(dllimport) int WINAPI SampleAdded(int);
extern "C" __declspec(dllexport) int WINAPI SampleMiddle(int value) {
    return SampleAdded(value);
}
#elif defined(SAMPLE_PRESENT)
extern "C" __declspec(dllimport) int WINAPI SampleAbsent(int);
extern "C" __declspec(dllexport) int WINAPI SampleDependency(int value) {
    return SampleAbsent(value);
}
#else
extern "C" __declspec(dllexport) int WINAPI SampleAbsent(int value) {
    return value + 1;
}
#endif

/*
 * Reads CPUID leaves 1 and 7 and, when OSXSAVE is set, XCR0, only on the first call to
 * ProcessorFeatures. The result stays cached for the process; on other hosts or compilers every
 * field stays zero.
 */
#include "digest/CpuFeatures.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace {

CpuFeatures ReadFeatures() {
    CpuFeatures features{0, 0, 0};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // A leaf the processor lacks leaves its field at zero, so every feature test on it fails.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
        features.leaf1Ecx = ecx;
    }
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        features.leaf7Ebx = ebx;
    }
    // XGETBV exists only where the OS has turned it on.
    if ((features.leaf1Ecx & CpuidOsxsave) != 0) {
        unsigned xcrLow = 0;
        unsigned xcrHigh = 0;
        __asm__("xgetbv" : "=a"(xcrLow), "=d"(xcrHigh) : "c"(0));
        // Only the low half is kept; the XcrYmm and XcrZmm masks lie within it.
        features.xcr0 = xcrLow;
    }
#endif
    return features;
}

} // namespace

const CpuFeatures& ProcessorFeatures() {
    static const CpuFeatures features = ReadFeatures();
    return features;
}

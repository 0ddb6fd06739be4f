#include "Generic7.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

const ExitStatusName ExitStatusNames[14] = {
    {0, "NORMAL_EXIT"},
    {1, "USER_ABORTED"},
    {2, "INPUT_FILE"},
    {3, "OUTPUT_FILE"},
    {4, "PARAMATER_FILE"},
    {5, "ILLEGAL or INCOMPLETE OPTION"},
    {6, "INSUFFICIENT MEMORY"},
    {7, "OTHER_EXIT"},
    {8, "WRITE_ERROR"},
    {10, "READ_ERROR"},
    {12, "NON_SPECIFIC ERROR"},
    {13, "                                      "},
    {14, "                                      "},
    {15, "                                      "},
};

void ExitProgram(std::int32_t status) {
    std::exit(status);
}

void* AllocBuffer(std::int32_t units) {
    // 2^30 units and more, or a negative count, cannot be a 32-bit byte count.
    constexpr std::int32_t maxUnits = (std::int32_t{1} << 30) - 1;
    void* block = nullptr;
    if (units >= 0 && units <= maxUnits) {
        // malloc(0) may return null; ask for one byte so that a zero-unit block is still distinct.
        const std::size_t bytes = static_cast<std::size_t>(units) << 2;
        block = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (block == nullptr) {
        WriteDiagnostic(NotEnoughMemoryFormat, Generic7SourceName, NotEnoughMemoryLine);
        ExitProgram(ExitNoMemory);
    }
    return block;
}

void WriteDiagnostic(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

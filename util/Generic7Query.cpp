#include "Generic7Query.h"

#include "Generic7.h"
#include "Generic7Units.h"
#include "platform/System.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

volatile std::sig_atomic_t BreakRequested = 0;

namespace {

constexpr const char* UnknownSerialText = "*UNKNOWN*";
constexpr const char* SerialFormat = "%04X-%04X";
constexpr const char* DiskFreeFailedMessage = "can't get disk free space\n";
constexpr const char* HelpFileExtension = ".hlp";
constexpr const char* ElapsedLabel = "\n Elapsed time: ";
constexpr const char* ElapsedFormat = "%d hrs. %d mins. %d secs\n";

constexpr std::size_t RootBytes = 260;
constexpr std::size_t SerialTextBytes = 128;
constexpr std::int32_t HelpPathUnits = 260;
constexpr std::size_t HelpSearchLength = 260;
constexpr std::size_t StampBytes = 48;
constexpr std::size_t LongestStampBeforeSuffix = 14; // "YY.MM.DD.hh.mm"

struct MonthNumber {
    const char* name;
    const char* number;
};
constexpr MonthNumber MonthNumbers[] = {
    {"Jan", "01"}, {"Feb", "02"}, {"Mar", "03"}, {"Apr", "04"}, {"May", "05"}, {"Jun", "06"},
    {"Jul", "07"}, {"Aug", "08"}, {"Sep", "09"}, {"Oct", "10"}, {"Nov", "11"}, {"Dec", "12"},
};

// Module buffers of VolumeSerialText, obtained on its first call and kept.
char* volumeRoot = nullptr;
std::size_t volumeRootSize = 0;
char* volumeSerialText = nullptr;
VolumeSerialQuery volumeSerialQuery = QueryVolumeSerial;

char UpperCaseAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// Whether `text` occurs in `value`, the bytes of `value` upper-cased first when `fold` is set.
bool ContainsText(const char* value, const char* text, bool fold) {
    const std::size_t textLength = std::strlen(text);
    for (const char* start = value;; ++start) {
        std::size_t matched = 0;
        while (matched < textLength && start[matched] != '\0' &&
               (fold ? UpperCaseAscii(start[matched]) : start[matched]) == text[matched]) {
            ++matched;
        }
        if (matched == textLength) {
            return true;
        }
        if (*start == '\0') {
            return false;
        }
    }
}

// Length of the root that VolumeSerialText queries for `path`.
std::size_t VolumeRootLength(const char* path) {
    if (path[0] == '\\') {
        // An administrative share ("\\server\c$\dir"): the root keeps the '$' and one character
        // after it, the backslash that ends the share name.
        const char* dollar = std::strchr(path, '$');
        if (dollar != nullptr && dollar[1] != '\0') {
            return static_cast<std::size_t>(dollar - path) + 2;
        }
        return std::strlen(path);
    }
    if (path[0] == '/') {
        return std::strlen(path);
    }
    return 3; // "X:\"
}

} // namespace

int EnvContains(const char* name, char* text, int exact) {
    if (exact == 0) {
        for (char* c = text; *c != '\0'; ++c) {
            *c = UpperCaseAscii(*c);
        }
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return 0;
    }
    return ContainsText(value, text, exact == 0) ? 1 : 0;
}

int OsContains(const char* text) {
    const char* value = std::getenv("OS");
    return value != nullptr && std::strstr(value, text) != nullptr ? 1 : 0;
}

VolumeSerialQuery SetVolumeSerialQuery(VolumeSerialQuery query) {
    const VolumeSerialQuery replaced = volumeSerialQuery;
    volumeSerialQuery = query;
    return replaced;
}

const char* VolumeSerialText(const char* path, std::uint32_t* serial) {
    if (volumeSerialText == nullptr) {
        volumeRoot = static_cast<char*>(AllocBuffer(UnitsFor(RootBytes)));
        volumeRootSize = RootBytes;
        volumeSerialText = static_cast<char*>(AllocBuffer(UnitsFor(SerialTextBytes)));
    }
    volumeSerialText[0] = '\0';
    const std::size_t rootLength = VolumeRootLength(path);
    // A root longer than the buffer (a long network or POSIX path) grows the buffer rather than
    // being clipped: a clipped path would name another place.
    if (rootLength + 1 > volumeRootSize) {
        std::free(volumeRoot);
        volumeRoot = static_cast<char*>(AllocBuffer(UnitsFor(rootLength + 1)));
        volumeRootSize = rootLength + 1;
    }
    if (path[0] == '\\' || path[0] == '/') {
        std::memcpy(volumeRoot, path, rootLength);
        volumeRoot[rootLength] = '\0';
    } else {
        volumeRoot[0] = path[0];
        volumeRoot[1] = ':';
        volumeRoot[2] = '\\';
        volumeRoot[3] = '\0';
    }
    *serial = 0;
    std::uint32_t found = 0;
    if (volumeSerialQuery(volumeRoot, &found)) {
        *serial = found;
        std::snprintf(volumeSerialText, SerialTextBytes, SerialFormat,
                      static_cast<unsigned>(found >> 16), static_cast<unsigned>(found & 0xFFFF));
    } else {
        std::strcpy(volumeSerialText, UnknownSerialText);
    }
    return volumeSerialText;
}

std::uint64_t DiskFreeBytes(char drive) {
    // Four bytes on the stack: nothing to allocate, nothing to keep.
    const char root[] = {drive, ':', '\\', '\0'};
    std::uint64_t bytes = 0;
    if (!QueryTotalFreeBytes(root, &bytes)) {
        std::fputs(DiskFreeFailedMessage, stderr);
        ExitProgram(ExitOutputFile);
    }
    return bytes;
}

char* ShowHelpFile(char* name) {
    for (std::size_t i = std::strlen(name); i-- > 1;) {
        if (name[i] == '\\' || name[i] == '/') {
            break;
        }
        if (name[i] == '.') {
            name[i] = '\0';
        }
    }
    auto* path = static_cast<char*>(AllocBuffer(HelpPathUnits));
    std::size_t size = HelpSearchLength;
    std::size_t found = SearchHelpFile(name, HelpFileExtension, path, size);
    // A result of `size` or more is the size a longer path needs, with nothing written: search
    // again with a block that holds it.
    while (found >= size) {
        std::free(path);
        size = found;
        path = static_cast<char*>(AllocBuffer(UnitsFor(size)));
        found = SearchHelpFile(name, HelpFileExtension, path, size);
    }
    if (found == 0) {
        std::free(path);
        return nullptr;
    }
    // Without an opener on this desktop the file is still found, and the answer is the same.
    OpenWithDesktop(path);
    return path;
}

int AbortKeyPressed() {
    constexpr int ctrlC = 3;
    constexpr int escape = 27;
    const int key = ReadWaitingKey();
    return key == ctrlC || key == escape ? 1 : 0;
}

char* DateStampText(const char* date, const char* time, const char* suffix) {
    const std::size_t suffixLength = suffix != nullptr ? std::strlen(suffix) : 0;
    // The 48-byte block leaves room for a suffix of 33 bytes; a longer one gets a block that
    // holds it, not a clipped copy.
    const std::size_t bytes = std::max(StampBytes, LongestStampBeforeSuffix + suffixLength + 1);
    auto* stamp = static_cast<char*>(AllocBuffer(UnitsFor(bytes)));

    // Positions past the end of a short date text are absent and add nothing to the stamp.
    constexpr std::size_t yearAt = 9;
    constexpr std::size_t dayAt = 4;
    std::size_t dateLength = 0;
    while (dateLength < yearAt + 2 && date[dateLength] != '\0') {
        ++dateLength;
    }
    std::size_t n = 0;
    for (std::size_t i = yearAt; i < yearAt + 2 && i < dateLength; ++i) {
        stamp[n++] = date[i];
    }
    stamp[n++] = '.';
    for (const MonthNumber& month : MonthNumbers) {
        if (std::strncmp(date, month.name, 3) == 0) {
            stamp[n++] = month.number[0];
            stamp[n++] = month.number[1];
            break;
        }
    }
    stamp[n++] = '.';
    for (std::size_t i = dayAt; i < dayAt + 2 && i < dateLength; ++i) {
        stamp[n++] = date[i] == ' ' ? '0' : date[i];
    }
    stamp[n++] = '.';
    for (std::size_t i = 0; i < 5 && time[i] != '\0'; ++i) {
        stamp[n++] = time[i];
    }
    std::replace(stamp, stamp + n, ':', '.');
    if (suffix != nullptr) {
        std::memcpy(stamp + n, suffix, suffixLength);
        n += suffixLength;
    }
    stamp[n] = '\0';
    return stamp;
}

void InstallBreakHandlers() {
    InstallBreakSignalHandlers(OnBreakSignal);
}

void OnBreakSignal(int /*signal*/) {
    BreakRequested = 1;
}

void PrintElapsed(std::int64_t start, std::int64_t end) {
    // Subtracted as unsigned so that spans beyond the 64-bit range wrap instead of overflowing.
    const auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(end) -
                                                      static_cast<std::uint64_t>(start));
    // Conversion to 32 bits keeps the low 32 bits of the hour count.
    const auto hours = static_cast<std::int32_t>(difference / 3600);
    const auto minutes = static_cast<int>(difference % 3600 / 60);
    const auto seconds = static_cast<int>(difference % 3600 % 60);
    std::fputs(ElapsedLabel, stderr);
    std::fprintf(stderr, ElapsedFormat, hours, minutes, seconds);
}

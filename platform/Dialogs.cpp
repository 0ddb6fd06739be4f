// The terminal dialog and the key without echo. Input is read one byte at a time from /dev/tty,
// so nothing typed ahead for a later prompt is swallowed, or through stdio's stdin when there is
// no terminal, so that the dialog shares stdin's buffer with the program's own reads.
#include "platform/Dialogs.h"

#include "platform/Paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool inputEnded = false;

// A line longer than this cannot be a name; the rest of it is read and dropped.
constexpr std::size_t MaxLineBytes = 4096;

// The controlling terminal, or -1 when the process has none.
int OpenTerminal() {
    return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

void Show(int terminal, const std::string& text) {
    if (terminal < 0) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = write(terminal, text.data() + done, text.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EINTR) {
            return;
        }
    }
}

bool HungUp(int terminal) {
    pollfd watch{terminal, POLLIN, 0};
    return poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// While a key is read without echo, a signal that ends the process must not leave the terminal
// that way: these put the settings back first, then let the signal do what it did before.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t EndingSignalCount = sizeof(EndingSignals) / sizeof(EndingSignals[0]);
struct sigaction previousActions[EndingSignalCount];
termios savedSettings;
volatile int savedSettingsFd = -1;

void RestoreSettingsAndResignal(int signal) {
    const int saved = errno;
    if (savedSettingsFd >= 0) {
        tcsetattr(savedSettingsFd, TCSANOW, &savedSettings);
    }
    for (std::size_t k = 0; k < EndingSignalCount; ++k) {
        if (EndingSignals[k] == signal) {
            // Pending until this handler returns, then delivered to the earlier action.
            sigaction(signal, &previousActions[k], nullptr);
            raise(signal);
        }
    }
    errno = saved;
}

void RestoreOnInterrupt(int fd, const termios& settings) {
    savedSettings = settings;
    savedSettingsFd = fd;
    struct sigaction action {};
    action.sa_handler = RestoreSettingsAndResignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t k = 0; k < EndingSignalCount; ++k) {
        sigaction(EndingSignals[k], nullptr, &previousActions[k]);
        // An ignored signal ends nothing: it stays ignored.
        if (previousActions[k].sa_handler != SIG_IGN) {
            sigaction(EndingSignals[k], &action, nullptr);
        }
    }
}

void StopRestoringOnInterrupt() {
    for (std::size_t k = 0; k < EndingSignalCount; ++k) {
        if (previousActions[k].sa_handler != SIG_IGN) {
            sigaction(EndingSignals[k], &previousActions[k], nullptr);
        }
    }
    savedSettingsFd = -1;
}

// One byte, or -1 at the end of input, noting whether input has ended for good. End of input on a
// terminal (Ctrl-D) is only a cancel; the terminal can still be read afterwards.
int ReadByte(int terminal) {
    if (terminal >= 0) {
        unsigned char byte = 0;
        ssize_t got;
        do {
            got = read(terminal, &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1) {
            return byte;
        }
        inputEnded = got < 0 || HungUp(terminal);
        return -1;
    }
    const int byte = std::getc(stdin);
    if (byte == EOF) {
        inputEnded = std::ferror(stdin) != 0 || !isatty(STDIN_FILENO);
        std::clearerr(stdin);
        return -1;
    }
    return byte;
}

// A line without its end; false when input ends before any byte of it.
bool ReadLine(int terminal, std::string& line) {
    line.clear();
    int byte = ReadByte(terminal);
    if (byte < 0) {
        return false;
    }
    for (; byte >= 0 && byte != '\n'; byte = ReadByte(terminal)) {
        if (line.size() <= MaxLineBytes) {
            line += static_cast<char>(byte);
        }
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

// The absolute path of `name` taken from `base`, with ".", ".." and repeated '/' resolved by the
// text alone; empty when a relative name needs the current directory and it cannot be had.
std::string FullPath(const std::string& name, const char* base) {
    std::string joined = name;
    if (name.empty() || name[0] != '/') {
        std::string start = base != nullptr ? base : CurrentDirectory();
        if (start.empty() || start[0] != '/') {
            const std::string current = CurrentDirectory();
            if (current.empty()) {
                return {};
            }
            start = current + "/" + start;
        }
        joined = start + "/" + name;
    }
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= joined.size()) {
        std::size_t to = joined.find('/', from);
        if (to == std::string::npos) {
            to = joined.size();
        }
        const std::string part = joined.substr(from, to - from);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        from = to + 1;
    }
    std::string path;
    for (const std::string& part : parts) {
        path += "/" + part;
    }
    return path.empty() ? "/" : path;
}

bool HasExtension(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// The description of the pair numbered `index` from 1, or null.
const char* FilterDescription(const char* filter, std::uint32_t index) {
    for (std::uint32_t pair = 1; filter != nullptr && *filter != '\0'; ++pair) {
        if (pair == index) {
            return filter;
        }
        filter += std::strlen(filter) + 1; // the description
        filter += std::strlen(filter) + 1; // its pattern
    }
    return nullptr;
}

// Chooses the path, or returns false at the end of input.
bool AskForPath(int terminal, const FileDialogRecord& record, std::string& path) {
    const std::string defaultName = record.fileName != nullptr ? record.fileName : "";
    std::string line;
    while (true) {
        Show(terminal, defaultName.empty() ? "File name: " : "File name [" + defaultName + "]: ");
        if (!ReadLine(terminal, line)) {
            Show(terminal, "\n");
            return false;
        }
        if (line.empty() && defaultName.empty()) {
            continue;
        }
        std::string name = line.empty() ? defaultName : line;
        if (!line.empty() && record.defaultExtension != nullptr && !HasExtension(name)) {
            name += ".";
            name += record.defaultExtension;
        }
        path = FullPath(name, record.initialDirectory);
        if (path.empty()) {
            Show(terminal, name + "\nFile not found.\n");
            continue;
        }
        if ((record.flags & OFN_FILEMUSTEXIST) != 0 && !IsExistingFile(path)) {
            Show(terminal, path + "\nFile not found.\n");
            continue;
        }
        return true;
    }
}

} // namespace

bool ShowOpenDialog(FileDialogRecord* record) {
    inputEnded = false;
    const int terminal = OpenTerminal();
    std::string heading = "\n";
    heading += record->title != nullptr ? record->title : "Open";
    heading += "\n";
    if (const char* description = FilterDescription(record->filter, record->filterIndex)) {
        heading += "Files of type: ";
        heading += description;
        heading += "\n";
    }
    Show(terminal, heading);
    std::string path;
    const bool chosen = AskForPath(terminal, *record, path);
    if (terminal >= 0) {
        close(terminal);
    }
    if (!chosen) {
        return false;
    }
    const std::string title = path.substr(path.rfind('/') + 1);
    if (record->fileName == nullptr || path.size() >= record->fileNameSize ||
        (record->fileTitle != nullptr && title.size() >= record->fileTitleSize)) {
        return false;
    }
    std::memcpy(record->fileName, path.c_str(), path.size() + 1);
    if (record->fileTitle != nullptr) {
        std::memcpy(record->fileTitle, title.c_str(), title.size() + 1);
    }
    return true;
}

bool DialogInputHasEnded() {
    return inputEnded;
}

int ReadKeyWithoutEcho() {
    inputEnded = false;
    const int terminal = OpenTerminal();
    // Without a controlling terminal, stdin may still be one whose echo can be switched off.
    const int settingsFd = terminal >= 0 ? terminal : STDIN_FILENO;
    termios saved{};
    const bool raw = tcgetattr(settingsFd, &saved) == 0;
    if (raw) {
        termios oneKey = saved;
        oneKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        oneKey.c_cc[VMIN] = 1;
        oneKey.c_cc[VTIME] = 0;
        RestoreOnInterrupt(settingsFd, saved);
        // TCSANOW, not TCSAFLUSH: keys typed ahead are answers too.
        tcsetattr(settingsFd, TCSANOW, &oneKey);
    }
    const int key = ReadByte(terminal);
    if (raw) {
        tcsetattr(settingsFd, TCSANOW, &saved);
        StopRestoringOnInterrupt();
    }
    if (terminal >= 0) {
        close(terminal);
    }
    return key;
}

#include "tool/TextMode.h"

#include "platform/FileRanges.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string.h> // memrchr
#include <sys/stat.h>
#include <unistd.h>

bool TextRefill(TextInput* input) {
    const std::size_t kept = input->end - input->begin;
    if (input->begin > 0) {
        std::memmove(input->buffer, input->buffer + input->begin, kept);
    }
    input->begin = 0;
    input->end = kept;
    const std::ptrdiff_t got = input->read(input->fd, input->buffer + kept, input->capacity - kept);
    if (got < 0) {
        input->readError = errno;
        input->ended = true;
        return false;
    }
    if (got == 0) {
        input->ended = true;
        return kept > 0;
    }
    input->end = kept + static_cast<std::size_t>(got);
    const std::uint64_t before = input->bytesRead;
    input->bytesRead += static_cast<std::uint64_t>(got);
    // One look per read spares the line loop a look per line in the usual text without NULs.
    input->sawNul =
        input->sawNul || std::memchr(input->buffer + kept, '\0', static_cast<std::size_t>(got));
    if (const char* ctrlZ = static_cast<const char*>(
            std::memchr(input->buffer + kept, CtrlZ, static_cast<std::size_t>(got)))) {
        input->end = static_cast<std::size_t>(ctrlZ - input->buffer);
        if (input->terminal) {
            ++input->end;
        } else {
            input->ended = true;
            input->ctrlZ = true;
            const auto at = static_cast<std::size_t>(ctrlZ - (input->buffer + kept));
            input->ctrlZAt = before + at;
            input->afterCtrlZ = static_cast<std::size_t>(got) - at - 1;
        }
    }
    return true;
}

namespace {

// After a failed write, cuts a regular file back to the end of its last whole line, when the
// bytes after it are the tool's own: the file ends where the descriptor's offset ends.
void CutTornLine(const TextOutput& output) {
    const std::uint64_t torn = output.written - output.lineStart;
    if (!output.wholeLines || torn == 0) {
        return;
    }
    struct stat status;
    if (::fstat(output.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    const off_t offset = ::lseek(output.fd, 0, SEEK_CUR);
    if (offset >= 0 && offset == status.st_size && static_cast<std::uint64_t>(offset) >= torn) {
        // Nothing better can be done if this fails too: the write error is reported either way.
        [[maybe_unused]] const int ignored =
            ::ftruncate(output.fd, offset - static_cast<off_t>(torn));
    }
}

// Writes bytes to the output's descriptor and keeps its account of them.
std::size_t WriteCounted(TextOutput* output, const char* data, std::size_t size) {
    if (output->writeError != 0 || size == 0) {
        return 0;
    }
    const std::size_t done = TextWriteAll(output->fd, data, size, &output->writeError);
    if (const void* lineFeed = ::memrchr(data, '\n', done)) {
        output->lineStart = output->written +
                            static_cast<std::size_t>(static_cast<const char*>(lineFeed) - data) + 1;
    }
    output->written += done;
    if (output->writeError != 0) {
        CutTornLine(*output);
    }
    return done;
}

void FlushBuffer(TextOutput* output) {
    const std::size_t used = output->used;
    output->used = 0;
    WriteCounted(output, output->buffer, used);
}

} // namespace

std::size_t TextWriteAll(int fd, const char* data, std::size_t size, int* error) {
    const std::size_t done = WriteAll(fd, data, size);
    if (done != size) {
        *error = errno;
    }
    return done;
}

void TextWriteVerbatim(TextOutput* output, const char* data, std::size_t length) {
    while (length > output->capacity - output->used) {
        const std::size_t room = output->capacity - output->used;
        std::memcpy(output->buffer + output->used, data, room);
        output->used += room;
        data += room;
        length -= room;
        FlushBuffer(output);
    }
    std::memcpy(output->buffer + output->used, data, length);
    output->used += length;
}

std::ptrdiff_t ReadRetrying(int fd, void* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

TextInput MakeTextInput(int fd, bool terminal, char* buffer, std::size_t capacity) {
    TextInput input{};
    input.fd = fd;
    input.terminal = terminal;
    input.read = ReadRetrying;
    input.buffer = buffer;
    input.capacity = capacity;
    return input;
}

TextOutput MakeTextOutput(int fd, char* buffer, std::size_t capacity) {
    return TextOutput{fd, buffer, capacity, 0, 0, 0, 0, false};
}

std::size_t TextWriteThrough(TextOutput* output, const char* data, std::size_t size) {
    FlushBuffer(output);
    return WriteCounted(output, data, size);
}

// Translation works on raw bytes as they are taken: inside a line a CR is never followed by an LF,
// so a CR LF pair can only end a line, and only there does a CR disappear.
std::size_t TextReadLine(TextInput* input, char* line, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    const std::size_t limit = count - 1;
    std::size_t stored = 0;
    while (stored < limit) {
        const std::size_t room = limit - stored;
        const std::size_t waiting = input->end - input->begin;
        const char* from = input->buffer + input->begin;
        // A CR LF pair delivers one character, so the LF may lie one byte beyond the room.
        const std::size_t window = std::min(waiting, room + 1);
        if (const char* lf = static_cast<const char*>(std::memchr(from, '\n', window))) {
            const auto before = static_cast<std::size_t>(lf - from);
            const std::size_t kept = before > 0 && lf[-1] == '\r' ? before - 1 : before;
            if (kept < room) {
                std::memcpy(line + stored, from, kept);
                stored += kept;
                line[stored++] = '\n';
                input->begin += before + 1;
                break;
            }
            // The line end falls beyond this piece; the piece is bytes without an LF.
        }
        std::size_t take = std::min(waiting, room);
        if (take == waiting && take > 0 && from[take - 1] == '\r' && !input->ended) {
            --take; // the next read decides whether this CR is a line end
        }
        std::memcpy(line + stored, from, take);
        stored += take;
        input->begin += take;
        // Everything usable is taken; an ended input has nothing left, not even a CR. A failed
        // refill may leave a CR that waited for it: it is taken on the next pass.
        if (stored == limit || input->ended || (!TextRefill(input) && input->begin == input->end)) {
            break;
        }
    }
    line[stored] = '\0';
    return stored;
}

void TextWrite(TextOutput* output, const char* data, std::size_t length) {
    while (length > 0) {
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', length));
        if (lf == nullptr) {
            TextWriteVerbatim(output, data, length);
            return;
        }
        const auto run = static_cast<std::size_t>(lf - data);
        TextWriteVerbatim(output, data, run);
        TextWriteVerbatim(output, TextLineEnd, sizeof TextLineEnd - 1);
        data = lf + 1;
        length -= run + 1;
    }
}

void TextWrite(TextOutput* output, const char* text) {
    TextWrite(output, text, std::strlen(text));
}

bool TextFlush(TextOutput* output) {
    FlushBuffer(output);
    return output->writeError == 0;
}

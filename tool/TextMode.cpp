#include "tool/TextMode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Drops the CR of every CR LF pair in bytes[0, length) and returns the new length. Lone CRs stay.
std::size_t JoinCrLf(char* bytes, std::size_t length) {
    char* const last = bytes + length;
    char* in = static_cast<char*>(std::memchr(bytes, '\r', length));
    if (in == nullptr) {
        return length;
    }
    char* out = in;
    for (;;) { // in points at a CR
        if (in + 1 < last && in[1] == '\n') {
            ++in; // the LF goes with the run below
        } else {
            *out++ = *in++;
        }
        char* next =
            in < last
                ? static_cast<char*>(std::memchr(in, '\r', static_cast<std::size_t>(last - in)))
                : nullptr;
        char* const runEnd = next != nullptr ? next : last;
        const auto run = static_cast<std::size_t>(runEnd - in);
        std::memmove(out, in, run);
        out += run;
        if (next == nullptr) {
            return static_cast<std::size_t>(out - bytes);
        }
        in = next;
    }
}

// Reads until translated bytes wait in the buffer; false once the input is over.
bool Refill(TextInput* input) {
    while (!input->ended) {
        std::size_t start = 0;
        if (input->heldCr) {
            input->buffer[0] = '\r';
            start = 1;
        }
        const std::ptrdiff_t got =
            input->read(input->fd, input->buffer + start, input->capacity - start);
        input->begin = 0;
        input->heldCr = false;
        if (got < 0) {
            input->readError = errno;
            input->ended = true;
            input->end = 0;
            return false;
        }
        if (got == 0) {
            input->ended = true;
            input->end = start; // a held CR had no LF after it
            return start > 0;
        }
        std::size_t length = start + static_cast<std::size_t>(got);
        if (const char* ctrlZ = static_cast<const char*>(
                std::memchr(input->buffer + start, CtrlZ, static_cast<std::size_t>(got)))) {
            length = static_cast<std::size_t>(ctrlZ - input->buffer);
            if (input->terminal) {
                ++length;
            } else {
                input->ended = true;
            }
        }
        length = JoinCrLf(input->buffer, length);
        if (!input->ended && length > 0 && input->buffer[length - 1] == '\r') {
            input->heldCr = true;
            --length;
        }
        input->end = length;
        if (length > 0) {
            return true;
        }
    }
    return false;
}

void FlushBuffer(TextOutput* output) {
    const char* data = output->buffer;
    std::size_t left = output->used;
    output->used = 0;
    while (left > 0 && output->writeError == 0) {
        const ssize_t wrote = ::write(output->fd, data, left);
        if (wrote < 0) {
            if (errno != EINTR) {
                output->writeError = errno;
            }
            continue;
        }
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

void Append(TextOutput* output, const char* data, std::size_t length) {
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

} // namespace

std::ptrdiff_t ReadDescriptor(int fd, void* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

TextInput MakeTextInput(int fd, bool terminal, char* buffer, std::size_t capacity) {
    return TextInput{fd, terminal, ReadDescriptor, buffer, capacity, 0, 0, false, false, 0};
}

TextOutput MakeTextOutput(int fd, char* buffer, std::size_t capacity) {
    return TextOutput{fd, buffer, capacity, 0, 0};
}

std::size_t TextReadLine(TextInput* input, char* line, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    const std::size_t limit = count - 1;
    std::size_t stored = 0;
    while (stored < limit) {
        if (input->begin == input->end && !Refill(input)) {
            break;
        }
        const char* from = input->buffer + input->begin;
        std::size_t take = std::min(input->end - input->begin, limit - stored);
        if (const char* lf = static_cast<const char*>(std::memchr(from, '\n', take))) {
            take = static_cast<std::size_t>(lf - from) + 1;
            std::memcpy(line + stored, from, take);
            stored += take;
            input->begin += take;
            break;
        }
        std::memcpy(line + stored, from, take);
        stored += take;
        input->begin += take;
    }
    if (input->readError != 0) {
        stored = 0; // as fgets: a failed read leaves no partial line
    }
    line[stored] = '\0';
    return stored;
}

void TextWrite(TextOutput* output, const char* data, std::size_t length) {
    while (length > 0) {
        const char* lf = static_cast<const char*>(std::memchr(data, '\n', length));
        if (lf == nullptr) {
            Append(output, data, length);
            return;
        }
        const auto run = static_cast<std::size_t>(lf - data);
        Append(output, data, run);
        Append(output, "\r\n", 2);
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

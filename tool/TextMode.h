// Text-mode streams over raw file descriptors. Linux streams do not translate, so the tool does
// it here: reading turns CR LF into LF (also when the pair straddles two reads) and ends the input
// at a Ctrl-Z, except from a terminal, where the Ctrl-Z arrives as a character and the rest of that
// terminal read is dropped; writing turns every LF into CR LF. Both sides work through buffers that
// the caller owns, so nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr char CtrlZ = 0x1A;
inline constexpr char TextLineEnd[] = "\r\n"; // what an LF becomes on the way out

// The system's read(2), or a stand-in; returns the byte count, 0 at the end, -1 with errno set.
using ReadFunction = std::ptrdiff_t (*)(int fd, void* buffer, std::size_t size);

struct TextInput {
    int fd;
    bool terminal;        // Ctrl-Z is delivered and the rest of its read dropped, not the end
    ReadFunction read;    // ReadRetrying unless someone needs to act before each read
    char* buffer;         // raw bytes wait in [begin, end), a Ctrl-Z already cut off
    std::size_t capacity; // at least 2: a CR waiting for its LF and one new byte
    std::size_t begin;
    std::size_t end;
    bool ended;    // end of file or Ctrl-Z: nothing more is read
    int readError; // errno of the failed read that ended the input, 0 if none
    bool sawNul;   // some byte read so far is NUL: lines must be measured up to it
};

struct TextOutput {
    int fd;
    char* buffer;
    std::size_t capacity; // at least 1
    std::size_t used;
    int writeError; // errno of the first failed write; later output is dropped
};

// read(2) on the descriptor, retried when a signal interrupts it.
std::ptrdiff_t ReadRetrying(int fd, void* buffer, std::size_t size);

TextInput MakeTextInput(int fd, bool terminal, char* buffer, std::size_t capacity);
TextOutput MakeTextOutput(int fd, char* buffer, std::size_t capacity);

// Reads like fgets: stores characters into line until it has stored an LF, or count - 1
// characters, or the input ends, then a NUL after them. Returns the number of characters stored;
// 0 means the input is over. A read error ends the input like its end does: the characters read
// before it are still delivered, and errno stays in readError.
std::size_t TextReadLine(TextInput* input, char* line, std::size_t count);

// TextReadLine for a loop over millions of short lines: when a whole line already waits in the
// buffer it is taken here, inline, exactly as TextReadLine would take it; anything else (a line
// that needs a read, a piece, a CR at the end of the buffer) goes to TextReadLine.
inline std::size_t TextReadWaitingLine(TextInput* input, char* line, std::size_t count) {
    const char* from = input->buffer + input->begin;
    const std::size_t waiting = input->end - input->begin;
    if (count >= 2 && waiting > 0) {
        const std::size_t room = count - 1;
        const std::size_t window = waiting < room + 1 ? waiting : room + 1;
        if (const char* lf = static_cast<const char*>(std::memchr(from, '\n', window))) {
            const auto before = static_cast<std::size_t>(lf - from);
            const std::size_t kept = before > 0 && lf[-1] == '\r' ? before - 1 : before;
            if (kept < room) {
                std::memcpy(line, from, kept);
                line[kept] = '\n';
                line[kept + 1] = '\0';
                input->begin += before + 1;
                return kept + 1;
            }
        }
    }
    return TextReadLine(input, line, count);
}

// Appends data, every LF as CR LF. Writes the buffer out whenever it fills.
void TextWrite(TextOutput* output, const char* data, std::size_t length);
void TextWrite(TextOutput* output, const char* text); // a NUL-terminated text

// Appends bytes that the caller knows hold no LF, as they are, without looking for one.
void TextWriteVerbatim(TextOutput* output, const char* data, std::size_t length);

// Writes out everything buffered. Returns false if this or any earlier write failed.
bool TextFlush(TextOutput* output);

// For bytes that the caller knows hold no LF: returns room for `length` bytes (at most the
// capacity) at the end of the buffer, writing the buffer out first if it lacks the room. The
// caller stores its bytes there and counts them with TextAdvance. Inline: the records' hot path.
inline char* TextRoom(TextOutput* output, std::size_t length) {
    if (length > output->capacity - output->used) {
        TextFlush(output);
    }
    return output->buffer + output->used;
}
inline void TextAdvance(TextOutput* output, std::size_t length) {
    output->used += length;
}

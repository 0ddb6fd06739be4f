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
    // Every byte the reads delivered, and, when a Ctrl-Z ended the input, where it lies among
    // them and how many bytes came after it in the same read (what follows is never taken).
    std::uint64_t bytesRead;
    bool ctrlZ;
    std::uint64_t ctrlZAt;
    std::size_t afterCtrlZ;
};

struct TextOutput {
    int fd;
    char* buffer;
    std::size_t capacity; // at least 1
    std::size_t used;
    int writeError; // errno of the first failed write; later output is dropped
    // Bytes that reached the descriptor, and where the line after the last LF among them starts.
    std::uint64_t written;
    std::uint64_t lineStart;
    // A write that fails leaves no cut-off line behind in a regular file: the file is cut back to
    // its last LF (records that are whole lines, not a torn one).
    bool wholeLines;
};

// read(2) on the descriptor, retried when a signal interrupts it.
std::ptrdiff_t ReadRetrying(int fd, void* buffer, std::size_t size);

TextInput MakeTextInput(int fd, bool terminal, char* buffer, std::size_t capacity);
TextOutput MakeTextOutput(int fd, char* buffer, std::size_t capacity);

// Moves the bytes not yet taken to the start of the buffer and reads after them, as much as the
// buffer's capacity leaves room for. The bytes of a read that holds a Ctrl-Z are cut there. False
// when nothing more can arrive: the input is over, a Ctrl-Z ended it or a read failed (readError).
bool TextRefill(TextInput* input);

// Reads like fgets: stores characters into line until it has stored an LF, or count - 1
// characters, or the input ends, then a NUL after them. Returns the number of characters stored;
// 0 means the input is over. A read error ends the input like its end does: the characters read
// before it are still delivered, and errno stays in readError.
std::size_t TextReadLine(TextInput* input, char* line, std::size_t count);

// Appends data, every LF as CR LF. Writes the buffer out whenever it fills.
void TextWrite(TextOutput* output, const char* data, std::size_t length);
void TextWrite(TextOutput* output, const char* text); // a NUL-terminated text

// Appends bytes that the caller knows hold no LF, as they are, without looking for one.
void TextWriteVerbatim(TextOutput* output, const char* data, std::size_t length);

// write(2) until all `size` bytes are written or a write fails (EINTR is retried). Returns how
// many were written; a failure's errno goes to `error`.
std::size_t TextWriteAll(int fd, const char* data, std::size_t size, int* error);

// Writes out what is buffered, then `size` bytes of the caller's straight to the descriptor, as
// they are (they hold their CR LFs already). Returns how many of those bytes were written: all of
// them unless this or an earlier write failed.
std::size_t TextWriteThrough(TextOutput* output, const char* data, std::size_t size);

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

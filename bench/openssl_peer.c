/* The line digest records written the way a user would write them fast: one large read buffer,
 * memchr for the line ends, OpenSSL's MD5 and SHA-1 contexts per line and one large output
 * buffer. It is the yardstick for quorbel in bench/tool_bench.sh and bench/line_length_chart.sh.
 *
 * Usage: openssl_peer [FILE]   (no argument: standard input)
 *
 * It writes the header TEXT|LEN|MD5|SHA1 and then, for every line, TEXT|LEN|MD5|SHA1 in
 * uppercase hex, each ending in CR LF. A line ends at LF; the LF and one CR before it are not
 * part of TEXT, and a line left empty by that gets no record, nor does a last line of one byte
 * without a line end. That is quorbel's output on the benchmark inputs (lines of text without
 * NUL or Ctrl-Z, each shorter than 32,764 bytes); on inputs with those bytes or longer lines,
 * quorbel's records differ and this program does not try to follow.
 *
 * The low-level MD5_Init/SHA1_Init contexts are used, not the one-shot calls or EVP, because in
 * OpenSSL 3 those look the algorithm up again on every call, which would make the peer slow for
 * reasons a careful user avoids. */
#include <errno.h>
#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { InputChunk = 1 << 20, OutputSize = 1 << 20 };

static char Output[OutputSize];
static size_t OutputUsed;
static char HexPairs[256][2];

static void Fail(const char* what) {
    fprintf(stderr, "openssl_peer: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void WriteAll(const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("write");
        }
        bytes += written;
        size -= (size_t)written;
    }
}

static void Flush(void) {
    WriteAll(Output, OutputUsed);
    OutputUsed = 0;
}

static char* Hex(char* out, const unsigned char* digest, size_t size) {
    for (size_t k = 0; k < size; ++k) {
        memcpy(out + 2 * k, HexPairs[digest[k]], 2);
    }
    return out + 2 * size;
}

static char* Decimal(char* out, size_t value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

static void Record(const unsigned char* text, size_t length) {
    unsigned char md5[MD5_DIGEST_LENGTH];
    unsigned char sha1[SHA_DIGEST_LENGTH];
    MD5_CTX md5Context;
    SHA_CTX sha1Context;
    MD5_Init(&md5Context);
    MD5_Update(&md5Context, text, length);
    MD5_Final(md5, &md5Context);
    SHA1_Init(&sha1Context);
    SHA1_Update(&sha1Context, text, length);
    SHA1_Final(sha1, &sha1Context);

    /* "|" LEN "|" MD5 "|" SHA1 CR LF */
    const size_t fields = 1 + 20 + 1 + 2 * MD5_DIGEST_LENGTH + 1 + 2 * SHA_DIGEST_LENGTH + 2;
    size_t copied = length;
    if (OutputSize - OutputUsed < length + fields) {
        Flush();
        if (OutputSize < length + fields) {
            WriteAll((const char*)text, length); /* a line longer than the whole buffer */
            copied = 0;
        }
    }
    char* out = Output + OutputUsed;
    memcpy(out, text, copied);
    out += copied;
    *out++ = '|';
    out = Decimal(out, length);
    *out++ = '|';
    out = Hex(out, md5, sizeof md5);
    *out++ = '|';
    out = Hex(out, sha1, sizeof sha1);
    *out++ = '\r';
    *out++ = '\n';
    OutputUsed = (size_t)(out - Output);
}

int main(int argc, char** argv) {
    static const char digits[] = "0123456789ABCDEF";
    for (int k = 0; k < 256; ++k) {
        HexPairs[k][0] = digits[k >> 4];
        HexPairs[k][1] = digits[k & 15];
    }
    int fd = STDIN_FILENO;
    if (argc > 1 && (fd = open(argv[1], O_RDONLY)) < 0) {
        Fail(argv[1]);
    }

    /* The buffer grows only when one line does not fit. */
    size_t capacity = 4 * (size_t)InputChunk;
    unsigned char* buffer = malloc(capacity);
    if (buffer == NULL) {
        Fail("malloc");
    }
    size_t start = 0;
    size_t end = 0;
    const char header[] = "TEXT|LEN|MD5|SHA1\r\n";
    memcpy(Output, header, sizeof header - 1);
    OutputUsed = sizeof header - 1;

    for (;;) {
        unsigned char* line = buffer + start;
        unsigned char* lf;
        while ((lf = memchr(line, '\n', (size_t)(buffer + end - line))) != NULL) {
            size_t length = (size_t)(lf - line);
            if (length > 0 && line[length - 1] == '\r') {
                --length;
            }
            if (length > 0) {
                Record(line, length);
            }
            line = lf + 1;
        }
        start = (size_t)(line - buffer);

        /* Keep the unfinished line, then read after it. */
        if (start > 0) {
            memmove(buffer, buffer + start, end - start);
            end -= start;
            start = 0;
        }
        if (capacity - end < InputChunk) {
            capacity *= 2;
            unsigned char* larger = realloc(buffer, capacity);
            if (larger == NULL) {
                Fail("realloc");
            }
            buffer = larger;
        }
        const ssize_t got = read(fd, buffer + end, capacity - end);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read");
        }
        if (got == 0) {
            break;
        }
        end += (size_t)got;
    }

    /* A last line without LF: one trailing CR goes, and a line of one byte counts as empty. */
    size_t length = end - start;
    if (length > 1) {
        if (buffer[start + length - 1] == '\r') {
            --length;
        }
        Record(buffer + start, length);
    }
    Flush();
    free(buffer);
    return 0;
}

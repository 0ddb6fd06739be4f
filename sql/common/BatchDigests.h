// BatchDigests — what the Python module and the SQL extensions share on top of the digest library:
// the digests of a batch of read-only messages, and digests as lowercase hexadecimal text. A batch
// of LaneMinimum messages or more goes to the lane digests; a smaller one goes to the one-message
// engines, since a lane call costs about a microsecond however few messages it holds.
#pragma once

#include "digest/HexText.h"
#include "digest/LaneDigest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline constexpr std::size_t LaneMinimum = 16;

// The MD5 digest of `message`, which is only read.
inline void Md5OfBytes(LaneMessage message, std::uint8_t* digest) {
    Md5Context context;
    Md5Init(&context);
    // Md5Update takes 32-bit lengths.
    constexpr std::size_t pieceLimit = std::size_t{1} << 30;
    for (std::size_t at = 0; at < message.size(); at += pieceLimit) {
        const std::size_t piece = std::min(pieceLimit, message.size() - at);
        Md5Update(&context, message.data() + at, static_cast<std::uint32_t>(piece));
    }
    Md5Final(&context);
    std::memcpy(digest, context.digest.data(), Md5DigestLength);
}

// The SHA-1 digest of `message`, which is only read: Sha1Update compresses whole blocks where they
// lie and overwrites them, so the bytes reach it through a copy, a piece at a time.
inline void Sha1OfBytes(LaneMessage message, std::uint8_t* digest) {
    Sha1Context context;
    Sha1Init(&context);
    std::array<std::uint8_t, 4096> piece;
    for (std::size_t at = 0; at < message.size(); at += piece.size()) {
        const std::size_t length = std::min(piece.size(), message.size() - at);
        std::memcpy(piece.data(), message.data() + at, length);
        Sha1Update(&context, piece.data(), static_cast<std::uint32_t>(length));
    }
    Sha1Final(digest, &context);
}

// Writes the MD5 digest of messages[k] to md5[k] and its SHA-1 digest to sha1[k]; either may be
// null, and then that digest is not computed.
inline void DigestBatch(std::span<const LaneMessage> messages, Md5Digest* md5, Sha1Digest* sha1) {
    const std::size_t count = messages.size();
    if (count < LaneMinimum) {
        for (std::size_t k = 0; k < count; ++k) {
            if (md5 != nullptr) {
                Md5OfBytes(messages[k], md5[k].data());
            }
            if (sha1 != nullptr) {
                Sha1OfBytes(messages[k], sha1[k].data());
            }
        }
    } else if (md5 != nullptr && sha1 != nullptr) {
        Md5Sha1Many(messages, {md5, count}, {sha1, count});
    } else if (md5 != nullptr) {
        Md5Many(messages, {md5, count});
    } else if (sha1 != nullptr) {
        Sha1Many(messages, {sha1, count});
    }
}

// Writes the 2 * length lowercase digits of `digest` (length at most Sha1DigestLength) to `text`,
// and nothing after them: the digits of hashlib's hexdigest() and of SQL's md5(). Every
// hexadecimal digit has bit 0x20 set in lowercase, and 'A'..'F' differ from 'a'..'f' in that bit
// alone, so the records' uppercase text turns into lowercase with one OR a byte.
inline void WriteLowerHex(char* text, const std::uint8_t* digest, std::size_t length) {
    std::array<char, 2 * Sha1DigestLength + 1> upper;
    WriteHexDigest(upper.data(), digest, length);
    for (std::size_t k = 0; k < 2 * length; ++k) {
        text[k] = static_cast<char>(upper[k] | 0x20);
    }
}

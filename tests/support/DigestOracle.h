// OpenSSL's libcrypto as the independent oracle of the engine and file-digest tests: one call
// digests a buffer with the named algorithm and gives the hex text the engines are compared with.
#pragma once

#include "tests/support/DigestTesting.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <string>

// The digest of `length` bytes at `data` (null when empty), as upper-case hex.
inline std::string OracleHex(const EVP_MD* algorithm, const void* data, std::size_t length) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLength = 0;
    EXPECT_EQ(EVP_Digest(data, length, digest.data(), &digestLength, algorithm, nullptr), 1);
    return Hex(digest.data(), digestLength);
}

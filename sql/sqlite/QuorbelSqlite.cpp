// The SQLite extension quorbel: md5(X) and sha1(X), the digest of X as lowercase hexadecimal TEXT,
// like the md5() of other SQL engines: of a BLOB's bytes, of a TEXT's UTF-8 bytes, of a number's
// text as SQLite writes it (md5(12) is md5('12')); NULL for NULL. SQLite calls a scalar function
// once a row, so each call digests one value on the one-message engines.
#include "sql/common/BatchDigests.h"

#include <sqlite3ext.h>

#include <array>
#include <cstddef>
#include <cstdint>

SQLITE_EXTENSION_INIT1

namespace {

template<bool sha1>
void DigestValue(sqlite3_context* context, int, sqlite3_value** arguments) {
    sqlite3_value* value = arguments[0];
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The bytes first, then their count: asking for the text may convert the value.
    const void* bytes = type == SQLITE_BLOB ? sqlite3_value_blob(value) : sqlite3_value_text(value);
    const int length = sqlite3_value_bytes(value);
    if (bytes == nullptr && length > 0) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // An empty BLOB comes as a null pointer.
    static constexpr std::uint8_t nothing = 0;
    const LaneMessage message(bytes != nullptr ? static_cast<const std::uint8_t*>(bytes) : &nothing,
                              static_cast<std::size_t>(length));
    std::array<std::uint8_t, Sha1DigestLength> digest;
    std::array<char, Sha1HexLength> text;
    const std::size_t digestLength = sha1 ? Sha1DigestLength : Md5DigestLength;
    if (sha1) {
        Sha1OfBytes(message, digest.data());
    } else {
        Md5OfBytes(message, digest.data());
    }
    WriteLowerHex(text.data(), digest.data(), digestLength);
    sqlite3_result_text(context, text.data(), static_cast<int>(2 * digestLength), SQLITE_TRANSIENT);
}

} // namespace

// SQLite calls sqlite3_<file name>_init when it loads the file quorbel.so.
extern "C" __attribute__((visibility("default"))) int
sqlite3_quorbel_init(sqlite3* db, char**, const sqlite3_api_routines* api) {
    SQLITE_EXTENSION_INIT2(api);
    // Deterministic, so that SQLite may use them in indexes and constraints; innocuous, since they
    // read nothing but their argument.
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int status =
        sqlite3_create_function(db, "md5", 1, flags, nullptr, DigestValue<false>, nullptr, nullptr);
    if (status == SQLITE_OK) {
        status = sqlite3_create_function(db, "sha1", 1, flags, nullptr, DigestValue<true>, nullptr,
                                         nullptr);
    }
    return status;
}

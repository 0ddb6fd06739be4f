// The DuckDB extension quorbel: quorbel_md5(s), quorbel_sha1(s) and quorbel_md5_sha1(s), the last a
// STRUCT(md5 VARCHAR, sha1 VARCHAR), each for VARCHAR and for BLOB, as lowercase hexadecimal text
// like DuckDB's own md5() and sha1(). It is written to DuckDB's stable C extension API (v1.2.0),
// so one build loads into every DuckDB from 1.2 on. DuckDB hands a scalar function up to 2,048
// rows a call, which go to the lane digests together; NULL in gives NULL out.
#include "sql/common/BatchDigests.h"

#include <duckdb_extension.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

duckdb_ext_api_v1 duckdb_ext_api{};

namespace {

// The rows digested together: DuckDB's vector size, so a call is one batch.
constexpr std::size_t BatchRows = 2048;
// duckdb_string_t holds strings of up to 12 bytes inside itself, longer ones behind a pointer.
constexpr std::uint32_t InlinedLength = 12;

enum class Digests { Md5, Sha1, Both };

// The rows of one batch, their digests and the digests' text, kept per thread: DuckDB calls a
// function from all its threads at once, and the arrays are too large for a stack to hold
// comfortably.
struct Batch {
    std::array<LaneMessage, BatchRows> messages;
    std::array<idx_t, BatchRows> rows; // the row of each message; NULL rows have none
    std::array<Md5Digest, BatchRows> md5;
    std::array<Sha1Digest, BatchRows> sha1;
    std::array<char, BatchRows * Sha1HexLength> text;
};

LaneMessage BytesOf(const duckdb_string_t& string) {
    const std::uint32_t length = string.value.inlined.length;
    const char* bytes =
        length <= InlinedLength ? string.value.inlined.inlined : string.value.pointer.ptr;
    return {reinterpret_cast<const std::uint8_t*>(bytes), length};
}

void SetNull(duckdb_vector vector, idx_t row) {
    duckdb_vector_ensure_validity_writable(vector);
    duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
}

// Makes the texts of `count` digests, `length` digits each and written one after the other in
// `text`, the strings of `rows` of `vector`. Assigned one by one, DuckDB would allocate, copy and
// check every string, which costs more than digesting it: the texts go into the vector's string
// heap as one string, and each row then points at its own part of that copy.
void AssignTexts(duckdb_vector vector, const char* text, std::size_t length, const idx_t* rows,
                 std::size_t count) {
    if (count == 0) {
        return;
    }
    duckdb_vector_assign_string_element_len(vector, rows[0], text, length * count);
    auto* strings = static_cast<duckdb_string_t*>(duckdb_vector_get_data(vector));
    char* copy = strings[rows[0]].value.pointer.ptr;
    for (std::size_t k = 0; k < count; ++k) {
        auto& string = strings[rows[k]].value.pointer;
        string.length = static_cast<std::uint32_t>(length);
        std::memcpy(string.prefix, copy + k * length, sizeof string.prefix);
        string.ptr = copy + k * length;
    }
}

template<Digests digests>
void DigestRows(duckdb_function_info, duckdb_data_chunk input, duckdb_vector result) {
    thread_local Batch batch;
    constexpr bool md5 = digests != Digests::Sha1;
    constexpr bool sha1 = digests != Digests::Md5;
    duckdb_vector column = duckdb_data_chunk_get_vector(input, 0);
    const auto* strings = static_cast<const duckdb_string_t*>(duckdb_vector_get_data(column));
    std::uint64_t* valid = duckdb_vector_get_validity(column); // null when every row is valid
    // The struct's fields are vectors of their own.
    duckdb_vector md5Out =
        digests == Digests::Both ? duckdb_struct_vector_get_child(result, 0) : result;
    duckdb_vector sha1Out =
        digests == Digests::Both ? duckdb_struct_vector_get_child(result, 1) : result;
    const idx_t size = duckdb_data_chunk_get_size(input);
    for (idx_t first = 0; first < size; first += BatchRows) {
        const idx_t end = std::min<idx_t>(size, first + BatchRows);
        std::size_t count = 0;
        for (idx_t row = first; row < end; ++row) {
            if (valid != nullptr && !duckdb_validity_row_is_valid(valid, row)) {
                SetNull(result, row);
                if (digests == Digests::Both) {
                    SetNull(md5Out, row);
                    SetNull(sha1Out, row);
                }
                continue;
            }
            batch.messages[count] = BytesOf(strings[row]);
            batch.rows[count] = row;
            ++count;
        }
        DigestBatch({batch.messages.data(), count}, md5 ? batch.md5.data() : nullptr,
                    sha1 ? batch.sha1.data() : nullptr);
        if (md5) {
            for (std::size_t k = 0; k < count; ++k) {
                WriteLowerHex(&batch.text[k * Md5HexLength], batch.md5[k].data(), Md5DigestLength);
            }
            AssignTexts(md5Out, batch.text.data(), Md5HexLength, batch.rows.data(), count);
        }
        if (sha1) {
            for (std::size_t k = 0; k < count; ++k) {
                WriteLowerHex(&batch.text[k * Sha1HexLength], batch.sha1[k].data(),
                              Sha1DigestLength);
            }
            AssignTexts(sha1Out, batch.text.data(), Sha1HexLength, batch.rows.data(), count);
        }
    }
}

// Registers `name` for a VARCHAR and for a BLOB argument, both returning `returns`.
bool Register(duckdb_connection connection, const char* name, duckdb_logical_type returns,
              duckdb_scalar_function_t function) {
    duckdb_scalar_function_set set = duckdb_create_scalar_function_set(name);
    bool added = true;
    for (const duckdb_type argument : {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_BLOB}) {
        duckdb_scalar_function overload = duckdb_create_scalar_function();
        duckdb_scalar_function_set_name(overload, name);
        duckdb_logical_type type = duckdb_create_logical_type(argument);
        duckdb_scalar_function_add_parameter(overload, type);
        duckdb_destroy_logical_type(&type);
        duckdb_scalar_function_set_return_type(overload, returns);
        duckdb_scalar_function_set_function(overload, function);
        added = duckdb_add_scalar_function_to_set(set, overload) == DuckDBSuccess && added;
        duckdb_destroy_scalar_function(&overload);
    }
    const bool registered =
        added && duckdb_register_scalar_function_set(connection, set) == DuckDBSuccess;
    duckdb_destroy_scalar_function_set(&set);
    return registered;
}

bool RegisterAll(duckdb_connection connection) {
    duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
    std::array<duckdb_logical_type, 2> fieldTypes = {text, text};
    std::array<const char*, 2> fieldNames = {"md5", "sha1"};
    duckdb_logical_type both =
        duckdb_create_struct_type(fieldTypes.data(), fieldNames.data(), fieldTypes.size());
    const bool registered =
        Register(connection, "quorbel_md5", text, DigestRows<Digests::Md5>) &&
        Register(connection, "quorbel_sha1", text, DigestRows<Digests::Sha1>) &&
        Register(connection, "quorbel_md5_sha1", both, DigestRows<Digests::Both>);
    duckdb_destroy_logical_type(&both);
    duckdb_destroy_logical_type(&text);
    return registered;
}

} // namespace

// DuckDB calls <file name>_init_c_api when it loads the file quorbel.duckdb_extension.
extern "C" DUCKDB_EXTENSION_API bool quorbel_init_c_api(duckdb_extension_info info,
                                                        duckdb_extension_access* access) {
    const auto* api = static_cast<const duckdb_ext_api_v1*>(
        access->get_api(info, DUCKDB_EXTENSION_API_VERSION_STRING));
    if (api == nullptr) {
        return false; // DuckDB has said why: its version lacks the API asked for
    }
    duckdb_ext_api = *api;
    duckdb_connection connection;
    if (duckdb_connect(*access->get_database(info), &connection) == DuckDBError) {
        access->set_error(info, "quorbel: cannot connect to the database");
        return false;
    }
    const bool registered = RegisterAll(connection);
    duckdb_disconnect(&connection);
    if (!registered) {
        access->set_error(info, "quorbel: the functions could not be registered");
    }
    return registered;
}

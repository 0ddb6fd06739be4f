// quorbel._native — the digest library for Python. The array call takes where every message lies
// (one buffer and Arrow's offsets, or a NumPy bytes array), checks it, and digests a chunk of
// messages at a time with the GIL released, on as many threads as asked; the list call, the
// tool's record and the file digests serve the smaller needs. quorbel/__init__.py gives these
// their Python signatures and documentation and is the only caller.
#include "sql/common/BatchDigests.h"

#include "digest/HexText.h"
#include "digest/LaneDigest.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Messages per lane call: enough that the call's fixed cost is lost among them, few enough that
// their places and digests stay in the first-level cache.
constexpr std::size_t ChunkMessages = 1024;
// Below this many messages a thread costs more to start than it saves.
constexpr std::size_t MessagesPerThread = 16384;
// The longest TEXT the tool writes: it cuts longer lines into pieces of this length.
constexpr std::size_t RecordTextLimit = 32764;

// Where the digests go: C-contiguous rows of 16 or 20 bytes, or of 32 or 40 lowercase digits.
struct Destination {
    std::uint8_t* md5; // null when MD5 is not wanted
    std::uint8_t* sha1;
    bool hex;
};

// Messages given as one buffer and offsets: message k is bytes [offsets[k], offsets[k + 1]).
template<class Offset>
struct OffsetMessages {
    const std::uint8_t* bytes;
    std::int64_t size;     // bytes in the buffer
    const char* offsets;   // the first entry; entries need not be aligned
    std::ptrdiff_t stride; // bytes from one entry to the next

    std::int64_t At(std::size_t k) const {
        Offset value;
        std::memcpy(&value, offsets + static_cast<std::ptrdiff_t>(k) * stride, sizeof value);
        return value;
    }
    // Checked before digesting and read again while digesting, clamped to the buffer: offsets
    // that another thread changes meanwhile give wrong digests, never a read outside the buffer.
    LaneMessage operator()(std::size_t k) const {
        const std::int64_t begin = std::clamp<std::int64_t>(At(k), 0, size);
        const std::int64_t end = std::clamp<std::int64_t>(At(k + 1), begin, size);
        return {bytes + begin, static_cast<std::size_t>(end - begin)};
    }
};

// Messages as the items of a NumPy bytes array (dtype 'S'): `itemSize` bytes each, `stride` bytes
// apart (negative in a reversed view), without their trailing NUL bytes, as NumPy gives them back.
struct FixedMessages {
    const std::uint8_t* first;
    std::size_t itemSize;
    std::ptrdiff_t stride;

    LaneMessage operator()(std::size_t k) const {
        const std::uint8_t* item = first + static_cast<std::ptrdiff_t>(k) * stride;
        std::size_t length = itemSize;
        // Short strings in wide items end in many NULs: skip them eight at a time.
        std::uint64_t word = 0;
        while (length >= sizeof word &&
               (std::memcpy(&word, item + length - sizeof word, sizeof word), word == 0)) {
            length -= sizeof word;
        }
        while (length > 0 && item[length - 1] == 0) {
            --length;
        }
        return {item, length};
    }
};

// Digests messages [begin, end) into their rows of `to`.
template<class Messages>
void DigestRange(const Messages& messages, std::size_t begin, std::size_t end,
                 const Destination& to) {
    std::array<LaneMessage, ChunkMessages> batch;
    std::array<Md5Digest, ChunkMessages> md5;
    std::array<Sha1Digest, ChunkMessages> sha1;
    const std::size_t md5Row = to.hex ? Md5HexLength : Md5DigestLength;
    const std::size_t sha1Row = to.hex ? Sha1HexLength : Sha1DigestLength;
    for (std::size_t at = begin; at < end; at += ChunkMessages) {
        const std::size_t count = std::min(ChunkMessages, end - at);
        for (std::size_t k = 0; k < count; ++k) {
            batch[k] = messages(at + k);
        }
        DigestBatch({batch.data(), count}, to.md5 != nullptr ? md5.data() : nullptr,
                    to.sha1 != nullptr ? sha1.data() : nullptr);
        for (std::size_t k = 0; k < count; ++k) {
            if (to.md5 != nullptr) {
                std::uint8_t* row = to.md5 + (at + k) * md5Row;
                if (to.hex) {
                    WriteLowerHex(reinterpret_cast<char*>(row), md5[k].data(), Md5DigestLength);
                } else {
                    std::memcpy(row, md5[k].data(), Md5DigestLength);
                }
            }
            if (to.sha1 != nullptr) {
                std::uint8_t* row = to.sha1 + (at + k) * sha1Row;
                if (to.hex) {
                    WriteLowerHex(reinterpret_cast<char*>(row), sha1[k].data(), Sha1DigestLength);
                } else {
                    std::memcpy(row, sha1[k].data(), Sha1DigestLength);
                }
            }
        }
    }
}

// Digests all `count` messages on up to `threads` threads, this one among them, each taking one
// contiguous share. A thread that cannot be started leaves its share to this one.
template<class Messages>
void DigestAll(const Messages& messages, std::size_t count, const Destination& to,
               std::size_t threads) {
    threads = std::clamp<std::size_t>(count / MessagesPerThread, 1, threads);
    const std::size_t chunks = (count + ChunkMessages - 1) / ChunkMessages;
    const std::size_t share = (chunks + threads - 1) / threads * ChunkMessages;
    std::vector<std::thread> workers;
    std::vector<std::pair<std::size_t, std::size_t>> leftOver;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t begin = std::min(count, t * share);
        const std::size_t end = std::min(count, begin + share);
        try {
            workers.emplace_back(
                [&messages, &to, begin, end] { DigestRange(messages, begin, end, to); });
        } catch (const std::system_error&) {
            leftOver.emplace_back(begin, end);
        }
    }
    DigestRange(messages, 0, std::min(count, share), to);
    for (const auto& [begin, end] : leftOver) {
        DigestRange(messages, begin, end, to);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

std::string TypeName(py::handle object) {
    return py::str(py::type::handle_of(object).attr("__qualname__"));
}

std::string DtypeName(const py::array& array) {
    return py::str(array.dtype());
}

// A contiguous buffer of bytes, held until the call ends, so that its owner cannot resize or
// free it while the digests run without the GIL.
class HeldBuffer {
public:
    explicit HeldBuffer(py::handle object) {
        if (PyObject_CheckBuffer(object.ptr()) == 0) {
            throw py::type_error("data must be a bytes-like object (bytes, bytearray, memoryview, "
                                 "a NumPy array) when offsets are given, not " +
                                 TypeName(object));
        }
        if (PyObject_GetBuffer(object.ptr(), &view, PyBUF_SIMPLE) != 0) {
            py::raise_from(PyExc_ValueError, "data must be one contiguous buffer");
            throw py::error_already_set();
        }
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() { PyBuffer_Release(&view); }

    const std::uint8_t* Bytes() const { return static_cast<const std::uint8_t*>(view.buf); }
    std::int64_t Size() const { return view.len; }

private:
    Py_buffer view{};
};

bool IsNativeInteger(const py::array& array, std::size_t size) {
    const py::dtype dtype = array.dtype();
    return dtype.kind() == 'i' && static_cast<std::size_t>(dtype.itemsize()) == size &&
           py::str(dtype.attr("byteorder")).cast<std::string>() != ">";
}

// The first entry that breaks the offsets' rules, as a message; empty when there is none.
template<class Offset>
std::string OffsetsProblem(const OffsetMessages<Offset>& messages, std::size_t count) {
    const auto describe = [](std::size_t k, std::int64_t value) {
        return "offsets[" + std::to_string(k) + "] = " + std::to_string(value);
    };
    std::int64_t previous = 0;
    for (std::size_t k = 0; k <= count; ++k) {
        const std::int64_t value = messages.At(k);
        if (value < 0) {
            return describe(k, value) + " is negative";
        }
        if (k > 0 && value < previous) {
            return describe(k, value) + " is less than " + describe(k - 1, previous) +
                   ": offsets must not decrease";
        }
        if (value > messages.size) {
            return describe(k, value) + " runs past the end of the buffer (" +
                   std::to_string(messages.size) + " bytes)";
        }
        previous = value;
    }
    return {};
}

// The array the digests of `count` messages go to: `out` when given, checked, or a new one.
py::array OutputArray(const py::object& out, std::size_t count, std::size_t digestLength, bool hex,
                      const char* name) {
    const std::string width = "S" + std::to_string(2 * digestLength);
    if (out.is_none()) {
        if (hex) {
            return py::array(py::dtype(width),
                             py::array::ShapeContainer{static_cast<py::ssize_t>(count)});
        }
        return py::array_t<std::uint8_t>({count, digestLength});
    }
    const std::string what = std::string("the ") + name + " output";
    if (!py::isinstance<py::array>(out)) {
        throw py::type_error(what + " must be a NumPy array, not " + TypeName(out));
    }
    const auto array = py::reinterpret_borrow<py::array>(out);
    const std::string expected =
        hex ? "dtype " + width + " and shape (" + std::to_string(count) + ",)"
            : "dtype uint8 and shape (" + std::to_string(count) + ", " +
                  std::to_string(digestLength) + ")";
    const py::dtype dtype = array.dtype();
    const auto itemSize = static_cast<std::size_t>(dtype.itemsize());
    const bool dtypeRight = hex ? dtype.kind() == 'S' && itemSize == 2 * digestLength
                                : dtype.kind() == 'u' && itemSize == 1;
    if (!dtypeRight) {
        throw py::type_error(what + " must have " + expected + ", not dtype " + DtypeName(array));
    }
    const bool shapeRight =
        hex ? array.ndim() == 1 && static_cast<std::size_t>(array.shape(0)) == count
            : array.ndim() == 2 && static_cast<std::size_t>(array.shape(0)) == count &&
                  static_cast<std::size_t>(array.shape(1)) == digestLength;
    if (!shapeRight) {
        throw py::value_error(what + " must have " + expected + ", not shape " +
                              std::string(py::str(out.attr("shape"))));
    }
    if ((array.flags() & py::array::c_style) == 0) {
        throw py::value_error(what + " must be C-contiguous");
    }
    if (!array.writeable()) {
        throw py::value_error(what + " must be writeable");
    }
    return array;
}

std::uint8_t* RowsOf(std::optional<py::array>& array) {
    return array ? static_cast<std::uint8_t*>(array->mutable_data()) : nullptr;
}

// Explains why `data` cannot be read without offsets.
[[noreturn]] void RefuseWithoutOffsets(py::handle data) {
    if (!py::isinstance<py::array>(data)) {
        const std::string type = TypeName(data);
        if (py::isinstance<py::list>(data) || py::isinstance<py::tuple>(data)) {
            throw py::type_error("data is a " + type +
                                 ": pass a list to hex_digests(), or make it a NumPy bytes array "
                                 "with numpy.array(data, dtype='S')");
        }
        throw py::type_error("data is " + type +
                             ": without offsets it must be a NumPy bytes array (dtype 'S'); "
                             "a buffer needs offsets (n + 1 int64 entries)");
    }
    const auto array = py::reinterpret_borrow<py::array>(data);
    const char kind = array.dtype().kind();
    std::string hint;
    if (kind == 'U') {
        hint = ": encode it first (numpy.char.encode(data, 'utf-8')), or pass a list of str to "
               "hex_digests()";
    } else if (kind == 'O') {
        hint = ": convert it with numpy.array(data, dtype='S'), or pass a list to hex_digests()";
    } else if (kind == 'u' && array.dtype().itemsize() == 1) {
        hint = ": a uint8 buffer needs offsets";
    }
    throw py::type_error("data must be a NumPy bytes array (dtype 'S') when no offsets are given, "
                         "not dtype " +
                         DtypeName(array) + hint);
}

// The MD5 and SHA-1 digests of every message, each when asked for, as NumPy arrays.
py::tuple DigestArrays(const py::object& data, const py::object& offsets, bool md5, bool sha1,
                       bool hex, std::size_t threads, const py::object& md5Out,
                       const py::object& sha1Out) {
    std::optional<HeldBuffer> buffer;
    std::optional<py::array> offsetArray;
    std::optional<py::array> items;
    std::size_t count = 0;
    if (!offsets.is_none()) {
        if (!py::isinstance<py::array>(offsets)) {
            throw py::type_error("offsets must be a NumPy array of int64 (or int32), not " +
                                 TypeName(offsets));
        }
        offsetArray = py::reinterpret_borrow<py::array>(offsets);
        if (!IsNativeInteger(*offsetArray, 8) && !IsNativeInteger(*offsetArray, 4)) {
            throw py::type_error("offsets must have dtype int64 (or int32), not " +
                                 DtypeName(*offsetArray));
        }
        if (offsetArray->ndim() != 1) {
            throw py::value_error("offsets must be 1-dimensional, not " +
                                  std::to_string(offsetArray->ndim()) + "-dimensional");
        }
        if (offsetArray->shape(0) == 0) {
            throw py::value_error("offsets must hold n + 1 entries for n messages, not none");
        }
        buffer.emplace(data);
        count = static_cast<std::size_t>(offsetArray->shape(0) - 1);
    } else {
        if (!py::isinstance<py::array>(data) ||
            py::reinterpret_borrow<py::array>(data).dtype().kind() != 'S') {
            RefuseWithoutOffsets(data);
        }
        items = py::reinterpret_borrow<py::array>(data);
        if (items->ndim() != 1) {
            throw py::value_error("data must be 1-dimensional, not " +
                                  std::to_string(items->ndim()) +
                                  "-dimensional (numpy.ravel() makes it so)");
        }
        count = static_cast<std::size_t>(items->shape(0));
    }

    std::optional<py::array> md5Array;
    std::optional<py::array> sha1Array;
    if (md5) {
        md5Array = OutputArray(md5Out, count, Md5DigestLength, hex, "MD5");
    }
    if (sha1) {
        sha1Array = OutputArray(sha1Out, count, Sha1DigestLength, hex, "SHA-1");
    }
    const Destination to{RowsOf(md5Array), RowsOf(sha1Array), hex};

    std::string problem;
    {
        py::gil_scoped_release released;
        if (offsetArray) {
            const auto run = [&](auto messages) {
                problem = OffsetsProblem(messages, count);
                if (problem.empty()) {
                    DigestAll(messages, count, to, threads);
                }
            };
            const auto* entries = static_cast<const char*>(offsetArray->data());
            const std::ptrdiff_t stride = offsetArray->strides(0);
            if (offsetArray->dtype().itemsize() == 8) {
                run(OffsetMessages<std::int64_t>{buffer->Bytes(), buffer->Size(), entries, stride});
            } else {
                run(OffsetMessages<std::int32_t>{buffer->Bytes(), buffer->Size(), entries, stride});
            }
        } else {
            DigestAll(FixedMessages{static_cast<const std::uint8_t*>(items->data()),
                                    static_cast<std::size_t>(items->itemsize()), items->strides(0)},
                      count, to, threads);
        }
    }
    if (!problem.empty()) {
        throw py::value_error(problem);
    }
    const auto result = [](std::optional<py::array>& array) -> py::object {
        return array ? py::object(*array) : py::none();
    };
    return py::make_tuple(result(md5Array), result(sha1Array));
}

// A Python object's bytes, held while they are digested: item `index` of the list call, or the
// record's text when there is no index.
class ItemBytes {
public:
    ItemBytes(py::handle item, std::optional<std::size_t> index) {
        PyObject* object = item.ptr();
        if (PyBytes_Check(object)) {
            bytes = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
        } else if (PyUnicode_Check(object)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(object, &size);
            if (text == nullptr) {
                py::raise_from(PyExc_ValueError,
                               (Name(index) + " cannot be encoded as UTF-8").c_str());
                throw py::error_already_set();
            }
            bytes = {reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(size)};
        } else if (PyObject_CheckBuffer(object) != 0) {
            if (PyObject_GetBuffer(object, &view, PyBUF_SIMPLE) != 0) {
                py::raise_from(PyExc_ValueError,
                               (Name(index) + " is not one contiguous buffer").c_str());
                throw py::error_already_set();
            }
            held = true;
            bytes = {static_cast<const std::uint8_t*>(view.buf),
                     static_cast<std::size_t>(view.len)};
        } else {
            throw py::type_error(Name(index) + " is " + TypeName(item) + ", not bytes or str");
        }
    }
    ItemBytes(const ItemBytes&) = delete;
    ItemBytes& operator=(const ItemBytes&) = delete;
    ~ItemBytes() {
        if (held) {
            PyBuffer_Release(&view);
        }
    }

    LaneMessage bytes;

private:
    static std::string Name(std::optional<std::size_t> index) {
        return index ? "item " + std::to_string(*index) : std::string("text");
    }

    Py_buffer view{};
    bool held = false;
};

py::str LowerHexText(const std::uint8_t* digest, std::size_t length) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(2 * length), 127);
    if (text == nullptr) {
        throw py::error_already_set();
    }
    WriteLowerHex(static_cast<char*>(PyUnicode_DATA(text)), digest, length);
    return py::reinterpret_steal<py::str>(text);
}

// Lists of the hexadecimal MD5 and SHA-1 digests of every item. The items are Python objects, so
// the GIL stays held: making the strings costs more than the digests.
py::tuple HexDigests(const py::handle& items) {
    // A tuple of its own: making the strings may run a collector's finalizers, and those could
    // change a list the caller passed while its items are being read.
    PyObject* sequence = PySequence_Tuple(items.ptr());
    if (sequence == nullptr) {
        throw py::error_already_set();
    }
    const auto owner = py::reinterpret_steal<py::object>(sequence);
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(sequence));
    PyObject** objects = &PyTuple_GET_ITEM(sequence, 0);
    py::list md5Texts(count);
    py::list sha1Texts(count);
    std::vector<LaneMessage> batch(std::min(count, ChunkMessages));
    std::vector<Md5Digest> md5(batch.size());
    std::vector<Sha1Digest> sha1(batch.size());
    for (std::size_t at = 0; at < count; at += ChunkMessages) {
        const std::size_t size = std::min(ChunkMessages, count - at);
        std::vector<std::optional<ItemBytes>> held(size);
        for (std::size_t k = 0; k < size; ++k) {
            held[k].emplace(objects[at + k], at + k);
            batch[k] = held[k]->bytes;
        }
        DigestBatch({batch.data(), size}, md5.data(), sha1.data());
        for (std::size_t k = 0; k < size; ++k) {
            PyList_SET_ITEM(md5Texts.ptr(), static_cast<Py_ssize_t>(at + k),
                            LowerHexText(md5[k].data(), Md5DigestLength).release().ptr());
            PyList_SET_ITEM(sha1Texts.ptr(), static_cast<Py_ssize_t>(at + k),
                            LowerHexText(sha1[k].data(), Sha1DigestLength).release().ptr());
        }
    }
    return py::make_tuple(md5Texts, sha1Texts);
}

// The tool's record of one line whose TEXT is `text`: TEXT|LEN|MD5|SHA1, uppercase, then CR LF.
py::bytes Record(const py::handle& text) {
    const ItemBytes item(text, std::nullopt);
    const LaneMessage line = item.bytes;
    if (line.empty()) {
        throw py::value_error("an empty line has no record");
    }
    if (line.size() > RecordTextLimit) {
        throw py::value_error("the tool cuts lines longer than 32,764 bytes into pieces of that "
                              "length, each a record of its own: pass the pieces");
    }
    const auto stop = std::find_if(line.begin(), line.end(),
                                   [](std::uint8_t byte) { return byte == '\n' || byte == '\0'; });
    if (stop != line.end()) {
        throw py::value_error(std::string("text holds ") +
                              (*stop == '\n' ? "an LF" : "a NUL byte") +
                              ", where the tool ends a line: pass the line's pieces one by one");
    }
    Md5Digest md5;
    Sha1Digest sha1;
    Md5OfBytes(line, md5.data());
    Sha1OfBytes(line, sha1.data());
    std::string record(reinterpret_cast<const char*>(line.data()), line.size());
    std::array<char, Sha1HexLength + 1> hex;
    record += '|';
    record += std::to_string(line.size());
    record += '|';
    WriteHexDigest(hex.data(), md5.data(), Md5DigestLength);
    record += hex.data();
    record += '|';
    WriteHexDigest(hex.data(), sha1.data(), Sha1DigestLength);
    record += hex.data();
    record += "\r\n";
    return py::bytes(record);
}

// Md5OfFile and Sha1OfFile keep module buffers and a shared context: one call at a time.
std::mutex fileDigestLock;

// The lowercase digest of the file's bytes [start, end), end 0 meaning the end of the file, under
// the file digests' range rules. Raises OSError when the file cannot be read.
py::str FileDigest(const py::bytes& path, std::uint64_t start, std::uint64_t end, bool sha1) {
    const std::string name = path;
    std::array<char, Sha1HexLength + 1> text{};
    bool read = false;
    int error = 0;
    {
        py::gil_scoped_release released;
        const std::lock_guard lock(fileDigestLock);
        const auto low = [](std::uint64_t value) { return static_cast<std::uint32_t>(value); };
        const auto high = [](std::uint64_t value) {
            return static_cast<std::uint32_t>(value >> 32);
        };
        errno = 0;
        const char* digest = sha1 ? Sha1OfFile(name.c_str(), text.data(), low(start), high(start),
                                               low(end), high(end))
                                  : Md5OfFile(name.c_str(), text.data(), low(start), high(start),
                                              low(end), high(end));
        error = errno;
        if (digest == nullptr) {
            error = ENOMEM;
        } else {
            // The error texts the routines write instead of a digest are not hexadecimal.
            const std::size_t length = sha1 ? Sha1HexLength : Md5HexLength;
            read =
                std::strlen(digest) == length && std::all_of(digest, digest + length, [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
                });
            if (read) {
                std::memmove(text.data(), digest, length);
            }
        }
    }
    if (!read) {
        if (error == ENOMEM) {
            throw std::bad_alloc();
        }
        const py::object failure =
            py::module_::import("builtins")
                .attr("OSError")(error,
                                 error != 0 ? std::strerror(error) : "the file could not be read",
                                 py::module_::import("os").attr("fsdecode")(path));
        PyErr_SetObject(PyExc_OSError, failure.ptr());
        throw py::error_already_set();
    }
    std::string lower(text.data(), sha1 ? Sha1HexLength : Md5HexLength);
    for (char& c : lower) {
        c = static_cast<char>(c | 0x20);
    }
    return lower;
}

} // namespace

PYBIND11_MODULE(_native, module) {
    module.doc() = "The digest library's engines; quorbel's functions call these.";
    module.def("digest_arrays", &DigestArrays, py::arg("data"), py::arg("offsets"), py::arg("md5"),
               py::arg("sha1"), py::arg("hex"), py::arg("threads"), py::arg("md5_out"),
               py::arg("sha1_out"));
    module.def("hex_digests", &HexDigests, py::arg("items"));
    module.def("record", &Record, py::arg("text"));
    module.def("file_digest", &FileDigest, py::arg("path"), py::arg("start"), py::arg("end"),
               py::arg("sha1"));
    module.def("lane_level", [] { return std::string(LaneLevelName(LaneLevelInUse())); });
}

// Throughput of the MD5 and SHA-1 engines. "Update" streams pieces of the given size into one
// running record, which is the file digests' pattern; "Line" digests a whole message of that
// size per iteration (init, update, final), which is the line tool's.
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Content does not affect the speed of either engine; a fixed pattern keeps runs comparable.
std::vector<std::uint8_t> Message(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t k = 0; k < length; ++k) {
        bytes[k] = static_cast<std::uint8_t>(k % 251);
    }
    return bytes;
}

void Md5UpdateThroughput(benchmark::State& state) {
    const auto data = Message(static_cast<std::size_t>(state.range(0)));
    Md5Context context{};
    Md5Init(&context);
    for (auto _ : state) {
        Md5Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        benchmark::DoNotOptimize(context.state);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha1UpdateThroughput(benchmark::State& state) {
    // The engine overwrites whole blocks of its input; that changes content, not speed.
    auto data = Message(static_cast<std::size_t>(state.range(0)));
    Sha1Context context{};
    Sha1Init(&context);
    for (auto _ : state) {
        Sha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        benchmark::DoNotOptimize(context.state);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Md5Line(benchmark::State& state) {
    const auto data = Message(static_cast<std::size_t>(state.range(0)));
    Md5Context context{};
    for (auto _ : state) {
        Md5Init(&context);
        Md5Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        Md5Final(&context);
        benchmark::DoNotOptimize(context.digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha1Line(benchmark::State& state) {
    auto data = Message(static_cast<std::size_t>(state.range(0)));
    Sha1Context context{};
    std::uint8_t digest[Sha1DigestLength];
    for (auto _ : state) {
        Sha1Init(&context);
        Sha1Update(&context, data.data(), static_cast<std::uint32_t>(data.size()));
        Sha1Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(Md5UpdateThroughput)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Sha1UpdateThroughput)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Md5Line)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Sha1Line)->Arg(64)->Arg(1024)->Arg(64 * 1024);

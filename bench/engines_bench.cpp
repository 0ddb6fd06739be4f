// Throughput of the MD5 and SHA-1 engines. "Update" streams pieces of the given size into one
// running record, which is the file digests' pattern; "Line" digests a whole message of that
// size per iteration (init, update, final), which is the line tool's one-at-a-time pattern;
// "Many" digests a batch of messages of that size in one lane-digest call on a given backend,
// which is the line tool's batched pattern, and counts messages per second.
#include "digest/LaneEngine.h"
#include "digest/Md5func7.h"
#include "digest/Sha1.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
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

// A batch as the line tool sees one: messages side by side in one buffer, each followed by two
// bytes where its CR LF would be, which no digest covers.
constexpr std::size_t BatchMessages = 1024;

struct Batch {
    std::vector<std::uint8_t> bytes;
    std::vector<LaneMessage> messages;
};

Batch MakeBatch(std::size_t length) {
    Batch batch{Message(BatchMessages * (length + 2)), {}};
    for (std::size_t k = 0; k < BatchMessages; ++k) {
        batch.messages.emplace_back(batch.bytes.data() + k * (length + 2), length);
    }
    return batch;
}

// Times digest(batch.messages) on batches of messages of length state.range(0).
template<typename Digest>
void ManyThroughput(benchmark::State& state, LaneBackend backend, Digest digest) {
    if (!LaneBackendAvailable(backend)) {
        state.SkipWithError((std::string(LaneBackendName(backend)) +
                             " is not available on this processor or in this build")
                                .c_str());
        return;
    }
    const auto length = static_cast<std::size_t>(state.range(0));
    const Batch batch = MakeBatch(length);
    for (auto _ : state) {
        digest(batch.messages);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(BatchMessages));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BatchMessages * length));
}

void Md5ManyBatch(benchmark::State& state, LaneBackend backend) {
    std::vector<Md5Digest> md5(BatchMessages);
    ManyThroughput(state, backend, [&](std::span<const LaneMessage> messages) {
        Md5ManyOn(backend, messages, md5);
        benchmark::DoNotOptimize(md5.data());
    });
}

void Sha1ManyBatch(benchmark::State& state, LaneBackend backend) {
    std::vector<Sha1Digest> sha1(BatchMessages);
    ManyThroughput(state, backend, [&](std::span<const LaneMessage> messages) {
        Sha1ManyOn(backend, messages, sha1);
        benchmark::DoNotOptimize(sha1.data());
    });
}

// Both digests of every message in one call, as the line tool takes them.
void Md5Sha1ManyBatch(benchmark::State& state, LaneBackend backend) {
    std::vector<Md5Digest> md5(BatchMessages);
    std::vector<Sha1Digest> sha1(BatchMessages);
    ManyThroughput(state, backend, [&](std::span<const LaneMessage> messages) {
        Md5Sha1ManyOn(backend, messages, md5, sha1);
        benchmark::DoNotOptimize(md5.data());
        benchmark::DoNotOptimize(sha1.data());
    });
}

// Message lengths: short lines; 55, the longest message that fits one block with its padding;
// 64, a whole block, whose padding takes a second one; a long line.
void LaneLengths(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("length")->Arg(16)->Arg(55)->Arg(64)->Arg(1000);
}

} // namespace

BENCHMARK(Md5UpdateThroughput)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Sha1UpdateThroughput)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Md5Line)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Sha1Line)->Arg(64)->Arg(1024)->Arg(64 * 1024);

BENCHMARK_CAPTURE(Md5ManyBatch, scalar, LaneBackend::Scalar)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Md5ManyBatch, avx2, LaneBackend::Avx2)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Md5ManyBatch, avx512, LaneBackend::Avx512)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Sha1ManyBatch, scalar, LaneBackend::Scalar)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Sha1ManyBatch, avx2, LaneBackend::Avx2)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Sha1ManyBatch, avx512, LaneBackend::Avx512)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Md5Sha1ManyBatch, scalar, LaneBackend::Scalar)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Md5Sha1ManyBatch, avx2, LaneBackend::Avx2)->Apply(LaneLengths);
BENCHMARK_CAPTURE(Md5Sha1ManyBatch, avx512, LaneBackend::Avx512)->Apply(LaneLengths);

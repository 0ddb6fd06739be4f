// The scheduler of the lane digests. It keeps one message per lane, describes the lane's next
// block (whole message block, last bytes with the padding mark, the length), has the backend
// compress every lane at once, and hands a lane whose message is done the next message. MD5 and
// SHA-1 pad alike, so one scheduler serves both. It knows no backend: the kernels come with
// each call.
#include "digest/LaneEngine.h"

#include "digest/ByteOrder.h"
#include "digest/DigestConstants.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Idle lanes and empty messages read from here, so a block's bytes are never a null pointer.
alignas(64) constexpr std::uint8_t ZeroBlock[64] = {};

// Where the digests of a run of messages go, the first message's first.
struct DigestOut {
    std::uint8_t* md5;  // Md5DigestLength bytes a message, or null
    std::uint8_t* sha1; // Sha1DigestLength bytes a message, or null
};

DigestOut Skip(const DigestOut& out, std::size_t messages) {
    return DigestOut{out.md5 != nullptr ? out.md5 + Md5DigestLength * messages : nullptr,
                     out.sha1 != nullptr ? out.sha1 + Sha1DigestLength * messages : nullptr};
}

// What the scheduler needs of an algorithm: its chaining words, how they start and how a lane's
// words become its digest. Both runs MD5 and SHA-1 over the same blocks, which they pad alike:
// its words are MD5's four, then SHA-1's five.
struct Md5Algorithm {
    static constexpr std::size_t words = 4;
    static constexpr const std::uint32_t* initial = Md5InitialState.data();
    static std::uint8_t* Place(const DigestOut& out) { return out.md5; }
    static DigestOut Out(std::uint8_t* digests) { return DigestOut{digests, nullptr}; }
    static void Store(const std::uint32_t* state, std::size_t lanes, std::size_t lane,
                      std::size_t message, const DigestOut& out) {
        for (std::size_t w = 0; w < 4; ++w) {
            Store32Le(out.md5 + Md5DigestLength * message + 4 * w, state[w * lanes + lane]);
        }
    }
};

struct Sha1Algorithm {
    static constexpr std::size_t words = 5;
    static constexpr const std::uint32_t* initial = Sha1InitialState.data();
    static std::uint8_t* Place(const DigestOut& out) { return out.sha1; }
    static DigestOut Out(std::uint8_t* digests) { return DigestOut{nullptr, digests}; }
    static void Store(const std::uint32_t* state, std::size_t lanes, std::size_t lane,
                      std::size_t message, const DigestOut& out) {
        for (std::size_t w = 0; w < 5; ++w) {
            Store32Be(out.sha1 + Sha1DigestLength * message + 4 * w, state[w * lanes + lane]);
        }
    }
};

constexpr std::array<std::uint32_t, 9> BothInitialState = {
    Md5InitialState[0],  Md5InitialState[1],  Md5InitialState[2],
    Md5InitialState[3],  Sha1InitialState[0], Sha1InitialState[1],
    Sha1InitialState[2], Sha1InitialState[3], Sha1InitialState[4]};

struct BothAlgorithm {
    static constexpr std::size_t words = 9;
    static constexpr const std::uint32_t* initial = BothInitialState.data();
    static void Store(const std::uint32_t* state, std::size_t lanes, std::size_t lane,
                      std::size_t message, const DigestOut& out) {
        Md5Algorithm::Store(state, lanes, lane, message, out);
        Sha1Algorithm::Store(state + 4 * lanes, lanes, lane, message, out);
    }
};

// Where a lane stands in its message.
struct LaneCursor {
    std::size_t message; // index into the messages
    std::size_t offset;  // message bytes already described
    bool marked;         // the 0x80 mark has gone out; only the length is left
};

// Lanes take messages longest first when some are long: the lanes still busy at the end then hold
// short ones, and the others idle for less. In order, a call of 58 lines of 1–8 KB left lanes idle
// for a fifth of its blocks. Calls of more messages than this keep their order.
constexpr std::size_t SortedMessagesLimit = 1024;
// The longest message's blocks from which the order is worth a sort.
constexpr std::size_t SortFromBlocks = 16;

// Fills `order` with the messages' indices, longest first, and returns true, when the call is
// worth it; false leaves the messages in their order.
template<std::size_t Lanes>
bool LongestFirst(std::span<const LaneMessage> messages,
                  std::array<std::uint16_t, SortedMessagesLimit>* order) {
    if (Lanes == 1 || messages.size() <= Lanes || messages.size() > SortedMessagesLimit) {
        return false;
    }
    std::size_t longest = 0;
    for (const LaneMessage& message : messages) {
        longest = std::max(longest, message.size());
    }
    if (longest < 64 * SortFromBlocks) {
        return false;
    }
    for (std::size_t k = 0; k < messages.size(); ++k) {
        (*order)[k] = static_cast<std::uint16_t>(k);
    }
    std::sort(
        order->begin(), order->begin() + static_cast<std::ptrdiff_t>(messages.size()),
        [&](std::uint16_t a, std::uint16_t b) { return messages[a].size() > messages[b].size(); });
    return true;
}

// Any mix of lengths: every lane walks its message block by block. While every lane has whole
// blocks left, the kernel runs as many as all of them have in one call; a step that needs a last
// block is described lane by lane.
template<std::size_t Lanes, class Algo>
void RunLanes(LaneCompress compress, std::span<const LaneMessage> messages, const DigestOut& out) {
    constexpr std::size_t words = Algo::words;
    const std::uint32_t* const initial = Algo::initial;
    std::array<std::uint16_t, SortedMessagesLimit> order;
    const bool sorted = LongestFirst<Lanes>(messages, &order);

    alignas(64) std::uint32_t state[words * Lanes];
    LaneBlock blocks[Lanes];
    LaneCursor cursors[Lanes];
    bool busy[Lanes];
    std::size_t next = 0;
    std::size_t running = 0;

    const auto start = [&](std::size_t lane) {
        if (next == messages.size()) {
            busy[lane] = false;
            return;
        }
        busy[lane] = true;
        ++running;
        cursors[lane] = LaneCursor{sorted ? order[next] : next, 0, false};
        ++next;
        for (std::size_t w = 0; w < words; ++w) {
            state[w * Lanes + lane] = initial[w];
        }
    };
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
        start(lane);
    }

    while (running > 0) {
        std::size_t repeat = SIZE_MAX;
        const std::uint8_t* anyWhole = nullptr; // what idle lanes read during a run of whole blocks
        for (std::size_t lane = 0; lane < Lanes && repeat > 0; ++lane) {
            if (busy[lane]) {
                const LaneCursor& cursor = cursors[lane];
                repeat = std::min(repeat, (messages[cursor.message].size() - cursor.offset) / 64);
                anyWhole = messages[cursor.message].data() + cursor.offset;
            }
        }
        if (repeat > 0) {
            for (std::size_t lane = 0; lane < Lanes; ++lane) {
                const std::uint8_t* bytes = anyWhole;
                if (busy[lane]) {
                    LaneCursor& cursor = cursors[lane];
                    bytes = messages[cursor.message].data() + cursor.offset;
                    cursor.offset += 64 * repeat;
                }
                blocks[lane] = LaneBlock{bytes, 64, false, false, 0};
            }
            compress(state, blocks, repeat);
            continue;
        }

        for (std::size_t lane = 0; lane < Lanes; ++lane) {
            if (!busy[lane]) {
                blocks[lane] = LaneBlock{ZeroBlock, 0, false, false, 0};
                continue;
            }
            LaneCursor& cursor = cursors[lane];
            const LaneMessage message = messages[cursor.message];
            const std::size_t left = message.size() - cursor.offset;
            const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) << 3;
            if (left >= 64) {
                blocks[lane] = LaneBlock{message.data() + cursor.offset, 64, false, false, 0};
                cursor.offset += 64;
            } else if (!cursor.marked) {
                const std::uint8_t* bytes = left > 0 ? message.data() + cursor.offset : ZeroBlock;
                blocks[lane] = LaneBlock{bytes, static_cast<std::uint32_t>(left), true,
                                         left <= ShortMessageLimit, bits};
                cursor.offset = message.size();
                cursor.marked = true;
            } else {
                blocks[lane] = LaneBlock{ZeroBlock, 0, false, true, bits};
            }
        }
        compress(state, blocks, 1);
        for (std::size_t lane = 0; lane < Lanes; ++lane) {
            if (!busy[lane] || !blocks[lane].last) {
                continue;
            }
            Algo::Store(state, Lanes, lane, cursors[lane].message, out);
            --running;
            start(lane);
        }
    }
}

// Word lists are mostly short lines: a full group of them goes to the one-block kernel, which
// reads, pads and writes back all lanes at once. Runs of other groups take the general path.
template<std::size_t Lanes, class Algo>
void RunGroups(LaneCompress compress, LaneShort shortKernel, std::span<const LaneMessage> messages,
               const DigestOut& out) {
    std::size_t general = 0; // the general path still owes messages [general, k)
    std::size_t k = 0;
    if (shortKernel != nullptr) {
        for (; k + Lanes <= messages.size(); k += Lanes) {
            bool allShort = true;
            for (std::size_t lane = 0; lane < Lanes; ++lane) {
                allShort &= messages[k + lane].size() <= ShortMessageLimit;
            }
            if (!allShort) {
                continue;
            }
            if (general < k) {
                RunLanes<Lanes, Algo>(compress, messages.subspan(general, k - general),
                                      Skip(out, general));
            }
            shortKernel(messages.data() + k, Algo::Place(Skip(out, k)));
            general = k + Lanes;
        }
    }
    if (general < messages.size()) {
        RunLanes<Lanes, Algo>(compress, messages.subspan(general), Skip(out, general));
    }
}

// Both digests at once: full groups of short messages go to the kernel that interleaves the two;
// every run of other groups takes the general path, interleaved too where the backend can.
template<std::size_t Lanes>
void RunBothGroups(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                   const DigestOut& out) {
    const auto runApart = [&](std::size_t from, std::size_t count) {
        const auto part = messages.subspan(from, count);
        const DigestOut here = Skip(out, from);
        if (kernels.md5Sha1 != nullptr) {
            RunLanes<Lanes, BothAlgorithm>(kernels.md5Sha1, part, here);
            return;
        }
        RunGroups<Lanes, Md5Algorithm>(kernels.md5, kernels.md5Short, part, here);
        RunGroups<Lanes, Sha1Algorithm>(kernels.sha1, kernels.sha1Short, part, here);
    };
    std::size_t apart = 0; // messages [apart, k) still owe both digests
    std::size_t k = 0;
    for (; k + Lanes <= messages.size(); k += Lanes) {
        bool allShort = true;
        for (std::size_t lane = 0; lane < Lanes; ++lane) {
            allShort &= messages[k + lane].size() <= kernels.bothLimit;
        }
        if (!allShort) {
            continue;
        }
        if (apart < k) {
            runApart(apart, k - apart);
        }
        const DigestOut here = Skip(out, k);
        kernels.md5Sha1Short(messages.data() + k, here.md5, here.sha1);
        apart = k + Lanes;
    }
    if (apart < messages.size()) {
        runApart(apart, messages.size() - apart);
    }
}

template<class Algo>
void RunOn(const LaneKernels& kernels, LaneCompress compress, LaneShort shortKernel,
           std::span<const LaneMessage> messages, const DigestOut& digests) {
    switch (kernels.lanes) {
    case 16:
        RunGroups<16, Algo>(compress, shortKernel, messages, digests);
        break;
    case 8:
        RunGroups<8, Algo>(compress, shortKernel, messages, digests);
        break;
    default:
        RunGroups<1, Algo>(compress, shortKernel, messages, digests);
        break;
    }
}

template<class Algo, class Digest>
void Digests(const LaneKernels& kernels, LaneCompress compress, LaneShort shortKernel,
             std::span<const LaneMessage> messages, std::span<Digest> digests) {
    if (digests.size() < messages.size()) {
        messages = messages.first(digests.size());
    }
    if (messages.empty()) {
        return;
    }
    RunOn<Algo>(kernels, compress, shortKernel, messages, Algo::Out(digests.data()->data()));
}

} // namespace

void Md5ManyWith(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                 std::span<Md5Digest> digests) {
    Digests<Md5Algorithm>(kernels, kernels.md5, kernels.md5Short, messages, digests);
}

void Sha1ManyWith(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                  std::span<Sha1Digest> digests) {
    Digests<Sha1Algorithm>(kernels, kernels.sha1, kernels.sha1Short, messages, digests);
}

void Md5Sha1ManyWith(const LaneKernels& kernels, std::span<const LaneMessage> messages,
                     std::span<Md5Digest> md5Digests, std::span<Sha1Digest> sha1Digests) {
    messages = messages.first(std::min({messages.size(), md5Digests.size(), sha1Digests.size()}));
    if (messages.empty()) {
        return;
    }
    const DigestOut out{md5Digests.data()->data(), sha1Digests.data()->data()};
    if (kernels.md5Sha1Short == nullptr) {
        RunOn<Md5Algorithm>(kernels, kernels.md5, kernels.md5Short, messages, out);
        RunOn<Sha1Algorithm>(kernels, kernels.sha1, kernels.sha1Short, messages, out);
    } else if (kernels.lanes == 16) {
        RunBothGroups<16>(kernels, messages, out);
    } else {
        RunBothGroups<8>(kernels, messages, out);
    }
}

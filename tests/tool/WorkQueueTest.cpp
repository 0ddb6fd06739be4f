// Tests of the hand-overs between the line pipeline's threads: order, bounds, closing, and that
// a turn is held by one thread at a time. Each concurrent case runs real threads many times over,
// so that a lost wake-up shows as a hang (CTest's timeout) and a broken order as a failure.
#include "tool/WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(BoundedQueueTest, HandsItemsOutFirstInFirstOutAndEndsWhenClosedAndEmpty) {
    BoundedQueue<int> queue(3);
    int item = 0;
    EXPECT_FALSE(queue.TryPop(&item));
    for (int round = 0; round < 4; ++round) { // the ring wraps around
        queue.Push(3 * round);
        queue.Push(3 * round + 1);
        queue.Push(3 * round + 2);
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(queue.Pop(&item));
            EXPECT_EQ(item, 3 * round + k);
        }
    }
    queue.Push(7);
    queue.Close();
    ASSERT_TRUE(queue.Pop(&item)) << "what was pushed before closing still comes out";
    EXPECT_EQ(item, 7);
    EXPECT_FALSE(queue.Pop(&item));
}

TEST(BoundedQueueTest, PushWaitsForRoomAndPopForItems) {
    constexpr int Count = 20000;
    BoundedQueue<int> queue(2);
    std::atomic<int> most{0};
    std::atomic<int> held{0};
    std::thread producer([&] {
        for (int k = 0; k < Count; ++k) {
            queue.Push(k);
            const int now = held.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
        }
        queue.Close();
    });
    int expected = 0;
    int item = 0;
    while (queue.Pop(&item, expected % 2 == 0 ? 1 : 2)) {
        held.fetch_sub(1);
        ASSERT_EQ(item, expected++);
    }
    producer.join();
    EXPECT_EQ(expected, Count);
    // The count is raised after the push returns and lowered after the pop, so it may exceed
    // the bound by the one push in between; a queue without a bound would run far ahead.
    EXPECT_LE(most.load(), 3);
}

TEST(BoundedQueueTest, WaitForCountReturnsOnceThatManyAreIn) {
    BoundedQueue<int> queue(4);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        queue.WaitForCount(3);
        returned = true;
    });
    queue.Push(1);
    queue.Push(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "two items are not three";
    queue.Push(3);
    waiter.join();
    EXPECT_TRUE(returned.load());
}

// A push wakes one taker when every waiting taker wants one item. Beside a taker that waits for
// more, the one woken may be the one the item does not satisfy: the push must wake them all.
TEST(BoundedQueueTest, AnItemReachesATakerThatWaitsBesideOneGatheringMore) {
    BoundedQueue<int> queue(4);
    std::atomic<bool> gathered{false};
    std::atomic<bool> taken{false};
    int first = 0;
    int second = 0;
    std::thread gatherer([&] {
        if (queue.Pop(&first, 2)) {
            gathered = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the gatherer waits first
    std::thread taker([&] {
        if (queue.Pop(&second)) {
            taken = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.Push(1);
    for (int wait = 0; wait < 200 && !taken.load(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(taken.load()) << "the item waits while a taker for one sleeps";
    EXPECT_FALSE(gathered.load()) << "one item is not two";
    queue.Push(2);
    queue.Push(3);
    gatherer.join();
    EXPECT_TRUE(gathered.load());
    queue.Close(); // ends the taker's wait if the item never reached it
    taker.join();
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 2);
}

TEST(InOrderTurnsTest, ItemsHandedInOutOfOrderAreHandledInOrder) {
    InOrderTurns<int> turns(4);
    int items[4] = {0, 1, 2, 3};
    EXPECT_EQ(turns.HandIn(2, &items[2]), nullptr) << "0 and 1 are missing";
    EXPECT_EQ(turns.HandIn(1, &items[1]), nullptr);
    ASSERT_EQ(turns.HandIn(0, &items[0]), &items[0]) << "the turn comes with item 0";
    EXPECT_EQ(turns.HandIn(3, &items[3]), nullptr) << "the turn is taken";
    EXPECT_EQ(turns.Next(), &items[1]);
    EXPECT_EQ(turns.Next(), &items[2]);
    EXPECT_EQ(turns.Next(), &items[3]);
    EXPECT_EQ(turns.Next(), nullptr) << "item 4 has not come: the turn ends";
    // The slots are used again for the next numbers.
    EXPECT_EQ(turns.HandIn(4, &items[0]), &items[0]);
    EXPECT_EQ(turns.Next(), nullptr);
}

TEST(InOrderTurnsTest, ManyThreadsHandleEveryItemOnceInOrderOneAtATime) {
    constexpr std::uint64_t Count = 50000;
    constexpr std::size_t Threads = 8;
    constexpr std::size_t Window = 16;
    std::vector<std::uint64_t> numbers(Count);
    std::vector<std::uint64_t> handled;
    handled.reserve(Count);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<std::uint64_t> nextNumber{0};
    // At most Window numbers may be outstanding: a thread takes a number only once the one
    // Window before it has been handled.
    std::atomic<std::uint64_t> handledCount{0};
    InOrderTurns<std::uint64_t> turns(Window);
    const auto work = [&] {
        while (true) {
            const std::uint64_t number = nextNumber.fetch_add(1);
            if (number >= Count) {
                return;
            }
            while (number >= handledCount.load() + Window) {
                std::this_thread::yield();
            }
            numbers[number] = number;
            for (std::uint64_t* turn = turns.HandIn(number, &numbers[number]); turn != nullptr;
                 turn = turns.Next()) {
                if (holders.fetch_add(1) != 0) {
                    ++overlaps;
                }
                handled.push_back(*turn);
                holders.fetch_sub(1);
                handledCount.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < Threads; ++k) {
        threads.emplace_back(work);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0) << "two threads had the turn at once";
    ASSERT_EQ(handled.size(), Count);
    for (std::uint64_t k = 0; k < Count; ++k) {
        ASSERT_EQ(handled[k], k);
    }
}

} // namespace

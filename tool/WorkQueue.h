// The hand-overs between the line pipeline's threads. Each holds pointers to work that one thread
// passes to another; whatever it points to belongs to the thread that took it out last.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// First in, first out, at most `bound` items; Push waits for room, Pop for an item.
template<class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t bound) : items(bound) {}

    void Push(T item) {
        std::unique_lock lock(mutex);
        roomMade.wait(lock, [this] { return count < items.size(); });
        items[(first + count) % items.size()] = item;
        ++count;
        const bool wake = count >= wakeAt;
        // One item serves one taker that waits for one: waking every idle worker for it would
        // send all but one back to sleep, a switch each, per item.
        const bool wakeOne = gathering == 0;
        lock.unlock(); // so that the woken taker does not wait for the lock at once
        if (wake && wakeOne) {
            itemAdded.notify_one();
        } else if (wake) {
            itemAdded.notify_all();
        }
    }

    // Takes an item if one is there, without waiting.
    bool TryPop(T* item) {
        std::unique_lock lock(mutex);
        if (count == 0) {
            return false;
        }
        TakeFirst(item, lock);
        return true;
    }

    // False once the queue is closed and empty: nothing more will come. A queue found empty is
    // waited on until it holds `gather` items (or is closed), so that a taker who keeps pace with
    // the givers is woken once per `gather` items, not for each.
    bool Pop(T* item, std::size_t gather = 1) {
        std::unique_lock lock(mutex);
        if (count == 0) {
            WaitForCount(lock, std::min(gather, items.size()));
        }
        if (count == 0) {
            return false;
        }
        TakeFirst(item, lock);
        return true;
    }

    // Waits until the queue holds `wanted` items or is closed.
    void WaitForCount(std::size_t wanted) {
        std::unique_lock lock(mutex);
        WaitForCount(lock, wanted);
    }

    void Close() {
        std::unique_lock lock(mutex);
        closed = true;
        lock.unlock();
        itemAdded.notify_all();
    }

private:
    void TakeFirst(T* item, std::unique_lock<std::mutex>& lock) {
        *item = items[first];
        first = (first + 1) % items.size();
        --count;
        lock.unlock();
        roomMade.notify_one();
    }

    void WaitForCount(std::unique_lock<std::mutex>& lock, std::size_t wanted) {
        // Givers wake the takers only when the smallest count any of them waits for is there.
        ++waiting;
        gathering += wanted > 1 ? 1 : 0;
        wakeAt = std::min(wakeAt, wanted);
        itemAdded.wait(lock, [&] { return count >= wanted || closed; });
        gathering -= wanted > 1 ? 1 : 0;
        if (--waiting == 0) {
            wakeAt = NoneWaiting;
        }
    }

    static constexpr std::size_t NoneWaiting = SIZE_MAX;
    std::mutex mutex;
    std::condition_variable itemAdded;
    std::condition_variable roomMade;
    std::vector<T> items; // a ring of `bound` slots
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t waiting = 0;          // takers waiting for items
    std::size_t gathering = 0;        // those of them that wait for more than one
    std::size_t wakeAt = NoneWaiting; // the least count one of them waits for
    bool closed = false;
};

// Items numbered 0, 1, 2, … handed in by several threads in any order and handled in order, by
// one thread at a time: the thread that hands in the item whose turn has come handles it, then
// every item whose turn follows that was handed in meanwhile. No thread waits for a turn. At most
// `window` numbers are outstanding (handed in or not yet), so each has a slot of its own.
template<class T>
class InOrderTurns {
public:
    explicit InOrderTurns(std::size_t window) : slots(window), numbers(window) {}

    // Hands in item `number`. Returns the item the caller must handle now, or null: an earlier
    // item is missing, or another thread has the turn and will come to this one.
    T* HandIn(std::uint64_t number, T* item) {
        std::lock_guard lock(mutex);
        const std::size_t slot = number % slots.size();
        slots[slot] = item;
        numbers[slot] = number + 1; // 0 marks an empty slot
        return TakeNext();
    }

    // Called by the thread that has the turn once it has handled its item: the next item if it
    // has been handed in, else null, and the turn is over.
    T* Next() {
        std::lock_guard lock(mutex);
        ++next;
        return TakeNext();
    }

private:
    // The item whose turn it is, if it waits. While a thread handles it, its slot stays empty and
    // `next` stays put, so no other thread finds an item here: that is what makes the turn one
    // thread's.
    T* TakeNext() {
        const std::size_t slot = next % slots.size();
        if (numbers[slot] != next + 1) {
            return nullptr;
        }
        numbers[slot] = 0;
        return slots[slot];
    }

    std::mutex mutex;
    std::vector<T*> slots;
    std::vector<std::uint64_t> numbers; // the number of the item in each slot, plus 1
    std::uint64_t next = 0;             // the number whose turn it is
};

// A serial work queue: one named thread runs posted jobs one at a time. The
// kit's stand-in for a serial dispatch queue: no priorities, but items may
// start after a delay and may be cancelled until they start.
// Thread-safety: every member may be called from any thread, including from
// a job of the queue itself (except the destructor).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace sorvel::kit {

class SerialQueue {
public:
    // Identifies a posted item; never 0 and never reused by a queue.
    using ItemId = uint64_t;
    using Clock = std::chrono::steady_clock;

    // Starts the worker thread, named after the first 15 bytes of `label`
    // (the longest name a Linux thread can carry).
    explicit SerialQueue(std::string label);
    // Runs every item that is due (ready items, and delayed items whose time
    // has come, including those such jobs post), then joins the worker.
    // Delayed items not yet due are dropped unrun, as are cancelled ones.
    // Must not be called from a job of this queue.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Appends a job. Ready items run in the order they became ready: posted
    // items in posting order, a delayed item once its time has come, after
    // those ready before it. A job that throws ends the process, as an
    // uncaught exception on any thread does: jobs report their own failures.
    ItemId post(std::function<void()> job);
    // A job that becomes ready `delay` from now (at or after that time).
    ItemId postAfter(std::chrono::milliseconds delay, std::function<void()> job);
    // True when the item had not started: it is removed and will never run.
    // False when it is running, has run, was already cancelled or is unknown.
    bool cancel(ItemId id);

    const std::string& label() const { return m_label; }

private:
    struct Item {
        ItemId id;
        std::function<void()> job;
    };
    void run();
    // Moves delayed items whose time has come to the ready queue, earliest
    // first. Called with m_lock held.
    void promoteDue(Clock::time_point now);

    std::string m_label;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Item> m_ready;
    // Keyed by due time, then id, so that equal times keep posting order.
    std::map<std::pair<Clock::time_point, ItemId>, std::function<void()>> m_delayed;
    ItemId m_nextId = 1;
    bool m_stopping = false;
    std::thread m_worker;  // last: starts after the fields above exist
};

}  // namespace sorvel::kit

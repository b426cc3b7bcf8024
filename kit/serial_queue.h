// A serial work queue: one named thread runs posted jobs one at a time, in
// the order they were posted. The kit's stand-in for a serial dispatch
// queue; it has no priorities and no delayed items.
// Thread-safety: post() may be called from any thread, including from a job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace sorvel::kit {

class SerialQueue {
public:
    // Starts the worker thread, named after the first 15 bytes of `label`
    // (the longest name a Linux thread can carry).
    explicit SerialQueue(std::string label);
    // Runs every job posted so far (and any they post), then joins the
    // worker. Must not be called from a job of this queue.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Appends a job. A job that throws ends the process, as an uncaught
    // exception on any thread does: jobs report their own failures.
    void post(std::function<void()> job);

    const std::string& label() const { return m_label; }

private:
    void run();

    std::string m_label;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_worker;  // last: starts after the fields above exist
};

}  // namespace sorvel::kit

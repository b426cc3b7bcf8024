#include "serial_queue.h"

#include <pthread.h>

#include <utility>

namespace sorvel::kit {

SerialQueue::SerialQueue(std::string label)
    : m_label(std::move(label)), m_worker([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::scoped_lock guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_worker.join();
}

void SerialQueue::post(std::function<void()> job) {
    {
        std::scoped_lock guard(m_lock);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialQueue::run() {
    // A name longer than 15 bytes is refused outright, so cut it first.
    pthread_setname_np(pthread_self(), m_label.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(m_lock);
            m_wake.wait(guard, [this] { return m_stopping || !m_jobs.empty(); });
            // Stopping drains: the queue only ends once nothing is left.
            if (m_jobs.empty()) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace sorvel::kit

#include "serial_queue.h"

#include <pthread.h>

#include <algorithm>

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

SerialQueue::ItemId SerialQueue::post(std::function<void()> job) {
    ItemId id = 0;
    {
        std::scoped_lock guard(m_lock);
        id = m_nextId++;
        // Delayed items whose time has passed were ready first.
        promoteDue(Clock::now());
        m_ready.push_back(Item{id, std::move(job)});
    }
    m_wake.notify_one();
    return id;
}

SerialQueue::ItemId SerialQueue::postAfter(std::chrono::milliseconds delay,
                                           std::function<void()> job) {
    const Clock::time_point due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    ItemId id = 0;
    {
        std::scoped_lock guard(m_lock);
        id = m_nextId++;
        m_delayed.emplace(std::pair{due, id}, std::move(job));
    }
    // The worker may be sleeping until a later item's time.
    m_wake.notify_one();
    return id;
}

bool SerialQueue::cancel(ItemId id) {
    std::function<void()> dropped;  // destroyed outside the lock
    {
        std::scoped_lock guard(m_lock);
        auto ready = std::find_if(m_ready.begin(), m_ready.end(),
                                  [id](const Item& item) { return item.id == id; });
        if (ready != m_ready.end()) {
            dropped = std::move(ready->job);
            m_ready.erase(ready);
            return true;
        }
        auto delayed = std::find_if(m_delayed.begin(), m_delayed.end(),
                                    [id](const auto& entry) { return entry.first.second == id; });
        if (delayed == m_delayed.end()) return false;
        dropped = std::move(delayed->second);
        m_delayed.erase(delayed);
        return true;
    }
}

void SerialQueue::promoteDue(Clock::time_point now) {
    while (!m_delayed.empty() && m_delayed.begin()->first.first <= now) {
        auto first = m_delayed.begin();
        m_ready.push_back(Item{first->first.second, std::move(first->second)});
        m_delayed.erase(first);
    }
}

void SerialQueue::run() {
    // A name longer than 15 bytes is refused outright, so cut it first.
    pthread_setname_np(pthread_self(), m_label.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(m_lock);
            for (;;) {
                promoteDue(Clock::now());
                if (!m_ready.empty() || m_stopping) break;
                if (m_delayed.empty()) {
                    m_wake.wait(guard);
                } else {
                    // A copy: the wait reads its deadline again after waking,
                    // and cancel() may have erased the item meanwhile.
                    const Clock::time_point due = m_delayed.begin()->first.first;
                    m_wake.wait_until(guard, due);
                }
            }
            // Stopping drains what is due; items still waiting for their
            // time are dropped with the queue.
            if (m_ready.empty()) return;
            job = std::move(m_ready.front().job);
            m_ready.pop_front();
        }
        job();
    }
}

}  // namespace sorvel::kit

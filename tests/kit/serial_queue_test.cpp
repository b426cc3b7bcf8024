// The serial queue's delayed and cancellable items; plain posting order and
// draining are covered with the thumbnail service.
#include "serial_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace sorvel::kit;
using namespace std::chrono_literals;

namespace {

// Holds the queue's worker inside a job until released, so that items
// posted meanwhile are known not to have started.
class Gate {
public:
    explicit Gate(SerialQueue& queue) {
        // The job owns what it waits on: the gate may go before the job ends.
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        id = queue.post([entered, wait = m_released.get_future().share()] {
            entered->set_value();
            wait.wait();
        });
        inside.wait();
    }
    void open() { m_released.set_value(); }
    SerialQueue::ItemId id = 0;

private:
    std::promise<void> m_released;
};

struct Log {
    std::mutex lock;
    std::vector<std::string> ran;
    std::function<void()> add(std::string name) {
        return [this, name] {
            std::scoped_lock guard(lock);
            ran.push_back(name);
        };
    }
};

}  // namespace

TEST(SerialQueue, CancelledItemsNeverRunAndOnlyUnstartedOnesCancel) {
    Log log;
    {
        SerialQueue queue("sorvel.test.cancel");
        Gate gate(queue);
        EXPECT_FALSE(queue.cancel(gate.id)) << "a running item cannot be cancelled";
        queue.post(log.add("a"));
        const auto b = queue.post(log.add("b"));
        const auto later = queue.postAfter(20ms, log.add("later"));
        queue.post(log.add("c"));
        EXPECT_TRUE(queue.cancel(b));
        EXPECT_FALSE(queue.cancel(b)) << "twice";
        EXPECT_TRUE(queue.cancel(later));
        EXPECT_FALSE(queue.cancel(9999)) << "unknown id";
        EXPECT_NE(b, later);
        gate.open();
        std::promise<void> done;
        queue.postAfter(40ms, [&] { done.set_value(); });
        done.get_future().wait();
    }
    EXPECT_EQ(log.ran, (std::vector<std::string>{"a", "c"}));
}

TEST(SerialQueue, DelayedItemsRunAtOrAfterTheirTimeBehindReadyOnes) {
    Log log;
    SerialQueue queue("sorvel.test.delay");
    std::promise<std::chrono::steady_clock::time_point> ranAt;
    const auto posted = std::chrono::steady_clock::now();
    queue.postAfter(60ms, [&] {
        log.add("delayed")();
        ranAt.set_value(std::chrono::steady_clock::now());
    });
    queue.post(log.add("ready"));
    EXPECT_GE(ranAt.get_future().get() - posted, 60ms);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"ready", "delayed"}));
}

TEST(SerialQueue, ADueDelayedItemKeepsItsPlaceAmongReadyItems) {
    Log log;
    {
        SerialQueue queue("sorvel.test.fifo");
        Gate gate(queue);
        queue.post(log.add("x"));
        queue.postAfter(0ms, log.add("y"));  // due now, before z is posted
        queue.post(log.add("z"));
        gate.open();
    }
    EXPECT_EQ(log.ran, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(SerialQueue, DestructionRunsDueItemsAndDropsPendingDelayedOnes) {
    Log log;
    auto captured = std::make_shared<int>(0);
    {
        SerialQueue queue("sorvel.test.drop");
        Gate gate(queue);
        queue.postAfter(1h, [&log, captured] { log.add("hour")(); });
        queue.postAfter(0ms, log.add("due"));
        queue.post([&] {
            // Posted by a job while the queue drains: ready items still run.
            queue.post(log.add("chained"));
        });
        gate.open();
    }
    EXPECT_EQ(log.ran, (std::vector<std::string>{"due", "chained"}));
    EXPECT_EQ(captured.use_count(), 1) << "the dropped job's captures were released";
}

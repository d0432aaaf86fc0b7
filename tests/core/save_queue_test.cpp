// The queue of saves on its own: asks made while a save runs become one more save, which reads
// the state after all of them; a wait never depends on a job that a busy pool has not started.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/save_queue.hpp"

namespace qf {
namespace {

// A save that records the value it read and, while held, waits before it ends; jobs are posted
// to a list that the test runs when it likes (a pool whose threads are all busy).
struct Disk {
    std::mutex m;
    std::condition_variable cv;
    int value = 0;             // the state a save writes
    std::vector<int> written;  // what each save read, in order
    bool held = false;
    bool in_save = false;

    void save() {
        std::unique_lock lk(m);
        const int read = value;
        in_save = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !held; });
        in_save = false;
        written.push_back(read);
    }
    void set(int v) {
        std::lock_guard lk(m);
        value = v;
    }
    void hold(bool on) {
        std::lock_guard lk(m);
        held = on;
        cv.notify_all();
    }
};

// Jobs posted to a pool whose threads are all busy: the test runs them when it likes.
struct QueuedJobs {
    std::mutex m;
    std::vector<std::function<void()>> jobs;

    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> job) {
            std::lock_guard lk(m);
            jobs.push_back(std::move(job));
        };
    }
    std::size_t count() {
        std::lock_guard lk(m);
        return jobs.size();
    }
    std::function<void()> at(std::size_t i) {
        std::lock_guard lk(m);
        return jobs.at(i);
    }
};

TEST(SaveQueueTest, AsksDuringASaveBecomeOneSaveOfTheLatestState) {
    Disk disk;
    QueuedJobs jobs;
    SaveQueue queue([&] { disk.save(); }, jobs.poster());
    disk.hold(true);
    disk.set(1);
    const auto first = queue.request();
    ASSERT_EQ(jobs.count(), 1u);
    std::thread pool(jobs.at(0));
    {
        std::unique_lock lk(disk.m);
        ASSERT_TRUE(disk.cv.wait_for(lk, std::chrono::seconds(60), [&] { return disk.in_save; }));
    }
    // Three changes, each asked for, while the first save waits for the disk.
    SaveQueue::Ticket last = 0;
    for (int v : {2, 3, 4}) {
        disk.set(v);
        last = queue.request();
    }
    EXPECT_FALSE(queue.wait_until(first, SaveQueue::Clock::now() + std::chrono::milliseconds(100)));
    EXPECT_EQ(jobs.count(), 1u) << "the running save takes the later asks";
    disk.hold(false);
    EXPECT_TRUE(queue.wait_until(last, SaveQueue::Clock::now() + std::chrono::seconds(60)));
    pool.join();
    std::lock_guard lk(disk.m);
    EXPECT_EQ(disk.written, (std::vector<int>{1, 4}));
}

TEST(SaveQueueTest, AWaitRunsTheSaveItselfWhenThePoolHasNotStartedIt) {
    Disk disk;
    std::vector<std::function<void()>> jobs;
    SaveQueue queue([&] { disk.save(); }, [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    disk.set(7);
    const auto asked = queue.request();
    ASSERT_EQ(jobs.size(), 1u);
    std::promise<void> saved;
    std::thread waiter([&] {
        queue.wait(asked);
        saved.set_value();
    });
    const bool in_time = saved.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!in_time) jobs.front()();  // lets a waiter that left it to the pool go
    waiter.join();
    EXPECT_TRUE(in_time);
    {
        std::lock_guard lk(disk.m);
        EXPECT_EQ(disk.written, std::vector<int>{7});
    }
    // The job the pool starts late finds nothing left to save.
    if (in_time) jobs.front()();
    std::lock_guard lk(disk.m);
    EXPECT_EQ(disk.written, std::vector<int>{7});
}

// A waiter that runs the saves itself stops at the save that holds its own ask: asks made while it
// saves go to the pool, whether the pool's job for the first ask is still queued or has come and
// gone (it found the waiter saving and left the ask to it).
TEST(SaveQueueTest, AWaiterSavesThroughItsOwnAskAndLeavesLaterOnesToThePool) {
    for (const bool job_came : {false, true}) {
        SCOPED_TRACE(job_came ? "the pool's job came during the waiter's save"
                              : "the pool's job is still queued");
        Disk disk;
        QueuedJobs jobs;
        SaveQueue queue([&] { disk.save(); }, jobs.poster());
        disk.hold(true);
        disk.set(1);
        const auto own = queue.request();
        ASSERT_EQ(jobs.count(), 1u);
        std::promise<void> returned;
        std::thread waiter([&] {
            queue.wait(own);
            returned.set_value();
        });
        {
            std::unique_lock lk(disk.m);
            ASSERT_TRUE(disk.cv.wait_for(lk, std::chrono::seconds(60), [&] { return disk.in_save; }));
        }
        if (job_came) jobs.at(0)();  // finds the waiter saving and returns
        disk.set(2);
        const auto later = queue.request();
        disk.hold(false);
        auto done = returned.get_future();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        waiter.join();
        {
            std::lock_guard lk(disk.m);
            EXPECT_EQ(disk.written, std::vector<int>{1}) << "the waiter saved only its own ask";
        }
        // The later ask is the pool's: a job is on its way for it.
        const std::size_t pending = job_came ? 2u : 1u;
        ASSERT_EQ(jobs.count(), pending);
        jobs.at(pending - 1)();
        EXPECT_TRUE(queue.wait_until(later, SaveQueue::Clock::now() + std::chrono::seconds(60)));
        std::lock_guard lk(disk.m);
        EXPECT_EQ(disk.written, (std::vector<int>{1, 2}));
    }
}

// A save that throws, whatever it throws, is reported with what it threw and the queue goes on:
// the next ask is saved, by the pool and by a waiter, and the queue can be destroyed.
TEST(SaveQueueTest, ASaveThatThrowsAnythingLeavesTheQueueWorking) {
    struct NotAnException {};
    struct Throw {
        std::string what;
        std::function<void()> thrower;
        std::string reported;  // the line printed for the failed save
    };
    const std::vector<Throw> throws = {
        {"a std::exception", [] { throw std::runtime_error("disk on fire"); },
         "session save failed: disk on fire\n"},
        {"something else", [] { throw NotAnException{}; }, "session save failed: unknown error\n"},
        {"a number", [] { throw 42; }, "session save failed: unknown error\n"},
    };
    for (const Throw& entry : throws) {
        for (const bool by_waiter : {false, true}) {
            SCOPED_TRACE(entry.what + (by_waiter ? ", saved by a waiter" : ", saved by the pool"));
            std::mutex m;
            int saves = 0;
            std::vector<std::function<void()>> jobs;
            // Released only when it works: a queue stuck in a save would hang its destructor.
            auto* queue = new SaveQueue(
                [&] {
                    std::lock_guard lk(m);
                    if (++saves == 1) entry.thrower();
                },
                [&](std::function<void()> job) { jobs.push_back(std::move(job)); });
            const auto run_jobs = [&] {
                for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i]();
                jobs.clear();
            };
            // The failed save runs on this thread, in the wait or in the pool's job.
            testing::internal::CaptureStderr();
            const auto first = queue->request();
            if (by_waiter) {
                queue->wait(first);
            } else {
                run_jobs();
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), entry.reported);
            ASSERT_TRUE(queue->wait_until(first, SaveQueue::Clock::now())) << "the failed save has ended";
            const auto second = queue->request();
            std::thread waiter;
            if (by_waiter) {
                waiter = std::thread([queue, second] { queue->wait(second); });
            } else {
                run_jobs();
            }
            const bool saved = queue->wait_until(second, SaveQueue::Clock::now() + std::chrono::seconds(30));
            EXPECT_TRUE(saved);
            if (!saved) {
                if (waiter.joinable()) waiter.detach();
                continue;
            }
            if (waiter.joinable()) waiter.join();
            delete queue;
            EXPECT_EQ(saves, 2);
        }
    }
}

}  // namespace
}  // namespace qf

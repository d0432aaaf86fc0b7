// The queue of saves on its own: asks made while a save runs become one more save, which reads
// the state after all of them; a wait never depends on a job that a busy pool has not started.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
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
};

TEST(SaveQueueTest, AsksDuringASaveBecomeOneSaveOfTheLatestState) {
    Disk disk;
    std::vector<std::function<void()>> jobs;
    std::mutex jobs_m;
    SaveQueue queue([&] { disk.save(); },
                    [&](std::function<void()> job) {
                        std::lock_guard lk(jobs_m);
                        jobs.push_back(std::move(job));
                    });
    {
        std::lock_guard lk(disk.m);
        disk.held = true;
    }
    disk.set(1);
    const auto first = queue.request();
    std::function<void()> job;
    {
        std::lock_guard lk(jobs_m);
        ASSERT_EQ(jobs.size(), 1u);
        job = jobs.front();
    }
    std::thread pool(job);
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
    {
        std::lock_guard lk(jobs_m);
        EXPECT_EQ(jobs.size(), 1u) << "the running save takes the later asks";
    }
    {
        std::lock_guard lk(disk.m);
        disk.held = false;
        disk.cv.notify_all();
    }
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

}  // namespace
}  // namespace qf

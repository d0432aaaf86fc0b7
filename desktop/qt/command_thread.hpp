// One thread that runs jobs in the order they were posted: the page's synchronous commands run
// here, so that a command that writes files (with fsync) never stalls the window's event loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qf::desktop {

class CommandThread {
public:
    CommandThread();
    ~CommandThread();  // runs what is queued, then ends the thread
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    void post(std::function<void()> job);

private:
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qf::desktop

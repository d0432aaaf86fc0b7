#include "engine/engine_context.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace qf {

std::size_t InfoHashHash::operator()(const InfoHash& h) const noexcept {
    // The hash is already uniformly distributed.
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
}

std::shared_ptr<Torrent> TorrentRegistry::lookup(const InfoHash& hash) const {
    std::lock_guard lk(m_);
    auto it = map_.find(hash);
    return it == map_.end() ? nullptr : it->second.lock();
}

bool TorrentRegistry::enter(const InfoHash& hash, const std::shared_ptr<Torrent>& t) {
    std::lock_guard lk(m_);
    auto [it, inserted] = map_.try_emplace(hash, t);
    if (inserted) return true;
    if (!it->second.expired()) return false;  // the first live record keeps the hash
    it->second = t;
    return true;
}

void TorrentRegistry::remove_if_same(const InfoHash& hash, const std::shared_ptr<Torrent>& t) {
    std::lock_guard lk(m_);
    auto it = map_.find(hash);
    if (it == map_.end()) return;
    // Identity of the shared record, by ownership, not by contents.
    const auto& w = it->second;
    if (!w.owner_before(t) && !t.owner_before(w)) map_.erase(it);
}

// The engine's running tasks by number. A task takes itself out as its frame goes, so that no
// handle is kept past its end (a handle must not outlive the runtime).
struct EngineContext::Tasks {
    std::mutex m;
    std::condition_variable idle;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Task> running;
    std::size_t live = 0;
    std::vector<std::uint64_t> ended_early;  // ended before spawn() could note them
    // Set by stop_tasks() under the lock, as it copies `running`: a task spawned after that copy
    // (by a task that was between waits when it was aborted) is aborted by spawn() itself.
    bool stopping = false;

    struct Member {
        std::shared_ptr<Tasks> tasks;
        std::uint64_t id;
        Member(std::shared_ptr<Tasks> t, std::uint64_t i) : tasks(std::move(t)), id(i) {}
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member() {
            Task handle;  // dropped after the lock is released
            std::lock_guard lk(tasks->m);
            if (auto it = tasks->running.find(id); it != tasks->running.end()) {
                handle = std::move(it->second);
                tasks->running.erase(it);
            } else {
                tasks->ended_early.push_back(id);
            }
            if (--tasks->live == 0) tasks->idle.notify_all();
        }
    };
};

EngineContext::EngineContext(Runtime& runtime)
    : runtime_(runtime),
      check_turns_(std::min(CHECKS_AT_ONCE, std::max<std::size_t>(1, runtime.blocking_threads() - 1))),
      tasks_(std::make_shared<Tasks>()) {}

EngineContext::~EngineContext() { stop_tasks(); }

void EngineContext::set_max_peers_per_torrent(std::uint64_t max_connections) noexcept {
    max_peers_.store(std::clamp<std::uint64_t>(max_connections, 1, 500));
}

Task EngineContext::spawn(Awaitable<void> body) {
    std::uint64_t id = 0;
    {
        std::lock_guard lk(tasks_->m);
        id = tasks_->next++;
        ++tasks_->live;
    }
    auto member = std::make_unique<Tasks::Member>(tasks_, id);
    auto wrapped = [](Awaitable<void> body, [[maybe_unused]] std::unique_ptr<Tasks::Member> member) -> Awaitable<void> {
        co_await std::move(body);
    };
    Task task = runtime_.spawn(wrapped(std::move(body), std::move(member)));
    bool stopping = false;
    {
        std::lock_guard lk(tasks_->m);
        stopping = tasks_->stopping;
        if (auto it = std::find(tasks_->ended_early.begin(), tasks_->ended_early.end(), id);
            it != tasks_->ended_early.end()) {
            tasks_->ended_early.erase(it);
        } else {
            tasks_->running.emplace(id, task);
        }
    }
    // Either this task is in the stop's copy, or the stop had begun when it was noted: then it
    // ends at its first wait, as the copied ones do.
    if (stopping) task.abort();
    return task;
}

void EngineContext::stop_tasks() {
    std::vector<Task> running;
    {
        std::lock_guard lk(tasks_->m);
        tasks_->stopping = true;
        for (auto& [id, task] : tasks_->running) running.push_back(task);
    }
    for (const Task& t : running) t.abort();
    running.clear();
    // Cancelled tasks unwind at their next suspension point; the bound only keeps a task that
    // never suspends from hanging the program's end.
    std::unique_lock lk(tasks_->m);
    tasks_->idle.wait_for(lk, std::chrono::seconds(30), [this] { return tasks_->live == 0; });
}

}  // namespace qf

#include "desktop/shell/quit_signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace qf::shell {

namespace {

constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

enum Phase : int {
    running,  // no quit asked for, or the last quit's save is over
    asked,    // a signal waits for the event loop
    saving,   // a quit's save is under way
};

// Touched by the handlers: lock-free atomics and plain descriptors only.
std::atomic<int> g_phase{running};
std::atomic<int> g_first_signal{0};
std::atomic<std::int64_t> g_asked_at{0};  // CLOCK_MONOTONIC, ns
std::atomic<unsigned> g_quits{0};         // quits begun
int g_pipe[2] = {-1, -1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);

constexpr char AGAIN_LINE[] = "asked to quit again before the session was saved: ending without saving it\n";

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void on_quit_signal(int sig) {
    const int saved_errno = errno;
    int phase = running;
    if (g_phase.compare_exchange_strong(phase, asked)) {
        g_asked_at.store(monotonic_ns());
        int none = 0;
        g_first_signal.compare_exchange_strong(none, sig);
        const char c = 1;
        (void)!::write(g_pipe[1], &c, 1);
    } else if (const std::int64_t at = g_asked_at.load();
               // 0: the quit is being taken on another thread at this moment, so this signal is
               // a twin of the one that began it.
               at != 0 && monotonic_ns() - at >= std::chrono::nanoseconds(QUIT_SIGNAL_REPEAT).count()) {
        (void)!::write(STDERR_FILENO, AGAIN_LINE, sizeof AGAIN_LINE - 1);
        ::_exit(1);
    }
    errno = saved_errno;
}

}  // namespace

void take_quit_signals() {
    if (g_pipe[0] >= 0) return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "cannot watch for termination signals: %s\n", std::strerror(errno));
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction sa{};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : QUIT_SIGNALS) sigaddset(&sa.sa_mask, sig);  // one handler at a time
    sa.sa_flags = SA_RESTART;
    for (int sig : QUIT_SIGNALS) ::sigaction(sig, &sa, nullptr);
}

void give_back_quit_signals() {
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : QUIT_SIGNALS) ::sigaction(sig, &sa, nullptr);
    if (const int sig = g_first_signal.load(); sig != 0) ::raise(sig);
}

int quit_signal_fd() { return g_pipe[0]; }

void begin_quit() {
    int phase = g_phase.load();
    do {
        if (phase == saving) return;
    } while (!g_phase.compare_exchange_weak(phase, saving));
    // A quit from the menu or the window counts as asked now: a signal a moment later is another.
    if (phase == running) g_asked_at.store(monotonic_ns() - std::chrono::nanoseconds(QUIT_SIGNAL_REPEAT).count());
    const unsigned quit = ++g_quits;
    try {
        std::thread([quit] {
            std::this_thread::sleep_for(QUIT_DEADLINE);
            if (g_phase.load() != saving || g_quits.load() != quit) return;
            const std::string line =
                "the session was not saved within " + std::to_string(QUIT_DEADLINE.count()) + " s: ending without saving it\n";
            (void)!::write(STDERR_FILENO, line.data(), line.size());
            ::_exit(1);
        }).detach();
    } catch (const std::system_error& e) {
        // A second signal still ends the process.
        std::fprintf(stderr, "no time limit for the quit: %s\n", e.what());
    }
}

void quit_saved() { g_phase.store(running); }

}  // namespace qf::shell

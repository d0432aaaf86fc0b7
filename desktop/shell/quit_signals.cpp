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

// Touched by the handlers: lock-free atomics and plain descriptors only.
QuitRules g_rules;
std::atomic<int> g_first_signal{0};
int g_pipe[2] = {-1, -1};

constexpr char AGAIN_LINE[] = "asked to quit again before the session was saved: ending without saving it\n";

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);  // async-signal-safe
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void on_quit_signal(int sig) {
    const int saved_errno = errno;
    const std::int64_t now = monotonic_ns();
    switch (g_rules.signal(now)) {
        case QuitRules::Verdict::quit: {
            g_rules.stamp(now);
            int none = 0;
            g_first_signal.compare_exchange_strong(none, sig);
            const char c = 1;
            (void)!::write(g_pipe[1], &c, 1);
            break;
        }
        case QuitRules::Verdict::twin:
            break;
        case QuitRules::Verdict::again:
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

QuitRules::Verdict QuitRules::signal(std::int64_t now) {
    int phase = running;
    if (phase_.compare_exchange_strong(phase, asked)) return Verdict::quit;
    const std::int64_t at = asked_at_.load();
    // 0: the quit is being taken on another thread at this moment, so this signal is a twin of
    // the one that began it.
    if (at == 0 || now - at < std::chrono::nanoseconds(QUIT_SIGNAL_REPEAT).count()) return Verdict::twin;
    return Verdict::again;
}

void QuitRules::stamp(std::int64_t now) { asked_at_.store(now); }

unsigned QuitRules::begin(std::int64_t now) {
    int phase = phase_.load();
    do {
        if (phase == saving) return 0;
    } while (!phase_.compare_exchange_weak(phase, saving));
    // A quit from the menu or the window counts as asked now: a signal a moment later is another.
    if (phase == running) asked_at_.store(now - std::chrono::nanoseconds(QUIT_SIGNAL_REPEAT).count());
    return ++quits_;
}

bool QuitRules::deadline_ends(unsigned quit) const { return phase_.load() == saving && quits_.load() == quit; }

void QuitRules::saved() {
    // Cleared first: a twin of the next quit's signal must not be judged by this quit's time.
    asked_at_.store(0);
    phase_.store(running);
}

void begin_quit() {
    const unsigned quit = g_rules.begin(monotonic_ns());
    if (quit == 0) return;
    try {
        std::thread([quit] {
            std::this_thread::sleep_for(QUIT_DEADLINE);
            if (!g_rules.deadline_ends(quit)) return;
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

void quit_saved() { g_rules.saved(); }

}  // namespace qf::shell

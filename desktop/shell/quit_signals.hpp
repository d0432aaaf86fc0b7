// How the program ends: SIGTERM, SIGINT and SIGHUP taken from the first moment of main and turned
// into a quit with the session's save, and a quit that always ends, however the disk behaves.
//
// The first of these signals is kept for the event loop (quit_signal_fd becomes readable), which
// saves the session and ends with 0. Once a signal waits for the loop or a quit is under way,
// another signal ends the process at once without the save (exit code 1, a line on standard
// error), as does a quit whose save has not ended QUIT_DEADLINE after it began: a save that waits
// for a disk that no longer answers would otherwise hold the process until SIGKILL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qf::shell {

inline constexpr std::chrono::seconds QUIT_DEADLINE{10};
// Signals within this time of the first are the same request: a terminal that closes hangs up its
// foreground job, and its shell passes the hang-up on to the same job.
inline constexpr std::chrono::seconds QUIT_SIGNAL_REPEAT{1};

// The rules above, apart from the signals and the clock: what a signal, a quit and its deadline
// mean after what came before. Times are CLOCK_MONOTONIC in nanoseconds. Lock-free atomics only,
// for the signal handlers, which may run on several threads at once.
class QuitRules {
  public:
    enum class Verdict {
        quit,   // the first: kept for the event loop, and stamped with stamp() at once
        twin,   // part of the request under way: ignored
        again,  // another request while a quit is asked for or under way: the process ends
    };
    Verdict signal(std::int64_t now);
    // The time of the quit that signal() has just taken. Until then, a signal on another thread
    // counts as its twin.
    void stamp(std::int64_t now);
    // A quit's save begins: its number for deadline_ends, or 0 when one is under way already.
    unsigned begin(std::int64_t now);
    // Whether quit number `quit` is still saving when its deadline comes.
    bool deadline_ends(unsigned quit) const;
    // The quit's save is over: a later signal asks for a quit afresh.
    void saved();

  private:
    enum Phase : int {
        running,  // no quit asked for, or the last quit's save is over
        asked,    // a signal waits for the event loop
        saving,   // a quit's save is under way
    };
    std::atomic<int> phase_{running};
    std::atomic<std::int64_t> asked_at_{0};  // 0: none, or being taken on another thread
    std::atomic<unsigned> quits_{0};         // quits begun
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free);
};

// At the top of main, before any thread starts. The handlers run on whatever thread the signal
// reaches; they only write to a pipe or end the process. Processes the program starts get the
// default actions back when they exec.
void take_quit_signals();

// For a launch that only hands its arguments over: the default actions again, and a signal taken
// so far ends the process now, as it would have without take_quit_signals.
void give_back_quit_signals();

// Readable once a quit signal has come; the reader drains it. -1 when the pipe could not be made
// (the signals then keep their default actions).
int quit_signal_fd();

// A quit begins, before its save: from now on a quit signal, or QUIT_DEADLINE passing before
// quit_saved, ends the process at once. A call while a quit is under way does nothing.
void begin_quit();

// The quit's save is over: the deadline no longer applies, and a later signal asks for a quit
// afresh.
void quit_saved();

}  // namespace qf::shell

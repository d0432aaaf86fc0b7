// How the program ends: SIGTERM, SIGINT and SIGHUP taken from the first moment of main and turned
// into a quit with the session's save, and a quit that always ends, however the disk behaves.
//
// The first of these signals is kept for the event loop (quit_signal_fd becomes readable), which
// saves the session and ends with 0. Once a signal waits for the loop or a quit is under way,
// another signal ends the process at once without the save (exit code 1, a line on standard
// error), as does a quit whose save has not ended QUIT_DEADLINE after it began: a save that waits
// for a disk that no longer answers would otherwise hold the process until SIGKILL.
#pragma once

#include <chrono>

namespace qf::shell {

inline constexpr std::chrono::seconds QUIT_DEADLINE{10};
// Signals within this time of the first are the same request: a terminal that closes hangs up its
// foreground job, and its shell passes the hang-up on to the same job.
inline constexpr std::chrono::seconds QUIT_SIGNAL_REPEAT{1};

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

// The background driver: binds the peer listener, restores the session, has the remote manager
// apply its settings, then runs one pass a second for the life of the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/app_state.hpp"
#include "async/runtime.hpp"

namespace qf {

inline constexpr Duration DRIVER_PASS_INTERVAL = std::chrono::seconds(1);
inline constexpr std::uint64_t DRIVER_SAVE_EVERY = 15;  // passes between session saves

// Spawned once on the runtime; never returns. After the start the passes run on a thread of their
// own ("qf-driver"), which the task stops and joins when it is cancelled (the save under way, if
// any, is AppState's to wait for). `app` must outlive it.
Awaitable<void> driver_loop(App& app);

// The start: bind the listener on the configured port (falling back to one the system picks,
// with "port {} unavailable ({}), using a random port" on standard error), record the port,
// restore the session, apply the remote settings (these two on the blocking pool: they read files).
Awaitable<void> driver_start(App& app);

// What a pass found, for the next one: while no torrent has changed (the engine's count of torrent
// changes stands still), the list is as long and the ratio limit the same, the walk over every
// torrent would find the same, and a list of torrents at rest is not walked each second.
struct LastPass {
    bool walked = false;  // a pass has walked the list
    std::uint64_t torrent_changes = 0;
    std::size_t torrents = 0;
    double ratio_limit = 0.0;
    double down = 0.0;
    double up = 0.0;
};

// One pass: sums the rates, marks completions, enforces the ratio limit, hands out free download
// slots in list order, announces completions and sets the tray tooltip. After each pass the loop
// lets the held state requests look (AppState::passes), and after every 15th (the first pass is
// tick 1) it asks for a session save, which runs on the blocking pool with those of the commands.
// Queued torrents whose check finds them complete are started without a slot.
void driver_pass(App& app, LastPass& rest);

// "1.5 KiB": one decimal, units B, KiB, MiB, GiB.
std::string rate_text(double bytes_per_second);
// "Quillfern\nDown 1.5 KiB/s  Up 0.0 B/s"
std::string tray_tooltip_text(double down, double up);

}  // namespace qf

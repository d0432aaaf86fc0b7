// What the application core needs from around it, each behind a small interface: the desktop
// shell (events, notifications, tray, file manager), the remote manager and the peer listener.
// The shell provides the real ones; tests provide recorders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "core/records.hpp"
#include "async/runtime.hpp"

namespace qf {

struct App;
class Engine;  // engine/engine.hpp

// The shell's side. May be called from any thread of the runtime; the shell hands the work to its
// own thread as it needs to.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Sends a named event to the page; `payload_json` is one JSON value ("null", "\"name\"").
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
    // A desktop notification with a title and a body.
    virtual Result<void> notify(std::string_view title, std::string_view body) = 0;
    // Sets the tooltip of the tray icon "main"; does nothing when there is no such icon. Failures
    // are ignored by the core, so the shell need not report them.
    virtual void set_tray_tooltip(std::string_view text) = 0;
    // Shows the path selected in its folder in the system's file manager. `done` gets the outcome
    // exactly once, on any thread, possibly before this returns: an opener that must be waited for
    // answers when it ends, without holding the caller.
    virtual void reveal(const std::filesystem::path& target, std::function<void(Result<void>)> done) = 0;
};

// A notification body as plain text for a notification server that reads body markup: "&", "<"
// and ">" become entities, so that names from outside (torrents, phones) are shown as written and
// never read as tags or links. The shell's notification sender calls it on every body it sends to
// such a server.
std::string escape_notification_markup(std::string_view text);

// The remote manager: re-applies the remote settings (starts, restarts or stops the remote
// session), which never reports a failure to its caller, and answers the page's four remote
// commands. The base answers as when no remote session runs: not enabled, the computer's name,
// no phones (the paired-phone file belongs to the remote side), pairing refused with "Turn on
// remote downloads and save first.", and nothing to stop or unpair.
class RemoteManager {
public:
    virtual ~RemoteManager() = default;
    virtual void apply_remote(App& app) = 0;
    virtual RemoteStatus remote_status(App& app);
    virtual Result<PairingOffer> remote_pair_start(App& app);
    virtual void remote_pair_stop(App& app);
    virtual void remote_unpair(App& app, std::string_view key);
};

// Stands in until remote control exists: applying the remote settings does nothing.
class NoRemote final : public RemoteManager {
public:
    void apply_remote(App&) override {}
};

// Binds the listening socket for incoming peers; answers the bound port (port 0 lets the system
// choose) or the system's error text.
class PeerListener {
public:
    virtual ~PeerListener() = default;
    virtual Awaitable<Result<std::uint16_t>> listen_peers(std::uint16_t port) = 0;
};

// The engine's listener: binds, makes the port the engine's announced one, and accepts incoming
// peers for every torrent of the engine. The address is 0.0.0.0 (every IPv4 interface) unless
// given.
class EnginePeerListener final : public PeerListener {
public:
    explicit EnginePeerListener(Engine& engine, std::string address = "0.0.0.0")
        : engine_(engine), address_(std::move(address)) {}
    Awaitable<Result<std::uint16_t>> listen_peers(std::uint16_t port) override;

private:
    Engine& engine_;
    std::string address_;
};

}  // namespace qf

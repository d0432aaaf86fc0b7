// The remote manager: starts, keeps, replaces or stops the remote session as the settings say, and
// answers the page's remote commands (status, pairing offer, unpairing).
//
// Lock order: `running` first, then `error`, then the locks of the session's ClientState. Every
// operation holds `running` for its whole run, key store and phone file included, so two applies
// never interleave and a page command sees a session either fully started or not at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "common/locked.hpp"
#include "core/app_state.hpp"
#include "desktop/remote/credentials.hpp"
#include "remote/client.hpp"

namespace qf {

class Remote final : public RemoteManager {
public:
    using HandlerFactory = std::function<std::shared_ptr<remote::RemoteHandler>(App&)>;

    // Sessions run on `runtime`. Without a factory, phones act on the application through an
    // AppRemoteHandler.
    Remote(Runtime& runtime, std::unique_ptr<CredentialStore> store, HandlerFactory make_handler = {});
    ~Remote() override;  // stops the running session

    // Keeps a running session when remote control stays on with the very same relay text; else
    // stops it and, when on, starts a new one (key, phone file and state made afresh). A failure
    // to load the key is kept as the error that remote_status shows.
    void apply_remote(App& app) override;
    // `error` is the last start's failure, or else the running session's latest failed login or
    // save of the phone list that no later success has cleared.
    RemoteStatus remote_status(App& app) override;
    Result<PairingOffer> remote_pair_start(App& app) override;
    void remote_pair_stop(App& app) override;
    // Forgets the phone. With a session running the phone is told (a sealed unpair through the
    // relay) when the key loads; without one only the phone file changes.
    void remote_unpair(App& app, std::string_view key) override;

    // The running session's shared state, or null (tests look at its connection and offer).
    std::shared_ptr<remote::ClientState> session_state();

private:
    struct RunningSession {
        std::shared_ptr<remote::ClientState> state;
        Task task;
    };
    static void stop(RunningSession& session);

    Runtime& runtime_;
    std::unique_ptr<CredentialStore> store_;  // used only with `running` held
    HandlerFactory make_handler_;
    Locked<std::optional<RunningSession>> running_;
    Locked<std::optional<std::string>> error_;
};

// remote-phones.json in the configuration folder.
std::filesystem::path phones_file(const AppState& state);

}  // namespace qf

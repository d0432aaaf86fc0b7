#include "desktop/remote/remote.hpp"

#include "common/device_name.hpp"
#include "desktop/remote/handler.hpp"
#include "desktop/remote/qr.hpp"

namespace qf {

std::filesystem::path phones_file(const AppState& state) { return state.config_dir / "remote-phones.json"; }

Remote::Remote(Runtime& runtime, std::unique_ptr<CredentialStore> store, HandlerFactory make_handler)
    : runtime_(runtime), store_(std::move(store)), make_handler_(std::move(make_handler)) {
    if (!make_handler_) make_handler_ = [](App& app) { return std::make_shared<AppRemoteHandler>(app); };
}

Remote::~Remote() {
    auto running = running_.lock();
    if (*running) stop(**running);
}

void Remote::stop(RunningSession& session) {
    // Marked first: the aborted task may still be finishing a message, and must not write the
    // phone file that the next session reads.
    remote::stop_session(*session.state);
    session.task.abort();
}

void Remote::apply_remote(App& app) {
    const Settings settings = settings_snapshot(app.state);
    auto running = running_.lock();
    if (*running && settings.remote_enabled && (*running)->state->relay == settings.remote_relay) return;
    if (*running) {
        stop(**running);
        running->reset();
    }
    error_.lock()->reset();
    if (!settings.remote_enabled) return;
    auto key = load_device_key(*store_);
    if (!key) {
        *error_.lock() = key.error();
        return;
    }
    auto state = std::make_shared<remote::ClientState>(device_name(), settings.remote_relay,
                                                       remote::load_peers(phones_file(app.state)), runtime_.executor());
    Task task = runtime_.spawn(remote::remote_session_task(state, std::move(key).value(), make_handler_(app)));
    *running = RunningSession{std::move(state), std::move(task)};
}

RemoteStatus Remote::remote_status(App& app) {
    RemoteStatus status;
    std::vector<remote::Peer> peers;
    {
        auto running = running_.lock();
        if (*running) {
            const auto& state = *(*running)->state;
            peers = (*running)->state->peers.lock()->peers;
            status.enabled = true;
            status.connected = state.connected;
        } else {
            peers = remote::load_peers(phones_file(app.state)).peers;
        }
        status.pc_name = device_name();
        status.error = error_.get();
        // A running session has no start error; what stands in its way is its own latest problem.
        if (!status.error && *running) status.error = remote::latest_problem(*(*running)->state);
    }
    status.phones.reserve(peers.size());
    for (auto& p : peers) status.phones.push_back(PhoneRow{std::move(p.key), std::move(p.name)});
    return status;
}

Result<PairingOffer> Remote::remote_pair_start(App& app) {
    auto running = running_.lock();
    if (!*running) return RemoteManager::remote_pair_start(app);
    auto& state = *(*running)->state;
    std::string link;
    {
        QF_TRY(const remote::DeviceKey key, load_device_key(*store_));
        link = remote::start_pairing(state.pairing, state.relay, key);
    }
    // On failure the offer stays open: only an absurdly long relay address gets here.
    QF_TRY(const QrModules code, encode_qr(link));
    return PairingOffer{std::move(link), qr_svg(code)};
}

void Remote::remote_pair_stop(App&) {
    auto running = running_.lock();
    if (*running) remote::cancel_pairing((*running)->state->pairing);
}

void Remote::remote_unpair(App& app, std::string_view key) {
    auto running = running_.lock();
    if (!*running) {
        // An unreadable file is moved aside by the save, never replaced.
        remote::PeerStore store = remote::load_peers(phones_file(app.state));
        remote::remove_peer_unlocked(store, key);
        return;
    }
    auto& state = *(*running)->state;
    if (!remote::remove_peer(state.peers, key)) return;
    // Telling the phone is a courtesy: any failure on the way ends it without a word.
    auto device = load_device_key(*store_);
    if (!device) return;
    auto phone = remote::parse_key_hex(key);
    if (!phone) return;
    auto sealed = remote::seal_unpair(*device, *phone);
    if (!sealed) return;
    remote::queue_outgoing(state, *phone, std::move(sealed).value());
}

std::shared_ptr<remote::ClientState> Remote::session_state() {
    auto running = running_.lock();
    return *running ? (*running)->state : nullptr;
}

}  // namespace qf

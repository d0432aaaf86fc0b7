#include "remote/client.hpp"

#include <random>

#include "remote/relay.hpp"
#include "remote/remote_log.hpp"

namespace qf::remote {

void queue_outgoing(ClientState& state, const PublicKey& to, std::string sealed) {
    state.outbox.lock()->push_back(Outgoing{to, std::move(sealed)});
    state.wake.notify();
}

void report_problem(ClientState& state, Problem kind, std::string_view text) {
    auto problems = state.problems.lock();
    std::erase_if(*problems, [&](const ProblemText& p) { return p.kind == kind; });
    problems->push_back(ProblemText{kind, clean_log_line(text)});
}

void clear_problem(ClientState& state, Problem kind) {
    auto problems = state.problems.lock();
    std::erase_if(*problems, [&](const ProblemText& p) { return p.kind == kind; });
}

std::optional<std::string> latest_problem(ClientState& state) {
    auto problems = state.problems.lock();
    if (problems->empty()) return std::nullopt;
    return problems->back().text;
}

void stop_session(ClientState& state) {
    auto g = state.peers.lock();
    state.stopped = true;
}

Duration Backoff::wait(double jitter) const {
    const double s = seconds * (1.0 + 0.25 * jitter);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

namespace {

// The first `n` Unicode scalar values of valid UTF-8.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

class Session {
public:
    Session(ClientState& st, const DeviceKey& key, RemoteHandler& h, WireQueue& outgoing)
        : st_(st), key_(key), h_(h), out_(outgoing) {}

    void flush_outbox() {
        auto box = st_.outbox.lock();
        std::vector<Outgoing> taken;
        taken.swap(*box);
        for (const auto& o : taken) (void)relay_send(out_, o.to, o.sealed);
    }

    void handle(const wire::Msg& msg) {
        auto from = parse_key_hex(msg.from);
        auto blob = decode_base64(msg.blob);
        if (!from || !blob) return;
        auto opened = open_message(key_, *from, *blob);
        if (!opened) {
            remote_log("remote: dropped message: " + opened.error());
            return;
        }
        const Message& m = *opened;
        const std::string hex = key_hex(*from);

        auto peers = st_.peers.lock();
        if (st_.stopped) return;
        Peer* peer = nullptr;
        for (auto& p : peers->peers) {
            if (p.key == hex) peer = &p;
        }
        if (peer) {
            auto replay = check_replay(peer->last_ts, m.ts, unix_now_ms());
            if (!replay) {
                peers.unlock();
                remote_log("remote: dropped message: " + replay.error());
                return;
            }
            peer->last_ts = m.ts;
            // Acted on only once the stamp is on disk: after a restart the same message would
            // otherwise be accepted again (save_peers reports the failure).
            if (!note_save(*peers, save_peers(*peers))) return;
            const std::string phone = peer->name;
            peers.unlock();
            std::visit([&](const auto& b) { paired_body(*from, hex, phone, b); }, m.body.v);
            return;
        }

        const auto* pair = std::get_if<Body::Pair>(&m.body.v);
        if (!pair) return;
        if (!check_replay(0, m.ts, unix_now_ms())) return;
        if (check_pair_request(st_.pairing, pair->code) != PairCheck::accepted) return;
        // A failed save leaves the phone paired until the program ends; the user sees why in the
        // status, and the phone gets its answer all the same.
        note_save(*peers, upsert_peer(*peers, Peer{hex, first_chars(pair->name, 64), "", m.ts}));
        peers.unlock();
        h_.notify_changed();
        answer(*from, Body{Body::Paired{st_.device_name}});
    }

private:
    // Called with the `peers` lock held, so that the problem matches the file's last write.
    bool note_save(const PeerStore& store, const Result<void>& saved) {
        if (saved) clear_problem(st_, Problem::save);
        else report_problem(st_, Problem::save, "cannot save " + store.path.string() + ": " + saved.error());
        return static_cast<bool>(saved);
    }

    void paired_body(const PublicKey& from, const std::string&, const std::string&, const Body::Pair&) {
        answer(from, Body{Body::Paired{st_.device_name}});
    }
    void paired_body(const PublicKey& from, const std::string&, const std::string& phone, const Body::Request& r) {
        auto result = run_command(h_, phone, r.cmd);
        Body::Response resp{r.id, std::string()};
        if (result) resp.result = std::move(*result);
        else resp.result = result.error();
        answer(from, Body{std::move(resp)});
    }
    void paired_body(const PublicKey&, const std::string& hex, const std::string&, const Body::Unpair&) {
        {
            auto peers = st_.peers.lock();
            if (st_.stopped) return;
            remove_peer_unlocked(*peers, hex);
        }
        h_.notify_changed();
    }
    template <class Other>
    void paired_body(const PublicKey&, const std::string&, const std::string&, const Other&) {}

    void answer(const PublicKey& to, Body body) {
        auto sealed = seal_now(key_, to, std::move(body));
        if (!sealed) return;
        (void)relay_send(out_, to, *sealed);
    }

    ClientState& st_;
    const DeviceKey& key_;
    RemoteHandler& h_;
    WireQueue& out_;
};

// Serves one connection until its incoming queue ends or the session is stopped.
Awaitable<void> serve(const std::shared_ptr<ClientState>& st, const std::shared_ptr<const DeviceKey>& key,
                      const std::shared_ptr<RemoteHandler>& h, RelayConnection& c) {
    Session s(*st, *key, *h, *c.outgoing);
    for (;;) {
        if (st->stopped) co_return;
        s.flush_outbox();
        if (auto w = c.incoming->try_pop()) {
            if (const auto* msg = std::get_if<wire::Msg>(&*w)) {
                // A message may write files (the phone list, the torrent list) and wait for the
                // disk: on the pool, not on the threads that serve peers. The job holds what it
                // uses, since it runs to its end even when this task is aborted meanwhile.
                auto job = [st, key, h, out = c.outgoing, msg = *msg] { Session(*st, *key, *h, *out).handle(msg); };
                co_await run_blocking_on(Runtime::current().blocking_pool(), std::move(job));
            }
            // With thousands queued the loop would otherwise never give an abort, which waits
            // for this task to let go of its strand, the chance to take effect.
            co_await yield_now();
            co_await throw_if_cancelled();
            continue;
        }
        if (c.incoming->ended()) co_return;
        co_await st->wake.wait_until(ScaledClock::now() + std::chrono::hours(24));
    }
}

}  // namespace

Awaitable<void> remote_session_task(std::shared_ptr<ClientState> state, DeviceKey key,
                                    std::shared_ptr<RemoteHandler> handler) {
    const auto shared_key = std::make_shared<const DeviceKey>(key.clone());
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    Backoff backoff;
    for (;;) {
        LoginKey login_key;
        login_key.public_key = key.public_key();
        login_key.sign = [&key](std::span<const std::uint8_t> data) {
            return sign_ed25519(key, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        };
        // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
        std::function<void()> on_incoming = [weak = std::weak_ptr<ClientState>(state)] {
            if (auto st = weak.lock()) st->wake.notify();
        };
        auto c = co_await relay_login(state->relay, std::move(login_key), std::move(on_incoming));
        if (!c) {
            remote_log("remote: " + c.error());
            report_problem(*state, Problem::relay, c.error());
        } else {
            clear_problem(*state, Problem::relay);
            // Released also when the task is aborted while it serves.
            struct Release {
                ClientState& st;
                RelayConnection& c;
                ~Release() {
                    st.connected = false;
                    drop_relay_connection(c);
                }
            } release{*state, *c};
            state->connected = true;
            const Instant started = ScaledClock::now();
            co_await serve(state, shared_key, handler, *c);
            // Stopped: the connection goes now, not after the abort's next wait.
            if (state->stopped) co_return;
            backoff.after_connection(ScaledClock::now() - started);
        }
        co_await sleep_for(backoff.wait(jitter(rng)));
        backoff.after_wait();
    }
}

}  // namespace qf::remote

// Test rig for peer sessions: a torrent record with its files in a temporary folder, and a session
// run against a scripted peer on the other end of a loopback connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "engine/control.hpp"
#include "engine/peer_io.hpp"
#include "engine/peer_session.hpp"
#include "engine/storage.hpp"
#include "engine/torrent.hpp"
#include "engine/wire.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"

namespace qf::test {

inline SocketAddr rig_peer_addr() { return v4("127.0.0.1", 6001); }

// A torrent whose metadata is known and whose check is done. `had` pieces are marked had and, like
// every other byte, written to disk when `write_files` is set.
struct SessionTorrent {
    TempDir dir;
    std::vector<TestFile> files;
    std::string payload;
    TorrentHandle handle;
    SharedTorrent t;
    std::shared_ptr<const Metainfo> mi;

    SessionTorrent(Engine& engine, std::vector<TestFile> test_files, std::uint64_t piece_length,
                   const std::vector<std::uint64_t>& had, bool write_to_disk)
        : files(std::move(test_files)), payload(concat(files)) {
        handle = add_torrent_from_metainfo(engine, make_metainfo("rig", files, piece_length), dir.path());
        t = handle.torrent;
        if (write_to_disk) write_files(dir.path(), files);
        std::lock_guard lk(t->mutex);
        mi = t->metainfo;
        t->checked = true;
        for (const auto i : had) t->have.set(i);
        refresh_missing(*t);
        t->status = derived_status(*t);
        PeerEntry entry;
        entry.addr = rig_peer_addr();
        t->peers.emplace(entry.addr, std::move(entry));
    }
    // One file of `length` pattern bytes.
    SessionTorrent(Engine& engine, std::uint64_t length, std::uint64_t piece_length,
                   const std::vector<std::uint64_t>& had, bool write_to_disk)
        : SessionTorrent(engine, {{"data.bin", pattern_bytes(length, 7)}}, piece_length, had, write_to_disk) {}

    std::vector<std::uint64_t> all_pieces() const {
        std::vector<std::uint64_t> v;
        for (std::uint64_t i = 0; i < mi->pieces.size(); ++i) v.push_back(i);
        return v;
    }
    std::string piece_bytes(std::uint64_t i) const {
        return payload.substr(i * mi->piece_length, mi->piece_length);
    }
    template <class F>
    auto locked(F f) {
        std::lock_guard lk(t->mutex);
        return f(*t);
    }
};

// A deadline `real` of wall time away, whatever the clock's scale.
inline Instant real_deadline(std::chrono::milliseconds real) {
    return ScaledClock::now() +
           std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
               static_cast<double>(std::chrono::nanoseconds(real).count()) * ScaledClock::scale()));
}

// The next message from the session. When none comes within 60 s of real time (a limit for a
// broken test only), or the connection ends, the script is over: the test fails and an exception
// ends the run.
inline Awaitable<PeerMessage> next_message(PeerReader& r, bool skip_keepalives = true) {
    for (;;) {
        auto got = co_await read_message_until(r, 2 * MAX_MESSAGE_LENGTH, real_deadline(std::chrono::seconds(60)));
        if (!got) throw std::runtime_error("no message from the session");
        if (!*got) throw std::runtime_error("session connection: " + got->error());
        if (skip_keepalives && (*got)->is<PeerMessage::KeepAlive>()) continue;
        co_return std::move(**got);
    }
}

// Reads until the session closes the connection (within 60 s of real time); what arrived meanwhile
// is returned.
inline Awaitable<std::vector<PeerMessage>> drain_until_closed(PeerReader& r) {
    std::vector<PeerMessage> seen;
    for (;;) {
        auto got = co_await read_message_until(r, 2 * MAX_MESSAGE_LENGTH, real_deadline(std::chrono::seconds(60)));
        if (!got) {
            ADD_FAILURE() << "session did not close the connection";
            co_return seen;
        }
        if (!*got) co_return seen;
        seen.push_back(std::move(**got));
    }
}

// Nothing arrives within `real` of wall time (keep-alives aside).
inline Awaitable<bool> quiet_for(PeerReader& r, std::chrono::milliseconds real) {
    const Instant until = real_deadline(real);
    for (;;) {
        auto got = co_await read_message_until(r, 2 * MAX_MESSAGE_LENGTH, until);
        if (!got) co_return true;
        if (*got && (*got)->is<PeerMessage::KeepAlive>()) continue;
        co_return false;
    }
}

inline Awaitable<void> send(PeerWriter& w, PeerMessage m) {
    auto sent = co_await send_message(w, std::move(m));
    EXPECT_TRUE(sent) << sent.error();
}

// Runs a session for `st` against `script`, a callable taking (PeerReader&, PeerWriter&) of the
// peer's end and returning Awaitable<void>. Each side closes its end when it is done, so the other
// side sees the end of the connection. Returns the session's result.
template <class Script>
Result<bool> run_session(Runtime& rt, SessionTorrent& st, PeerSession& s, Script script) {
    return block_on(rt, [&]() -> Awaitable<Result<bool>> {
        using namespace asio::experimental::awaitable_operators;
        auto [a, b] = co_await loopback_pair();
        auto session_side = [](TcpSocket sock, PeerSession& s, SharedTorrent t,
                               std::shared_ptr<const Metainfo> mi) -> Awaitable<Result<bool>> {
            auto [r, w] = split_connection(std::move(sock));
            co_return co_await peer_session(rig_peer_addr(), s, std::move(t), std::move(mi), r, w);
        };
        auto peer_side = [](TcpSocket sock, Script script) -> Awaitable<void> {
            auto [r, w] = split_connection(std::move(sock));
            co_await script(r, w);
        };
        co_return co_await (session_side(std::move(a), s, st.t, st.mi) && peer_side(std::move(b), std::move(script)));
    });
}

}  // namespace qf::test

#include "engine/listener.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/os_error.hpp"
#include "engine/peer_task.hpp"

namespace qf {

using asio::ip::tcp;

namespace {

// The part of a peer's address that one party can be assumed to hold: an IPv4 address, or the
// /64 network of an IPv6 one (a single host is commonly given a whole /64).
using AddressKey = std::array<unsigned char, 16>;

AddressKey address_key(const asio::ip::address& a) {
    AddressKey key{};
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return address_key(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), key.begin());
        key[15] = 4;
    } else {
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.begin() + 8, key.begin());
        key[15] = 6;
    }
    return key;
}

struct AddressKeyHash {
    std::size_t operator()(const AddressKey& k) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
};

// One place among the handshakes in progress, under State::m.
struct Place {
    AddressKey key{};
    std::uint64_t order = 0;  // when it was taken, for "the oldest"
    Task task;                // the accept_peer holding it, once spawned
    bool displaced = false;   // given to a newcomer: its task is told to end, its count is moved
};

}  // namespace

struct InboundHandshakes::State {
    std::mutex m;
    std::size_t total = 0;
    std::unordered_map<AddressKey, std::size_t, AddressKeyHash> per_address;
    // The places whose 68 bytes have not all come yet, oldest first: the ones a newcomer may take.
    std::map<std::uint64_t, std::shared_ptr<Place>> incomplete;
    std::uint64_t next_order = 0;
};

InboundHandshakes::InboundHandshakes() : state_(std::make_unique<State>()) {}
InboundHandshakes::~InboundHandshakes() = default;

std::size_t InboundHandshakes::in_progress() const {
    std::lock_guard lk(state_->m);
    return state_->total;
}

namespace {

using Handshakes = InboundHandshakes::State;

// A place among the inbound handshakes in progress, given back when it goes.
class HandshakePlace {
public:
    HandshakePlace(const HandshakePlace&) = delete;
    HandshakePlace& operator=(const HandshakePlace&) = delete;
    HandshakePlace(HandshakePlace&& other) noexcept : h_(other.h_), place_(std::move(other.place_)) {}
    ~HandshakePlace() {
        if (!place_) return;
        std::lock_guard lk(h_->m);
        h_->incomplete.erase(place_->order);
        if (!place_->displaced) release_count(*h_, place_->key);
    }

    // A place for a connection from `from`, unless that address's share is taken. When every
    // place is taken, the newcomer takes the one of the oldest handshake still incomplete, whose
    // task is told to end: slow senders cannot keep a quick one out, and the count never passes
    // the cap (the displaced connection closes at its task's next step).
    static std::optional<HandshakePlace> take(Handshakes& h, const asio::ip::address& from) {
        const AddressKey key = address_key(from);
        Task to_end;  // ended once the lock is released: an abort may run the task's handlers inline
        auto place = std::make_shared<Place>();
        {
            std::lock_guard lk(h.m);
            const auto mine = h.per_address.find(key);
            if (mine != h.per_address.end() && mine->second >= MAX_INBOUND_HANDSHAKES_PER_ADDRESS) return std::nullopt;
            if (h.total >= MAX_INBOUND_HANDSHAKES) {
                if (h.incomplete.empty()) return std::nullopt;
                const auto oldest = h.incomplete.begin();
                Place& gone = *oldest->second;
                gone.displaced = true;  // a task not attached yet is ended by attach()
                to_end = gone.task;
                release_count(h, gone.key);
                h.incomplete.erase(oldest);
            }
            ++h.per_address[key];
            ++h.total;
            place->key = key;
            place->order = h.next_order++;
            h.incomplete.emplace(place->order, place);
        }
        to_end.abort();
        return HandshakePlace(h, std::move(place));
    }

    // The task that holds the place, so that a newcomer can end it.
    void attach(const Task& task) {
        bool displaced = false;
        {
            std::lock_guard lk(h_->m);
            place_->task = task;
            displaced = place_->displaced;
        }
        if (displaced) task.abort();
    }
    // The whole handshake has come: from now on the place is no newcomer's to take.
    void complete() {
        std::lock_guard lk(h_->m);
        h_->incomplete.erase(place_->order);
    }

private:
    HandshakePlace(Handshakes& h, std::shared_ptr<Place> place) : h_(&h), place_(std::move(place)) {}
    static void release_count(Handshakes& h, const AddressKey& key) {
        --h.total;
        auto it = h.per_address.find(key);
        if (it != h.per_address.end() && --it->second == 0) h.per_address.erase(it);
    }
    Handshakes* h_ = nullptr;
    std::shared_ptr<Place> place_;
};

// Whether the torrent task would admit a connection from `addr` now; with the record locked.
// Connections it would refuse are not answered or queued at all.
bool can_queue_inbound(const Torrent& t, const SocketAddr& addr) {
    if (t.status.kind == TorrentStatus::Paused || t.status.kind == TorrentStatus::Error) return false;
    if (t.metainfo && !t.checked) return false;
    // Full unless a peer without piece data can make room for each connection that waits already
    // and this one.
    if (peers_holding_places(t) + t.incoming.size() >=
        t.engine->max_peers_per_torrent() + peers_to_turn_over(t, ScaledClock::now())) {
        return false;
    }
    if (t.peers.contains(addr)) return false;
    return std::none_of(t.incoming.begin(), t.incoming.end(),
                        [&](const IncomingPeer& in) { return same_socket_addr(in.addr, addr); });
}

// `place` is held until the connection is queued or closed.
Awaitable<void> accept_peer(tcp::socket stream, SocketAddr addr, EngineContext* engine,
                            std::shared_ptr<HandshakePlace> place) {
    auto token = asio::as_tuple(asio::use_awaitable);

    std::array<char, HANDSHAKE_LENGTH> bytes{};
    auto read = co_await with_timeout(asio::async_read(stream, asio::buffer(bytes), token), INBOUND_HANDSHAKE_TIMEOUT);
    if (!read || std::get<0>(*read)) co_return;
    place->complete();
    auto handshake = parse_handshake(std::string_view(bytes.data(), bytes.size()));
    if (!handshake) co_return;

    const SharedTorrent torrent = engine->registry().lookup(handshake->info_hash);
    if (!torrent) co_return;
    PeerId our_peer_id{};
    {
        std::lock_guard lk(torrent->mutex);
        if (!can_queue_inbound(*torrent, addr)) co_return;
        our_peer_id = torrent->peer_id;
    }

    const std::string ours = encode_handshake(handshake->info_hash, our_peer_id);
    if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(ours), token); ec) co_return;

    std::lock_guard lk(torrent->mutex);
    // Looked at again: the torrent may have been paused or filled up while we answered.
    if (!can_queue_inbound(*torrent, addr)) co_return;
    torrent->incoming.push_back(IncomingPeer{std::move(stream), *handshake, addr});
    wake_torrent_task(*torrent);
}

Awaitable<void> peer_accept_loop(tcp::acceptor acceptor, EngineContext* engine, Handshakes* handshakes) {
    for (;;) {
        auto [ec, stream] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        throw_if_aborted(ec);
        if (ec) {
            // Out of descriptors, for instance: try again shortly instead of spinning.
            co_await sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        boost::system::error_code peer_ec;
        const SocketAddr addr = stream.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // closes the stream
        auto taken = HandshakePlace::take(*handshakes, addr.address());
        if (!taken) continue;
        auto place = std::make_shared<HandshakePlace>(std::move(*taken));
        place->attach(engine->spawn(accept_peer(std::move(stream), addr, engine, place)));
    }
}

}  // namespace

bool same_address_share(const asio::ip::address& a, const asio::ip::address& b) {
    return address_key(a) == address_key(b);
}

Awaitable<Result<std::uint16_t>> listen_peers(EngineContext& engine, InboundHandshakes& handshakes, std::uint16_t port,
                                              ListenerOptions options) {
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    const tcp::endpoint where(options.address, port);
    boost::system::error_code ec;
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) co_return fail(error_code_text(ec));
    engine.set_listen_port(local.port());
    engine.spawn(peer_accept_loop(std::move(acceptor), &engine, &handshakes.state()));
    co_return local.port();
}

Result<std::uint64_t> raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(last_os_error_text());
    // An unlimited hard limit still stops at the kernel's per-process maximum; this is its default.
    const rlim_t target = lim.rlim_max == RLIM_INFINITY ? rlim_t{1048576} : lim.rlim_max;
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return static_cast<std::uint64_t>(lim.rlim_cur);
    lim.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(last_os_error_text());
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace qf

// Arbitrary bytes from a peer after a valid handshake never crash the engine, and however the
// connection ends, its task leaves no trace in the torrent: no peer entry, no piece in flight, no
// share of availability, no metadata piece held.
//
// Input: byte 0 chooses the torrent (bit 0 set: its metadata is known and it has piece 0 of 3, so
// the connection runs the session; clear: a magnet link, so it runs the metadata fetch); the rest
// is what the peer sends, after which it closes its side. Everything we send is read and dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "fuzz/fuzz_check.hpp"
#include "engine/engine.hpp"
#include "engine/bencode.hpp"
#include "engine/control.hpp"
#include "engine/metadata.hpp"
#include "engine/metainfo.hpp"
#include "engine/peer_task.hpp"
#include "async/runtime.hpp"
#include "engine/torrent.hpp"

namespace {

using namespace qf;
using asio::ip::tcp;
using qf::fuzz::require;

constexpr std::uint64_t PIECE_LENGTH = 16384;
constexpr std::uint64_t TOTAL_LENGTH = 2 * PIECE_LENGTH + 1000;

std::string payload() {
    std::string out(TOTAL_LENGTH, '\0');
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return out;
}

// The info dictionary the seed corpus serves in its magnet inputs.
std::string info_bytes() {
    const std::string data = payload();
    std::string pieces;
    for (std::uint64_t off = 0; off < data.size(); off += PIECE_LENGTH) {
        const auto h = sha1(std::string_view(data).substr(off, PIECE_LENGTH));
        pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    BencodeDict d;
    d.emplace("length", static_cast<std::int64_t>(TOTAL_LENGTH));
    d.emplace("name", std::string("fuzzdata"));
    d.emplace("piece length", static_cast<std::int64_t>(PIECE_LENGTH));
    d.emplace("pieces", pieces);
    return bencode_encode(d);
}

struct Fixture {
    Fixture() : rt(1, 1) {
        // Timeouts never pass during one input, which ends as soon as its bytes are read; should
        // one be reached anyway, it costs little.
        ScaledClock::set_scale(1000.0);
        std::string tmpl = (std::filesystem::temp_directory_path() / "qf-fuzz-peer-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir = tmpl;
        // libFuzzer ends the process with exit() and never destroys the fixture.
        static std::filesystem::path made;
        made = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        std::ofstream(dir / "fuzzdata", std::ios::binary) << payload();
        info = info_bytes();
        metainfo = *parse_info_dictionary(info, {});
    }
    Runtime rt;
    Engine engine{rt};
    std::filesystem::path dir;
    std::string info;
    Metainfo metainfo;
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

PeerId their_id() {
    PeerId id{};
    const std::string_view text = "-XY0001-fuzzfuzzfuzz";
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(text[i]);
    return id;
}

SharedTorrent make_torrent(bool known) {
    Fixture& f = fixture();
    SharedTorrent t(new_torrent("fuzz", f.metainfo.info_hash, {}, f.dir));
    t->engine = &f.engine;
    t->peer_id = PeerId{'-', 'T', 'W', '1', '3', '0', '0', '-'};
    if (known) {
        install_metadata(*t, f.metainfo);
        t->checked = true;
        mark_piece_had(*t, 0);
        t->status = TorrentStatus::Downloading;
    }
    return t;
}

// The peer's side: its bytes, then the end of its sending side; everything we send is read
// meanwhile, so that neither side waits on a full buffer.
Awaitable<void> feed(tcp::socket& s, std::string bytes) {
    (void)co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

Awaitable<void> drain(tcp::socket& s) {
    std::string buf(65536, '\0');
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

Awaitable<void> one_connection(SharedTorrent t, std::string bytes) {
    Fixture& f = fixture();
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(ex);
    co_await ours.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket theirs = co_await acceptor.async_accept(asio::use_awaitable);

    const SocketAddr addr = ours.local_endpoint();
    {
        std::lock_guard lk(t->mutex);
        PeerEntry e;
        e.addr = addr;
        t->peers.emplace(addr, e);
    }
    Handshake h;
    h.reserved[5] = 0x10;
    h.info_hash = f.metainfo.info_hash;
    h.peer_id = their_id();
    PeerSource source = IncomingPeer{std::move(ours), h, addr};
    Task connection = spawn(peer_task(std::move(source), t, t->peer_id, t->run));

    using namespace asio::experimental::awaitable_operators;
    co_await (feed(theirs, std::move(bytes)) && drain(theirs));
    co_await connection.join();
}

Awaitable<void> run_one(SharedTorrent t, std::string bytes, std::shared_ptr<std::promise<void>> done) {
    co_await one_connection(std::move(t), std::move(bytes));
    done->set_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Fixture& f = fixture();
    const bool known = (data[0] & 1) != 0;
    SharedTorrent t = make_torrent(known);
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    f.rt.spawn(run_one(t, std::move(bytes), done));
    finished.get();

    std::lock_guard lk(t->mutex);
    require(t->peers.empty());
    require(t->in_flight.empty());
    for (std::uint32_t a : t->availability.counts()) require(a == 0);
    require(f.engine.metadata_bytes_held() == 0);
    require(t->status.kind != TorrentStatus::Error);
    return 0;
}

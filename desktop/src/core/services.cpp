/*
 * Supplies the desktop build's device name, a remote-download manager that reports only that name
 * and refuses pairing, and two peer listeners. The engine listener parses its address and hands
 * the port to the shared listen routine. The bind-only listener opens, binds and listens a TCP
 * acceptor, records the bound port in LISTEN_PORT and keeps each acceptor in a mutex-guarded list,
 * so its port stays bound for the listener's lifetime.
 */
#include "desktop/src/core/services.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/os_error.hpp"
#include "src/listener.hpp"
#include "src/rate_limiter.hpp"

namespace qf {

namespace {

// The name this computer shows to phones.
std::string device_name() {
    // Environment variables come first; a set but empty value falls through to the next source.
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        if (const char* v = std::getenv(var); v && *v) return v;
    }
    char host[256] = {};
    // One byte is held back so the buffer stays terminated even when a long name is cut short.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "PC";
}

}  // namespace

RemoteStatus RemoteManager::remote_status(App&) {
    RemoteStatus s;
    // Only the name is filled; every other field keeps its default.
    s.pc_name = device_name();
    return s;
}

Result<PairingOffer> RemoteManager::remote_pair_start(App&) {
    // Pairing is refused on every call, so the stop and unpair calls below have nothing to undo.
    return fail("Turn on remote downloads and save first.");
}

void RemoteManager::remote_pair_stop(App&) {}

void RemoteManager::remote_unpair(App&, std::string_view) {}

struct BindOnlyPeerListener::Sockets {
    std::mutex m;
    // Held acceptors live as long as the listener; destroying Sockets closes them.
    std::vector<asio::ip::tcp::acceptor> held;
};

Awaitable<Result<std::uint16_t>> EnginePeerListener::listen_peers(std::uint16_t port) {
    boost::system::error_code ec;
    ListenerOptions options;
    options.address = asio::ip::make_address(address_, ec);
    // A bad address fails here, before any socket is touched.
    if (ec) co_return fail(error_code_text(ec));
    co_return co_await qf::listen_peers(port, options);
}

BindOnlyPeerListener::BindOnlyPeerListener(std::string address)
    : address_(std::move(address)), sockets_(std::make_unique<Sockets>()) {}
BindOnlyPeerListener::~BindOnlyPeerListener() = default;

Awaitable<Result<std::uint16_t>> BindOnlyPeerListener::listen_peers(std::uint16_t port) {
    using asio::ip::tcp;
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(address_, ec);
    if (ec) co_return fail(error_code_text(ec));
    const tcp::endpoint where(address, port);
    acceptor.open(where.protocol(), ec);
    // Each step runs only while no earlier one failed, so the first error is the one reported.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(128, ec);
    tcp::endpoint local;
    // With port 0 the system picks a port; the local endpoint gives the one actually bound.
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) co_return fail(error_code_text(ec));
    LISTEN_PORT.store(local.port());
    // The mutex serialises appends to the held list.
    std::lock_guard lk(sockets_->m);
    sockets_->held.push_back(std::move(acceptor));
    co_return local.port();
}

}  // namespace qf

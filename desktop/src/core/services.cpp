#include "desktop/src/core/services.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/os_error.hpp"
#include "src/rate_limiter.hpp"

namespace qf {

struct BindOnlyPeerListener::Sockets {
    std::mutex m;
    std::vector<asio::ip::tcp::acceptor> held;
};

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
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(128, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) co_return fail(error_code_text(ec));
    LISTEN_PORT.store(local.port());
    std::lock_guard lk(sockets_->m);
    sockets_->held.push_back(std::move(acceptor));
    co_return local.port();
}

}  // namespace qf

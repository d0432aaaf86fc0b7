/*
 * Holds the shared parts of the core's outside services: escaping for notification bodies, the
 * base remote manager's answers when no remote session runs, and the engine listener's bind.
 */
#include "core/services.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/device_name.hpp"
#include "common/os_error.hpp"
#include "engine/engine.hpp"

namespace qf {

std::string escape_notification_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Only these three characters change, so "a<b & c" becomes "a&lt;b &amp; c" and quotes
        // pass as they are.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

RemoteStatus RemoteManager::remote_status(App&) {
    RemoteStatus s;
    s.pc_name = device_name();
    return s;
}

Result<PairingOffer> RemoteManager::remote_pair_start(App&) {
    return fail("Turn on remote downloads and save first.");
}

void RemoteManager::remote_pair_stop(App&) {}

void RemoteManager::remote_unpair(App&, std::string_view) {}

Awaitable<Result<std::uint16_t>> EnginePeerListener::listen_peers(std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(address_, ec);
    // A bad address text ends the call with its error text before the engine is asked to bind.
    if (ec) co_return fail(error_code_text(ec));
    co_return co_await engine_.listen(port, address);
}

}  // namespace qf

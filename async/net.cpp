/*
 * Resolves host names on the resolver's own thread pool. system_lookup turns getaddrinfo's list
 * into asio addresses, and resolve hands the configured lookup to run_blocking_on so that a waiter
 * that gives up returns at once. A flag shared by the waiting coroutine and the job lets a job
 * that starts only after its waiter has gone skip the lookup.
 */
#include "async/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/os_error.hpp"

namespace qf {

std::string io_error_text(const boost::system::error_code& ec) {
    // Boost maps its system and generic categories onto the standard ones.
    return error_code_text(static_cast<std::error_code>(ec));
}

HostResolver::HostResolver(LookupFn lookup, std::size_t max_threads)
    : lookup_(std::move(lookup)), pool_(max_threads == 0 ? 1 : max_threads) {}

HostResolver::~HostResolver() { pool_.join(); }

HostResolver& HostResolver::system() {
    static HostResolver* const resolver = new HostResolver(&HostResolver::system_lookup);
    return *resolver;
}

Result<HostResolver::Addresses> HostResolver::system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM carries no text of its own: the cause is in errno.
        if (rc == EAI_SYSTEM) return fail(os_error_text(errno));
        return fail(::gai_strerror(rc));
    }
    Addresses out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // s_addr is in network byte order, and address_v4's integer constructor takes host
            // order, hence ntohl.
            out.emplace_back(boost::asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sa->sin6_addr, 16);
            // The scope id is kept so that link-local IPv6 addresses stay usable.
            out.emplace_back(boost::asio::ip::address_v6(bytes, sa->sin6_scope_id));
        }
    }
    ::freeaddrinfo(list);
    return out;
}

Awaitable<Result<HostResolver::Addresses>> HostResolver::resolve(std::string host) {
    // Held by both the coroutine frame and the job, since the job may run after this frame is
    // gone.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // Marks the lookup abandoned when this wait ends, by an answer or by giving up.
    struct Leave {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Leave() { flag->store(true); }
    } leave{abandoned};
    // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
    auto job = [this, host = std::move(host), abandoned]() -> Result<Addresses> {
        // Checked once, before the lookup starts: a lookup already running is never interrupted,
        // and its result is simply dropped.
        if (abandoned->load()) return fail("lookup abandoned");
        return lookup_(host);
    };
    co_return co_await run_blocking_on(pool_, std::move(job));
}

}  // namespace qf

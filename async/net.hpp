// Network helpers shared by the tracker clients and the relay client: host-name lookups that
// cannot pile up behind a slow name server, and I/O error texts. (Waits with a deadline are in
// async/task.hpp.)
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/result.hpp"
#include "async/hand_over.hpp"

namespace qf {

// The text of an I/O error: "<system message> (os error N)" for operating-system errors, the
// library's own message for the others.
std::string io_error_text(const boost::system::error_code& ec);

// Looks host names up with the system resolver on threads of its own, at most `max_threads` at a
// time: one lookup stuck on a slow name server holds up no other lookup beyond that bound, and a
// waiter that gives up (deadline, cancellation) returns at once while the lookup finishes unseen.
// A lookup whose waiter has gone before it started is skipped.
class HostResolver {
public:
    using Addresses = std::vector<boost::asio::ip::address>;
    using LookupFn = std::function<Result<Addresses>(const std::string& host)>;

    explicit HostResolver(LookupFn lookup, std::size_t max_threads = 8);
    // Waits for the lookups that are still running.
    ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // The process-wide resolver (getaddrinfo); never destroyed, so a lookup may outlive everything.
    static HostResolver& system();
    // getaddrinfo for a TCP service, addresses in resolver order.
    static Result<Addresses> system_lookup(const std::string& host);

    // Cancellable: a cancelled wait throws operation_aborted at once.
    Awaitable<Result<Addresses>> resolve(std::string host);

private:
    LookupFn lookup_;
    asio::thread_pool pool_;
};

}  // namespace qf

// Network helpers shared by the tracker clients and the relay client: host-name lookups that
// cannot pile up behind a slow name server, waits with a deadline on the scaled clock, and I/O
// error texts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "common/result.hpp"
#include "async/runtime.hpp"

namespace qf {

// The text of an I/O error: "<system message> (os error N)" for operating-system errors, the
// library's own message for the others.
std::string io_error_text(const boost::system::error_code& ec);

// Cancellation of the calling task surfaces as an operation_aborted error code from an operation
// that was awaited without exceptions; this turns it back into the exception that ends the task.
inline void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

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

// Runs `op` with a limit of `limit` on the scaled clock: its value, or nothing when the time ran out
// first (the operation is then cancelled). Cancellation of the caller is rethrown.
template <class T>
Awaitable<std::optional<T>> with_timeout(Awaitable<T> op, Duration limit) {
    auto ex = co_await asio::this_coro::executor;
    Timer timer(ex);
    timer.expires_after(limit);
    // Wrapped in an optional: the group needs a default value for the case that `op` threw.
    auto wrapped = [](Awaitable<T> op) -> Awaitable<std::optional<T>> { co_return co_await std::move(op); };
    auto [order, op_error, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, wrapped(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    // Our own cancellation cancels both; it must end the caller, not read as a timeout.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (order[0] == 0) {
        if (op_error) std::rethrow_exception(op_error);
        co_return std::move(value);
    }
    if (timer_ec) throw boost::system::system_error(timer_ec);
    co_return std::nullopt;
}

}  // namespace qf

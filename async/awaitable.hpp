// The runtime's coroutines and the two checks that turn their cancellation into an exception:
// the little that tasks (task.hpp) and the wake-up (wakeup.hpp) both build on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qf {

namespace asio = boost::asio;

// A coroutine of the runtime. g++ 12 mishandles some temporaries inside co_await: see the note at
// the top of async/runtime.hpp.
template <class T = void>
using Awaitable = asio::awaitable<T>;

// The two abort checks. Cancellation ends a task as an operation_aborted exception, however it
// was noticed:
// - an operation awaited without exceptions reports it as an error code, which this turns back
//   into the exception;
inline void throw_if_aborted(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}
// - an operation that completed (or a wait that a timer's cancel() cut short) leaves it only in
//   the calling coroutine's cancellation state, which this looks at.
inline Awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace qf

#include "async/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace qf {

struct Wakeup::Channel {
    explicit Channel(const asio::any_io_executor& ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

Wakeup::Wakeup(const asio::any_io_executor& ex) : ch_(std::make_unique<Channel>(ex)) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() noexcept { (void)ch_->ch.try_send(boost::system::error_code{}); }

Awaitable<void> Wakeup::wait_until(Instant until) {
    using namespace asio::experimental::awaitable_operators;
    auto woken = ch_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    auto slept = sleep_until(until);
    (void)co_await (std::move(woken) || std::move(slept));
}

}  // namespace qf

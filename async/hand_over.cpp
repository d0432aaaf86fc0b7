#include "async/hand_over.hpp"

#include <boost/asio/execution_context.hpp>

namespace qf {

namespace {

// Holds a context's gate; the context's own shutdown closes it too, for contexts that no Runtime
// runs (tests).
class HandOverService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit HandOverService(asio::execution_context& ctx)
        : service(ctx), gate(std::make_shared<HandOverGate>()) {}
    void shutdown() override { gate->close(); }
    const std::shared_ptr<HandOverGate> gate;
};
asio::execution_context::id HandOverService::id;

}  // namespace

std::shared_ptr<HandOverGate> HandOverGate::of(const asio::any_io_executor& ex) {
    return asio::use_service<HandOverService>(asio::query(ex, asio::execution::context)).gate;
}

bool HandOverGate::enter() {
    std::lock_guard lk(m_);
    if (closed_) return false;
    ++inside_;
    return true;
}

void HandOverGate::leave() {
    std::lock_guard lk(m_);
    if (--inside_ == 0) left_.notify_all();
}

void HandOverGate::close() {
    std::unique_lock lk(m_);
    closed_ = true;
    left_.wait(lk, [this] { return inside_ == 0; });
}

}  // namespace qf

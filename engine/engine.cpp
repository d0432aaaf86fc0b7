#include "engine/engine.hpp"

namespace qf {

Engine::Engine(Runtime& runtime) : EngineContext(runtime) { metadata_ = &fetches_; }

Engine::~Engine() {
    // Before the tables go: the tasks use them.
    stop_tasks();
}

Awaitable<Result<std::uint16_t>> Engine::listen(std::uint16_t port, boost::asio::ip::address address) {
    ListenerOptions options;
    options.address = address;
    co_return co_await listen_peers(*this, handshakes_, port, options);
}

}  // namespace qf

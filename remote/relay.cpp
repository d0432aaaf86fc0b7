/*
 * Socket-free parts of the relay client: the write deadline, hexadecimal keys, queuing a send and
 * dropping a connection.
 */
#include "remote/relay.hpp"

#include "remote/envelope.hpp"

namespace qf::remote {

Duration write_limit(std::size_t bytes) {
    // Integer division: a 200 KiB frame gets 60 + 3 = 63 s, and anything under 64 KiB gets 60 s.
    return WRITE_BASE + std::chrono::seconds(bytes / (64 * 1024));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High nibble first, so 0xA5 becomes "a5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Result<void> relay_send(WireQueue& outgoing, std::span<const std::uint8_t, 32> to, std::string_view sealed) {
    // The push fails once the loop has closed the queue.
    if (!outgoing.push(wire::Send{hex_lower(to), encode_base64(sealed)})) return fail("relay connection lost");
    return {};
}

void drop_relay_connection(RelayConnection& c) {
    c.task.abort();
    // Closing wakes any side still waiting on a queue.
    if (c.outgoing) c.outgoing->close_and_clear();
    if (c.incoming) c.incoming->close_and_clear();
    c.outgoing.reset();
    c.incoming.reset();
    c.task = Task();
}

}  // namespace qf::remote

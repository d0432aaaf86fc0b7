/*
 * Helpers for relay traffic: lower-case hex and padded standard base64 encode a send frame's key
 * and envelope before it is queued, write_limit sizes a write deadline, and drop_relay_connection
 * empties a connection.
 */
#include "remote/src/relay.hpp"

#include <sodium.h>

#include "remote/src/sodium_init.hpp"

namespace qf::remote {

Duration write_limit(std::size_t bytes) {
    // One extra second per whole 64 KiB: 200,000 bytes give kWriteBase plus 3 s, and anything
    // under 65,536 bytes gets kWriteBase alone.
    return kWriteBase + std::chrono::seconds(bytes / (64 * 1024));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string base64_standard(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    // The encoded length counts a terminating NUL: 32 bytes give 45, leaving the 44 characters of
    // the padded text.
    out.resize(out.size() - 1);  // the terminator
    return out;
}

Result<void> relay_send(WireQueue& outgoing, std::span<const std::uint8_t, 32> to, std::span<const std::uint8_t> sealed) {
    if (!outgoing.push(wire::Send{hex_lower(to), base64_standard(sealed)})) return fail("relay connection lost");
    return {};
}

void drop_relay_connection(RelayConnection& c) {
    c.task.abort();
    if (c.outgoing) c.outgoing->close_and_clear();
    if (c.incoming) c.incoming->close_and_clear();
    c.outgoing.reset();
    c.incoming.reset();
    c.task = Task();
}

}  // namespace qf::remote

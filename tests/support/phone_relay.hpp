// The test phone's own relay connection, written straight on Beast, OpenSSL, libsodium and
// nlohmann-json and not on the program's relay client, so that a session test checks the
// program against an independent phone: it logs in with the phone's key (the relay's challenge
// signed as "quillfern-relay-v1:" followed by the nonce bytes), sends sealed envelopes to the
// desktop and hands out what the relay delivers. TLS as a phone would do it: the system's trust
// store (SSL_CERT_FILE in tests), peer and host name verification, SNI.
//
// Runs on a thread of its own; every method may be called from the test thread. The connection
// itself is compiled once, in the test support library (phone_relay.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/test_phone.hpp"

namespace qf::test {

class PhoneRelay {
public:
    using Json = nlohmann::ordered_json;

    // Logs in to the relay at `url` ("ws://host:port/path" or "wss://..."); throws with the
    // reason when that fails.
    PhoneRelay(const std::string& url, const TestPhone& phone);
    ~PhoneRelay();
    PhoneRelay(const PhoneRelay&) = delete;
    PhoneRelay& operator=(const PhoneRelay&) = delete;

    // --- Relay messages ---

    void send_wire(const Json& wire);
    // The next relay message, waiting up to `limit` of real time; nothing when the connection
    // has ended or time ran out.
    std::optional<Json> next_wire(std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool ended() const;

    // --- Phone messages ---

    // Seals the message's JSON text for the desktop and sends it through the relay.
    void send(const TestPhone::Key& desktop, const std::string& message_json);
    // The plaintext of the next envelope that the desktop sent this phone; nothing when the next
    // relay message is none, not a msg from the desktop, or does not open.
    std::optional<std::string> next(const TestPhone::Key& desktop,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

    static std::string hex(const std::uint8_t* p, std::size_t n);

private:
    struct Link;
    std::unique_ptr<Link> link_;
};

}  // namespace qf::test

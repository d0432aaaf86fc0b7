// Sealed envelopes: every message between the desktop and a paired phone is encrypted for its
// recipient and signed with the sender's long-term Ed25519 key.
//
//   envelope = signature (64) | nonce (24) | Poly1305 tag (16) | ciphertext (n)
//   signed   = "quillfern-msg-v1:" | sender key (32) | recipient key (32) | envelope[64..]
//
// Both sides derive the same box key from their own seed and the other side's public key
// (X25519 on the Montgomery forms of the Ed25519 keys, then HChaCha20 of 16 zero bytes), and
// encrypt with XChaCha20 and Poly1305 in the NaCl secretbox layout (tag over the ciphertext
// alone, one-time key from the first 32 keystream bytes). Also here: the key text and base64
// codecs, the desktop's timestamps and the replay window for a phone's timestamps.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "remote/message.hpp"

namespace qf::remote {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t ENVELOPE_OVERHEAD = 104;        // signature, nonce, tag
inline constexpr std::size_t MAX_ENVELOPE_SIZE = 1'572'864;   // 1.5 MiB: largest envelope opened or sealed

// The desktop's Ed25519 key pair. The secret half is zeroed when the key goes away; the key is
// never printed and is copied only through clone().
class DeviceKey {
public:
    // The key pair of a 32-byte seed (RFC 8032).
    static DeviceKey from_seed(std::span<const std::uint8_t, 32> seed);

    DeviceKey(DeviceKey&& other) noexcept;
    DeviceKey& operator=(DeviceKey&& other) noexcept;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;
    ~DeviceKey();

    DeviceKey clone() const;
    const PublicKey& public_key() const { return public_; }
    std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(secret_.data(), 32); }
    // libsodium's form of the secret key: seed followed by the public key.
    const std::uint8_t* secret_key() const { return secret_.data(); }

    // Test output and logs show the public key only.
    friend void PrintTo(const DeviceKey& key, std::ostream* os);

private:
    DeviceKey() = default;
    std::array<std::uint8_t, 64> secret_{};
    PublicKey public_{};
};

// A 32-byte symmetric key that zeroes itself.
class BoxKey {
public:
    BoxKey() = default;
    BoxKey(BoxKey&& other) noexcept;
    BoxKey& operator=(BoxKey&& other) noexcept;
    BoxKey(const BoxKey&) = delete;
    BoxKey& operator=(const BoxKey&) = delete;
    ~BoxKey();
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// --- Codecs ---------------------------------------------------------------------------------------

// 64 hexadecimal digits, either case, Unicode white space around them allowed: "bad key" for an
// odd count or a character that is no digit, "bad key length" unless they make 32 bytes.
Result<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text);
// 64 lower-case digits.
std::string key_hex(std::span<const std::uint8_t, 32> key);

// Canonical padded standard base64 only ("bad base64" otherwise); the empty text is no bytes.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// --- Keys and sealing -----------------------------------------------------------------------------

// True when the 32 bytes decode to a point of the Ed25519 curve (y taken modulo p).
bool decodes_to_point(const PublicKey& key);

// The symmetric key of the device and a peer: "bad public key" when the peer key is not a point,
// or is not of the base point's prime order (no real key generation produces such keys).
Result<BoxKey> box_key(const DeviceKey& device, const PublicKey& peer);

// Plain Ed25519 (no context, no prehash).
Signature sign_ed25519(const DeviceKey& device, std::string_view bytes);

// The envelope of a message for `recipient`: "message too large" when the envelope would be larger
// than MAX_ENVELOPE_SIZE, "bad public key" when the recipient key is unusable.
Result<std::string> seal_message(const DeviceKey& device, const PublicKey& recipient, const Message& message);

// Opens an envelope from `sender`: "bad message size", "bad public key", "bad signature",
// "decryption failed" or "bad message: ..." (the plaintext is no Message), in that order.
Result<Message> open_message(const DeviceKey& device, const PublicKey& sender, std::string_view envelope);

// The two halves of the above around any plaintext: sealing without the message writer, opening
// without the message reader.
Result<std::string> seal_envelope(const DeviceKey& device, const PublicKey& recipient, std::string_view plaintext);
Result<std::string> open_envelope(const DeviceKey& device, const PublicKey& sender, std::string_view envelope);

// --- Timestamps and the replay window -------------------------------------------------------------

// The wall clock in Unix milliseconds; 0 before 1970.
std::uint64_t unix_now_ms();
// The stamp for the desktop's next message: max(now, last + 1), strictly increasing across all
// threads of the process.
std::uint64_t next_timestamp();

// Seals the body under a fresh stamp; nothing when sealing fails.
std::optional<std::string> seal_now(const DeviceKey& device, const PublicKey& recipient, Body body);
// Seals an unpair message under a fresh stamp.
Result<std::string> seal_unpair(const DeviceKey& device, const PublicKey& recipient);

// Whether a phone's timestamp may be accepted after `last_ts` (0 for a sender not yet paired):
// "replayed or out-of-order message", "message from the future (check the device clock)" (more
// than 5 minutes ahead), "message expired" (more than 25 hours behind).
Result<void> check_replay(std::uint64_t last_ts, std::uint64_t ts, std::uint64_t now_ms);

// --- Test seams -----------------------------------------------------------------------------------

namespace test_seams {
// Replaces the random nonce of every seal (nullptr: random again).
using NonceSource = void (*)(std::uint8_t* nonce24);
void set_nonce_source(NonceSource source);
// Replaces the wall clock of unix_now_ms (nullptr: the system clock again).
using Clock = std::uint64_t (*)();
void set_clock(Clock clock);
// Forgets the last stamp issued, as at process start.
void reset_timestamps();
}  // namespace test_seams

}  // namespace qf::remote

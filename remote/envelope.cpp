#include "remote/envelope.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ostream>

#include <sodium.h>

#include "common/utf8.hpp"
#include "remote/sodium_init.hpp"

namespace qf::remote {

namespace {

constexpr std::string_view SIGNED_PREFIX = "quillfern-msg-v1:";
constexpr std::size_t KEY = 32;
constexpr std::size_t SIG = crypto_sign_BYTES;                                   // 64
constexpr std::size_t NONCE = crypto_secretbox_xchacha20poly1305_NONCEBYTES;    // 24
constexpr std::size_t TAG = crypto_secretbox_xchacha20poly1305_MACBYTES;        // 16
// Signed data: prefix, sender key, recipient key, then what follows the signature.
constexpr std::size_t SIGNED_HEAD = SIGNED_PREFIX.size() + 2 * KEY;             // 81
static_assert(SIG + NONCE + TAG == ENVELOPE_OVERHEAD);

std::atomic<test_seams::NonceSource> g_nonce_source{nullptr};
std::atomic<test_seams::Clock> g_clock{nullptr};
std::atomic<std::uint64_t> g_last_message_ts{0};

unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// The head of the signed data: prefix, sender's key, recipient's key.
void write_signed_head(char* out, const PublicKey& sender, const PublicKey& recipient) {
    std::memcpy(out, SIGNED_PREFIX.data(), SIGNED_PREFIX.size());
    std::memcpy(out + SIGNED_PREFIX.size(), sender.data(), KEY);
    std::memcpy(out + SIGNED_PREFIX.size() + KEY, recipient.data(), KEY);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// --- DeviceKey, BoxKey ----------------------------------------------------------------------------

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    DeviceKey key;
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
    return key;
}

DeviceKey::DeviceKey(DeviceKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
    if (this != &other) {
        secret_ = other.secret_;
        public_ = other.public_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

DeviceKey::~DeviceKey() { sodium_memzero(secret_.data(), secret_.size()); }

DeviceKey DeviceKey::clone() const {
    DeviceKey copy;
    copy.secret_ = secret_;
    copy.public_ = public_;
    return copy;
}

void PrintTo(const DeviceKey& key, std::ostream* os) { *os << "DeviceKey(public " << key_hex(key.public_key()) << ")"; }

BoxKey::BoxKey(BoxKey&& other) noexcept : bytes_(other.bytes_) { sodium_memzero(other.bytes_.data(), 32); }

BoxKey& BoxKey::operator=(BoxKey&& other) noexcept {
    if (this != &other) {
        bytes_ = other.bytes_;
        sodium_memzero(other.bytes_.data(), 32);
    }
    return *this;
}

BoxKey::~BoxKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// --- Codecs ---------------------------------------------------------------------------------------

Result<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view text) {
    // Text that is not UTF-8 cannot be trimmed as text; its bytes are no digits either.
    if (!utf8_valid(text)) return fail("bad key");
    text = trim_unicode(text);
    if (text.size() % 2 != 0) return fail("bad key");
    for (const char c : text) {
        if (hex_value(c) < 0) return fail("bad key");
    }
    if (text.size() != 64) return fail("bad key length");
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    }
    return out;
}

std::string key_hex(std::span<const std::uint8_t, 32> key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 0xF];
    }
    return out;
}

Result<std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    // libsodium 1.0.18 maps some bytes above 0x7F to alphabet values (it reads them as negative
    // chars); only the alphabet and the padding may pass.
    for (const char ch : text) {
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                        ch == '/' || ch == '=';
        if (!ok) return fail("bad base64");
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    // No characters ignored and no early end: the whole text must be canonical padded base64
    // (libsodium also refuses non-zero bits in the last symbol).
    if (sodium_base642bin(u8(out.data()), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return fail("bad base64");
    }
    out.resize(len);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    ensure_sodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), u8(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

// --- Keys and sealing -----------------------------------------------------------------------------

bool decodes_to_point(const PublicKey& key) {
    ensure_sodium();
    // Adding the base point decodes the key first: y from the low 255 bits taken modulo p, x
    // from the curve equation; it fails exactly when no such x exists.
    static constexpr std::uint8_t base_point[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                                    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    unsigned char sum[32];
    return crypto_core_ed25519_add(sum, key.data(), base_point) == 0;
}

Result<BoxKey> box_key(const DeviceKey& device, const PublicKey& peer) {
    ensure_sodium();
    if (!decodes_to_point(peer)) return fail("bad public key");
    // The Montgomery u of the peer; refused for small-order and mixed-order points, whose
    // exponentiation by the device scalar would reveal bits of that scalar to the peer.
    unsigned char peer_u[32];
    if (crypto_sign_ed25519_pk_to_curve25519(peer_u, peer.data()) != 0) return fail("bad public key");
    // The clamped first half of SHA-512(seed): for a point of prime order l the same as s mod l.
    unsigned char scalar[32];
    crypto_sign_ed25519_sk_to_curve25519(scalar, device.secret_key());
    // The box's own key derivation, done here so that the shared secret is wiped too (libsodium
    // leaves its copy on the stack): X25519, refused when all zero, then HChaCha20 of 16 zero
    // bytes under the shared secret with the standard constant (nullptr: "expand 32-byte k").
    unsigned char shared[crypto_scalarmult_BYTES];
    const int rc = crypto_scalarmult(shared, scalar, peer_u);
    sodium_memzero(scalar, sizeof scalar);
    if (rc != 0) {
        sodium_memzero(shared, sizeof shared);
        return fail("bad public key");
    }
    static constexpr unsigned char zero_input[crypto_core_hchacha20_INPUTBYTES] = {};
    BoxKey key;
    crypto_core_hchacha20(key.data(), zero_input, shared, nullptr);
    sodium_memzero(shared, sizeof shared);
    return key;
}

Signature sign_ed25519(const DeviceKey& device, std::string_view bytes) {
    ensure_sodium();
    Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, u8(bytes.data()), bytes.size(), device.secret_key());
    return sig;
}

namespace {

// Where the plaintext stands in the signed data: after the head, the nonce and the tag.
constexpr std::size_t PLAIN_AT = SIGNED_HEAD + NONCE + TAG;

// Seals the plaintext that `buf` holds from PLAIN_AT on (the bytes before it are room for the
// head, the nonce and the tag). It is encrypted where it stands, inside the signed data, and the
// envelope is the tail of that buffer: no copy of the plaintext is made.
Result<std::string> seal_in_place(const DeviceKey& device, const PublicKey& recipient, std::string buf) {
    ensure_sodium();
    // The other side opens nothing larger.
    if (buf.size() - PLAIN_AT > MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD) return fail("message too large");
    unsigned char nonce[NONCE];
    if (auto source = g_nonce_source.load()) {
        source(nonce);
    } else {
        randombytes_buf(nonce, sizeof nonce);
    }
    QF_TRY(BoxKey key, box_key(device, recipient));

    write_signed_head(buf.data(), device.public_key(), recipient);
    std::memcpy(buf.data() + SIGNED_HEAD, nonce, NONCE);
    // tag | ciphertext, the ciphertext over the plaintext itself.
    auto* boxed = u8(buf.data() + SIGNED_HEAD + NONCE);
    if (crypto_secretbox_xchacha20poly1305_easy(boxed, boxed + TAG, buf.size() - PLAIN_AT, nonce, key.data()) != 0) {
        return fail("encryption failed");
    }
    unsigned char sig[SIG];
    crypto_sign_detached(sig, nullptr, u8(buf.data()), buf.size(), device.secret_key());
    // signature | nonce | tag | ciphertext: the signature takes the place of the head's last 64 bytes.
    std::memcpy(buf.data() + SIGNED_HEAD - SIG, sig, SIG);
    buf.erase(0, SIGNED_HEAD - SIG);
    return buf;
}

// Checks and decrypts an envelope into the signed data it was signed as: the plaintext is the
// buffer's tail from PLAIN_AT on (decrypted where the ciphertext stood).
Result<std::string> open_in_place(const DeviceKey& device, const PublicKey& sender, std::string_view envelope) {
    ensure_sodium();
    if (envelope.size() < ENVELOPE_OVERHEAD || envelope.size() > MAX_ENVELOPE_SIZE) return fail("bad message size");
    if (!decodes_to_point(sender)) return fail("bad public key");

    // Strict Ed25519 (libsodium 1.0.18): S below l, R and the signer's key not of small order,
    // [S]B - [k]A encoding to exactly R.
    std::string signed_data(SIGNED_HEAD + envelope.size() - SIG, '\0');
    write_signed_head(signed_data.data(), sender, device.public_key());
    std::memcpy(signed_data.data() + SIGNED_HEAD, envelope.data() + SIG, envelope.size() - SIG);
    if (crypto_sign_verify_detached(u8(envelope.data()), u8(signed_data.data()), signed_data.size(), sender.data()) != 0) {
        return fail("bad signature");
    }

    QF_TRY(BoxKey key, box_key(device, sender));
    auto* nonce = u8(signed_data.data() + SIGNED_HEAD);
    unsigned char* boxed = nonce + NONCE;  // tag | ciphertext
    // The tag is checked in constant time before anything is decrypted.
    if (crypto_secretbox_xchacha20poly1305_open_easy(boxed + TAG, boxed, signed_data.size() - SIGNED_HEAD - NONCE,
                                                     nonce, key.data()) != 0) {
        return fail("decryption failed");
    }
    return signed_data;
}

}  // namespace

Result<std::string> seal_message(const DeviceKey& device, const PublicKey& recipient, const Message& message) {
    // The text is written straight behind the room for the head, where it is then encrypted.
    std::string buf(PLAIN_AT, '\0');
    append_message(buf, message);
    return seal_in_place(device, recipient, std::move(buf));
}

Result<Message> open_message(const DeviceKey& device, const PublicKey& sender, std::string_view envelope) {
    QF_TRY(const std::string opened, open_in_place(device, sender, envelope));
    auto message = parse_message(std::string_view(opened).substr(PLAIN_AT));
    if (!message) return fail(bad_message_error(message.error()));
    return message;
}

Result<std::string> seal_envelope(const DeviceKey& device, const PublicKey& recipient, std::string_view plain) {
    std::string buf;
    buf.reserve(PLAIN_AT + plain.size());
    buf.resize(PLAIN_AT);
    buf.append(plain);
    return seal_in_place(device, recipient, std::move(buf));
}

Result<std::string> open_envelope(const DeviceKey& device, const PublicKey& sender, std::string_view envelope) {
    QF_TRY(std::string plain, open_in_place(device, sender, envelope));
    plain.erase(0, PLAIN_AT);
    return plain;
}

// --- Timestamps and the replay window -------------------------------------------------------------

std::uint64_t unix_now_ms() {
    if (auto clock = g_clock.load()) return clock();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t next_timestamp() {
    const std::uint64_t now = unix_now_ms();
    std::uint64_t last = g_last_message_ts.load();
    for (;;) {
        const std::uint64_t ts = std::max(now, last + 1);
        if (g_last_message_ts.compare_exchange_weak(last, ts)) return ts;
    }
}

std::optional<std::string> seal_now(const DeviceKey& device, const PublicKey& recipient, Body body) {
    Message message{next_timestamp(), std::move(body)};
    auto sealed = seal_message(device, recipient, message);
    if (!sealed) return std::nullopt;
    return std::move(sealed).value();
}

Result<std::string> seal_unpair(const DeviceKey& device, const PublicKey& recipient) {
    return seal_message(device, recipient, Message{next_timestamp(), Body{Body::Unpair{}}});
}

Result<void> check_replay(std::uint64_t last_ts, std::uint64_t ts, std::uint64_t now_ms) {
    constexpr std::uint64_t AHEAD = 300'000;       // 5 minutes
    constexpr std::uint64_t BEHIND = 90'000'000;   // 25 hours
    if (ts <= last_ts) return fail("replayed or out-of-order message");
    if (ts > now_ms && ts - now_ms > AHEAD) return fail("message from the future (check the device clock)");
    if (ts < now_ms && now_ms - ts > BEHIND) return fail("message expired");
    return {};
}

namespace test_seams {
void set_nonce_source(NonceSource source) { g_nonce_source.store(source); }
void set_clock(Clock clock) { g_clock.store(clock); }
void reset_timestamps() { g_last_message_ts.store(0); }
}  // namespace test_seams

}  // namespace qf::remote

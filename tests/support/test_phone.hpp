// A phone for tests, written on libsodium directly and not on the program's own envelope code, so
// that the two check each other: it seals plaintexts for the desktop, opens the desktop's answers
// and makes the bad envelopes a hostile or broken phone would send.
//
//   envelope = signature | nonce (24) | tag (16) | ciphertext
//   signed   = "quillfern-msg-v1:" | sender key | recipient key | envelope[64..]
//   box key  = HChaCha20(X25519(Montgomery forms of the Ed25519 keys), 16 zero bytes)
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sodium.h>

namespace qf::test {

class TestPhone {
public:
    using Key = std::array<std::uint8_t, 32>;

    // A phone whose seed is 32 bytes counting up from `first`.
    explicit TestPhone(std::uint8_t first = 0x20) {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
        Key seed;
        for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
        crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data());
    }
    ~TestPhone() { sodium_memzero(secret_.data(), secret_.size()); }

    const Key& public_key() const { return public_; }
    std::string key_hex() const {
        char out[65];
        sodium_bin2hex(out, sizeof out, public_.data(), public_.size());
        return out;
    }

    // --- Envelopes as a phone makes them ---

    // A plaintext sealed for the desktop with the key `desktop`.
    std::string seal(const Key& desktop, std::string_view plaintext) const {
        return build(public_, desktop, box_key_for(desktop), plaintext, {});
    }
    // The same with a nonce of the test's choice.
    std::string seal_with_nonce(const Key& desktop, std::string_view plaintext, const std::array<std::uint8_t, 24>& nonce) const {
        return build(public_, desktop, box_key_for(desktop), plaintext, nonce);
    }

    // Opens an envelope that the desktop `desktop` sealed for this phone: the plaintext, or
    // nothing when anything does not check out.
    std::optional<std::string> open(const Key& desktop, std::string_view envelope) const {
        if (envelope.size() < 104) return std::nullopt;
        std::string signed_data = head(desktop, public_);
        signed_data.append(envelope.substr(64));
        if (crypto_sign_verify_detached(u8(envelope.data()), u8(signed_data.data()), signed_data.size(), desktop.data()) != 0) {
            return std::nullopt;
        }
        const auto key = box_key_for(desktop);
        if (!key) return std::nullopt;
        std::string plain(envelope.size() - 104, '\0');
        if (crypto_secretbox_xchacha20poly1305_open_easy(u8(plain.data()), u8(envelope.data() + 88), envelope.size() - 88,
                                                         u8(envelope.data() + 64), key->data()) != 0) {
            return std::nullopt;
        }
        return plain;
    }

    // --- Bad envelopes ---

    // Sealed and signed for another recipient than the desktop it is sent to.
    std::string seal_for_other_recipient(const Key& other, std::string_view plaintext) const { return seal(other, plaintext); }

    // Encrypted for the desktop, but the signed data names the two keys in swapped order.
    std::string seal_with_swapped_keys(const Key& desktop, std::string_view plaintext) const {
        return build(desktop, public_, box_key_for(desktop), plaintext, {});
    }

    // Validly signed for the desktop, but encrypted under the box key of another pair of keys,
    // so that only the tag does not match.
    std::string seal_with_wrong_tag(const Key& desktop, const Key& other, std::string_view plaintext) const {
        return build(public_, desktop, box_key_for(other), plaintext, {});
    }

    // The 64-byte signature of any bytes with the phone's key.
    std::string sign(std::string_view bytes) const {
        std::string sig(64, '\0');
        crypto_sign_detached(u8(sig.data()), nullptr, u8(bytes.data()), bytes.size(), secret_.data());
        return sig;
    }

    static std::string base64(std::string_view bytes) {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), u8(bytes.data()), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
        out.pop_back();
        return out;
    }

private:
    static unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }
    static const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

    static std::string head(const Key& sender, const Key& recipient) {
        std::string s = "quillfern-msg-v1:";
        s.append(reinterpret_cast<const char*>(sender.data()), 32);
        s.append(reinterpret_cast<const char*>(recipient.data()), 32);
        return s;
    }

    std::optional<Key> box_key_for(const Key& peer) const {
        unsigned char peer_u[32], scalar[32];
        if (crypto_sign_ed25519_pk_to_curve25519(peer_u, peer.data()) != 0) return std::nullopt;
        crypto_sign_ed25519_sk_to_curve25519(scalar, secret_.data());
        Key key;
        const int rc = crypto_box_curve25519xchacha20poly1305_beforenm(key.data(), peer_u, scalar);
        sodium_memzero(scalar, sizeof scalar);
        if (rc != 0) return std::nullopt;
        return key;
    }

    std::string build(const Key& signed_sender, const Key& signed_recipient, const std::optional<Key>& key,
                      std::string_view plaintext, std::optional<std::array<std::uint8_t, 24>> nonce) const {
        if (!key) throw std::runtime_error("test phone: no box key for that peer");
        std::string body(24 + 16 + plaintext.size(), '\0');
        if (nonce) {
            std::memcpy(body.data(), nonce->data(), 24);
        } else {
            randombytes_buf(body.data(), 24);
        }
        crypto_secretbox_xchacha20poly1305_easy(u8(body.data() + 24), u8(plaintext.data()), plaintext.size(),
                                                u8(body.data()), key->data());
        std::string signed_data = head(signed_sender, signed_recipient) + body;
        return sign(signed_data) + body;
    }

    Key public_{};
    std::array<std::uint8_t, 64> secret_{};
};

}  // namespace qf::test

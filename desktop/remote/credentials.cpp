/*
 * Keeps secret text zeroed when it is dropped, provides an in-memory credential store for tests,
 * and produces the device key. load_device_key either parses a stored seed or draws a new random
 * one, stores it, and only then returns the key. The seed bytes are zeroed once the key is made,
 * on both paths.
 */
#include "desktop/remote/credentials.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "remote/sodium_init.hpp"

namespace qf {

namespace {

// Zeroes the whole buffer, its spare room included: a text that shrank or was moved out of
// keeps its old bytes there.
void wipe_string(std::string& s) {
    // Growing to capacity lets memzero reach the spare bytes too: capacity 64 with size 10 zeroes
    // all 64.
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
    s.clear();
}

}  // namespace

// A short text can be copied out of its inline buffer instead of moved, which leaves its bytes in
// `text`, so the source is wiped.
SecretText::SecretText(std::string&& text) noexcept : text_(std::move(text)) { wipe_string(text); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // A self-move is skipped, since wiping first would destroy the object's own text.
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        // The source is left empty, with any bytes it still held zeroed.
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() { wipe_string(text_); }

Result<FoundEntry> MemoryCredentialStore::find() {
    // A set error wins over every other setting, locked or stored alike.
    if (find_error) return fail(*find_error);
    FoundEntry found;
    // With no secret, the default absent state is returned.
    if (!secret) return found;
    if (locked) {
        found.state = EntryState::locked;
        return found;
    }
    found.state = EntryState::present;
    found.secret = SecretText(*secret);
    return found;
}

Result<void> MemoryCredentialStore::create(std::string_view text) {
    // Counted even when the create then fails.
    ++creates;
    if (create_error) return fail(*create_error);
    // A second create is refused while an entry exists.
    if (secret) return fail("an entry exists already");
    secret = std::string(text);
    return {};
}

Result<remote::DeviceKey> load_device_key(CredentialStore& store) {
    // libsodium is set up before any of its random or key calls.
    remote::ensure_sodium();
    auto found = store.find();
    if (!found) return fail("keychain: " + found.error());
    switch (found->state) {
    case EntryState::locked:
        return fail("keychain: the keyring is locked");
    case EntryState::present: {
        auto seed = remote::parse_key_hex(found->secret.view());
        // A parse error is returned as it stands, without the keychain prefix, and the entry is
        // left as it is.
        if (!seed) return fail(seed.error());
        auto key = remote::DeviceKey::from_seed(*seed);
        sodium_memzero(seed->data(), seed->size());
        return key;
    }
    case EntryState::absent:
        break;
    }
    std::array<std::uint8_t, 32> seed{};
    // Absent: a fresh random 32-byte seed.
    randombytes_buf(seed.data(), seed.size());
    SecretText text(remote::key_hex(seed));  // takes the text over: no copy to wipe
    auto key = remote::DeviceKey::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    // A failed store returns the error, and the new key is dropped unused.
    if (auto stored = store.create(text.view()); !stored) return fail("keychain: " + stored.error());
    return key;
}

}  // namespace qf

// The device key's home: one entry in the user's credential store, service "Quillfern", user
// "remote-device-key", holding the 32-byte seed as 64 hexadecimal digits. The store sits behind a
// small interface so the remote manager can be tested with one in memory; the real one is the
// Secret Service (libsecret).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "remote/envelope.hpp"

namespace qf {

inline constexpr const char* KEY_SERVICE = "Quillfern";
inline constexpr const char* KEY_USER = "remote-device-key";

// A secret text that is overwritten with zeros when it goes away.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    // Takes the text's buffer over, so that no copy is left behind; what a short text leaves in
    // `text` is wiped.
    explicit SecretText(std::string&& text) noexcept;
    SecretText(SecretText&& other) noexcept : SecretText(std::move(other.text_)) {}
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(); }
    std::string_view view() const { return text_; }
    void wipe();

private:
    std::string text_;
};

// What looking the entry up found. A locked entry is there, but its secret cannot be read
// without unlocking, which the program never asks for.
enum class EntryState { present, absent, locked };

struct FoundEntry {
    EntryState state = EntryState::absent;
    SecretText secret;  // only when present
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The entry, or the store's error text.
    virtual Result<FoundEntry> find() = 0;
    // Stores a new entry; only called when find() answered absent. The store's error text on failure.
    virtual Result<void> create(std::string_view secret) = 0;
};

// Kept in memory, for tests: can be told to be locked or to fail.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<FoundEntry> find() override;
    Result<void> create(std::string_view secret) override;

    std::optional<std::string> secret;
    bool locked = false;
    std::optional<std::string> find_error;
    std::optional<std::string> create_error;
    int creates = 0;
};

// The Secret Service over D-Bus. Never prompts: a locked keyring is reported, not unlocked.
class SecretServiceStore final : public CredentialStore {
public:
    Result<FoundEntry> find() override;
    Result<void> create(std::string_view secret) override;
};

// Reads the device key from the store, or makes and stores a new one when there is no entry.
// Failures of the store read "keychain: {}"; a stored text that is no key gives "bad key" or
// "bad key length" and the entry stays as it is. A new key is only used once it is stored.
Result<remote::DeviceKey> load_device_key(CredentialStore& store);

}  // namespace qf

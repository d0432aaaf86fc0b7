/*
 * Creates and checks one-time pairing offers. A random code with an expiry on the boot clock is
 * stored in a locked PairingSlot and handed out in a link that also carries the relay and the
 * device's public key. Each check of a phone's code counts an attempt. Success, expiry, or
 * reaching MAX_PAIR_ATTEMPTS removes the offer, so an offer is accepted at most once. The clock
 * can be replaced through test_seams.
 */
#include "remote/pairing.hpp"

#include <time.h>

#include <array>
#include <atomic>

#include <sodium.h>

#include "common/utf8.hpp"
#include "remote/sodium_init.hpp"

namespace qf::remote {

namespace {

// Null means the real boot clock. The atomic lets a test swap the clock while other threads read
// it.
std::atomic<BootClock::time_point (*)()> g_boot_clock{nullptr};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

BootClock::time_point BootClock::now() {
    if (auto clock = g_boot_clock.load()) return clock();
    // CLOCK_BOOTTIME keeps counting while the machine is suspended, so an offer also expires
    // during sleep.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::string generate_pairing_code() {
    ensure_sodium();
    std::string code;
    for (std::size_t i = 0; i < CODE_LENGTH; ++i) {
        std::uint32_t r = 0;
        // Each character comes from a fresh 32-bit random value reduced modulo the alphabet's
        // size.
        randombytes_buf(&r, sizeof r);
        code += CODE_ALPHABET[r % CODE_ALPHABET.size()];
    }
    return code;
}

// Letters, digits and *-._ pass through, a space becomes +, and every other byte becomes %XX in
// upper-case hex, one byte at a time for multi-byte UTF-8. For example, "a b/" gives "a+b%2F".
std::string form_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string pairing_link(std::string_view relay, const PublicKey& device_key, std::string_view code) {
    return "quillfern://pair?relay=" + form_encode(relay) + "&key=" + form_encode(key_hex(device_key)) +
           "&code=" + form_encode(code);
}

std::string start_pairing(PairingSlot& slot, std::string_view relay, const DeviceKey& device) {
    std::string code = generate_pairing_code();
    const auto expires = BootClock::now() + OFFER_LIFETIME;
    {
        // Any earlier offer is replaced and its attempt count restarts at 0. The link is built
        // after the lock is released.
        auto guard = slot.lock();
        *guard = PendingPairing{code, expires, 0};
    }
    return pairing_link(relay, device.public_key(), code);
}

void cancel_pairing(PairingSlot& slot) { slot.lock()->reset(); }

PairCheck check_pair_request(std::optional<PendingPairing>& offer, std::string_view sent_code, BootClock::time_point now) {
    if (!offer) return PairCheck::no_offer;
    // Every check counts as an attempt, including one with the correct code, and the count is
    // raised before anything is compared.
    ++offer->attempts;
    const bool in_time = now < offer->expires;

    // Both sides folded to upper case in fixed buffers, compared without an early exit.
    const std::string_view sent = utf8_valid(sent_code) ? trim_unicode(sent_code) : sent_code;
    // The buffers are zero-filled. A shorter sent code leaves zeros and a longer one is cut at
    // CODE_LENGTH, so matching bytes alone are not enough and same_length is required as well.
    std::array<char, CODE_LENGTH> want{}, got{};
    for (std::size_t i = 0; i < CODE_LENGTH && i < offer->code.size(); ++i) want[i] = ascii_upper(offer->code[i]);
    for (std::size_t i = 0; i < CODE_LENGTH && i < sent.size(); ++i) got[i] = ascii_upper(sent[i]);
    const bool same_length = sent.size() == CODE_LENGTH && offer->code.size() == CODE_LENGTH;
    // sodium_memcmp always compares all CODE_LENGTH bytes, and the length check is combined only
    // after it. Case is folded, so "abcd" matches "ABCD".
    const bool match = sodium_memcmp(want.data(), got.data(), CODE_LENGTH) == 0 && same_length;

    if (in_time && match) {
        offer.reset();
        return PairCheck::accepted;
    }
    // A refusal keeps the offer for another try unless it has expired or this attempt reached
    // MAX_PAIR_ATTEMPTS. After that, later requests get no_offer.
    if (!in_time || offer->attempts >= MAX_PAIR_ATTEMPTS) offer.reset();
    return PairCheck::refused;
}

PairCheck check_pair_request(PairingSlot& slot, std::string_view sent_code) {
    // The time is read before the lock is taken, so waiting for the lock does not make a request
    // late.
    const auto now = BootClock::now();
    auto guard = slot.lock();
    return check_pair_request(*guard, sent_code, now);
}

namespace test_seams {
// Passing nullptr restores CLOCK_BOOTTIME.
void set_boot_clock(BootClock::time_point (*clock)()) { g_boot_clock.store(clock); }
}  // namespace test_seams

}  // namespace qf::remote

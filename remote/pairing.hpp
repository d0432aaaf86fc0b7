// The pairing offer: a one-time code shown to the user in a pairing link, which lets one new phone
// join the paired-phone list within ten minutes and five tries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/locked.hpp"
#include "remote/envelope.hpp"

namespace qf::remote {

// 31 symbols: capital letters without I, L and O, then the digits 2 to 9.
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t CODE_LENGTH = 8;
inline constexpr std::chrono::seconds OFFER_LIFETIME{600};
inline constexpr std::uint32_t MAX_PAIR_ATTEMPTS = 5;

// Monotonic time that keeps running while the machine sleeps (CLOCK_BOOTTIME), so that neither a
// change of the wall clock nor a suspend stretches an offer.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

struct PendingPairing {
    std::string code;
    BootClock::time_point expires;  // valid while now is earlier
    std::uint32_t attempts = 0;     // pair requests checked against this offer
};

// Holds at most one offer.
using PairingSlot = Locked<std::optional<PendingPairing>>;

// 8 symbols of the alphabet, each from 4 random bytes taken modulo 31.
std::string generate_pairing_code();

// "quillfern://pair?relay=...&key=...&code=...", the relay text form-encoded.
std::string pairing_link(std::string_view relay, const PublicKey& device_key, std::string_view code);
// application/x-www-form-urlencoded bytes: A-Z a-z 0-9 * - . _ as they are, space as "+",
// every other byte as "%XX" (upper case).
std::string form_encode(std::string_view text);

// Puts a new offer into the slot, replacing any earlier one, and answers its link.
std::string start_pairing(PairingSlot& slot, std::string_view relay, const DeviceKey& device);
// Empties the slot.
void cancel_pairing(PairingSlot& slot);

enum class PairCheck : std::uint8_t {
    no_offer,  // the slot is empty: nothing was counted
    accepted,  // the code matched within the offer's time; the slot is now empty
    refused,   // wrong code or expired; the slot is emptied on expiry and on the fifth refusal
};

// The whole decision on a pair request from a phone that is not paired yet: counts the attempt,
// compares the sent code (white space around it removed, ASCII letters in either case) with the
// offer's in constant time, and empties the slot as the outcome requires. Takes the slot's lock.
PairCheck check_pair_request(PairingSlot& slot, std::string_view sent_code);
// The same on an offer the caller holds, at a given time.
PairCheck check_pair_request(std::optional<PendingPairing>& offer, std::string_view sent_code, BootClock::time_point now);

namespace test_seams {
// Replaces BootClock::now (nullptr: the system's clock again).
void set_boot_clock(BootClock::time_point (*clock)());
}  // namespace test_seams

}  // namespace qf::remote

// Pairing offers: codes, the link, and the decision on pair requests (count, code, expiry).
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "remote/pairing.hpp"

namespace qf::remote {
namespace {

using namespace std::chrono_literals;

std::atomic<std::int64_t> g_boot_ns{0};

struct FakeBootClock {
    FakeBootClock() {
        g_boot_ns = 1'000'000'000'000;
        test_seams::set_boot_clock([] { return BootClock::time_point(std::chrono::nanoseconds(g_boot_ns.load())); });
    }
    ~FakeBootClock() { test_seams::set_boot_clock(nullptr); }
    void advance(std::chrono::nanoseconds d) { g_boot_ns += d.count(); }
};

DeviceKey device() {
    std::array<std::uint8_t, 32> seed;
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
    return DeviceKey::from_seed(seed);
}

std::string code_in_link(const std::string& link) { return link.substr(link.rfind("&code=") + 6); }

// Each of the 10,000 codes must be exactly 8 symbols, all taken from CODE_ALPHABET.
TEST(Pairing, CodesComeFromTheAlphabet) {
    std::map<char, int> seen;
    // 10,000 codes of 8 symbols give 80,000 symbols, about 2,580 per symbol across 31 symbols, so
    // a symbol that never appears by chance is practically impossible.
    for (int i = 0; i < 10'000; ++i) {
        const std::string code = generate_pairing_code();
        ASSERT_EQ(code.size(), 8u);
        for (const char c : code) {
            ASSERT_NE(CODE_ALPHABET.find(c), std::string_view::npos) << code;
            ++seen[c];
        }
    }
    // 80,000 symbols: every one of the 31 shows up, none of I, L, O, 0, 1 does.
    EXPECT_EQ(seen.size(), 31u);
    EXPECT_EQ(CODE_ALPHABET.size(), 31u);
    // These look-alike characters must stay out of the alphabet.
    for (const char c : std::string_view("ILO01")) EXPECT_EQ(CODE_ALPHABET.find(c), std::string_view::npos);
}

TEST(Pairing, LinkEncoding) {
    const auto key = device();
    const std::string hex = key_hex(key.public_key());
    EXPECT_EQ(hex, "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
    // Only the relay value is form-encoded (':' becomes %3A, '/' becomes %2F). The key hex and the
    // code are appended as they are, and the code comes last.
    EXPECT_EQ(pairing_link("wss://relay.example.org/ws", key.public_key(), "ABCD2345"),
              "quillfern://pair?relay=wss%3A%2F%2Frelay.example.org%2Fws&key=" + hex + "&code=ABCD2345");
    // An empty relay still produces the relay field, just with no value.
    EXPECT_EQ(pairing_link("", key.public_key(), "ABCD2345"), "quillfern://pair?relay=&key=" + hex + "&code=ABCD2345");
    // A space becomes '+', and each of the two UTF-8 bytes of é is percent-encoded on its own.
    EXPECT_EQ(form_encode("a b/c:é"), "a+b%2Fc%3A%C3%A9");
    // Only '*', '-', '.' and '_' pass through. '~' is encoded too, and so are '+', '&', '=' and
    // '%', so they cannot be read back as separators or escapes.
    EXPECT_EQ(form_encode("*-._~!'()+&=%?#"), "*-._%7E%21%27%28%29%2B%26%3D%25%3F%23");
    // The length argument keeps the leading NUL in the string, and the hex digits come out
    // uppercase.
    EXPECT_EQ(form_encode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
}

TEST(Pairing, StartReplacesTheOfferAndCancelEmptiesIt) {
    FakeBootClock clock;
    const auto key = device();
    PairingSlot slot;
    cancel_pairing(slot);  // an empty slot stays empty
    EXPECT_FALSE(slot.get());

    const std::string first = start_pairing(slot, "ws://r", key);
    EXPECT_TRUE(first.starts_with("quillfern://pair?relay=ws%3A%2F%2Fr&key=" + key_hex(key.public_key()) + "&code="));
    auto offer = slot.get();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->code, code_in_link(first));
    EXPECT_EQ(offer->attempts, 0u);
    // The exact match holds because the fake clock does not move between start_pairing and now(),
    // and an offer lasts 600 s.
    EXPECT_EQ(offer->expires, BootClock::now() + 600s);

    // A wrong code counts against the offer; a new offer starts at zero again.
    EXPECT_EQ(check_pair_request(slot, "WRONGCDE"), PairCheck::refused);
    EXPECT_EQ(slot.get()->attempts, 1u);
    std::string second = start_pairing(slot, "ws://r", key);
    while (code_in_link(second) == code_in_link(first)) second = start_pairing(slot, "ws://r", key);
    EXPECT_EQ(slot.get()->attempts, 0u);
    // The first code no longer pairs, and counts as an attempt against the second offer.
    EXPECT_EQ(check_pair_request(slot, code_in_link(first)), PairCheck::refused);
    EXPECT_EQ(slot.get()->attempts, 1u);
    // An accepted code uses up the offer, so the slot empties.
    EXPECT_EQ(check_pair_request(slot, code_in_link(second)), PairCheck::accepted);
    EXPECT_FALSE(slot.get());
    // With no offer at all the answer is no_offer, not refused.
    EXPECT_EQ(check_pair_request(slot, code_in_link(second)), PairCheck::no_offer);

    start_pairing(slot, "ws://r", key);
    cancel_pairing(slot);
    EXPECT_FALSE(slot.get());
}

TEST(Pairing, FourRefusalsKeepTheOfferTheFifthEndsIt) {
    FakeBootClock clock;
    const auto key = device();
    PairingSlot slot;
    const std::string code = code_in_link(start_pairing(slot, "", key));
    // Each of the first four wrong codes is refused, the offer stays, and attempts climbs from 1
    // to 4.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(check_pair_request(slot, "23456789"), PairCheck::refused);
        ASSERT_TRUE(slot.get());
        EXPECT_EQ(slot.get()->attempts, static_cast<std::uint32_t>(i));
    }
    // The fifth wrong code is still answered refused, but it also removes the offer.
    EXPECT_EQ(check_pair_request(slot, "23456789"), PairCheck::refused);
    EXPECT_FALSE(slot.get());
    // Once the offer is gone, even its correct code only gets no_offer.
    EXPECT_EQ(check_pair_request(slot, code), PairCheck::no_offer);

    // A right fifth code still pairs.
    const std::string again = code_in_link(start_pairing(slot, "", key));
    // An empty string counts as a wrong attempt just like any other.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(check_pair_request(slot, ""), PairCheck::refused);
    // The code is compared before the attempt limit ends the offer, so a correct fifth attempt
    // pairs.
    EXPECT_EQ(check_pair_request(slot, again), PairCheck::accepted);
    EXPECT_FALSE(slot.get());
}

// This uses the overload that takes an optional offer and an explicit time, so it needs neither a
// slot nor the fake clock.
TEST(Pairing, CodeComparison) {
    std::optional<PendingPairing> offer;
    const auto now = BootClock::time_point(1h);
    struct Case {
        std::string sent;
        PairCheck want;
    };
    // Surrounding white space is trimmed, including Unicode spaces, and ASCII letters match in
    // either case. A wrong length, an inner space, a trailing NUL or a full-width letter is
    // refused.
    const std::vector<Case> cases = {
        {"ABCD2345", PairCheck::accepted},
        {"abcd2345", PairCheck::accepted},
        {"aBcD2345", PairCheck::accepted},
        {" \t\nABCD2345\r\n ", PairCheck::accepted},
        {"\u3000ABCD2345\u00a0", PairCheck::accepted},  // Unicode white space
        {"ABCD234", PairCheck::refused},
        {"ABCD23456", PairCheck::refused},
        {"ABCD 2345", PairCheck::refused},
        {"ABCD2346", PairCheck::refused},
        {"", PairCheck::refused},
        {std::string("ABCD2345\0", 9), PairCheck::refused},
        {"ＡBCD2345", PairCheck::refused},  // a full-width letter is no ASCII letter
    };
    for (const auto& c : cases) {
        // The offer is rebuilt for each case because a check can change it. Expiry is one second
        // after now, so time never decides the result here.
        offer = PendingPairing{"ABCD2345", now + 1s, 0};
        EXPECT_EQ(check_pair_request(offer, c.sent, now), c.want) << c.sent;
    }
}

TEST(Pairing, OfferExpiresAfter600Seconds) {
    FakeBootClock clock;
    const auto key = device();
    PairingSlot slot;
    std::string code = code_in_link(start_pairing(slot, "", key));
    // At one nanosecond before the 600 s mark the offer is still valid.
    clock.advance(600s - 1ns);
    EXPECT_EQ(check_pair_request(slot, code), PairCheck::accepted);

    code = code_in_link(start_pairing(slot, "", key));
    // At exactly 600 s the offer counts as expired, so reaching expires is already too late.
    clock.advance(600s);
    EXPECT_TRUE(slot.get());  // an expired offer stays until a request finds it
    EXPECT_EQ(check_pair_request(slot, code), PairCheck::refused);
    EXPECT_FALSE(slot.get());

    // A wrong code after expiry empties the slot at the first attempt.
    start_pairing(slot, "", key);
    // A wrong code after expiry also removes the offer.
    clock.advance(601s);
    EXPECT_EQ(check_pair_request(slot, "x"), PairCheck::refused);
    EXPECT_FALSE(slot.get());
}

// No FakeBootClock is set up here, so this reads the seam-free clock: it must not go backwards and
// must be past its epoch.
TEST(Pairing, BootClockRuns) {
    const auto a = BootClock::now();
    const auto b = BootClock::now();
    EXPECT_LE(a, b);
    EXPECT_GT(a.time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace qf::remote

// Sealed envelopes: byte-for-byte agreement with the independent known answers, agreement with a
// phone built on libsodium alone, and the exact texts of every refusal.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/json_read.hpp"
#include "remote/envelope.hpp"
#include "support/test_phone.hpp"

namespace qf::remote {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sizes the buffer for half the hex length, then trims it to the count sodium_hex2bin reports it
// wrote.
std::string unhex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    std::size_t len = 0;
    sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &len,
                   nullptr);
    out.resize(len);
    return out;
}

// A key that does not parse is recorded as a test failure, and a value-initialised array is
// returned so the caller can go on.
std::array<std::uint8_t, 32> key32(std::string_view hex) {
    auto k = parse_key_hex(hex);
    EXPECT_TRUE(k) << hex;
    return k ? *k : std::array<std::uint8_t, 32>{};
}

DeviceKey device_from_hex(std::string_view seed_hex) { return DeviceKey::from_seed(key32(seed_hex)); }

// Returns the field's string, or an empty string when the field is missing or holds another type.
std::string str(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->get_if<std::string>() ? *f->get_if<std::string>() : std::string();
}

// QF_TESTS_DIR is supplied at build time and locates the committed vectors and the generator
// script.
const fs::path TESTS_DIR = QF_TESTS_DIR;

// A parse failure is recorded, and an empty Value is returned. The size assertions in each test
// then fail instead of reading garbage.
json::Value known_answers() {
    auto v = json::parse(read_file(TESTS_DIR / "remote" / "known_answers.json"));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : json::Value();
}

// A missing or non-array field gives a shared static empty array, so callers can bind a reference
// and loop zero times.
const json::Array& list(const json::Value& v, std::string_view key) {
    static const json::Array empty;
    const json::Value* f = v.find(key);
    return f && f->get_if<json::Array>() ? *f->get_if<json::Array>() : empty;
}

// The nonce that the next seal takes, for byte-for-byte comparisons.
std::array<std::uint8_t, 24> g_fixed_nonce;
// Its lifetime scopes a fixed nonce. The constructor copies the first 24 bytes of `nonce`, so it
// needs at least that many. It installs a captureless source that reads them from the global. The
// destructor passes nullptr to restore the normal source.
struct FixedNonce {
    explicit FixedNonce(std::string_view nonce) {
        std::memcpy(g_fixed_nonce.data(), nonce.data(), 24);
        test_seams::set_nonce_source([](std::uint8_t* out) { std::memcpy(out, g_fixed_nonce.data(), 24); });
    }
    ~FixedNonce() { test_seams::set_nonce_source(nullptr); }
};

// Regenerates the vectors with the python3 script into a temporary file named by process id, then
// requires it to match the committed file byte for byte.
TEST(KnownAnswers, ScriptReproducesTheCommittedVectors) {
    const fs::path out = fs::temp_directory_path() / ("qf-known-answers-" + std::to_string(::getpid()) + ".json");
    const std::string cmd = "/usr/bin/python3 '" + (TESTS_DIR / "remote" / "known_answers.py").string() + "' '" +
                            out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(read_file(out), read_file(TESTS_DIR / "remote" / "known_answers.json"));
    fs::remove(out);
}

// Checks one anchor pair against a fixed key. Then it walks at least 40 cases: those with
// "box_key" must yield that exact key, and the rest must fail with their "error" text.
TEST(KnownAnswers, BoxKeys) {
    const auto v = known_answers();
    const auto& anchor = *v.find("anchor");
    auto key = box_key(device_from_hex(str(anchor, "desktop_seed")),
                       device_from_hex(str(anchor, "phone_seed")).public_key());
    ASSERT_TRUE(key);
    EXPECT_EQ(key_hex(key->bytes()), "7e1a55f19460d9f10df5119c694da8afa866ee5131f16540b3abfb437a99018c");

    const auto& cases = list(v, "box_keys");
    ASSERT_GE(cases.size(), 40u);
    for (const auto& c : cases) {
        const auto device = device_from_hex(str(c, "seed"));
        const auto peer = key32(str(c, "peer"));
        auto got = box_key(device, peer);
        if (c.find("box_key")) {
            ASSERT_TRUE(got) << str(c, "label") << ": " << got.error();
            EXPECT_EQ(key_hex(got->bytes()), str(c, "box_key")) << str(c, "label");
            // The same key as libsodium's own box derivation from the Montgomery forms.
            std::array<std::uint8_t, 32> peer_u{}, scalar{}, libsodium_key{};
            // Converts the peer's Ed25519 public key to its Montgomery u-coordinate and the device
            // secret to a scalar. Then libsodium's beforenm derives the box key that box_key must
            // equal.
            ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(peer_u.data(), peer.data()), 0);
            crypto_sign_ed25519_sk_to_curve25519(scalar.data(), device.secret_key());
            ASSERT_EQ(crypto_box_curve25519xchacha20poly1305_beforenm(libsodium_key.data(), peer_u.data(), scalar.data()), 0);
            EXPECT_EQ(got->bytes(), libsodium_key) << str(c, "label");
        } else {
            ASSERT_FALSE(got) << str(c, "label");
            EXPECT_EQ(got.error(), str(c, "error")) << str(c, "label");
        }
    }
}

// Each of the 14 vectors is sealed with its recorded nonce and must match the stored envelope
// exactly. It is also sealed through seal_message whenever the plaintext parses. Then it is opened
// back to the same plaintext.
TEST(KnownAnswers, EnvelopesBothWays) {
    const auto v = known_answers();
    const auto& cases = list(v, "envelopes");
    ASSERT_EQ(cases.size(), 14u);
    for (const auto& c : cases) {
        const auto from = device_from_hex(str(c, "from_seed"));
        const auto to = device_from_hex(str(c, "to_seed"));
        const std::string plain = unhex(str(c, "plaintext"));
        const std::string envelope = unhex(str(c, "envelope"));
        const std::string label = str(c, "direction") + ", " + std::to_string(plain.size()) + " bytes";
        {
            FixedNonce nonce(unhex(str(c, "nonce")));
            auto sealed = seal_envelope(from, to.public_key(), plain);
            ASSERT_TRUE(sealed) << label;
            EXPECT_EQ(*sealed, envelope) << label;
            if (auto m = parse_message(plain)) {
                auto as_message = seal_message(from, to.public_key(), *m);
                ASSERT_TRUE(as_message);
                EXPECT_EQ(*as_message, envelope) << label;
            }
        }
        auto opened = open_envelope(to, from.public_key(), envelope);
        ASSERT_TRUE(opened) << label << ": " << opened.error();
        EXPECT_EQ(*opened, plain) << label;
        auto message = open_message(to, from.public_key(), envelope);
        // A plaintext of at most one byte cannot hold a message, so the envelope opens but the
        // message reader refuses it.
        if (plain.size() <= 1) {
            ASSERT_FALSE(message);
            EXPECT_TRUE(message.error().starts_with("bad message: ")) << message.error();
        } else {
            ASSERT_TRUE(message) << label << ": " << message.error();
            // Writing the opened message must reproduce the plaintext byte for byte.
            EXPECT_EQ(write_message(*message), plain) << label;
        }
    }
}

// Each of the four negative vectors must be refused with its exact recorded error text.
TEST(KnownAnswers, StrictRulesRefuseEnvelopesWhoseEquationHolds) {
    const auto v = known_answers();
    const auto& cases = list(v, "negatives");
    ASSERT_EQ(cases.size(), 4u);
    for (const auto& c : cases) {
        auto got = open_message(device_from_hex(str(c, "desktop_seed")), key32(str(c, "sender")), unhex(str(c, "envelope")));
        ASSERT_FALSE(got) << str(c, "label");
        EXPECT_EQ(got.error(), str(c, "error")) << str(c, "label");
    }
}

// --- Against the test phone --------------------------------------------------------------------------

struct PhoneTest : ::testing::Test {
    DeviceKey desktop = DeviceKey::from_seed(seed(0x00));
    DeviceKey stranger = DeviceKey::from_seed(seed(0x60));
    qf::test::TestPhone phone{0x20};

    // Fills byte i with first + i, wrapping within a byte, so each starting byte gives a distinct
    // fixed seed.
    static std::array<std::uint8_t, 32> seed(std::uint8_t first) {
        std::array<std::uint8_t, 32> s;
        for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(first + i);
        return s;
    }
    // Folds an open into "ok " plus the rewritten text, or into the error alone.
    std::string open_text(std::string_view envelope) {
        auto m = open_message(desktop, phone.public_key(), envelope);
        return m ? "ok " + write_message(*m) : m.error();
    }
};

TEST_F(PhoneTest, MessagesTravelBothWays) {
    const std::string pair = R"({"ts":5,"body":{"t":"pair","code":"ABCD2345","name":"Pixel ✓"}})";
    EXPECT_EQ(open_text(phone.seal(desktop.public_key(), pair)), "ok " + pair);

    const Message answer{7, {Body::Response{3, Reply{Reply::Folders{"/a", {"/a/b"}}}}}};
    auto sealed = seal_message(desktop, phone.public_key(), answer);
    ASSERT_TRUE(sealed);
    // A sealed envelope is the plaintext plus exactly ENVELOPE_OVERHEAD bytes.
    EXPECT_EQ(sealed->size(), ENVELOPE_OVERHEAD + write_message(answer).size());
    EXPECT_EQ(phone.open(desktop.public_key(), *sealed), write_message(answer));
    // Through the transport text and back.
    auto blob = decode_base64(encode_base64(*sealed));
    ASSERT_TRUE(blob);
    EXPECT_EQ(phone.open(desktop.public_key(), *blob), write_message(answer));
    // Our base64 text must match the test phone's own encoding of the same bytes.
    EXPECT_EQ(encode_base64(*sealed), qf::test::TestPhone::base64(*sealed));
    // A fresh nonce each time.
    EXPECT_NE(*seal_message(desktop, phone.public_key(), answer), *sealed);
    // Only the phone it was sealed for can open it.
    qf::test::TestPhone other(0x80);
    EXPECT_EQ(other.open(desktop.public_key(), *sealed), std::nullopt);
}

TEST_F(PhoneTest, BadEnvelopes) {
    const std::string text = R"({"ts":5,"body":{"t":"unpair"}})";
    EXPECT_EQ(open_text(phone.seal_for_other_recipient(stranger.public_key(), text)), "bad signature");
    EXPECT_EQ(open_text(phone.seal_with_swapped_keys(desktop.public_key(), text)), "bad signature");
    EXPECT_EQ(open_text(phone.seal_with_wrong_tag(desktop.public_key(), stranger.public_key(), text)), "decryption failed");
    // Claimed by another sender.
    EXPECT_EQ(open_message(desktop, stranger.public_key(), phone.seal(desktop.public_key(), text)).error(), "bad signature");
    // One changed bit anywhere after the signature is caught by the signature.
    const std::string good = phone.seal(desktop.public_key(), text);
    // The positions are the first and last byte of the 64-, 24- and 16-byte spans that make up the
    // 104 overhead bytes, plus the first byte after them and the final byte. Each single-bit flip
    // must give "bad signature".
    for (const std::size_t at : {0ul, 63ul, 64ul, 87ul, 88ul, 103ul, 104ul, good.size() - 1}) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x01);
        EXPECT_EQ(open_text(bad), "bad signature") << at;
    }
    EXPECT_EQ(open_text(phone.seal(desktop.public_key(), "{\"ts\":5}")),
              "bad message: missing field `body` at line 1 column 8");
    // The sender's key is checked before the signature.
    PublicKey no_point{};
    no_point[0] = 2;
    // A good envelope is refused as "bad public key" when the claimed sender is no point, before
    // any signature work.
    EXPECT_EQ(open_message(desktop, no_point, good).error(), "bad public key");
}

TEST_F(PhoneTest, SizeBounds) {
    // 103 bytes: refused before anything else, even with a key that is no point.
    PublicKey no_point{};
    no_point[0] = 2;
    // 103 bytes is one below the 104-byte minimum, so size is refused before the key is looked at.
    EXPECT_EQ(open_message(desktop, no_point, std::string(103, '\0')).error(), "bad message size");
    EXPECT_EQ(open_message(desktop, no_point, std::string(MAX_ENVELOPE_SIZE + 1, '\0')).error(), "bad message size");
    // 104 bytes: an empty plaintext, which only the message reader refuses.
    const std::string empty = phone.seal(desktop.public_key(), "");
    ASSERT_EQ(empty.size(), 104u);
    EXPECT_EQ(open_text(empty), "bad message: EOF while parsing a value at line 1 column 0");
    // 1,572,864 bytes open; one more is refused.
    auto message_of = [](std::size_t size) {
        // Builds a paired message of exactly `size` bytes: head and tail take 40, and 'n's fill
        // the name.
        const std::string head = R"({"ts":5,"body":{"t":"paired","name":")", tail = R"("}})";
        return head + std::string(size - head.size() - tail.size(), 'n') + tail;
    };
    const std::string largest = phone.seal(desktop.public_key(), message_of(MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD));
    ASSERT_EQ(largest.size(), 1'572'864u);
    auto m = open_message(desktop, phone.public_key(), largest);
    ASSERT_TRUE(m) << m.error();
    // The 1,572,760-byte message minus its 40 bytes of head and tail leaves the name length.
    EXPECT_EQ(std::get<Body::Paired>(m->body.v).name.size(), 1'572'760u - 40);
    const std::string too_large = phone.seal(desktop.public_key(), message_of(MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD + 1));
    ASSERT_EQ(too_large.size(), 1'572'865u);
    EXPECT_EQ(open_text(too_large), "bad message size");
    // Our own seals stay within what the phone opens.
    auto ours = seal_envelope(desktop, phone.public_key(), message_of(MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD));
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->size(), MAX_ENVELOPE_SIZE);
    auto over = seal_envelope(desktop, phone.public_key(), message_of(MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD + 1));
    ASSERT_FALSE(over);
    // Sealing refuses a message one byte over, so our envelopes never exceed what the phone opens.
    EXPECT_EQ(over.error(), "message too large");
}

TEST_F(PhoneTest, RecipientThatIsNoPointIsRefusedWhenSealing) {
    PublicKey no_point{};
    no_point[0] = 2;
    PublicKey small_order{};
    small_order[0] = 1;  // the neutral point
    for (const auto& key : {no_point, small_order}) {
        EXPECT_EQ(seal_message(desktop, key, {1, {Body::Unpair{}}}).error(), "bad public key");
        EXPECT_EQ(seal_unpair(desktop, key).error(), "bad public key");
        // `before` takes one stamp and the failed seal takes the next, so the following stamp is
        // at least before + 2.
        const std::uint64_t before = next_timestamp();
        EXPECT_EQ(seal_now(desktop, key, Body{Body::Paired{"x"}}), std::nullopt);
        // The failed seal still took its stamp.
        EXPECT_GE(next_timestamp(), before + 2);
    }
    auto unpair = seal_unpair(desktop, phone.public_key());
    ASSERT_TRUE(unpair);
    auto text = phone.open(desktop.public_key(), *unpair);
    ASSERT_TRUE(text);
    // The phone opens the unpair seal and finds an unpair body after the timestamp.
    EXPECT_TRUE(text->ends_with(R"(,"body":{"t":"unpair"}})")) << *text;
}

TEST(Signing, PlainEd25519OfTheBytes) {
    qf::test::TestPhone phone(0x20);  // the phone's seed, used here as a device key
    const auto key = DeviceKey::from_seed(PhoneTest::seed(0x20));
    // The same seed gives the same public key on both sides, so the signatures below can be
    // compared.
    EXPECT_EQ(key.public_key(), phone.public_key());
    const Signature sig = sign_ed25519(key, "challenge");
    // Signing "challenge" must match the phone byte for byte and pass libsodium's detached check
    // over its 9 bytes.
    EXPECT_EQ(std::string(sig.begin(), sig.end()), phone.sign("challenge"));
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>("challenge"), 9,
                                          key.public_key().data()),
              0);
}

TEST(DeviceKeyType, CopiesOnlyExplicitlyAndPrintsNoSecret) {
    // DeviceKey cannot be copied implicitly; clone() is the only copy this test uses.
    static_assert(!std::is_copy_constructible_v<DeviceKey> && !std::is_copy_assignable_v<DeviceKey>);
    auto key = DeviceKey::from_seed(PhoneTest::seed(0x00));
    const auto copy = key.clone();
    EXPECT_EQ(copy.public_key(), key.public_key());
    EXPECT_TRUE(std::equal(copy.seed().begin(), copy.seed().end(), key.seed().begin()));
    const auto moved = std::move(key);
    EXPECT_EQ(moved.public_key(), copy.public_key());
    // The moved-from key's seed reads as all zeros.
    EXPECT_TRUE(std::all_of(key.seed().begin(), key.seed().end(), [](auto b) { return b == 0; }));  // NOLINT: moved-from
    const std::string printed = ::testing::PrintToString(copy);
    // Printing shows only the public key in hex.
    EXPECT_EQ(printed, "DeviceKey(public " + key_hex(copy.public_key()) + ")");
}

// --- Codecs ------------------------------------------------------------------------------------------

TEST(KeyText, Table) {
    const std::string lower = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::string text;
        std::string want;  // the key in lower case, or the error
    };
    // Shows the two length errors. 62 characters, an even count, fails the length check with "bad
    // key length". 63 characters, an odd count, is refused as "bad key". White space at the ends,
    // including Unicode spaces, is trimmed, and case is folded to lower.
    const std::vector<Case> cases = {
        {lower, lower},
        {upper, lower},
        {"  \t\n" + lower + "\r\n ", lower},
        {"\u00a0\u2003" + lower + "\u3000", lower},  // Unicode white space
        {lower.substr(0, 63), "bad key"},
        {lower.substr(0, 62), "bad key length"},
        {"", "bad key length"},
        {"   ", "bad key length"},
        {lower + "00", "bad key length"},
        {lower.substr(0, 62) + "0g", "bad key"},
        {lower.substr(0, 62) + "0x", "bad key"},
        {lower.substr(0, 31) + " " + lower.substr(32), "bad key"},
        {lower.substr(0, 62) + "\xff\xfe", "bad key"},
        {"+" + lower.substr(1), "bad key"},
        {lower.substr(0, 64) + "\u00e9", "bad key"},
    };
    for (const auto& c : cases) {
        auto k = parse_key_hex(c.text);
        EXPECT_EQ(k ? key_hex(*k) : k.error(), c.want) << c.text;
    }
}

// Decoding is strict: padding is required, the bits after the data must be zero, and only the
// standard alphabet is taken, with no white space or other bytes. Every refusal says "bad base64".
TEST(Base64, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AA==", std::string(1, '\0')},
        {"Zg", std::nullopt},         // unpadded
        {"Zm8", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zg===", std::nullopt},
        {"Z===", std::nullopt},
        {"Zh==", std::nullopt},       // bits after the data not zero
        {"Zm9=", std::nullopt},
        {"Zm9v\nYmFy", std::nullopt},  // line break
        {"Zm9v YmFy", std::nullopt},
        {" Zm9v", std::nullopt},
        {"Zm9v=", std::nullopt},
        {"Zg==Zg==", std::nullopt},   // padding inside
        {"-_-_", std::nullopt},       // URL-safe alphabet
        {std::string("Zm9v\0", 5), std::nullopt},
        {"====", std::nullopt},
        {"\x8e\xdd\xcd\x8c\xc5\x8b\xce\xdd", std::nullopt},  // bytes that libsodium alone takes for symbols
        {"Zm9v\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_base64(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, *c.bytes) << c.text;
            // Each accepted text must re-encode to itself, so exactly one spelling decodes for
            // each byte string.
            EXPECT_EQ(encode_base64(*got), c.text);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), "bad base64");
        }
    }
}

// --- Replay window and stamps -------------------------------------------------------------------------

TEST(Replay, WindowBoundaries) {
    const std::uint64_t now = 1'700'000'000'000;
    const std::uint64_t max = UINT64_MAX;
    struct Case {
        std::uint64_t last, ts, now;
        const char* want;
    };
    const char* ok = "ok";
    const char* replay = "replayed or out-of-order message";
    const char* future = "message from the future (check the device clock)";
    const char* expired = "message expired";
    // Rules read off the table. A stamp must exceed the last one, so 0 from a new sender is a
    // replay. It may run up to 300,000 ms ahead of now and up to 90,000,000 ms behind it, both
    // ends inclusive. The replay test comes first, and the bounds hold at UINT64_MAX without
    // overflowing.
    const std::vector<Case> cases = {
        {now - 10, now - 10, now, replay},
        {now - 10, now - 11, now, replay},
        {now - 10, now - 9, now, ok},
        {0, 0, now, replay},  // a new sender
        {0, 1, 1, ok},
        {0, now, now, ok},
        {0, now + 300'000, now, ok},
        {0, now + 300'001, now, future},
        {0, now - 90'000'000, now, ok},
        {0, now - 90'000'001, now, expired},
        {0, 1, now, expired},
        {0, max, 0, future},
        {0, max, max - 300'000, ok},
        {0, max, max - 300'001, future},
        {max - 1, max, max, ok},
        {max, max, max, replay},
        {0, max - 90'000'000, max, ok},
        {0, max - 90'000'001, max, expired},
        {0, 5, 0, ok},  // ahead of a clock at 0, within the window
        {now + 300'001, now + 300'000, now, replay},  // the replay test comes first
    };
    for (const auto& c : cases) {
        auto r = check_replay(c.last, c.ts, c.now);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.last << " " << c.ts << " " << c.now;
    }
}

// Atomic so the captureless clock lambda can read it while tests change it.
std::atomic<std::uint64_t> g_clock_ms{0};

struct FakeClock {
    // Resets the stamp state and installs the fake clock, so stamps start from `ms`. The
    // destructor restores the real clock and resets again.
    explicit FakeClock(std::uint64_t ms) {
        g_clock_ms = ms;
        test_seams::reset_timestamps();
        test_seams::set_clock([] { return g_clock_ms.load(); });
    }
    ~FakeClock() {
        test_seams::set_clock(nullptr);
        test_seams::reset_timestamps();
    }
};

// Traced: at 1,000,000 the stamps run 1,000,000, 1,000,001, 1,000,002. With the clock set back to
// 500 they keep counting from the last stamp. Once the clock passes it, at 2,000,000, they jump to
// the clock.
TEST(Stamps, StrictlyIncreaseWithinAMillisecondAndAfterAStepBack) {
    FakeClock clock(1'000'000);
    EXPECT_EQ(unix_now_ms(), 1'000'000u);
    EXPECT_EQ(next_timestamp(), 1'000'000u);
    EXPECT_EQ(next_timestamp(), 1'000'001u);
    EXPECT_EQ(next_timestamp(), 1'000'002u);
    g_clock_ms = 500;  // set back
    EXPECT_EQ(next_timestamp(), 1'000'003u);
    EXPECT_EQ(next_timestamp(), 1'000'004u);
    g_clock_ms = 2'000'000;  // caught up
    EXPECT_EQ(next_timestamp(), 2'000'000u);
    // Sealed messages carry the stamps.
    qf::test::TestPhone phone(0x20);
    const auto desktop = DeviceKey::from_seed(PhoneTest::seed(0x00));
    auto a = seal_now(desktop, phone.public_key(), Body{Body::Unpair{}});
    auto b = seal_unpair(desktop, phone.public_key());
    ASSERT_TRUE(a && b);
    // After 2,000,000 was taken, the two seals carry 2,000,001 and 2,000,002.
    EXPECT_EQ(phone.open(desktop.public_key(), *a), R"({"ts":2000001,"body":{"t":"unpair"}})");
    EXPECT_EQ(phone.open(desktop.public_key(), *b), R"({"ts":2000002,"body":{"t":"unpair"}})");
}

TEST(Stamps, UniqueAcrossThreads) {
    FakeClock clock(42);
    // 8 threads of 5,000 give 40,000 stamps. With the clock fixed at 42, the stamps must be
    // exactly 42 through 40,041, with no duplicates.
    constexpr int THREADS = 8, EACH = 5000;
    std::vector<std::vector<std::uint64_t>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) got[t].push_back(next_timestamp());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint64_t> all;
    for (const auto& g : got) {
        // Each thread's own stamps come out in increasing order.
        EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
        all.insert(g.begin(), g.end());
    }
    EXPECT_EQ(all.size(), std::size_t{THREADS * EACH});
    EXPECT_EQ(*all.begin(), 42u);
    EXPECT_EQ(*all.rbegin(), 42u + THREADS * EACH - 1);
}

TEST(Stamps, SystemClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // With no fake clock set, unix_now_ms reads the system clock, so it must be at or after
    // `before` and within a minute of it.
    const std::uint64_t now = unix_now_ms();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60'000);
}

}  // namespace
}  // namespace qf::remote

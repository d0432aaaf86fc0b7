// The remote protocol's costs against what it cannot avoid, measured in the same run:
//  - sealing and opening a "list" reply of 1,000 torrent rows, and an envelope of 1.5 MiB, as
//    ratios to the bare libsodium calls that any envelope of those bytes needs (box key both ways,
//    secretbox, detached signature and its check); target: at most 1.5x. Times are the thread's
//    processor time, so that other work on the machine does not weigh on one side;
//  - the peak heap that parse_message takes for the worst shapes of a 1.5 MiB plaintext (the
//    largest an envelope can carry); target: at most 64 MiB.
#include <time.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "remote/envelope.hpp"
#include "tests/support/heap_count.hpp"  // every allocation of the program goes through it

namespace {

using namespace qf::remote;

DeviceKey key_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed;
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
    return DeviceKey::from_seed(seed);
}

// Processor time of the calling thread, in microseconds: unlike the wall clock, it does not count
// the time a busy machine gives to others.
double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Median processor microseconds of `rounds` calls.
double median_us(int rounds, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const double start = thread_cpu_us();
        f();
        t.push_back(thread_cpu_us() - start);
    }
    std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
    return t[t.size() / 2];
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// What sealing and opening `plain` needs at the least: the box key on each side, the secretbox
// and its check, one signature over the signed data and its verification.
void bare_libsodium(const DeviceKey& from, const DeviceKey& to, const std::string& plain) {
    unsigned char u[32], scalar[32], key[32], nonce[24], sig[64];
    randombytes_buf(nonce, sizeof nonce);
    std::string signed_data(81 + 40 + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(signed_data.data());
    if (crypto_sign_ed25519_pk_to_curve25519(u, to.public_key().data()) != 0) std::abort();
    crypto_sign_ed25519_sk_to_curve25519(scalar, from.secret_key());
    if (crypto_box_curve25519xchacha20poly1305_beforenm(key, u, scalar) != 0) std::abort();
    crypto_secretbox_xchacha20poly1305_easy(out + 81 + 24, u8(plain), plain.size(), nonce, key);
    crypto_sign_detached(sig, nullptr, out, signed_data.size(), from.secret_key());
    // The other side.
    if (crypto_sign_verify_detached(sig, out, signed_data.size(), from.public_key().data()) != 0) std::abort();
    if (crypto_sign_ed25519_pk_to_curve25519(u, from.public_key().data()) != 0) std::abort();
    crypto_sign_ed25519_sk_to_curve25519(scalar, to.secret_key());
    if (crypto_box_curve25519xchacha20poly1305_beforenm(key, u, scalar) != 0) std::abort();
    std::string back(plain.size(), '\0');
    if (crypto_secretbox_xchacha20poly1305_open_easy(reinterpret_cast<unsigned char*>(back.data()), out + 81 + 24,
                                                     plain.size() + 16, nonce, key) != 0) {
        std::abort();
    }
}

void compare(const char* what, int rounds, const std::function<void()>& ours, const std::function<void()>& bare) {
    // Interleaved halves, so that a busy neighbour on the machine weighs on both alike.
    double o = 0, b = 0;
    for (int half = 0; half < 2; ++half) {
        b += median_us(rounds / 2, bare);
        o += median_us(rounds / 2, ours);
    }
    std::printf("%-46s %10.1f us  bare libsodium %10.1f us  ratio %.2fx  (target <= 1.5x)\n", what, o / 2, b / 2,
                o / b);
}

Message list_reply() {
    Reply::List list;
    for (std::uint64_t i = 0; i < 1000; ++i) {
        list.torrents.push_back(RemoteTorrent{i, "Some Series Season 1 (1080p) part " + std::to_string(i), "downloading",
                                              12.5 + static_cast<double>(i) / 1000, 734003200 + i, 524288.0 * i, 1024.5,
                                              1201 + i, "/home/user/Downloads/Series"});
    }
    return Message{1702000000000, {Body::Response{7, Reply{std::move(list)}}}};
}

// A 1.5 MiB plaintext of one repeated element inside a body member, as tight as JSON allows.
std::string worst(const std::string& head, const std::string& element, const std::string& tail) {
    const std::size_t limit = MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD;
    std::string s = head;
    bool first = true;
    while (s.size() + element.size() + 1 + tail.size() <= limit) {
        if (!first) s += ',';
        s += element;
        first = false;
    }
    return s + tail;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sodium_init() < 0) return 1;
    const DeviceKey desktop = key_of(0x00), phone = key_of(0x20);

    std::printf("== seal and open (medians)\n");
    const Message reply = list_reply();
    const std::string reply_text = write_message(reply);
    std::printf("list reply of 1,000 rows: %zu bytes of JSON\n", reply_text.size());
    compare("1,000-row list reply: seal_message + open_message", 200, [&] {
        auto sealed = seal_message(desktop, phone.public_key(), reply);
        auto opened = open_message(phone, desktop.public_key(), *sealed);
        if (!opened) std::abort();
    }, [&] { bare_libsodium(desktop, phone, reply_text); });
    compare("1,000-row list reply: envelope only", 200, [&] {
        auto sealed = seal_envelope(desktop, phone.public_key(), reply_text);
        auto opened = open_envelope(phone, desktop.public_key(), *sealed);
        if (!opened) std::abort();
    }, [&] { bare_libsodium(desktop, phone, reply_text); });

    const std::string big = worst(R"({"ts":1,"body":{"t":"paired","name":")", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", R"("}})");
    compare("1.5 MiB envelope: seal_message + open_message", 60, [&] {
        auto sealed = seal_envelope(phone, desktop.public_key(), big);
        auto opened = open_message(desktop, phone.public_key(), *sealed);
        if (!opened) std::abort();
    }, [&] { bare_libsodium(phone, desktop, big); });
    compare("1.5 MiB envelope: envelope only", 60, [&] {
        auto sealed = seal_envelope(phone, desktop.public_key(), big);
        auto opened = open_envelope(desktop, phone.public_key(), *sealed);
        if (!opened) std::abort();
    }, [&] { bare_libsodium(phone, desktop, big); });

    std::printf("\n== peak heap of parse_message on 1.5 MiB plaintexts (target <= 64 MiB)\n");
    const std::string unpair = R"({"ts":1,"body":{"t":"unpair","x":[)";
    const std::string request = R"({"ts":1,"body":{"t":"request","id":1,"cmd":{"cmd":"add_torrent","folder":"f","skip":[)";
    const std::string rows = R"({"ts":1,"body":{"t":"response","id":1,"result":{"Ok":{"reply":"list","torrents":[)";
    const std::string folders = R"({"ts":1,"body":{"t":"response","id":1,"result":{"Ok":{"reply":"folders","path":null,"dirs":[)";
    struct Shape {
        const char* name;
        std::string text;
    };
    const std::vector<Shape> shapes = {
        {"kept body member of empty arrays", worst(unpair, "[]", "]}}")},
        {"kept body member of small numbers", worst(unpair, "0", "]}}")},
        {"kept body member of empty strings", worst(unpair, R"("")", "]}}")},
        {"kept body member of empty objects", worst(unpair, "{}", "]}}")},
        {"kept body object of one-letter keys", worst(R"({"ts":1,"body":{"t":"unpair","x":{)", R"("":0)", "}}}")},
        {"skip list of small numbers", worst(request, "0", "]}}}")},
        {"torrent rows as arrays", worst(rows, R"([0,"","",0,0,0,0,0,""])", "]}}}}")},
        {"torrent rows as objects", worst(rows, R"({"id":0,"name":"","status":"","progress":0,"dl_speed":0,"ul_speed":0,"save_path":""})", "]}}}}")},
        {"folder list of empty texts", worst(folders, R"("")", "]}}}}")},
        {"skipped top-level member", worst(R"({"ts":1,"body":{"t":"unpair"},"x":[)", "[]", "]}")},
    };
    std::size_t worst_peak = 0;
    for (const auto& s : shapes) {
        const qf::test::HeapPeak heap;
        auto m = parse_message(s.text);
        if (!m) {
            std::printf("%-40s does not read: %s\n", s.name, m.error().substr(0, 80).c_str());
            std::abort();
        }
        const double peak_mib = static_cast<double>(heap.rise()) / (1 << 20);
        worst_peak = std::max(worst_peak, heap.rise());
        std::printf("%-40s %8zu bytes  peak %6.1f MiB  (%.1fx the plaintext)\n", s.name, s.text.size(), peak_mib,
                    static_cast<double>(heap.rise()) / static_cast<double>(s.text.size()));
    }
    std::printf("worst peak %.1f MiB: ratio %.2f of the 64 MiB target\n", static_cast<double>(worst_peak) / (1 << 20),
                static_cast<double>(worst_peak) / (64.0 * (1 << 20)));
    return 0;
}

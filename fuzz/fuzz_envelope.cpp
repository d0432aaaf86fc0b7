// Envelopes: any bytes given to open_message fail cleanly; any bytes sealed as a plaintext open to
// exactly what parse_message makes of them; base64 that decodes re-encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "remote/envelope.hpp"

namespace {

using namespace qf::remote;
using qf::fuzz::require;

DeviceKey key_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> seed;
    for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(first + i);
    return DeviceKey::from_seed(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const DeviceKey desktop = key_of(0x00);
    static const DeviceKey phone = key_of(0x20);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // As an envelope from the phone: refused (nobody can forge the phone's signature here).
    auto opened = open_message(desktop, phone.public_key(), bytes);
    require(!opened.ok());
    const std::string& why = opened.error();
    require(why == "bad message size" || why == "bad signature");

    // As a plaintext the phone sealed.
    auto sealed = seal_envelope(phone, desktop.public_key(), bytes);
    require(sealed.ok());
    auto message = open_message(desktop, phone.public_key(), *sealed);
    auto parsed = parse_message(bytes);
    require(message.ok() == parsed.ok());
    if (parsed) {
        require(*message == *parsed);
    } else {
        require(message.error() == bad_message_error(parsed.error()));
    }

    // As transport text.
    auto decoded = decode_base64(bytes);
    if (decoded) require(encode_base64(*decoded) == bytes);
    require(*decode_base64(encode_base64(bytes)) == bytes);
    return 0;
}

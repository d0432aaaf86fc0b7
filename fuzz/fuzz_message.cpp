// Phone messages: the reader never crashes, and every message it reads is written and read back
// to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "remote/src/message.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = qf::remote::parse_message(text);
    if (!message) {
        require(message.error().find(" at line ") != std::string::npos);
        return 0;
    }
    const std::string written = qf::remote::write_message(*message);
    auto again = qf::remote::parse_message(written);
    require(again.ok());
    require(*again == *message);
    require(qf::remote::write_message(*again) == written);
    return 0;
}

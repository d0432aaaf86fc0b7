// remote-phones.json: the reader never crashes, and a list it reads is written and read back to
// the same records and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "remote/peers.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto peers = qf::remote::peers_from_json(text);
    if (!peers) return 0;
    const std::string written = qf::remote::peers_to_json(*peers);
    auto again = qf::remote::peers_from_json(written);
    require(again.ok());
    require(*again == *peers);
    require(qf::remote::peers_to_json(*again) == written);
    return 0;
}

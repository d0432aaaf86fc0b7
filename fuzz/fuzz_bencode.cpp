// The bencode decoder never crashes; the checking-only pass agrees with it; whatever decodes is
// encoded and decoded back to the same value and the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "engine/bencode.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto first = qf::bencode_decode(in);
    const auto measured = qf::bencode_measure(in);
    if (!first) {
        // The value budget is the decoder's alone; every other failure is the same in both passes.
        if (first.error() != "Bencode holds too many values for its size") {
            require(!measured && measured.error() == first.error());
        }
        return 0;
    }
    require(first->consumed >= 2 && first->consumed <= in.size());
    require(measured && *measured == first->consumed);

    const std::string encoded = qf::bencode_encode(first->value);
    const auto second = qf::bencode_decode(encoded);
    require(second.ok());
    require(second->consumed == encoded.size());
    require(second->value == first->value);
    require(qf::bencode_encode(second->value) == encoded);
    return 0;
}

// The relay message reader never crashes on any frame, and every message it reads is written and
// read back to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto w = qf::remote::deserialize_wire(text);
    if (!w) return 0;
    auto again = qf::remote::deserialize_wire(qf::remote::serialize_wire(*w));
    if (!again || !(*again == *w)) std::abort();
    return 0;
}

// Phone messages: the reader never crashes, reads the text as it would read the text's stored
// tree, and every message it reads is written and read back to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "remote/src/message.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = qf::remote::parse_message(text);
    // Read from the text as it comes and read from its stored tree: the same message, or the same
    // fault (the text's with its place added).
    if (auto tree = qf::json::parse(text)) {
        auto from_tree = qf::json::from_value<qf::remote::Message>(*tree);
        require(from_tree.ok() == message.ok());
        if (message) require(*from_tree == *message);
        else require(message.error().starts_with(from_tree.error()));
    }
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

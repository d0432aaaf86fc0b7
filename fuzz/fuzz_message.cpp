// Phone messages: the reader never crashes, reads the text as it would read the text's stored
// tree, and every message it reads is written and read back to the same record and the same text.
// The fast reader of the writer's form agrees with the general reader wherever it answers, and
// answers for every text the writer produces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "remote/message.hpp"

using qf::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = qf::remote::parse_message(text);
    // parse_message (fast reader first) and the general reader alone: the same outcome, to
    // the error text.
    auto general = qf::json::from_json<qf::remote::Message>(text);
    require(general.ok() == message.ok());
    if (message) require(*general == *message);
    else require(general.error() == message.error());
    if (auto fast = qf::remote::read_message_fast(text)) {
        require(general.ok());
        require(*fast == *general);
    }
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
    auto fast = qf::remote::read_message_fast(written);
    require(fast.has_value());
    require(*fast == *message);
    auto again = qf::json::from_json<qf::remote::Message>(written);
    require(again.ok());
    require(*again == *message);
    require(qf::remote::write_message(*again) == written);
    return 0;
}

// The JSON reader never crashes; a tree it reads is written and read back to the same tree (and
// the same bytes); records read alike from the text and from its tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace {

using namespace qf;

// A record with every kind of field, and one with variants around it.
struct Item {
    std::uint64_t id = 0;
    std::optional<std::string> name;
    std::vector<bool> flags;
    double rate = 0;
    std::uint16_t port = 0;
    json::Value extra;
    bool operator==(const Item&) const = default;
};

Result<void> read_json(json::Source& in, Item& it) {
    return json::read_record(in, {"struct Item"}, {
        {"id", it.id},
        {"name", it.name},
        {"flags", it.flags, json::DEFAULTED},
        {"rate", it.rate, json::DEFAULTED},
        {"port", it.port, json::DEFAULTED},
        {"extra", it.extra, json::DEFAULTED},
    });
}

struct Kind {
    std::size_t index = 0;
    std::uint64_t n = 0;
    std::vector<Item> items;
    std::string outcome;
    bool operator==(const Kind&) const = default;
};

Result<void> read_json(json::Source& in, Kind& k) {
    static constexpr std::string_view tags[] = {"one", "many", "none", "result"};
    QF_TRY(auto t, json::read_tagged(in, {"t", tags, "internally tagged enum Kind", true}));
    k.index = t.index();
    switch (t.index()) {
        case 0: return t.fields("struct variant Kind::one", {{"n", k.n}});
        case 1: return t.fields("struct variant Kind::many", {{"n", k.n}, {"items", k.items}});
        case 2: return t.fields("unit variant Kind::none", {});
        default: return t.fields("struct variant Kind::result", {{"outcome", k.outcome}});
    }
}

struct Envelope {
    std::uint64_t ts = 0;
    Kind kind;
    std::vector<Item> items;
    bool operator==(const Envelope&) const = default;
};

Result<void> read_json(json::Source& in, Envelope& e) {
    return json::read_record(in, {"struct Envelope"}, {{"ts", e.ts}, {"kind", e.kind}, {"items", e.items, json::DEFAULTED}});
}

void check(bool ok) {
    if (!ok) std::abort();
}

// Reading the text and reading its tree agree: same record, or the same fault (the text's with
// its place added).
template <class T>
void same_from_text_and_tree(std::string_view text, const json::Value& tree) {
    auto from_text = json::from_json<T>(text);
    auto from_tree = json::from_value<T>(tree);
    check(from_text.ok() == from_tree.ok());
    if (from_text) {
        check(*from_text == *from_tree);
    } else {
        check(from_text.error().starts_with(from_tree.error()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = json::parse(text);
    if (!tree) {
        check(tree.error().find(" at line ") != std::string::npos);
        (void)json::from_json<Envelope>(text);
        (void)json::from_json<std::vector<Item>>(text);
        return 0;
    }
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
        const std::string written = json::to_json(*tree, layout);
        auto again = json::parse(written);
        check(again.ok());
        check(*again == *tree);
        check(json::to_json(*again, layout) == written);
    }
    same_from_text_and_tree<Envelope>(text, *tree);
    same_from_text_and_tree<std::vector<Item>>(text, *tree);
    same_from_text_and_tree<Kind>(text, *tree);
    return 0;
}

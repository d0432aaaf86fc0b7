// Records read with the JSON reader: fields by key or by position, skipped keys, variants.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace qf::json_record_test {
namespace {

using json::DEFAULTED;

// A record with defaults: the shape of a file record.
struct Peer {
    // Required on reading: read_json binds key and name without DEFAULTED, so an object lacking
    // either is refused with a missing-field error at its closing brace.
    std::string key;
    std::string name;
    // relay and last_ts are bound with DEFAULTED, so when they are left out of an object, or cut
    // from the end of an array, they keep these defaults: empty text and 0.
    std::string relay;
    std::uint64_t last_ts = 0;
    bool operator==(const Peer&) const = default;
};

// The binding order is also the array order: ["k","n","r",5] fills key, name, relay and last_ts by
// position. "struct Peer" is the name that type and length errors quote, as in "expected struct
// Peer with 4 elements".
Result<void> read_json(json::Source& in, Peer& p) {
    return json::read_record(in, {"struct Peer"}, {
        {"key", p.key},
        {"name", p.name},
        {"relay", p.relay, DEFAULTED},
        {"last_ts", p.last_ts, DEFAULTED},
    });
}

// Writes all four fields, defaults included, in the order read_json binds them, so the object
// reads back equal through read_json.
void write_json(json::Writer& w, const Peer& p) {
    w.begin_object().field("key", p.key).field("name", p.name).field("relay", p.relay).field("last_ts", p.last_ts);
    w.end_object();
}

// Required, optional and list fields.
struct Job {
    // id is plain and required; path is optional and takes absence or null; skip is a list that
    // must be present and may not be null.
    std::uint64_t id = 0;
    std::optional<std::string> path;
    std::vector<std::uint64_t> skip;
    bool operator==(const Job&) const = default;
};

// No field is DEFAULTED, so the array form needs all three positions, even for the optional path:
// [1,null] is refused as length 2 of 3.
Result<void> read_json(json::Source& in, Job& j) {
    return json::read_record(in, {"struct Job"}, {{"id", j.id}, {"path", j.path}, {"skip", j.skip}});
}

// Variants, selectable by position as well.
struct List {
    bool operator==(const List&) const = default;
};
struct Pause {
    std::uint64_t id = 0;
    bool operator==(const Pause&) const = default;
};
struct Remove {
    std::uint64_t id = 0;
    bool delete_files = false;
    bool operator==(const Remove&) const = default;
};
struct Command {
    // The alternative order matches the tags array in read_json, so a tag's position there is also
    // the index emplaced here.
    std::variant<List, Pause, Remove> v;
    bool operator==(const Command&) const = default;
};

// Reads the tag first, wherever it sits among the keys, then binds the chosen variant's fields
// through t.fields. The trailing true lets the tag also be a position: {"cmd":1} picks pause,
// whereas Body's tag spec lacks it and refuses {"t":1}.
Result<void> read_json(json::Source& in, Command& c) {
    static constexpr std::string_view tags[] = {"list", "pause", "remove"};
    // On a bad or missing tag QF_TRY returns the error at once, and c is left untouched.
    QF_TRY(auto t, json::read_tagged(in, {"cmd", tags, "internally tagged enum Command", true}));
    switch (t.index()) {
        case 0:
            // An empty field list still checks the array form: ["list",1] is refused as length 1
            // against 0 elements.
            c.v = List{};
            return t.fields("unit variant Command::list", {});
        case 1: {
            // emplace makes Pause the active alternative first, so v refers into c and id is read
            // straight into it.
            auto& v = c.v.emplace<Pause>();
            return t.fields("struct variant Command::pause", {{"id", v.id}});
        }
        // Handles index 2; read_tagged refuses position 3 before this point, as a case below
        // shows.
        default: {
            auto& v = c.v.emplace<Remove>();
            // Neither field is DEFAULTED, so {"cmd":"remove","id":3} fails with a missing
            // delete_files error.
            return t.fields("struct variant Command::remove", {{"id", v.id}, {"delete_files", v.delete_files}});
        }
    }
}

// A body with variants holding a Command; the tag may only be a string.
struct Request {
    std::uint64_t id = 0;
    Command cmd;
    bool operator==(const Request&) const = default;
};
struct Unpair {
    bool operator==(const Unpair&) const = default;
};
struct Body {
    // Index 1 is Unpair, matching the tags array, which is why read_json checks only for 1 and
    // treats the rest as request.
    std::variant<Request, Unpair> v;
    bool operator==(const Body&) const = default;
};

// Unlike Command's, this tag spec has no fourth argument, so the tag "t" must be a name: an
// integer tag is refused as "expected variant identifier".
Result<void> read_json(json::Source& in, Body& b) {
    static constexpr std::string_view tags[] = {"request", "unpair"};
    QF_TRY(auto t, json::read_tagged(in, {"t", tags, "internally tagged enum Body"}));
    // Unpair takes no fields, and in the object form keys stored beside the tag are ignored:
    // {"t":"unpair","id":1,"cmd":"x"} still reads as Unpair.
    if (t.index() == 1) {
        b.v = Unpair{};
        return t.fields("unit variant Body::unpair", {});
    }
    // cmd is bound to a Command, so Command's read_json runs inside this one and its tag reader
    // nests under Body's.
    auto& r = b.v.emplace<Request>();
    return t.fields("struct variant Body::request", {{"id", r.id}, {"cmd", r.cmd}});
}

// A record without variants around one with variants.
struct Message {
    std::uint64_t ts = 0;
    Body body;
    bool operator==(const Message&) const = default;
};

// Wrapping the tagged reads in a plain record gives their failures a line and column, which a
// Command read on its own lacks for its stored fields.
Result<void> read_json(json::Source& in, Message& m) {
    return json::read_record(in, {"struct Message"}, {{"ts", m.ts}, {"body", m.body}});
}

// {"Ok": n} or {"Err": text}
struct Outcome {
    // Index 0 holds the Ok number and index 1 the Err text, in the order of the names array.
    std::variant<std::uint64_t, std::string> v;
    bool operator==(const Outcome&) const = default;
};

// read_single_key opens a one-key object and answers the key's position in names; the value is
// then read into that alternative, and end_single_key follows. An empty object, a second key or an
// unknown name such as "ok" is refused.
Result<void> read_json(json::Source& in, Outcome& o) {
    static constexpr std::string_view names[] = {"Ok", "Err"};
    QF_TRY(auto which, json::read_single_key(in, names, "enum Result"));
    if (which == 0) {
        // emplace picks the alternative by the key and reads into it, so {"Err":5} fails as
        // "expected a string".
        QF_TRY_VOID(json::read_json(in, o.v.emplace<0>()));
    } else {
        QF_TRY_VOID(json::read_json(in, o.v.emplace<1>()));
    }
    // Reached only after the value was read, since QF_TRY_VOID has already returned any failure.
    return json::end_single_key(in);
}

// Reads `text` as T and answers the record or the error text.
template <class T>
std::variant<T, std::string> read(std::string_view text) {
    // from_json reads the whole text as T. Its error text, with line and column when it has them,
    // becomes the second alternative so a case can name the exact message.
    auto r = json::from_json<T>(text);
    if (!r) return r.error();
    return *r;
}

// One row of a table: the input text and either the value it must decode to or the exact error
// text it must produce.
template <class T>
struct Case {
    std::string input;
    std::variant<T, std::string> expected;
};

// A wrong kind of outcome is an ASSERT and stops the table at that row, printing the input or the
// unexpected error. A wrong value or wrong error text is only an EXPECT, and the loop goes on.
template <class T>
void check(const std::vector<Case<T>>& cases) {
    for (const auto& c : cases) {
        const auto got = read<T>(c.input);
        if (const auto* err = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << "accepted: " << c.input;
            EXPECT_EQ(std::get<std::string>(got), *err) << "input: " << c.input;
        } else {
            ASSERT_TRUE(std::holds_alternative<T>(got)) << c.input << ": " << std::get<std::string>(got);
            EXPECT_TRUE(std::get<T>(got) == std::get<T>(c.expected)) << "input: " << c.input;
        }
    }
}

// Object form: keys in any order, unknown keys such as a repeated x skipped whatever they hold,
// and trailing whitespace accepted. A duplicate known key is refused at its closing quote: in
// {"key":"a","key":"b"} that is column 16.
TEST(JsonRecord, ObjectForm) {
    // Numbers are checked for type before range: -1 is an out-of-range integer, but -0, 1.5, 5e0
    // and 18446744073709551616, one past the u64 maximum, read as floating point and so are type
    // errors.
    check<Peer>({
        {R"({"key":"k","name":"n","relay":"r","last_ts":5})", Peer{"k", "n", "r", 5}},
        {R"({"last_ts":5,"name":"n","key":"k"})", Peer{"k", "n", "", 5}},
        {R"({"name":"n","x":[1,{"y":null}],"key":"k","x":{}})", Peer{"k", "n", "", 0}},
        {R"({"key":"k","name":"n","last_ts":18446744073709551615})", Peer{"k", "n", "", UINT64_MAX}},
        {R"({"key":"a","key":"b"})", "duplicate field `key` at line 1 column 16"},
        {R"({"key":"a","name":"n","key":"a"})", "duplicate field `key` at line 1 column 27"},
        {R"({"name":"n"})", "missing field `key` at line 1 column 12"},
        {R"({})", "missing field `key` at line 1 column 2"},
        {"{\"key\":\"k\",\n\"name\":\"n\",\"x\":\"open", "EOF while parsing a string at line 2 column 20"},
        {R"({"key":"k","name":"n","x":[1,2}})", "expected `,` or `]` at line 1 column 31"},
        {R"({"key":"k","name":"n","relay":null})", "invalid type: null, expected a string at line 1 column 34"},
        {R"({"key":"k","name":"n","last_ts":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
        {R"({"key":"k","name":"n","last_ts":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 34"},
        {R"({"key":"k","name":"n","last_ts":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
        {R"({"key":"k","name":"n","last_ts":5e0})", "invalid type: floating point `5.0`, expected u64 at line 1 column 35"},
        {R"({"key":"k","name":"n","last_ts":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 35"},
        {R"({"key":"k","name":"n","last_ts":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 52"},
        {R"({"key":"k","name":"n","last_ts":[1]})", "invalid type: sequence, expected u64 at line 1 column 33"},
        {R"({"key":true,"name":"n"})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
        {R"("k")", "invalid type: string \"k\", expected struct Peer at line 1 column 3"},
        {R"(5)", "invalid type: integer `5`, expected struct Peer at line 1 column 1"},
        {R"({"key":"k","name":"n"} x)", "trailing characters at line 1 column 24"},
        {"{\"key\":\"k\",\"name\":\"n\"} \r\n\t ", Peer{"k", "n", "", 0}},
    });
}

// Array form: positions follow the binding order, and trailing DEFAULTED fields may be left off,
// so Peer takes 2, 3 or 4 elements while the length error always names the full 4. A nested array
// counts as one element, giving length 6 in the third failing case.
TEST(JsonRecord, ArrayForm) {
    check<Peer>({
        {R"(["k","n","r",5])", Peer{"k", "n", "r", 5}},
        {R"(["k","n"])", Peer{"k", "n", "", 0}},
        {R"(["k","n","r"])", Peer{"k", "n", "r", 0}},
        {R"(["k"])", "invalid length 1, expected struct Peer with 4 elements at line 1 column 4"},
        {R"([])", "invalid length 0, expected struct Peer with 4 elements at line 1 column 1"},
        {R"(["k","n","r",5,6,[[7]]])", "invalid length 6, expected struct Peer with 4 elements at line 1 column 23"},
        {R"(["k","n",null])", "invalid type: null, expected a string at line 1 column 13"},
    });
    // In [1,[]] the second position is path, so the list is a type error there, not an element
    // skipped.
    check<Job>({
        {R"([1,null,[]])", Job{1, std::nullopt, {}}},
        {R"([1,"p",[3,4]])", Job{1, "p", {3, 4}}},
        {R"([1,[]])", "invalid type: sequence, expected a string at line 1 column 4"},
        {R"([1])", "invalid length 1, expected struct Job with 3 elements at line 1 column 2"},
        {R"([1,null])", "invalid length 2, expected struct Job with 3 elements at line 1 column 7"},
    });
}

// A duplicate key is refused even when its first value was null, and list elements are checked one
// by one, so -2 fails at its own column.
TEST(JsonRecord, OptionalAndListFields) {
    check<Job>({
        {R"({"id":1,"skip":[]})", Job{1, std::nullopt, {}}},
        {R"({"id":1,"path":null,"skip":[]})", Job{1, std::nullopt, {}}},
        {R"({"skip":[0,18446744073709551615],"path":"p","id":1})", Job{1, "p", {0, UINT64_MAX}}},
        {R"({"id":1})", "missing field `skip` at line 1 column 8"},
        {R"({"id":1,"skip":null})", "invalid type: null, expected a sequence at line 1 column 19"},
        {R"({"id":1,"skip":[1,-2]})", "invalid value: integer `-2`, expected u64 at line 1 column 20"},
        {R"({"id":1,"skip":[],"path":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
        {R"({"id":1,"path":null,"path":"p","skip":[]})", "duplicate field `path` at line 1 column 26"},
    });
}

// The first text fails in its second record at column 35, that record's closing brace, and yields
// only the error. The second text mixes an object record and an array record in one list.
TEST(JsonRecord, RefusedRecordsLeaveNoPartialValue) {
    auto r = json::from_json<std::vector<Peer>>(R"([{"key":"a","name":"b"},{"key":"c"}])");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `name` at line 1 column 35");
    auto ok = json::from_json<std::vector<Peer>>(R"([{"key":"a","name":"b"},["c","d","",9]])");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (std::vector<Peer>{{"a", "b", "", 0}, {"c", "d", "", 9}}));
}

// The false after the type name turns the array form off for this record, so [1] fails as a type
// error at column 1 instead of filling a by position. Plain has no read_json, so read_record is
// called on a TextSource directly.
TEST(JsonRecord, ArrayFormCanBeRefused) {
    struct Plain {
        std::uint64_t a = 0;
    };
    auto read_plain = [](std::string_view text) {
        json::TextSource in(text);
        Plain p;
        auto r = json::read_record(in, {"struct Plain", false}, {{"a", p.a}});
        return r ? std::string("accepted") : r.error();
    };
    EXPECT_EQ(read_plain(R"({"a":1})"), "accepted");
    EXPECT_EQ(read_plain("[1]"), "invalid type: sequence, expected struct Plain at line 1 column 1");
}

// The tag may be a name or a position and may sit anywhere among the keys; names must match
// exactly, so "List" is unknown. Keys before the tag are stored until the tag decides which fields
// they fill.
TEST(JsonVariant, TagAnywhereExactNameOrPosition) {
    // In the last case the object and 127 arrays make 128 levels; the error lands on the last
    // bracket, at column 18 + 127 = 145.
    check<Command>({
        {R"({"cmd":"list"})", Command{List{}}},
        {R"({"x":1,"id":[2],"cmd":"list","x":{}})", Command{List{}}},
        {R"({"id":3,"cmd":"pause"})", Command{Pause{3}}},
        {R"({"cmd":"remove","delete_files":true,"id":4})", Command{Remove{4, true}}},
        {R"({"cmd":1,"id":3})", Command{Pause{3}}},
        {R"({"cmd":2,"id":3,"delete_files":false})", Command{Remove{3, false}}},
        {R"(["pause",7])", Command{Pause{7}}},
        {R"([0])", Command{List{}}},
        {R"({"cmd":"List"})", "unknown variant `List`, expected one of `list`, `pause`, `remove` at line 1 column 13"},
        {R"({"cmd":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 8"},
        {R"({"cmd":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 9"},
        {R"({"cmd":1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 10"},
        {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
        {R"({"cmd":["list"]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
        {R"({"cmd":"list","cmd":"list"})", "duplicate field `cmd` at line 1 column 19"},
        {R"({"id":3})", "missing field `cmd` at line 1 column 8"},
        {R"([])", "missing field `cmd` at line 1 column 2"},
        {R"("list")", "invalid type: string \"list\", expected internally tagged enum Command at line 1 column 6"},
        // Fields are read from the stored members: at the top level their failures have no place.
        {R"({"cmd":"remove","id":3})", "missing field `delete_files`"},
        {R"({"cmd":"pause","id":1,"id":2})", "duplicate field `id`"},
        {R"({"cmd":"pause","id":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"cmd":"pause","id":-7})", "invalid value: integer `-7`, expected u64"},
        {R"(["remove",3])", "invalid length 1, expected struct variant Command::remove with 2 elements"},
        {R"(["list",1])", "invalid length 1, expected unit variant Command::list with 0 elements"},
        // Members stored with the tag count toward the nesting limit.
        {R"({"cmd":"list","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 145"},
    });
}

// Body's tag may follow the fields it selects, and the first failure ends the read: in the case
// with id 2.5, the repeated ts after it is never reached.
TEST(JsonVariant, FailuresInsideAnEnclosingRecordGetItsPlace) {
    check<Message>({
        {R"({"ts":5,"body":{"id":9,"x":[1,{"y":null}],"cmd":{"cmd":"list"},"t":"request"}})",
         Message{5, Body{Request{9, Command{List{}}}}}},
        {R"({"body":{"t":"unpair"},"ts":5})", Message{5, Body{Unpair{}}}},
        {R"({"ts":5,"body":{"t":"unpair","id":1,"cmd":"x"}})", Message{5, Body{Unpair{}}}},
        {R"([5,["unpair"]])", Message{5, Body{Unpair{}}}},
        {R"([5,["request",1,["remove",2,true]]])", Message{5, Body{Request{1, Command{Remove{2, true}}}}}},
        {R"({})", "missing field `ts` at line 1 column 2"},
        {R"({"ts":5})", "missing field `body` at line 1 column 8"},
        {R"({"ts":1,"ts":2})", "duplicate field `ts` at line 1 column 12"},
        {R"({"ts":5,"body":{"t":"Unpair"}})", "unknown variant `Unpair`, expected `request` or `unpair` at line 1 column 28"},
        {R"({"ts":5,"body":{"t":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
        {R"({"ts":5,"body":{"id":1}})", "missing field `t` at line 1 column 23"},
        {R"([5,["unpair",1]])", "invalid length 1, expected unit variant Body::unpair with 0 elements at line 1 column 15"},
        {R"({"ts":5,"body":{"t":"request","cmd":{"cmd":"list"}}})", "missing field `id` at line 1 column 51"},
        {"{\"ts\":5,\n\"body\":{\"t\":\"request\",\"id\":1,\"cmd\":{\"cmd\":\"pause\",\"id\":2.5}},\"ts\":1}",
         "invalid type: floating point `2.5`, expected u64 at line 2 column 60"},
        {R"({"ts":5,"body":{"t":"request","id":1,"cmd":{"cmd":"nope"}}})",
         "unknown variant `nope`, expected one of `list`, `pause`, `remove` at line 1 column 58"},
        {R"({"ts":5,"body":{"t":"unpair"},"x":"open)", "EOF while parsing a string at line 1 column 39"},
        {R"({"ts":5,"body":{"t":"unpair"}} {})", "trailing characters at line 1 column 32"},
    });
}

// An empty map fails at its closing brace, column 2; with two keys the error falls at column 13,
// the closing quote of the second key.
TEST(JsonVariant, SingleKeyObject) {
    check<Outcome>({
        {R"({"Ok":5})", Outcome{std::uint64_t{5}}},
        {R"({"Err":"no such torrent"})", Outcome{std::string("no such torrent")}},
        {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"Ok":5,"Err":"x"})", "invalid value: map, expected map with a single key at line 1 column 13"},
        {R"({"ok":5})", "unknown variant `ok`, expected `Ok` or `Err` at line 1 column 5"},
        {R"("Ok")", "invalid type: string \"Ok\", expected enum Result at line 1 column 4"},
        {R"({"Err":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
    });
}

// Unknown values are skipped without recursion and without the nesting limit; everything that is
// read stays within it.
TEST(JsonNesting, SkippedValuesMayNestBeyondTheLimit) {
    // A million nested arrays, far past the nesting limit, under a key Peer does not know, so they
    // are only skipped.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const std::string peer = R"({"key":"k","name":"n","x":)" + deep + "}";
    // After the 26-character prefix the 100000 brackets fill columns 27 to 100026. A closing brace
    // next is not a value (column 100027), and without it the text ends inside a list at 100026.
    check<Peer>({
        {peer, Peer{"k", "n", "", 0}},
        {R"({"key":"k","name":"n","x":)" + std::string(100'000, '[') + "}",
         "expected value at line 1 column 100027"},
        {R"({"key":"k","name":"n","x":)" + std::string(100'000, '['),
         "EOF while parsing a list at line 1 column 100026"},
    });
    // Deep inside a message that skips it, also below a level of its own.
    check<std::vector<Message>>({
        {R"([{"ts":1,"body":{"t":"unpair"},"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]",
         std::vector<Message>{{1, Body{Unpair{}}}}},
    });
    // A value that is read, not skipped, is held to the limit.
    auto tree = json::parse(deep);
    // parse builds a tree, so deep is read, not skipped: the 128th bracket, at column 128, exceeds
    // the limit.
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error(), "recursion limit exceeded at line 1 column 128");
    // One outer list around 126 arrays makes 127 levels, the deepest accepted.
    EXPECT_TRUE(json::from_json<std::vector<json::Value>>("[" + std::string(126, '[') + std::string(126, ']') + "]"));
    check<std::vector<json::Value>>({{"[" + deep + "]", "recursion limit exceeded at line 1 column 128"}});
}

// from_value decodes an already parsed tree by the same rules, with array and object forms mixed;
// its errors carry no line or column.
TEST(JsonRecord, ReadsAlikeFromStoredValues) {
    auto tree = json::parse(R"({"ts":5,"body":["request",7,{"id":3,"cmd":"pause"}]})");
    ASSERT_TRUE(tree) << tree.error();
    auto m = json::from_value<Message>(*tree);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (Message{5, Body{Request{7, Command{Pause{3}}}}}));

    auto bad = json::parse(R"({"ts":5})");
    ASSERT_TRUE(bad);
    auto r = json::from_value<Message>(*bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "missing field `body`");
}

// Quotes, a backslash, a newline, control and non-ASCII bytes, an empty relay and the u64 maximum
// must survive write_json and read back equal in both layouts.
TEST(JsonRecord, WrittenRecordsReadBack) {
    const std::vector<Peer> peers{{"ab", "Phone \"1\"\n\\", "", 12}, {"cd", "\xC3\xA9\x7F\x01", "wss://x", UINT64_MAX}};
    for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
        auto back = json::from_json<std::vector<Peer>>(json::to_json(peers, layout));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, peers);
    }
}

}  // namespace
}  // namespace qf::json_record_test

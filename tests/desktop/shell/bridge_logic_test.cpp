/*
 * Pins the bridge logic between the web page and the shell without any window: dialog options from
 * the page are parsed and their answers shaped, a POSTed call is checked and percent-decoded into
 * a command name and JSON arguments, and events are held in order up to a cap.
 */
#include <gtest/gtest.h>

#include "desktop/shell/bridge_logic.hpp"

namespace qf::shell {
namespace {

// Unknown keys such as "extra" are ignored, and directory stays false when absent.
TEST(DialogOptions, ReadsThePagesOptions) {
    auto o = parse_dialog_options(
        R"({"multiple":true,"title":"Open torrent files","defaultPath":"/home/u",)"
        R"("filters":[{"name":"Torrent files","extensions":["torrent","TORRENT"]}],"extra":1})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_FALSE(o->directory);
    EXPECT_TRUE(o->multiple);
    EXPECT_EQ(o->title, "Open torrent files");
    EXPECT_EQ(o->default_path, "/home/u");
    ASSERT_EQ(o->filters.size(), 1u);
    EXPECT_EQ(dialog_filter_text(o->filters[0]), "Torrent files (*.torrent *.TORRENT)");
    // Parentheses and semicolons in a filter name each become one space, so "a (b); c" yields "a
    // b   c" and cannot break the "(*.ext)" part that follows.
    EXPECT_EQ(dialog_filter_text({"a (b); c", {"x"}}), "a  b   c (*.x)");

    // Empty text, blanks, an empty object, JSON null and members set to null all give the default
    // options rather than an error.
    for (const char* empty : {"", "  ", "{}", "null", R"({"directory":null,"title":null,"filters":null})"}) {
        auto d = parse_dialog_options(empty);
        ASSERT_TRUE(d) << empty;
        EXPECT_EQ(*d, DialogOptions{}) << empty;
    }
}

// Each member must have its declared type; an extension is refused when it is empty or holds a
// wildcard, a space or a closing parenthesis.
TEST(DialogOptions, RefusesWrongTypesAndUnsafeExtensions) {
    const char* bad[] = {
        "[", "[]", "1", R"({"directory":"yes"})", R"({"multiple":1})", R"({"title":5})", R"({"defaultPath":[]})",
        R"({"filters":{}})", R"({"filters":[1]})", R"({"filters":[{"name":"x"}]})",
        R"({"filters":[{"name":"x","extensions":[1]}]})", R"({"filters":[{"name":"x","extensions":["*"]}]})",
        R"({"filters":[{"name":"x","extensions":["a b"]}]})", R"j({"filters":[{"name":"x","extensions":["a)"]}]})j",
        R"({"filters":[{"name":"x","extensions":[""]}]})",
    };
    for (const char* b : bad) EXPECT_FALSE(parse_dialog_options(b)) << b;
}

TEST(DialogOptions, AnswerShapes) {
    DialogOptions one;
    DialogOptions many;
    many.multiple = true;
    // No chosen path answers null in either mode; otherwise a bare string when multiple is off,
    // and an array when it is on, even for a single path.
    EXPECT_EQ(dialog_answer_json(one, {}), "null");
    EXPECT_EQ(dialog_answer_json(many, {}), "null");
    EXPECT_EQ(dialog_answer_json(one, {"/a b/#.torrent"}), "\"/a b/#.torrent\"");
    EXPECT_EQ(dialog_answer_json(many, {"/a"}), "[\"/a\"]");
    EXPECT_EQ(dialog_answer_json(many, {"/a", "/b"}), "[\"/a\",\"/b\"]");
    EXPECT_EQ(unknown_command_json("Pause"), "\"command Pause not found\"");
}

TEST(CallEndpoint, ReadsThePagesPost) {
    struct Case {
        const char* path;
        const char* query;
        CallRequest expected;
    };
    // The name after the prefix and the query are percent-decoded separately, so an escaped slash
    // as in a%2Fb stays inside the name, and a query sent unescaped passes through unchanged.
    const Case cases[] = {
        {"/.bridge/call/get_state", "%7B%7D", {"get_state", "{}"}},
        {"/.bridge/call/take_pending_sources", "", {"take_pending_sources", ""}},
        // What encodeURIComponent leaves alone, and escapes of the delimiters themselves.
        {"/.bridge/call/plugin%3Adialog%7Csave", "%7B%22a%22%3A%22%26%3D%2B%20%25%2F%3F%23%22%7D",
         {"plugin:dialog|save", R"({"a":"&=+ %/?#"})"}},
        {"/.bridge/call/a%2Fb", "{\"x\":[1,2]}", {"a/b", R"({"x":[1,2]})"}},
        {"/.bridge/call/x", "%C3%A9%F0%9F%98%80", {"x", "\xC3\xA9\xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        auto r = parse_call_request("POST", "quillfern://app", c.path, c.query);
        ASSERT_TRUE(r) << c.path << " " << r.error();
        EXPECT_EQ(*r, c.expected) << c.path;
    }
    // The prefix must begin the path and include its trailing slash.
    EXPECT_TRUE(is_call_path("/.bridge/call/x"));
    EXPECT_FALSE(is_call_path("/.bridge/callx"));
    EXPECT_FALSE(is_call_path("/assets/.bridge/call/x"));
}

TEST(CallEndpoint, RefusesAnythingButAPostFromThePage) {
    struct Case {
        const char* method;
        const char* initiator;
        const char* path;
        const char* query;
    };
    // Refused: other methods, a missing, null or foreign initiator (including one that merely
    // begins with the page's origin), paths outside the prefix, an empty name, truncated or
    // invalid escapes, and escapes decoding to bytes that are not UTF-8.
    const Case bad[] = {
        {"GET", "quillfern://app", "/.bridge/call/get_state", ""},   // a link, an image, a navigation
        {"HEAD", "quillfern://app", "/.bridge/call/get_state", ""},
        {"POST", "", "/.bridge/call/get_state", ""},                 // no page behind it
        {"POST", "null", "/.bridge/call/get_state", ""},             // a sandboxed frame
        {"POST", "http://127.0.0.1:8080", "/.bridge/call/get_state", ""},
        {"POST", "quillfern://other", "/.bridge/call/get_state", ""},
        {"POST", "quillfern://app.evil", "/.bridge/call/get_state", ""},
        {"POST", "quillfern://app", "/index.html", ""},
        {"POST", "quillfern://app", "/.bridge/call/", "%7B%7D"},      // no name
        {"POST", "quillfern://app", "/.bridge/call/x%4", ""},         // bad escapes
        {"POST", "quillfern://app", "/.bridge/call/x", "%zz"},
        {"POST", "quillfern://app", "/.bridge/call/x%FF", ""},        // not UTF-8
        {"POST", "quillfern://app", "/.bridge/call/x", "%C3"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(parse_call_request(c.method, c.initiator, c.path, c.query))
            << c.method << " " << c.initiator << " " << c.path << "?" << c.query;
    }
}

// hold stores events in order until MAX_HELD_EVENTS are held, then returns false; take hands them
// back oldest first and empties the buffer, after which hold succeeds again.
TEST(HeldEvents, KeepOrderUpToTheLimit) {
    HeldEvents held;
    for (std::size_t i = 0; i < MAX_HELD_EVENTS; ++i) ASSERT_TRUE(held.hold({"e", std::to_string(i)}));
    EXPECT_FALSE(held.hold({"late", "null"}));
    const auto events = held.take();
    ASSERT_EQ(events.size(), MAX_HELD_EVENTS);
    EXPECT_EQ(events.front().payload_json, "0");
    EXPECT_EQ(events.back().payload_json, std::to_string(MAX_HELD_EVENTS - 1));
    EXPECT_EQ(held.size(), 0u);
    EXPECT_TRUE(held.hold({"again", "null"}));
}

}  // namespace
}  // namespace qf::shell

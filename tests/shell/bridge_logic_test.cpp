/*
 * Checks the pure helpers behind the desktop shell's bridge: reading the page's file-dialog
 * options from JSON, writing the dialog's answer and an unknown-command reply as JSON, and a
 * bounded queue of held events. Option parsing ignores unknown members and treats empty, blank,
 * null or member-null input as the defaults. Wrong types and extensions that are empty or contain
 * a wildcard, space or parenthesis are refused.
 */
#include <gtest/gtest.h>

#include "desktop/src/shell/bridge_logic.hpp"

namespace qf::shell {
namespace {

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
    // Parentheses and semicolons in a filter name become spaces, so a name cannot break the "name
    // (*.ext)" form. "a (b); c" becomes "a  b   c".
    EXPECT_EQ(dialog_filter_text({"a (b); c", {"x"}}), "a  b   c (*.x)");

    for (const char* empty : {"", "  ", "{}", "null", R"({"directory":null,"title":null,"filters":null})"}) {
        auto d = parse_dialog_options(empty);
        ASSERT_TRUE(d) << empty;
        EXPECT_EQ(*d, DialogOptions{}) << empty;
    }
}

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
    // A dialog with no paths answers null whether one or many were asked for. One path is a bare
    // JSON string, and a multiple dialog always gives an array, even of one.
    EXPECT_EQ(dialog_answer_json(one, {}), "null");
    EXPECT_EQ(dialog_answer_json(many, {}), "null");
    EXPECT_EQ(dialog_answer_json(one, {"/a b/#.torrent"}), "\"/a b/#.torrent\"");
    EXPECT_EQ(dialog_answer_json(many, {"/a"}), "[\"/a\"]");
    EXPECT_EQ(dialog_answer_json(many, {"/a", "/b"}), "[\"/a\",\"/b\"]");
    EXPECT_EQ(unknown_command_json("Pause"), "\"command Pause not found\"");
}

TEST(HeldEvents, KeepOrderUpToTheLimit) {
    HeldEvents held;
    // hold refuses once MAX_HELD_EVENTS are kept rather than dropping older ones. take returns
    // them oldest first and empties the queue, so holding works again afterwards.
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

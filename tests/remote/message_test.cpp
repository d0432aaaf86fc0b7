// Phone messages: the written form, every accepted reading form, and the exact text of each
// refusal (the session task reports them as "bad message: ...").
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "remote/message.hpp"

namespace qf::remote {
namespace {

// Reads the text and, on success, writes it back, so each row expects the writer's normalized
// form. A failure keeps the reader's text after "error ".
std::string outcome(std::string_view text) {
    auto m = parse_message(text);
    return m ? "ok " + write_message(*m) : "error " + m.error();
}

struct Case {
    const char* input;
    const char* want;  // "ok <as written again>" or "error <reader text>"
};

// Streaming the input names the row that failed.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.input;
}

// The writer puts ts before body and the tag first in the body. A response result is an object
// with a single Ok or Err key. Quotes and newlines are escaped, while é is written as its raw
// UTF-8.
TEST(Message, WrittenFormsAreTheWireExamples) {
    Message pause{12, {Body::Request{7, {Command::Pause{3}}}}};
    EXPECT_EQ(write_message(pause), R"({"ts":12,"body":{"t":"request","id":7,"cmd":{"cmd":"pause","id":3}}})");
    Message done{13, {Body::Response{7, Reply{Reply::Done{}}}}};
    EXPECT_EQ(write_message(done), R"({"ts":13,"body":{"t":"response","id":7,"result":{"Ok":{"reply":"done"}}}})");
    // An Err result holds a plain string and is written as one.
    Message err{14, {Body::Response{8, std::string("no such torrent")}}};
    EXPECT_EQ(write_message(err), R"({"ts":14,"body":{"t":"response","id":8,"result":{"Err":"no such torrent"}}})");
    EXPECT_EQ(write_message({15, {Body::Unpair{}}}), R"({"ts":15,"body":{"t":"unpair"}})");
    EXPECT_EQ(write_message({1, {Body::Pair{"AB\"C", "Ph\none"}}}),
              R"({"ts":1,"body":{"t":"pair","code":"AB\"C","name":"Ph\none"}})");
    EXPECT_EQ(write_message({2, {Body::Paired{"Desk é"}}}), R"({"ts":2,"body":{"t":"paired","name":"Desk é"}})");
}

// Several forms are accepted: any key order; unknown keys at any depth, including a key that
// belongs to another body kind, such as code on unpair; ts up to the largest u64; an array form
// with ts and then the body as a tag followed by its fields in order; and white space around the
// message. Each reads back to the object form the writer gives.
TEST(Message, ReadsEveryAcceptedForm) {
    run({
        {R"({"body":{"t":"unpair"},"ts":5})", R"(ok {"ts":5,"body":{"t":"unpair"}})"},
        {R"({"ts":5,"body":{"id":9,"x":[1,{"y":null}],"cmd":{"cmd":"list"},"t":"request"}})",
         R"(ok {"ts":5,"body":{"t":"request","id":9,"cmd":{"cmd":"list"}}})"},
        {R"({"ts":5,"body":{"t":"unpair","code":1}})", R"(ok {"ts":5,"body":{"t":"unpair"}})"},
        {R"({"ts":5,"zz":{"a":[true,"\u00e9"]},"body":{"t":"unpair"}})", R"(ok {"ts":5,"body":{"t":"unpair"}})"},
        {R"({"ts":18446744073709551615,"body":{"t":"unpair"}})",
         R"(ok {"ts":18446744073709551615,"body":{"t":"unpair"}})"},
        {"[5,[\"unpair\"]]", R"(ok {"ts":5,"body":{"t":"unpair"}})"},
        {R"({"ts":5,"body":["pair","c","n"]})", R"(ok {"ts":5,"body":{"t":"pair","code":"c","name":"n"}})"},
        {R"([0,["response",1,{"Err":""}]])", R"(ok {"ts":0,"body":{"t":"response","id":1,"result":{"Err":""}}})"},
        {" \t\r\n{\"ts\":5,\"body\":{\"t\":\"unpair\"}} \r\n\t ", R"(ok {"ts":5,"body":{"t":"unpair"}})"},
    });
}

// Each refusal names the first fault with a line and a column. For faults at the end of an object
// the column is that of its closing brace, so "{}" gives 2 and {"ts":5} gives 8. A fraction, an
// exponent, minus zero or a value past the u64 maximum is read as floating point and refused, and
// a leading zero is not a number. Tags must match case exactly. The final vertical tab is not
// white space, so it is trailing at column 31, just past the 30-character message.
TEST(Message, RefusalsNameTheFirstFault) {
    run({
        {"", "error EOF while parsing a value at line 1 column 0"},
        {R"({"ts":5,"x":"abc,"body":{"t":"unpair"}})", "error expected `,` or `}` at line 1 column 19"},
        {R"({"ts":5,"x":"abc)", "error EOF while parsing a string at line 1 column 16"},
        {"{}", "error missing field `ts` at line 1 column 2"},
        {R"({"ts":5})", "error missing field `body` at line 1 column 8"},
        {R"({"ts":5,"ts":6,"body":{"t":"unpair"}})", "error duplicate field `ts` at line 1 column 12"},
        {R"({"ts":5.0,"body":{}})", "error invalid type: floating point `5.0`, expected u64 at line 1 column 9"},
        {R"({"ts":5e0,"body":{}})", "error invalid type: floating point `5.0`, expected u64 at line 1 column 9"},
        {R"({"ts":-5,"body":{}})", "error invalid value: integer `-5`, expected u64 at line 1 column 8"},
        {R"({"ts":-0,"body":{}})", "error invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
        {R"({"ts":"5","body":{}})", "error invalid type: string \"5\", expected u64 at line 1 column 9"},
        {R"({"ts":18446744073709551616,"body":{}})",
         "error invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 26"},
        {R"({"ts":05,"body":{}})", "error invalid number at line 1 column 8"},
        {R"({"ts":5,"body":{"t":"Pair"}})",
         "error unknown variant `Pair`, expected one of `pair`, `paired`, `request`, `response`, `unpair` at line 1 "
         "column 26"},
        {R"({"ts":5,"body":{"t":5}})", "error invalid type: integer `5`, expected variant identifier at line 1 column 21"},
        {R"({"ts":5,"body":{"code":"x"}})", "error missing field `t` at line 1 column 27"},
        {R"({"ts":5,"body":[]})", "error missing field `t` at line 1 column 17"},
        {R"({"ts":5,"body":{"t":"pair","name":"n"}})", "error missing field `code` at line 1 column 38"},
        {R"({"ts":5,"body":{"t":"pair","code":"c","name":"n","t":"pair"}})",
         "error duplicate field `t` at line 1 column 52"},
        {R"({"ts":5,"body":{"t":"paired","name":"a","name":"b"}})", "error duplicate field `name` at line 1 column 51"},
        {R"({"ts":5,"body":{"t":"request","cmd":{"cmd":"list"}}})", "error missing field `id` at line 1 column 51"},
        {R"({"ts":5,"body":{"t":"response","id":1}})", "error missing field `result` at line 1 column 38"},
        {R"({"ts":5,"body":{"t":"response","id":1,"result":{"Ok":{"reply":"done"},"Err":"x"}}})",
         "error invalid value: map, expected map with a single key at line 1 column 81"},
        {R"({"ts":5,"body":{"t":"response","id":1,"result":{}}})",
         "error invalid value: map, expected map with a single key at line 1 column 50"},
        {R"({"ts":5,"body":{"t":"response","id":1,"result":"Ok"}})",
         "error invalid type: string \"Ok\", expected enum Result at line 1 column 52"},
        {R"({"ts":5,"body":{"t":"response","id":1,"result":{"Maybe":1}}})",
         "error unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 59"},
        {R"({"ts":5,"body":{"t":"response","id":1,"result":{"Err":3}}})",
         "error invalid type: integer `3`, expected a string at line 1 column 57"},
        {"[5,[\"unpair\",1]]",
         "error invalid length 1, expected unit variant Body::unpair with 0 elements at line 1 column 15"},
        {R"({"ts":5,"body":["pair","c"]})",
         "error invalid length 1, expected struct variant Body::pair with 2 elements at line 1 column 27"},
        {"[5]", "error invalid length 1, expected struct Message with 2 elements at line 1 column 2"},
        {"[5,[\"unpair\"],1]", "error invalid length 3, expected struct Message with 2 elements at line 1 column 16"},
        {"\"x\"", "error invalid type: string \"x\", expected struct Message at line 1 column 3"},
        {"5", "error invalid type: integer `5`, expected struct Message at line 1 column 1"},
        {R"({"ts":5,"body":{"t":"unpair"}} x)", "error trailing characters at line 1 column 32"},
        {"{\"ts\":5,\n\"body\":{\"t\":\"unpair\"}}{}", "error trailing characters at line 2 column 23"},
        {"{\"ts\":5,\"body\":{\"t\":\"unpair\"}}\x0b", "error trailing characters at line 1 column 31"},
    });
}

TEST(Message, OutsideTextInErrorsIsEscapedAndCut) {
    // Such texts end up on standard error: no raw control characters, no unbounded quoting.
    const std::string tag = std::string("nope\\u0007\\u007f\\u0085\\u001b[2J") + std::string(100, 'x');
    const auto text = outcome(R"({"ts":5,"body":{"t":")" + tag + R"("}})");
    EXPECT_EQ(text, "error unknown variant `nope\\u0007\\u007f\\u0085\\u001b[2J" + std::string(52, 'x') +
                        "...`, expected one of `pair`, `paired`, `request`, `response`, `unpair` at line 1 column 153");
    const auto found = outcome(R"({"ts":"a\n\u009b`\\\"é)" + std::string(70, 'y') + R"(","body":1})");
    EXPECT_EQ(found, "error invalid type: string \"a\\n\\u009b`\\\\\\\"é" + std::string(55, 'y') +
                         "...\", expected u64 at line 1 column 94");
}

// 200 nested arrays under a skipped top-level key pass. The same nesting under a body key is
// refused, since body members are kept until the tag is read; 125 levels there still pass.
TEST(Message, NestingBeyondTheLimitIsRefusedOnlyWhereValuesAreKept) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // A top-level key that the message skips may nest as deep as it likes...
    EXPECT_EQ(outcome(R"({"ts":5,"x":)" + deep + R"(,"body":{"t":"unpair"}})"), R"(ok {"ts":5,"body":{"t":"unpair"}})");
    // ...but a body member is kept until the tag is known, so the limit applies there.
    auto r = outcome(R"({"ts":5,"body":{"x":)" + deep + R"(,"t":"unpair"}})");
    // Only the start of the error is checked, so the rest of its wording and its position are left
    // free.
    EXPECT_NE(r.find("error recursion limit exceeded"), std::string::npos) << r;
    const std::string ok_depth = std::string(125, '[') + std::string(125, ']');
    EXPECT_EQ(outcome(R"({"ts":5,"body":{"x":)" + ok_depth + R"(,"t":"unpair"}})"), R"(ok {"ts":5,"body":{"t":"unpair"}})");
}

TEST(Message, BadMessageErrorWrapsTheReaderText) {
    auto m = parse_message("{}");
    ASSERT_FALSE(m);
    // bad_message_error puts "bad message: " in front of the reader's text and keeps the rest
    // unchanged.
    EXPECT_EQ(bad_message_error(m.error()), "bad message: missing field `ts` at line 1 column 2");
}

// --- Commands ------------------------------------------------------------------------------------

std::string command_outcome(std::string_view cmd_json) {
    // Wraps the command in a request with ts 1 and id 2, so every column in the command table
    // counts the 43 characters of this prefix.
    return outcome(R"({"ts":1,"body":{"t":"request","id":2,"cmd":)" + std::string(cmd_json) + "}}");
}

// Commands are written with the cmd tag first and every field present. An absent path, magnet or
// torrent becomes null, and skip is written even when empty.
TEST(Command, WrittenForms) {
    auto text = [](Command::Alternative c) { return json::to_json(Command{std::move(c)}); };
    EXPECT_EQ(text(Command::List{}), R"({"cmd":"list"})");
    EXPECT_EQ(text(Command::Pause{3}), R"({"cmd":"pause","id":3})");
    EXPECT_EQ(text(Command::Resume{18446744073709551615u}), R"({"cmd":"resume","id":18446744073709551615})");
    EXPECT_EQ(text(Command::Remove{3, true}), R"({"cmd":"remove","id":3,"delete_files":true})");
    EXPECT_EQ(text(Command::BrowseFolders{}), R"({"cmd":"browse_folders","path":null})");
    EXPECT_EQ(text(Command::AddTorrent{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", std::nullopt,
                                       "D:\\Downloads", {1, 4}}),
              R"({"cmd":"add_torrent","magnet":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567",)"
              R"("torrent":null,"folder":"D:\\Downloads","skip":[1,4]})");
    EXPECT_EQ(text(Command::AddTorrent{std::nullopt, "AAAA", "", {}}),
              R"({"cmd":"add_torrent","magnet":null,"torrent":"AAAA","folder":"","skip":[]})");
}

// The tag may be a name or an index into the variant list: 1 reads as list, 2 as pause, 4 as
// remove and 5 as browse_folders, while 6 is refused as past the six variants. Unknown keys are
// skipped even when repeated, but a repeated known key is refused. magnet, torrent and path may be
// left out and read as null; folder and skip must be present. In the array form, [4,3,false] is
// remove with id 3. skip keeps duplicates and their order.
TEST(Command, Reading) {
    const std::string pre = R"(ok {"ts":1,"body":{"t":"request","id":2,"cmd":)";
    const std::string at = R"( at line 1 column )";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"cmd":"list","id":1,"folder":null,"x":[{}]})", pre + R"({"cmd":"list"}}})"},
        {R"({"cmd":"add_torrent","folder":"f","skip":[]})",
         pre + R"({"cmd":"add_torrent","magnet":null,"torrent":null,"folder":"f","skip":[]}}})"},
        {R"({"cmd":"add_torrent","magnet":"m","torrent":"t","folder":"f","skip":[3,3,0]})",
         pre + R"({"cmd":"add_torrent","magnet":"m","torrent":"t","folder":"f","skip":[3,3,0]}}})"},
        {R"({"cmd":"browse_folders"})", pre + R"({"cmd":"browse_folders","path":null}}})"},
        {R"({"cmd":"browse_folders","path":null})", pre + R"({"cmd":"browse_folders","path":null}}})"},
        {R"({"id":18446744073709551615,"cmd":"pause"})", pre + R"({"cmd":"pause","id":18446744073709551615}}})"},
        {R"({"cmd":1})", pre + R"({"cmd":"list"}}})"},
        {R"({"cmd":5,"path":"p"})", pre + R"({"cmd":"browse_folders","path":"p"}}})"},
        {R"({"id":3,"cmd":2,"zz":1,"zz":2})", pre + R"({"cmd":"pause","id":3}}})"},
        {R"(["pause",4])", pre + R"({"cmd":"pause","id":4}}})"},
        {R"(["browse_folders",null])", pre + R"({"cmd":"browse_folders","path":null}}})"},
        {R"(["add_torrent",null,"t","f",[1]])", pre + R"({"cmd":"add_torrent","magnet":null,"torrent":"t","folder":"f","skip":[1]}}})"},
        {R"([4,3,false])", pre + R"({"cmd":"remove","id":3,"delete_files":false}}})"},
        {R"("list")", "error invalid type: string \"list\", expected internally tagged enum Command" + at + "50"},
        {R"({"id":1})", "error missing field `cmd`" + at + "52"},
        {R"([])", "error missing field `cmd`" + at + "46"},
        {R"({"cmd":"list","cmd":"list"})", "error duplicate field `cmd`" + at + "71"},
        {R"({"cmd":"LIST"})",
         "error unknown variant `LIST`, expected one of `add_torrent`, `list`, `pause`, `resume`, `remove`, "
         "`browse_folders`" + at + "58"},
        {R"({"cmd":"List"})",
         "error unknown variant `List`, expected one of `add_torrent`, `list`, `pause`, `resume`, `remove`, "
         "`browse_folders`" + at + "58"},
        {R"({"cmd":6})", "error invalid value: integer `6`, expected variant index 0 <= i < 6" + at + "53"},
        {R"({"cmd":-1})", "error invalid type: integer `-1`, expected variant identifier" + at + "54"},
        {R"({"cmd":1.0})", "error invalid type: floating point `1.0`, expected variant identifier" + at + "55"},
        {R"({"cmd":null})", "error invalid type: null, expected variant identifier" + at + "56"},
        {R"({"cmd":["list"]})", "error invalid type: sequence, expected variant identifier" + at + "60"},
        {R"({"cmd":"add_torrent","skip":[]})", "error missing field `folder`" + at + "75"},
        {R"({"cmd":"add_torrent"})", "error missing field `folder`" + at + "65"},
        {R"({"cmd":"add_torrent","folder":null,"skip":[]})", "error invalid type: null, expected a string" + at + "89"},
        {R"({"cmd":"add_torrent","folder":"f"})", "error missing field `skip`" + at + "78"},
        {R"({"cmd":"add_torrent","folder":"f","skip":null})", "error invalid type: null, expected a sequence" + at + "90"},
        {R"({"cmd":"add_torrent","folder":"f","skip":[1,-1]})", "error invalid value: integer `-1`, expected u64" + at + "92"},
        {R"({"cmd":"add_torrent","folder":"f","skip":[1.0]})", "error invalid type: floating point `1.0`, expected u64" + at + "91"},
        {R"({"cmd":"add_torrent","folder":"f","skip":[],"magnet":5})", "error invalid type: integer `5`, expected a string" + at + "99"},
        {R"({"cmd":"add_torrent","magnet":null,"magnet":"m","folder":"f","skip":[]})", "error duplicate field `magnet`" + at + "115"},
        {R"({"cmd":"remove","id":3})", "error missing field `delete_files`" + at + "67"},
        {R"({"cmd":"remove","delete_files":true})", "error missing field `id`" + at + "80"},
        {R"({"cmd":"remove","id":3,"delete_files":0})", "error invalid type: integer `0`, expected a boolean" + at + "84"},
        {R"({"cmd":"remove","id":3,"delete_files":"true"})", "error invalid type: string \"true\", expected a boolean" + at + "89"},
        {R"({"cmd":"pause","id":-7})", "error invalid value: integer `-7`, expected u64" + at + "67"},
        {R"({"cmd":"pause","id":7.0})", "error invalid type: floating point `7.0`, expected u64" + at + "68"},
        {R"({"cmd":"pause","id":7e0})", "error invalid type: floating point `7.0`, expected u64" + at + "68"},
        {R"({"cmd":"pause","id":"7"})", "error invalid type: string \"7\", expected u64" + at + "68"},
        {R"({"cmd":"pause","id":18446744073709551616})",
         "error invalid type: floating point `1.8446744073709552e+19`, expected u64" + at + "85"},
        {R"({"cmd":"browse_folders","path":null,"path":"x"})", "error duplicate field `path`" + at + "91"},
        {R"({"cmd":"browse_folders","path":1})", "error invalid type: integer `1`, expected a string" + at + "77"},
        {R"(["remove",3])", "error invalid length 1, expected struct variant Command::remove with 2 elements" + at + "56"},
        {R"(["browse_folders"])",
         "error invalid length 0, expected struct variant Command::browse_folders with 1 element" + at + "62"},
        {R"(["list",1])", "error invalid length 1, expected unit variant Command::list with 0 elements" + at + "54"},
        {R"(["add_torrent",null,null,"f"])",
         "error invalid length 3, expected struct variant Command::add_torrent with 4 elements" + at + "73"},
        {R"(["add_torrent",null,null,"f",[],1])",
         "error invalid length 5, expected struct variant Command::add_torrent with 4 elements" + at + "78"},
    };
    // The command text is streamed so that a failure shows which row it came from.
    for (const auto& [cmd, want] : cases) EXPECT_EQ(command_outcome(cmd), want) << cmd;
}

// --- Replies -------------------------------------------------------------------------------------

TEST(Reply, WrittenForms) {
    // Doubles are always written with a fraction or an exponent, as in 12.5, 0.0, 100.0, 1e+16 and
    // 2.5e-7. Integer fields such as size and eta have neither.
    auto text = [](Reply::Alternative r) { return json::to_json(Reply{std::move(r)}); };
    EXPECT_EQ(text(Reply::Done{}), R"({"reply":"done"})");
    EXPECT_EQ(text(Reply::Added{12, "Example", false}), R"({"reply":"added","id":12,"name":"Example","started":false})");
    EXPECT_EQ(text(Reply::Folders{std::nullopt, {"D:\\Downloads"}}), R"({"reply":"folders","path":null,"dirs":["D:\\Downloads"]})");
    EXPECT_EQ(text(Reply::Folders{"/d", {}}), R"({"reply":"folders","path":"/d","dirs":[]})");
    EXPECT_EQ(text(Reply::List{}), R"({"reply":"list","torrents":[]})");
    EXPECT_EQ(text(Reply::List{{RemoteTorrent{3, "Example", "downloading", 12.5, 734003200, 524288.0, 0.0, 1201,
                                              "D:\\Downloads"}}}),
              R"({"reply":"list","torrents":[{"id":3,"name":"Example","status":"downloading","progress":12.5,)"
              R"("size":734003200,"dl_speed":524288.0,"ul_speed":0.0,"eta":1201,"save_path":"D:\\Downloads"}]})");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN or infinite double is written as null, as is an absent size or eta.
    EXPECT_EQ(text(Reply::List{{RemoteTorrent{0, "", "error", nan, std::nullopt, inf, -inf, std::nullopt, ""},
                                RemoteTorrent{1, "a", "seeding", 100.0, 0, 1e16, 2.5e-7, 0, "é"}}}),
              R"({"reply":"list","torrents":[{"id":0,"name":"","status":"error","progress":null,"size":null,)"
              R"("dl_speed":null,"ul_speed":null,"eta":null,"save_path":""},{"id":1,"name":"a","status":"seeding",)"
              R"("progress":100.0,"size":0,"dl_speed":1e+16,"ul_speed":2.5e-7,"eta":0,"save_path":"é"}]})");
}

// Wraps the reply as the Ok result of response 2. On success it strips the written prefix and the
// last three characters, the braces closing result, body and message, so only the reply shows as
// written. Errors pass through whole.
std::string reply_outcome(std::string_view reply_json) {
    auto r = outcome(R"({"ts":1,"body":{"t":"response","id":2,"result":{"Ok":)" + std::string(reply_json) + "}}}");
    const std::string pre = R"(ok {"ts":1,"body":{"t":"response","id":2,"result":{"Ok":)";
    if (r.starts_with(pre)) return "ok " + r.substr(pre.size(), r.size() - pre.size() - 3);
    return r;
}

// The shared row leaves out size and eta, which read as null. It gives progress and dl_speed as
// integers, which read as 50.0 and 0.0. Reply tags also take an index, with 1 for list and 4
// refused past the four variants. A torrent in array form needs all nine fields in order. An
// explicit null for progress is refused because it must be a double.
TEST(Reply, Reading) {
    const std::string at = " at line 1 column ";
    const std::string row = R"("id":1,"name":"n","status":"odd","progress":50,"dl_speed":0,"ul_speed":1.5,"save_path":"p")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name":"x","reply":"added","id":1,"started":true,"extra":5})",
         R"(ok {"reply":"added","id":1,"name":"x","started":true})"},
        {R"({"reply":1,"torrents":[]})", R"(ok {"reply":"list","torrents":[]})"},
        {R"({"reply":"folders","dirs":[]})", R"(ok {"reply":"folders","path":null,"dirs":[]})"},
        {R"({"reply":"done","x":1})", R"(ok {"reply":"done"})"},
        {R"(["done"])", R"(ok {"reply":"done"})"},
        {R"(["folders",null,["a"]])", R"(ok {"reply":"folders","path":null,"dirs":["a"]})"},
        {R"({"reply":"list","torrents":[{)" + row + R"(}]})",
         R"(ok {"reply":"list","torrents":[{"id":1,"name":"n","status":"odd","progress":50.0,"size":null,)"
         R"("dl_speed":0.0,"ul_speed":1.5,"eta":null,"save_path":"p"}]})"},
        {R"({"reply":"list","torrents":[[1,"n","s",-2,7,1e300,0.00025,9,"p"]]})",
         R"(ok {"reply":"list","torrents":[{"id":1,"name":"n","status":"s","progress":-2.0,"size":7,)"
         R"("dl_speed":1e+300,"ul_speed":0.00025,"eta":9,"save_path":"p"}]})"},
        {R"({"reply":"Added"})", "error unknown variant `Added`, expected one of `added`, `list`, `done`, `folders`" + at + "72"},
        {R"({"reply":4})", "error invalid value: integer `4`, expected variant index 0 <= i < 4" + at + "66"},
        {R"({"x":1})", "error missing field `reply`" + at + "62"},
        {R"([])", "error missing field `reply`" + at + "57"},
        {R"({"reply":"done","reply":"done"})", "error duplicate field `reply`" + at + "86"},
        {R"({"reply":"folders","path":"x"})", "error missing field `dirs`" + at + "85"},
        {R"({"reply":"added","id":1,"name":"x"})", "error missing field `started`" + at + "90"},
        {R"({"reply":"added","id":1,"id":1,"name":"x","started":true})", "error duplicate field `id`" + at + "112"},
        {R"(["done",1])", "error invalid length 1, expected unit variant Reply::done with 0 elements" + at + "65"},
        {R"(["folders",null])", "error invalid length 1, expected struct variant Reply::folders with 2 elements" + at + "71"},
        {R"("done")", "error invalid type: string \"done\", expected internally tagged enum Reply" + at + "61"},
        {R"({"reply":"list","torrents":[{)" + row + R"(,"progress":null}]})", "error duplicate field `progress`" + at + "193"},
        {R"({"reply":"list","torrents":[{"id":1,"name":"n","status":"x","progress":null,"dl_speed":0,"ul_speed":0,"save_path":"p"}]})",
         "error invalid type: null, expected f64" + at + "175"},
        {R"({"reply":"list","torrents":[{)" + row + R"(,"size":-1}]})", "error invalid value: integer `-1`, expected u64" + at + "187"},
        {R"({"reply":"list","torrents":[[1,"n","s",1,7,1,1,null]]})",
         "error invalid length 8, expected struct RemoteTorrent with 9 elements" + at + "109"},
        {R"({"reply":"list","torrents":[5]})", "error invalid type: integer `5`, expected struct RemoteTorrent" + at + "86"},
        {R"({"reply":"list","torrents":{}})", "error invalid type: map, expected a sequence" + at + "85"},
    };
    for (const auto& [reply, want] : cases) EXPECT_EQ(reply_outcome(reply), want) << reply;
}

// Each message is written, read back by both readers and compared with the original. The values
// reach number edges such as 5e-324, the smallest positive double, along with 0.1 + 0.2, 1e22,
// -0.0 and the largest u64. The name holds control characters, quotes, a backslash and a character
// outside the basic plane.
TEST(Message, WrittenMessagesReadBackTheSame) {
    const double tiny = 5e-324;
    const std::vector<Message> messages = {
        {0, {Body::Pair{"ABCD2345", "Phone \"7\" \\ \n\t\x01 é 😀"}}},
        {1, {Body::Paired{""}}},
        {2, {Body::Request{3, {Command::AddTorrent{"m", "t", "/x", {0, 18446744073709551615u}}}}}},
        {3, {Body::Request{4, {Command::BrowseFolders{"C:\\"}}}}},
        {4, {Body::Response{5, Reply{Reply::List{{RemoteTorrent{1, "n", "queued", 0.1 + 0.2, 5, tiny, 1e22, 7, "/"}}}}}}},
        {5, {Body::Response{6, Reply{Reply::Folders{"/a/", {"/a/b", "/a/c"}}}}}},
        {6, {Body::Response{7, std::string("nope\x7f")}}},
        {7, {Body::Request{8, {Command::AddTorrent{std::nullopt, std::nullopt, "", {}}}}}},
        {8, {Body::Request{9, {Command::List{}}}}},
        {9, {Body::Request{10, {Command::Pause{0}}}}},
        {10, {Body::Request{11, {Command::Resume{12}}}}},
        {11, {Body::Request{12, {Command::Remove{13, true}}}}},
        {12, {Body::Request{13, {Command::BrowseFolders{}}}}},
        {13, {Body::Response{14, Reply{Reply::Added{15, "x", false}}}}},
        {14, {Body::Response{15, Reply{Reply::Done{}}}}},
        {15, {Body::Response{16, Reply{Reply::List{}}}}},
        {16, {Body::Response{17, Reply{Reply::List{{RemoteTorrent{1, "", "paused", -0.0, {}, 0, 2.5e-7, {}, ""},
                                                   RemoteTorrent{2, "b", "error", 100, 0, 1e16, 3, 0, "c"}}}}}}},
        {17, {Body::Response{18, Reply{Reply::Folders{std::nullopt, {}}}}}},
        {18446744073709551615u, {Body::Unpair{}}},
    };
    for (const auto& m : messages) {
        const std::string text = write_message(m);
        auto back = parse_message(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m) << text;
        // The writer's form is the fast reader's: the usual messages never take the general reader.
        auto fast = read_message_fast(text);
        // ASSERT stops at a message the fast reader declined, before *fast would be read.
        ASSERT_TRUE(fast) << text;
        EXPECT_EQ(*fast, m) << text;
    }
}

// Every other form is left to the general reader, which reads it (or words the fault).
TEST(Message, DirectReaderLeavesOtherFormsToTheGeneralReader) {
    const std::string_view texts[] = {
        R"({ "ts":1,"body":{"t":"unpair"}})",                        // white space inside
        R"({"body":{"t":"unpair"},"ts":1})",                         // another key order
        R"({"ts":1,"body":{"t":"paired","name":"\ud83d\ude00"}})",   // a surrogate pair
        R"({"ts":1,"body":{"t":"request","id":1,"cmd":{"cmd":1}}})", // a position for the tag
        R"([1,{"t":"unpair"}])",                                     // the array form
        R"({"ts":1,"body":{"t":"unpair","x":0}})",                   // an unknown key
        R"({"ts":1,"body":{"t":"response","id":1,"result":{"Ok":{"reply":"list","torrents":[)"
        R"({"id":1,"name":"n","status":"s","progress":5,"size":null,"dl_speed":0.0,"ul_speed":0.0,"eta":null,)"
        R"("save_path":"/"}]}}}})",                                  // an integer for a double
        R"({"ts":01,"body":{"t":"unpair"}})",                        // faults of every kind
        R"({"ts":1,"body":{"t":"unpair"}} x)",
        R"({"ts":1.0,"body":{"t":"unpair"}})",
        "{\"ts\":1,\"body\":{\"t\":\"paired\",\"name\":\"\xff\"}}",
    };
    // For each text the fast reader declines, parse_message must give exactly what the general
    // reader from_json<Message> gives: the same message when both read it, or the same error text.
    for (const std::string_view text : texts) {
        EXPECT_FALSE(read_message_fast(text)) << text;
        auto general = json::from_json<Message>(text);
        auto read = parse_message(text);
        // ASSERT keeps the lines below from reading a failed result when only one reader accepted
        // the text.
        ASSERT_EQ(read.ok(), general.ok()) << text;
        if (read) EXPECT_EQ(*read, *general) << text;
        else EXPECT_EQ(read.error(), general.error()) << text;
    }
}

}  // namespace
}  // namespace qf::remote

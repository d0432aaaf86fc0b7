// Relay messages: the written form byte for byte, every accepted reading form and the refusals,
// with or without the place in the frame as the caller reports them.
#include <gtest/gtest.h>

#include <string>

#include "remote/wire.hpp"
#include "tests/support/heap_count.hpp"

namespace qf::remote {
namespace {

// Folds a parse into one comparable string. A successful read is written back out, so each case
// checks both the reader and the writer. A refusal gives the reader's error text after "error ".
std::string wire_outcome(std::string_view text) {
    auto w = deserialize_wire(text);
    return w ? "ok " + serialize_wire(*w) : "error " + w.error();
}

// Each variant writes its members in a fixed order after the tag, with no spaces. An empty key
// list still writes [].
TEST(Wire, WritesCompactObjectsWithTheTagFirst) {
    EXPECT_EQ(serialize_wire(wire::Auth{"ab", "cd"}), R"({"t":"auth","key":"ab","sig":"cd"})");
    EXPECT_EQ(serialize_wire(wire::Send{"k", "AA=="}), R"({"t":"send","to":"k","blob":"AA=="})");
    EXPECT_EQ(serialize_wire(wire::Ready{}), R"({"t":"ready"})");
    EXPECT_EQ(serialize_wire(wire::Presence{}), R"({"t":"presence","keys":[]})");
    EXPECT_EQ(serialize_wire(wire::Online{{"a", "b"}}), R"({"t":"online","keys":["a","b"]})");
    EXPECT_EQ(serialize_wire(wire::Sent{"x", true}), R"({"t":"sent","to":"x","queued":true})");
    EXPECT_EQ(serialize_wire(wire::Error{"q\"\\/\x7f\b\t\n\f\r\x01\x1f é"}),
              "{\"t\":\"error\",\"msg\":\"q\\\"\\\\/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f é\"}");
    EXPECT_EQ(serialize_wire(wire::Challenge{"00ff"}), R"({"t":"challenge","nonce":"00ff"})");
    EXPECT_EQ(serialize_wire(wire::Msg{"f", "b"}), R"({"t":"msg","from":"f","blob":"b"})");
}

// The array form lists the tag, then each field in order, so ["send","a","b"] reads as to=a,
// blob=b. Its length must match the variant's field count exactly.
TEST(Wire, ReadsAndRefuses) {
    const std::string tags =
        "one of `challenge`, `auth`, `ready`, `send`, `msg`, `sent`, `presence`, `online`, `error`";
    struct Case {
        std::string input;
        std::string want;  // "ok <as written again>" or "error <reader text>"
    };
    // Positions are one-based and point at the last character read. In {"t":"READY"} the closing
    // quote of the tag is column 12, and in {"t":"Send"} it is column 11.
    const Case cases[] = {
        // Tag anywhere; unknown members ignored, repeated or belonging to another variant.
        {R"({"blob":"b","from":"f","t":"msg"})", R"(ok {"t":"msg","from":"f","blob":"b"})"},
        {R"({"t":"msg","from":"f","x":1,"x":[{}],"queued":true,"blob":"b"})", R"(ok {"t":"msg","from":"f","blob":"b"})"},
        {R"({"t":"ready","nonce":"1","t2":null})", R"(ok {"t":"ready"})"},
        {R"(["send","a","b"])", R"(ok {"t":"send","to":"a","blob":"b"})"},
        {R"(["ready"])", R"(ok {"t":"ready"})"},
        {R"({"t":"presence","keys":[]})", R"(ok {"t":"presence","keys":[]})"},
        {" \r\n\t{\"t\":\"error\",\"msg\":\"\"} \n", R"(ok {"t":"error","msg":""})"},
        {R"({"t":"sent","to":"\u00e9","queued":false})", R"(ok {"t":"sent","to":"é","queued":false})"},
        // Tag faults carry their place.
        {R"({"t":"Send","to":"a","blob":"b"})", "error unknown variant `Send`, expected " + tags + " at line 1 column 11"},
        {R"({"t":"READY"})", "error unknown variant `READY`, expected " + tags + " at line 1 column 12"},
        {R"({"t":3})", "error invalid type: integer `3`, expected variant identifier at line 1 column 6"},
        {R"({"t":"ready","t":"ready"})", "error duplicate field `t` at line 1 column 16"},
        {R"({"from":"f","blob":"b"})", "error missing field `t` at line 1 column 23"},
        {"[]", "error missing field `t` at line 1 column 2"},
        {"\"ready\"", "error invalid type: string \"ready\", expected internally tagged enum Wire at line 1 column 7"},
        {"null", "error invalid type: null, expected internally tagged enum Wire at line 1 column 4"},
        {R"({"t":"ready"}{"t":"ready"})", "error trailing characters at line 1 column 14"},
        {R"({"t":"ready")", "error EOF while parsing an object at line 1 column 12"},
        // Field faults carry none.
        {R"({"t":"msg","from":"f","from":"g","blob":"b"})", "error duplicate field `from`"},
        {R"({"t":"send","to":"a"})", "error missing field `blob`"},
        {R"({"t":"challenge","nonce":null})", "error invalid type: null, expected a string"},
        {R"({"t":"sent","to":"a","queued":"true"})", "error invalid type: string \"true\", expected a boolean"},
        {R"({"t":"online","keys":["a",1]})", "error invalid type: integer `1`, expected a string"},
        {R"(["send","a"])", "error invalid length 1, expected struct variant Wire::send with 2 elements"},
        {R"(["send","a","b","c"])", "error invalid length 3, expected struct variant Wire::send with 2 elements"},
        {R"(["ready",1])", "error invalid length 1, expected unit variant Wire::ready with 0 elements"},
    };
    // The input is streamed after a failure so that the failing case can be found among the many.
    for (const auto& c : cases) EXPECT_EQ(wire_outcome(c.input), c.want) << c.input;
}

// Both member orders are tried. A frame whose tag comes last is read before the tag is known, and
// the members skipped on that path must still count toward the depth.
TEST(Wire, NestingLimitCountsIgnoredMembers) {
    for (const bool tag_first : {true, false}) {
        auto nested = [&](int levels) {  // the frame's object is level 1
            // nested(3) gives "x":[[]], so the frame object plus two arrays makes three levels.
            // 127 levels is the deepest accepted, and 128 is refused.
            const std::string x = R"("x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']');
            return tag_first ? R"({"t":"ready",)" + x + "}" : "{" + x + R"(,"t":"ready"})";
        };
        EXPECT_EQ(wire_outcome(nested(127)), R"(ok {"t":"ready"})") << tag_first;
        auto deep = deserialize_wire(nested(128));
        ASSERT_FALSE(deep) << tag_first;
        // Only the prefix is compared, because the column where the limit is hit differs between
        // the two layouts.
        EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error();
    }
}

// A frame whose tag comes last is held until the tag is read; members that no variant reads are
// not kept meanwhile, so a large frame costs about its own size, not a tree of its values.
TEST(Wire, MembersNoVariantReadsAreNotKeptBeforeTheTag) {
    // The heap cannot be counted under some sanitizer builds, so the test is skipped there rather
    // than measured.
    if (!qf::test::HeapPeak::counting()) GTEST_SKIP() << "the heap is not counted under this sanitizer";
    std::string pad = "[";
    // 200,000 small values make a frame of roughly 400 KB. The object with a blob member sits
    // inside the padding and must not be taken for the frame's own blob.
    for (int i = 0; i < 200'000; ++i) pad += "0,";
    pad += "{\"blob\":\"not this one\"}]";
    struct Case {
        std::string frame;
        std::string want;
    };
    // Every case puts padding before the tag, so successes and each kind of refusal on the held
    // path must stay under the bound. The second case also puts padding after the tag.
    const std::vector<Case> cases = {
        {R"({"pad":)" + pad + R"(,"from":"f","blob":"b","t":"msg"})", R"(ok {"t":"msg","from":"f","blob":"b"})"},
        {R"({"from":"f","pad":)" + pad + R"(,"t":"msg","more":)" + pad + R"(,"blob":"b"})",
         R"(ok {"t":"msg","from":"f","blob":"b"})"},
        {R"({"pad":)" + pad + R"(,"t":"ready"})", R"(ok {"t":"ready"})"},
        {R"({"pad":)" + pad + R"(,"t":"nope"})", "error unknown variant"},
        {R"({"pad":)" + pad + R"(,"from":1,"blob":"b","t":"msg"})", "error invalid type"},
        {R"({"pad":)" + pad + R"(,"from":"f","from":"g","blob":"b","t":"msg"})", "error duplicate field `from`"},
    };
    for (const auto& c : cases) {
        const qf::test::HeapPeak heap;
        const std::string got = wire_outcome(c.frame);
        // Only the start of the text is compared, because refusals end with a position that
        // depends on the padding's length.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        // The frame itself is under a megabyte; a tree of its 200,000 values would take several.
        EXPECT_LT(heap.rise(), c.frame.size() / 8) << c.want;
    }
}

}  // namespace
}  // namespace qf::remote

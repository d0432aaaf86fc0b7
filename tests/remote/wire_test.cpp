// Relay messages: the written form byte for byte, every accepted reading form and the refusals,
// with or without the place in the frame as the caller reports them.
#include <gtest/gtest.h>

#include <string>

#include "remote/src/wire.hpp"

namespace qf::remote {
namespace {

std::string wire_outcome(std::string_view text) {
    auto w = deserialize_wire(text);
    return w ? "ok " + serialize_wire(*w) : "error " + w.error();
}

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

TEST(Wire, ReadsAndRefuses) {
    const std::string tags =
        "one of `challenge`, `auth`, `ready`, `send`, `msg`, `sent`, `presence`, `online`, `error`";
    struct Case {
        std::string input;
        std::string want;  // "ok <as written again>" or "error <reader text>"
    };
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
    for (const auto& c : cases) EXPECT_EQ(wire_outcome(c.input), c.want) << c.input;
}

TEST(Wire, NestingLimitCountsIgnoredMembers) {
    auto nested = [](int levels) {  // the frame's object is level 1
        return R"({"t":"ready","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(wire_outcome(nested(127)), R"(ok {"t":"ready"})");
    auto deep = deserialize_wire(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error();
}

}  // namespace
}  // namespace qf::remote

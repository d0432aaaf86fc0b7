/*
 * Converts relay messages to and from JSON text. Writing puts the tag from TAGS at the variant's
 * index first, then lets WireWriter add that alternative's fields. Reading goes the other way:
 * read_tagged finds the tag, empty_variant builds the matching alternative, the read_fields
 * overload for it fills its members, and the text must then be finished.
 */
#include "remote/wire.hpp"

#include <array>
#include <utility>

#include "common/json_read.hpp"
#include "common/json_write.hpp"

namespace qf::remote {

namespace {

// Indexed by Wire::index(), so the order must match the variant's alternatives exactly: index 3 is
// Send, written as "send".
constexpr std::array<std::string_view, 9> TAGS = {"challenge", "auth",   "ready",  "send", "msg",
                                                   "sent",      "presence", "online", "error"};

// Every key that a variant below reads.
constexpr std::array<std::string_view, 9> FIELD_KEYS = {"nonce", "key", "sig", "to", "blob",
                                                        "from",  "queued", "keys", "msg"};

// One overload per alternative, each writing that alternative's fields after "t" in their declared
// order; Ready writes none.
struct WireWriter {
    json::Writer& w;
    void operator()(const wire::Challenge& m) { w.field("nonce", m.nonce); }
    void operator()(const wire::Auth& m) { w.field("key", m.key).field("sig", m.sig); }
    void operator()(const wire::Ready&) {}
    void operator()(const wire::Send& m) { w.field("to", m.to).field("blob", m.blob); }
    void operator()(const wire::Msg& m) { w.field("from", m.from).field("blob", m.blob); }
    void operator()(const wire::Sent& m) { w.field("to", m.to).field("queued", m.queued); }
    void operator()(const wire::Presence& m) { w.field("keys", m.keys); }
    void operator()(const wire::Online& m) { w.field("keys", m.keys); }
    void operator()(const wire::Error& m) { w.field("msg", m.msg); }
};

using json::Tagged;
// Each overload names the expected shape for error texts and binds each JSON key to the member it
// fills.
Result<void> read_fields(const Tagged& t, wire::Challenge& m) {
    return t.fields("struct variant Wire::challenge", {{"nonce", m.nonce}});
}
Result<void> read_fields(const Tagged& t, wire::Auth& m) {
    return t.fields("struct variant Wire::auth", {{"key", m.key}, {"sig", m.sig}});
}
Result<void> read_fields(const Tagged& t, wire::Ready&) { return t.fields("unit variant Wire::ready", {}); }
Result<void> read_fields(const Tagged& t, wire::Send& m) {
    return t.fields("struct variant Wire::send", {{"to", m.to}, {"blob", m.blob}});
}
Result<void> read_fields(const Tagged& t, wire::Msg& m) {
    return t.fields("struct variant Wire::msg", {{"from", m.from}, {"blob", m.blob}});
}
Result<void> read_fields(const Tagged& t, wire::Sent& m) {
    return t.fields("struct variant Wire::sent", {{"to", m.to}, {"queued", m.queued}});
}
Result<void> read_fields(const Tagged& t, wire::Presence& m) {
    return t.fields("struct variant Wire::presence", {{"keys", m.keys}});
}
Result<void> read_fields(const Tagged& t, wire::Online& m) {
    return t.fields("struct variant Wire::online", {{"keys", m.keys}});
}
Result<void> read_fields(const Tagged& t, wire::Error& m) {
    return t.fields("struct variant Wire::error", {{"msg", m.msg}});
}

// The variant at `index`, default-constructed.
template <std::size_t... I>
Wire empty_variant(std::size_t index, std::index_sequence<I...>) {
    // A table of one constructor per alternative, built once; the index is used without a bounds
    // check, so it must be below the variant count.
    static constexpr Wire (*make[])() = {[]() -> Wire { return Wire(std::in_place_index<I>); }...};
    return make[index]();
}

}  // namespace

std::string serialize_wire(const Wire& w) {
    json::Writer out;
    out.begin_object().field("t", TAGS[w.index()]);
    // For a Send with to "ab" and blob "Zg==" this yields {"t":"send","to":"ab","blob":"Zg=="}.
    std::visit(WireWriter{out}, w);
    out.end_object();
    return out.take();
}

Result<Wire> deserialize_wire(std::string_view text) {
    json::TextSource in(text);
    QF_TRY(const json::Tagged tagged, json::read_tagged(in, {"t", TAGS, "internally tagged enum Wire", false, FIELD_KEYS}));
    Wire out = empty_variant(tagged.index(), std::make_index_sequence<std::variant_size_v<Wire>>{});
    // Fields are read into the alternative whose tag was found; an error here returns before
    // in.finish() runs.
    QF_TRY_VOID(std::visit([&](auto& m) { return read_fields(tagged, m); }, out));
    QF_TRY_VOID(in.finish());
    return out;
}

}  // namespace qf::remote

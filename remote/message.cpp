/*
 * Turns Command, Reply, Body and Message values into JSON text and back, using the json layer's
 * tagged-object and record readers and its Writer. Each reader finds the variant from the tag's
 * position in a fixed list, emplaces that alternative and reads the fields straight into it. Each
 * writer emits a compact object with the tag first and the keys in one fixed order. parse_message
 * tries read_message_fast before the general reader, so the writers' key order and the fast
 * reader's literals must change together. append_message reserves room from text_size_hint before
 * writing, so a long list reply is usually written into room reserved once.
 */
#include "remote/message.hpp"

namespace qf::remote {

namespace {

using Outcome = std::variant<Reply, std::string>;

// Every variant writes its tag first, then its fields in declaration order.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// --- Command -------------------------------------------------------------------------------------

Result<void> read_command(json::Source& in, Command& out) {
    // The tags are in the order of Command::Alternative. For example, "pause" is at position 2, so
    // t.index() is 2 and Pause is emplaced.
    static constexpr std::string_view tags[] = {"add_torrent", "list", "pause", "resume", "remove", "browse_folders"};
    // The final true is left out of Body's read. It goes with the header's rule that Command and
    // Reply may be given by position instead of by tag.
    QF_TRY(auto t, json::read_tagged(in, {"cmd", tags, "internally tagged enum Command", true}));
    switch (t.index()) {
        case 0: {
            // The alternative is emplaced before its fields are read so that t.fields writes into
            // it. As a result, out has already switched to this alternative even when reading the
            // fields then fails.
            auto& v = out.v.emplace<Command::AddTorrent>();
            return t.fields("struct variant Command::add_torrent",
                            {{"magnet", v.magnet}, {"torrent", v.torrent}, {"folder", v.folder}, {"skip", v.skip}});
        }
        case 1:
            out.v.emplace<Command::List>();
            return t.fields("unit variant Command::list", {});
        case 2: {
            auto& v = out.v.emplace<Command::Pause>();
            return t.fields("struct variant Command::pause", {{"id", v.id}});
        }
        case 3: {
            auto& v = out.v.emplace<Command::Resume>();
            return t.fields("struct variant Command::resume", {{"id", v.id}});
        }
        case 4: {
            auto& v = out.v.emplace<Command::Remove>();
            return t.fields("struct variant Command::remove", {{"id", v.id}, {"delete_files", v.delete_files}});
        }
        // Position 5, "browse_folders", the last tag, lands here.
        default: {
            auto& v = out.v.emplace<Command::BrowseFolders>();
            return t.fields("struct variant Command::browse_folders", {{"path", v.path}});
        }
    }
}

// The keys are written in the order that read_message_fast matches literally. Text with the keys
// in another order still parses, but only through the slower general reader.
void write_command(json::Writer& w, const Command& c) {
    w.begin_object();
    std::visit(Overload{
                   [&](const Command::AddTorrent& a) {
                       w.field("cmd", "add_torrent").field("magnet", a.magnet).field("torrent", a.torrent);
                       w.field("folder", a.folder).field("skip", a.skip);
                   },
                   [&](const Command::List&) { w.field("cmd", "list"); },
                   [&](const Command::Pause& p) { w.field("cmd", "pause").field("id", p.id); },
                   [&](const Command::Resume& r) { w.field("cmd", "resume").field("id", r.id); },
                   [&](const Command::Remove& r) {
                       w.field("cmd", "remove").field("id", r.id).field("delete_files", r.delete_files);
                   },
                   [&](const Command::BrowseFolders& b) { w.field("cmd", "browse_folders").field("path", b.path); },
               },
               c.v);
    w.end_object();
}

// --- Reply ---------------------------------------------------------------------------------------

Result<void> read_remote_torrent(json::Source& in, RemoteTorrent& out) {
    // REMOTE_TORRENT_FIELDS is the one table behind this reader, write_json below and the fast
    // reader's read_row, so a key added there is read and written everywhere at once.
    return fields::read_object(in, {"struct RemoteTorrent"}, out, REMOTE_TORRENT_FIELDS);
}

Result<void> read_reply(json::Source& in, Reply& out) {
    // As with Command, the order matches Reply::Alternative, and position 3, "folders", falls to
    // the default.
    static constexpr std::string_view tags[] = {"added", "list", "done", "folders"};
    QF_TRY(auto t, json::read_tagged(in, {"reply", tags, "internally tagged enum Reply", true}));
    switch (t.index()) {
        case 0: {
            auto& v = out.v.emplace<Reply::Added>();
            return t.fields("struct variant Reply::added", {{"id", v.id}, {"name", v.name}, {"started", v.started}});
        }
        case 1: {
            auto& v = out.v.emplace<Reply::List>();
            return t.fields("struct variant Reply::list", {{"torrents", v.torrents}});
        }
        case 2:
            out.v.emplace<Reply::Done>();
            return t.fields("unit variant Reply::done", {});
        default: {
            auto& v = out.v.emplace<Reply::Folders>();
            return t.fields("struct variant Reply::folders", {{"path", v.path}, {"dirs", v.dirs}});
        }
    }
}

// Keys come out in REMOTE_TORRENT_FIELDS order, which is the order read_row in the fast reader
// expects.
void write_json(json::Writer& w, const RemoteTorrent& t) { fields::write_object(w, t, REMOTE_TORRENT_FIELDS); }

void write_reply(json::Writer& w, const Reply& r) {
    w.begin_object();
    std::visit(Overload{
                   [&](const Reply::Added& a) {
                       w.field("reply", "added").field("id", a.id).field("name", a.name).field("started", a.started);
                   },
                   [&](const Reply::List& l) { w.field("reply", "list").field("torrents", l.torrents); },
                   [&](const Reply::Done&) { w.field("reply", "done"); },
                   [&](const Reply::Folders& f) { w.field("reply", "folders").field("path", f.path).field("dirs", f.dirs); },
               },
               r.v);
    w.end_object();
}

// --- Body and Message ----------------------------------------------------------------------------

// {"Ok": reply} or {"Err": text}: exactly one key.
Result<void> read_json(json::Source& in, Outcome& out) {
    // Position 0 fills the Reply alternative of the outcome, and position 1 fills the error text.
    static constexpr std::string_view names[] = {"Ok", "Err"};
    QF_TRY(const std::size_t which, json::read_single_key(in, names, "enum Result"));
    if (which == 0) {
        QF_TRY_VOID(read_reply(in, out.emplace<0>()));
    } else {
        QF_TRY_VOID(json::read_json(in, out.emplace<1>()));
    }
    // Closes the one-key object after its value has been read.
    return json::end_single_key(in);
}

Result<void> read_json(json::Source& in, Body& out) {
    // Unlike the Command and Reply reads, no final true is passed here. Position 4, "unpair",
    // falls to the default.
    static constexpr std::string_view tags[] = {"pair", "paired", "request", "response", "unpair"};
    QF_TRY(auto t, json::read_tagged(in, {"t", tags, "internally tagged enum Body"}));
    switch (t.index()) {
        case 0: {
            auto& v = out.v.emplace<Body::Pair>();
            return t.fields("struct variant Body::pair", {{"code", v.code}, {"name", v.name}});
        }
        case 1: {
            auto& v = out.v.emplace<Body::Paired>();
            return t.fields("struct variant Body::paired", {{"name", v.name}});
        }
        case 2: {
            auto& v = out.v.emplace<Body::Request>();
            // cmd and result are read through the read_json hooks near the end of the file and
            // through the Outcome reader above.
            return t.fields("struct variant Body::request", {{"id", v.id}, {"cmd", v.cmd}});
        }
        case 3: {
            auto& v = out.v.emplace<Body::Response>();
            return t.fields("struct variant Body::response", {{"id", v.id}, {"result", v.result}});
        }
        default:
            out.v.emplace<Body::Unpair>();
            return t.fields("unit variant Body::unpair", {});
    }
}

void write_json(json::Writer& w, const Body& b) {
    w.begin_object();
    std::visit(Overload{
                   [&](const Body::Pair& p) { w.field("t", "pair").field("code", p.code).field("name", p.name); },
                   [&](const Body::Paired& p) { w.field("t", "paired").field("name", p.name); },
                   [&](const Body::Request& r) {
                       // The key is followed by the nested object that write_command writes as its
                       // value.
                       w.field("t", "request").field("id", r.id).key("cmd");
                       write_command(w, r.cmd);
                   },
                   [&](const Body::Response& r) {
                       // The result is itself a one-key object, Ok or Err, closed by the
                       // end_object after the branch. read_json for Outcome reads this shape back.
                       w.field("t", "response").field("id", r.id).key("result").begin_object();
                       if (const Reply* ok = std::get_if<Reply>(&r.result)) {
                           w.key("Ok");
                           write_reply(w, *ok);
                       } else {
                           w.field("Err", std::get<std::string>(r.result));
                       }
                       w.end_object();
                   },
                   [&](const Body::Unpair&) { w.field("t", "unpair"); },
               },
               b.v);
    w.end_object();
}

Result<void> read_json(json::Source& in, Message& out) {
    // body is read through read_json for Body.
    return json::read_record(in, {"struct Message"}, {{"ts", out.ts}, {"body", out.body}});
}

void write_json(json::Writer& w, const Message& m) {
    // ts is written before body, the order read_message_fast matches.
    w.begin_object().field("ts", m.ts).key("body");
    write_json(w, m.body);
    w.end_object();
}

// These forwarders let the JSON layer reach the named readers and writers by argument type, as
// when a Request's cmd or a list's torrents are read.
Result<void> read_json(json::Source& in, Command& out) { return read_command(in, out); }
Result<void> read_json(json::Source& in, Reply& out) { return read_reply(in, out); }
Result<void> read_json(json::Source& in, RemoteTorrent& out) { return read_remote_torrent(in, out); }
void write_json(json::Writer& w, const Command& c) { write_command(w, c); }
void write_json(json::Writer& w, const Reply& r) { write_reply(w, r); }

// Example: {"ts":1,"body":{"t":"unpair"}} is taken by the fast path. The same text with a space
// after a colon makes the fast path return nothing, and from_json then reads it and words any
// error.
Result<Message> parse_message(std::string_view bytes) {
    if (std::optional<Message> m = read_message_fast(bytes)) return std::move(*m);
    return json::from_json<Message>(bytes);
}

std::string bad_message_error(const std::string& reader_error) { return "bad message: " + reader_error; }

namespace {

// About the size of the text of `m`, at least that for contents without escapes: the strings'
// lengths plus the most that the keys, punctuation and numbers around them take. Room reserved
// but not written costs no memory that is ever touched.
std::size_t text_size_hint(const Message& m) {
    constexpr std::size_t NUMBER = 24;      // the longest integer or double text
    constexpr std::size_t ENVELOPE = 160;   // {"ts":…,"body":{"t":"response","id":…,"result":{"Ok":{…}}}}
    // ROW allows 96 bytes for a row's keys and punctuation plus six numbers: id, progress, size,
    // dl_speed, ul_speed and eta. Two rows named "a" with status "seeding" and a 10-byte save_path
    // give 160 + 2 × (240 + 1 + 7 + 10) = 676.
    constexpr std::size_t ROW = 96 + 6 * NUMBER;  // a torrent row's keys, punctuation and numbers
    std::size_t n = ENVELOPE;
    // An absent optional string adds nothing.
    auto text = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
    std::visit(Overload{
                   [&](const Body::Pair& p) { n += p.code.size() + p.name.size(); },
                   [&](const Body::Paired& p) { n += p.name.size(); },
                   [&](const Body::Request& r) {
                       if (const auto* a = std::get_if<Command::AddTorrent>(&r.cmd.v)) {
                           // Each skip position may take a full NUMBER of digits plus a comma.
                           // Pause, Resume, Remove and List add nothing beyond the envelope.
                           n += text(a->magnet) + text(a->torrent) + a->folder.size() + a->skip.size() * (NUMBER + 1);
                       } else if (const auto* b = std::get_if<Command::BrowseFolders>(&r.cmd.v)) {
                           n += text(b->path);
                       }
                   },
                   [&](const Body::Response& r) {
                       // An error reply counts only its text and stops there.
                       if (const auto* err = std::get_if<std::string>(&r.result)) {
                           n += err->size();
                           return;
                       }
                       const Reply& reply = std::get<Reply>(r.result);
                       if (const auto* l = std::get_if<Reply::List>(&reply.v)) {
                           for (const RemoteTorrent& t : l->torrents) {
                               n += ROW + t.name.size() + t.status.size() + t.save_path.size();
                           }
                       } else if (const auto* f = std::get_if<Reply::Folders>(&reply.v)) {
                           n += text(f->path);
                           // Each directory adds 3 bytes for its two quotes and a comma.
                           for (const std::string& d : f->dirs) n += d.size() + 3;
                       } else if (const auto* a = std::get_if<Reply::Added>(&reply.v)) {
                           n += a->name.size();
                       }
                   },
                   [&](const Body::Unpair&) {},
               },
               m.body.v);
    // The hint only sizes a reserve: a low hint means the string grows while being written, and a
    // high one leaves capacity unused.
    return n;
}

}  // namespace

void append_message(std::string& out, const Message& m) {
    // The room is reserved on top of what out already holds, so a non-empty buffer keeps its
    // contents and still has room for the message.
    out.reserve(out.size() + text_size_hint(m));
    // The string is moved into the Writer, which continues after its existing contents, and is
    // taken back at the end. Between the two, out is not to be read.
    json::Writer w(std::move(out));
    write_json(w, m);
    out = w.take();
}

std::string write_message(const Message& m) {
    // Starting from an empty string makes the result just the message's text.
    std::string out;
    append_message(out, m);
    return out;
}

}  // namespace qf::remote

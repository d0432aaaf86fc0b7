// The records as the page receives them, and the figures of get_state and get_details, read from
// engine torrents whose fields are set by hand under their locks.
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "core/driver.hpp"
#include "tests/core/commands_support.hpp"

namespace qf {
namespace {

using json::Value;
using test::CommandsTest;
using test::magnet_for;
using test::metainfo_of;
using test::TorrentBuilder;

// Byte counts in the large-figure tests are whole mebibytes, so a ratio such as 25 MiB over 10 MiB
// comes out exactly as 2.5.
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Fills every field except completed_on and last_peer_error, so the expected text shows both unset
// optionals written as null under their own keys rather than left out.
TEST(Records, KeysInOrderAndAbsentValuesAsNull) {
    TorrentDetails d;
    d.id = 7;
    d.name = "n";
    d.info_hash = "ab";
    d.save_path = "/s";
    d.size = 1;
    d.pieces = 2;
    d.piece_size = 3;
    d.have_pieces = 4;
    d.downloaded = 5;
    d.uploaded = 6;
    d.wasted = 7;
    d.ratio = 0.5;
    d.connections = 8;
    d.hash_failures = 9;
    d.added_on = 10;
    d.magnet = "m";
    // Tracker entry as url, status, peers, seeders, leechers; the leechers left as nullopt must
    // come out as null.
    d.trackers = {{"u", "working", 3, 12, std::nullopt}};
    // Peer entry as addr, client, flags, progress, dl_speed, ul_speed, downloaded, uploaded; a
    // progress of 1.0 and a speed of 0.0 keep their fraction digit in the text.
    d.peers = {{"1.2.3.4:5", "c", "dUuO", 1.0, 2.5, 0.0, 11, 12}};
    d.files = {{0, "n/a", 13, 0.25, false}};
    // Compared as one exact string, so reordering the serialised members of any of these records,
    // or dropping a trailing ".0", fails here.
    EXPECT_EQ(json::to_json(d),
              R"({"id":7,"name":"n","info_hash":"ab","save_path":"/s","size":1,"pieces":2,"piece_size":3,)"
              R"("have_pieces":4,"downloaded":5,"uploaded":6,"wasted":7,"ratio":0.5,"connections":8,)"
              R"("hash_failures":9,"added_on":10,"completed_on":null,"last_peer_error":null,"magnet":"m",)"
              R"("trackers":[{"url":"u","status":"working","peers":3,"seeders":12,"leechers":null}],)"
              R"("peers":[{"addr":"1.2.3.4:5","client":"c","flags":"dUuO","progress":1.0,"dl_speed":2.5,)"
              R"("ul_speed":0.0,"downloaded":11,"uploaded":12}],)"
              R"("files":[{"index":0,"path":"n/a","size":13,"progress":0.25,"wanted":false}]})");

    // A default row with only status and eta set: unset swarm counts are null, and plain zeros
    // stay 0 or 0.0 according to each member's type.
    StateSummary s;
    s.torrents.push_back({});
    s.torrents[0].status = "paused";
    s.torrents[0].eta = 60;
    s.listen_port = 6881;
    EXPECT_EQ(json::to_json(s),
              R"({"torrents":[{"id":0,"name":"","info_hash":"","size":0,"has_metadata":false,"progress":0.0,)"
              R"("status":"paused","error":null,"complete":false,"seeds":0,"peers":0,"swarm_seeds":null,)"
              R"("swarm_peers":null,"dl_speed":0.0,"ul_speed":0.0,"eta":60,"ratio":0.0,"downloaded":0,)"
              R"("uploaded":0,"category":"","added_on":0,"save_path":""}],"dl_speed":0.0,"ul_speed":0.0,)"
              R"("dl_limit":0,"ul_limit":0,"alt_enabled":false,"listen_port":6881,"dht_nodes":0,"revision":0})");

    // Positional aggregate: a nullopt size serialises as null and the empty file list as [].
    SourceInfo src{"n", "ab", std::nullopt, {}, true, 2, false, true, true};
    EXPECT_EQ(json::to_json(src),
              R"({"name":"n","info_hash":"ab","size":null,"files":[],"is_magnet":true,"trackers":2,)"
              R"("duplicate":false,"listed_without_metadata":true,"keeps_file_choices":true})");

    // Each phone pair becomes an object with key and name, in the order the pairs are given.
    RemoteStatus rs{true, false, "pc", {{"k", "phone"}}, "e"};
    EXPECT_EQ(json::to_json(rs),
              R"({"enabled":true,"connected":false,"pc_name":"pc","phones":[{"key":"k","name":"phone"}],)"
              R"("error":"e"})");
    EXPECT_EQ(json::to_json(PairingOffer{"l", "<svg/>"}), R"({"link":"l","svg":"<svg/>"})");
}

// A page's row with every field set to its own value: each key carries its own member, in order.
TEST(Records, TorrentRowWithEveryFieldSet) {
    // Every member has a distinct value, so a key written from the wrong member would show a
    // visibly wrong value in the expected text.
    const TorrentSummary r{1, "n", "ab", 2, true, 0.25, "seeding", "e", true, 3, 4, 5, 6, 7.5, 8.5, 9, 0.125, 10, 11,
                           "c", 12, "/s"};
    EXPECT_EQ(json::to_json(r),
              R"({"id":1,"name":"n","info_hash":"ab","size":2,"has_metadata":true,"progress":0.25,)"
              R"("status":"seeding","error":"e","complete":true,"seeds":3,"peers":4,"swarm_seeds":5,)"
              R"("swarm_peers":6,"dl_speed":7.5,"ul_speed":8.5,"eta":9,"ratio":0.125,"downloaded":10,)"
              R"("uploaded":11,"category":"c","added_on":12,"save_path":"/s"})");
}

// Names, paths, client names and tracker texts are written as valid UTF-8 whatever they hold, and
// numbers that are not finite as null: a record never fails and never breaks the page's reader.
TEST(Records, BrokenTextIsRepairedAndNonFiniteNumbersAreNull) {
    // Only broken fields are set; the rest keep their defaults and are not checked here.
    TorrentDetails d;
    d.name = "bad\xff";
    d.save_path = "/x/\xc3";
    d.ratio = INF;
    // The status holds three stray bytes, and the expected value shows one replacement per byte,
    // so a byte sequence that cannot be valid is not collapsed into a single replacement.
    d.trackers = {{"udp://t/\x80", "error \xed\xa0\x80", 0, std::nullopt, std::nullopt}};
    // A NaN progress and a negative infinite speed must both come out as null; the NaN upload
    // speed is set as well but is not read back.
    d.peers = {{"[::1]:1", "cl\xfe", "d", QUIET_NAN, -INF, QUIET_NAN, 0, 0}};
    d.files = {{0, "f\xe2\x82", 1, QUIET_NAN, true}};
    // The text is parsed back instead of compared, so the check is that the output is valid JSON
    // whose strings hold the repaired bytes.
    const std::string text = json::to_json(d);
    auto back = json::parse(text);
    ASSERT_TRUE(back) << back.error();
    // The cut sequence at the end of each text becomes one replacement character, and the bytes
    // before it are kept.
    EXPECT_EQ(*back->find("name"), Value("bad\xef\xbf\xbd"));
    EXPECT_EQ(*back->find("save_path"), Value("/x/\xef\xbf\xbd"));
    EXPECT_TRUE(back->find("ratio")->is_null());
    const Value& tracker = back->find("trackers")->get_if<json::Array>()->at(0);
    EXPECT_EQ(*tracker.find("url"), Value("udp://t/\xef\xbf\xbd"));
    EXPECT_EQ(*tracker.find("status"), Value("error \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"));
    const Value& peer = back->find("peers")->get_if<json::Array>()->at(0);
    EXPECT_EQ(*peer.find("client"), Value("cl\xef\xbf\xbd"));
    EXPECT_TRUE(peer.find("progress")->is_null());
    EXPECT_TRUE(peer.find("dl_speed")->is_null());
    const Value& file = back->find("files")->get_if<json::Array>()->at(0);
    EXPECT_EQ(*file.find("path"), Value("f\xef\xbf\xbd"));
    EXPECT_TRUE(file.find("progress")->is_null());
}

// The object form takes fields by name in any order, and the unknown "other" key is ignored rather
// than rejected.
TEST(Records, AddRequestFromObjectOrArray) {
    auto a = json::from_json<AddRequest>(
        R"({"category":"c","paused":true,"skip_files":[2,0],"save_path":"/s","source":"x","other":1})");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->source, "x");
    EXPECT_EQ(a->save_path, "/s");
    EXPECT_EQ(a->skip_files, (std::vector<std::uint64_t>{2, 0}));
    EXPECT_TRUE(a->paused);
    EXPECT_EQ(a->category, "c");
    // The array form is positional: source, save_path, skip_files, paused, category.
    auto b = json::from_json<AddRequest>(R"(["x","/s",[1],false,""])");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->skip_files, std::vector<std::uint64_t>{1});
    // A repeated key is an error, and the message points at the column of the second occurrence.
    EXPECT_EQ(json::from_json<AddRequest>(R"({"source":"x","source":"y"})").error(),
              "duplicate field `source` at line 1 column 22");
}

// Fixture for commands that read torrents; rows and details are fetched through the command layer,
// the same way the page gets them.
class StateCommandsTest : public CommandsTest {
  protected:
    // A paused torrent with metadata and no task, whose fields the test sets by hand.
    std::uint64_t paused_torrent(const TorrentBuilder& b) {
        // The insert must succeed; value() ends the test at once if it fails.
        return insert_torrent(state(), add_torrent_from_metainfo(engine_, metainfo_of(b), downloads()), std::nullopt,
                              "", 0, false)
            .value();
    }
    // Takes a fresh get_state answer on each call, so every row() sees the fields as they stand at
    // that moment.
    Value row(std::size_t i) { return ok_value("get_state").find("torrents")->get_if<json::Array>()->at(i); }
    Value details(std::uint64_t id) {
        return ok_value("get_details", R"({"id":)" + std::to_string(id) + "}");
    }
    // Looks up a key and records a failure if it is missing, but still returns a reference so
    // later checks in the test can run.
    static const Value& at(const Value& v, std::string_view key) {
        const Value* f = v.find(key);
        EXPECT_TRUE(f) << key;
        // A function-local static, so the fallback reference stays valid after the call returns.
        static const Value none;
        return f ? *f : none;
    }
};

// A fresh state has no torrents and no listen port (null), and its revision starts at 1.
TEST_F(StateCommandsTest, EmptyListAndTheLimitsInForce) {
    EXPECT_EQ(ok("get_state"), R"({"torrents":[],"dl_speed":0.0,"ul_speed":0.0,"dl_limit":0,"ul_limit":0,)"
                               R"("alt_enabled":false,"listen_port":null,"dht_nodes":0,"revision":1})");
    Settings s = settings_snapshot(state());
    s.dl_limit = 100;
    s.ul_limit = 50;
    s.alt_enabled = true;
    state().settings.set(s);
    // Setting the listen port alone is enough for get_state to report it in place of null.
    state().listen_port.set(51413);
    const Value v = ok_value("get_state");
    // With alt_enabled true the reported limits are not the 100 and 50 just set but other values
    // from the settings; so the answer shows the limits in force, not the base ones.
    EXPECT_EQ(at(v, "dl_limit"), Value(512));
    EXPECT_EQ(at(v, "ul_limit"), Value(64));
    EXPECT_EQ(at(v, "alt_enabled"), Value(true));
    EXPECT_EQ(at(v, "listen_port"), Value(51413));
    // Turning alt_enabled off again brings back the base limits of 100 and 50.
    s.alt_enabled = false;
    state().settings.set(s);
    EXPECT_EQ(at(ok_value("get_state"), "dl_limit"), Value(100));
    EXPECT_EQ(at(ok_value("get_state"), "ul_limit"), Value(50));
}

// Without metadata, the size, progress and piece figures are zero, and there is no eta to give.
TEST_F(StateCommandsTest, MagnetWithoutMetadata) {
    const auto id = paused_magnet("no metadata yet");
    // The test sets the status by hand; a row reports it as "metadata".
    with_torrent(id, [](Torrent& t) { t.status = TorrentStatus::FetchingMetadata; });
    const Value r = row(0);
    EXPECT_EQ(at(r, "name"), Value("no metadata yet"));
    // The info hash is the one the test magnet was built from, written in hex.
    EXPECT_EQ(at(r, "info_hash"), Value(info_hash_hex(sha1("magnet no metadata yet"))));
    EXPECT_EQ(at(r, "size"), Value(0));
    EXPECT_EQ(at(r, "has_metadata"), Value(false));
    EXPECT_EQ(at(r, "progress"), Value(0.0));
    EXPECT_EQ(at(r, "complete"), Value(false));
    EXPECT_EQ(at(r, "status"), Value("metadata"));
    EXPECT_TRUE(at(r, "eta").is_null());
    const Value d = details(id);
    // Details give zero for every piece and size figure while the metadata is missing, and an
    // empty file list.
    for (auto key : {"size", "pieces", "piece_size", "have_pieces", "wasted", "connections"}) {
        EXPECT_EQ(at(d, key), Value(0)) << key;
    }
    EXPECT_EQ(at(d, "files"), Value(json::Array{}));
    EXPECT_EQ(at(d, "magnet"), Value(magnet_for("no metadata yet")));
    // Only one torrent exists, so id 2 names nothing and gets a plain error text.
    EXPECT_EQ(error("get_details", R"({"id":2})"), "torrent not found");
}

// Rows come back in insertion order, which is why row(0), row(1) and row(2) match errored,
// queued_errored and paused.
TEST_F(StateCommandsTest, StatusWordsAndErrors) {
    const auto errored = paused_magnet("errored");
    const auto queued_errored = paused_magnet("queued errored");
    const auto paused = paused_magnet("paused");
    with_torrent(errored, [](Torrent& t) { t.status = TorrentStatus::failed("disk write failed: full"); });
    with_torrent(queued_errored, [](Torrent& t) { t.status = TorrentStatus::failed("check failed: x"); });
    // Queued is set on the entry while the torrent's status is still failed: queued wins, and the
    // error text is left out.
    with_entry(queued_errored, [](TorrentEntry& e) { e.queued = true; });
    // A failed status becomes "error", and its message goes in the separate error field.
    EXPECT_EQ(at(row(0), "status"), Value("error"));
    EXPECT_EQ(at(row(0), "error"), Value("disk write failed: full"));
    EXPECT_EQ(at(row(1), "status"), Value("queued"));
    EXPECT_TRUE(at(row(1), "error").is_null());
    EXPECT_EQ(at(row(2), "status"), Value("paused"));
    EXPECT_TRUE(at(row(2), "error").is_null());
    // Each status kind the test can set, paired with the word the row must show for it.
    const std::vector<std::pair<TorrentStatus::Kind, const char*>> words = {
        {TorrentStatus::FetchingMetadata, "metadata"},
        {TorrentStatus::Checking, "checking"},
        {TorrentStatus::Downloading, "downloading"},
        {TorrentStatus::Seeding, "seeding"},
        {TorrentStatus::Paused, "paused"},
    };
    for (const auto& [kind, word] : words) {
        // The structured binding is copied into its own capture, since the lambda needs the value
        // and not the binding name.
        with_torrent(paused, [kind = kind](Torrent& t) { t.status = kind; });
        EXPECT_EQ(at(row(2), "status"), Value(word));
    }
}

// A torrent in the middle of its download: every figure of its row and of its details.
TEST_F(StateCommandsTest, FiguresOfATorrentWithASwarm) {
    // Three files of 40, 0 and 24 bytes in 16-byte pieces: 64 bytes in 4 pieces, and the empty
    // file lies between the other two.
    const TorrentBuilder b = TorrentBuilder()
                                 .name("figures")
                                 .piece_length(16)
                                 .file({"a"}, 40)
                                 .file({"empty"}, 0)
                                 .file({"b"}, 24)
                                 .announce_list({{"http://t1/announce", "udp://t2:80"}});
    const auto id = paused_torrent(b);  // pieces 0-3: a is 0..2, b is 2..3
    with_entry(id, [](TorrentEntry& e) {
        e.category = "linux";
        e.added_on = 1700000000;
        e.completed_on = 1700000500;
    });
    with_torrent(id, [](Torrent& t) {
        t.status = TorrentStatus::Downloading;
        // The torrent is marked checked, since a row counts the had pieces only on checked data.
        t.checked = true;
        mark_piece_had(t, 0);
        mark_piece_had(t, 1);
        t.status = TorrentStatus::Downloading;
        // The verified count is set directly, not derived from the marked pieces, so the row's
        // downloaded figure and the ratio come from this number.
        t.verified = 10 * MIB;  // by hand, for the ratio
        t.uploaded = 25 * MIB;
        t.downloaded = 11 * MIB;
        t.hash_failures = 3;
        t.dl_rate = 16.0;
        t.ul_rate = 4.5;
        t.last_peer_error = "127.0.0.1:6881: connection refused";
        // Only the first tracker gets answers; the second keeps the defaults that give "not
        // contacted" and null counts.
        t.trackers[0].seeders = 12;
        t.trackers[0].leechers = 40;
        t.trackers[0].peers = 50;
        t.trackers[0].status = "working";
        // Builds a peer with only the fields the figures depend on: address, client, progress,
        // download rate and whether it is listed.
        auto peer = [&](std::string ip, std::uint16_t port, double progress, double dl, bool listed) {
            PeerEntry p;
            p.addr = SocketAddr(asio::ip::make_address(ip), port);
            p.client = "Client " + ip;
            p.progress = progress;
            p.dl_rate = dl;
            p.listed = listed;
            return p;
        };
        // Peers are keyed by address, so inserting twice at one address replaces the entry.
        auto add = [&](PeerEntry p) { t.peers.insert_or_assign(p.addr, std::move(p)); };
        add(peer("127.0.0.2", 1, 1.0, 5.0, true));   // a seed
        add(peer("127.0.0.3", 2, 0.5, 20.0, true));  // a peer, fastest
        PeerEntry unknown = peer("::1", 3, QUIET_NAN, 1.0, true);  // progress unknown: a peer
        unknown.am_interested = true;
        add(unknown);
        // Not listed, so it counts in connections but in neither the seeds nor the peers of the
        // row, and it is left out of the details' peer list.
        add(peer("127.0.0.4", 4, 1.0, 99.0, false));  // still connecting: nowhere
        PeerEntry flags = peer("127.0.0.5", 5, 0.25, 5.0, true);  // equal rate with the seed
        flags.peer_interested = true;
        flags.am_choking = false;
        add(flags);
    });

    const Value r = row(0);
    EXPECT_EQ(at(r, "id"), Value(id));
    EXPECT_EQ(at(r, "name"), Value("figures"));
    // 40 + 0 + 24 = 64 bytes.
    EXPECT_EQ(at(r, "size"), Value(64));
    EXPECT_EQ(at(r, "has_metadata"), Value(true));
    EXPECT_EQ(at(r, "progress"), Value(0.5));  // 32 of 64 wanted bytes
    EXPECT_EQ(at(r, "status"), Value("downloading"));
    EXPECT_EQ(at(r, "complete"), Value(false));
    // Of the four listed peers, only the one with progress 1.0 counts as a seed; the 0.5, 0.25 and
    // unknown ones are the three peers.
    EXPECT_EQ(at(r, "seeds"), Value(1));
    EXPECT_EQ(at(r, "peers"), Value(3));
    // The swarm counts are the first tracker's seeders and leechers, 12 and 40; its peers value of
    // 50 is not used here.
    EXPECT_EQ(at(r, "swarm_seeds"), Value(12));
    EXPECT_EQ(at(r, "swarm_peers"), Value(40));
    EXPECT_EQ(at(r, "dl_speed"), Value(16.0));
    EXPECT_EQ(at(r, "ul_speed"), Value(4.5));
    // Rounded down; the byte-for-byte test below has 32 bytes at 16.25 B/s, which gives 1.
    EXPECT_EQ(at(r, "eta"), Value(2));  // 32 bytes missing at 16 B/s
    // 25 MiB uploaded over 10 MiB verified.
    EXPECT_EQ(at(r, "ratio"), Value(2.5));
    EXPECT_EQ(at(r, "downloaded"), Value(10 * MIB));
    EXPECT_EQ(at(r, "uploaded"), Value(25 * MIB));
    EXPECT_EQ(at(r, "category"), Value("linux"));
    EXPECT_EQ(at(r, "added_on"), Value(1700000000));
    EXPECT_EQ(at(r, "save_path"), Value(downloads().string()));
    const Value s = ok_value("get_state");
    EXPECT_EQ(at(s, "dl_speed"), Value(16.0));
    EXPECT_EQ(at(s, "ul_speed"), Value(4.5));

    const Value d = details(id);
    EXPECT_EQ(at(d, "save_path"), Value(downloads().string()));
    EXPECT_EQ(at(d, "pieces"), Value(4));
    EXPECT_EQ(at(d, "piece_size"), Value(16));
    EXPECT_EQ(at(d, "have_pieces"), Value(2));
    // The details take t.downloaded (11 MiB), while the row's downloaded shows the 10 MiB
    // verified.
    EXPECT_EQ(at(d, "downloaded"), Value(11 * MIB));  // every payload byte, unlike the row
    EXPECT_EQ(at(d, "wasted"), Value(48));
    EXPECT_EQ(at(d, "ratio"), Value(2.5));
    // Connections count all five entries in the peer map, including the one that is not listed.
    EXPECT_EQ(at(d, "connections"), Value(5));  // the connecting one too
    EXPECT_EQ(at(d, "hash_failures"), Value(3));
    EXPECT_EQ(at(d, "completed_on"), Value(1700000500));
    EXPECT_EQ(at(d, "last_peer_error"), Value("127.0.0.1:6881: connection refused"));
    EXPECT_EQ(at(d, "magnet"), Value("magnet:?xt=urn:btih:" + info_hash_hex(metainfo_of(b).info_hash)));
    // Trackers are listed in announce order, and an untouched tracker has the status "not
    // contacted" with null counts.
    EXPECT_EQ(at(d, "trackers"),
              json::parse(
                  R"([{"url":"http://t1/announce","status":"working","peers":50,"seeders":12,"leechers":40},)"
                  R"({"url":"udp://t2:80","status":"not contacted","peers":0,"seeders":null,)"
                  R"("leechers":null}])")
                  .value());
    // Fastest first; the two at 5.0 in the map's order; the unknown progress is written as null.
    std::vector<std::string> order;
    for (const Value& p : *at(d, "peers").get_if<json::Array>())
        order.push_back(*at(p, "addr").get_if<std::string>());
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "127.0.0.3:2");
    // Peers are sorted by download rate, highest first; peers with the same rate may come in
    // either order, so both orders are accepted.
    EXPECT_TRUE((order[1] == "127.0.0.2:1" && order[2] == "127.0.0.5:5") ||
                (order[1] == "127.0.0.5:5" && order[2] == "127.0.0.2:1"));
    EXPECT_EQ(order[3], "[::1]:3");
    std::map<std::string, std::string> flags;
    for (const Value& p : *at(d, "peers").get_if<json::Array>()) {
        flags[*at(p, "addr").get_if<std::string>()] = *at(p, "flags").get_if<std::string>();
        if (at(p, "addr") == Value("[::1]:3")) {
            EXPECT_TRUE(at(p, "progress").is_null());
        }
    }
    // The flag letters depend on the four choke and interest booleans; peers left at the defaults
    // show "d".
    EXPECT_EQ(flags,
              (std::map<std::string, std::string>{
                  {"127.0.0.2:1", "d"}, {"127.0.0.3:2", "d"}, {"127.0.0.5:5", "duO"}, {"[::1]:3", "D"}}));
    // File progress counts had pieces: a covers pieces 0 to 2 and has 2 of them (2/3); b covers 2
    // to 3 and has none; the empty file counts as done.
    EXPECT_EQ(at(d, "files"),
              json::parse(
                  R"([{"index":0,"path":"figures/a","size":40,"progress":0.6666666666666666,"wanted":true},)"
                  R"({"index":1,"path":"figures/empty","size":0,"progress":1.0,"wanted":true},)"
                  R"({"index":2,"path":"figures/b","size":24,"progress":0.0,"wanted":true}])")
                  .value());

    // All flags, and trackers that never answered.
    with_torrent(id, [](Torrent& t) {
        // Flips all four booleans on every peer, which gives every flag letter at once.
        t.peers.update_all([](PeerEntry& p) {
            p.am_interested = true;
            p.peer_choking = false;
            p.peer_interested = true;
            p.am_choking = false;
        });
        // Clears the answers of both trackers, so no tracker has counts to show.
        for (auto& tr : t.trackers) tr.seeders = tr.leechers = std::nullopt;
        t.verified = 0;
    });
    // After the flip every peer has the same flags, so the first in the list is enough to check.
    EXPECT_EQ(at(at(details(id), "peers").get_if<json::Array>()->at(0), "flags"), Value("DUuO"));
    EXPECT_TRUE(at(row(0), "swarm_seeds").is_null());
    EXPECT_TRUE(at(row(0), "swarm_peers").is_null());
    // The ratio is 0 when nothing is verified, rather than a division by zero.
    EXPECT_EQ(at(row(0), "ratio"), Value(0.0));  // nothing verified, whatever was uploaded
}

// Checks that row progress and completeness count only the wanted files, and only on checked data.
TEST_F(StateCommandsTest, ProgressAndCompletenessFollowTheWantedFiles) {
    // Single file of three pieces, two of them had.
    const auto single = paused_torrent(TorrentBuilder().name("three").piece_length(16).length(40));
    with_torrent(single, [](Torrent& t) {
        t.checked = true;
        mark_piece_had(t, 0);
        mark_piece_had(t, 2);
    });
    // Two of three pieces gives 2/3 for the file, counted in pieces.
    EXPECT_EQ(at(at(details(single), "files").get_if<json::Array>()->at(0), "progress"), Value(2.0 / 3.0));
    // Counted in bytes: 16 bytes of piece 0 plus the 8 bytes of the short last piece (32..39) give
    // 24 of 40.
    EXPECT_EQ(at(row(0), "progress"), Value(24.0 / 40.0));
    EXPECT_EQ(at(row(0), "complete"), Value(false));
    // Nothing wanted: progress 0, and complete since no wanted piece is missing.
    with_torrent(single, [](Torrent& t) { set_torrent_file_wanted(t, 0, false); });
    EXPECT_EQ(at(row(0), "progress"), Value(0.0));
    EXPECT_EQ(at(row(0), "complete"), Value(true));
    EXPECT_EQ(at(at(details(single), "files").get_if<json::Array>()->at(0), "wanted"), Value(false));
    // Unchecked data is never complete.
    with_torrent(single, [](Torrent& t) { t.checked = false; });
    EXPECT_EQ(at(row(0), "complete"), Value(false));
}

// get_state counts the pieces of every torrent in one pass of its own; its figures must be those
// of the engine's rules (wanted_bytes, torrent_complete, torrent_eta) for any shape of the sets.
TEST_F(StateCommandsTest, PieceFiguresAgreeWithTheEngineRules) {
    // Fixed seed, so each run draws the same shapes and a failure can be reproduced.
    std::mt19937_64 rng(7);
    // Lengths from 1 byte to 1000 pieces, many just below, at or above a multiple of 64 pieces of
    // 16 bytes.
    const std::vector<std::uint64_t> lengths = {1,           63 * 16,      64 * 16,      64 * 16 - 3,
                                                64 * 16 + 5, 128 * 16 - 1, 200 * 16 - 3, 1000 * 16};
    std::vector<std::uint64_t> created;
    // 60 torrents cycle through the 8 lengths, so each length appears with several random shapes.
    for (std::size_t k = 0; k < 60; ++k) {
        const std::uint64_t length = lengths[k % lengths.size()];
        created.push_back(paused_torrent(
            TorrentBuilder().name("rules-" + std::to_string(k)).piece_length(16).length(length)));
    }
    // Three rounds redraw the sets on the same torrents, so figures are checked after a change as
    // well as on first use.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < created.size(); ++k) {
            with_torrent(created[k], [&](Torrent& t) {
                // Shape 0 is a random wanted set of the right length; 1 is half length; 2 is 70
                // longer; 3 wants every piece; 4 cuts the have set to a third; 5 leaves the data
                // unchecked.
                const int shape = static_cast<int>(rng() % 6);
                const std::uint64_t n = t.piece_count;
                // Sets as the engine keeps them, and some it never makes: shorter or longer than
                // the piece count, a have set cut short.
                std::uint64_t wanted_len = shape == 1 ? n / 2 : shape == 2 ? n + 70 : n;
                t.piece_wanted = PieceBitfield(wanted_len, true);
                if (shape != 3) {
                    for (std::uint64_t i = 0; i < wanted_len; ++i) {
                        if (rng() % 4 == 0) t.piece_wanted.reset(i);
                    }
                }
                // The have set starts empty at its chosen length and is filled below.
                t.have = PieceBitfield(shape == 4 ? n / 3 : n);
                const int density = static_cast<int>(rng() % 3);  // none, some, all
                for (std::uint64_t i = 0; i < t.have.size(); ++i) {
                    if (density == 2 || (density == 1 && rng() % 2)) t.have.set(i);
                }
                // Only shape 5 is unchecked, so every other shape must be judged on its pieces.
                t.checked = shape != 5;
                t.status = rng() % 2 ? TorrentStatus::Downloading : TorrentStatus::Seeding;
                t.dl_rate = static_cast<double>(rng() % 3) * 7.5;
            });
        }
        // One get_state call gives all rows, so the single-pass count is compared with the
        // per-torrent rules on one state.
        const Value rows = *ok_value("get_state").find("torrents");
        for (std::size_t k = 0; k < created.size(); ++k) {
            const Value& r = rows.get_if<json::Array>()->at(k);
            with_torrent(created[k], [&](Torrent& t) {
                // The expected values are computed under the torrent's lock from the same fields
                // the row was built from, and nothing changes them between the two reads.
                EXPECT_EQ(at(r, "progress"), Value(progress_percent(t) / 100.0)) << k;
                EXPECT_EQ(at(r, "complete"), Value(torrent_complete(t))) << k;
                const auto eta = torrent_eta(t);
                EXPECT_EQ(at(r, "eta"), eta ? Value(*eta) : Value()) << k;
            });
        }
    }
}

// Invalid text is repaired and a NaN rate becomes null, in both the row and the details.
TEST_F(StateCommandsTest, BrokenNamesAndPathsStillGiveAnAnswer) {
    const auto id = paused_magnet("fine");
    with_torrent(id, [](Torrent& t) {
        // A lone byte that is not valid UTF-8 becomes one replacement character.
        t.name = "caf\xe9";  // Latin-1
        t.save_dir = "/downloads/\xff\xfe";
        t.dl_rate = QUIET_NAN;
        t.last_peer_error = "1.2.3.4:1: \xc0\xaf";
    });
    const Value r = row(0);
    EXPECT_EQ(at(r, "name"), Value("caf\xef\xbf\xbd"));
    EXPECT_EQ(at(r, "save_path"), Value("/downloads/\xef\xbf\xbd\xef\xbf\xbd"));
    // A NaN rate is written as null in the row.
    EXPECT_TRUE(at(r, "dl_speed").is_null());
    // This is the only torrent, so the summary's total download speed is NaN too and is written as
    // null.
    EXPECT_TRUE(at(ok_value("get_state"), "dl_speed").is_null());
    EXPECT_EQ(at(details(id), "last_peer_error"), Value("1.2.3.4:1: \xef\xbf\xbd\xef\xbf\xbd"));
}


// The whole get_state answer, byte for byte, for a few torrents that use every kind of value:
// texts that need escapes or repair, fractions, nulls, a queued and an errored torrent.
TEST_F(StateCommandsTest, StateAnswerByteForByte) {
    // Same file layout as the figures test without the empty file: 64 bytes in 4 pieces.
    const TorrentBuilder b = TorrentBuilder()
                                 .name("pinned")
                                 .piece_length(16)
                                 .file({"a"}, 40)
                                 .file({"b"}, 24)
                                 .announce_list({{"http://t1/announce", "udp://t2:80"}});
    // The torrents are added in order and get ids 1, 2 and 3, as the expected text shows.
    const auto first = paused_torrent(b);
    with_entry(first, [](TorrentEntry& e) {
        // Valid UTF-8 outside ASCII is written as is, with no escaping.
        e.category = "s\xc3\xa9ries";
        e.added_on = 1700000000;
    });
    with_torrent(first, [](Torrent& t) {
        // Quotes, a backslash and a tab must be escaped in the output, and the valid multi-byte
        // character must be kept.
        t.name = "pinned \"row\" \\ caf\xc3\xa9\t";
        t.checked = true;
        mark_piece_had(t, 0);
        mark_piece_had(t, 3);
        t.status = TorrentStatus::Downloading;
        t.verified = 3 * MIB;
        t.uploaded = 1 * MIB;
        t.dl_rate = 16.25;
        // 0.1 must come out as the shortest text that reads back to the same double, not as a long
        // expansion.
        t.ul_rate = 0.1;
        t.trackers[0].seeders = 7;
        // Seeders of 7 and 9 over two trackers: the row shows 9 and the 3 leechers of that second
        // tracker.
        t.trackers[1].seeders = 9;
        t.trackers[1].leechers = 3;
        for (int i = 0; i < 4; ++i) {
            PeerEntry p;
            // Four peers at distinct addresses: the first is a seed, the next two are peers, and
            // the fourth is not listed, which gives seeds 1 and peers 2.
            p.addr = SocketAddr(asio::ip::make_address("127.0.0." + std::to_string(i + 2)), 1);
            p.progress = i == 0 ? 1.0 : 0.5;
            p.listed = i != 3;
            t.peers.insert_or_assign(p.addr, p);
        }
    });
    // The errored row must escape the quotes and the newline of its error text.
    const auto errored = paused_magnet("errored");
    with_torrent(errored, [](Torrent& t) {
        t.status = TorrentStatus::failed("disk write failed: \"full\"\n");
        // A huge rate checks the exponent form 1.5e+20 in the output.
        t.ul_rate = 1.5e20;
    });
    const auto queued = paused_magnet("queued");
    with_torrent(queued, [](Torrent& t) {
        t.name = "caf\xe9\x01";
        // The failed status is hidden because the entry is queued; the row shows "queued" and a
        // null error.
        t.status = TorrentStatus::failed("not shown while queued");
        t.dl_rate = 2.5e-7;
    });
    with_entry(queued, [](TorrentEntry& e) { e.queued = true; });
    // A set port replaces the null of a fresh state in the summary.
    state().listen_port.set(6881);

    const std::string save = downloads().string();
    const std::string expected =
        "{\"torrents\":[{\"id\":1,\"name\":\"pinned \\\"row\\\" \\\\ caf\xc3\xa9\\t\",\"info_hash\":\"a3f008591c2da31e363dd4aa887873c2e78238ee\","
        "\"size\":64,\"has_metadata\":true,\"progress\":0.5,\"status\":\"downloading\",\"error\":null,"
        "\"complete\":false,\"seeds\":1,\"peers\":2,\"swarm_seeds\":9,\"swarm_peers\":3,\"dl_speed\":16.25,"
        "\"ul_speed\":0.1,\"eta\":1,\"ratio\":0.3333333333333333,\"downloaded\":3145728,\"uploaded\":1048576,"
        "\"category\":\"s\xc3\xa9ries\",\"added_on\":1700000000,\"save_path\":\"" +
        save +
        "\"},{\"id\":2,\"name\":\"errored\",\"info_hash\":\"0b31574d26400d794351914a0f8e9916e35cfed8\","
        "\"size\":0,\"has_metadata\":false,\"progress\":0.0,\"status\":\"error\",\"error\":\"disk write failed: \\\"full\\\"\\n\","
        "\"complete\":false,\"seeds\":0,\"peers\":0,\"swarm_seeds\":null,\"swarm_peers\":null,\"dl_speed\":0.0,"
        "\"ul_speed\":1.5e+20,\"eta\":null,\"ratio\":0.0,\"downloaded\":0,\"uploaded\":0,\"category\":\"\","
        "\"added_on\":0,\"save_path\":\"" +
        save +
        "\"},{\"id\":3,\"name\":\"caf\xef\xbf\xbd\\u0001\",\"info_hash\":\"f7079f5770d799a81c8c028a1488b2f04f265282\","
        "\"size\":0,\"has_metadata\":false,\"progress\":0.0,\"status\":\"queued\",\"error\":null,\"complete\":false,"
        "\"seeds\":0,\"peers\":0,\"swarm_seeds\":null,\"swarm_peers\":null,\"dl_speed\":2.5e-7,\"ul_speed\":0.0,"
        "\"eta\":null,\"ratio\":0.0,\"downloaded\":0,\"uploaded\":0,\"category\":\"\",\"added_on\":0,"
        "\"save_path\":\"" +
        save +
        "\"}],\"dl_speed\":16.25000025,\"ul_speed\":1.5e+20,\"dl_limit\":0,\"ul_limit\":0,\"alt_enabled\":false,"
        "\"listen_port\":6881,\"dht_nodes\":0,\"revision\":1}";
    // Compared as raw text, so any change in key order, escaping or number format fails here.
    EXPECT_EQ(ok("get_state"), expected);
}

// The page polls get_state once a second and skips its work when the text has not changed: an
// unchanged state must give the very same text, and every change a row or the summary shows a new
// one, the same as one written afresh.
TEST_F(StateCommandsTest, AnUnchangedStateGivesTheSameTextAndEveryChangeANewOne) {
    // Two torrents, so the removal step below can take one of them away and leave the other.
    const auto a = paused_magnet("cached-a");
    paused_magnet("cached-b");
    std::string last = ok("get_state");
    // Two calls with nothing changed in between must give the same text, revision included.
    EXPECT_EQ(ok("get_state"), last);
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"category", [&] { ok("set_category", R"({"ids":[1],"category":"films"})"); }},
        {"upload rate", [&] { with_torrent(a, [](Torrent& t) { t.ul_rate = 512.0; }); }},
        {"uploaded", [&] { with_torrent(a, [](Torrent& t) { t.uploaded = 9; }); }},
        {"status", [&] { with_torrent(a, [](Torrent& t) { t.status = TorrentStatus::failed("x"); }); }},
        {"error text", [&] { with_torrent(a, [](Torrent& t) { t.status = TorrentStatus::failed("y"); }); }},
        {"name", [&] { with_torrent(a, [](Torrent& t) { t.name = "renamed while the list rests"; }); }},
        {"queued", [&] { with_entry(a, [](TorrentEntry& e) { e.queued = true; }); }},
        {"limits",
         [&] {
             Settings s = settings_snapshot(state());
             s.alt_enabled = true;
             state().settings.set(s);
         }},
        {"port", [&] { state().listen_port.set(6881); }},
        {"removed", [&] { ok("remove", R"({"ids":[2],"deleteFiles":false})"); }},
        {"added", [&] { paused_magnet("cached-c"); }},
    };
    // Reads the revision number from an answer text.
    const auto revision = [&](const std::string& text) { return *json::parse(text)->find("revision")->get_if<std::uint64_t>(); };
    for (const auto& [what, change] : changes) {
        // A call with since set to the revision of the current text.
        const std::string since = R"({"since":)" + std::to_string(revision(last)) + "}";
        // The caller's revision is the current one, so the answer is the literal null and not the
        // state again.
        EXPECT_EQ(ok("get_state", since), "null") << what << ": the caller holds the state in force";
        change();
        const std::string now = ok("get_state");
        EXPECT_NE(now, last) << what;
        // Builds the summary directly and copies over the answered revision, so everything else is
        // compared against a fresh serialisation.
        StateSummary fresh = commands::get_state(state());
        fresh.revision = revision(now);
        // Every change must raise the revision, or a caller holding the older one would be told it
        // is current.
        EXPECT_GT(fresh.revision, revision(last)) << what;
        EXPECT_EQ(now, json::to_json(fresh)) << what;
        EXPECT_EQ(ok("get_state"), now) << what;
        // The revision from before the change is now out of date, so the full new text comes back.
        EXPECT_EQ(ok("get_state", since), now) << what << ": the caller holds an older state";
        last = now;
    }
}

// Passes on the driver's marks, without the rest of the driver.
Awaitable<void> passes_on_marks(AppState& state) {
    // Endless loop; it ends only when the fixture aborts the task.
    for (;;) {
        // Sleeps until the next multiple of the pass interval on the scaled clock, so each wakeup
        // falls on one of the driver's marks.
        co_await sleep_until(next_mark(ScaledClock::now(), DRIVER_PASS_INTERVAL));
        state.passes.passed();
    }
}

// get_state with "wait": held while the state is the one the caller names, answered at the first
// look that sees a change, null after the last look. Time runs five times faster: a pass (and a
// look) each 200 ms of real time, the last after 5 s.
class WaitingStateTest : public CommandsTest {
  protected:
    // Time is sped up before the pass task starts, so its first sleep is already scaled.
    WaitingStateTest() {
        ScaledClock::set_scale(5.0);
        passes_ = runtime_.spawn(passes_on_marks(state()));
    }
    ~WaitingStateTest() override {
        // The task is aborted and waited on until it has finished; only then is the scale put
        // back, so the loop never wakes under the normal speed.
        passes_.abort();
        EXPECT_TRUE(test::wait_until([&] { return passes_.is_finished(); }));
        ScaledClock::set_scale(1.0);
    }

    std::uint64_t revision(const std::string& text) {
        return *json::parse(text)->find("revision")->get_if<std::uint64_t>();
    }
    // Starts a get_state call whose replies are collected in the shared Answers object, so the
    // caller can look at them later.
    std::shared_ptr<test::Answers> start_wait(const std::string& args) {
        auto answers = std::make_shared<test::Answers>();
        // invoke_handler returns right away, whether or not the held call has been answered.
        EXPECT_TRUE(invoke_handler(app, "get_state", args, answers->channel(answers)));
        return answers;
    }
    // Arguments that ask to be held while the state is still at the given revision.
    static std::string held_since(std::uint64_t revision) {
        return R"({"since":)" + std::to_string(revision) + R"(,"wait":true})";
    }

    // The loop that marks passes; a held call looks again for a change on each pass.
    Task passes_;
};

TEST_F(WaitingStateTest, HeldUntilAChangeThenAnsweredWithTheNewState) {
    paused_magnet("held");
    const std::string before = ok("get_state");
    // Two calls are held on the same revision; one change must answer both.
    auto held = start_wait(held_since(revision(before)));
    auto other = start_wait(held_since(revision(before)));
    // Unchanged: not answered before its last look, seconds away.
    EXPECT_EQ(held->count(), 0u);
    // Changing the category raises the revision, which answers both held calls.
    ok("set_category", R"({"ids":[1],"category":"films"})");
    // Each held call gets exactly one reply, with the same text as a plain call made now.
    for (auto& answers : {held, other}) {
        ASSERT_TRUE(answers->wait());
        EXPECT_EQ(answers->count(), 1u);
        ASSERT_TRUE(answers->replies[0].ok) << answers->replies[0].json;
        // The same text (and revision) as a call made now.
        EXPECT_EQ(answers->replies[0].json, ok("get_state"));
        EXPECT_GT(revision(answers->replies[0].json), revision(before));
    }
}

// A call naming an older revision, or none at all, is answered at the first look; a current one
// gets null only at the last look.
TEST_F(WaitingStateTest, AnOlderOrNoRevisionIsAnsweredAtTheFirstLookAndAnUnchangedOneNullAtTheLast) {
    paused_magnet("looks");
    const std::string first = ok("get_state");
    ok("set_category", R"({"ids":[1],"category":"a"})");
    const std::string now = ok("get_state");
    // Both argument sets must get back the state after the category change.
    for (const std::string& args : {held_since(revision(first)), std::string(R"({"wait":true})")}) {
        auto answers = start_wait(args);
        ASSERT_TRUE(answers->wait()) << args;
        EXPECT_EQ(answers->replies[0].json, now) << args;
    }
    // Nothing changes after this, so the call is held until its last look and then answered.
    auto unchanged = start_wait(held_since(revision(now)));
    ASSERT_TRUE(unchanged->wait());
    // The null at the end is a success reply, not an error.
    EXPECT_TRUE(unchanged->replies[0].ok);
    EXPECT_EQ(unchanged->replies[0].json, "null");
    // "wait": false is the plain call, answered at once.
    EXPECT_EQ(ok("get_state", R"({"since":)" + std::to_string(revision(now)) + R"(,"wait":false})"), "null");
}

// Invalid arguments are refused at once with a type or range error naming the key, even when wait
// is true.
TEST_F(WaitingStateTest, BadArgumentsOfAHeldCallAreAnsweredAtOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"wait":1})", "invalid arguments for command `get_state`: key `wait`: invalid type: integer `1`, expected a boolean"},
        {R"({"wait":"yes"})", "invalid arguments for command `get_state`: key `wait`: invalid type: string \"yes\", expected a boolean"},
        {R"({"wait":true,"since":-1})", "invalid arguments for command `get_state`: key `since`: invalid value: integer `-1`, expected u64"},
    };
    // error() gets its reply straight away, so none of these calls is held.
    for (const auto& [args, text] : cases) EXPECT_EQ(error("get_state", args), text) << args;
}

}  // namespace
}  // namespace qf

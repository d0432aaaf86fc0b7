#include <algorithm>
#include <future>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/session.hpp"
#include "core/torrent_list.hpp"
#include "engine/bencode.hpp"
#include "tests/core/app_support.hpp"
#include "tests/support/file_mode.hpp"
#include "tests/support/tree_listing.hpp"

namespace qf {
namespace {

using test::CoreTest;
using test::magnet_for;
using test::magnet_handle;
using test::metainfo_of;
using test::mode_of;
using test::read_text;
using test::TorrentBuilder;
using test::write_text;

const std::string HASH_A = "0123456789abcdef0123456789abcdef01234567";
const std::string HASH_B = "89abcdef0123456789abcdef0123456789abcdef";

TEST(SessionFormat, ListIsWrittenExactly) {
    EXPECT_EQ(session_file_text({}), "[]");
    const std::vector<Saved> list = {
        {HASH_A, std::nullopt, "/data/dl", false, "", 1700000000, {true, false}, false, 1700000500, 30, UINT64_MAX,
         {"http://t.invalid/a", "udp://t.invalid:1"}, "fe80", "dl \"1\"", true},
        {HASH_B, "magnet:?xt=urn:btih:" + HASH_B + "&dn=a \"b\"", "/data/Ünï\\x", true, "linux", 1, {}, true},
    };
    EXPECT_EQ(session_file_text(list),
              "[\n"
              "  {\n"
              "    \"info_hash\": \"0123456789abcdef0123456789abcdef01234567\",\n"
              "    \"magnet\": null,\n"
              "    \"save_path\": \"/data/dl\",\n"
              "    \"paused\": false,\n"
              "    \"category\": \"\",\n"
              "    \"added_on\": 1700000000,\n"
              "    \"file_wanted\": [\n"
              "      true,\n"
              "      false\n"
              "    ],\n"
              "    \"queued\": false,\n"
              "    \"completed_on\": 1700000500,\n"
              "    \"downloaded\": 30,\n"
              "    \"uploaded\": 18446744073709551615,\n"
              "    \"trackers\": [\n"
              "      \"http://t.invalid/a\",\n"
              "      \"udp://t.invalid:1\"\n"
              "    ],\n"
              "    \"pieces\": \"fe80\",\n"
              "    \"name\": \"dl \\\"1\\\"\",\n"
              "    \"held_data\": true\n"
              "  },\n"
              "  {\n"
              "    \"info_hash\": \"89abcdef0123456789abcdef0123456789abcdef\",\n"
              "    \"magnet\": \"magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef&dn=a \\\"b\\\"\",\n"
              "    \"save_path\": \"/data/Ünï\\\\x\",\n"
              "    \"paused\": true,\n"
              "    \"category\": \"linux\",\n"
              "    \"added_on\": 1,\n"
              "    \"file_wanted\": [],\n"
              "    \"queued\": true,\n"
              "    \"completed_on\": null,\n"
              "    \"downloaded\": 0,\n"
              "    \"uploaded\": 0,\n"
              "    \"trackers\": [],\n"
              "    \"pieces\": \"\",\n"
              "    \"name\": null,\n"
              "    \"held_data\": null\n"
              "  }\n"
              "]");
    EXPECT_EQ(parse_session(session_file_text(list)).value(), list);
}

TEST(SessionFormat, WhatTheReaderRejectsWhole) {
    const std::string good = R"({"info_hash":"h","magnet":null,"save_path":"/s","paused":false,"category":"",)"
                              R"("added_on":1,"file_wanted":[]})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing file_wanted", "[" + good + R"(,{"info_hash":"h","save_path":"/s","paused":false,"category":"","added_on":1}])"},
        {"missing category", R"([{"info_hash":"h","save_path":"/s","paused":false,"added_on":1,"file_wanted":[]}])"},
        {"duplicate key", R"([{"info_hash":"h","info_hash":"h","save_path":"/s","paused":false,"category":"","added_on":1,"file_wanted":[]}])"},
        {"negative added_on", R"([{"info_hash":"h","save_path":"/s","paused":false,"category":"","added_on":-1,"file_wanted":[]}])"},
        {"flag not boolean", R"([{"info_hash":"h","save_path":"/s","paused":0,"category":"","added_on":1,"file_wanted":[]}])"},
        {"byte-order mark", "\xEF\xBB\xBF[" + good + "]"},
        {"trailing text", "[" + good + "] ]"},
        {"not an array", good},
        {"array form short", R"([["h",null,"/s",false,"",1]])"},
        {"array form long", R"([["h",null,"/s",false,"",1,[],false,1,1,1,[],1]])"},
        {"tracker not a text", "[" + good.substr(0, good.size() - 1) + R"(,"trackers":["http://t.invalid/",1]}])"},
        {"negative completed_on", "[" + good.substr(0, good.size() - 1) + R"(,"completed_on":-1}])"},
        {"negative uploaded", "[" + good.substr(0, good.size() - 1) + R"(,"uploaded":-1}])"},
        {"downloaded with a fraction", "[" + good.substr(0, good.size() - 1) + R"(,"downloaded":1.5}])"},
        {"array form without magnet", R"([["h","/s",false,"",1,[]]])"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(parse_session(text)) << name;
    }
}

TEST(SessionFormat, WhatTheReaderAccepts) {
    auto list = parse_session(
                    " [\n"
                    R"({"future":{"x":[1,2]},"file_wanted":[false],"added_on":5,"category":"c","paused":true,)"
                    R"("save_path":"/s","info_hash":"h"},)"
                    R"({"info_hash":"h2","magnet":"m","save_path":"/t","paused":false,"category":"","added_on":0,)"
                    R"("file_wanted":[],"queued":true,"completed_on":7},)"
                    R"(["h3",null,"/u",true,"k",9,[true],true],)"
                    R"(["h4","m4","/v",false,"",9,[]],)"
                    R"(["h5",null,"/w",false,"",9,[],false,null],)"
                    R"({"info_hash":"h6","magnet":null,"save_path":"/x","paused":false,"category":"","added_on":0,)"
                    R"("file_wanted":[],"uploaded":7,"downloaded":8,"name":"Six"},)"
                    R"(["h7",null,"/y",false,"",9,[],false,null,5])"
                    "]\r\n")
                    .value();
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0], (Saved{"h", std::nullopt, "/s", true, "c", 5, {false}, false}));
    EXPECT_EQ(list[1], (Saved{"h2", "m", "/t", false, "", 0, {}, true, 7}));
    EXPECT_EQ(list[2], (Saved{"h3", std::nullopt, "/u", true, "k", 9, {true}, true}));
    EXPECT_EQ(list[3], (Saved{"h4", "m4", "/v", false, "", 9, {}, false}));
    EXPECT_EQ(list[4], (Saved{"h5", std::nullopt, "/w", false, "", 9, {}, false}));
    // Files from before the totals were kept have none: 0 bytes each way; nor names.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(list[i].downloaded, 0u) << i;
        EXPECT_EQ(list[i].uploaded, 0u) << i;
        EXPECT_EQ(list[i].name, std::nullopt) << i;
    }
    EXPECT_EQ(list[5], (Saved{"h6", std::nullopt, "/x", false, "", 0, {}, false, std::nullopt, 8, 7, {}, "", "Six"}));
    EXPECT_EQ(list[6], (Saved{"h7", std::nullopt, "/y", false, "", 9, {}, false, std::nullopt, 5, 0}));
}

class SessionTest : public CoreTest {
protected:
    std::vector<Saved> saved() {
        EXPECT_TRUE(test::saves_settled(state()));
        return parse_session(read_text(config() / "session.json")).value();
    }
    std::filesystem::path copy_of(const std::string& hex) { return config() / "torrents" / (hex + ".torrent"); }
};

TEST_F(SessionTest, SavesEntriesAndMetadataCopies) {
    restore_session(state());
    const TorrentBuilder file_torrent = TorrentBuilder().name("files").file({"a"}, 10).file({"b"}, 20);
    const Metainfo meta = metainfo_of(file_torrent);
    const std::string hex = info_hash_hex(meta.info_hash);
    const auto t1 = add_to_state(state(), add_torrent_from_metainfo(engine_, meta, downloads()), std::nullopt, {1}, "cat",
                                 false).value();
    // The copy exists from the moment of adding: the info dictionary alone.
    EXPECT_EQ(read_text(copy_of(hex)), "d4:info" + file_torrent.info_bytes() + "e");
    const auto copy = load_torrent_file(read_text(copy_of(hex))).value();
    EXPECT_EQ(copy.info_hash, meta.info_hash);
    EXPECT_TRUE(copy.trackers.empty());

    const std::string link = magnet_for("session-magnet");
    const auto t2 = add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {0, 5}, "", false).value();
    with_torrent(t2, [](Torrent& t) { t.status = TorrentStatus::failed("disk write failed: x"); });

    auto list = saved();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].info_hash, hex);
    EXPECT_EQ(list[0].magnet, std::nullopt);
    EXPECT_EQ(list[0].save_path, downloads().string());
    EXPECT_TRUE(list[0].paused);
    EXPECT_EQ(list[0].category, "cat");
    EXPECT_EQ(list[0].file_wanted, (std::vector<bool>{true, false}));
    EXPECT_FALSE(list[0].queued);
    EXPECT_EQ(list[1].magnet, link);
    EXPECT_TRUE(list[1].file_wanted.empty());
    EXPECT_TRUE(list[1].paused);  // saved before the error was set
    save_session(state());
    EXPECT_FALSE(saved()[1].paused);  // an errored torrent is not saved as paused
    EXPECT_FALSE(std::filesystem::exists(config() / "session.json.tmp"));

    // A copy deleted by hand comes back with the next save; a magnet torrent gets its copy once
    // its metadata has arrived.
    std::filesystem::remove(copy_of(hex));
    const TorrentBuilder late = TorrentBuilder().name("late").length(40);
    const std::string late_hex = info_hash_hex(metainfo_of(late).info_hash);
    with_torrent(t2, [&](Torrent& t) { install_metadata(t, metainfo_of(late)); });
    save_session(state());
    EXPECT_TRUE(std::filesystem::exists(copy_of(hex)));
    EXPECT_EQ(read_text(copy_of(late_hex)), "d4:info" + late.info_bytes() + "e");
    EXPECT_EQ(saved()[1].file_wanted, std::vector<bool>{true});
    (void)t1;
}

// Every torrent comes back with the trackers it had: those of its .torrent file and those of its
// magnet link once its metadata has arrived, both kept in its copy, and a link's trackers beside
// a copy written before the copies kept any.
TEST_F(SessionTest, TrackersComeBackAfterARestart) {
    restore_session(state());
    const std::vector<std::string> file_trackers = {"http://t.invalid/1", "udp://t.invalid:2", "http://t.invalid/3"};
    const TorrentBuilder from_file = TorrentBuilder()
                                         .name("from-file")
                                         .length(30)
                                         .announce("udp://t.invalid:2")
                                         .announce_list({{"http://t.invalid/1", "udp://t.invalid:2"}, {"http://t.invalid/3"}});
    const Metainfo file_meta = metainfo_of(from_file);
    ASSERT_EQ(file_meta.trackers, file_trackers);
    const std::string file_hex = info_hash_hex(file_meta.info_hash);
    // Left from an earlier time in the list: the add writes the copy afresh.
    write_text(copy_of(file_hex), "d4:info" + from_file.info_bytes() + "e");
    ASSERT_TRUE(add_to_state(state(), add_torrent_from_metainfo(engine_, file_meta, downloads()), std::nullopt, {}, "",
                             false));

    // A link with trackers whose metadata arrives, installed as the metadata exchange does.
    const TorrentBuilder linked = TorrentBuilder().name("linked").length(40);
    const std::string linked_hex = info_hash_hex(metainfo_of(linked).info_hash);
    const std::vector<std::string> link_trackers = {"http://m.invalid/a", "udp://m.invalid:9"};
    const std::string link =
        "magnet:?xt=urn:btih:" + linked_hex + "&tr=http%3A%2F%2Fm.invalid%2Fa&tr=udp%3A%2F%2Fm.invalid%3A9";
    const auto link_id = add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "", false).value();
    with_torrent(link_id, [&](Torrent& t) {
        install_metadata(t, parse_info_dictionary(linked.info_bytes(), tracker_urls(t.trackers)).value());
    });

    // An old copy (the info dictionary alone) of a torrent added from a link with a tracker.
    const TorrentBuilder old = TorrentBuilder().name("old-copy").length(50);
    const std::string old_hex = info_hash_hex(metainfo_of(old).info_hash);
    const std::string old_link = "magnet:?xt=urn:btih:" + old_hex + "&tr=http%3A%2F%2Fo.invalid%2F";
    write_text(copy_of(old_hex), "d4:info" + old.info_bytes() + "e");
    ASSERT_TRUE(add_to_state(state(), magnet_handle(engine_, old_link, downloads()), old_link, {}, "", false));
    save_session(state());

    // The copies are torrent files with their trackers.
    EXPECT_EQ(load_torrent_file(read_text(copy_of(file_hex))).value().trackers, file_trackers);
    EXPECT_EQ(load_torrent_file(read_text(copy_of(linked_hex))).value().trackers, link_trackers);
    EXPECT_EQ(read_text(copy_of(old_hex)), "d4:info" + old.info_bytes() + "e");

    start_core();
    restore_session(state());
    const std::vector<std::vector<std::string>> expected = {file_trackers, link_trackers, {"http://o.invalid/"}};
    ASSERT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3}));
    for (std::uint64_t id : ids()) {
        with_torrent(id, [&](Torrent& t) {
            EXPECT_TRUE(t.metainfo) << id;  // each from its copy
            EXPECT_EQ(tracker_urls(t.trackers), expected[id - 1]) << id;
        });
    }
}

// The bytes received and sent are kept across restarts and go on from there; the ratio counts
// the upload of every run.
TEST_F(SessionTest, TransferTotalsSurviveARestart) {
    restore_session(state());
    const Metainfo meta = metainfo_of(TorrentBuilder().name("totals").length(100));
    const auto id =
        add_to_state(state(), add_torrent_from_metainfo(engine_, meta, downloads()), std::nullopt, {}, "", false).value();
    with_torrent(id, [](Torrent& t) {
        t.downloaded = 120;
        t.uploaded = 250;
    });
    save_session(state());
    EXPECT_EQ(saved()[0].downloaded, 120u);
    EXPECT_EQ(saved()[0].uploaded, 250u);

    start_core();
    restore_session(state());
    const auto totals = [&] {
        const TorrentDetails d = commands::get_details(state(), 1).value();
        const TorrentSummary row = commands::get_state(state()).torrents.at(0);
        EXPECT_EQ(row.uploaded, d.uploaded);
        EXPECT_EQ(row.ratio, d.ratio);
        return std::tuple(d.downloaded, d.uploaded, d.ratio);
    };
    with_torrent(1, [](Torrent& t) { t.verified = 100; });
    EXPECT_EQ(totals(), std::tuple(120u, 250u, 2.5));
    with_torrent(1, [](Torrent& t) {
        t.downloaded = 5;
        t.uploaded = 50;
    });
    EXPECT_EQ(totals(), std::tuple(125u, 300u, 3.0));
    save_session(state());
    EXPECT_EQ(saved()[0].downloaded, 125u);
    EXPECT_EQ(saved()[0].uploaded, 300u);

    // A hand-edited total at the largest value stays there rather than wrapping round.
    auto list = saved();
    list[0].uploaded = UINT64_MAX;
    write_text(config() / "session.json", session_file_text(list));
    start_core();
    restore_session(state());
    with_torrent(1, [](Torrent& t) { t.uploaded = 1; });
    EXPECT_EQ(commands::get_details(state(), 1).value().uploaded, UINT64_MAX);
}

// A paused torrent is not checked at start (its drive may be gone), yet it shows what it held: its
// verified pieces are kept in the session and shown in its row and details (progress, ratio,
// completed) until it is checked, and saved again unchanged. They are never had: a resume checks
// the data, and only what is found there counts.
TEST_F(SessionTest, APausedTorrentShowsThePiecesItHeldAcrossARestart) {
    restore_session(state());
    const TorrentBuilder b = TorrentBuilder().name("held").piece_length(16).length(100);  // 7 pieces
    write_text(downloads() / "held", b.payload());
    const auto id = add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(b), downloads()),
                                 std::nullopt, {}, "", true)
                        .value();
    ASSERT_TRUE(test::wait_until([&] { return status(id) == TorrentStatus::Seeding; }));
    with_torrent(id, [](Torrent& t) { t.uploaded = 150; });
    pause_by_ids(state(), {id});
    EXPECT_EQ(saved()[0].pieces, "fe");

    const auto shows = [&](double progress, bool complete, std::uint64_t pieces, std::uint64_t bytes) {
        const TorrentSummary row = commands::get_state(state()).torrents.at(0);
        const TorrentDetails d = commands::get_details(state(), row.id).value();
        EXPECT_EQ(row.progress, progress);
        EXPECT_EQ(row.complete, complete);
        EXPECT_EQ(row.downloaded, bytes);
        EXPECT_EQ(d.have_pieces, pieces);
        EXPECT_EQ(d.ratio, bytes == 0 ? 0.0 : 150.0 / static_cast<double>(bytes));
        EXPECT_EQ(row.ratio, d.ratio);
        EXPECT_EQ(d.files.at(0).progress, static_cast<double>(pieces) / 7.0);
        return row.status;
    };
    start_core();
    restore_session(state());
    EXPECT_EQ(shows(1.0, true, 7, 100), "paused");
    with_torrent(1, [](Torrent& t) {
        EXPECT_FALSE(t.checked);
        EXPECT_TRUE(t.have.none());  // shown, not had
        EXPECT_EQ(t.verified, 0u);
    });
    save_session(state());
    EXPECT_EQ(saved()[0].pieces, "fe");  // not checked in this run: written back as it was

    // The data has changed meanwhile: the resume checks it and counts only what is there.
    write_text(downloads() / "held", b.payload().substr(0, 40));
    resume_by_ids(state(), {1});
    ASSERT_TRUE(test::wait_until([&] { return status(1) == TorrentStatus::Downloading; }));
    EXPECT_EQ(shows(0.32, false, 2, 32), "downloading");
    save_session(state());
    EXPECT_EQ(saved()[0].pieces, "c0");
}

// Kept pieces are taken only when they are a bitfield of the torrent; anything else means nothing
// is known, as in a file from before they were kept. A torrent restored from its magnet link keeps
// them as they were until its metadata comes.
TEST_F(SessionTest, KeptPiecesThatDoNotFitAreIgnored) {
    const TorrentBuilder b = TorrentBuilder().name("fitting").piece_length(16).length(100);  // 7 pieces
    const std::string hex = info_hash_hex(metainfo_of(b).info_hash);
    write_text(copy_of(hex), b.torrent_bytes());
    struct Case {
        std::string pieces;       // as saved
        std::uint64_t shown;      // by the torrent restored from its copy
        std::string from_copy;    // saved again for that torrent
        std::string from_magnet;  // and for the one restored from its link
    };
    const std::vector<Case> cases = {
        {"f0", 4, "f0", "f0"},
        {"FE", 7, "fe", "fe"},
        {"ff", 0, "", "ff"},      // a bit past the last piece
        {"fe00", 0, "", "fe00"},  // a byte too many
        {"f", 0, "", ""},
        {"zz", 0, "", ""},
        {"\u00e9\u00e9", 0, "", ""},
        {"", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces);
        start_core();
        std::vector<Saved> records = {{hex, std::nullopt, downloads().string(), true, "", 1, {}, false},
                                      {"", magnet_for("fitting-link"), downloads().string(), true, "", 1, {}, false}};
        for (Saved& r : records) r.pieces = c.pieces;
        write_text(config() / "session.json", session_file_text(records));
        restore_session(state());
        ASSERT_EQ(ids().size(), 2u);
        EXPECT_EQ(commands::get_details(state(), ids()[0]).value().have_pieces, c.shown);
        EXPECT_EQ(commands::get_state(state()).torrents[0].complete, c.shown == 7);
        save_session(state());
        EXPECT_EQ(saved()[0].pieces, c.from_copy);
        EXPECT_EQ(saved()[1].pieces, c.from_magnet);
    }
}

// A torrent that held data (its saved mark; in older files kept pieces, a completion time, or bytes
// received while its pieces are not known) finds its save folder gone at start (a drive not
// mounted): it stops with an error naming the folder, and nothing is created or downloaded. The
// user's resume then starts it afresh. A paused one stays paused until it is resumed; one that held
// nothing (blocks of a piece that never completed were never written), or whose mark says so, makes
// its folder as before.
TEST_F(SessionTest, ASaveFolderGoneAtStartStopsATorrentThatHeldData) {
    struct Case {
        std::string name;
        bool paused;
        std::string pieces;
        std::optional<std::uint64_t> completed_on;
        std::uint64_t downloaded;
        bool held;
        std::optional<bool> marked = std::nullopt;  // the saved mark of data held; none in older files
    };
    const std::vector<Case> cases = {
        {"kept-pieces", false, "80", std::nullopt, 0, true},
        {"completed", false, "", 1700000000, 0, true},
        {"received", false, "", std::nullopt, 10, true},
        {"paused", true, "80", std::nullopt, 0, true},
        {"held-nothing", false, "00", std::nullopt, 0, false},
        {"blocks-of-no-piece", false, "00", std::nullopt, 10, false},
        {"marked-with-no-piece", false, "00", std::nullopt, 0, true, true},
        // Its own resume chose to download it anew, and the restart came before a piece did.
        {"unmarked-after-completion", false, "00", 1700000000, 0, false, false},
        // Its own resume had not yet been checked when the list was saved: the pieces it kept
        // were saved beside the cleared mark.
        {"unmarked-with-kept-pieces", false, "c0", 1700000000, 20, true, false},
    };
    std::vector<Saved> records;
    for (const Case& c : cases) {
        // An empty file: a check that goes ahead makes the folder for it.
        const TorrentBuilder b = TorrentBuilder().name(c.name).piece_length(16).file({"empty"}, 0).file({"data"}, 20);
        const std::string hex = info_hash_hex(metainfo_of(b).info_hash);
        write_text(copy_of(hex), b.torrent_bytes());
        records.push_back({hex, std::nullopt, (downloads() / c.name).string(), c.paused, "", 1, {}, false,
                           c.completed_on, c.downloaded, 0, {}, c.pieces, std::nullopt, c.marked});
    }
    write_text(config() / "session.json", session_file_text(records));
    restore_session(state());
    ASSERT_EQ(ids().size(), cases.size());
    const auto missing = [&](const Case& c) {
        return "The save folder " + (downloads() / c.name).string() +
               " is missing: reconnect its drive, or Resume to download the torrent again";
    };
    const auto settled = [&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto k = status(ids()[i]);
            if (k != TorrentStatus::Error && k != TorrentStatus::Downloading && k != TorrentStatus::Paused) return false;
        }
        return true;
    };
    ASSERT_TRUE(test::wait_until(settled));
    const auto rows = commands::get_state(state()).torrents;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::filesystem::exists(downloads() / c.name), !c.held);
        if (c.paused) {
            EXPECT_EQ(rows[i].status, "paused");
        } else if (c.held) {
            EXPECT_EQ(rows[i].status, "error");
            EXPECT_EQ(rows[i].error, missing(c));
        } else {
            EXPECT_EQ(rows[i].status, "downloading");
        }
    }

    // The paused one goes to the error at its resume; a resume after an error goes ahead.
    resume_by_ids(state(), {ids()[3]});
    ASSERT_TRUE(test::wait_until([&] { return status(ids()[3]) == TorrentStatus::Error; }));
    EXPECT_EQ(commands::get_state(state()).torrents[3].error, missing(cases[3]));
    resume_by_ids(state(), ids());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(test::wait_until([&] { return status(ids()[i]) == TorrentStatus::Downloading; }));
        EXPECT_TRUE(std::filesystem::exists(downloads() / cases[i].name / cases[i].name / "empty"));
    }
}

// The mark of data held is saved as it stands in this run: set for a torrent added from its data,
// kept for one whose check found its files but no whole piece in them (saved with no piece and no
// completion, which alone would not tell), unset for one that has nothing. After a restart with
// the files gone, the first two stop in the files-missing error and the third downloads.
TEST_F(SessionTest, TheMarkOfDataHeldIsSavedAsItStandsInThisRun) {
    const auto builder = [](const std::string& name) {
        return TorrentBuilder().name(name).piece_length(16).file({"data"}, 20);
    };
    const auto data_of = [&](const std::string& name) { return downloads() / name / name / "data"; };
    // Held pieces in an earlier run; the bytes there now make no whole piece.
    const std::string damaged = "damaged";
    const std::string damaged_hex = info_hash_hex(metainfo_of(builder(damaged)).info_hash);
    write_text(copy_of(damaged_hex), builder(damaged).torrent_bytes());
    write_text(data_of(damaged), std::string(20, 'x'));
    write_text(config() / "session.json", session_file_text({{damaged_hex,
                                                              std::nullopt,
                                                              (downloads() / damaged).string(),
                                                              false,
                                                              "",
                                                              1,
                                                              {},
                                                              false,
                                                              std::nullopt,
                                                              0,
                                                              0,
                                                              {},
                                                              "c0"}}));
    restore_session(state());
    const std::string from_data = "from-data";
    write_text(data_of(from_data), builder(from_data).payload());
    ASSERT_TRUE(add_to_state(
        state(), add_torrent_from_metainfo(engine_, metainfo_of(builder(from_data)), downloads() / from_data),
        std::nullopt, {}, "", true));
    const std::string nothing = "nothing";
    ASSERT_TRUE(add_to_state(
        state(), add_torrent_from_metainfo(engine_, metainfo_of(builder(nothing)), downloads() / nothing),
        std::nullopt, {}, "", true));
    const std::vector<std::string> names = {damaged, from_data, nothing};
    const std::vector<TorrentStatus::Kind> running = {TorrentStatus::Downloading, TorrentStatus::Seeding,
                                                      TorrentStatus::Downloading};
    ASSERT_EQ(ids().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(test::wait_until([&] {
            bool checked = false;
            with_torrent(ids()[i], [&](Torrent& t) { checked = t.checked; });
            return checked && status(ids()[i]) == running[i];
        })) << names[i];
    }
    save_session(state());
    const auto list = saved();
    ASSERT_EQ(list.size(), names.size());
    EXPECT_EQ(list[0].pieces, "00");
    EXPECT_EQ(list[0].completed_on, std::nullopt);
    EXPECT_EQ(list[0].downloaded, 0u);
    const std::vector<std::optional<bool>> marks = {list[0].held_data, list[1].held_data, list[2].held_data};
    EXPECT_EQ(marks, (std::vector<std::optional<bool>>{true, true, false}));

    start_core();
    for (const std::string& name : names) std::filesystem::remove(data_of(name));
    const auto before = test::tree_listing(downloads());
    restore_session(state());
    const std::vector<TorrentStatus::Kind> after = {TorrentStatus::Error, TorrentStatus::Error,
                                                    TorrentStatus::Downloading};
    ASSERT_EQ(ids().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        TorrentStatus s;
        EXPECT_TRUE(test::wait_until([&] {
            bool checked = false;
            with_torrent(ids()[i], [&](Torrent& t) {
                s = t.status;
                checked = t.checked;
            });
            return checked || s.kind == TorrentStatus::Error;
        }));
        EXPECT_EQ(s.kind, after[i]);
        if (after[i] != TorrentStatus::Error) continue;
        EXPECT_EQ(s, TorrentStatus::failed("The files of this torrent are missing from the save folder " +
                                           (downloads() / names[i]).string() +
                                           ": reconnect its drive, or Resume to download the torrent again"));
    }
    EXPECT_EQ(test::tree_listing(downloads()), before) << "nothing created";
}

// "Resume all" with a drive unplugged must not download every torrent of that drive anew: a
// torrent that held data is checked again and stays in its error while none of its data is there,
// and seeds once the data is back; only its own resume (the page's `resume` or a phone's, by id)
// downloads it anew. An error of another kind (a full disk) is cleared by "Resume all" as before.
TEST_F(SessionTest, ResumeAllLeavesATorrentThatHeldDataInErrorWhileItsDataIsMissing) {
    enum class Disk { Whole, FilesGone, FolderGone };
    enum class Then { Nothing, DataBack, OwnResume };
    struct Case {
        std::string name;
        Disk disk;
        bool failed_write;  // stopped by a full disk after its check found its data
        Then then;
        TorrentStatus::Kind last;
    };
    const std::vector<Case> cases = {
        {"files-back", Disk::FilesGone, false, Then::DataBack, TorrentStatus::Seeding},
        {"folder-back", Disk::FolderGone, false, Then::DataBack, TorrentStatus::Seeding},
        {"own-resume", Disk::FilesGone, false, Then::OwnResume, TorrentStatus::Downloading},
        {"disk-full", Disk::Whole, true, Then::Nothing, TorrentStatus::Seeding},
    };
    const std::string reconnect = ": reconnect its drive, or Resume to download the torrent again";
    std::vector<TorrentBuilder> builders;
    std::vector<Saved> records;
    const auto write_data = [&](std::size_t i) {
        const Metainfo m = metainfo_of(builders[i]);
        const std::string payload = builders[i].payload();
        for (const FileEntry& f : m.files) {
            write_text(downloads() / cases[i].name / f.path, payload.substr(f.offset, f.length));
        }
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        builders.push_back(TorrentBuilder().name(c.name).piece_length(16).file({"empty"}, 0).file({"data"}, 20));
        const std::string hex = info_hash_hex(metainfo_of(builders[i]).info_hash);
        write_text(copy_of(hex), builders[i].torrent_bytes());
        records.push_back({hex, std::nullopt, (downloads() / c.name).string(), false, "", 1, {}, false, 1700000000, 20,
                           0, {}, "c0"});
        if (c.disk == Disk::Whole) write_data(i);
        if (c.disk == Disk::FilesGone) std::filesystem::create_directories(downloads() / c.name);
    }
    write_text(config() / "session.json", session_file_text(records));
    restore_session(state());
    ASSERT_EQ(ids().size(), cases.size());
    const auto status_of = [&](std::size_t i) {
        TorrentStatus s;
        with_torrent(ids()[i], [&](Torrent& t) { s = t.status; });
        return s;
    };
    // Each resume below turns an error to Checking before it returns: an error seen afterwards is
    // that of a new check.
    const auto settled = [&] {
        return test::wait_until([&] {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const auto k = status_of(i).kind;
                if (k != TorrentStatus::Error && k != TorrentStatus::Seeding) return false;
            }
            return true;
        });
    };
    const auto missing = [&](const Case& c) -> std::string {
        const std::string folder = (downloads() / c.name).string();
        if (c.disk == Disk::FolderGone) return "The save folder " + folder + " is missing" + reconnect;
        return "The files of this torrent are missing from the save folder " + folder + reconnect;
    };
    ASSERT_TRUE(settled());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].failed_write) continue;
        ASSERT_EQ(status_of(i).kind, TorrentStatus::Seeding);
        with_torrent(ids()[i], [](Torrent& t) { t.status = TorrentStatus::failed("disk write failed: full"); });
    }
    const auto before = test::tree_listing(downloads());

    resume_all(state());
    ASSERT_TRUE(settled());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.disk == Disk::Whole) {
            EXPECT_EQ(status_of(i).kind, TorrentStatus::Seeding);
        } else {
            EXPECT_EQ(status_of(i), TorrentStatus::failed(missing(c)));
        }
    }
    EXPECT_EQ(test::tree_listing(downloads()), before) << "nothing made anew";

    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].then == Then::DataBack) write_data(i);
        if (cases[i].then == Then::OwnResume) resume_by_ids(state(), {ids()[i]});
    }
    resume_all(state());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::wait_until([&] { return status_of(i).kind == c.last; }));
        with_torrent(ids()[i], [&](Torrent& t) {
            EXPECT_EQ(t.verified, c.last == TorrentStatus::Seeding ? 20u : 0u);
        });
    }
    EXPECT_TRUE(std::filesystem::exists(downloads() / "own-resume" / "own-resume" / "empty"));
}

TEST_F(SessionTest, WhatIsWrittenOnlyTheUserCanRead) {
    // The list shows what a person downloads: folders the program makes are 0700, its files 0600.
    restore_session(state());
    const Metainfo meta = metainfo_of(TorrentBuilder().name("private").length(10));
    ASSERT_TRUE(add_to_state(state(), add_torrent_from_metainfo(engine_, meta, downloads()), std::nullopt, {}, "", false));
    const auto copy = copy_of(info_hash_hex(meta.info_hash));
    EXPECT_EQ(mode_of(config()), 0700u);
    EXPECT_EQ(mode_of(config() / "torrents"), 0700u);
    EXPECT_EQ(mode_of(config() / "session.json"), 0600u);
    EXPECT_EQ(mode_of(copy), 0600u);

    // Folders that exist keep their mode; files left open by an earlier version, or a temporary
    // left behind, are replaced by private ones.
    std::filesystem::permissions(config(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
    std::filesystem::permissions(config() / "torrents", std::filesystem::perms::all);
    std::filesystem::remove(copy);
    write_text(config() / "session.json.tmp", "left");
    std::filesystem::permissions(config() / "session.json", std::filesystem::perms::all);
    std::filesystem::permissions(config() / "session.json.tmp", std::filesystem::perms::all);
    with_entry(ids()[0], [](TorrentEntry& e) { e.category = "changed"; });  // something to save
    save_session(state());
    EXPECT_EQ(mode_of(config()), 0755u);
    EXPECT_EQ(mode_of(config() / "torrents"), 0777u);
    EXPECT_EQ(mode_of(config() / "session.json"), 0600u);
    EXPECT_EQ(mode_of(copy), 0600u);
}

TEST_F(SessionTest, NothingOverwritesTheFileBeforeItWasRestored) {
    const std::string old = R"([{"info_hash":")" + HASH_A +
                            R"(","save_path":"/nowhere","paused":true,"category":"","added_on":1,"file_wanted":[]}])";
    write_text(config() / "session.json", old);
    const std::string link = magnet_for("early");
    ASSERT_TRUE(add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "", false));
    EXPECT_EQ(read_text(config() / "session.json"), old);
    restore_session(state());
    save_session(state());
    // The early torrent, and the old record's from its info hash.
    ASSERT_EQ(saved().size(), 2u);
    EXPECT_EQ(saved()[1].info_hash, HASH_A);
}

TEST_F(SessionTest, ASaveOfTheSameListLeavesTheFileAlone) {
    // Saved by replacing the file: a new inode is a rewrite.
    const auto inode = [&] {
        EXPECT_TRUE(test::saves_settled(state()));
        struct stat st{};
        EXPECT_EQ(::stat((config() / "session.json").c_str(), &st), 0);
        return st.st_ino;
    };
    restore_session(state());
    const std::string link = magnet_for("unchanged");
    const auto id = add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "", false).value();
    const auto first = inode();
    save_session(state());
    EXPECT_EQ(inode(), first);

    commands::set_category(state(), {id}, "changed");
    const auto changed = inode();
    EXPECT_NE(changed, first);
    EXPECT_EQ(saved()[0].category, "changed");

    // Written by someone else, or gone: the next save writes it again.
    write_text(config() / "session.json", "[]");
    save_session(state());
    EXPECT_EQ(saved().size(), 1u);
    std::filesystem::remove(config() / "session.json");
    save_session(state());
    EXPECT_EQ(saved().size(), 1u);
}

// A save after one of the same list writes every entry, the unchanged ones before the first change
// included, whichever entry changed and however the list grew or shrank.
TEST_F(SessionTest, AChangeAfterASaveOfTheSameListSavesTheWholeList) {
    restore_session(state());
    std::vector<std::uint64_t> ids;
    for (const char* name : {"first", "second", "third"}) {
        const std::string link = magnet_for(name);
        ids.push_back(add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "", false).value());
    }
    save_session(state());
    const auto categories = [&] {
        std::vector<std::string> out;
        for (const Saved& s : saved()) out.push_back(s.category);
        return out;
    };
    commands::set_category(state(), {ids[2]}, "last");
    EXPECT_EQ(categories(), (std::vector<std::string>{"", "", "last"}));
    commands::set_category(state(), {ids[1]}, "middle");
    EXPECT_EQ(categories(), (std::vector<std::string>{"", "middle", "last"}));
    ASSERT_TRUE(remove_torrents(state(), {ids[0]}, false));
    EXPECT_EQ(categories(), (std::vector<std::string>{"middle", "last"}));
    const std::string link = magnet_for("fourth");
    add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "", false).value();
    save_session(state());
    EXPECT_EQ(categories(), (std::vector<std::string>{"middle", "last", ""}));
}

// The save writes a missing metadata copy with neither the list nor the torrent locked: while the
// disk keeps it waiting, the page's reads of that torrent are answered.
TEST_F(SessionTest, ASaveWaitingForTheDiskHoldsNoListOrTorrentLock) {
    restore_session(state());
    const Metainfo meta = metainfo_of(TorrentBuilder().name("slow-copy").length(100));
    const auto id =
        insert_torrent(state(), add_torrent_from_metainfo(engine_, meta, downloads()), std::nullopt, "", 0, false).value();
    auto temp = copy_of(info_hash_hex(meta.info_hash));
    temp += ".tmp";
    std::optional<std::jthread> saver;
    test::SlowFile disk(temp);
    testing::internal::CaptureStderr();
    saver.emplace([&] { save_session(state()); });
    ASSERT_TRUE(disk.wait_for_writer());
    auto details = std::async(std::launch::async, [&] { return commands::get_details(state(), id).ok(); });
    EXPECT_EQ(details.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    disk.release();
    saver.reset();
    EXPECT_TRUE(details.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not save torrent metadata: Invalid argument (os error 22)\n");
    EXPECT_EQ(state().session_file.lock()->failure, "Invalid argument (os error 22)");
    EXPECT_EQ(saved().size(), 1u);  // the list itself is written all the same
}

TEST_F(SessionTest, SaveFailureIsReported) {
    restore_session(state());
    std::filesystem::create_directories(config() / "session.json.tmp" / "x");  // the temporary cannot be written
    testing::internal::CaptureStderr();
    save_session(state());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "could not save session: Is a directory (os error 21)\n");
}

TEST_F(SessionTest, MetadataCopyFailureIsReportedAndSessionStillSaved) {
    restore_session(state());
    write_text(config() / "torrents", "not a folder");
    const Metainfo meta = metainfo_of(TorrentBuilder().name("nocopy"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(add_to_state(state(), add_torrent_from_metainfo(engine_, meta, downloads()), std::nullopt, {}, "", false));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("could not save torrent metadata: ", 0), 0u) << err;
    EXPECT_EQ(saved().size(), 1u);
}

TEST_F(SessionTest, UnreadableFileIsMovedAsideAndNothingRestored) {
    for (const std::string& text : {std::string("[{\"info_hash\": "), std::string("\xEF\xBB\xBF[]")}) {
        start_core();
        write_text(config() / "session.json", text);
        std::filesystem::remove(config() / "session.json.bad");
        testing::internal::CaptureStderr();
        restore_session(state());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ids().empty());
        EXPECT_NE(err.find("session.json cannot be used ("), std::string::npos) << err;
        EXPECT_EQ(read_text(config() / "session.json.bad"), text);
        save_session(state());
        EXPECT_EQ(read_text(config() / "session.json"), "[]");
        EXPECT_EQ(read_text(config() / "session.json.bad"), text);
    }
}

TEST_F(SessionTest, MissingFileRestoresNothingSilently) {
    testing::internal::CaptureStderr();
    restore_session(state());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ids().empty());
}

// Records are trusted only as far as they are sound; a torrent whose copy does not serve stays
// listed all the same.
TEST_F(SessionTest, RestoreUsesOnlySoundParts) {
    const TorrentBuilder copied = TorrentBuilder().name("copied").file({"x"}, 5).file({"y"}, 5);
    const TorrentBuilder other = TorrentBuilder().name("other");
    const TorrentBuilder outside = TorrentBuilder().name("outside");
    const std::string copied_hex = info_hash_hex(metainfo_of(copied).info_hash);
    const std::string other_hex = info_hash_hex(metainfo_of(other).info_hash);
    write_text(copy_of(copied_hex), "d4:info" + copied.info_bytes() + "e");
    // A copy filed under the wrong name, and a torrent file outside the torrents folder.
    const std::string misfiled = "d4:info" + other.info_bytes() + "e";
    write_text(copy_of(HASH_A), misfiled);
    write_text(config() / "escape.torrent", outside.torrent_bytes());

    const std::string m1 = magnet_for("fallback-1");
    const std::string m2 = magnet_for("fallback-2");
    const std::string m3 = magnet_for("fallback-3");
    const std::string save = downloads().string();
    auto rec = [&](const std::string& hash, std::optional<std::string> magnet, std::string path,
                   std::vector<bool> wanted = {}) {
        return Saved{hash, std::move(magnet), std::move(path), true, "", 7, std::move(wanted), false};
    };
    std::vector<Saved> records = {
        rec(copied_hex, m1, save, {true, false}),  // copy and link: the copy wins, the link is kept
        rec(HASH_A, m2, save),                      // copy of another torrent: moved aside, link used
        rec("../escape", m3, save),                 // not a hash: never a file name
        rec(HASH_B, std::nullopt, save),            // no copy, no link: from its hash
        rec(HASH_A, std::nullopt, save),            // its copy was the misfiled one: from its hash
        rec("../escape", std::nullopt, save),       // neither a hash nor a link: skipped
        rec(copied_hex, m1, "relative/path"),       // refused save folders
        rec(copied_hex, m1, ""),
        rec(copied_hex, std::nullopt, save),        // the same torrent again: refused
    };
    records[0].name = "not the copy's name";  // the copy names it
    write_text(config() / "session.json", session_file_text(records));
    testing::internal::CaptureStderr();
    restore_session(state());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"relative/path\""), std::string::npos) << err;
    EXPECT_NE(err.find("not 40 hexadecimal digits: \"../escape\""), std::string::npos) << err;
    EXPECT_NE(err.find("torrent " + HASH_B + " has no usable metadata copy"), std::string::npos) << err;
    EXPECT_EQ(read_text(copy_of(HASH_A) += ".bad"), misfiled);
    EXPECT_NE(err.find("it holds the torrent " + other_hex), std::string::npos) << err;

    ASSERT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    with_torrent(1, [&](Torrent& t) {
        EXPECT_EQ(info_hash_hex(t.info_hash), copied_hex);
        ASSERT_TRUE(t.metainfo);
        EXPECT_TRUE(t.trackers.empty());
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{true, false}));
        EXPECT_EQ(t.status.kind, TorrentStatus::Paused);
    });
    with_entry(1, [&](TorrentEntry& e) {
        EXPECT_EQ(e.magnet, m1);
        EXPECT_EQ(e.added_on, 7u);
    });
    with_torrent(2, [&](Torrent& t) {
        EXPECT_EQ(info_hash_hex(t.info_hash), info_hash_hex(parse_magnet(m2)->info_hash));
        EXPECT_FALSE(t.metainfo);
    });
    with_torrent(3, [&](Torrent& t) { EXPECT_EQ(info_hash_hex(t.info_hash), info_hash_hex(parse_magnet(m3)->info_hash)); });
    for (const auto& restored : {std::pair{4, HASH_B}, std::pair{5, HASH_A}}) {
        const int id = restored.first;
        const std::string& hash = restored.second;
        with_torrent(id, [&](Torrent& t) {
            EXPECT_EQ(info_hash_hex(t.info_hash), hash);
            EXPECT_FALSE(t.metainfo);
            EXPECT_EQ(t.status.kind, TorrentStatus::Paused);
            EXPECT_EQ(t.name, "magnet " + hash.substr(0, 8));  // no name kept: its stand-in
        });
        with_entry(id, [&](TorrentEntry& e) { EXPECT_EQ(e.magnet, std::nullopt); });
    }
    EXPECT_NE(other_hex, HASH_A);
    with_torrent(1, [](Torrent& t) { EXPECT_EQ(t.name, "copied"); });
    save_session(state());
    EXPECT_EQ(saved()[0].name, "copied");
    EXPECT_EQ(saved()[3].name, std::nullopt);  // a stand-in is no name to keep
}

// A torrent added from a file whose metadata copy is deleted or damaged comes back without its
// metadata, with everything else it had, and stays in the list through the saves; adding its file
// again gives it the metadata back. Meanwhile peers may give it the metadata too.
TEST_F(SessionTest, ATorrentWhoseCopyIsLostStaysListedWithAllItHad) {
    restore_session(state());
    const std::vector<std::string> trackers = {"http://t.invalid/announce", "udp://t.invalid:7"};
    std::vector<TorrentBuilder> builders;
    std::vector<std::string> hex;
    const std::vector<std::string> names = {"kept", "deleted", "cut", "fetched"};
    for (const std::string& name : names) {
        builders.push_back(TorrentBuilder()
                               .name(name)
                               .piece_length(16)
                               .file({"a"}, 20)
                               .file({"b"}, 20)
                               .announce_list({{trackers[0]}, {trackers[1]}}));
        const Metainfo meta = metainfo_of(builders.back());
        hex.push_back(info_hash_hex(meta.info_hash));
        const auto id = add_to_state(state(), add_torrent_from_metainfo(engine_, meta, downloads() / name),
                                     std::nullopt, {1}, name, false)
                            .value();
        // It completed, so its data was in its folder.
        with_torrent(id, [](Torrent& t) {
            t.downloaded = 300;
            t.uploaded = 200;
            t.save_dir_expected = true;
        });
        with_entry(id, [](TorrentEntry& e) { e.completed_on = 1700000000; });
    }
    save_session(state());
    const std::vector<Saved> before = saved();
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(before[i].name, names[i]);
    std::filesystem::remove(copy_of(hex[1]));
    const std::string cut = read_text(copy_of(hex[2])).substr(0, 40);
    write_text(copy_of(hex[2]), cut);
    std::filesystem::remove(copy_of(hex[3]));

    start_core();
    testing::internal::CaptureStderr();
    restore_session(state());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    for (std::uint64_t id : {2, 3, 4}) {
        EXPECT_NE(err.find("torrent " + hex[id - 1] + " has no usable metadata copy (" + copy_of(hex[id - 1]).string()),
                  std::string::npos)
            << err;
        with_torrent(id, [&](Torrent& t) {
            EXPECT_FALSE(t.metainfo) << id;
            EXPECT_EQ(tracker_urls(t.trackers), trackers) << id;
            EXPECT_EQ(t.save_dir, before[id - 1].save_path) << id;
        });
    }
    // Its row keeps its name meanwhile; the size waits for the metadata.
    const StateSummary shown = commands::get_state(state());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(shown.torrents.at(i).name, names[i]) << i;
        EXPECT_EQ(shown.torrents.at(i).has_metadata, i == 0) << i;
    }
    // The damaged copy is kept aside; its place is free for a sound one.
    EXPECT_EQ(read_text(copy_of(hex[2]) += ".bad"), cut);
    EXPECT_FALSE(std::filesystem::exists(copy_of(hex[2])));
    save_session(state());
    EXPECT_EQ(saved(), before);

    // The file added again, into another folder and with other choices: the listed torrent takes
    // the metadata and keeps its folder, choices, category and totals.
    for (std::uint64_t id : {2, 3}) {
        const auto again = add_to_state(state(),
                                        add_torrent_from_metainfo(engine_, metainfo_of(builders[id - 1]), config()),
                                        std::nullopt, {0}, "other", true);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, id);
        with_torrent(id, [&](Torrent& t) {
            ASSERT_TRUE(t.metainfo);
            EXPECT_EQ(t.file_wanted, (std::vector<bool>{true, false}));
            EXPECT_EQ(t.status.kind, TorrentStatus::Paused);
        });
        EXPECT_EQ(load_torrent_file(read_text(copy_of(hex[id - 1]))).value().trackers, trackers);
    }
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(engine_.registry().lookup(metainfo_of(builders[1]).info_hash), [&] {
        SharedTorrent t;
        with_entry(2, [&](TorrentEntry& e) { t = e.handle.torrent; });
        return t;
    }());
    // Once it has the metadata, the file is a duplicate again.
    EXPECT_EQ(add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(builders[1]), downloads()),
                           std::nullopt, {}, "", false)
                  .error(),
              "This torrent is already in the list.");

    // The metadata from peers, installed as the metadata exchange does, takes the kept choices too.
    with_torrent(4, [&](Torrent& t) {
        install_metadata(t, parse_info_dictionary(builders[3].info_bytes(), tracker_urls(t.trackers)).value());
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{true, false}));
        EXPECT_EQ(wanted_bytes(t).wanted, 32u);  // the pieces of file a: 0..15 and 16..31
    });
    save_session(state());
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(load_torrent_file(read_text(copy_of(hex[3]))).value().trackers, trackers);
}

// A copy is written whenever its trackers differ from its torrent's, also a copy from before the
// copies kept trackers, and only then; always replaced whole, never deleted first.
TEST_F(SessionTest, CopiesFollowTheirTorrentsTrackersAndAreReplacedWhole) {
    const auto inode = [](const std::filesystem::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    };
    const TorrentBuilder old = TorrentBuilder().name("old").length(30);
    const std::string old_hex = info_hash_hex(metainfo_of(old).info_hash);
    // From before the trackers were kept: a copy of the info dictionary alone, the trackers in the
    // session entry (as a build that kept them there but lost the copy's would have it).
    write_text(copy_of(old_hex), "d4:info" + old.info_bytes() + "e");
    Saved rec{old_hex, std::nullopt, downloads().string(), true, "", 1, {true}, false};
    rec.trackers = {"http://o.invalid/"};
    write_text(config() / "session.json", session_file_text({rec}));
    restore_session(state());
    save_session(state());
    EXPECT_EQ(load_torrent_file(read_text(copy_of(old_hex))).value().trackers, rec.trackers);

    // At rest nothing is written again; a tracker more, and the copy follows.
    const auto written = inode(copy_of(old_hex));
    with_entry(1, [](TorrentEntry& e) { e.category = "changed"; });
    save_session(state());
    EXPECT_EQ(inode(copy_of(old_hex)), written);
    with_torrent(1, [](Torrent& t) { add_trackers(t, {"udp://n.invalid:1"}); });
    save_session(state());
    EXPECT_EQ(load_torrent_file(read_text(copy_of(old_hex))).value().trackers,
              (std::vector<std::string>{"http://o.invalid/", "udp://n.invalid:1"}));

    // A copy left from an earlier time in the list: the add writes it afresh, and while it
    // cannot, the old one stays.
    const TorrentBuilder left = TorrentBuilder().name("left").length(20).announce("http://l.invalid/");
    const Metainfo left_meta = metainfo_of(left);
    const std::string left_hex = info_hash_hex(left_meta.info_hash);
    write_text(copy_of(left_hex), "d4:info" + left.info_bytes() + "e");
    auto temp = copy_of(left_hex);
    temp += ".tmp";
    std::filesystem::create_directories(temp / "x");  // the temporary cannot be written
    testing::internal::CaptureStderr();
    ASSERT_TRUE(add_to_state(state(), add_torrent_from_metainfo(engine_, left_meta, downloads()), std::nullopt, {}, "",
                             false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not save torrent metadata: "), std::string::npos);
    EXPECT_EQ(read_text(copy_of(left_hex)), "d4:info" + left.info_bytes() + "e");
    std::filesystem::remove_all(temp);
    save_session(state());
    EXPECT_EQ(load_torrent_file(read_text(copy_of(left_hex))).value().trackers,
              std::vector<std::string>{"http://l.invalid/"});

    // After a restart, copies that hold the torrents' trackers are left alone.
    const auto copies = std::pair{inode(copy_of(old_hex)), inode(copy_of(left_hex))};
    start_core();
    restore_session(state());
    with_entry(1, [](TorrentEntry& e) { e.category = "again"; });
    save_session(state());
    EXPECT_EQ(saved().size(), 2u);
    EXPECT_EQ(std::pair(inode(copy_of(old_hex)), inode(copy_of(left_hex))), copies);
}

}  // namespace
}  // namespace qf

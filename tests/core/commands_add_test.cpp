// add_torrent and inspect_source on a real core and engine: what they read, what they refuse and
// what an added torrent looks like afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/tracker_servers.hpp"

namespace qf {
namespace {

using json::Value;
using test::CommandsTest;
using test::json_text;
using test::magnet_for;
using test::metainfo_of;
using test::read_text;
using test::TorrentBuilder;
using test::write_text;

class AddTest : public CommandsTest {
  protected:
    std::string add_args(std::string_view source, std::string_view save_path, std::string_view skip = "[]",
                         bool paused = false, std::string_view category = "") {
        return R"({"req":{"source":)" + json_text(source) + R"(,"save_path":)" + json_text(save_path) +
               R"(,"skip_files":)" + std::string(skip) + R"(,"paused":)" + (paused ? "true" : "false") +
               R"(,"category":)" + json_text(category) + "}}";
    }
    // A .torrent file in the test folder.
    std::filesystem::path torrent_file(const TorrentBuilder& b, const std::string& file_name) {
        const auto path = folder_.path() / "sources" / file_name;
        write_text(path, b.torrent_bytes());
        return path;
    }
    std::string inspect(std::string_view source) {
        return ok("inspect_source", R"({"source":)" + json_text(source) + "}");
    }
    std::string inspect_error(std::string_view source) {
        return error("inspect_source", R"({"source":)" + json_text(source) + "}");
    }
    std::string add_error(std::string_view source, std::string_view save_path = {}) {
        return error("add_torrent", add_args(source, save_path.empty() ? downloads().string() : save_path));
    }
};

TEST_F(AddTest, FromATorrentFileWithSkippedFilesAndACategory) {
    const TorrentBuilder b = TorrentBuilder()
                                 .name("album")
                                 .piece_length(16)
                                 .file({"one"}, 20)
                                 .file({"two"}, 20)
                                 .file({"three"}, 20)
                                 .announce("http://127.0.0.1:1/announce");
    const auto file = torrent_file(b, "album.torrent");
    const auto save = downloads() / "new" / "deeper";
    EXPECT_EQ(ok("add_torrent", add_args("  " + file.string() + "\n", " " + save.string() + " ", "[1,7]",
                                         false, "\u3000music ")),
              "1");
    EXPECT_TRUE(std::filesystem::is_directory(save));
    with_entry(1, [&](TorrentEntry& e) {
        EXPECT_EQ(e.category, "music");
        EXPECT_EQ(e.magnet, std::nullopt);
        EXPECT_FALSE(e.queued);
        EXPECT_GT(e.added_on, 0u);
    });
    with_torrent(1, [&](Torrent& t) {
        EXPECT_EQ(t.save_dir, save);
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{true, false, true}));
        EXPECT_EQ(t.info_hash, metainfo_of(b).info_hash);
    });
    // Started: its task checks the (absent) data and then wants the missing pieces.
    EXPECT_TRUE(test::wait_until([&] { return status(1) == TorrentStatus::Downloading; }));
    EXPECT_TRUE(std::filesystem::exists(metadata_copy_path(config(), metainfo_of(b).info_hash)));
    ASSERT_TRUE(test::saves_settled(state()));
    const auto saved = parse_session(read_text(config() / "session.json")).value();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].category, "music");
    EXPECT_EQ(saved[0].save_path, save.string());

    // The same torrent again, from the file or as a magnet link: refused, the first keeps going.
    EXPECT_EQ(add_error(file.string()), "This torrent is already in the list.");
    EXPECT_EQ(add_error("magnet:?xt=urn:btih:" + info_hash_hex(metainfo_of(b).info_hash)),
              "This torrent is already in the list.");
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(status(1), TorrentStatus::Downloading);
    EXPECT_EQ(engine_.registry().lookup(metainfo_of(b).info_hash), [&] {
        SharedTorrent t;
        with_entry(1, [&](TorrentEntry& e) { t = e.handle.torrent; });
        return t;
    }());
}

TEST_F(AddTest, FromAMagnetLinkWithACategory) {
    const std::string link = magnet_for("linked") + "&tr=udp%3A%2F%2F127.0.0.1%3A1";
    EXPECT_EQ(ok("add_torrent", add_args("\t" + link + " ", downloads().string(), "[0,1]", false, " iso ")),
              "1");
    with_entry(1, [&](TorrentEntry& e) {
        EXPECT_EQ(e.magnet, link);  // the trimmed link
        EXPECT_EQ(e.category, "iso");
    });
    with_torrent(1, [](Torrent& t) {
        EXPECT_EQ(t.name, "linked");
        EXPECT_TRUE(t.file_wanted.empty());  // no file list yet: the skip list has nothing to act on
        EXPECT_EQ(t.trackers.size(), 1u);
    });
    const Value row = ok_value("get_state").find("torrents")->get_if<json::Array>()->at(0);
    EXPECT_EQ(*row.find("status"), Value("metadata"));
    EXPECT_EQ(*row.find("category"), Value("iso"));
    EXPECT_EQ(*ok_value("get_details", R"({"id":1})").find("magnet"), Value(link));
}

TEST_F(AddTest, PausedOrQueuedByTheSlotRule) {
    Settings s = test::test_settings();
    s.max_active_downloads = 1;
    state().settings.set(s);
    EXPECT_EQ(ok("add_torrent", add_args(magnet_for("p"), downloads().string(), "[]", true)), "1");
    EXPECT_EQ(status(1), TorrentStatus::Paused);
    EXPECT_FALSE(queued(1));
    EXPECT_EQ(ok("add_torrent", add_args(magnet_for("a"), downloads().string())), "2");
    EXPECT_FALSE(queued(2));
    EXPECT_EQ(ok("add_torrent", add_args(magnet_for("q"), downloads().string())), "3");
    EXPECT_TRUE(queued(3));
    EXPECT_EQ(*ok_value("get_state").find("torrents")->get_if<json::Array>()->at(2).find("status"),
              Value("queued"));
}

// A relative folder would mean something else after a restart from another working folder, and
// the restore would skip the torrent: it is made absolute.
TEST_F(AddTest, RelativeSaveFolderIsMadeAbsolute) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directories(folder_.path() / "cwd");
    std::filesystem::current_path(folder_.path() / "cwd");
    const std::string answer = ok("add_torrent", add_args(magnet_for("rel"), "rel/dir"));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(answer, "1");
    with_torrent(1, [&](Torrent& t) { EXPECT_EQ(t.save_dir, folder_.path() / "cwd" / "rel/dir"); });
    EXPECT_TRUE(std::filesystem::is_directory(folder_.path() / "cwd" / "rel" / "dir"));
    ASSERT_TRUE(test::saves_settled(state()));
    const auto saved = parse_session(read_text(config() / "session.json")).value();
    EXPECT_EQ(saved.at(0).save_path, (folder_.path() / "cwd" / "rel/dir").string());
}

TEST_F(AddTest, RefusalsLeaveTheListAndTheSessionAlone) {
    const auto not_torrent = folder_.path() / "sources" / "notes.torrent";
    write_text(not_torrent, "hello");
    const auto blocker = folder_.path() / "blocker";
    write_text(blocker, "a file where a folder should be");
    const auto dir = folder_.path() / "a folder";
    std::filesystem::create_directories(dir);
    const auto fifo = folder_.path() / "pipe.torrent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto big = folder_.path() / "big.torrent";
    {
        std::ofstream(big).put('d');
        std::filesystem::resize_file(big, MAX_TORRENT_FILE_SIZE + 1);  // sparse
    }
    const std::string bad_magnet = "magnet:?xt=urn:btih:123";
    const std::string upper = "MAGNET:?xt=urn:btih:" + info_hash_hex(sha1("u"));
    const std::string enoent = "No such file or directory (os error 2)";

    struct Case {
        std::string source;
        std::string save_path;
        std::string error;
    };
    const std::string down = downloads().string();
    const std::vector<Case> cases = {
        {magnet_for("x"), " \t ", "Choose a folder to save to."},
        {magnet_for("x"), "", "Choose a folder to save to."},
        {magnet_for("x"), (blocker / "sub").string(),
         "Cannot use " + (blocker / "sub").string() + ": Not a directory (os error 20)"},
        {magnet_for("x"), down + std::string("/a\0b", 4),
         "Cannot use " + down + std::string("/a\0b", 4) + ": file name contains a NUL byte"},
        {bad_magnet, down, parse_magnet(bad_magnet).error()},
        {upper, down, "cannot read " + upper + ": " + enoent},
        {"  ", down, "cannot read : " + enoent},
        {not_torrent.string(), down,
         not_torrent.string() + " is not a valid torrent: " + load_torrent_file("hello").error()},
        {dir.string(), down, "cannot read " + dir.string() + ": Is a directory (os error 21)"},
        {"/dev/zero", down, "cannot read /dev/zero: not a regular file"},
        {fifo.string(), down, "cannot read " + fifo.string() + ": not a regular file"},
        {big.string(), down, "cannot read " + big.string() + ": file is larger than 64 MiB"},
        {not_torrent.string() + std::string("\0x", 2), down,
         "cannot read " + not_torrent.string() + std::string("\0x", 2) + ": file name contains a NUL byte"},
    };
    std::filesystem::remove(config() / "session.json");
    for (const auto& c : cases)
        EXPECT_EQ(error("add_torrent", add_args(c.source, c.save_path)), c.error) << c.source;
    EXPECT_TRUE(ids().empty());
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_FALSE(std::filesystem::exists(config() / "session.json"));
    EXPECT_FALSE(std::filesystem::exists(down + "/a"));
    // The folder was created before the source turned out unreadable, and stays.
    EXPECT_TRUE(std::filesystem::is_directory(downloads()));
}

TEST_F(AddTest, AFullConfigurationFolderIsAnsweredAndTheNextSaveCatchesUp) {
    const TorrentBuilder b = TorrentBuilder().name("kept").piece_length(16).file({"a"}, 40);
    const auto file = torrent_file(b, "kept.torrent");
    const auto copy = metadata_copy_path(config(), metainfo_of(b).info_hash);
    std::filesystem::create_directories(copy.parent_path());
    std::string answer;
    {
        test::FileSizeLimit full(0);  // nothing written fits: neither the copy nor the list
        answer = error("add_torrent", add_args(file.string(), downloads().string(), "[]", true));
    }
    EXPECT_EQ(answer, "The torrent was added, but the torrent list could not be saved: " + os_error_text(EFBIG));
    // The torrent is listed all the same, and nothing half-written stays behind.
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
    for (const auto& dir : {config(), copy.parent_path()}) {
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            EXPECT_NE(f.path().extension(), ".tmp") << f.path();
        }
    }
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_FALSE(std::filesystem::exists(config() / "session.json"));

    // The next save, here that of a pause, writes what the failed one could not.
    ok("pause", R"({"ids":[1]})");
    ASSERT_TRUE(test::saves_settled(state()));
    const auto saved = parse_session(read_text(config() / "session.json")).value();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].info_hash, info_hash_hex(metainfo_of(b).info_hash));
    EXPECT_TRUE(std::filesystem::exists(copy));
    // With the list on disk again, an add answers its id.
    EXPECT_EQ(ok("add_torrent", add_args(magnet_for("next"), downloads().string(), "[]", true)), "2");
}

TEST_F(AddTest, InspectAMagnetLink) {
    const std::string hash = info_hash_hex(sha1("inspect"));
    const std::string link =
        "magnet:?xt=urn:btih:" + hash + "&dn=Named&xl=12345&tr=http%3A%2F%2Fa&tr=udp%3A%2F%2Fb";
    EXPECT_EQ(inspect("\n  " + link + " "), R"({"name":"Named","info_hash":")" + hash +
                                                R"(","size":12345,"files":[],"is_magnet":true,"trackers":2,)"
                                                R"("duplicate":false,"listed_without_metadata":false,"keeps_file_choices":false})");
    EXPECT_EQ(inspect("magnet:?xt=urn:btih:" + hash),
              R"({"name":")" + hash + R"(","info_hash":")" + hash +
                  R"(","size":null,"files":[],"is_magnet":true,"trackers":0,"duplicate":false,)"
                  R"("listed_without_metadata":false,"keeps_file_choices":false})");
    EXPECT_EQ(inspect_error("magnet:?xt=urn:btih:zz"), parse_magnet("magnet:?xt=urn:btih:zz").error());
    EXPECT_EQ(inspect_error("Magnet:?xt=urn:btih:" + hash),
              "Cannot read Magnet:?xt=urn:btih:" + hash + ": No such file or directory (os error 2)");
    EXPECT_TRUE(ids().empty());  // nothing added
}

TEST_F(AddTest, InspectATorrentFileAndSeeItListed) {
    const TorrentBuilder b = TorrentBuilder()
                                 .name("pack")
                                 .piece_length(16)
                                 .file({"docs", "a.txt"}, 10)
                                 .file({"b.bin"}, 30)
                                 .announce_list({{"http://t1/a"}, {"udp://t2:1", "http://t1/a"}});
    const auto file = torrent_file(b, "pack.torrent");
    const std::string hash = info_hash_hex(metainfo_of(b).info_hash);
    const std::string expected_files =
        R"("files":[{"index":0,"path":"pack/docs/a.txt","size":10,"progress":0.0,"wanted":true},)"
        R"({"index":1,"path":"pack/b.bin","size":30,"progress":0.0,"wanted":true}],"is_magnet":false,"trackers":2,)";
    // Listed, it shows the listed torrent's own choices (here every file).
    const auto listed = [](bool duplicate) {
        return std::string(duplicate ? R"("duplicate":true,)" : R"("duplicate":false,)") +
               R"("listed_without_metadata":false,"keeps_file_choices":)" + (duplicate ? "true}" : "false}");
    };
    EXPECT_EQ(inspect(" " + file.string()), R"({"name":"pack","info_hash":")" + hash + R"(","size":40,)" +
                                                expected_files + listed(false));
    ok("add_torrent", add_args(file.string(), downloads().string(), "[]", true));
    EXPECT_EQ(inspect(file.string()), R"({"name":"pack","info_hash":")" + hash + R"(","size":40,)" +
                                          expected_files + listed(true));
    EXPECT_EQ(*ok_value("inspect_source", R"({"source":)" + json_text("magnet:?xt=urn:btih:" + hash) + "}")
                   .find("duplicate"),
              Value(true));
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
}

// A listed torrent without metadata (a link fetching it, or a torrent whose copy was lost) takes it
// from its .torrent file: the dialog may add the file, and the entry keeps what it had.
TEST_F(AddTest, ATorrentFileGivesAListedTorrentWithoutMetadataItsMetadata) {
    const TorrentBuilder b = TorrentBuilder()
                                 .name("mended")
                                 .piece_length(16)
                                 .file({"a"}, 20)
                                 .file({"b"}, 20)
                                 .announce("http://127.0.0.1:1/file");
    const auto file = torrent_file(b, "mended.torrent");
    const std::string hash = info_hash_hex(metainfo_of(b).info_hash);
    const std::string link = "magnet:?xt=urn:btih:" + hash + "&tr=http%3A%2F%2F127.0.0.1%3A1%2Flink";
    const auto linked_folder = downloads() / "linked";
    ASSERT_EQ(ok("add_torrent", add_args(link, linked_folder.string(), "[]", true, "iso")), "1");
    // The file is welcome (and the page says what it keeps); the link is a duplicate.
    const auto listed_as = [&](const std::string& source) {
        const Value v = ok_value("inspect_source", R"({"source":)" + json_text(source) + "}");
        return std::pair{*v.find("duplicate"), *v.find("listed_without_metadata")};
    };
    EXPECT_EQ(listed_as(file.string()), std::pair(Value(false), Value(true)));
    EXPECT_EQ(listed_as(link), std::pair(Value(true), Value(false)));

    EXPECT_EQ(ok("add_torrent", add_args(file.string(), (downloads() / "elsewhere").string(), "[1]", false, "x")),
              "1");
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
    with_entry(1, [&](TorrentEntry& e) {
        EXPECT_EQ(e.magnet, link);
        EXPECT_EQ(e.category, "iso");
    });
    with_torrent(1, [&](Torrent& t) {
        ASSERT_TRUE(t.metainfo);
        EXPECT_EQ(t.save_dir, linked_folder);
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{true, false}));  // no choices of its own: the dialog's
        EXPECT_EQ(tracker_urls(t.trackers),
                  (std::vector<std::string>{"http://127.0.0.1:1/link", "http://127.0.0.1:1/file"}));
        EXPECT_EQ(t.status.kind, TorrentStatus::Paused);
    });
    EXPECT_TRUE(std::filesystem::exists(metadata_copy_path(config(), metainfo_of(b).info_hash)));
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_EQ(parse_session(read_text(config() / "session.json")).value().at(0).file_wanted,
              (std::vector<bool>{true, false}));
    EXPECT_EQ(listed_as(file.string()), std::pair(Value(true), Value(false)));
    EXPECT_EQ(add_error(file.string()), "This torrent is already in the list.");
}

// The dialog shows what adding the file will do: the listed torrent's own file choices when it
// keeps them (restored from its session entry), which the add leaves as they are; without them,
// the choices sent with the add apply. Once it has its metadata, the file is a duplicate that shows
// the torrent's choices as they then are.
TEST_F(AddTest, AListedTorrentsOwnFileChoicesAreShownAndWin) {
    struct Case {
        const char* name;
        std::vector<bool> kept;  // the listed torrent's flags while it waits for the metadata
        bool keeps;
        std::vector<bool> shown;
        std::vector<bool> after;  // once added with files 0 and 2 skipped
    };
    const std::vector<Case> cases = {
        {"kept", {true, false, true}, true, {true, false, true}, {true, false, true}},
        {"kept all", {true, true, true}, true, {true, true, true}, {true, true, true}},
        {"none", {}, false, {true, true, true}, {false, true, false}},
        {"another length", {false, false}, false, {true, true, true}, {false, true, false}},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        const TorrentBuilder b = TorrentBuilder()
                                     .name(std::string("choices ") + c.name)
                                     .piece_length(16)
                                     .file({"a"}, 20)
                                     .file({"b"}, 20)
                                     .file({"c"}, 20);
        const auto file = torrent_file(b, std::string(c.name) + ".torrent");
        const std::string link = "magnet:?xt=urn:btih:" + info_hash_hex(metainfo_of(b).info_hash);
        ASSERT_EQ(ok("add_torrent", add_args(link, downloads().string(), "[]", true)), std::to_string(++id));
        with_torrent(id, [&](Torrent& t) { t.file_wanted = c.kept; });

        const auto inspect = [&] {
            return ok_value("inspect_source", R"({"source":)" + json_text(file.string()) + "}");
        };
        const auto wanted_of = [](const Value& info) {
            std::vector<bool> shown;
            for (const Value& row : *info.find("files")->get_if<json::Array>()) {
                shown.push_back(*row.find("wanted")->get_if<bool>());
            }
            return shown;
        };
        const Value info = inspect();
        EXPECT_EQ(*info.find("listed_without_metadata"), Value(true)) << c.name;
        EXPECT_EQ(*info.find("keeps_file_choices"), Value(c.keeps)) << c.name;
        EXPECT_EQ(wanted_of(info), c.shown) << c.name;

        EXPECT_EQ(ok("add_torrent", add_args(file.string(), downloads().string(), "[0,2]")), std::to_string(id));
        with_torrent(id, [&](Torrent& t) {
            ASSERT_TRUE(t.metainfo) << c.name;
            EXPECT_EQ(t.file_wanted, c.after) << c.name;
        });

        // Added again now that it has its metadata: a duplicate, shown with the torrent's choices.
        const Value again = inspect();
        EXPECT_EQ(*again.find("duplicate"), Value(true)) << c.name;
        EXPECT_EQ(*again.find("listed_without_metadata"), Value(false)) << c.name;
        EXPECT_EQ(*again.find("keeps_file_choices"), Value(true)) << c.name;
        EXPECT_EQ(wanted_of(again), c.after) << c.name;
    }
}

// The trackers of a .torrent given to a running link are asked at once, with "started", while the
// link's own tracker, which refused the connection, waits out its back-off (a minute).
TEST_F(AddTest, TheTrackersOfATorrentFileGivenToARunningLinkAreAskedAtOnce) {
    std::mutex m;
    std::vector<std::pair<Instant, std::string>> asked;  // when, and the request line
    test::ScriptedHttpTracker tracker([&](const std::string& request) {
        std::lock_guard lk(m);
        asked.emplace_back(ScaledClock::now(), request.substr(0, request.find("\r\n")));
        return test::ScriptedHttpTracker::Reply{"HTTP/1.0 200 OK\r\n\r\nd8:intervali1800ee"};
    });
    const std::string closed_port = std::to_string(test::unused_loopback_port());
    const std::string joining = "http://127.0.0.1:" + std::to_string(tracker.port()) + "/file";
    const TorrentBuilder b =
        TorrentBuilder().name("joined").piece_length(16).file({"a"}, 20).announce(joining);
    const auto file = torrent_file(b, "joined.torrent");
    const std::string link = "magnet:?xt=urn:btih:" + info_hash_hex(metainfo_of(b).info_hash) +
                             "&tr=http%3A%2F%2F127.0.0.1%3A" + closed_port + "%2Flink";
    ASSERT_EQ(ok("add_torrent", add_args(link, downloads().string())), "1");
    const auto link_tracker = [&] {
        std::string status;
        with_torrent(1, [&](Torrent& t) { status = t.trackers.at(0).status; });
        return status;
    };
    ASSERT_TRUE(test::wait_until([&] { return link_tracker() != "not contacted"; }));
    const std::string refused = link_tracker();

    const Instant added = ScaledClock::now();
    EXPECT_EQ(ok("add_torrent", add_args(file.string(), downloads().string())), "1");
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lk(m);
        return !asked.empty();
    }));
    std::lock_guard lk(m);
    EXPECT_LT(asked[0].first - added, std::chrono::seconds(10));
    EXPECT_NE(asked[0].second.find("&event=started "), std::string::npos) << asked[0].second;
    EXPECT_EQ(link_tracker(), refused);  // still in its back-off, not asked again
}

TEST_F(AddTest, InspectRefusesWhatIsNotARegularTorrentFileOfBoundedSize) {
    const auto not_torrent = folder_.path() / "x.torrent";
    write_text(not_torrent, "d4:infoi1ee");
    const auto fifo = folder_.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto at_limit = folder_.path() / "limit.torrent";
    const auto above = folder_.path() / "above.torrent";
    {
        std::ofstream(at_limit).put('x');
        std::filesystem::resize_file(at_limit, MAX_TORRENT_FILE_SIZE);
        std::ofstream(above).put('x');
        std::filesystem::resize_file(above, MAX_TORRENT_FILE_SIZE + 1);
    }
    EXPECT_EQ(inspect_error(not_torrent.string()),
              "Not a valid torrent: " + load_torrent_file("d4:infoi1ee").error());
    EXPECT_EQ(inspect_error("/dev/zero"), "Cannot read /dev/zero: not a regular file");
    EXPECT_EQ(inspect_error(fifo.string()), "Cannot read " + fifo.string() + ": not a regular file");
    EXPECT_EQ(inspect_error(folder_.path().string()),
              "Cannot read " + folder_.path().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(inspect_error(above.string()),
              "Cannot read " + above.string() + ": file is larger than 64 MiB");
    // A file of exactly the limit is read and parsed.
    EXPECT_EQ(inspect_error(at_limit.string()).rfind("Not a valid torrent: ", 0), 0u);
    // A file that a link names is read like the file itself.
    const auto link = folder_.path() / "link.torrent";
    std::filesystem::create_symlink("/dev/zero", link);
    EXPECT_EQ(inspect_error(link.string()), "Cannot read " + link.string() + ": not a regular file");
}

}  // namespace
}  // namespace qf

// The commands' figures while a real peer serves the torrent: a seeding torrent of the same
// process, reached through the engine's listener on 127.0.0.1, feeds a torrent added by command.
#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "engine/listener.hpp"
#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/tracker_servers.hpp"
#include "tests/support/tree_listing.hpp"

namespace qf {
namespace {

using json::Value;
using test::CommandsTest;
using test::json_text;
using test::metainfo_of;
using test::read_text;
using test::TorrentBuilder;
using test::write_text;

constexpr std::uint64_t KIB = 1024;

class SwarmTest : public CommandsTest {
  protected:
    SwarmTest() { ScaledClock::set_scale(10.0); }
    ~SwarmTest() override {
        seeder_ = {};
        seeder_engine_.reset();
        apply_engine_limits(engine_, Settings{});
        ScaledClock::set_scale(1.0);
    }

    // Starts a seeder of `b` with its data in a folder of its own, listening on 127.0.0.1;
    // answers its address. The seeder is an engine of its own, reached only through its listener.
    SocketAddr start_seeder(const TorrentBuilder& b) {
        const auto dir = folder_.path() / "seeder";
        const Metainfo m = metainfo_of(b);
        const std::string payload = b.payload();
        for (const FileEntry& f : m.files) write_text(dir / f.path, payload.substr(f.offset, f.length));
        seeder_engine_ = std::make_unique<Engine>(runtime_);
        seeder_ = add_torrent_from_metainfo(*seeder_engine_, m, dir);
        resume_torrent(seeder_);
        EXPECT_TRUE(
            test::wait_until([&] { return lock_torrent(seeder_)->status.kind == TorrentStatus::Seeding; },
                             std::chrono::seconds(20)));
        const auto port = test::block_on(runtime_, [&] {
            return seeder_engine_->listen(0, asio::ip::make_address("127.0.0.1"));
        });
        EXPECT_TRUE(port) << port.error();
        return SocketAddr(asio::ip::make_address("127.0.0.1"), port ? *port : 0);
    }
    void dial(std::uint64_t id, const SocketAddr& addr) {
        with_torrent(id, [&](Torrent& t) {
            t.candidates.push_back(addr);
            wake_torrent_task(t);  // as an announce's answer does
        });
    }
    Value row() { return ok_value("get_state").find("torrents")->get_if<json::Array>()->at(0); }
    Value details(std::uint64_t id) {
        return ok_value("get_details", R"({"id":)" + std::to_string(id) + "}");
    }
    // Polls get_state (real time, bounded) until `pred` holds for the row. A timeout shows the last
    // row seen and what the row does not: the state of the torrent's record, run and disk jobs.
    testing::AssertionResult row_until(const std::function<bool(const Value&)>& pred) {
        Value last;
        if (test::wait_until([&] { return pred(last = row()); }, std::chrono::seconds(30))) {
            return testing::AssertionSuccess();
        }
        const Value* id = last.find("id");
        const auto* n = id ? id->get_if<std::uint64_t>() : nullptr;
        return testing::AssertionFailure() << "the last row: " << json::to_json(last)
                                           << "\nits record: " << (n ? record(*n) : "none");
    }
    std::string record(std::uint64_t id) {
        std::ostringstream out;
        out << std::boolalpha;
        with_entry(id, [&](TorrentEntry& e) {
            const bool running = e.handle.task && !e.handle.task->is_finished();
            const TorrentGuard t = lock_torrent(e.handle);
            out << "checked " << t->checked << ", run " << t->run << " (task " << (running ? "running" : "ended")
                << "), stopped " << t->stopped << ", disk writers " << t->disk_writers << ", pieces "
                << t->have.count() << " of " << t->piece_count << ", peers " << t->peers.size() << ", in flight "
                << t->in_flight.size() << ", last peer error " << t->last_peer_error.value_or("none");
        });
        return out.str();
    }
    std::string add(std::string_view source, std::string_view skip, std::string_view category) {
        return ok("add_torrent", R"({"req":{"source":)" + json_text(source) + R"(,"save_path":)" +
                                     json_text(downloads().string()) + R"(,"skip_files":)" +
                                     std::string(skip) + R"(,"paused":false,"category":)" +
                                     json_text(category) + "}}");
    }

    std::unique_ptr<Engine> seeder_engine_;  // outlives its torrent's handle
    TorrentHandle seeder_;
};

TEST_F(SwarmTest, FiguresWhileALoopbackSeederServesTheTorrent) {
    const TorrentBuilder b = TorrentBuilder().name("served.bin").piece_length(16 * KIB).length(512 * KIB);
    const auto file = folder_.path() / "served.torrent";
    write_text(file, b.torrent_bytes());
    ASSERT_EQ(add(file.string(), "[]", "swarm"), "1");
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("downloading"); }));
    const SocketAddr seeder = start_seeder(b);
    // Slow enough that the transfer can be watched: 32 KiB/s of scaled time.
    ASSERT_EQ(ok("save_settings", R"({"settings":{"download_dir":"/d","dl_limit":32}})"), "null");
    dial(1, seeder);

    // The seeder is a listed peer with every piece: one seed, no other peer, data arriving.
    ASSERT_TRUE(row_until([](const Value& r) {
        return *r.find("seeds") == Value(1) && r.find("dl_speed")->get_if<double>() &&
               *r.find("dl_speed")->get_if<double>() > 0.0;
    }));
    const Value during = row();
    EXPECT_EQ(*during.find("peers"), Value(0));
    EXPECT_EQ(*during.find("status"), Value("downloading"));
    EXPECT_EQ(*during.find("category"), Value("swarm"));
    const Value d = details(1);
    const auto& peers = *d.find("peers")->get_if<json::Array>();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(*peers[0].find("addr"), Value("127.0.0.1:" + std::to_string(seeder.port())));
    EXPECT_EQ(*peers[0].find("client"), Value("Quillfern 1300"));
    EXPECT_EQ(*peers[0].find("progress"), Value(1.0));
    EXPECT_EQ(peers[0].find("flags")->get_if<std::string>()->substr(0, 1), "D");  // we are interested
    EXPECT_GE(*d.find("connections")->get_if<std::uint64_t>(), 1u);

    // Done: every figure says so, and the file is the seeder's.
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("seeding"); }));
    const Value done = row();
    EXPECT_EQ(*done.find("progress"), Value(1.0));
    EXPECT_EQ(*done.find("complete"), Value(true));
    EXPECT_EQ(*done.find("downloaded"), Value(512 * KIB));
    EXPECT_TRUE(done.find("eta")->is_null());
    const Value after = details(1);
    EXPECT_EQ(*after.find("have_pieces"), Value(32));
    EXPECT_GE(*after.find("downloaded")->get_if<std::uint64_t>(), 512 * KIB);
    EXPECT_EQ(*after.find("hash_failures"), Value(0));
    EXPECT_EQ(*after.find("files")->get_if<json::Array>()->at(0).find("progress"), Value(1.0));
    EXPECT_EQ(read_text(downloads() / "served.bin"), b.payload());
}

TEST_F(SwarmTest, NoFileGoesThroughALinkBelowTheSaveFolderWhichMayBeALinkItself) {
    // The download folder itself is a link, as users make them: that is their choice.
    const auto real = folder_.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, downloads());
    const auto outside = folder_.path() / "outside";
    write_text(outside / "data.bin", "precious");
    write_text(outside / "sub" / "data.bin", "precious");
    const auto untouched = test::tree_listing(outside);

    struct Case {
        TorrentBuilder torrent;
        const char* link;  // below the download folder, to the same path below "outside"
        const char* target;
    };
    const Case cases[] = {
        {TorrentBuilder().name("tree").file({"data.bin"}, 16 * KIB), "tree", ""},
        {TorrentBuilder().name("deep").file({"sub", "data.bin"}, 16 * KIB), "deep/sub", "sub"},
        {TorrentBuilder().name("data.bin").length(16 * KIB), "data.bin", "data.bin"},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        std::filesystem::create_directories((real / c.link).parent_path());
        std::filesystem::create_symlink(outside / c.target, real / c.link);
        const auto file = folder_.path() / (std::string(c.link).substr(0, 4) + ".torrent");
        write_text(file, c.torrent.torrent_bytes());
        ASSERT_EQ(add(file.string(), "[]", ""), std::to_string(++id));
        // A field of this torrent's row.
        const auto mine = [&](const char* name) {
            const Value state = ok_value("get_state");
            for (const Value& r : *state.find("torrents")->get_if<json::Array>()) {
                if (*r.find("id") == Value(id)) return *r.find(name);
            }
            return Value();
        };
        ASSERT_TRUE(test::wait_until([&] { return mine("status") == Value("error"); }, std::chrono::seconds(30)));
        EXPECT_EQ(mine("error"),
                  Value("cannot create files: " + (downloads() / c.link).string() + " is a symbolic link"));
        EXPECT_EQ(test::tree_listing(outside), untouched);
    }

    // An ordinary download into the linked folder.
    EXPECT_EQ(ok("remove", R"({"ids":[1,2,3],"deleteFiles":false})"), "null");
    const TorrentBuilder b = TorrentBuilder().name("served").file({"in", "served.bin"}, 256 * KIB).piece_length(16 * KIB);
    const auto file = folder_.path() / "served.torrent";
    write_text(file, b.torrent_bytes());
    const SocketAddr seeder = start_seeder(b);
    ASSERT_EQ(add(file.string(), "[]", ""), "4");
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("downloading"); }));
    dial(4, seeder);
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("seeding"); }));
    EXPECT_EQ(read_text(real / "served" / "in" / "served.bin"), b.payload());
    EXPECT_EQ(test::tree_listing(outside), untouched);
}

// A save that waits for the disk keeps neither of the runtime's threads: the add waits for its
// save, which waits in the write, the resume only asks for one and answers, and the download from
// the seeder (whose engine shares the runtime) runs to its end meanwhile.
TEST_F(SwarmTest, PeersAreServedWhileSavesWaitForTheDisk) {
    const TorrentBuilder b = TorrentBuilder().name("waiting.bin").piece_length(16 * KIB).length(256 * KIB);
    const auto file = folder_.path() / "waiting.torrent";
    write_text(file, b.torrent_bytes());
    const SocketAddr seeder = start_seeder(b);
    test::SlowFile disk(config() / "session.json.tmp");
    auto call_later = [&](std::string_view name, std::string_view args) {
        auto answers = std::make_shared<test::Answers>();
        EXPECT_TRUE(invoke_handler(app, name, args, answers->channel(answers))) << name;
        return answers;
    };
    const auto added = call_later("add_torrent", R"({"req":{"source":)" + json_text(file.string()) +
                                                     R"(,"save_path":)" + json_text(downloads().string()) +
                                                     R"(,"skip_files":[],"paused":false,"category":""}})");
    ASSERT_TRUE(disk.wait_for_writer());
    const auto resumed = call_later("resume", R"({"ids":[1]})");
    dial(1, seeder);
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("seeding"); }));
    EXPECT_EQ(read_text(downloads() / "waiting.bin"), b.payload());
    ASSERT_TRUE(resumed->wait());
    EXPECT_EQ(added->count(), 0u);  // its save still waits

    disk.release();
    ASSERT_TRUE(added->wait());
    // The add answers with the latest save's outcome: its own failure, or the id when the resume's
    // save, which holds the torrent, got in first.
    const Reply& add_reply = added->replies.front();
    if (!add_reply.ok) {
        EXPECT_EQ(add_reply.json, json_text("The torrent was added, but the torrent list could not be saved: "
                                            "Invalid argument (os error 22)"));
    } else {
        EXPECT_EQ(add_reply.json, "1");
    }
    EXPECT_TRUE(resumed->replies.front().ok);
    // The resume's save came after the failed one and wrote the list whole.
    ASSERT_TRUE(test::saves_settled(state()));
    const auto list = parse_session(read_text(config() / "session.json")).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].paused);
}

TEST_F(SwarmTest, ATorrentStoppedByAFullDiskResumesOnceThereIsRoom) {
    const TorrentBuilder b = TorrentBuilder().name("large.bin").piece_length(16 * KIB).length(512 * KIB);
    const auto file = folder_.path() / "large.torrent";
    write_text(file, b.torrent_bytes());
    const SocketAddr seeder = start_seeder(b);
    ASSERT_EQ(add(file.string(), "[]", ""), "1");
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("downloading"); }));
    {
        // The disk fills after twelve pieces.
        test::FileSizeLimit full(192 * KIB);
        dial(1, seeder);
        ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("error"); }));
    }
    const Value stopped = row();
    EXPECT_EQ(*stopped.find("error"), Value("disk write failed: " + os_error_text(EFBIG)));
    EXPECT_LT(*stopped.find("downloaded")->get_if<std::uint64_t>(), 512 * KIB);

    // Room again: resume clears the error, the check finds what was written, the rest arrives.
    EXPECT_EQ(ok("resume", R"({"ids":[1]})"), "null");
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") != Value("error"); }));
    EXPECT_TRUE(row().find("error")->is_null());
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("downloading"); }));
    dial(1, seeder);
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("seeding"); }));
    EXPECT_EQ(read_text(downloads() / "large.bin"), b.payload());
}

// A torrent added from a .torrent file comes back after a restart with its tracker, the only way
// it has to its seeder: nothing dials the seeder but what the tracker answers.
TEST_F(SwarmTest, ARestartedTorrentFindsItsSeederThroughItsTracker) {
    std::atomic<std::uint16_t> seeder_port{0};
    test::ScriptedHttpTracker tracker([&](const std::string&) {
        const std::uint16_t port = seeder_port;
        const std::string peers = port != 0 ? test::compact_peer(127, 0, 0, 1, port) : "";
        return test::ScriptedHttpTracker::Reply{"HTTP/1.0 200 OK\r\n\r\nd8:intervali1800e5:peers" +
                                                std::to_string(peers.size()) + ":" + peers + "e"};
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce";
    const TorrentBuilder b = TorrentBuilder().name("tracked.bin").piece_length(16 * KIB).length(256 * KIB).announce(url);
    const auto file = folder_.path() / "tracked.torrent";
    write_text(file, b.torrent_bytes());
    ASSERT_EQ(add(file.string(), "[]", ""), "1");
    // Before the restart the tracker works, and knows no peer yet.
    const auto tracker_status = [&] {
        const TorrentDetails d = commands::get_details(state(), 1).value();
        return d.trackers.size() == 1 && d.trackers[0].url == url ? d.trackers[0].status : "no such tracker";
    };
    ASSERT_TRUE(test::wait_until([&] { return tracker_status() == "working"; }, std::chrono::seconds(30)));
    const std::size_t announces = tracker.requests().size();
    std::filesystem::remove(file);  // its copy is all that is left of the .torrent file
    seeder_port = start_seeder(b).port();

    // The program starts again on the same folder.
    start_core();
    restore_session(state());
    ASSERT_EQ(ids(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(test::wait_until([&] { return tracker.requests().size() > announces; }, std::chrono::seconds(30)));
    ASSERT_TRUE(test::wait_until([&] { return status(1) == TorrentStatus::Seeding; }, std::chrono::seconds(60)))
        << record(1);
    EXPECT_EQ(tracker_status(), "working");
    EXPECT_TRUE(read_text(downloads() / "tracked.bin") == b.payload());
}

TEST_F(SwarmTest, AMagnetLinkGetsItsMetadataAndDataFromTheSeeder) {
    const TorrentBuilder b =
        TorrentBuilder().name("linked").piece_length(16 * KIB).file({"a"}, 40 * KIB).file({"b"}, 40 * KIB);
    const std::string hash = info_hash_hex(metainfo_of(b).info_hash);
    // The skip list has no file list to act on yet.
    ASSERT_EQ(add("magnet:?xt=urn:btih:" + hash + "&dn=Linked%20files", "[1]", " films "), "1");
    EXPECT_EQ(*row().find("name"), Value("Linked files"));
    EXPECT_EQ(*row().find("status"), Value("metadata"));
    dial(1, start_seeder(b));
    ASSERT_TRUE(row_until([](const Value& r) { return *r.find("status") == Value("seeding"); }));
    const Value r = row();
    EXPECT_EQ(*r.find("name"), Value("linked"));
    EXPECT_EQ(*r.find("has_metadata"), Value(true));
    EXPECT_EQ(*r.find("size"), Value(80 * KIB));
    EXPECT_EQ(*r.find("category"), Value("films"));
    EXPECT_EQ(*r.find("complete"), Value(true));
    const Value d = details(1);
    EXPECT_EQ(*d.find("magnet"), Value("magnet:?xt=urn:btih:" + hash + "&dn=Linked%20files"));
    EXPECT_EQ(d.find("files")->get_if<json::Array>()->size(), 2u);
    EXPECT_EQ(read_text(downloads() / "linked" / "b"), b.payload().substr(40 * KIB));
    // The metadata copy is written once the metadata is known, at the next save.
    ok("pause", R"({"ids":[]})");
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_TRUE(std::filesystem::exists(metadata_copy_path(config(), metainfo_of(b).info_hash)));
}

}  // namespace
}  // namespace qf

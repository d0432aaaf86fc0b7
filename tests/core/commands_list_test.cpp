// pause, resume, remove, set_file_wanted, set_category, open_location, the settings commands,
// take_pending_sources and the remote commands on a real core and engine.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/torrent_list.hpp"
#include "engine/rate_limiter.hpp"
#include "tests/core/commands_support.hpp"
#include "tests/support/engine_support.hpp"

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

// Adds helpers for adding torrents from files, writing their data, waiting on a status and reading
// the session file.
class ListTest : public CommandsTest {
  protected:
    // When each test ends, puts the engine's limits back to those of a default Settings, since
    // some tests change the rate limiters.
    ~ListTest() override { apply_engine_limits(engine_, Settings{}); }

    // Adds through the command; answers the id.
    std::uint64_t add(const TorrentBuilder& b, bool paused) {
        // The .torrent file is written under "sources", named after the torrent, and add_torrent
        // is given its path.
        const auto file = folder_.path() / "sources" / (metainfo_of(b).name + ".torrent");
        write_text(file, b.torrent_bytes());
        // Adds into downloads() with no skipped files and an empty category; only the paused flag
        // varies.
        const std::string r =
            ok("add_torrent", R"({"req":{"source":)" + json_text(file.string()) + R"(,"save_path":)" +
                                  json_text(downloads().string()) + R"(,"skip_files":[],"paused":)" +
                                  (paused ? "true" : "false") + R"(,"category":""}})");
        // The reply to add_torrent is the new id as a bare JSON number; stoull throws if the reply
        // is anything else.
        return std::stoull(r);
    }
    // Writes the data of the listed files (all when empty) under the download folder.
    void write_data(const TorrentBuilder& b, std::vector<std::size_t> which = {}) {
        // The file paths in the metainfo already include the torrent's folder, for example
        // "kept-data/x", so each file lands at downloads()/path.
        const Metainfo m = metainfo_of(b);
        const std::string payload = b.payload();
        for (std::size_t i = 0; i < m.files.size(); ++i) {
            // An empty list means every file is written; otherwise only the listed indexes are,
            // for example {0} for just the first file.
            if (!which.empty() && std::find(which.begin(), which.end(), i) == which.end()) continue;
            // Each file is its slice of the joined payload. With files x of 30 bytes and y of 10
            // bytes, x is bytes 0 to 29 and y is bytes 30 to 39.
            write_text(downloads() / m.files[i].path, payload.substr(m.files[i].offset, m.files[i].length));
        }
    }
    // True once the status equals k; false if wait_until gives up first.
    bool eventually(TorrentStatus::Kind k, std::uint64_t id) {
        return test::wait_until([&] { return status(id) == k; });
    }
    std::string session() {
        // Saves are let settle first, so the text read is the latest list.
        EXPECT_TRUE(test::saves_settled(state()));
        return read_text(config() / "session.json");
    }
    // For example, "[2,99]" gives {"ids":[2,99]}.
    std::string ids_args(std::string_view ids) { return R"({"ids":)" + std::string(ids) + "}"; }
};

TEST_F(ListTest, PauseAndResume) {
    // Both are added unpaused with no data on disk, so each moves on to Downloading.
    const auto a = add(TorrentBuilder().name("pr-a").length(64), false);
    const auto b = add(TorrentBuilder().name("pr-b").length(64), false);
    ASSERT_TRUE(eventually(TorrentStatus::Downloading, a));
    ASSERT_TRUE(eventually(TorrentStatus::Downloading, b));

    // Id 99 matches nothing and is skipped without error; only id 2 is paused.
    EXPECT_EQ(ok("pause", ids_args("[2,99]")), "null");
    EXPECT_EQ(status(b), TorrentStatus::Paused);
    EXPECT_EQ(status(a), TorrentStatus::Downloading);
    // Saved entries follow the order they were added in: index 0 is a, index 1 is b.
    auto saved = parse_session(session()).value();
    EXPECT_FALSE(saved[0].paused);
    EXPECT_TRUE(saved[1].paused);

    // Id 2 named twice is resumed once, with no error.
    EXPECT_EQ(ok("resume", ids_args("[2,2]")), "null");
    EXPECT_TRUE(eventually(TorrentStatus::Downloading, b));
    EXPECT_FALSE(parse_session(session()).value()[1].paused);

    // Ids that match nothing still save and answer null.
    std::filesystem::remove(config() / "session.json");
    // An empty id list still writes the session file and answers null.
    EXPECT_EQ(ok("pause", ids_args("[]")), "null");
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_TRUE(std::filesystem::exists(config() / "session.json"));
    std::filesystem::remove(config() / "session.json");
    EXPECT_EQ(ok("resume", ids_args("[42]")), "null");
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_TRUE(std::filesystem::exists(config() / "session.json"));
    // Torrent a was never named in any of these calls and keeps downloading.
    EXPECT_EQ(status(a), TorrentStatus::Downloading);
}

// resume starts a queued entry at once, whatever the slots; pause takes a queued entry out of the
// queue, so the driver does not start it later.
TEST_F(ListTest, QueuedEntries) {
    // With only one active slot, the first add takes it and the next two are queued.
    Settings s = test::test_settings();
    s.max_active_downloads = 1;
    state().settings.set(s);
    add(TorrentBuilder().name("q-1").length(64), false);
    const auto second = add(TorrentBuilder().name("q-2").length(64), false);
    const auto third = add(TorrentBuilder().name("q-3").length(64), false);
    ASSERT_TRUE(queued(second));
    ASSERT_TRUE(queued(third));
    // Id 2 is resumed at once, even though the single slot is taken.
    EXPECT_EQ(ok("resume", ids_args("[2]")), "null");
    EXPECT_FALSE(queued(second));
    EXPECT_TRUE(eventually(TorrentStatus::Downloading, second));
    // Pausing id 3 takes it out of the queue, so it will not start later when a slot opens.
    EXPECT_EQ(ok("pause", ids_args("[3]")), "null");
    EXPECT_FALSE(queued(third));
    EXPECT_EQ(status(third), TorrentStatus::Paused);
    // Index 2 is the third entry, saved as no longer queued.
    EXPECT_FALSE(parse_session(session()).value()[2].queued);
}

// The tray's "Pause all" and "Resume all": every entry, queued ones included, whatever the slots.
TEST_F(ListTest, PauseAllAndResumeAll) {
    std::filesystem::remove(config() / "session.json");
    // With no entries, pause_all still saves an empty list.
    pause_all(state());
    EXPECT_EQ(session(), "[]") << "an empty list is saved too";

    Settings s = test::test_settings();
    s.max_active_downloads = 1;
    state().settings.set(s);
    const auto first = add(TorrentBuilder().name("all-1").length(64), false);
    const auto second = add(TorrentBuilder().name("all-2").length(64), false);
    const auto third = add(TorrentBuilder().name("all-3").length(64), false);
    ASSERT_FALSE(queued(first));
    ASSERT_TRUE(queued(second) && queued(third));

    // resume_all starts the two queued entries as well, despite the one-slot limit.
    resume_all(state());
    for (const auto id : {first, second, third}) {
        EXPECT_FALSE(queued(id));
        EXPECT_TRUE(eventually(TorrentStatus::Downloading, id)) << id;
    }
    // After pausing all, no entry is left queued, so none would be started later.
    pause_all(state());
    for (const auto id : {first, second, third}) {
        EXPECT_FALSE(queued(id));
        EXPECT_EQ(status(id), TorrentStatus::Paused) << id;
    }
    // Every saved entry must be paused and none queued.
    const auto saved_list = parse_session(session());
    ASSERT_TRUE(saved_list.ok());
    for (const auto& saved : saved_list.value()) {
        EXPECT_TRUE(saved.paused);
        EXPECT_FALSE(saved.queued);
    }
}

TEST_F(ListTest, RemoveWithAndWithoutData) {
    // With 16-byte pieces, keep is 40 bytes in three pieces; drop is a single 50-byte file inside
    // a subfolder.
    const TorrentBuilder keep =
        TorrentBuilder().name("kept-data").piece_length(16).file({"x"}, 30).file({"y"}, 10);
    const TorrentBuilder drop = TorrentBuilder().name("dropped-data").piece_length(16).file({"sub", "z"}, 50);
    // The data is written before the adds, so checking the files finds both torrents complete and
    // they go to Seeding.
    write_data(keep);
    write_data(drop);
    const auto k = add(keep, false);
    const auto d = add(drop, false);
    ASSERT_TRUE(eventually(TorrentStatus::Seeding, k));
    ASSERT_TRUE(eventually(TorrentStatus::Seeding, d));
    // The first row of the state reply reports the kept torrent as complete.
    EXPECT_EQ(*ok_value("get_state").find("torrents")->get_if<json::Array>()->at(0).find("complete"),
              Value(true));

    // Removing without deleteFiles keeps the data on disk but drops the stored metadata copy, the
    // entry, and the engine's registration.
    EXPECT_EQ(ok("remove", R"({"ids":[1],"deleteFiles":false})"), "null");
    EXPECT_TRUE(std::filesystem::exists(downloads() / "kept-data" / "x"));
    EXPECT_FALSE(std::filesystem::exists(metadata_copy_path(config(), metainfo_of(keep).info_hash)));
    EXPECT_EQ(error("get_details", R"({"id":1})"), "torrent not found");
    EXPECT_EQ(engine_.registry().lookup(metainfo_of(keep).info_hash), nullptr);

    // With deleteFiles, the torrent's whole folder goes, but the download folder that held it
    // stays.
    EXPECT_EQ(ok("remove", R"({"ids":[2],"deleteFiles":true})"), "null");
    EXPECT_FALSE(std::filesystem::exists(downloads() / "dropped-data"));
    EXPECT_TRUE(std::filesystem::is_directory(downloads()));
    EXPECT_TRUE(ids().empty());
    // Both removals are saved, so the session ends as an empty list.
    EXPECT_EQ(session(), "[]");
    (void)d;
}

TEST_F(ListTest, FileSelectionChangesTheStatus) {
    // Two 32-byte files with 16-byte pieces, so each file fills exactly two pieces and no piece
    // spans both files.
    const TorrentBuilder b =
        TorrentBuilder().name("selection").piece_length(16).file({"have"}, 32).file({"miss"}, 32);
    // Only file 0 is written, so the torrent is incomplete and keeps downloading.
    write_data(b, {0});
    const auto id = add(b, false);
    ASSERT_TRUE(eventually(TorrentStatus::Downloading, id));
    // Once the missing file is switched off, everything wanted is present, so the status turns to
    // Seeding at once.
    EXPECT_EQ(ok("set_file_wanted", R"({"id":1,"indexes":[1],"wanted":false})"), "null");
    EXPECT_EQ(status(id), TorrentStatus::Seeding);
    EXPECT_EQ(parse_session(session()).value()[0].file_wanted, (std::vector<bool>{true, false}));
    // The state row now shows progress 1.0, counted over the wanted files only.
    const Value row = ok_value("get_state").find("torrents")->get_if<json::Array>()->at(0);
    EXPECT_EQ(*row.find("progress"), Value(1.0));
    EXPECT_EQ(*row.find("status"), Value("seeding"));
    const Value files = *ok_value("get_details", R"({"id":1})").find("files");
    EXPECT_EQ(*files.get_if<json::Array>()->at(1).find("wanted"), Value(false));
    EXPECT_EQ(*files.get_if<json::Array>()->at(0).find("progress"), Value(1.0));

    // Past the last file or an unknown id: nothing changes.
    EXPECT_EQ(ok("set_file_wanted", R"({"id":1,"indexes":[2,18446744073709551615],"wanted":true})"), "null");
    // Id 7 matches no torrent, and the call still answers null.
    EXPECT_EQ(ok("set_file_wanted", R"({"id":7,"indexes":[1],"wanted":true})"), "null");
    EXPECT_EQ(status(id), TorrentStatus::Seeding);

    // Wanting the missing file again makes the torrent incomplete, so it returns to Downloading.
    EXPECT_EQ(ok("set_file_wanted", R"({"id":1,"indexes":[1],"wanted":true})"), "null");
    EXPECT_EQ(status(id), TorrentStatus::Downloading);
}

TEST_F(ListTest, Categories) {
    paused_magnet("c1");
    paused_magnet("c2");
    // Trimming removes the leading space, the no-break space U+00A0 and the trailing newline,
    // leaving "Linux ISOs".
    EXPECT_EQ(ok("set_category", R"({"ids":[2,1],"category":" \u00a0Linux ISOs\n"})"), "null");
    with_entry(1, [](TorrentEntry& e) { EXPECT_EQ(e.category, "Linux ISOs"); });
    with_entry(2, [](TorrentEntry& e) { EXPECT_EQ(e.category, "Linux ISOs"); });
    // A category of only spaces becomes the empty category.
    EXPECT_EQ(ok("set_category", R"({"ids":[2],"category":"   "})"), "null");
    with_entry(2, [](TorrentEntry& e) { EXPECT_EQ(e.category, ""); });
    std::filesystem::remove(config() / "session.json");
    // An id that matches nothing still saves, and the session keeps id 1's category.
    EXPECT_EQ(ok("set_category", R"({"ids":[5],"category":"x"})"), "null");
    EXPECT_EQ(parse_session(session()).value()[0].category, "Linux ISOs");
}

// The item inside the save folder when it exists, else the folder; never a path that a name
// could lead elsewhere.
TEST_F(ListTest, OpenLocationRevealsTheItemOrItsFolder) {
    const TorrentBuilder single = TorrentBuilder().name("movie.mkv").length(20);
    // The single-file torrent is named movie.mkv, and no data for it has been written yet.
    const auto id = add(single, true);
    // The file does not exist yet, so the save folder itself is revealed.
    EXPECT_EQ(ok("open_location", R"({"id":1})"), "null");
    write_data(single);
    // Once the file exists, the file itself is revealed.
    EXPECT_EQ(ok("open_location", R"({"id":1})"), "null");
    std::filesystem::create_directories(downloads() / "elsewhere");
    const auto odd = paused_magnet("x");
    // downloads()/"../downloads/elsewhere" exists as a folder, but because the name climbs out
    // through "..", only the save folder is revealed.
    with_torrent(odd, [&](Torrent& t) { t.name = "../downloads/elsewhere"; });
    EXPECT_EQ(ok("open_location", R"({"id":2})"), "null");
    // An absolute path as the name is also refused, and the save folder is revealed again.
    with_torrent(odd, [&](Torrent& t) { t.name = (downloads() / "elsewhere").string(); });
    EXPECT_EQ(ok("open_location", R"({"id":2})"), "null");
    EXPECT_EQ(error("open_location", R"({"id":3})"), "torrent not found");
    // Reads the paths the desktop double recorded, under its lock; the not-found call added none.
    const auto revealed = desktop.locked([&] { return desktop.revealed; });
    EXPECT_EQ(revealed, (std::vector<std::filesystem::path>{downloads(), downloads() / "movie.mkv",
                                                            downloads(), downloads()}));
    (void)id;
}

TEST_F(ListTest, SettingsAreSavedAndPutInForce) {
    // Limits are given in KiB per second, and the "unknown" key is ignored.
    EXPECT_EQ(ok("save_settings", R"({"settings":{"download_dir":"/data","dl_limit":100,"ul_limit":20,)"
                                  R"("max_connections":900,"alt_dl_limit":7,"unknown":[1]}})"),
              "null");
    EXPECT_EQ(engine_.download_limiter().rate(), 100u * 1024);
    EXPECT_EQ(engine_.upload_limiter().rate(), 20u * 1024);
    // A max_connections of 900 takes effect on the engine as 500 peers per torrent.
    EXPECT_EQ(engine_.max_peers_per_torrent(), 500u);
    const Settings stored = json::from_json<Settings>(read_text(config() / "settings.json")).value();
    EXPECT_EQ(stored, settings_snapshot(state()));
    EXPECT_EQ(stored.download_dir, "/data");
    // The record left out listen_port, so the stored value is the default.
    EXPECT_EQ(stored.listen_port, 6881);  // missing: the default
    EXPECT_EQ(stored.alt_dl_limit, 7u);
    EXPECT_EQ(ok("get_settings"), settings_compact_text(stored));

    EXPECT_EQ(ok("set_alt_speed", R"({"enabled":true})"), "null");
    // With alt speed on, the download rate comes from alt_dl_limit, 7 KiB/s, and the upload rate
    // from the default alt_ul_limit of 64 KiB/s.
    EXPECT_EQ(engine_.download_limiter().rate(), 7u * 1024);
    EXPECT_EQ(engine_.upload_limiter().rate(), 64u * 1024);
    EXPECT_TRUE(json::from_json<Settings>(read_text(config() / "settings.json")).value().alt_enabled);
    // The state reply reports the limit currently in force, 7.
    EXPECT_EQ(*ok_value("get_state").find("dl_limit"), Value(7));
    EXPECT_EQ(ok("set_alt_speed", R"({"enabled":false})"), "null");
    EXPECT_EQ(engine_.download_limiter().rate(), 100u * 1024);

    // Refused records change nothing.
    const std::string file = read_text(config() / "settings.json");
    // A record without download_dir, or with only whitespace in it, is refused with this text.
    EXPECT_EQ(error("save_settings", R"({"settings":{"dl_limit":5}})"), "Download folder cannot be empty.");
    EXPECT_EQ(error("save_settings", R"({"settings":{"download_dir":" \t"}})"),
              "Download folder cannot be empty.");
    // 1000.5 is outside the allowed range of 0 to 1000, so the whole record is refused, including
    // its valid dl_limit of 5.
    EXPECT_EQ(
        error("save_settings", R"({"settings":{"download_dir":"/d","ratio_limit":1000.5,"dl_limit":5}})"),
        "Ratio limit must be between 0 and 1000.");
    // Neither the rate in force nor the stored file changed.
    EXPECT_EQ(engine_.download_limiter().rate(), 100u * 1024);
    EXPECT_EQ(read_text(config() / "settings.json"), file);

    // Settings in force that fail the checks (a hand-edited file): the switch is refused.
    Settings broken = settings_snapshot(state());
    broken.download_dir = "";
    state().settings.set(broken);
    // set_alt_speed checks the whole record before switching, so it refuses, and the rate and
    // alt_enabled stay as they were.
    EXPECT_EQ(error("set_alt_speed", R"({"enabled":true})"), "Download folder cannot be empty.");
    EXPECT_EQ(engine_.download_limiter().rate(), 100u * 1024);
    EXPECT_FALSE(settings_snapshot(state()).alt_enabled);
}

TEST_F(ListTest, PendingSourcesAreTakenOnce) {
    // One magnet and one file path that contains a space.
    state().pending_sources.set({"magnet:?xt=urn:btih:" + info_hash_hex(sha1("p")), "/tmp/a b.torrent"});
    // The sources come back as a JSON array, in the order they were set.
    EXPECT_EQ(ok("take_pending_sources"),
              R"(["magnet:?xt=urn:btih:)" + info_hash_hex(sha1("p")) + R"(","/tmp/a b.torrent"])");
    // Taking the sources empties them, so a second take answers an empty array.
    EXPECT_EQ(ok("take_pending_sources"), "[]");
}

TEST_F(ListTest, RemoteCommandsWithoutRemoteControl) {
    // The environment value is saved so it can be put back right after the call.
    const char* old = std::getenv("COMPUTERNAME");
    const std::string saved = old ? old : "";
    ::setenv("COMPUTERNAME", "desk \"1\"", 1);
    const std::string status = ok("remote_status");
    // The variable is restored, or unset if it was absent, before any check runs.
    if (old) {
        ::setenv("COMPUTERNAME", saved.c_str(), 1);
    } else {
        ::unsetenv("COMPUTERNAME");
    }
    EXPECT_EQ(status,
              R"({"enabled":false,"connected":false,"pc_name":"desk \"1\"","phones":[],"error":null})");
    // With remote control off, pairing is refused with this text.
    EXPECT_EQ(error("remote_pair_start"), "Turn on remote downloads and save first.");
    // Stopping a pairing that never started, or unpairing an unknown key, still answers null.
    EXPECT_EQ(ok("remote_pair_stop"), "null");
    EXPECT_EQ(ok("remote_unpair", R"({"key":"00"})"), "null");
}

}  // namespace
}  // namespace qf

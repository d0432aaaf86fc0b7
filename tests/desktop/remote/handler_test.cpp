// The phone commands' handler over a real application core and engine: adds with their
// notification and page event, the phone rows, pause/resume/remove by id and the allowed folders.
#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "core/session.hpp"
#include "desktop/remote/handler.hpp"
#include "tests/core/app_support.hpp"
#include "tests/support/engine_support.hpp"

namespace qf::test {
namespace {

using remote::PhoneSource;
using remote::Reply;

// The fixture is an App over the test core state, with a recording desktop, no remote and a
// scripted listener. The handler is declared after app because it is built from it, and members
// are built in declaration order.
class HandlerTest : public CoreTest {
protected:
    // Runs add_source on the runtime and waits for its result. Every add comes from a phone named
    // "Pixel" into the downloads folder, and skip lists the indexes of files to leave unwanted.
    Result<Reply> add(PhoneSource source, const std::vector<std::uint64_t>& skip = {}) {
        return block_on(runtime_, [&]() -> Awaitable<Result<Reply>> {
            co_return handler.add_source("Pixel", std::move(source), downloads().string(), skip);
        });
    }
    Result<Reply> add_magnet(const std::string& link) { return add(PhoneSource{PhoneSource::Magnet{link}}); }
    // resume_entry is called inside the runtime through block_on, while the tests call pause_entry
    // and remove_entry directly.
    Result<void> resume(std::uint64_t id) {
        return block_on(runtime_, [&]() -> Awaitable<Result<void>> { co_return handler.resume_entry(id); });
    }
    // Copies the list under the desktop's lock, so the test reads a snapshot even while other
    // threads record.
    std::vector<RecordingDesktop::Call> notifications() {
        return desktop.locked([&] { return desktop.notifications; });
    }
    std::vector<RecordingDesktop::Call> events() {
        return desktop.locked([&] { return desktop.events; });
    }

    RecordingDesktop desktop;
    NoRemote remote;
    ScriptedListener listener;
    App app{state(), desktop, remote, listener};
    AppRemoteHandler handler{app};
};

// The magnet add gets id 1 and keeps the display name exactly as written, markup included. The
// torrent-file add gets id 2.
TEST_F(HandlerTest, AddsMagnetsAndTorrentFilesAsRemoteDownloads) {
    const std::string link = magnet_for("Some <b>Show</b>");
    auto added = add_magnet(link);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, (Reply{Reply::Added{1, "Some <b>Show</b>", true}}));

    TorrentBuilder b;
    b.name("album").piece_length(16384).file({"a.flac"}, 40000).file({"b.flac"}, 40000).fake_piece_hashes();
    // Skipping index 0 leaves a.flac unwanted, which shows below as file_wanted {false, true}.
    added = add(PhoneSource{PhoneSource::Torrent{b.torrent_bytes()}}, {0});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, (Reply{Reply::Added{2, "album", true}}));

    with_entry(1, [&](TorrentEntry& e) {
        EXPECT_EQ(e.category, "Remote");
        EXPECT_EQ(e.magnet, link);
    });
    with_entry(2, [&](TorrentEntry& e) {
        EXPECT_EQ(e.category, "Remote");
        // A torrent-file add keeps no magnet link, unlike the magnet add above.
        EXPECT_EQ(e.magnet, std::nullopt);
    });
    with_torrent(2, [&](Torrent& t) {
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{false, true}));
        EXPECT_EQ(t.save_dir, downloads());
    });
    EXPECT_TRUE(wait_until([&] { return status(2) == TorrentStatus::Downloading; }));
    // The names go to the desktop as written; the desktop's sender escapes them for markup.
    const auto shown = notifications();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].a, "Remote download");
    EXPECT_EQ(shown[0].b, "Pixel started Some <b>Show</b>");
    EXPECT_EQ(shown[1].b, "Pixel started album");
    // Two adds give two page events, and the first is remote-changed with a null payload.
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].a, "remote-changed");
    EXPECT_EQ(sent[0].b, "null");
}

TEST_F(HandlerTest, AskingOrStartingPausedAddsPausedWithTheOtherText) {
    // Each case changes one setting on fresh test settings. Both must make the add report started
    // as false, leave the torrent Paused, and send the "added ... paused" text instead of
    // "started".
    const std::pair<void (*)(Settings&), const char*> cases[] = {
        {[](Settings& s) { s.remote_ask = true; }, "ask"},
        {[](Settings& s) { s.start_paused = true; }, "paused"},
    };
    for (const auto& [change, name] : cases) {
        *state().settings.lock() = test_settings();
        change(*state().settings.lock());
        // Clears earlier notifications so that exactly one is counted for this pass's add.
        desktop.locked([&] {
            desktop.notifications.clear();
            return 0;
        });
        auto added = add_magnet(magnet_for(name));
        ASSERT_TRUE(added) << added.error();
        const auto& a = std::get<Reply::Added>(added->v);
        EXPECT_FALSE(a.started) << name;
        EXPECT_EQ(status(a.id), TorrentStatus::Paused) << name;
        const auto shown = notifications();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].b, std::string("Pixel added ") + name + ". It is paused until you start it.");
    }
}

TEST_F(HandlerTest, RefusalsAddNothingAndTellNobody) {
    ASSERT_TRUE(add_magnet(magnet_for("first")));
    SharedTorrent first;
    // Keeps the first torrent's shared handle, to compare with the engine registry after the
    // refused duplicate.
    with_entry(1, [&](TorrentEntry& e) { first = e.handle.torrent; });
    const auto shown_before = notifications().size();
    const auto events_before = events().size();

    // All three adds run here, before any check: a duplicate magnet, a link without the "magnet:?"
    // prefix, and bytes that are not a valid torrent. Each error only has to start with its text.
    const std::pair<Result<Reply>, std::string> cases[] = {
        {add_magnet(magnet_for("first")), "This torrent is already in the list."},
        {add_magnet("magnet:x"), "Invalid magnet URI: missing 'magnet:?' prefix"},
        {add(PhoneSource{PhoneSource::Torrent{"d4:infoi1ee"}}), "Not a valid torrent: "},
    };
    for (const auto& [result, text] : cases) {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(text)) << result.error();
    }
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
    // The listed torrent keeps running and stays the one incoming peers reach.
    EXPECT_NE(status(1), TorrentStatus::Paused);
    // The refused duplicate must not have replaced the registry entry for that info hash.
    EXPECT_EQ(engine_.registry().lookup(parse_magnet(magnet_for("first")).value().info_hash), first);
    // Refusals send neither a notification nor a page event.
    EXPECT_EQ(notifications().size(), shown_before);
    EXPECT_EQ(events().size(), events_before);
}

// A phone's add goes through the core's add: when the list cannot be saved afterwards, the phone
// is told so, as the page is; the torrent is listed and runs all the same.
TEST_F(HandlerTest, AListThatCannotBeSavedIsThePhonesErrorAndThePagesEvent) {
    restore_session(state());
    std::filesystem::create_directories(config() / "session.json.tmp" / "x");  // the temporary cannot be written
    const std::string unsaved = "The torrent was added, but the torrent list could not be saved: Is a directory (os error 21)";
    // Stderr is captured during the add and then discarded.
    testing::internal::CaptureStderr();
    auto added = add_magnet(magnet_for("unsaved"));
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), unsaved);
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{1});
    // The torrent is listed and running, and a magnet add without metadata yet sits in
    // FetchingMetadata.
    EXPECT_EQ(status(1), TorrentStatus::FetchingMetadata);
    ASSERT_EQ(notifications().size(), 1u);
    EXPECT_EQ(notifications()[0].b, "Pixel started unsaved");
    // First comes remote-changed for the add, then remote-add-failed carrying the error as a JSON
    // string.
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].a, "remote-changed");
    EXPECT_EQ(sent[1].a, "remote-add-failed");
    EXPECT_EQ(sent[1].b, json::to_json(unsaved));

    // Once the list can be written again, the next add answers Added and saves both.
    std::filesystem::remove_all(config() / "session.json.tmp");
    added = add_magnet(magnet_for("saved"));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, (Reply{Reply::Added{2, "saved", true}}));
    // session.json now holds both torrents, including the one whose save failed.
    EXPECT_EQ(parse_session(read_text(config() / "session.json")).value().size(), 2u);
    // There is only one more event, the successful add's remote-changed, and no add-failed.
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(HandlerTest, AFailedNotificationStillAdds) {
    // Setting notify_error makes the desktop's notification fail. The add still succeeds, the
    // failure is written to stderr, and the remote-changed event is still sent.
    desktop.notify_error = "no notification service";
    testing::internal::CaptureStderr();
    auto added = add_magnet(magnet_for("quiet"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(added);
    EXPECT_NE(err.find("notification failed: no notification service\n"), std::string::npos) << err;
    EXPECT_EQ(events().size(), 1u);
}

// Builds one torrent for each row status and checks how the handler maps each of them.
TEST_F(HandlerTest, ListRows) {
    EXPECT_TRUE(handler.list_torrents().empty());
    const std::uint64_t queued = paused_magnet("queued");
    const std::uint64_t fetching = paused_magnet("fetching");
    const std::uint64_t failed = paused_magnet("failed");
    // "running" is a full metainfo of 65536 bytes in four pieces of 16384, inserted straight into
    // the state.
    const std::uint64_t running = insert_torrent(state(), add_torrent_from_metainfo(engine_, metainfo_of([] {
        TorrentBuilder b;
        b.name("running").piece_length(16384).file({"r.bin"}, 65536).fake_piece_hashes();
        return b;
    }()), downloads()), std::nullopt, "", 0, false).value();
    // The queued flag on a paused entry wins, so the row shows "queued".
    with_entry(queued, [](TorrentEntry& e) { e.queued = true; });
    with_torrent(fetching, [](Torrent& t) { t.status = TorrentStatus::FetchingMetadata; });
    with_torrent(failed, [](Torrent& t) { t.status = TorrentStatus::failed("disk full"); });
    with_torrent(running, [](Torrent& t) {
        t.status = TorrentStatus::Downloading;
        t.checked = true;
        mark_piece_had(t, 0);
        t.dl_rate = 16384;
        t.ul_rate = 5;
    });
    const auto rows = handler.list_torrents();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].status, "queued");  // over the engine's Paused
    EXPECT_EQ(rows[0].name, "queued");
    EXPECT_EQ(rows[1].status, "metadata");
    // Without metadata the size and eta are unknown and progress is zero.
    EXPECT_EQ(rows[1].size, std::nullopt);
    EXPECT_EQ(rows[1].eta, std::nullopt);
    EXPECT_EQ(rows[1].progress, 0.0);
    EXPECT_EQ(rows[2].status, "error");
    // With 1 piece of 4 had, progress is 25.0. The remaining 49152 bytes at a dl_rate of 16384
    // give an eta of 3.
    EXPECT_EQ(rows[3], (remote::RemoteTorrent{running, "running", "downloading", 25.0, 65536, 16384, 5, 3,
                                              downloads().string()}));
}

TEST_F(HandlerTest, PauseResumeAndRemoveById) {
    // With nothing listed, id 7 is unknown to all three operations, and each gives "no such
    // torrent".
    for (auto op : {"pause", "resume", "remove"}) {
        Result<void> r = std::string(op) == "pause"    ? handler.pause_entry(7)
                         : std::string(op) == "resume" ? resume(7)
                                                       : handler.remove_entry(7, true);
        ASSERT_FALSE(r) << op;
        EXPECT_EQ(r.error(), "no such torrent") << op;
    }
    ASSERT_TRUE(add_magnet(magnet_for("one")));
    ASSERT_TRUE(handler.pause_entry(1));
    EXPECT_EQ(status(1), TorrentStatus::Paused);
    // Marks the paused entry as queued. Resume must clear that flag as well, and without metadata
    // the torrent goes back to FetchingMetadata.
    with_entry(1, [](TorrentEntry& e) { e.queued = true; });
    ASSERT_TRUE(resume(1));
    EXPECT_FALSE(queued(1));
    EXPECT_EQ(status(1), TorrentStatus::FetchingMetadata);
    ASSERT_TRUE(handler.remove_entry(1, false));
    EXPECT_TRUE(ids().empty());
}

TEST_F(HandlerTest, DownloadRoots) {
    // With no remote roots set, download_roots answers the download folder and creates it, along
    // with its missing parents.
    const auto missing = folder_.path() / "a" / "b" / "Downloads";
    state().settings.lock()->download_dir = missing.string();
    EXPECT_EQ(handler.download_roots(), std::vector<std::string>{missing.string()});
    EXPECT_TRUE(std::filesystem::is_directory(missing));

    // Given roots are answered as written: not trimmed, not created.
    const std::vector<std::string> roots = {" /nowhere/x", (folder_.path() / "y").string()};
    // Once remote_roots is set, it is returned in place of the download folder.
    state().settings.lock()->remote_roots = roots;
    EXPECT_EQ(handler.download_roots(), roots);
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "y"));
}

}  // namespace
}  // namespace qf::test

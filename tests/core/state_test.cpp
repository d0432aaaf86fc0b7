/*
 * Tests how the core's torrent list is built, saved to session.json, restored, and shrunk.
 * StateTest restores an empty session first. Its helpers set the download-slot count and add
 * magnet links or already complete torrents through add_to_state. Saves may still be running after
 * a change, so tests wait with saves_settled before reading the file. The cases cover restart
 * round trips, duplicate and racing adds, the queueing rule for download slots, file selection,
 * and remove_torrents, which may delete a torrent's files but never follows a link out of its save
 * folder.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/session.hpp"
#include "core/torrent_list.hpp"
#include "tests/core/app_support.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

using test::CoreTest;
using test::magnet_for;
using test::magnet_handle;
using test::metainfo_of;
using test::read_text;
using test::test_settings;
using test::TorrentBuilder;
using test::write_text;

class StateTest : public CoreTest {
protected:
    // Each test starts from a restored session over the fixture's folders, as the app does at
    // start-up.
    StateTest() { restore_session(state()); }

    // Stores test_settings with the given slot count; 0 means no limit, as the end of the slot
    // test shows.
    void set_slots(std::uint64_t n) {
        Settings s = test_settings();
        s.max_active_downloads = n;
        state().settings.set(s);
    }
    // Until a started torrent's check is done, its saved pieces are those kept from before: wait for it
    // where a test compares two saves.
    bool wait_checked(std::uint64_t id) {
        // Polls until the torrent has been checked and is out of check-only mode, and returns what
        // wait_until reports.
        return test::wait_until([&] {
            bool checked = false;
            with_torrent(id, [&](Torrent& t) { checked = t.checked && !t.check_only; });
            return checked;
        });
    }
    // Adds the named magnet link with no file selection and stores the link as the entry's magnet;
    // value() assumes the add succeeds.
    std::uint64_t add_magnet(const std::string& name, bool start, std::string category = "") {
        return add_to_state(state(), magnet_handle(engine_, magnet_for(name), downloads()), magnet_for(name), {},
                            std::move(category), start)
            .value();
    }
    // A torrent whose data counts as checked and complete.
    std::uint64_t add_complete(const std::string& name, bool start) {
        // The torrent is marked checked, with every piece had, before it enters the list, so
        // add_to_state sees it complete and gives it no slot. The block ends the lock before the
        // handle is moved on.
        TorrentHandle h = add_torrent_from_metainfo(engine_, metainfo_of(TorrentBuilder().name(name)), downloads());
        {
            TorrentGuard t = lock_torrent(h);
            t->checked = true;
            for (std::uint64_t i = 0; i < t->piece_count; ++i) mark_piece_had(*t, i);
        }
        return add_to_state(state(), std::move(h), std::nullopt, {}, "", start).value();
    }
};

// A core with a .torrent torrent (skipped file, category), a magnet one, a paused one and a
// queued one saves; a new core on the same folder restores the same list in the same states.
TEST_F(StateTest, RestartRestoresTheSameList) {
    // With two slots, t1 and t2 start, t3 is added paused, and t4 is the third started download,
    // so it queues.
    set_slots(2);
    const TorrentBuilder multi = TorrentBuilder().name("restart-multi").file({"a"}, 40).file({"b"}, 40).file({"c"}, 40);
    // File index 1 is skipped, so after the restore the wanted flags read true, false, true.
    const auto t1 = add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(multi), downloads()), std::nullopt,
                                 {1}, "linux", true)
                        .value();
    const auto t2 = add_magnet("restart-magnet", true, "iso");
    const auto t3 = add_to_state(state(),
                                 add_torrent_from_metainfo(engine_, metainfo_of(TorrentBuilder().name("restart-paused")),
                                                           downloads()),
                                 std::nullopt, {}, "", false)
                        .value();
    const auto t4 = add_magnet("restart-queued", true);
    EXPECT_EQ((std::vector<std::uint64_t>{t1, t2, t3, t4}), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(queued(t4));
    EXPECT_FALSE(queued(t1) || queued(t2) || queued(t3));
    ASSERT_TRUE(wait_checked(t1));
    save_session(state());
    ASSERT_TRUE(test::saves_settled(state()));
    // The first save is kept as text, to compare byte for byte after the restart, and parsed to
    // check added_on.
    const std::string first = read_text(config() / "session.json");
    const std::vector<Saved> before = parse_session(first).value();

    Settings s = test_settings();
    s.max_active_downloads = 2;
    start_core(s);  // the old core and its torrents are gone
    restore_session(state());

    // Ids and list order survive. t1 keeps its selection and runs, t2, which has no metadata, goes
    // back to fetching it, t3 stays paused, and t4 returns paused and still queued.
    EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    with_torrent(1, [&](Torrent& t) {
        EXPECT_EQ(t.info_hash, metainfo_of(multi).info_hash);
        EXPECT_TRUE(t.metainfo);
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{true, false, true}));
        EXPECT_NE(t.status.kind, TorrentStatus::Paused);
    });
    with_torrent(2, [&](Torrent& t) {
        EXPECT_FALSE(t.metainfo);
        EXPECT_EQ(t.status.kind, TorrentStatus::FetchingMetadata);
    });
    EXPECT_EQ(status(3), TorrentStatus::Paused);
    EXPECT_FALSE(queued(3));
    EXPECT_EQ(status(4), TorrentStatus::Paused);
    EXPECT_TRUE(queued(4));
    with_entry(1, [&](TorrentEntry& e) {
        EXPECT_EQ(e.category, "linux");
        EXPECT_EQ(e.magnet, std::nullopt);
        // added_on comes from the save rather than from the restart, and an incomplete torrent has
        // no completion time.
        EXPECT_EQ(e.added_on, before[0].added_on);
        EXPECT_FALSE(e.completed_on);
    });
    with_entry(2, [&](TorrentEntry& e) {
        EXPECT_EQ(e.category, "iso");
        EXPECT_EQ(e.magnet, magnet_for("restart-magnet"));
    });
    ASSERT_TRUE(wait_checked(1));
    save_session(state());
    ASSERT_TRUE(test::saves_settled(state()));
    // Once the restored core has checked t1 again, its save matches the first one exactly, so the
    // restore loses and adds nothing.
    EXPECT_EQ(read_text(config() / "session.json"), first);
}

// A queued magnet link whose .torrent is added meanwhile takes the metadata and is checked while it
// waits, as a queued .torrent is: its data, whole on disk, seeds without a slot.
TEST_F(StateTest, AQueuedLinkThatTakesItsMetadataFromAFileIsCheckedWhileItWaits) {
    // One slot, taken by slot-holder, so the link added next queues.
    set_slots(1);
    add_magnet("slot-holder", true);
    const TorrentBuilder b = TorrentBuilder().name("queued-on-disk").piece_length(16).length(100);
    // The whole payload is written where the single file belongs; 100 bytes in 16-byte pieces make
    // 6 full pieces and one of 4 bytes, all findable by the check.
    write_text(downloads() / "queued-on-disk", b.payload());
    const std::string link = "magnet:?xt=urn:btih:" + info_hash_hex(metainfo_of(b).info_hash);
    const auto id = add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "", true).value();
    ASSERT_TRUE(queued(id));
    // Adding the .torrent for the queued link returns the link's id instead of a refusal: the
    // metadata joins the existing entry, which is then checked while it stays queued.
    EXPECT_EQ(add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(b), downloads()), std::nullopt, {},
                           "", true)
                  .value(),
              id);
    ASSERT_TRUE(wait_checked(id));
    with_torrent(id, [](Torrent& t) { EXPECT_TRUE(torrent_complete(t)); });
}

TEST_F(StateTest, DuplicateAddIsRefusedAndChangesNothing) {
    const std::string link = magnet_for("dup");
    const auto id = add_magnet("dup", true, "first");
    ASSERT_TRUE(test::saves_settled(state()));
    const std::string session = read_text(config() / "session.json");
    // The listed torrent object is kept so the test can check that the refused add leaves the
    // engine registry pointing at it.
    SharedTorrent listed;
    with_entry(id, [&](TorrentEntry& e) { listed = e.handle.torrent; });
    const InfoHash hash = parse_magnet(link)->info_hash;

    // The same link with another category must fail with the duplicate message and leave the list,
    // the saved session, the registry and the status unchanged.
    auto again = add_to_state(state(), magnet_handle(engine_, link, downloads()), link, {}, "second", true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "This torrent is already in the list.");
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{id});
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_EQ(read_text(config() / "session.json"), session);
    EXPECT_EQ(engine_.registry().lookup(hash), listed);
    EXPECT_EQ(status(id), TorrentStatus::FetchingMetadata);
    EXPECT_EQ(add_magnet("after-dup", false), id + 1);  // a refused add takes no id
}

TEST_F(StateTest, RacingAddsOfOneTorrentListItOnce) {
    // Each of twenty rounds has six threads add one fresh link at the same time.
    for (int round = 0; round < 20; ++round) {
        const std::string name = "race-" + std::to_string(round);
        const std::string link = magnet_for(name);
        std::atomic<int> ok{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            // Odd i use add_to_state, started when i is 1 or 5 and paused when i is 3; even i call
            // insert_torrent. Whatever the path, only one add per round may succeed.
            threads.emplace_back([&, i] {
                TorrentHandle h = magnet_handle(engine_, link, downloads());
                // Half go through add_to_state, half straight to insert_torrent as the restore does.
                auto r = i % 2 ? add_to_state(state(), std::move(h), link, {}, "", i % 4 == 1)
                               : insert_torrent(state(), std::move(h), link, "", 0, false);
                (r ? ok : refused)++;
                if (!r) {
                    EXPECT_EQ(r.error(), "This torrent is already in the list.");
                }
            });
        }
        for (auto& t : threads) t.join();
        // One winner and five refusals per round, and exactly one list entry carries the link's
        // hash.
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(refused, 5);
        SharedTorrent listed;
        std::size_t count = 0;
        for (auto& e : *state().torrents.lock()) {
            // Hashes are compared as hex text, locking each entry's torrent in turn while the list
            // lock taken for the loop is held.
            if (info_hash_hex(lock_torrent(e.handle)->info_hash) == info_hash_hex(parse_magnet(link)->info_hash)) {
                listed = e.handle.torrent;
                ++count;
            }
        }
        EXPECT_EQ(count, 1u);
        // Incoming peers still reach the listed torrent, whichever handle was registered first.
        EXPECT_EQ(engine_.registry().lookup(parse_magnet(link)->info_hash), listed);
    }
    // Only the one winner per round takes an id, so twenty rounds give ids 1 to 20.
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 20; ++i) expected.push_back(i);
    EXPECT_EQ(ids(), expected);  // ids follow list order
}

TEST_F(StateTest, DownloadSlotRuleAtInsertion) {
    // With two slots, a and b take them and the paused link takes none.
    set_slots(2);
    const auto a = add_magnet("slot-a", true);
    const auto b = add_magnet("slot-b", true);
    const auto paused = add_magnet("slot-paused", false);
    EXPECT_FALSE(queued(paused));
    EXPECT_EQ(status(paused), TorrentStatus::Paused);
    const auto c = add_magnet("slot-c", true);
    EXPECT_TRUE(queued(c));
    EXPECT_EQ(status(c), TorrentStatus::Paused);
    // Queued, paused, seeding and errored entries hold no slot; a complete torrent needs none.
    const auto done = add_complete("slot-complete", true);
    EXPECT_FALSE(queued(done));
    EXPECT_TRUE(test::wait_until([&] { return status(done) == TorrentStatus::Seeding; }));
    // A slot frees up while c waits for one: the slot is c's, and a new download queues behind it.
    pause_by_ids(state(), {a});
    const auto late = add_magnet("slot-late", true);
    EXPECT_TRUE(queued(late));
    EXPECT_EQ(status(late), TorrentStatus::Paused);
    pause_by_ids(state(), {c, late});  // nothing waits any more
    // With c and late paused, a's freed slot goes to d, which starts fetching metadata.
    const auto d = add_magnet("slot-d", true);
    EXPECT_FALSE(queued(d));
    EXPECT_EQ(status(d), TorrentStatus::FetchingMetadata);
    // A failed torrent gives back its slot, so e starts beside d, and f, the third, queues.
    with_torrent(b, [](Torrent& t) { t.status = TorrentStatus::failed("x"); });
    const auto e = add_magnet("slot-e", true);
    EXPECT_FALSE(queued(e));
    const auto f = add_magnet("slot-f", true);
    EXPECT_TRUE(queued(f));
    // With every slot taken, a .torrent whose data is on disk waits too, and is checked meanwhile:
    // the driver then starts it without a slot. One without its data is checked all the same.
    std::vector<std::uint64_t> waiting = {f, 999};
    for (const bool on_disk : {true, false}) {
        // Only the on-disk case has its payload written, so only that one is complete after the
        // check; both stay paused and queued.
        const TorrentBuilder b = TorrentBuilder().name(on_disk ? "slot-on-disk" : "slot-not-on-disk").piece_length(16);
        if (on_disk) write_text(downloads() / "slot-on-disk", b.payload());
        const auto id = add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(b), downloads()),
                                     std::nullopt, {}, "", true)
                            .value();
        waiting.push_back(id);
        EXPECT_TRUE(queued(id));
        EXPECT_TRUE(wait_checked(id));
        with_torrent(id, [&](Torrent& t) {
            EXPECT_EQ(t.status.kind, TorrentStatus::Paused);
            EXPECT_EQ(torrent_complete(t), on_disk) << on_disk;
        });
    }

    // Pausing a queued entry takes it out of the queue, and the session says so.
    pause_by_ids(state(), waiting);
    EXPECT_FALSE(queued(f));
    ASSERT_TRUE(test::saves_settled(state()));
    const auto saved = parse_session(read_text(config() / "session.json")).value();
    // No saved entry keeps the queued flag once its torrent has been paused.
    EXPECT_TRUE(std::none_of(saved.begin(), saved.end(), [](const Saved& s) { return s.queued; }));

    // With 0 slots there is no limit, and a started link is not queued.
    set_slots(0);
    EXPECT_FALSE(queued(add_magnet("slot-unlimited", true)));
}

TEST_F(StateTest, FileSelectionById) {
    // Two 32-byte files in 16-byte pieces: 64 bytes give pieces 0 to 3, with file a in pieces 0
    // and 1 and file b in 2 and 3.
    const TorrentBuilder b = TorrentBuilder().name("select").piece_length(16).file({"a"}, 32).file({"b"}, 32);
    const auto id = add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(b), downloads()), std::nullopt, {},
                                 "", false)
                        .value();
    // Index 7 is out of range and skipped, and the repeated 0 has no extra effect; both files end
    // up unwanted.
    set_file_wanted_by_id(state(), id, {0, 7, 1, 0}, false);
    with_torrent(id, [](Torrent& t) { EXPECT_EQ(t.file_wanted, (std::vector<bool>{false, false})); });
    // Wanting file b alone marks only its pieces as wanted.
    set_file_wanted_by_id(state(), id, {1}, true);
    with_torrent(id, [](Torrent& t) {
        EXPECT_EQ(t.file_wanted, (std::vector<bool>{false, true}));
        EXPECT_EQ(t.piece_wanted.to_bytes(), std::string(1, '\x30'));  // pieces 2 and 3
    });
    ASSERT_TRUE(test::saves_settled(state()));
    // The selection reaches the first entry of the saved session.
    EXPECT_EQ(parse_session(read_text(config() / "session.json")).value()[0].file_wanted,
              (std::vector<bool>{false, true}));
    set_file_wanted_by_id(state(), 42, {0}, true);  // no such torrent: nothing but the save
}

class RemoveTest : public StateTest {
protected:
    // Adds the builder's torrent paused, saved under the given folder, and returns its id.
    std::uint64_t add_files(const TorrentBuilder& b, const std::filesystem::path& save) {
        return add_to_state(state(), add_torrent_from_metainfo(engine_, metainfo_of(b), save), std::nullopt, {}, "", false)
            .value();
    }
    // Path of the metadata copy kept in the config folder for this info hash.
    std::filesystem::path copy_of(const TorrentBuilder& b) {
        return metadata_copy_path(config(), metainfo_of(b).info_hash);
    }
};

TEST_F(RemoveTest, WithoutFilesKeepsDataAndDropsCopyAndRegistration) {
    const TorrentBuilder b = TorrentBuilder().name("keep-data");
    const auto id = add_files(b, downloads());
    write_text(downloads() / "keep-data", "data");
    const auto other = add_magnet("stays", false);
    ASSERT_TRUE(std::filesystem::exists(copy_of(b)));
    // 12345 names no torrent and is ignored. With false the data stays, but the metadata copy and
    // the engine registration go.
    ASSERT_TRUE(remove_torrents(state(), {id, 12345}, false));
    EXPECT_EQ(ids(), std::vector<std::uint64_t>{other});
    EXPECT_FALSE(std::filesystem::exists(copy_of(b)));
    EXPECT_EQ(read_text(downloads() / "keep-data"), "data");
    EXPECT_EQ(engine_.registry().lookup(metainfo_of(b).info_hash), nullptr);
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_EQ(parse_session(read_text(config() / "session.json")).value().size(), 1u);
    EXPECT_EQ(add_magnet("next", false), other + 1);  // ids are not reused

    // With session.json deleted, the test shows that a removal matching nothing still saves the
    // list.
    std::filesystem::remove(config() / "session.json");
    ASSERT_TRUE(remove_torrents(state(), {999}, true));  // nothing matched: still saved
    ASSERT_TRUE(test::saves_settled(state()));
    EXPECT_TRUE(std::filesystem::exists(config() / "session.json"));
}

TEST_F(RemoveTest, DeletesOwnFilesAndTheFoldersTheyEmpty) {
    const auto save = downloads();
    // The file "gone" is never written, and its absence does not fail the removal.
    const TorrentBuilder b =
        TorrentBuilder().name("tree").file({"a", "deep", "1"}, 10).file({"a", "2"}, 10).file({"b", "3"}, 10)
            .file({"gone"}, 10);
    const auto id = add_files(b, save);
    write_text(save / "tree" / "a" / "deep" / "1", "x");
    write_text(save / "tree" / "a" / "2", "x");
    write_text(save / "tree" / "b" / "3", "x");
    write_text(save / "tree" / "b" / "not-ours", "x");  // keeps b, and so tree
    write_text(save / "neighbour", "x");
    // The torrent's files are deleted, then each folder they leave empty: a and a/deep go, while b
    // keeps not-ours, so b and tree stay.
    ASSERT_TRUE(remove_torrents(state(), {id}, true));
    EXPECT_FALSE(std::filesystem::exists(save / "tree" / "a"));
    EXPECT_FALSE(std::filesystem::exists(save / "tree" / "b" / "3"));
    EXPECT_TRUE(std::filesystem::exists(save / "tree" / "b" / "not-ours"));
    EXPECT_TRUE(std::filesystem::exists(save / "neighbour"));

    // A single file in a save folder of its own: the folder stays, empty.
    const auto own = folder_.path() / "own";
    const TorrentBuilder single = TorrentBuilder().name("single");
    const auto id2 = add_files(single, own);
    write_text(own / "single", "x");
    ASSERT_TRUE(remove_torrents(state(), {id2}, true));
    EXPECT_TRUE(std::filesystem::is_directory(own));
    EXPECT_TRUE(std::filesystem::is_empty(own));

    // A magnet torrent without metadata has no files to delete.
    const auto m = add_magnet("no-metadata", false);
    EXPECT_TRUE(remove_torrents(state(), {m}, true));
}

TEST_F(RemoveTest, NeverFollowsALinkOutOfTheSaveFolder) {
    const auto save = downloads();
    const auto outside = folder_.path() / "outside";
    // The files outside the save folder must survive; links inside the save folder point to them.
    write_text(outside / "dir" / "f", "precious");
    write_text(outside / "file", "precious");
    std::filesystem::create_directories(save);
    std::filesystem::create_directory_symlink(outside / "dir", save / "linked");
    std::filesystem::create_symlink(outside / "file", save / "alias");
    std::filesystem::create_directories(save / "deep");
    std::filesystem::create_directory_symlink(outside / "dir", save / "deep" / "in");
    // through_dir's file lies under a directory link, as_file's single file is itself a file link,
    // and deeper's path passes through the link at deep/in.
    const auto through_dir = add_files(TorrentBuilder().name("linked").file({"f"}, 10), save);
    const auto as_file = add_files(TorrentBuilder().name("alias"), save);
    const auto deeper = add_files(TorrentBuilder().name("deep").file({"in", "f"}, 10), save);

    auto r = remove_torrents(state(), {through_dir, as_file, deeper}, true);
    ASSERT_FALSE(r);
    // Errors are joined in list order with "; ". Each path through a directory link fails with
    // error 40, while the file link is deleted as a link and its target is kept.
    EXPECT_EQ(r.error(), "Some files could not be deleted: linked: Too many levels of symbolic links (os error 40); "
                         "deep: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_text(outside / "dir" / "f"), "precious");
    EXPECT_EQ(read_text(outside / "file"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(save / "alias"));  // the link itself was the torrent's file
    EXPECT_TRUE(std::filesystem::is_symlink(save / "linked"));
    EXPECT_TRUE(std::filesystem::is_symlink(save / "deep" / "in"));
    // All three torrents leave the list, even though two failed to delete.
    EXPECT_TRUE(ids().empty());
}

TEST_F(RemoveTest, FailuresOfSeveralTorrentsMakeOneMessageInListOrder) {
    const auto save = downloads();
    const auto first = add_files(TorrentBuilder().name("first"), save);
    const auto fine = add_files(TorrentBuilder().name("fine"), save);
    const auto second = add_files(TorrentBuilder().name("second").file({"x"}, 3).file({"y"}, 3), save);
    // first's single file is a folder, so deleting it fails with error 21, and second's file x is
    // also a folder; fine and second's y are plain files.
    write_text(save / "first" / "inside", "a folder where the file should be");
    write_text(save / "fine", "x");
    write_text(save / "second" / "x" / "inside", "again");
    write_text(save / "second" / "y", "y");
    // The ids are passed out of order, yet the errors follow list order, first before second.
    auto r = remove_torrents(state(), {second, first, fine}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Some files could not be deleted: first: Is a directory (os error 21); "
              "second: Is a directory (os error 21)");
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(std::filesystem::exists(save / "fine"));
    EXPECT_TRUE(std::filesystem::exists(save / "second" / "y"));  // handling stops at the first failure
    ASSERT_TRUE(test::saves_settled(state()));
    // The list is saved empty even though some deletes failed.
    EXPECT_TRUE(parse_session(read_text(config() / "session.json")).value().empty());
}

}  // namespace
}  // namespace qf

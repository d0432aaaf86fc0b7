// The paired-phone list on real folders: the file's exact layout, what reads and what empties the
// list, saving through remote-phones.tmp with private permissions, and failed saves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "remote/peers.hpp"
#include "support/temp_tree.hpp"

namespace qf::remote {
namespace {

namespace fs = std::filesystem;
using qf::test::mode_of;
using qf::test::read_text;

// The two keys only need to be distinct strings, since loading does not check the form of a key.
const std::string KEY_A = "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8";
const std::string KEY_B = "8f3b1c0a9e44c6d2b1f0a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8";

// Each test gets a fresh temporary tree, and the config folder does not exist until something
// saves.
struct PeersTest : ::testing::Test {
    qf::test::TempTree tree;
    fs::path file = tree / "config/remote-phones.json";
};

TEST_F(PeersTest, FileLayout) {
    PeerStore store = load_peers(file);
    EXPECT_TRUE(store.peers.empty());
    EXPECT_FALSE(fs::exists(file.parent_path()));  // nothing is created by loading
    // Saving an empty list creates the folder and writes "[]" with no trailing newline.
    ASSERT_TRUE(save_peers(store));
    EXPECT_EQ(read_text(file), "[]");

    // A quote, a backslash and a newline are escaped with backslashes, while é is written as raw
    // UTF-8.
    ASSERT_TRUE(upsert_peer(store, {KEY_A, "Pixel \"7\" \\ é\n", "", 1702000000123}));
    // 18446744073709551615 is 2^64−1, so last_ts is written and read back as a full unsigned
    // 64-bit value.
    ASSERT_TRUE(upsert_peer(store, {KEY_B, "", "wss://relay.example/x", 18446744073709551615u}));
    // Records use a two-space indent and the fixed key order key, name, relay, last_ts, and the
    // file has no final newline.
    EXPECT_EQ(read_text(file),
              "[\n"
              "  {\n"
              "    \"key\": \"" + KEY_A + "\",\n"
              "    \"name\": \"Pixel \\\"7\\\" \\\\ é\\n\",\n"
              "    \"relay\": \"\",\n"
              "    \"last_ts\": 1702000000123\n"
              "  },\n"
              "  {\n"
              "    \"key\": \"" + KEY_B + "\",\n"
              "    \"name\": \"\",\n"
              "    \"relay\": \"wss://relay.example/x\",\n"
              "    \"last_ts\": 18446744073709551615\n"
              "  }\n"
              "]");
    EXPECT_EQ(load_peers(file).peers, store.peers);
    // The temporary file is renamed over the target, so nothing of it is left behind.
    EXPECT_FALSE(fs::exists(tree / "config/remote-phones.tmp"));
    // The file is private to its owner (0600), and so is its folder (0700).
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

TEST_F(PeersTest, ReadingTable) {
    const std::string a = "\"" + KEY_A + "\"";
    struct Case {
        std::string text;
        std::vector<Peer> want;  // empty: the file reads as an empty list
        bool unusable;           // the file counts as unusable (moved aside before the next save)
    };
    // Objects need key and name; relay defaults to "" and last_ts to 0, and unknown keys (even
    // nested ones) are ignored. Arrays hold 2 to 4 values by position. A duplicate key, null, a
    // negative, fractional or string number, trailing text, a byte-order mark or invalid UTF-8
    // makes the whole file unusable.
    const std::vector<Case> cases = {
        {"[]", {}, false},
        {" \t\r\n[ ]\n\n", {}, false},
        {"[{\"key\":" + a + ",\"name\":\"n\"}]", {{KEY_A, "n", "", 0}}, false},
        {"[{\"name\":\"n\",\"x\":[1,{\"y\":null}],\"last_ts\":5,\"key\":" + a + "}]", {{KEY_A, "n", "", 5}}, false},
        {"[[" + a + ",\"n\"],[\"K\",\"m\",\"r\",7]]", {{KEY_A, "n", "", 0}, {"K", "m", "r", 7}}, false},
        {"[[" + a + ",\"n\",\"r\"]]", {{KEY_A, "n", "r", 0}}, false},
        {"[{\"key\":\"not hex\",\"name\":\"n\"}]", {{"not hex", "n", "", 0}}, false},  // the form of a key is not checked
        {"", {}, true},
        {"{}", {}, true},
        {"[{\"key\":" + a + "}]", {}, true},  // no name
        {"[{\"key\":" + a + ",\"name\":\"n\",\"last_ts\":-1}]", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\",\"last_ts\":1.5}]", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\",\"last_ts\":\"5\"}]", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\",\"relay\":null}]", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\",\"name\":\"m\"}]", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\"}] x", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\"}]]", {}, true},
        {"[[" + a + "]]", {}, true},
        {"[[" + a + ",\"n\",\"r\",1,2]]", {}, true},
        {"\xef\xbb\xbf[]", {}, true},  // byte-order mark
        {"[{\"key\":" + a + ",\"name\":\"\xff\"}]", {}, true},
        {"[{\"key\":" + a + ",\"name\":\"n\"},{\"key\":\"b\"}]", {}, true},  // one bad record spoils all
    };
    for (const auto& c : cases) {
        // Each case overwrites the same file before it is loaded again.
        tree.write("config/remote-phones.json", c.text);
        const PeerStore store = load_peers(file);
        EXPECT_EQ(store.peers, c.want) << c.text;
        EXPECT_EQ(store.set_aside_before_save, c.unusable) << c.text;
        EXPECT_EQ(read_text(file), c.text);  // loading never touches the file
    }
}

TEST_F(PeersTest, RecordsGainTheirDefaultsAndLoseUnknownKeysOnTheNextSave) {
    // The unknown "extra" key does not survive the save, and the missing relay and last_ts are
    // written with their defaults.
    tree.write("config/remote-phones.json", "[{\"key\":\"" + KEY_A + "\",\"name\":\"n\",\"extra\":true}]");
    PeerStore store = load_peers(file);
    ASSERT_TRUE(save_peers(store));
    EXPECT_EQ(read_text(file), "[\n  {\n    \"key\": \"" + KEY_A +
                                   "\",\n    \"name\": \"n\",\n    \"relay\": \"\",\n    \"last_ts\": 0\n  }\n]");
}

TEST_F(PeersTest, AnUnusableFileIsMovedAsideByTheFirstSave) {
    // The text stops right after a comma, so parsing runs out of input inside the array.
    const std::string broken = "[{\"key\":\"" + KEY_A + "\",\"name\":\"n\"},";
    tree.write("config/remote-phones.json", broken);
    PeerStore store = load_peers(file);
    EXPECT_TRUE(store.peers.empty());
    testing::internal::CaptureStderr();
    // The first save after loading an unusable file logs the parse error and renames the file to
    // .json.bad before writing the new list.
    ASSERT_TRUE(upsert_peer(store, {KEY_B, "new", "", 9}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, file.string() + " cannot be used (EOF while parsing a value at line 1 column " +
                       std::to_string(broken.size()) + "); moved it to " + file.string() + ".bad\n");
    EXPECT_EQ(read_text(tree / "config/remote-phones.json.bad"), broken);
    EXPECT_EQ(load_peers(file).peers, store.peers);
    // Only once.
    ASSERT_TRUE(upsert_peer(store, {KEY_A, "again", "", 10}));
    EXPECT_EQ(read_text(tree / "config/remote-phones.json.bad"), broken);
}

TEST_F(PeersTest, UpsertAndRemove) {
    PeerStore store = load_peers(file);
    ASSERT_TRUE(upsert_peer(store, {KEY_A, "first", "", 1}));
    ASSERT_TRUE(upsert_peer(store, {KEY_B, "second", "", 2}));
    ASSERT_TRUE(upsert_peer(store, {KEY_A, "again", "", 3}));  // re-paired: moves to the end
    const std::vector<Peer> want = {{KEY_B, "second", "", 2}, {KEY_A, "again", "", 3}};
    EXPECT_EQ(store.peers, want);
    EXPECT_EQ(load_peers(file).peers, want);

    // Keys compare byte for byte.
    std::string upper = KEY_A;
    // KEY_A contains lowercase hex letters, so its uppercase copy is a different string.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string before = read_text(file);
    // The file is deleted to show that removing a key that isn't there still saves. The call
    // returns false, yet the file comes back with the same content.
    fs::remove(file);
    EXPECT_FALSE(remove_peer_unlocked(store, upper));
    EXPECT_EQ(read_text(file), before);  // saved again, same content

    // The store is moved into the Locked wrapper and is not used directly after this.
    Locked<PeerStore> locked(std::in_place, std::move(store));
    EXPECT_TRUE(remove_peer(locked, KEY_A));
    // The key is already gone, so the second removal reports false.
    EXPECT_FALSE(remove_peer(locked, KEY_A));
    EXPECT_EQ(load_peers(file).peers, (std::vector<Peer>{{KEY_B, "second", "", 2}}));
}

TEST_F(PeersTest, SavingRecreatesADeletedFolderAndKeepsThePrivateMode) {
    PeerStore store = load_peers(file);
    ASSERT_TRUE(upsert_peer(store, {KEY_A, "n", "", 1}));
    // The whole config folder is deleted, so the next save must create it again.
    fs::remove_all(tree / "config");
    // A temporary left behind with open permissions does not pass them on.
    tree.write("config/remote-phones.tmp", "old");
    // perms::all gives the stale temporary mode 0777.
    fs::permissions(tree / "config/remote-phones.tmp", fs::perms::all);
    ASSERT_TRUE(save_peers(store));
    EXPECT_EQ(load_peers(file).peers, store.peers);
    // The result is still 0600 even though the old temporary was 0777.
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(PeersTest, AFailedRenameKeepsTheTemporaryAndTheChange) {
    PeerStore store = load_peers(file);
    ASSERT_TRUE(save_peers(store));
    fs::remove(file);
    // A non-empty directory sits where the file goes, so the final rename fails with EISDIR.
    tree.write("config/remote-phones.json/occupied", "x");  // a non-empty folder where the file goes
    testing::internal::CaptureStderr();
    auto saved = upsert_peer(store, {KEY_A, "n", "", 1});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), os_error_text(EISDIR));
    EXPECT_EQ(err, "remote: cannot save " + file.string() + ": " + os_error_text(EISDIR) + "\n");
    // A failed save does not undo the change: the new peer stays in memory.
    EXPECT_EQ(store.peers.size(), 1u);
    const auto temp = tree / "config/remote-phones.tmp";
    // The temporary keeps the complete new list, still at 0600.
    EXPECT_EQ(peers_from_json(read_text(temp)).value(), store.peers);
    EXPECT_EQ(mode_of(temp), 0600u);
}

TEST_F(PeersTest, PermissionFailuresAsAnUnprivilegedUser) {
    // Only root can switch to the unprivileged user that as_unprivileged runs the callback as.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    // The configuration folder belongs to root and is closed to others.
    tree.write("config/remote-phones.json", "[[\"" + KEY_A + "\",\"n\"]]");
    // With mode 0700 on a root-owned folder, the other user cannot read the file. It loads as
    // unusable with no peers, and the save fails because the file cannot be renamed aside.
    fs::permissions(tree / "config", fs::perms::owner_all);
    const std::string out = qf::test::as_unprivileged([&] {
        std::string r;
        PeerStore store = load_peers(file);
        r += "loaded " + std::to_string(store.peers.size()) + (store.set_aside_before_save ? " unusable" : "") + "\n";
        auto saved = save_peers(store);
        r += saved ? "saved" : "not saved: " + saved.error();
        return r;
    });
    EXPECT_EQ(out, "loaded 0 unusable\nnot saved: the unusable file could not be moved aside");
    // Nothing was lost.
    EXPECT_EQ(read_text(file), "[[\"" + KEY_A + "\",\"n\"]]");

    // A readable list in a folder this user may not write to.
    fs::permissions(tree / "config", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const std::string out2 = qf::test::as_unprivileged([&] {
        PeerStore store = load_peers(file);
        auto saved = upsert_peer(store, {KEY_B, "m", "", 1});
        // The load finds one peer and the upsert adds a second in memory, but no temporary can be
        // created in the folder, so the error is EACCES.
        return std::to_string(store.peers.size()) + " " + (saved ? "saved" : saved.error());
    });
    EXPECT_EQ(out2, "2 " + os_error_text(EACCES));
    EXPECT_EQ(read_text(file), "[[\"" + KEY_A + "\",\"n\"]]");
}

}  // namespace
}  // namespace qf::remote

// run_command: the checks of an add in their order, with the handler seeing only what passed.
#include <gtest/gtest.h>

#include <limits>

#include "remote/envelope.hpp"
#include "tests/remote/recording_handler.hpp"
#include "tests/support/temp_tree.hpp"

namespace qf::remote::test {
namespace {

using qf::test::TempTree;

// Runs an add as if from the device named "phone" and folds the result into "ok" or "error " plus
// its text, so each table row compares a single string.
std::string outcome(RecordingHandler& h, const Command::AddTorrent& add) {
    auto r = run_command(h, "phone", Command{add});
    if (!r) return "error " + r.error();
    return "ok";
}

// Several rows would fail more than one check, and the expected text shows which check fires
// first. For example, "skip 100001 before the folder" names the outside folder, yet it expects the
// skip-count error. That proves the skip count is checked before the folder.
TEST(RunCommand, AddChecksSourceThenSkipThenFolder) {
    TempTree t;
    const auto root = t.mkdir("root");
    t.mkdir("root/sub");
    t.mkdir("outside");
    // The link sits inside the root but resolves outside it. The "outside through a link" row
    // shows the folder is judged after the link is followed.
    std::filesystem::create_directory_symlink(t / "outside", root / "link");
    RecordingHandler h;
    h.roots = {root.string()};
    const std::string in = (root / "sub").string();
    const std::string out = (t / "outside").string();
    // "magnet:?" is 8 bytes; with 8184 'a's the link is exactly 8192 bytes, the longest accepted.
    // The next row adds one byte and is refused.
    const std::string magnet8192 = "magnet:?" + std::string(8192 - 8, 'a');
    // The base64 of exactly 1,048,576 bytes decodes to the largest accepted torrent; torrent_over
    // is one byte more and is refused as too large.
    const std::string torrent_max = encode_base64(std::string(1024 * 1024, 'x'));
    const std::string torrent_over = encode_base64(std::string(1024 * 1024 + 1, 'x'));
    // 100,000 skip entries are the most accepted; one more gives "too many files".
    const std::vector<std::uint64_t> skip_max(100'000, 1), skip_over(100'001, 1);
    const std::string one = "error send one magnet link or one .torrent file";
    const std::string outside = "error that folder is outside the allowed download folders";
    struct Case {
        const char* name;
        Command::AddTorrent add;
        std::string want;
    };
    const Case cases[] = {
        {"magnet 8192", {magnet8192, {}, in, {}}, "ok"},
        {"magnet 8193", {magnet8192 + "a", {}, in, {}}, one},
        {"upper-case prefix", {"MAGNET:?xt=1", {}, in, {}}, one},
        {"space before", {" magnet:?xt=1", {}, in, {}}, one},
        {"prefix alone passes here", {"magnet:", {}, in, {}}, "ok"},
        {"both", {"magnet:?x", "AA==", in, {}}, one},
        {"neither", {{}, {}, in, {}}, one},
        {"torrent 1 MiB", {{}, torrent_max, in, {}}, "ok"},
        {"torrent 1 MiB + 1", {{}, torrent_over, in, {}}, "error torrent file is too large"},
        {"bad base64", {{}, "AA=", in, {}}, "error bad base64"},
        {"skip 100000", {"magnet:?x", {}, in, skip_max}, "ok"},
        {"skip 100001 before the folder", {"magnet:?x", {}, out, skip_over}, "error too many files"},
        {"outside", {"magnet:?x", {}, out, {}}, outside},
        {"outside through a link", {"magnet:?x", {}, (root / "link").string(), {}}, outside},
        {"through ..", {"magnet:?x", {}, (root / "sub/../../outside").string(), {}},
         "error not an absolute path of plain folder names: " + (root / "sub/../../outside").string()},
        {"missing", {"magnet:?x", {}, (root / "nope").string(), {}}, "error folder not found: " + (root / "nope").string()},
    };
    // One handler serves every row, so h.adds collects only the rows that passed, in table order.
    for (const auto& c : cases) EXPECT_EQ(outcome(h, c.add), c.want) << c.name;
    // Only the passing adds reached the handler, each with the canonical folder inside the root.
    ASSERT_EQ(h.adds.size(), 4u);
    // Each passing row named `in` (root/sub), and the handler receives its canonical form.
    for (const auto& a : h.adds) EXPECT_EQ(a.folder, std::filesystem::canonical(in).string());
    // The four passing rows are magnet 8192, "magnet:", torrent 1 MiB and skip 100000, so index 2
    // holds the decoded torrent bytes.
    EXPECT_EQ(std::get<PhoneSource::Torrent>(h.adds[2].source.v).bytes.size(), 1024u * 1024);
    EXPECT_EQ(std::get<PhoneSource::Magnet>(h.adds[0].source.v).link, magnet8192);
}

// Checks that list, pause, resume, remove and browse are handed to the handler. The failures of
// resume 4 and remove 5 reach the caller, and h.calls shows both were still passed on.
TEST(RunCommand, OtherCommandsGoStraightToTheHandler) {
    TempTree t;
    const auto root = t.mkdir("root");
    t.mkdir("root/b");
    RecordingHandler h;
    h.roots = {root.string()};
    // Only id 3 exists, so pause 3 succeeds while resume 4 and remove 5 name unknown torrents.
    h.torrents = {RemoteTorrent{3, "x", "paused", 0, {}, 0, 0, {}, "/p"}};
    auto list = run_command(h, "p", Command{Command::List{}});
    ASSERT_TRUE(list);
    EXPECT_EQ(std::get<Reply::List>(list->v).torrents, h.torrents);
    EXPECT_TRUE(std::holds_alternative<Reply::Done>(run_command(h, "p", Command{Command::Pause{3}})->v));
    auto missing = run_command(h, "p", Command{Command::Resume{4}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such torrent");
    EXPECT_FALSE(run_command(h, "p", Command{Command::Remove{5, true}}));
    auto top = run_command(h, "p", Command{Command::BrowseFolders{}});
    ASSERT_TRUE(top);
    // With no folder given, browse lists the configured roots themselves.
    EXPECT_EQ(std::get<Reply::Folders>(top->v).dirs, std::vector<std::string>{root.string()});
    auto below = run_command(h, "p", Command{Command::BrowseFolders{root.string()}});
    ASSERT_TRUE(below);
    // Below the root, only its one subfolder "b" is listed.
    EXPECT_EQ(std::get<Reply::Folders>(below->v).dirs.size(), 1u);
    EXPECT_EQ(h.calls, (std::vector<std::string>{"pause 3", "resume 4", "remove 5"}));
}

// A phone opens envelopes up to the size that we do: a reply that would seal larger is refused
// with a text of its own, up to the byte.
TEST(RunCommand, RepliesLargerThanThePhoneOpensAreRefused) {
    RecordingHandler h;
    // LIMIT is the longest message text that still fits: the envelope ceiling minus the fixed
    // bytes each seal adds.
    constexpr std::size_t LIMIT = MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD;
    // The largest possible timestamp and request id make those numbers as long as they can be in
    // the measured text.
    constexpr auto MOST = std::numeric_limits<std::uint64_t>::max();
    auto text_size = [&] {
        const Message m{MOST, Body{Body::Response{MOST, Reply{Reply::List{h.torrents}}}}};
        return write_message(m).size();
    };
    // Rows near what thousands of torrents take; the last one's name brings the text to the limit.
    for (std::uint64_t id = 1; id <= 5000; ++id) {
        h.torrents.push_back(RemoteTorrent{id, std::string(150, 'n'), "seeding", 100, 1u << 30, 0, 0, {}, "/home/me/Downloads"});
    }
    ASSERT_LT(text_size(), LIMIT);
    // Pads the last name by exactly the shortfall, one byte per 'n', so the text lands on LIMIT.
    h.torrents.back().name += std::string(LIMIT - text_size(), 'n');
    ASSERT_EQ(text_size(), LIMIT);

    const DeviceKey desktop = DeviceKey::from_seed(std::array<std::uint8_t, 32>{1});
    const DeviceKey phone = DeviceKey::from_seed(std::array<std::uint8_t, 32>{2});
    auto largest = run_command(h, "p", Command{Command::List{}});
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(std::get<Reply::List>(largest->v).torrents, h.torrents);
    // The reply at the limit seals to exactly MAX_ENVELOPE_SIZE, and the phone side opens it.
    auto sealed = seal_message(desktop, phone.public_key(), {MOST, Body{Body::Response{MOST, std::move(*largest)}}});
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(sealed->size(), MAX_ENVELOPE_SIZE);
    EXPECT_TRUE(open_message(phone, desktop.public_key(), *sealed));

    struct Case {
        const char* what;
        std::string control_name;  // written as \u00XX: six bytes each
        const char* error;
    };
    // There are two ways past the limit. The first adds one more name byte. The second uses only
    // ten rows, but one name holds 300,000 control bytes that write as 1,800,000. That shows the
    // check measures the written text, not the raw names.
    for (const Case& c : {Case{"one byte more", "", "too many torrents to send the list"},
                          Case{"escaped names", std::string(300'000, '\x01'), "too many torrents to send the list"}}) {
        // The list at the limit is saved and restored, so each case starts from it.
        auto rows = h.torrents;
        if (c.control_name.empty()) {
            h.torrents.back().name += "n";
        } else {
            h.torrents.resize(10);
            h.torrents[0].name = c.control_name;
        }
        auto r = run_command(h, "p", Command{Command::List{}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        h.torrents = std::move(rows);
    }
    // Other replies are bounded the same way: the allowed folders, listed back as configured.
    TempTree t;
    // The trailing slashes make each root long. LIMIT / root.size() + 1 copies add up to more than
    // LIMIT bytes before any quoting, so the folder reply cannot fit.
    const std::string root = t.mkdir("root").string() + std::string(2000, '/');
    h.roots.assign(LIMIT / root.size() + 1, root);
    auto top = run_command(h, "p", Command{Command::BrowseFolders{}});
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error(), "the reply is too large to send");
}

}  // namespace
}  // namespace qf::remote::test

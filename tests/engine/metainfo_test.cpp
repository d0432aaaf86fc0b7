/*
 * Tests the torrent metainfo layer: parsing an info dictionary into a Metainfo, SHA-1 hashing,
 * path sanitizing, loading whole torrent files, gathering trackers, and writing a torrent file
 * back. Most tests build bencoded input with small helpers here or with TorrentBuilder, run
 * parse_info_dictionary or load_torrent_file, and compare the result or the exact error text. The
 * error tests use one deliberately broken field on top of valid input, so each case pins down
 * which check fires and in what order. The round-trip test chains load_torrent_file,
 * torrent_file_bytes and load_torrent_file again, and checks that trackers and the info hash
 * survive.
 */
#include "engine/metainfo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "engine/bencode.hpp"
#include "support/bencode_values.hpp"
#include "support/torrent_builder.hpp"

namespace qf {
namespace {

using test::bdict;
using test::bint;
using test::blist;
using test::bstr;
using test::TorrentBuilder;

// The UTF-8 bytes that the parser puts in place of invalid bytes in a name, as the multi-file and
// collision tests expect.
const std::string METAINFO_REPLACEMENT = "\xEF\xBF\xBD";
const std::string TWENTY_BYTES(20, 'h');

// Gives n hashes of 20 'h' bytes each, so hashes(7) is 140 bytes, matching the "6:pieces140:"
// prefix in the load test.
std::string hashes(std::size_t n) { return std::string(20 * n, 'h'); }

// A valid single-file info dictionary (100 bytes in pieces of 16) with `changes` applied on top.
std::string info_with(std::initializer_list<std::pair<const std::string, BencodeValue>> changes,
                      std::initializer_list<std::string> removed = {}) {
    // Valid baseline: 100 bytes in 16-byte pieces needs ceil(100 / 16) = 7 hashes, because 6
    // pieces cover only 96 bytes.
    BencodeDict d{{"name", bstr("file.bin")}, {"piece length", bint(16)}, {"pieces", bstr(hashes(7))},
                  {"length", bint(100)}};
    // Changes are applied before removals, so a key named in both ends up absent.
    for (const auto& [k, v] : changes) d[k] = v;
    for (const auto& k : removed) d.erase(k);
    return bencode_encode(BencodeValue(std::move(d)));
}

// A multi-file info dictionary with the given "files" value; pieces fit `total` bytes in pieces of 16.
std::string multi_info(BencodeValue files, std::uint64_t total) {
    // The hash count is ceil(total / 16). With total 1 or 16 that is one hash, which lets a case
    // fail on purpose at the piece-count check.
    return bencode_encode(bdict({{"name", bstr("top")},
                                 {"piece length", bint(16)},
                                 {"pieces", bstr(hashes((total + 15) / 16))},
                                 {"files", std::move(files)}}));
}

// One "files" entry; the path list is passed through unchanged, so tests can put non-strings or an
// empty list in it.
BencodeValue file_entry(std::int64_t length, std::initializer_list<BencodeValue> path) {
    return bdict({{"length", bint(length)}, {"path", blist(path)}});
}

// One negative case: a label for SCOPED_TRACE, the info bytes to parse, and the exact error text
// expected.
struct InfoErrorCase {
    std::string what;
    std::string info;
    std::string error;
};

// The cases follow the parser's check order. Each one is valid except for the field under test, or
// it breaks two fields to show which check runs first.
TEST(Metainfo, InfoDictionaryChecksInOrderWithExactTexts) {
    // Three files of INT64_MAX bytes add up to more than 2^64 − 1, so the "total overflows" case
    // fails in the running total, before the sum reaches the empty or piece-count checks.
    const std::int64_t max = INT64_MAX;
    const std::vector<InfoErrorCase> cases = {
        {"decoder error", "d4:name", "Unexpected end of input"},
        {"trailing byte", info_with({}) + "x", "Trailing data after info dictionary"},
        {"not a dictionary", "li1ee", "Torrent has no name"},
        {"no name", info_with({}, {"name"}), "Torrent has no name"},
        {"integer name", info_with({{"name", bint(5)}}), "Torrent has no name"},
        {"slash in a single-file name", info_with({{"name", bstr("a/b")}}), "Unsafe path component \"a/b\""},
        // The name is checked before the piece length.
        {"name before piece length", info_with({{"name", bstr("..")}, {"piece length", bint(0)}}),
         "Unsafe path component \"..\""},
        {"piece length 0", info_with({{"piece length", bint(0)}}), "Missing or invalid piece length"},
        {"piece length -1", info_with({{"piece length", bint(-1)}}), "Missing or invalid piece length"},
        {"piece length 64 MiB + 1", info_with({{"piece length", bint(67108865)}}), "Missing or invalid piece length"},
        {"piece length text", info_with({{"piece length", bstr("16")}}), "Missing or invalid piece length"},
        {"no piece length", info_with({}, {"piece length"}), "Missing or invalid piece length"},
        {"no pieces", info_with({}, {"pieces"}), "Missing pieces (v2-only torrents are not supported)"},
        {"integer pieces", info_with({{"pieces", bint(1)}}), "Missing pieces (v2-only torrents are not supported)"},
        {"0 piece bytes", info_with({{"pieces", bstr("")}}), "Pieces field is not a multiple of 20 bytes"},
        {"19 piece bytes", info_with({{"pieces", bstr(std::string(19, 'h'))}}), "Pieces field is not a multiple of 20 bytes"},
        {"41 piece bytes", info_with({{"pieces", bstr(std::string(41, 'h'))}}), "Pieces field is not a multiple of 20 bytes"},
        {"files not a list", info_with({{"files", bdict({})}}), "files is not a list"},
        {"entry is a string", multi_info(blist({bstr("x")}), 1), "File entry has invalid length"},
        {"entry without length", multi_info(blist({bdict({{"path", blist({bstr("a")})}})}), 1),
         "File entry has invalid length"},
        {"negative length", multi_info(blist({file_entry(-1, {bstr("a")})}), 1), "File entry has invalid length"},
        {"text length", multi_info(blist({bdict({{"length", bstr("1")}, {"path", blist({bstr("a")})}})}), 1),
         "File entry has invalid length"},
        {"no path", multi_info(blist({bdict({{"length", bint(1)}})}), 1), "File entry has no path"},
        {"path is a string", multi_info(blist({bdict({{"length", bint(1)}, {"path", bstr("a")}})}), 1),
         "File entry has no path"},
        {"empty path", multi_info(blist({file_entry(1, {})}), 1), "File entry has an empty path"},
        {"integer component", multi_info(blist({file_entry(1, {bstr("a"), bint(2)})}), 1),
         "Path component is not a string"},
        {"dot-dot component", multi_info(blist({file_entry(1, {bstr("a"), bstr("..")})}), 1),
         "Unsafe path component \"..\""},
        // Checked file by file: the first file's bad component wins over the second's bad length.
        {"file order", multi_info(blist({file_entry(1, {bstr("")}), file_entry(-1, {bstr("b")})}), 1),
         "Unsafe path component \"\""},
        {"total overflows", multi_info(blist({file_entry(max, {bstr("a")}), file_entry(max, {bstr("b")}),
                                              file_entry(max, {bstr("c")})}), 16),
         "Total length overflows"},
        {"no files", multi_info(blist({}), 1), "Torrent has no files"},
        {"single without length", info_with({}, {"length"}), "Missing length"},
        {"single negative length", info_with({{"length", bint(-5)}}), "Missing length"},
        {"single text length", info_with({{"length", bstr("100")}}), "Missing length"},
        {"single empty", info_with({{"length", bint(0)}}), "Torrent is empty"},
        {"all files empty", multi_info(blist({file_entry(0, {bstr("a")}), file_entry(0, {bstr("b")})}), 16),
         "Torrent is empty"},
        {"6 hashes for 100 / 16", info_with({{"pieces", bstr(hashes(6))}}),
         "Piece count 6 does not match total length 100 / piece length 16"},
        {"8 hashes for 100 / 16", info_with({{"pieces", bstr(hashes(8))}}),
         "Piece count 8 does not match total length 100 / piece length 16"},
        // Colliding paths are looked at only after every other check.
        {"collision after piece count",
         multi_info(blist({file_entry(50, {bstr("a")}), file_entry(50, {bstr("a")})}), 1),
         "Piece count 1 does not match total length 100 / piece length 16"},
    };
    // Only the first error is reported, so each expected text also shows that every earlier check
    // passed for that input.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty tracker list: these cases test only the info dictionary.
        const auto r = parse_info_dictionary(c.info, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Sha1, KnownDigestWholeOrInParts) {
    // The expected 20-byte digest of "abc", used to compare one-shot hashing with incremental
    // hashing.
    const InfoHash abc = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                          0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(sha1("abc"), abc);
    Sha1 parts;
    // An empty update in the middle must leave the digest unchanged.
    EXPECT_EQ(parts.update("a").update("").update("bc").finish(), abc);
    // After finish() the same Sha1 object gives nullopt, so a hasher yields its digest only once.
    EXPECT_EQ(parts.finish(), std::nullopt) << "a digest is given once";
    const std::string big(100000, 'x');
    // A split at 4097 = 64 · 64 + 1 falls in the middle of a 64-byte block, which exercises
    // buffering of partial blocks across update calls.
    EXPECT_EQ(Sha1().update(std::string_view(big).substr(0, 4097)).update(std::string_view(big).substr(4097)).finish(),
              sha1(big));
}

TEST(Metainfo, SingleFileTorrentWithRealPieceHashes) {
    const TorrentBuilder b = TorrentBuilder().name("movie.mkv").length(100).piece_length(16);
    const std::string info = b.info_bytes();
    const auto m = parse_info_dictionary(info, {"http://b", "http://a", "http://b"});
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->name, "movie.mkv");
    EXPECT_EQ(m->piece_length, 16u);
    EXPECT_EQ(m->total_length, 100u);
    ASSERT_EQ(m->pieces.size(), 7u);
    const std::string payload = b.payload();
    // The last piece, index 6, covers only bytes 96 to 99 (4 bytes), so its hash is taken over a
    // short tail rather than a full 16 bytes.
    EXPECT_EQ(m->pieces[6], sha1(std::string_view(payload).substr(96)));
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].path, "movie.mkv");
    EXPECT_EQ(m->files[0].length, 100u);
    EXPECT_EQ(m->files[0].offset, 0u);
    // The stored info bytes and the hash are both taken from the exact input, not from a
    // re-encoding.
    EXPECT_EQ(m->info_bytes, info);
    EXPECT_EQ(m->info_hash, sha1(info));
    // The tracker list is taken over as given.
    EXPECT_EQ(m->trackers, (std::vector<std::string>{"http://b", "http://a", "http://b"}));

    // 64 MiB pieces are allowed.
    EXPECT_TRUE(parse_info_dictionary(info_with({{"piece length", bint(67108864)}, {"pieces", bstr(hashes(1))}}), {}).ok());
}

TEST(Metainfo, MultiFilePathsOffsetsAndEmptyFiles) {
    // Total 45 bytes at the default piece length; the builder supplies matching hashes, so only
    // names and offsets are under test.
    const auto m = parse_info_dictionary(
        TorrentBuilder()
            .name("Album: Live?")
            .file({"CD1", "01 intro.flac"}, 10)
            .file({"CD1", "cover.jpg"}, 0)
            .file({"CD2", "con.txt"}, 30)
            .file({"notes \xFF.txt. "}, 5)
            .info_bytes(),
        {});
    ASSERT_TRUE(m.ok()) << m.error();
    // ':' and '?' in the torrent name are replaced with '_', just as in path components.
    EXPECT_EQ(m->name, "Album_ Live_");
    EXPECT_EQ(m->total_length, 45u);
    ASSERT_EQ(m->files.size(), 4u);
    // Offsets are running sums of lengths: 0, 0+10, 10+0, 10+30 = 40. The "con.txt" component gets
    // a '_' prefix, and the invalid byte plus the trailing ". " in the last name are replaced and
    // trimmed.
    const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected = {
        {"Album_ Live_/CD1/01 intro.flac", 10, 0},
        {"Album_ Live_/CD1/cover.jpg", 0, 10},  // a 0-length file shares the next file's offset
        {"Album_ Live_/CD2/_con.txt", 30, 10},
        {"Album_ Live_/notes " + METAINFO_REPLACEMENT + ".txt", 5, 40},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m->files[i].path, std::get<0>(expected[i]));
        EXPECT_EQ(m->files[i].length, std::get<1>(expected[i]));
        EXPECT_EQ(m->files[i].offset, std::get<2>(expected[i]));
    }
}

// Each inner vector holds one file's path components under the torrent name "top". An empty error
// means the set must be accepted.
struct CollisionCase {
    std::string what;
    std::vector<std::vector<std::string>> paths;
    std::string error;  // empty: accepted
};

TEST(Metainfo, RefusesFilesThatWouldShareDiskData) {
    // Collisions are judged after sanitizing. "a-b" and "a.txt" sort between "a" and "a/b" ('-'
    // and '.' come before '/' in byte order), so the file/folder check must not depend on the two
    // being neighbours. The last three cases show that the comparison is case-sensitive and that
    // shared parent folders are allowed.
    const std::vector<CollisionCase> cases = {
        {"same path", {{"a"}, {"b"}, {"a"}}, "Two files have the same path \"top/a\""},
        {"same after replacing ':'", {{"d", "a:b"}, {"d", "a_b"}}, "Two files have the same path \"top/d/a_b\""},
        {"same after trimming dots", {{"x."}, {"x"}}, "Two files have the same path \"top/x\""},
        {"both names became U+FFFD", {{"\xFF"}, {"\xFE"}}, "Two files have the same path \"top/" + METAINFO_REPLACEMENT + "\""},
        {"file beside a folder of that name", {{"a"}, {"a", "b"}},
         "File \"top/a\" is also used as a folder by \"top/a/b\""},
        {"folder listed first, other names in between", {{"a", "b"}, {"a.txt"}, {"a-b"}, {"a"}},
         "File \"top/a\" is also used as a folder by \"top/a/b\""},
        {"deeper", {{"d", "e", "f", "g"}, {"d", "e", "f"}}, "File \"top/d/e/f\" is also used as a folder by \"top/d/e/f/g\""},
        {"reserved name prefixed onto an existing one", {{"_nul"}, {"nul"}}, "Two files have the same path \"top/_nul\""},
        {"distinct names", {{"a"}, {"a.txt"}, {"ab", "c"}, {"a b"}, {"b", "a"}}, ""},
        {"case differs", {{"Readme"}, {"README"}, {"readme"}}, ""},
        {"shared folders", {{"d", "1"}, {"d", "2"}, {"d", "e", "1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TorrentBuilder b;
        b.name("top");
        // Every file gets length 7, so none is empty and the totals stay valid. Only the paths
        // differ between cases.
        for (const auto& p : c.paths) b.file(p, 7);
        const auto r = parse_info_dictionary(b.info_bytes(), {});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Metainfo, SanitizesPathComponents) {
    // Pairs of input component and sanitized output. Windows-reserved characters and control
    // characters become '_', trailing dots and spaces are trimmed, and reserved device names are
    // prefixed with '_'. That prefixing ignores case and any extension, but applies to COM and LPT
    // only when they end in a digit 1 to 9 ("COM0", "COM10" and a superscript digit are kept), and
    // not when the name has a leading space or dot or a trailing '_'.
    const std::vector<std::pair<std::string, std::string>> safe = {
        {"a:b", "a_b"},
        {"\"*:<>?|", "_______"},
        {"tab\there\x01\x1F", "tab_here__"},
        {"del\x7F c1\xC2\x85 nbsp\xC2\xA0", "del_ c1_ nbsp\xC2\xA0"},
        {"report.txt. . ", "report.txt"},
        {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        {"con.txt", "_con.txt"},
        {"Com1", "_Com1"},
        {"COM0", "COM0"},
        {" con", " con"},
        {"nul", "_nul"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"lpt9.log", "_lpt9.log"},
        {"PRN", "_PRN"},
        {"con ", "_con"},
        {"con.", "_con"},
        {"con \xE3\x80\x80.txt", "_con \xE3\x80\x80.txt"},  // Unicode white space before the dot is ignored
        {"con_", "con_"},
        {"COM10", "COM10"},
        {"COM\xC2\xB9", "COM\xC2\xB9"},  // superscript one is not a digit here
        {".con", ".con"},
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
    };
    for (const auto& [in, out] : safe) {
        SCOPED_TRACE(in);
        const auto r = sanitize_path_component(in);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, out);
    }
    // These are refused outright rather than rewritten: empty text, names made only of dots (even
    // with spaces around them), and any slash, backslash or NUL byte. The expected value is the
    // quoted text that follows "Unsafe path component ".
    const std::vector<std::pair<std::string, std::string>> unsafe = {
        {"", "\"\""},
        {".", "\".\""},
        {"..", "\"..\""},
        {"...", "\"...\""},
        {" . ", "\" . \""},
        {"a/b", "\"a/b\""},
        {"a\\b", "\"a\\\\b\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        // The text is quoted as given: escapes for quote, tab, CR, LF, and \u{..} for other
        // non-printable characters; a single quote and printable non-ASCII stay.
        {"x/\"q\"\t\r\n'\xC3\xA9\xE2\x80\x8B\x1B\xC2\xA0\xF3\xB0\x80\x80", "\"x/\\\"q\\\"\\t\\r\\n'\xC3\xA9\\u{200b}\\u{1b}\\u{a0}\\u{f0000}\""},
    };
    for (const auto& [in, quoted] : unsafe) {
        SCOPED_TRACE(in);
        const auto r = sanitize_path_component(in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Unsafe path component " + quoted);
    }
}

// A whole torrent file's bytes and the exact error load_torrent_file must return.
struct LoadErrorCase {
    std::string file;
    std::string error;
};

TEST(Metainfo, LoadRefusesFilesWithoutAnInfoDictionary) {
    // The "d5:infos" case uses the key "infos", which is not "info", so it counts as missing. An
    // integer under "info" instead goes on to the info parser and fails there on the name, like
    // the non-dictionary info case above.
    const std::vector<LoadErrorCase> cases = {
        {"", "Unexpected end of input"},
        {"l4:infoe", "Torrent file is not a dictionary"},
        {"i42e", "Torrent file is not a dictionary"},
        {"4:info", "Torrent file is not a dictionary"},
        {"d8:announce3:urle", "Torrent has no info dictionary"},
        {"de", "Torrent has no info dictionary"},
        {"d5:infos" + info_with({}) + "e", "Torrent has no info dictionary"},
        {"d4:infoi1ee", "Torrent has no name"},
        {"d4:info" + info_with({{"pieces", bstr(hashes(3))}}) + "e",
         "Piece count 3 does not match total length 100 / piece length 16"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the bytes, so empty or binary inputs still show up readably in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(c.file));
        const auto r = load_torrent_file(c.file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Metainfo, LoadHashesTheInfoBytesExactlyAsTheyStand) {
    // Unsorted keys inside the info dictionary: a re-encoding would sort them and change the hash.
    const std::string info = "d6:lengthi100e4:name1:x6:pieces140:" + hashes(7) + "12:piece lengthi16ee";
    // Guards the premise of this test: if re-encoding reproduced the input, the hash check below
    // would prove nothing.
    ASSERT_NE(bencode_encode(bencode_decode(info)->value), info);
    // Top-level keys out of order, a second "info" that must be ignored, a non-UTF-8 key and
    // trailing bytes after the dictionary.
    const std::string second = info_with({{"name", bstr("second")}});
    // The top level has "zzzz" before "info", a key made of one 0xFF byte, a second "info" key
    // whose dictionary names "second", and the text "trailing" after the closing 'e'. Only the
    // first "info" is used, as the name "x" shows.
    const std::string file = "d4:zzzzi1e4:info" + info + "1:\xFFi0e4:info" + second + "8:announce5:http:e" + "trailing";
    const auto m = load_torrent_file(file);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->name, "x");
    EXPECT_EQ(m->info_bytes, info);
    EXPECT_EQ(m->info_hash, sha1(info));
    EXPECT_EQ(m->trackers, (std::vector<std::string>{"http:"}));

    // A key written with a padded length is still the 4-byte string "info".
    const auto padded = load_torrent_file("d04:info" + info + "e");
    ASSERT_TRUE(padded.ok()) << padded.error();
    EXPECT_EQ(padded->info_hash, sha1(info));
}

// An announce_list or announce left as nullopt is not written into the top-level dictionary at
// all.
struct TrackerCase {
    std::string what;
    std::optional<BencodeValue> announce_list;
    std::optional<BencodeValue> announce;
    std::vector<std::string> expected;
};

TEST(Metainfo, LoadCollectsTrackersInTierOrderWithoutDuplicates) {
    const auto tiers = [](std::initializer_list<BencodeValue> t) { return blist(t); };
    const std::vector<TrackerCase> cases = {
        {"announce already listed", tiers({blist({bstr("A"), bstr("B")}), blist({bstr("C")})}), bstr("B"), {"A", "B", "C"}},
        {"announce appended", tiers({blist({bstr("A"), bstr("B")}), blist({bstr("C")})}), bstr("D"), {"A", "B", "C", "D"}},
        {"bad tiers and elements skipped",
         tiers({bstr("X"), blist({bint(1), bstr("A"), bstr("bad\xFF"), blist({bstr("Y")}), bstr("A")}), bint(3),
                blist({bstr(""), bstr("C")})}),
         std::nullopt,
         {"A", "", "C"}},
        {"announce-list not a list", bstr("A"), bstr("B"), {"B"}},
        {"announce not a string", std::nullopt, blist({bstr("B")}), {}},
        {"announce not UTF-8", std::nullopt, bstr("http://\xC3"), {}},
        {"taken as they are", tiers({blist({bstr(" http://a "), bstr("http://A")})}), bstr("http://a"),
         {" http://a ", "http://A", "http://a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case shares the same valid info dictionary, so only the tracker keys change between
        // cases.
        BencodeDict top{{"info", bencode_decode(info_with({}))->value}};
        if (c.announce_list) top["announce-list"] = *c.announce_list;
        if (c.announce) top["announce"] = *c.announce;
        const auto m = load_torrent_file(bencode_encode(BencodeValue(std::move(top))));
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m->trackers, c.expected);
    }

    // The builder's trackers make it through a full round.
    const auto built = load_torrent_file(
        TorrentBuilder().announce("udp://t:1").announce_list({{"http://t/1", "udp://t:1"}}).torrent_bytes());
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->trackers, (std::vector<std::string>{"http://t/1", "udp://t:1"}));
}

// A torrent's copy kept by the application: written from its Metainfo, it reads back whole.
TEST(Metainfo, AWrittenTorrentFileReadsBackWithItsTrackersAndInfoHash) {
    // Each builder is loaded, written with torrent_file_bytes, and loaded again. The last case has
    // no trackers, so the written file holds nothing but the info key.
    const std::vector<std::pair<const char*, TorrentBuilder>> cases = {
        {"tiers and announce", TorrentBuilder()
                                   .name("tiers")
                                   .file({"a"}, 10)
                                   .file({"b"}, 20)
                                   .announce("udp://t:1")
                                   .announce_list({{"http://t/1", "udp://t:1"}, {"http://t/2"}})},
        {"announce only", TorrentBuilder().name("one").announce("http://only/announce")},
        {"no tracker", TorrentBuilder().name("none")},
    };
    for (const auto& [what, b] : cases) {
        SCOPED_TRACE(what);
        // value() assumes the builder's torrent always loads.
        const Metainfo m = load_torrent_file(b.torrent_bytes()).value();
        const std::string bytes = torrent_file_bytes(m);
        const auto back = load_torrent_file(bytes);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back->trackers, m.trackers);
        EXPECT_EQ(back->info_hash, m.info_hash);
        // The info bytes must come back identical to the builder's, so writing the file embeds
        // them rather than rebuilding them.
        EXPECT_EQ(back->info_bytes, b.info_bytes());
        // A valid torrent file for any reader: a dictionary with its keys in order.
        const auto top = bencode_decode(bytes);
        ASSERT_TRUE(top.ok()) << top.error();
        // The whole output is one value with no trailing bytes.
        EXPECT_EQ(top->consumed, bytes.size());
        EXPECT_EQ(bencode_encode(top->value), bytes);
        if (m.trackers.empty()) {
            EXPECT_EQ(bytes, "d4:info" + b.info_bytes() + "e");
        }
    }
}

TEST(Metainfo, HelpersForTrackersAndHashes) {
    // Deduplication matches exactly and keeps first-seen order, so "A" is added after "a".
    std::vector<std::string> list;
    push_tracker_unique(list, "a");
    push_tracker_unique(list, "b");
    push_tracker_unique(list, "a");
    push_tracker_unique(list, "A");
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "A"}));

    EXPECT_EQ(info_hash_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(info_hash_hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Zeroed bytes plus a low and a high nibble at the ends check that each byte becomes two
    // lowercase hex digits with leading zeros kept, so 0x0F gives "0f".
    InfoHash h{};
    h[0] = 0x0F;
    h[19] = 0xF0;
    EXPECT_EQ(info_hash_hex(h), "0f000000000000000000000000000000000000f0");
}

}  // namespace
}  // namespace qf

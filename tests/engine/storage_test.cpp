#include "engine/storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "engine/check_pool.hpp"
#include "engine/control.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/tree_listing.hpp"

namespace qf {
namespace {

using namespace std::chrono_literals;
using test::TestFile;
using test::make_metainfo;
using test::pattern_bytes;
using test::TempDir;

std::vector<FileEntry> entries(std::initializer_list<std::uint64_t> lengths) {
    std::vector<FileEntry> out;
    std::uint64_t off = 0;
    int i = 0;
    for (auto len : lengths) {
        out.push_back(FileEntry{"f" + std::to_string(i++), len, off});
        off += len;
    }
    return out;
}

StorageLayout layout_for(const std::filesystem::path& dir, const Metainfo& m) {
    return StorageLayout{dir, m.files, m.piece_length, m.total_length, nullptr, 0};
}

TEST(FileSegments, SplitsRangesAcrossFilesAndSkipsEmptyOnes) {
    struct Case {
        std::vector<FileEntry> files;
        std::uint64_t start, length;
        std::vector<FileSegment> expected;
    };
    const std::vector<Case> cases = {
        // Spans three files, the middle one shorter than the range.
        {entries({10, 3, 10}), 8, 8, {{0, 8, 0, 2}, {1, 0, 2, 3}, {2, 0, 5, 3}}},
        // An empty file inside the range yields nothing.
        {entries({4, 0, 4}), 2, 4, {{0, 2, 0, 2}, {2, 0, 2, 2}}},
        // Exactly one file, ending at its end.
        {entries({4, 4}), 4, 4, {{1, 0, 0, 4}}},
        // Only empty files.
        {entries({0, 0}), 0, 1, {}},
        // Past the end: nothing.
        {entries({4}), 4, 2, {}},
        // A length that would overflow stops at the last file.
        {entries({4, 4}), 6, UINT64_MAX, {{1, 2, 0, 2}}},
        {entries({4}), 0, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_segments(c.files, c.start, c.length), c.expected) << c.start << "+" << c.length;
    }
}

// The files of `dir` this process holds a descriptor of now.
std::size_t descriptors_under(const std::filesystem::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    const std::string prefix = std::filesystem::weakly_canonical(dir).string() + "/";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().starts_with(prefix)) ++n;
    }
    return n;
}

// The descriptor the cache gives, or null after a failed expectation.
std::shared_ptr<OpenFile> opened(FileCache& cache, FileCache::Owner owner, std::size_t index,
                                 const std::filesystem::path& dir, const std::string& path, bool write) {
    auto r = cache.open(owner, index, dir, path, write);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nullptr;
}

TEST(FileCache, KeepsTheMostRecentlyUsedFilesWithinItsBound) {
    TempDir dir;
    FileCache cache(3);
    const auto owner = cache.new_owner();
    auto name = [](std::size_t i) { return "sub/f" + std::to_string(i); };
    auto path = [&](std::size_t i) { return dir.path() / name(i); };
    // Writing creates the folder and the file; the same descriptor serves the next read.
    auto w0 = opened(cache, owner, 0, dir.path(), name(0), true);
    EXPECT_TRUE(std::filesystem::exists(path(0)));
    EXPECT_EQ(opened(cache, owner, 0, dir.path(), name(0), false), w0);
    w0.reset();
    for (std::size_t i = 1; i < 3; ++i) opened(cache, owner, i, dir.path(), name(i), true);
    // File 0 used again, so file 1 is the one that goes when a fourth arrives.
    opened(cache, owner, 0, dir.path(), name(0), false);
    opened(cache, owner, 3, dir.path(), name(3), true);
    EXPECT_EQ(cache.cached(), 3u);
    EXPECT_EQ(descriptors_under(dir.path()), 3u);

    // A read-only descriptor is replaced when a write asks for the file.
    std::filesystem::permissions(path(1), std::filesystem::perms::owner_read);
    auto ro = opened(cache, owner, 1, dir.path(), name(1), false);
    ASSERT_TRUE(ro);
    EXPECT_FALSE(ro->writable());
    EXPECT_EQ(opened(cache, owner, 1, dir.path(), name(1), false), ro);
    std::filesystem::permissions(path(1), std::filesystem::perms::owner_all);
    auto rw = opened(cache, owner, 1, dir.path(), name(1), true);
    ASSERT_TRUE(rw);
    EXPECT_TRUE(rw->writable());
    EXPECT_EQ(opened(cache, owner, 1, dir.path(), name(1), false), rw);  // and serves reads from then on
    ro.reset();
    rw.reset();
    EXPECT_EQ(descriptors_under(dir.path()), 3u);

    // A file that cannot be opened is an error and takes no place.
    auto missing = cache.open(owner, 9, dir.path(), "absent", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
    EXPECT_EQ(missing.error_code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(cache.cached(), 3u);
}

TEST(FileCache, AClosedOwnerKeepsNoDescriptorUntilReopened) {
    TempDir one, two;
    FileCache cache(8);
    const auto a = cache.new_owner();
    const auto b = cache.new_owner();
    opened(cache, a, 0, one.path(), "x", true);
    opened(cache, b, 0, two.path(), "x", true);
    opened(cache, b, 1, two.path(), "y", true);

    cache.close(b);
    EXPECT_EQ(descriptors_under(two.path()), 0u);
    EXPECT_EQ(descriptors_under(one.path()), 1u);  // other owners keep theirs
    {
        // A job still under way gets a descriptor for itself, closed when it lets go.
        auto late = opened(cache, b, 0, two.path(), "x", false);
        EXPECT_EQ(descriptors_under(two.path()), 1u);
    }
    EXPECT_EQ(descriptors_under(two.path()), 0u);
    EXPECT_EQ(cache.cached(), 1u);

    cache.reopen(b);
    opened(cache, b, 0, two.path(), "x", false);
    EXPECT_EQ(descriptors_under(two.path()), 1u);

    // A descriptor in use outlives its owner's closing and closes with its last user.
    auto held = opened(cache, a, 0, one.path(), "x", false);
    cache.close(a);
    EXPECT_EQ(descriptors_under(one.path()), 1u);
    held.reset();
    EXPECT_EQ(descriptors_under(one.path()), 0u);
}

class StorageTest : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(StorageTest, ReadRangeBoundsAndFileErrors) {
    const std::vector<TestFile> files = {{"t/a", pattern_bytes(7, 1)}, {"t/b", pattern_bytes(5, 2)}};
    Metainfo m = make_metainfo("t", files, 4);
    test::write_files(dir.path(), files);
    const StorageLayout layout = layout_for(dir.path(), m);
    const std::string all = test::concat(files);

    auto whole = read_range(layout, 0, 12);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, all);
    auto tail = read_range(layout, 5, 7);  // ends exactly at total_length
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, all.substr(5));
    EXPECT_TRUE(read_range(layout, 12, 0));

    for (auto [start, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {5, 8}, {13, 0}, {1, UINT64_MAX}, {UINT64_MAX, 2}}) {
        auto r = read_range(layout, start, length);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "range outside torrent");
        EXPECT_FALSE(r.error_code());
    }

    std::filesystem::resize_file(dir.path() / "t/b", 2);
    auto short_file = read_range(layout, 6, 6);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error(), "failed to fill whole buffer");
    EXPECT_FALSE(short_file.error_code());  // the data is not there: not a failure of the system's

    std::filesystem::remove(dir.path() / "t/a");
    auto missing = read_range(layout, 0, 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
    // The system's code goes with its text, for callers that tell causes apart (the serve path).
    EXPECT_EQ(missing.error_code(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "t/a"));  // reading creates nothing
    std::filesystem::create_directory(dir.path() / "t/a");
    auto folder = read_range(layout, 0, 4);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), os_error_text(EISDIR));
    EXPECT_EQ(folder.error_code(), std::errc::is_a_directory);
}

TEST(CheckJobCount, OnePerProcessorButNoMoreThanPieces) {
    struct Case {
        std::uint64_t pieces;
        unsigned processors;
        unsigned threads;
    };
    const std::vector<Case> cases = {
        {100, 8, 8}, {3, 8, 3}, {5, 1, 1},
        {5, 0, 1},  // a system that reports no processors counts as one
        {0, 8, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_job_count(c.pieces, c.processors), c.threads) << c.pieces << "/" << c.processors;
    }
}

TEST_F(StorageTest, CheckFindsGoodCorruptAndMissingPiecesOverItsThreads) {
    // 100 pieces of 16 bytes over eight threads, the last piece short, spread over files of which one is missing and one corrupt.
    const std::string all = pattern_bytes(99 * 16 + 5, 7);
    std::vector<TestFile> files = {
        {"c/one", all.substr(0, 500)},
        {"c/empty/inner", ""},
        {"c/two", all.substr(500, 700)},   // pieces 31..74: written corrupt at piece 40
        {"c/three", all.substr(1200)},     // pieces 75..99: missing
    };
    Metainfo m = make_metainfo("c", files, 16);
    ASSERT_EQ(m.pieces.size(), 100u);
    files[2].content[40 * 16 - 500 + 3] ^= 1;
    test::write_files(dir.path(), {files[0], files[2]});
    const StorageLayout layout = layout_for(dir.path(), m);

    auto result = check_all_pieces(layout, m, 8);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 100u);
    for (std::size_t p = 0; p < 100; ++p) {
        // Pieces touching bytes 1200.. (from piece 75) need the missing file; piece 40 is corrupt.
        const bool expected = p != 40 && (p + 1) * 16 <= 1200;
        EXPECT_EQ((*result)[p], expected) << "piece " << p;
    }
    // Empty files and their folders are created; missing non-empty files are not.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "c/empty/inner"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "c/three"));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "c/two"), 700u);

    // The same answer with one thread, and with more threads than pieces.
    EXPECT_EQ(*check_all_pieces(layout, m, 1), *result);
    EXPECT_EQ(*check_all_pieces(layout, m, 300), *result);
}

TEST_F(StorageTest, CheckReadsSmallPiecesInRunsAndJudgesAShortRunPieceByPiece) {
    // 40 pieces of 64 KiB, read in runs of 16: the second run spans both files, and the second
    // file ends on disk in the middle of the third run, whose pieces are then judged one by one.
    constexpr std::uint64_t piece = 64 * 1024;
    ASSERT_EQ(CHECK_READ_BYTES / piece, 16u);
    const std::string all = pattern_bytes(40 * piece, 3);
    std::vector<TestFile> files = {{"r/a", all.substr(0, 20 * piece)}, {"r/b", all.substr(20 * piece)}};
    Metainfo m = make_metainfo("r", files, piece);
    files[0].content[5 * piece + 9] ^= 1;
    files[1].content.resize(16 * piece);  // pieces 36..39 lie beyond the end
    test::write_files(dir.path(), files);
    const StorageLayout layout = layout_for(dir.path(), m);
    for (const unsigned threads : {1u, 3u}) {
        auto result = check_all_pieces(layout, m, threads);
        ASSERT_TRUE(result) << result.error();
        for (std::size_t p = 0; p < 40; ++p) EXPECT_EQ((*result)[p], p != 5 && p < 36) << "piece " << p;
    }
}

TEST(CheckPool, RunsNoMoreJobsAtOnceThanItHasThreads) {
    // Twelve callers ask for five jobs each from a pool of three: every job runs once, never more
    // than three at a time, on no more than three threads.
    CheckPool pool(3);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::atomic<int>> ran(12 * 5);
    std::vector<std::thread> callers;
    for (int c = 0; c < 12; ++c) {
        callers.emplace_back([&, c] {
            pool.run(5, [&](unsigned i) {
                const int now = ++running;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                std::this_thread::yield();
                ++ran[static_cast<std::size_t>(c * 5) + i];
                --running;
            });
        });
    }
    for (auto& t : callers) t.join();
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
    EXPECT_LE(most.load(), 3);
    EXPECT_LE(pool.most_running(), 3u);
    EXPECT_LE(pool.threads_started(), 3u);
    EXPECT_GE(pool.threads_started(), 1u);
}

TEST_F(StorageTest, ManyChecksAtOnceShareTheProcessorsThreads) {
    // As a restored session checks: many torrents at once, each asking for every processor. Each
    // gets its own right answer, and the hashing never takes more threads than the shared pool has.
    constexpr int TORRENTS = 24;
    std::vector<Metainfo> metas;
    std::vector<std::vector<bool>> expected;
    for (int i = 0; i < TORRENTS; ++i) {
        const std::string name = "many" + std::to_string(i);
        std::vector<TestFile> files = {{name + "/data", pattern_bytes(40 * 16 + 3, static_cast<unsigned>(i))}};
        metas.push_back(make_metainfo(name, files, 16));
        files[0].content[static_cast<std::size_t>(i % 40) * 16] ^= 1;  // piece i % 40 is corrupt
        test::write_files(dir.path(), files);
        std::vector<bool> want(41, true);
        want[static_cast<std::size_t>(i % 40)] = false;
        expected.push_back(want);
    }
    std::vector<std::future<Result<std::vector<bool>>>> checks;
    for (int i = 0; i < TORRENTS; ++i) {
        checks.push_back(std::async(std::launch::async, [&, i] {
            return check_all_pieces(layout_for(dir.path(), metas[static_cast<std::size_t>(i)]),
                                    metas[static_cast<std::size_t>(i)]);
        }));
    }
    for (int i = 0; i < TORRENTS; ++i) {
        auto r = checks[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected[static_cast<std::size_t>(i)]) << "torrent " << i;
    }
    CheckPool& pool = shared_check_pool();
    EXPECT_LE(pool.threads_started(), pool.size());
    EXPECT_LE(pool.most_running(), pool.size());
}

TEST_F(StorageTest, CheckFailsOnlyWhenAnEmptyFileCannotBeCreated) {
    test::write_file(dir.path() / "blocker", "file, not folder");
    Metainfo m = make_metainfo("x", {{"blocker/empty", ""}, {"x/data", pattern_bytes(8, 1)}}, 4);
    auto r = check_all_pieces(layout_for(dir.path(), m), m, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), os_error_text(ENOTDIR));
}

TEST_F(StorageTest, CheckOfAnEmptyFileKeepsItsContentsAndSize) {
    // An existing file is opened without truncation.
    test::write_file(dir.path() / "keep/empty", "leftover");
    Metainfo m = make_metainfo("keep", {{"keep/empty", ""}}, 4);
    ASSERT_TRUE(check_all_pieces(layout_for(dir.path(), m), m));
    EXPECT_EQ(test::read_file(dir.path() / "keep/empty"), "leftover");
}

// The test for a torrent whose data should be there already: the save folder must be a folder,
// reached through a link or not, holding at least one of the torrent's files that hold bytes (some
// of them is enough: the check then finds what is missing); anything else is refused with a text
// naming the folder, and nothing is created.
TEST_F(StorageTest, DataThatShouldBeThereMustBeFoundInTheSaveFolder) {
    const Metainfo m =
        make_metainfo("t", {{"t/a", pattern_bytes(10, 1)}, {"t/b", pattern_bytes(6, 2)}, {"t/empty", ""}}, 8);
    const std::string reconnect = ": reconnect its drive, or Resume to download the torrent again";
    enum Outcome { Found, FolderMissing, FilesMissing };
    struct Case {
        const char* name;
        void (*lay_out)(const std::filesystem::path& root);
        Outcome outcome;
        const char* folder = "f";  // the save folder, below the case's own root
    };
    const Case cases[] = {
        {"every file", [](const auto& r) {
             test::write_file(r / "f/t/a", "x");
             test::write_file(r / "f/t/b", "y");
         },
         Found},
        {"one file of two", [](const auto& r) { test::write_file(r / "f/t/b", "y"); }, Found},
        {"a file cut to nothing", [](const auto& r) { test::write_file(r / "f/t/a", ""); }, Found},
        {"through a link",
         [](const auto& r) {
             test::write_file(r / "there/t/a", "x");
             std::filesystem::create_directory_symlink(r / "there", r / "f");
         },
         Found},
        {"a file's place taken by a link", [](const auto& r) {
             test::write_file(r / "elsewhere", "x");
             std::filesystem::create_directories(r / "f/t");
             std::filesystem::create_symlink(r / "elsewhere", r / "f/t/a");
         },
         Found},  // the check itself refuses the link
        {"an empty folder", [](const auto& r) { std::filesystem::create_directories(r / "f"); }, FilesMissing},
        {"other files and an empty one of its own",
         [](const auto& r) {
             test::write_file(r / "f/other", "x");
             test::write_file(r / "f/t/empty", "");
             test::write_file(r / "f/a", "not below the torrent's own folder");
         },
         FilesMissing},
        {"folders in the files' places",
         [](const auto& r) {
             std::filesystem::create_directories(r / "f/t/a");
             std::filesystem::create_directories(r / "f/t/b");
         },
         FilesMissing},
        {"a file in the place of the torrent's folder", [](const auto& r) { test::write_file(r / "f/t", "x"); },
         FilesMissing},
        {"missing", [](const auto&) {}, FolderMissing},
        {"missing below a missing folder", [](const auto& r) { std::filesystem::create_directories(r / "g"); },
         FolderMissing, "g/missing/f"},
        {"a dangling link", [](const auto& r) { std::filesystem::create_directory_symlink(r / "gone", r / "f"); },
         FolderMissing},
        {"a file", [](const auto& r) { test::write_file(r / "f", "not a folder"); }, FolderMissing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.lay_out(root.path());
        const auto at = root.path() / c.folder;
        const auto before = test::tree_listing(root.path());
        const auto r = require_held_data(layout_for(at, m));
        ASSERT_EQ(r.ok(), c.outcome == Found);
        if (c.outcome == FolderMissing) {
            EXPECT_EQ(r.error(), "The save folder " + at.string() + " is missing" + reconnect);
        } else if (c.outcome == FilesMissing) {
            EXPECT_EQ(r.error(), "The files of this torrent are missing from the save folder " + at.string() + reconnect);
        }
        EXPECT_EQ(test::tree_listing(root.path()), before);
    }
    // A torrent of empty files alone has nothing that could be missing.
    const Metainfo empty = make_metainfo("e", {{"e/1", ""}, {"e/2", ""}}, 8);
    std::filesystem::create_directories(dir.path() / "empty-folder");
    EXPECT_TRUE(require_held_data(layout_for(dir.path() / "empty-folder", empty)));
}

// A record with metadata, shared like a registered one (but not registered).
SharedTorrent shared_torrent(const std::filesystem::path& save_dir, const Metainfo& m) {
    auto t = new_torrent(m.name, m.info_hash, {}, save_dir);
    install_metadata(*t, m);
    t->checked = true;
    t->status = derived_status(*t);
    return SharedTorrent(std::move(t));
}

TEST_F(StorageTest, NoFileIsReachedThroughASymbolicLinkBelowTheSaveFolder) {
    const std::vector<TestFile> files = {{"t/a", pattern_bytes(10, 1)}, {"t/sub/b", pattern_bytes(6, 2)},
                                         {"t/sub/empty", ""}};
    const Metainfo m = make_metainfo("t", files, 8);
    const std::string all = test::concat(files);
    struct Case {
        const char* link;    // below the save folder
        const char* target;  // below the folder outside
    };
    const Case cases[] = {
        {"t", ""},           // the torrent's own folder: t/a would be outside/a
        {"t/sub", "sub"},    // a folder further down
        {"t/a", "a"},        // a file
        {"t/sub/b", "new"},  // a file not there yet: creating it would make outside/new
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TempDir root;
        const auto save = root.path() / "save";
        const auto outside = root.path() / "outside";
        for (const char* f : {"a", "sub/b", "sub/empty"}) test::write_file(outside / f, "precious");
        std::filesystem::create_directories((save / c.link).parent_path());
        std::filesystem::create_symlink(outside / c.target, save / c.link);
        const auto before = test::tree_listing(outside);
        const std::string refused = (save / c.link).string() + " is a symbolic link";

        // Through the open-file cache, as the engine reads and writes.
        StorageLayout layout = layout_for(save, m);
        layout.open_files = std::make_shared<FileCache>();
        layout.owner = layout.open_files->new_owner();
        auto checked = check_all_pieces(layout, m);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), refused);
        auto written = write_range(layout, 0, all);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), refused);
        auto read = read_range(layout, 0, m.total_length);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), refused);

        // A link that comes after the check: the torrent turns to Error at its first write there.
        const SharedTorrent t = shared_torrent(save, m);
        EXPECT_FALSE(complete_piece(t, m, *t->storage, 1, all.substr(8)));  // touches every file
        EXPECT_EQ(t->status, TorrentStatus::failed("disk write failed: " + refused));
        EXPECT_FALSE(t->have.get(1));

        EXPECT_EQ(test::tree_listing(outside), before);
    }
}

TEST_F(StorageTest, ASaveFolderThatIsALinkItselfIsUsed) {
    // Users point their download folder elsewhere with a link; only what lies below it is confined.
    const std::vector<TestFile> files = {{"t/a", pattern_bytes(10, 1)}, {"t/sub/b", pattern_bytes(6, 2)}};
    const Metainfo m = make_metainfo("t", files, 8);
    const auto real = dir.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, dir.path() / "save");
    const StorageLayout layout = layout_for(dir.path() / "save", m);
    ASSERT_TRUE(write_range(layout, 0, test::concat(files)));
    EXPECT_EQ(test::read_file(real / "t/sub/b"), files[1].content);
    auto read = read_range(layout, 0, m.total_length);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, test::concat(files));
    auto checked = check_all_pieces(layout, m);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, std::vector<bool>(2, true));
}

class CompletePieceTest : public StorageTest {
protected:
    void SetUp() override {
        files = {{"p/a", pattern_bytes(10, 1)}, {"p/sub/b", pattern_bytes(20, 2)}};
        m = make_metainfo("p", files, 8);
        all = test::concat(files);
        torrent = shared_torrent(dir.path(), m);
        layout = torrent->storage;
    }
    std::string piece(std::uint64_t i) const { return all.substr(i * 8, 8); }

    std::vector<TestFile> files;
    Metainfo m;
    std::string all;
    SharedTorrent torrent;
    std::shared_ptr<const StorageLayout> layout;
};

TEST_F(CompletePieceTest, CorruptPieceIsCountedReleasedAndNotWritten) {
    torrent->in_flight[1] = 2;
    std::string bad = piece(1);
    bad[0] ^= 1;
    auto r = complete_piece(torrent, m, *layout, 1, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sent corrupt data for piece 1");
    EXPECT_EQ(torrent->hash_failures, 1u);
    EXPECT_EQ(torrent->in_flight.at(1), 1u);
    EXPECT_FALSE(torrent->have.get(1));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p"));

    // An index without a hash is corrupt too, never an out-of-bounds read.
    auto beyond = complete_piece(torrent, m, *layout, 99, piece(0));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), "sent corrupt data for piece 99");
    EXPECT_EQ(torrent->hash_failures, 2u);
}

TEST_F(CompletePieceTest, GoodPieceCreatesMissingFoldersAndIsHadOnce) {
    torrent->in_flight[1] = 1;
    // Piece 1 covers bytes 8..16: the end of p/a and the start of p/sub/b (its folder is missing).
    ASSERT_TRUE(complete_piece(torrent, m, *layout, 1, piece(1)));
    EXPECT_EQ(test::read_file(dir.path() / "p/a"), std::string(8, '\0') + all.substr(8, 2));
    EXPECT_EQ(test::read_file(dir.path() / "p/sub/b"), all.substr(10, 6));
    EXPECT_TRUE(torrent->have.get(1));
    EXPECT_EQ(torrent->verified, 8u);
    EXPECT_TRUE(torrent->in_flight.empty());
    EXPECT_EQ(torrent->status.kind, TorrentStatus::Downloading);

    // Already had (another session finished it first): success without writing.
    torrent->have.set(2);
    ASSERT_TRUE(complete_piece(torrent, m, *layout, 2, piece(2)));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "p/sub/b"), 6u);
    EXPECT_EQ(torrent->verified, 8u);

    // The short last piece, then the first: every piece is had and the torrent is Seeding.
    ASSERT_TRUE(complete_piece(torrent, m, *layout, 3, all.substr(24)));
    ASSERT_TRUE(complete_piece(torrent, m, *layout, 0, piece(0)));
    EXPECT_EQ(test::read_file(dir.path() / "p/a"), all.substr(0, 10));
    EXPECT_EQ(test::read_file(dir.path() / "p/sub/b"), all.substr(10, 6) + std::string(8, '\0') + all.substr(24));
    EXPECT_EQ(torrent->verified, 8u + 6u + 8u);
    EXPECT_EQ(torrent->status.kind, TorrentStatus::Seeding);
}

TEST_F(CompletePieceTest, BatchWritesItsGoodPiecesAndSkipsTheCorruptOne) {
    // Out of order, one already had, one corrupt: pieces 0 and the short last piece 3 are written,
    // 1 is left alone, the corrupt 2 is counted and released; the result is the corrupt piece's
    // error, and every other piece is done.
    torrent->have.set(1);
    torrent->verified = 8;
    refresh_missing(*torrent);
    torrent->in_flight = {{0, 1}, {2, 1}, {3, 1}};
    std::string bad = piece(2);
    bad[7] ^= 1;
    std::vector<ReceivedPiece> batch = {{3, all.substr(24)}, {2, bad}, {1, piece(1)}, {0, piece(0)}};
    std::vector<std::uint64_t> done;
    auto r = complete_pieces(torrent, m, *layout, batch, done);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sent corrupt data for piece 2");
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 1, 3}));
    EXPECT_EQ(torrent->hash_failures, 1u);
    EXPECT_TRUE(torrent->in_flight.empty());
    EXPECT_EQ(test::read_file(dir.path() / "p/a"), all.substr(0, 8));
    EXPECT_EQ(test::read_file(dir.path() / "p/sub/b"), std::string(14, '\0') + all.substr(24));
    EXPECT_FALSE(torrent->have.get(2));
    EXPECT_EQ(torrent->verified, 8u + 8u + 6u);

    // Pieces that follow each other, given in reverse, go to disk as one run across both files.
    torrent->have = PieceBitfield(4);
    refresh_missing(*torrent);
    batch = {{2, piece(2)}, {1, piece(1)}};
    done.clear();
    ASSERT_TRUE(complete_pieces(torrent, m, *layout, batch, done));
    EXPECT_EQ(test::read_file(dir.path() / "p/a"), all.substr(0, 10));
    EXPECT_EQ(test::read_file(dir.path() / "p/sub/b"), all.substr(10));
}

TEST_F(CompletePieceTest, FailedWriteTurnsTheTorrentToError) {
    test::write_file(dir.path() / "p", "a file where the folder should be");
    torrent->status = TorrentStatus::Paused;
    auto r = complete_piece(torrent, m, *layout, 0, piece(0));
    const std::string expected = "disk write failed: " + os_error_text(ENOTDIR);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(torrent->status, TorrentStatus::failed(expected));
    EXPECT_FALSE(torrent->have.get(0));
}

TEST_F(CompletePieceTest, StoppedTorrentWritesNothing) {
    TorrentHandle handle(torrent);
    pause_torrent(handle);
    ASSERT_TRUE(complete_piece(torrent, m, *layout, 0, piece(0)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "p"));
    EXPECT_FALSE(torrent->have.get(0));
    EXPECT_EQ(torrent->verified, 0u);
}

TEST_F(CompletePieceTest, PauseWaitsForAWriteInProgress) {
    TorrentHandle handle(torrent);
    DiskWriteGuard writing;
    {
        std::lock_guard lk(torrent->mutex);
        ASSERT_TRUE(writing.begin(*torrent));
    }
    auto paused = std::async(std::launch::async, [&] { pause_torrent(handle); });
    EXPECT_EQ(paused.wait_for(50ms), std::future_status::timeout);
    writing.end();
    paused.get();
    std::lock_guard lk(torrent->mutex);
    EXPECT_EQ(torrent->disk_writers, 0u);
    EXPECT_EQ(torrent->status.kind, TorrentStatus::Paused);
    DiskWriteGuard late;
    EXPECT_FALSE(late.begin(*torrent));
}

}  // namespace
}  // namespace qf

// The folder browser on real folders: what lies inside the allowed folders, what a listing holds,
// and the failures, including those that only an unprivileged user meets.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/os_error.hpp"
#include "remote/folders.hpp"
#include "support/temp_tree.hpp"

namespace qf::remote {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary tree with a data folder. The roots list starts with a folder
// that is never created, so every check and listing also shows that a missing root is passed over
// rather than failing the call.
struct FoldersTest : ::testing::Test {
    qf::test::TempTree tree;
    std::string data = tree.mkdir("data").string();
    std::vector<std::string> roots = {(tree / "missing").string(), data};

    std::string checked(std::string_view folder) {
        auto r = check_folder(roots, folder);
        // Folds success and failure into one string, "ok " plus the folder the check hands back or
        // else the error text itself, so each table row needs only one expected string.
        return r ? "ok " + *r : r.error();
    }
    std::string listed(const std::optional<std::string>& folder) {
        auto r = list_folders(roots, folder);
        if (!r) return r.error();
        // A listing becomes "path <folder>:" when a folder was asked for, or "no path:" for the
        // top level, followed by each entry after a space; an empty listing ends at the colon.
        std::string s = (r->path ? "path " + *r->path : std::string("no path")) + ":";
        for (const auto& d : r->dirs) s += " " + d;
        return s;
    }
};

TEST_F(FoldersTest, CheckTable) {
    tree.mkdir("data/Movies/2024");
    tree.mkdir("data2");
    tree.mkdir("other");
    tree.write("data/file.txt", "x");
    tree.write("outside.txt", "x");
    // One link leads from inside a root to a folder outside it, and the other leads from outside
    // into the root. The table expects the first to be refused as outside and the second to be
    // accepted under its real path, so the check goes by where a link ends, not by the text given.
    fs::create_directory_symlink(tree / "other", tree / "data/escape");
    fs::create_directory_symlink(tree / "data/Movies", tree / "other/inside");
    // Hidden folders, one of them allowed as a root of its own.
    tree.mkdir("data/.config/autostart");
    tree.mkdir("data/.keep/allowed/sub");
    // plain-name has no dot but ends in the hidden .config, and .dot-link has a dot but ends in
    // Movies. The table refuses the first and accepts the second, so for folders that exist the
    // hidden test looks at the resolved path.
    fs::create_directory_symlink(tree / "data/.config", tree / "data/plain-name");
    fs::create_directory_symlink(tree / "data/Movies", tree / "data/.dot-link");
    // A root whose real path is no UTF-8: its lossy text names another folder.
    tree.mkdir("m\xe9" "dia/sub");
    fs::create_directory_symlink(tree / "m\xe9" "dia", tree / "media-link");
    // The link's own name is plain text, so the root is reachable through it while its real path
    // holds a byte that is not valid UTF-8.
    roots.push_back((tree / "media-link").string());
    // A root inside the hidden .keep: the table accepts its subfolder but still refuses .keep
    // itself as hidden.
    roots.push_back(data + "/.keep/allowed");
    const std::string t = tree.path().string();
    const std::string outside = "that folder is outside the allowed download folders";
    // not_plain echoes the text exactly as it was sent, including any NUL or doubled slashes.
    const auto not_plain = [](const std::string& text) { return "not an absolute path of plain folder names: " + text; };
    // Names outside the roots that a phone might probe through "..": one exists, one does not.
    tree.mkdir("home/.ssh");
    struct Case {
        std::string folder;
        std::string want;
    };
    // The rows show the order of rulings. A path with ".", ".." or empty names is refused from its
    // text alone. A path under no root is "outside" whether or not it exists. Only under a root do
    // "folder not found" and "not a folder" appear. A trailing slash after a file reads as not
    // found, while the bare file is "not a folder". The NUL row uses the length-taking constructor
    // so that the NUL and the ".." after it stay in the string; it expects not found rather than
    // not plain.
    const std::vector<Case> cases = {
        {data, "ok " + data},
        {data + "/", "ok " + data},
        {data + "/Movies/2024", "ok " + data + "/Movies/2024"},
        {data + "/Movies/2024/", "ok " + data + "/Movies/2024"},
        {t + "/other/inside", "ok " + data + "/Movies"},  // a link from outside into a root
        {t + "/data2", outside},
        {data + "/escape", outside},
        {t, outside},
        {"/", outside},
        // Outside the roots, what is there (nothing, a file, a folder) does not show.
        {t + "/missing", outside},
        {t + "/missing/deeper", outside},
        {t + "/outside.txt", outside},
        {t + "/outside.txt/", outside},
        {"/etc/passwd", outside},
        {data + "/escape/nothing", outside},
        {data + "/nothing", "folder not found: " + data + "/nothing"},
        {t + "/other/inside/nothing", "folder not found: " + t + "/other/inside/nothing"},
        {"", "folder not found: "},
        {data + std::string("\0/../other", 10), "folder not found: " + data + std::string("\0/../other", 10)},
        {data + "/file.txt", "not a folder: " + data + "/file.txt"},
        {data + "/file.txt/", "folder not found: " + data + "/file.txt/"},
        // Below a root, hidden folders are refused as the listing hides them, existing or not.
        {data + "/.config/autostart", "that folder is hidden"},
        {data + "/.config", "that folder is hidden"},
        {data + "/.nothing/x", "that folder is hidden"},
        {data + "/plain-name/autostart", "that folder is hidden"},
        {data + "/.dot-link", "ok " + data + "/Movies"},
        {data + "/.keep/allowed/sub", "ok " + data + "/.keep/allowed/sub"},
        {data + "/.keep", "that folder is hidden"},
        {t + "/media-link/sub", "that folder's path is not valid UTF-8"},
        {t + "/media-link", "that folder's path is not valid UTF-8"},
        {t + "/m\xef\xbf\xbd" "dia/sub", outside},  // the lossy text of the same folder
        // ".", ".." and empty names are refused before anything is looked up: whether the folders
        // they walk through exist never shows.
        {t + "/home/.ssh/../../data", not_plain(t + "/home/.ssh/../../data")},
        {t + "/home/.gnupg/../../data", not_plain(t + "/home/.gnupg/../../data")},
        {"/etc/ssh/../.." + data, not_plain("/etc/ssh/../.." + data)},
        {"/etc/no-such-folder/../.." + data, not_plain("/etc/no-such-folder/../.." + data)},
        {t + "/other/../data/Movies", not_plain(t + "/other/../data/Movies")},
        {t + "/gone/../data/Movies", not_plain(t + "/gone/../data/Movies")},
        {data + "/../other", not_plain(data + "/../other")},
        {data + "/nothing/..", not_plain(data + "/nothing/..")},
        {data + "/Movies/./2024", not_plain(data + "/Movies/./2024")},
        {data + "/.", not_plain(data + "/.")},
        {t + "//data", not_plain(t + "//data")},
        {data + "//", not_plain(data + "//")},
        {"//", not_plain("//")},
        {"data", not_plain("data")},
        {"./data", not_plain("./data")},
        {"../data", not_plain("../data")},
    };
    // Streaming the folder names the failing row, since many rows share one expected text.
    for (const auto& c : cases) EXPECT_EQ(checked(c.folder), c.want) << c.folder;

    roots.clear();
    // With no roots at all, even the data folder is outside.
    EXPECT_EQ(checked(data), "that folder is outside the allowed download folders");
    // A root given through a link, or relative to the current folder, is compared canonically.
    fs::create_directory_symlink(tree / "data", tree / "link-to-data");
    // The root text is the link while the asked folder is the real path; acceptance shows that
    // both sides are resolved before they are compared.
    roots = {(tree / "link-to-data").string()};
    EXPECT_EQ(checked(data + "/Movies"), "ok " + data + "/Movies");
    // A root configured with "..": what the listing makes of it can be sent back, and no ".." may
    // follow it.
    const std::string odd_root = t + "/other/../data";
    roots = {odd_root};
    // Sending back the root exactly as configured is accepted and returns the resolved folder.
    EXPECT_EQ(checked(odd_root), "ok " + data);
    EXPECT_EQ(checked(odd_root + "/Movies/2024"), "ok " + data + "/Movies/2024");
    EXPECT_EQ(checked(odd_root + "/../other"), not_plain(odd_root + "/../other"));
    // This row reaches "not found" because its ".." lies inside the configured root text. A ".."
    // after that text is refused, as the row above shows.
    EXPECT_EQ(checked(t + "/other/../data/nothing"), "folder not found: " + t + "/other/../data/nothing");
    // This row is refused as not plain: ".../data" is followed by "2", not by a slash, so the root
    // does not match at a name boundary and the ".." counts.
    EXPECT_EQ(checked(t + "/other/../data2"), not_plain(t + "/other/../data2"));
}

TEST_F(FoldersTest, TopLevelListsTheRootsAsConfigured) {
    tree.write("a-file", "x");
    tree.mkdir("second");
    fs::create_directory_symlink(tree / "second", tree / "via-link");
    // At the top level the missing folder, the file and the empty string are dropped. The others
    // come back as their configured text, with the trailing slash, the link and the ".." kept, in
    // configured order.
    roots = {(tree / "missing").string(), data + "/", (tree / "a-file").string(), (tree / "via-link").string(),
             (tree / "second/../data").string(), ""};
    EXPECT_EQ(listed(std::nullopt), "no path: " + data + "/ " + (tree / "via-link").string() + " " +
                                        (tree / "second/../data").string());
    roots.clear();
    // No roots gives an empty top level, not an error.
    EXPECT_EQ(listed(std::nullopt), "no path:");
}

TEST_F(FoldersTest, ListingTable) {
    // Seven entries are expected back. The hidden .git and .cache, the plain file, the link to
    // that file and the dangling link are left out. The link to a folder outside the root is
    // listed.
    for (const char* d : {"Movies", "B", "a", ".git", ".cache", "Movies/deep", "with space", "é"}) tree.mkdir("data/" + std::string(d));
    tree.write("data/file", "x");
    tree.mkdir("elsewhere");
    fs::create_directory_symlink(tree / "elsewhere", tree / "data/linked");
    fs::create_directory_symlink(tree / "gone", tree / "data/dangling");
    fs::create_symlink(tree / "data/file", tree / "data/file-link");
    // A name holding a byte that is not UTF-8 is listed in lossy form, with the replacement
    // character in place of that byte.
    tree.mkdir("data/" + std::string("bad\xff"));
    auto joined = [&](const std::string& prefix) {
        std::string s;
        // The expected order is by bytes: capitals come before small letters, and é comes last
        // because its UTF-8 bytes are above ASCII.
        for (const char* n : {"B", "Movies", "a", "bad\xef\xbf\xbd", "linked", "with space", "é"}) s += " " + prefix + n;
        return s;
    };
    EXPECT_EQ(listed(data), "path " + data + ":" + joined(data + "/"));
    // Asked with a trailing slash, the path is echoed as sent, but each entry still gets one
    // slash, not two.
    EXPECT_EQ(listed(data + "/"), "path " + data + "/:" + joined(data + "/"));
    EXPECT_EQ(listed(data + "//"), "not an absolute path of plain folder names: " + data + "//");
    EXPECT_EQ(listed(data + "/Movies/.."), "not an absolute path of plain folder names: " + data + "/Movies/..");
    EXPECT_EQ(listed(data + "/Movies/deep"), "path " + data + "/Movies/deep:");
    EXPECT_EQ(listed(data + "/file"), "not a folder: " + data + "/file");
    // ".." is refused from the text even where it would lead back into the root.
    EXPECT_EQ(listed(data + "/linked/.."), "not an absolute path of plain folder names: " + data + "/linked/..");
    EXPECT_EQ(listed(tree.path().string() + "/elsewhere/../data"),
              "not an absolute path of plain folder names: " + tree.path().string() + "/elsewhere/../data");
    EXPECT_EQ(listed(data + "/.git"), "that folder is hidden");
    EXPECT_EQ(listed(""), "folder not found: ");
}

TEST_F(FoldersTest, ListingKeepsTheFirst500InByteOrder) {
    // Folders are made from d599 down to d000, so creation order is the reverse of byte order.
    for (int i = 0; i < 600; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "d%03d", 599 - i);
        tree.mkdir("data/" + std::string(name));
    }
    // Z plus the 600 d-names makes 601 entries. The cut keeps the first 500 in byte order, Z then
    // d000 through d498, which shows that sorting happens before the cut.
    tree.mkdir("data/Z");  // capitals sort before small letters
    auto r = list_folders(roots, data);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->dirs.size(), 500u);
    EXPECT_EQ(r->dirs.front(), data + "/Z");
    EXPECT_EQ(r->dirs[1], data + "/d000");
    EXPECT_EQ(r->dirs.back(), data + "/d498");
    EXPECT_TRUE(std::is_sorted(r->dirs.begin(), r->dirs.end()));
}

TEST_F(FoldersTest, PermissionFailuresAsAnUnprivilegedUser) {
    // Acting as the user nobody needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    tree.mkdir("data/closed/inner");
    tree.mkdir("data/open/sub");
    // owner_all is mode 0700: only the owner, here root, may enter or read the folder.
    fs::permissions(tree / "data/closed", fs::perms::owner_all);  // closed to others
    // All three results are gathered into one string inside as_unprivileged, so a single
    // comparison outside covers them.
    const std::string out = qf::test::as_unprivileged([&] {
        std::string r;
        auto listing = list_folders(roots, data + "/closed");
        r += listing ? "listed" : listing.error();
        r += "\n";
        auto inner = check_folder(roots, data + "/closed/inner");
        r += inner ? "ok" : inner.error();
        r += "\n";
        auto open = list_folders(roots, data + "/open");
        r += open ? std::to_string(open->dirs.size()) : open.error();
        return r;
    });
    // Listing the closed folder fails with the system text for EACCES. The check of a folder below
    // it reports "not found". The open folder lists its one subfolder.
    EXPECT_EQ(out, os_error_text(EACCES) + "\nfolder not found: " + data + "/closed/inner\n1");
}

}  // namespace
}  // namespace qf::remote

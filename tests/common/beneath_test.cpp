// Opening below a folder: no symbolic link below it is followed, by openat2 or one component at a
// time, and nothing outside the folder is created or changed on the way.
#include "common/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "tests/support/temp_tree.hpp"
#include "tests/support/tree_listing.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

using OpenBelow = BeneathFd (*)(int, std::string_view, int, mode_t);
// Both openers take the same arguments: a folder fd, a relative path, open flags and a mode. Every
// test below runs each case through both, so the two must agree on error codes and texts.
const std::pair<const char*, OpenBelow> BENEATH_METHODS[] = {
    {"openat2 where the kernel has it", open_beneath},
    {"one component at a time", open_beneath_by_component},
};

// Each case puts a link under "save" and expects the open to fail with ELOOP, the outside tree
// unchanged and the link still in place. The last case shows that even a link pointing back inside
// the folder is refused.
TEST(OpenBeneath, RefusesEverySymbolicLinkBelowTheFolder) {
    struct Case {
        const char* what;
        const char* link;    // below the folder "save", to "outside/<target>"
        const char* target;
        const char* path;    // opened below "save"
        int flags;
    };
    const Case cases[] = {
        {"first component, new file", "linked", "dir", "linked/new", O_RDWR | O_CREAT},
        {"first component, existing file", "linked", "dir", "linked/f", O_RDONLY},
        {"deeper component", "a/linked", "dir", "a/linked/b/new", O_RDWR | O_CREAT},
        {"the file itself", "a/file", "file", "a/file", O_RDWR | O_CREAT},
        {"the file itself, read", "a/file", "file", "a/file", O_RDONLY},
        {"the file itself, looked at", "a/file", "file", "a/file", O_PATH},
        {"a dangling link for a new file", "a/new", "new", "a/new", O_RDWR | O_CREAT},
        {"a link that stays inside", "a/inner", "../save/a", "a/inner/x", O_RDWR | O_CREAT},
    };
    for (const auto& [method, open_below] : BENEATH_METHODS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(method) + ": " + c.what);
            TempTree tree;
            tree.write("outside/dir/f", "precious");
            tree.write("outside/file", "precious");
            tree.mkdir("save/a");
            const fs::path link = tree / "save" / c.link;
            // A target starting with ".." is stored as relative link text and resolves from the
            // link's own folder, so "a/inner" leads back to save/a. Any other target becomes an
            // absolute path into outside.
            fs::create_symlink(std::string(c.target).starts_with("..") ? fs::path(c.target) : tree / "outside" / c.target,
                               link);
            // The listing is taken before the open, so a file created, truncated or written
            // outside through a followed link would show as a difference at the check below.
            const auto outside = test::tree_listing(tree / "outside");
            // The folder is opened O_PATH, only as the anchor that every relative open below
            // starts from.
            const UniqueFd root(::open((tree / "save").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

            const BeneathFd opened = open_below(root.get(), c.path, c.flags, 0666);
            EXPECT_LT(opened.fd.get(), 0);
            EXPECT_EQ(opened.error, ELOOP);
            // The text names the link found, not the whole path asked for. For "a/linked/b/new" it
            // ends in "save/a/linked is a symbolic link".
            EXPECT_EQ(opened.text(tree / "save"), link.string() + " is a symbolic link");
            EXPECT_EQ(test::tree_listing(tree / "outside"), outside);
            EXPECT_TRUE(fs::is_symlink(link));
        }
    }
}

// Only links below the folder are refused. The folder fd here is itself opened through a link to
// "real", and everything created lands in real.
TEST(OpenBeneath, MakesMissingFoldersAndOpensThroughAFolderThatIsALinkItself) {
    for (const auto& [method, open_below] : BENEATH_METHODS) {
        SCOPED_TRACE(method);
        TempTree tree;
        tree.mkdir("real");
        fs::create_directory_symlink(tree / "real", tree / "save");  // the folder itself may be one
        const UniqueFd root(::open((tree / "save").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

        // With O_CREAT, the missing folders x and y are made on the way to z.
        BeneathFd made = open_below(root.get(), "x/y/z", O_RDWR | O_CREAT, 0666);
        ASSERT_GE(made.fd.get(), 0) << made.text(tree / "save");
        ASSERT_EQ(::write(made.fd.get(), "data", 4), 4);
        EXPECT_EQ(read_whole_file(tree / "real/x/y/z").bytes, "data");
        // Opened again, never truncated; read without creating.
        const BeneathFd again = open_below(root.get(), "x/y/z", O_RDONLY, 0);
        ASSERT_GE(again.fd.get(), 0);
        EXPECT_EQ(read_to_end(again.fd.get()).bytes, "data");

        // Without O_CREAT, a missing middle folder gives ENOENT and is not made. Its text is the
        // plain OS message, with no path.
        const BeneathFd missing = open_below(root.get(), "x/none/z", O_RDONLY, 0);
        EXPECT_EQ(missing.error, ENOENT);
        EXPECT_EQ(missing.text(tree / "save"), os_error_text(ENOENT));
        EXPECT_FALSE(fs::exists(tree / "real/x/none"));
        // A file where a folder goes is no place for the next component.
        EXPECT_EQ(open_below(root.get(), "x/y/z/w", O_RDWR | O_CREAT, 0666).error, ENOTDIR);

        // The path must be non-empty and relative, with no empty, "." or ".." component; each
        // breach gives EINVAL.
        for (const char* bad : {"../real/x/y/z", "x/../y", "/etc/passwd", "x//y", "", "x/./y"}) {
            EXPECT_EQ(open_below(root.get(), bad, O_RDONLY, 0).error, EINVAL) << bad;
        }
    }
}

}  // namespace
}  // namespace qf

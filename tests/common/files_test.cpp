// Replacing a file through its temporary when the disk is full, and moving unusable files aside
// without ever replacing an earlier copy.
#include "common/files.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/temp_tree.hpp"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

std::string read_text(const fs::path& p) {
    const FileRead r = read_whole_file(p);
    EXPECT_EQ(r.error, 0) << p;
    return r.bytes;
}

TEST(ReplaceFile, AFullDiskKeepsTheOldFileAndLeavesNoTemporary) {
    for (const FileAccess access : {FileAccess::shared, FileAccess::private_}) {
        TempTree tree;
        const auto target = tree.write("list.json", "old");
        const auto temp = tree / "list.json.tmp";
        Result<void> written;
        {
            test::FileSizeLimit full(4);  // the temporary is created, its contents do not fit
            written = replace_file(target, temp, "new contents", access);
        }
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), os_error_text(EFBIG));
        EXPECT_EQ(read_text(target), "old");
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        // With room again, the next write goes through.
        ASSERT_TRUE(replace_file(target, temp, "new contents", access));
        EXPECT_EQ(read_text(target), "new contents");
        EXPECT_FALSE(fs::exists(temp));
    }
}

TEST(ReplaceFile, AFailedRenameKeepsTheWholeTemporary) {
    TempTree tree;
    tree.write("list.json/occupied", "x");  // a non-empty folder where the file goes
    const auto temp = tree / "list.json.tmp";
    const Result<void> written = replace_file(tree / "list.json", temp, "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), os_error_text(EISDIR));
    EXPECT_EQ(read_text(temp), "new");
}

TEST(MoveAside, EachUnusableFileKeepsItsOwnCopy) {
    TempTree tree;
    const auto path = tree / "settings.json";
    const std::vector<std::string> versions = {"first", "second", "third"};
    for (const std::string& text : versions) {
        tree.write("settings.json", text);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(move_aside(path, "broken"));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("; moved it to " + path.string() + ".bad"), std::string::npos) << err;
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_text(tree / "settings.json.bad"), "first");
    EXPECT_EQ(read_text(tree / "settings.json.bad.1"), "second");
    EXPECT_EQ(read_text(tree / "settings.json.bad.2"), "third");

    // A gap left by a copy the user deleted is taken again; nothing else is touched.
    fs::remove(tree / "settings.json.bad.1");
    tree.write("settings.json", "fourth");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(move_aside(path, "broken"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("moved it to " + path.string() + ".bad.1\n"),
              std::string::npos);
    EXPECT_EQ(read_text(tree / "settings.json.bad.1"), "fourth");
    EXPECT_EQ(read_text(tree / "settings.json.bad"), "first");
    EXPECT_EQ(read_text(tree / "settings.json.bad.2"), "third");
}

TEST(MoveAside, ANameTakenByAFolderIsPassedOver) {
    TempTree tree;
    tree.mkdir("session.json.bad");  // a file cannot be renamed over it
    tree.write("session.json", "[");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(move_aside(tree / "session.json", "broken"));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(tree / "session.json.bad"));
    EXPECT_EQ(read_text(tree / "session.json.bad.1"), "[");
}

}  // namespace
}  // namespace qf

// Showing a torrent's item in the file manager: the file manager's ShowItems over the private
// bus, else xdg-open on the containing folder (a fake one on PATH), else an error.
#include <cstdlib>
#include <thread>

#include <QUrl>

#include "desktop/src/qt/reveal.hpp"
#include "tests/desktop_bus/bus_support.hpp"

namespace qf::desktop::test {
namespace {

namespace fs = std::filesystem;

class RevealTest : public testing::Test {
  protected:
    RevealTest() : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::create_directories(bin());
        ::setenv("PATH", bin().c_str(), 1);
    }
    ~RevealTest() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    fs::path bin() const { return folder_.path() / "bin"; }
    fs::path opened() const { return folder_.path() / "opened"; }

    // An xdg-open that writes its arguments, one a line.
    void fake_xdg_open() {
        const fs::path script = bin() / "xdg-open";
        qf::test::write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                         opened().string() + ".tmp\"\n/bin/mv \"" + opened().string() +
                                         ".tmp\" \"" + opened().string() + "\"\n");
        fs::permissions(script, fs::perms::owner_all);
    }

    // As the command thread calls it.
    Result<void> reveal(const fs::path& target) {
        Result<void> r = fail("not run");
        std::thread t([&] { r = reveal_in_file_manager(target, QDBusConnection::sessionBus()); });
        t.join();
        return r;
    }

    TempFolder folder_;
    FakeDesktop fake_;
    std::string saved_path_;
};

TEST_F(RevealTest, ShowItemsGetsEncodedFileUris) {
    FakeFileManager* fm = fake_.file_manager();
    const char* names[] = {"plain.iso",     "with blank",         "hash#name",
                           "per%cent 100%", "nön-ascii 名前.mkv", "q?x=1&y"};
    for (const char* name : names) {
        const fs::path target = folder_.path() / "downloads" / name;
        ASSERT_TRUE(reveal(target).ok()) << name;
        ASSERT_FALSE(fm->shown().empty());
        const QStringList uris = fm->shown().back();
        ASSERT_EQ(uris.size(), 1);
        EXPECT_TRUE(uris[0].startsWith("file:///")) << uris[0].toStdString();
        const QUrl back(uris[0], QUrl::StrictMode);
        EXPECT_TRUE(back.isValid()) << uris[0].toStdString();
        EXPECT_TRUE(back.fragment().isEmpty() && back.query().isEmpty()) << uris[0].toStdString();
        EXPECT_EQ(back.toLocalFile().toStdString(), target.string());
    }
    EXPECT_FALSE(fs::exists(opened())) << "xdg-open is only the fallback";
}

TEST_F(RevealTest, WithoutAFileManagerXdgOpenGetsTheFolderNeverTheItem) {
    fake_xdg_open();
    const fs::path dir = folder_.path() / "down loads#1";
    fs::create_directories(dir);
    for (const fs::path& target : {dir / "run-me.desktop", dir / "sub folder"}) {
        fs::remove(opened());
        if (target.filename() == "sub folder") fs::create_directories(target);
        ASSERT_TRUE(reveal(target).ok());
        ASSERT_TRUE(wait_until([&] { return fs::exists(opened()); }));
        const QString arg = QString::fromStdString(qf::test::read_text(opened())).trimmed();
        EXPECT_FALSE(arg.contains('\n')) << "one argument only: " << arg.toStdString();
        EXPECT_EQ(QUrl(arg).toLocalFile().toStdString(), dir.string()) << arg.toStdString();
    }
}

TEST_F(RevealTest, FailuresAreReported) {
    // Nothing on the bus and no xdg-open: the error says both.
    auto none = reveal(folder_.path() / "x");
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().find("xdg-open"), std::string::npos) << none.error();

    // A file manager that is there and fails: its answer, and no second opener.
    fake_xdg_open();
    FakeFileManager* fm = fake_.file_manager();
    fm->refuse = "cannot show that";
    auto refused = reveal(folder_.path() / "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cannot show that");
    EXPECT_FALSE(fs::exists(opened()));
}

}  // namespace
}  // namespace qf::desktop::test

/*
 * Checks which command-line arguments count as torrent sources and how file URIs become local
 * paths. It also checks how launch_sources combines the two with the folder of the launch that
 * sent the arguments.
 */
#include <gtest/gtest.h>

#include "desktop/shell/sources.hpp"

namespace qf::shell {
namespace {

TEST(SourceArgs, WhichArgumentsAreSources) {
    struct Case {
        const char* arg;
        bool source;
    };
    // "magnet:" counts only in lower case. ".torrent" counts in any case, even as the whole
    // argument, but only at the very end.
    const Case cases[] = {
        {"magnet:?xt=urn:btih:abc", true},
        {"magnet:", true},
        {"Magnet:?xt=urn:btih:abc", false},
        {"MAGNET:?xt", false},
        {"/tmp/Movie.TORRENT", true},
        {"a.ToRrEnT", true},
        {".torrent", true},
        {"torrent", false},
        {"x.torrent.txt", false},
        {"-v", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_source_arg(c.arg), c.source) << c.arg;
}

TEST(SourceArgs, KeepsSourcesInOrderAndSkipsTheProgramPath) {
    // The first argument is skipped as the program path, even when it ends in .torrent. Sources
    // keep their order.
    EXPECT_EQ(source_args({"/usr/bin/quillfern.torrent", "-v", "/x/Movie.TORRENT", "magnet:?xt=1", "/y.torrent.txt"}),
              (std::vector<std::string>{"/x/Movie.TORRENT", "magnet:?xt=1"}));
    EXPECT_TRUE(source_args({}).empty());
    EXPECT_TRUE(source_args({"quillfern"}).empty());
}

TEST(FileUris, BecomeLocalPaths) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An empty host or "localhost" in any case is accepted, and the scheme is matched in any case.
    // Percent escapes decode to raw bytes, so %C3%A9 becomes the two UTF-8 bytes of é.
    const Case cases[] = {
        {"file:///home/u/a.torrent", "/home/u/a.torrent"},
        {"file://localhost/home/u/a.torrent", "/home/u/a.torrent"},
        {"FILE://LocalHost/a.torrent", "/a.torrent"},
        {"file:///home/u/my%20file.torrent", "/home/u/my file.torrent"},
        {"file:///home/u/a%23b.torrent", "/home/u/a#b.torrent"},
        {"file:///home/u/%C3%A9t%C3%A9.torrent", "/home/u/\xC3\xA9t\xC3\xA9.torrent"},
        // Kept as written: another host, broken escapes, NUL, fragments, not a file URI.
        {"file://server/share/a.torrent", "file://server/share/a.torrent"},
        {"file:///a%2.torrent", "file:///a%2.torrent"},
        {"file:///a%zz.torrent", "file:///a%zz.torrent"},
        {"file:///a%00.torrent", "file:///a%00.torrent"},
        {"file:///a.torrent#x", "file:///a.torrent#x"},
        {"/plain/a.torrent", "/plain/a.torrent"},
        {"relative.torrent", "relative.torrent"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_uri_to_path(c.in), c.out) << c.in;
}

TEST(LaunchSources, JoinRelativePathsToTheSendersFolder) {
    const std::vector<std::string> argv = {
        "quillfern",   "sub/a.torrent",         "/abs/b.torrent",
        "magnet:?xt=x", "file:///c%20d.torrent", "file://host/e.torrent",
        "notes.txt",   "../up.TORRENT",
    };
    // Relative paths are joined to the folder with a single '/' and ".." is left as written. A
    // folder of "/" gives "/sub", not "//sub". notes.txt is dropped, a local file URI becomes a
    // path, and another host's URI is kept.
    EXPECT_EQ(launch_sources(argv, "/home/u/dl"),
              (std::vector<std::string>{"/home/u/dl/sub/a.torrent", "/abs/b.torrent", "magnet:?xt=x", "/c d.torrent",
                                        "file://host/e.torrent", "/home/u/dl/../up.TORRENT"}));
    EXPECT_EQ(launch_sources(argv, "/"),
              (std::vector<std::string>{"/sub/a.torrent", "/abs/b.torrent", "magnet:?xt=x", "/c d.torrent",
                                        "file://host/e.torrent", "/../up.TORRENT"}));
    // The first launch runs in its own folder: relative paths stay as written.
    EXPECT_EQ(launch_sources({"quillfern", "sub/a.torrent"}, ""), (std::vector<std::string>{"sub/a.torrent"}));
}

TEST(LaunchSources, SkipArgumentsThatAreNotUtf8) {
    // Both the raw 0xFF byte and the %FF escape, which decodes to that byte, make the argument
    // invalid UTF-8, so both are dropped.
    EXPECT_EQ(launch_sources({"quillfern", "bad\xff.torrent", "ok.torrent", "file:///bad%FF.torrent"}, "/d"),
              (std::vector<std::string>{"/d/ok.torrent"}));
}

}  // namespace
}  // namespace qf::shell

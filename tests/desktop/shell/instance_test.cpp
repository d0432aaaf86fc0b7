/*
 * Tests the single-instance machinery: where the runtime folder lives, the checks that keep it
 * private, the lock that makes one process primary, and the socket handover in which a later
 * launch sends a framed message and waits for a one-byte acknowledgement. Each test closes the
 * returned descriptors itself, since closing them is what frees the lock.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/shell/handover.hpp"
#include "desktop/shell/instance.hpp"
#include "tests/core/app_support.hpp"

namespace qf::shell {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

TEST(InstanceDir, FollowsXdgRuntimeDir) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(instance_dir(), fs::path("/run/user/1000/com.marrowfen.tidewick"));
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    // A relative XDG_RUNTIME_DIR is ignored like an unset one, falling back to a per-user folder
    // under /tmp named with the uid.
    EXPECT_EQ(instance_dir(), fs::path("/tmp/com.marrowfen.tidewick-" + std::to_string(::getuid())));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(instance_dir(), fs::path("/tmp/com.marrowfen.tidewick-" + std::to_string(::getuid())));
    // When the variable was unset at the start it stays unset, as the unsetenv above left it.
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(InstanceDir, RefusesFoldersThatAreNotPrivate) {
    TempFolder tmp;
    const fs::path fresh = tmp.path() / "fresh";
    ASSERT_TRUE(ensure_private_dir(fresh));
    struct stat st{};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask drops the file-type bits so only permissions are compared: owner-only 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensure_private_dir(fresh)) << "an existing private folder is fine";

    const fs::path open = tmp.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    auto r = ensure_private_dir(open);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("0700"), std::string::npos) << r.error();

    // A symbolic link is refused even though it points at a private folder.
    const fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(fresh, link);
    r = ensure_private_dir(link);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();

    const fs::path file = tmp.path() / "file";
    test::write_text(file, "x");
    EXPECT_FALSE(ensure_private_dir(file));

    // Handing a folder to another uid with chown is only permitted to root, so the ownership check
    // runs only then.
    if (::getuid() == 0) {  // only root can give a folder away
        const fs::path foreign = tmp.path() / "foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
        r = ensure_private_dir(foreign);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
    }
}

TEST(InstanceClaim, OnlyOneHolderAndTheLockIsNotInherited) {
    TempFolder tmp;
    const fs::path dir = tmp.path() / "run";
    auto first = claim_instance(dir);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->primary);
    // Close-on-exec keeps a program the app launches from inheriting the lock and the listening
    // socket.
    EXPECT_TRUE(::fcntl(first->lock_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(first->listen_fd, F_GETFD) & FD_CLOEXEC);
    auto second = claim_instance(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary);
    ::close(first->listen_fd);
    ::close(first->lock_fd);
    // Once both descriptors of the first claim are closed the lock is free and the next claim is
    // primary again.
    auto third = claim_instance(dir);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->primary) << "the lock goes with its holder";
    ::close(third->listen_fd);
    ::close(third->lock_fd);
}

TEST(InstanceClaim, HandOverReachesTheListenerAndWaitsForItsAnswer) {
    TempFolder tmp;
    const fs::path dir = tmp.path() / "run";
    auto claim = claim_instance(dir);
    ASSERT_TRUE(claim && claim->primary);
    Handover sent{{"quillfern", "magnet:?xt=1"}, "/home/u", "", "tok"};
    const auto framed = encode_handover(sent);
    ASSERT_TRUE(framed);

    // The message may be sent before anyone accepts: it waits in the backlog.
    std::atomic<bool> done{false};
    // Starts as a failure so that a sender thread that never assigns it cannot pass.
    Result<void> result = fail("not run");
    std::thread sender([&] {
        result = send_to_instance(dir, *framed, std::chrono::seconds(30));
        done = true;
    });
    const int conn = ::accept(claim->listen_fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // The peer's uid is read from the connected socket and must be this test's own user.
    auto uid = socket_peer_uid(conn);
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, ::getuid());
    HandoverReader reader;
    char buf[4096];
    // recv must return data each time; a connection closed before the frame completes fails here.
    while (reader.state() == HandoverReader::State::incomplete) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ASSERT_EQ(reader.state(), HandoverReader::State::complete) << reader.error();
    EXPECT_EQ(reader.message(), sent);
    // With the whole message read, the sender must still be blocked until the acknowledgement byte
    // arrives.
    EXPECT_FALSE(done) << "the sender waits for the answer";
    const char ack = HANDOVER_ACK;
    ASSERT_EQ(::send(conn, &ack, 1, 0), 1);
    sender.join();
    EXPECT_TRUE(result) << result.error();
    ::close(conn);
    ::close(claim->listen_fd);
    ::close(claim->lock_fd);
}

TEST(InstanceClaim, SilentInstanceOrNoneFailsAfterTheTimeout) {
    TempFolder tmp;
    const fs::path dir = tmp.path() / "run";
    auto claim = claim_instance(dir);
    ASSERT_TRUE(claim && claim->primary);
    // "abcd" is no valid frame, but nothing reads it; the 300 ms timeout runs out while the
    // connection sits unaccepted.
    auto r = send_to_instance(dir, "abcd", std::chrono::milliseconds(300));  // never accepted
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no answer"), std::string::npos) << r.error();
    ::close(claim->listen_fd);
    ::close(claim->lock_fd);

    // A closed connection without an answer is a failure too, not a success.
    auto again = claim_instance(dir);
    ASSERT_TRUE(again && again->primary);
    std::thread closer([&] {
        const int c = ::accept(again->listen_fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
    });
    r = send_to_instance(dir, "abcd", std::chrono::seconds(30));
    closer.join();
    ASSERT_FALSE(r);
    ::close(again->listen_fd);
    ::close(again->lock_fd);

    // A folder with no instance at all fails as well.
    r = send_to_instance(tmp.path() / "nobody", "abcd", std::chrono::milliseconds(200));
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qf::shell

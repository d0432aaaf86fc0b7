// Announces to a real tracker: opentracker from Debian, started on a free loopback port with a
// whitelist of the info hashes it may serve (its packaged build serves no others).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "src/tracker.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"
#include "tests/support/tracker_servers.hpp"

extern char** environ;

namespace qf {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOpentracker = "/usr/bin/opentracker";

bool tcp_port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = test::detail::loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A port that is free for TCP and UDP on 127.0.0.1 at this moment.
std::uint16_t free_port_pair() {
    for (;;) {
        const std::uint16_t port = test::unused_loopback_port(SOCK_STREAM);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto sa = test::detail::loopback(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free) return port;
    }
}

class Opentracker {
public:
    // Runs opentracker in `dir` (its chroot and working folder) serving the hex info hashes of
    // `whitelist` over HTTP and UDP on one loopback port. Null when it would not come up.
    static std::unique_ptr<Opentracker> start(const std::filesystem::path& dir, const std::vector<std::string>& whitelist) {
        {
            std::ofstream out(dir / "whitelist.txt");
            for (const auto& h : whitelist) out << h << "\n";
        }
        std::filesystem::permissions(dir, std::filesystem::perms::all);
        for (int tries = 0; tries < 5; ++tries) {
            auto t = std::unique_ptr<Opentracker>(new Opentracker(dir, free_port_pair()));
            if (t->wait_ready()) return t;
        }
        return nullptr;
    }
    ~Opentracker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    Opentracker(const std::filesystem::path& dir, std::uint16_t port) : port_(port) {
        const std::string p = std::to_string(port);
        const std::string d = dir.string();
        std::vector<std::string> args = {kOpentracker, "-i", "127.0.0.1", "-p", p, "-P", p, "-d", d, "-w", "whitelist.txt"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, d.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, kOpentracker, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Waits (real time, bounded) until the tracker accepts connections; false when it exited.
    bool wait_ready() {
        if (pid_ <= 0) return false;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (tcp_port_open(port_)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    pid_t pid_ = -1;
    std::uint16_t port_;
};

class OpentrackerTest : public testing::Test {
protected:
    // Our waits run ten times faster; a tracker on loopback answers within them all the same.
    void SetUp() override {
        ScaledClock::set_scale(10.0);
        if (::access(kOpentracker, X_OK) != 0) {
            GTEST_SKIP() << "opentracker is not installed (scripts/install-deps installs it)";
        }
        hash = test::unique_info_hash();
        tracker = Opentracker::start(dir.path(), {info_hash_hex(hash)});
        ASSERT_NE(tracker, nullptr) << "opentracker did not start";
        // It opens its port before it has read the whitelist; wait (real time, bounded) until a
        // "stopped" announce for our hash, which leaves no peer behind, is accepted.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!run(http_url(), request('P', 1, 0, "stopped")).ok() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
    }
    void TearDown() override { ScaledClock::set_scale(1.0); }

    Result<AnnounceResponse> run(const std::string& url, const AnnounceRequest& request) {
        return test::block_on(rt, [&]() -> Awaitable<Result<AnnounceResponse>> {
            co_return co_await announce(url, request);
        });
    }
    AnnounceRequest request(char id, std::uint16_t port, std::uint64_t left, std::optional<std::string> event) const {
        AnnounceRequest r;
        r.info_hash = hash;
        r.peer_id.fill(static_cast<std::uint8_t>(id));
        r.port = port;
        r.left = left;
        r.event = std::move(event);
        return r;
    }
    std::string http_url() const { return "http://127.0.0.1:" + std::to_string(tracker->port()) + "/announce"; }
    std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(tracker->port()); }

    test::TempDir dir;
    InfoHash hash{};
    std::unique_ptr<Opentracker> tracker;
    Runtime rt{2, 2};
};

bool lists(const AnnounceResponse& r, std::uint16_t port) {
    return std::any_of(r.peers.begin(), r.peers.end(), [&](const PeerAddr& p) {
        return p.address() == boost::asio::ip::make_address("127.0.0.1") && p.port() == port;
    });
}

TEST_F(OpentrackerTest, PeersAnnouncedOverHttpAndUdpFindEachOther) {
    // A leecher over HTTP, then a seeder over UDP, then the leecher again over HTTP.
    auto first = run(http_url(), request('L', 6881, 1000, "started"));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_GT(first->interval, 0u);
    EXPECT_TRUE(first->complete.has_value());
    EXPECT_TRUE(first->incomplete.has_value());

    auto seeder = run(udp_url(), request('S', 6882, 0, "started"));
    ASSERT_TRUE(seeder.ok()) << seeder.error();
    EXPECT_GT(seeder->interval, 0u);
    EXPECT_TRUE(lists(*seeder, 6881));
    EXPECT_GE(seeder->complete.value_or(0), 1u);
    EXPECT_GE(seeder->incomplete.value_or(0), 1u);

    auto again = run(http_url(), request('L', 6881, 1000, std::nullopt));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(lists(*again, 6882));
    EXPECT_EQ(again->complete, 1u);
    EXPECT_EQ(again->incomplete, 1u);

    auto done = run(udp_url(), request('L', 6881, 0, "completed"));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->complete, 2u);
}

TEST_F(OpentrackerTest, ATorrentOffTheWhitelistIsRefused) {
    AnnounceRequest other = request('X', 6883, 5, "started");
    other.info_hash = test::unique_info_hash();
    auto http = run(http_url(), other);
    ASSERT_FALSE(http.ok());
    EXPECT_TRUE(http.error().starts_with("tracker: ")) << http.error();
    EXPECT_GT(http.error().size(), std::string("tracker: ").size());
    // Over UDP it answers with the bare 8-byte head of an announce reply.
    auto udp = run(udp_url(), other);
    ASSERT_FALSE(udp.ok());
    EXPECT_EQ(udp.error(), "malformed UDP announce reply");
}

}  // namespace
}  // namespace qf

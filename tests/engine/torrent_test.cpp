/*
 * Unit tests for the torrent record and the helpers around it, from status rules and address
 * equality through metadata installation, kept pieces, piece accounting, peer bookkeeping and the
 * engine registry. Most tests build a bare record with new_torrent, set its fields directly and
 * then check what the helpers return or change. Tests that need an engine use
 * test::EngineOnRuntime and reach the record through lock_torrent, which returns a guard.
 * unique_info_hash keeps registrations from different tests apart, and make_metainfo with
 * pattern_bytes builds small layouts whose sizes the expected numbers are worked from.
 */
#include "engine/torrent.hpp"

#include <netinet/in.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "engine/control.hpp"
#include "engine/storage.hpp"
#include "tests/engine/torrent_fixture.hpp"
#include "tests/support/engine_support.hpp"

namespace qf {
namespace {

using test::v4;

using test::TestFile;
using test::make_metainfo;
using test::pattern_bytes;

// Only FetchingMetadata, Checking and Downloading count as before seeding. A failed status keeps
// its message, and the message takes part in equality, so two failures with different text compare
// unequal.
TEST(TorrentStatus, VariantsBeforeSeedingCountAsActiveDownloads) {
    EXPECT_TRUE(TorrentStatus(TorrentStatus::FetchingMetadata).before_seeding());
    EXPECT_TRUE(TorrentStatus(TorrentStatus::Checking).before_seeding());
    EXPECT_TRUE(TorrentStatus(TorrentStatus::Downloading).before_seeding());
    EXPECT_FALSE(TorrentStatus(TorrentStatus::Seeding).before_seeding());
    EXPECT_FALSE(TorrentStatus(TorrentStatus::Paused).before_seeding());
    EXPECT_FALSE(TorrentStatus::failed("x").before_seeding());
    EXPECT_NE(TorrentStatus::failed("a"), TorrentStatus::failed("b"));
}

TEST(SocketAddr, IPv6FlowInformationAndScopeTakePartInEquality) {
    SocketAddr a{boost::asio::ip::make_address("fe80::1"), 7};
    SocketAddr b = a;
    EXPECT_TRUE(same_socket_addr(a, b));
    // Writes the flow-info field through the raw sockaddr_in6 view while address and port stay the
    // same, so the inequality that follows can come only from that field.
    reinterpret_cast<sockaddr_in6*>(b.data())->sin6_flowinfo = 5;
    EXPECT_FALSE(same_socket_addr(a, b));
    // The "%1" suffix gives the address a scope id, and that alone must make it differ from a.
    SocketAddr c{boost::asio::ip::make_address("fe80::1%1"), 7};
    EXPECT_FALSE(same_socket_addr(a, c));
    EXPECT_FALSE(same_socket_addr(v4("1.2.3.4", 7), v4("1.2.3.4", 8)));
    EXPECT_TRUE(same_socket_addr(v4("1.2.3.4", 7), v4("1.2.3.4", 7)));
    // Equal addresses must hash equal, since SocketAddrHash is meant for keys of hashed
    // containers.
    EXPECT_EQ(SocketAddrHash{}(v4("1.2.3.4", 7)), SocketAddrHash{}(v4("1.2.3.4", 7)));
}

TEST(NewTorrent, InitialValuesAndTrackersWithoutDuplicates) {
    const InfoHash h = test::unique_info_hash();
    const Instant before = ScaledClock::now();
    auto t = new_torrent("n", h, {"http://a/", "http://a/", "http://A/", "http://a", "udp://b:1"}, "/tmp/x");
    EXPECT_EQ(t->status, TorrentStatus(TorrentStatus::FetchingMetadata));
    EXPECT_EQ(tracker_urls(t->trackers), (std::vector<std::string>{"http://a/", "http://A/", "http://a", "udp://b:1"}));
    for (const auto& e : t->trackers) {
        EXPECT_EQ(e.status, "not contacted");
        EXPECT_FALSE(e.seeders);
        EXPECT_EQ(e.peers, 0u);
        EXPECT_FALSE(e.schedule.started_pending);  // a run's start queues it
    }
    // next_announce lies between clock readings taken before and after creation, so the first
    // announce is due at once.
    EXPECT_GE(t->next_announce, before);
    EXPECT_LE(t->next_announce, ScaledClock::now());
    EXPECT_EQ(t->info_hash, h);
    EXPECT_FALSE(t->metainfo);
    EXPECT_EQ(t->have.size(), 0u);
}

TEST(InstallMetadata, StatusRulesAndFreshPieceState) {
    struct Case {
        TorrentStatus before;
        TorrentStatus after;
    };
    const std::vector<Case> cases = {
        {TorrentStatus::FetchingMetadata, TorrentStatus::Checking},
        {TorrentStatus::Downloading, TorrentStatus::Checking},
        {TorrentStatus::Seeding, TorrentStatus::Checking},
        {TorrentStatus::Paused, TorrentStatus::Paused},
        {TorrentStatus::failed("disk write failed: x"), TorrentStatus::failed("disk write failed: x")},
    };
    for (const auto& c : cases) {
        auto t = new_torrent("magnet 01234567", test::unique_info_hash(), {"http://first/"}, "/save");
        t->status = c.before;
        // These fields get non-default values so the test can tell what install_metadata resets
        // from what it leaves alone.
        t->checked = true;
        t->have = PieceBitfield(3);
        t->have.set(1);
        t->in_flight[1] = 2;
        t->downloaded = 77;
        t->peers.emplace(v4("10.0.0.1", 1), PeerEntry{});
        // Two files of 20 and 5 bytes make 25 bytes; at 8 bytes a piece that is ceil(25/8) = 4
        // pieces, the last holding 1 byte.
        Metainfo m = make_metainfo("real name",
                                   {{"real name/a", pattern_bytes(20, 1)}, {"real name/b", pattern_bytes(5, 2)}}, 8,
                                   {"http://second/", "http://first/"});
        install_metadata(*t, m);
        // Active statuses all go to Checking, because the new layout must be verified; Paused and
        // failed statuses are kept as they were.
        EXPECT_EQ(t->status, c.after);
        EXPECT_FALSE(t->checked);
        EXPECT_EQ(t->name, "real name");
        EXPECT_EQ(t->piece_count, 4u);
        EXPECT_EQ(t->piece_length, 8u);
        EXPECT_EQ(t->total_length, 25u);
        EXPECT_EQ(t->have, PieceBitfield(4));  // earlier bits dropped
        EXPECT_EQ(t->availability.counts(), std::vector<std::uint32_t>(4, 0));
        EXPECT_EQ(t->availability.missing_count(), 4u);
        EXPECT_EQ(t->piece_wanted, PieceBitfield(4, true));
        EXPECT_EQ(t->file_wanted, std::vector<bool>(2, true));
        EXPECT_EQ(tracker_urls(t->trackers), (std::vector<std::string>{"http://first/", "http://second/"}));
        ASSERT_TRUE(t->storage && t->metainfo);
        EXPECT_EQ(t->storage->save_dir, "/save");
        EXPECT_EQ(t->storage->files.size(), 2u);
        // The second file starts where the first ends, at its length of 20.
        EXPECT_EQ(t->storage->files[1].offset, 20u);
        EXPECT_EQ(t->storage->total_length, 25u);
        // Swarm state and counters are left alone.
        EXPECT_EQ(t->in_flight.at(1), 2u);
        EXPECT_EQ(t->downloaded, 77u);
        EXPECT_EQ(t->peers.size(), 1u);
    }
}

// The pieces an earlier run verified are taken only when they fit the torrent: before its metadata
// is known they wait as given (and are given back unchanged), and are fitted when it comes.
TEST(KeptPieces, TakenOnlyWhenTheyFitTheMetadata) {
    // Four pieces of 8 bytes: bits 0x80 to 0x10 of one byte.
    const Metainfo m = make_metainfo("k", {{"k/a", pattern_bytes(25, 1)}}, 8);
    // fits says whether the bytes match the four-piece layout; count is how many pieces should
    // then be kept.
    struct Case {
        const char* name;
        std::string bytes;
        bool fits;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"pieces 0 and 2", "\xA0", true, 2},
        {"every piece", "\xF0", true, 4},
        {"none", std::string(1, '\0'), true, 0},
        {"a bit past the last piece", "\xA8", false, 0},
        {"a byte too many", std::string("\xA0\0", 2), false, 0},
        {"nothing", "", false, 0},
    };
    for (const Case& c : cases) {
        // Each case runs with the metadata installed before and after keep_pieces, and both orders
        // must end in the same state.
        for (const bool metadata_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (metadata_first ? ", metadata first" : ", metadata later"));
            auto t = new_torrent("k", m.info_hash, {}, "/s");
            if (metadata_first) {
                install_metadata(*t, m);
                keep_pieces(*t, c.bytes);
            } else {
                keep_pieces(*t, c.bytes);
                EXPECT_EQ(pieces_to_keep(*t).to_bytes(), c.bytes);  // unchanged while it cannot be judged
                install_metadata(*t, m);
            }
            // Bytes that do not fit leave kept empty, of size 0, rather than partly taken.
            EXPECT_EQ(t->kept.size(), c.fits ? 4u : 0u);
            EXPECT_EQ(t->kept.count(), c.count);
            if (c.fits) {
                EXPECT_EQ(t->kept.to_bytes(), c.bytes);
            }
            // However they were given, kept pieces never enter have.
            EXPECT_TRUE(t->have.none());
        }
    }
}

// Kept pieces are what a stopped torrent not checked in this run shows and saves; a check under
// way, or done, shows and saves what it found. They are never had.
TEST(KeptPieces, ShownWhileStoppedAndUncheckedAndNeverHad) {
    auto t = new_torrent("k", test::unique_info_hash(), {}, "/s");
    install_metadata(*t, make_metainfo("k", {{"k/a", pattern_bytes(25, 1)}}, 8));
    keep_pieces(*t, "\xF0");
    t->have.set(1);
    // Pointers let each case check which bitfield object the accessors return, not only what it
    // holds.
    const PieceBitfield* kept = &t->kept;
    const PieceBitfield* have = &t->have;
    struct Case {
        TorrentStatus status;
        bool checked;
        const PieceBitfield* shown;
        const PieceBitfield* saved;
    };
    // Unchecked and not checking, both accessors give kept; while a check runs, have is shown but
    // kept is still what gets saved, since the check has not finished; once checked, both give
    // have.
    const std::vector<Case> cases = {
        {TorrentStatus::Paused, false, kept, kept},
        {TorrentStatus::failed("x"), false, kept, kept},
        {TorrentStatus::Checking, false, have, kept},
        {TorrentStatus::Paused, true, have, have},
        {TorrentStatus::Seeding, true, have, have},
        {TorrentStatus::failed("x"), true, have, have},
    };
    for (const Case& c : cases) {
        t->status = c.status;
        t->checked = c.checked;
        EXPECT_EQ(&shown_pieces(*t), c.shown) << static_cast<int>(c.status.kind) << c.checked;
        EXPECT_EQ(&pieces_to_keep(*t), c.saved) << static_cast<int>(c.status.kind) << c.checked;
    }
    // Nothing kept (an older session file): the paused torrent shows what it has, nothing.
    t->kept = {};
    t->status = TorrentStatus::Paused;
    t->checked = false;
    EXPECT_EQ(&shown_pieces(*t), have);
    // Never had: not counted, not complete.
    keep_pieces(*t, "\xF0");
    // Even with every piece kept, verified stays 0 and the torrent is not complete.
    EXPECT_EQ(t->verified, 0u);
    EXPECT_FALSE(all_wanted_had(*t));
}

TEST(DerivedStatus, FollowsMetadataCheckAndWantedPieces) {
    auto t = new_torrent("n", test::unique_info_hash(), {}, "/s");
    EXPECT_EQ(derived_status(*t).kind, TorrentStatus::FetchingMetadata);
    install_metadata(*t, make_metainfo("n", {{"n/a", pattern_bytes(30, 3)}}, 10));
    // With metadata but no finished check the status is Checking; setting checked then moves it to
    // Downloading.
    EXPECT_EQ(derived_status(*t).kind, TorrentStatus::Checking);
    t->checked = true;
    EXPECT_EQ(derived_status(*t).kind, TorrentStatus::Downloading);
    t->have.set(0);
    t->have.set(1);
    EXPECT_EQ(derived_status(*t).kind, TorrentStatus::Downloading);
    t->piece_wanted.reset(2);  // the only missing piece is not wanted
    EXPECT_EQ(derived_status(*t).kind, TorrentStatus::Seeding);
    // With no piece wanted there is nothing missing, so the torrent also counts as Seeding.
    t->piece_wanted.fill(false);
    EXPECT_EQ(derived_status(*t).kind, TorrentStatus::Seeding);

    auto empty = new_torrent("e", test::unique_info_hash(), {}, "/s");
    // An empty file gives zero pieces; with nothing missing, the checked torrent is Seeding.
    install_metadata(*empty, make_metainfo("e", {{"e/empty", ""}}, 16));
    empty->checked = true;
    EXPECT_EQ(empty->piece_count, 0u);
    EXPECT_EQ(derived_status(*empty).kind, TorrentStatus::Seeding);
}

TEST(WantedBytes, CountsTheShortLastPieceAtItsRealSize) {
    auto t = new_torrent("n", test::unique_info_hash(), {}, "/s");
    EXPECT_EQ(wanted_bytes(*t).wanted, 0u);
    // 25 bytes at 10 a piece make pieces of 10, 10 and 5 bytes, so 25 bytes are wanted.
    install_metadata(*t, make_metainfo("n", {{"n/a", pattern_bytes(25, 3)}}, 10));
    EXPECT_EQ(wanted_bytes(*t).wanted, 25u);
    EXPECT_EQ(wanted_bytes(*t).had, 0u);
    t->have.set(2);
    // Piece 2 is the short last piece, so having it adds 5 bytes, not 10.
    EXPECT_EQ(wanted_bytes(*t).had, 5u);
    t->piece_wanted.reset(0);
    // Unwanting piece 0 takes away its 10 bytes: 25 - 10 = 15.
    EXPECT_EQ(wanted_bytes(*t).wanted, 15u);
    EXPECT_EQ(piece_size(*t, 2), 5u);
    // Index 3 is past the last piece and has size 0.
    EXPECT_EQ(piece_size(*t, 3), 0u);
}

// The listed-seed and listed-peer counts that the peer map keeps must match a walk over its
// entries after every kind of change, those of the engine's own paths included.
TEST(PeerMap, KeptListedCountsMatchAWalkAfterEveryChange) {
    auto t = new_torrent("n", test::unique_info_hash(), {}, "/tmp/x");
    const SocketAddr a = v4("10.0.0.1", 1), b = v4("10.0.0.2", 2), c = v4("10.0.0.3", 3), d = v4("10.0.0.4", 4);
    // entry builds a fresh PeerEntry for emplace or insert_or_assign; set returns a change that
    // edits an existing entry through update, which must find it.
    const auto entry = [](const SocketAddr& addr, bool listed, double progress) {
        PeerEntry e;
        e.addr = addr;
        e.listed = listed;
        e.progress = progress;
        return e;
    };
    const auto set = [](const SocketAddr& addr, bool listed, double progress) {
        return [=](Torrent& t) {
            EXPECT_TRUE(t.peers.update(addr, [&](PeerEntry& e) {
                e.listed = listed;
                e.progress = progress;
            }));
        };
    };
    const Instant now = ScaledClock::now();
    struct Step {
        const char* name;
        std::function<void(Torrent&)> change;
        std::size_t seeds;
        std::size_t peers;
    };
    // Expected counts build on all earlier steps. A listed entry counts as a seed when its
    // progress is at least 1.0 and otherwise as a peer, so "progress reaches 1.0" moves a from the
    // peers to the seeds and gives 2 seeds and 0 peers.
    const std::vector<Step> steps = {
        {"connecting entry added", [&](Torrent& t) { EXPECT_TRUE(t.peers.emplace(a, entry(a, false, 0.0))); }, 0, 0},
        {"handshake answered: listed", set(a, true, 0.0), 0, 1},
        {"progress rises", set(a, true, 0.5), 0, 1},
        {"listed seed added", [&](Torrent& t) { t.peers.insert_or_assign(b, entry(b, true, 1.0)); }, 1, 1},
        {"progress reaches 1.0", set(a, true, 1.0), 2, 0},
        {"unlisted entry with every piece", [&](Torrent& t) { t.peers.emplace(c, entry(c, false, 1.0)); }, 2, 0},
        {"second add of an address is refused",
         [&](Torrent& t) { EXPECT_FALSE(t.peers.emplace(a, entry(a, true, 0.0))); }, 2, 0},
        {"entry replaced by an unlisted one", [&](Torrent& t) { t.peers.insert_or_assign(a, entry(a, false, 1.0)); }, 1, 0},
        {"seed no longer listed", set(b, false, 1.0), 0, 0},
        {"listed with unknown progress: a peer", set(c, true, std::nan("")), 0, 1},
        {"change of an absent address",
         [&](Torrent& t) { EXPECT_FALSE(t.peers.update(d, [](PeerEntry& e) { e.listed = true; })); }, 0, 1},
        {"removed", [&](Torrent& t) { EXPECT_EQ(t.peers.erase(c), 1u); }, 0, 0},
        {"removal of an absent address", [&](Torrent& t) { EXPECT_EQ(t.peers.erase(c), 0u); }, 0, 0},
        {"seed and peer listed again",
         [&](Torrent& t) {
             set(a, true, 1.0)(t);
             set(b, true, 0.25)(t);
         },
         1, 1},
        {"change that throws half-way",
         [&](Torrent& t) {
             // The callback sets b's progress to 1.0 before throwing; the expected 2 seeds and 0
             // peers show that the partial change stays and that the counts still follow it.
             EXPECT_THROW(t.peers.update(b,
                                         [](PeerEntry& e) {
                                             e.progress = 1.0;
                                             throw std::runtime_error("half-way");
                                         }),
                          std::runtime_error);
         },
         2, 0},
        {"peer without data told to leave",
         [&](Torrent& t) {
             // A last_payload exactly the grace ago makes a eligible to leave. Being told to leave
             // sets leaving but does not change the listed counts.
             t.peers.update(a, [&](PeerEntry& e) { e.last_payload = now - PEER_TURNOVER_GRACE; });
             EXPECT_TRUE(turn_over_peer(t, now));
             EXPECT_TRUE(t.peers.find(a)->second.leaving);
         },
         2, 0},
        {"every entry changed", [&](Torrent& t) { t.peers.update_all([](PeerEntry& e) { e.progress = 0.0; }); }, 0, 2},
        {"swarm forgotten", [&](Torrent& t) { reset_swarm_state(t); }, 0, 0},
        {"added after the reset", [&](Torrent& t) { t.peers.emplace(d, entry(d, true, 1.0)); }, 1, 0},
    };
    // Each step is checked twice: the kept counts against a walk over the entries, and against the
    // step's expected numbers.
    for (const Step& step : steps) {
        step.change(*t);
        std::size_t seeds = 0, peers = 0;
        for (const auto& [addr, e] : t->peers) {
            // A NaN progress fails the >= 1.0 test, so a listed entry with unknown progress counts
            // as a peer.
            if (e.listed) ++(e.progress >= 1.0 ? seeds : peers);
        }
        EXPECT_EQ(t->peers.listed_seeds(), seeds) << step.name;
        EXPECT_EQ(t->peers.listed_peers(), peers) << step.name;
        EXPECT_EQ(t->peers.listed_seeds(), step.seeds) << step.name;
        EXPECT_EQ(t->peers.listed_peers(), step.peers) << step.name;
    }
}

// Which peer a full torrent tells to leave for a newcomer: the one whose piece data moved least
// recently, once that is the grace or longer; never one still connecting (no session yet), one
// leaving already, or one that moved data within the grace. An address to dial takes only the place
// of a peer with which neither side is interested.
TEST(PeerTurnover, ThePeerLongestWithoutDataPastTheGraceLeaves) {
    using namespace std::chrono_literals;
    const Instant now = ScaledClock::now();
    const Duration g = PEER_TURNOVER_GRACE;
    // without_data is how long before now the peer's piece data last moved.
    struct Peer {
        std::optional<Duration> without_data;  // none: no session yet
        bool leaving = false;
        bool interested = false;  // either side
    };
    struct Case {
        const char* name;
        std::vector<Peer> peers;
        std::optional<std::size_t> leaves;  // index into peers
        Newcomer who = Newcomer::Inbound;
    };
    const std::vector<Case> cases = {
        {"everyone within the grace", {{g - 1s}, {0s}, {g / 2}}, std::nullopt},
        {"exactly the grace", {{0s}, {g}}, 1},
        {"the longest without data of several", {{g + 5s}, {g + 30s}, {g + 1s}}, 1},
        {"no session yet, however old", {{std::nullopt}, {std::nullopt}}, std::nullopt},
        {"already leaving", {{g + 60s, true}, {g + 2s}}, 1},
        {"only leaving ones and movers", {{g + 60s, true}, {1s}}, std::nullopt},
        {"interested but moving nothing, for an inbound peer", {{g + 9s, false, true}, {g + 1s}}, 0},
        {"interested but moving nothing, for a dialled one", {{g + 9s, false, true}, {g + 1s}}, 1, Newcomer::Dialled},
        {"only interested ones, for a dialled one", {{g + 9s, false, true}}, std::nullopt, Newcomer::Dialled},
    };
    for (const Case& c : cases) {
        auto t = new_torrent("n", test::unique_info_hash(), {}, "/tmp/x");
        std::vector<SocketAddr> addrs;
        for (std::size_t i = 0; i < c.peers.size(); ++i) {
            addrs.push_back(v4(("10.0.1." + std::to_string(i + 1)).c_str(), 6881));
            PeerEntry e;
            e.addr = addrs.back();
            e.leaving = c.peers[i].leaving;
            e.peer_interested = c.peers[i].interested;
            // With no value, last_payload keeps its default, which the test uses for a peer with
            // no session yet.
            if (c.peers[i].without_data) e.last_payload = now - *c.peers[i].without_data;
            t->peers.emplace(e.addr, e);
        }
        // Counting places first lets the test check that telling one peer to leave frees exactly
        // one place.
        const std::size_t before = peers_holding_places(*t);
        // peers_to_turn_over must be nonzero exactly when turn_over_peer is expected to tell a
        // peer to leave, and turn_over_peer returns whether it did.
        EXPECT_EQ(peers_to_turn_over(*t, now, c.who) != 0, c.leaves.has_value()) << c.name;
        EXPECT_EQ(turn_over_peer(*t, now, c.who), c.leaves.has_value()) << c.name;
        for (std::size_t i = 0; i < c.peers.size(); ++i) {
            // Only peers that were not already leaving at the start count as told.
            const bool told = t->peers.at(addrs[i]).leaving && !c.peers[i].leaving;
            EXPECT_EQ(told, c.leaves == i) << c.name << ": peer " << i;
        }
        EXPECT_EQ(peers_holding_places(*t), before - (c.leaves ? 1 : 0)) << c.name;
    }
}

TEST(AddTorrent, FromMetainfoIsCheckingAndRegistered) {
    test::EngineOnRuntime e;
    Metainfo m = make_metainfo("movie", {{"movie/a", pattern_bytes(40, 1)}}, 16, {"http://t/"});
    const InfoHash h = m.info_hash;
    TorrentHandle handle = add_torrent_from_metainfo(e.engine, m, "/downloads");
    // Adding the torrent returns a handle with no task in it.
    EXPECT_FALSE(handle.task);
    {
        TorrentGuard g = lock_torrent(handle);
        EXPECT_EQ(g->status.kind, TorrentStatus::Checking);
        EXPECT_EQ(g->name, "movie");
        EXPECT_EQ(g->save_dir, "/downloads");
        EXPECT_EQ(tracker_urls(g->trackers), std::vector<std::string>{"http://t/"});
        // Its files go through its engine's cache, under its own owner, though the layout was
        // made before the record was the engine's.
        EXPECT_EQ(g->open_files, e.engine.file_cache());
        EXPECT_EQ(g->storage->open_files, e.engine.file_cache());
        EXPECT_EQ(g->storage->owner, g->file_owner);
    }
    // The registry maps the info hash to the same shared record that the handle holds.
    EXPECT_EQ(e.engine.registry().lookup(h), handle.torrent);
}

TEST(AddTorrent, FromMagnetKeepsLinkTrackersFirstWhenMetadataArrives) {
    test::EngineOnRuntime e;
    MagnetLink link;
    link.info_hash = test::unique_info_hash();
    link.trackers = {"udp://one:1", "http://two/"};
    link.display_name = "shown";
    TorrentHandle handle = add_torrent_from_magnet(e.engine, link, "/d");
    {
        TorrentGuard g = lock_torrent(handle);
        EXPECT_EQ(g->status.kind, TorrentStatus::FetchingMetadata);
        EXPECT_EQ(g->name, "shown");
        // Marking the first tracker shows that installing metadata keeps the existing entries and
        // their state instead of rebuilding them.
        g->trackers[0].status = "working";
        Metainfo m = make_metainfo("from info", {{"from info", pattern_bytes(9, 2)}}, 16,
                                   {"http://two/", "http://three/"});
        install_metadata(*g, std::move(m));
        EXPECT_EQ(g->name, "from info");
        EXPECT_EQ(tracker_urls(g->trackers),
                  (std::vector<std::string>{"udp://one:1", "http://two/", "http://three/"}));
        EXPECT_EQ(g->trackers[0].status, "working");
        EXPECT_EQ(g->trackers[2].status, "not contacted");
        EXPECT_EQ(g->storage->open_files, e.engine.file_cache());
    }
}

TEST(AddTorrent, MagnetWithoutDisplayNameIsNamedAfterItsHash) {
    MagnetLink link;
    // Byte i of the hash is 0xa0 + i, so the hex in the generated name can be checked.
    for (std::size_t i = 0; i < link.info_hash.size(); ++i) link.info_hash[i] = static_cast<std::uint8_t>(0xa0 + i);
    // The name is "magnet " followed by the first four hash bytes in lowercase hex.
    EXPECT_EQ(magnet_display_name(link), "magnet a0a1a2a3");
    // Not registered under a hash another test might use: only the name matters here.
    auto t = new_torrent(magnet_display_name(link), link.info_hash, link.trackers, "/d");
    EXPECT_EQ(t->name, "magnet a0a1a2a3");
}

TEST(Registry, FirstLiveRecordWinsAndOnlyItsOwnReleaseUnregisters) {
    test::EngineOnRuntime e;
    const InfoHash h = test::unique_info_hash();
    TorrentHandle first = register_torrent(e.engine, new_torrent("first", h, {}, "/a"));
    // A second registration under the same hash does not replace the first live record.
    TorrentHandle second = register_torrent(e.engine, new_torrent("second", h, {}, "/b"));
    EXPECT_EQ(e.engine.registry().lookup(h), first.torrent);
    // Dropping the losing handle empties it and leaves the first record registered.
    drop_torrent_handle(std::move(second));
    EXPECT_FALSE(second.torrent);
    EXPECT_EQ(e.engine.registry().lookup(h), first.torrent);

    // Moving a handle keeps the registration; only releasing the last holder removes it.
    TorrentHandle moved = std::move(first);
    EXPECT_EQ(e.engine.registry().lookup(h), moved.torrent);
    { TorrentHandle gone = std::move(moved); }
    EXPECT_EQ(e.engine.registry().lookup(h), nullptr);

    // A dead entry counts as absent and is replaced by the next registration.
    const InfoHash h2 = test::unique_info_hash();
    {
        // doomed is the only owner here, and the lookup after the scope expects null, so the
        // registry entry must not keep the record alive.
        SharedTorrent doomed = std::make_shared<Torrent>();
        EXPECT_TRUE(e.engine.registry().enter(h2, doomed));
    }
    EXPECT_EQ(e.engine.registry().lookup(h2), nullptr);
    // The dead entry is replaced by the next registration under that hash.
    TorrentHandle third = register_torrent(e.engine, new_torrent("third", h2, {}, "/c"));
    EXPECT_EQ(e.engine.registry().lookup(h2), third.torrent);
}

TEST(Registry, ReleasingAHandleStopsDiskWritesAndKeepsTheRecordForOtherHolders) {
    test::EngineOnRuntime e;
    const InfoHash h = test::unique_info_hash();
    TorrentHandle handle = register_torrent(e.engine, new_torrent("n", h, {}, "/a"));
    // The extra holder keeps the record alive after its handle is dropped.
    SharedTorrent still_held = handle.torrent;
    still_held->peers.emplace(v4("10.0.0.2", 2), PeerEntry{});
    drop_torrent_handle(std::move(handle));
    EXPECT_EQ(e.engine.registry().lookup(h), nullptr);
    // The record's fields are read under its own mutex.
    std::lock_guard lk(still_held->mutex);
    EXPECT_TRUE(still_held->stopped);
    EXPECT_TRUE(still_held->peers.empty());
    // begin refuses on a stopped record, so no new disk write can start after the handle is
    // released.
    DiskWriteGuard g;
    EXPECT_FALSE(g.begin(*still_held));
}

}  // namespace
}  // namespace qf

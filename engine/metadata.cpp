#include "engine/metadata.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "engine/bencode.hpp"
#include "engine/extension_handshake.hpp"
#include "engine/metadata_message.hpp"
#include "engine/peer_session.hpp"

namespace qf {

namespace {

using namespace std::chrono_literals;

std::uint64_t piece_count_of(std::uint64_t size) { return (size + METADATA_PIECE_SIZE - 1) / METADATA_PIECE_SIZE; }

std::uint64_t piece_length_of(std::uint64_t size, std::uint64_t piece) {
    return std::min(METADATA_PIECE_SIZE, size - piece * METADATA_PIECE_SIZE);
}

// One piece of an info dictionary being assembled.
struct AssemblyPiece {
    std::string data;               // empty until received (no piece is empty)
    std::uint64_t contributor = 0;  // the fetch that delivered it
    std::uint32_t claims = 0;       // fetches with a request for it outstanding
};

// The pieces of one torrent's info dictionary of one advertised size.
struct Assembly {
    explicit Assembly(std::uint64_t s) : size(s), pieces(piece_count_of(s)) {}
    std::uint64_t size;
    std::vector<AssemblyPiece> pieces;
    std::uint64_t received = 0;
    std::size_t members = 0;
};

// Everything fetching for one torrent.
struct TorrentFetches {
    std::size_t fetchers = 0;
    std::map<std::uint64_t, Assembly> by_size;
    // Fetches that delivered pieces of an assembly that did not hash to the info hash.
    std::set<std::uint64_t> poisoned;
};

}  // namespace

// One lock for all fetches of the engine: fetching metadata is rare and every hold is short. It is
// never held together with a torrent's lock. A torrent's entry lives only while one of its
// connections holds a place, and each place keeps the record alive, so no address is reused
// while it is a key.
struct MetadataFetches::Table {
    std::mutex mutex;
    std::map<const Torrent*, TorrentFetches> fetches;
    std::atomic<std::uint64_t> bytes_held{0};
    std::atomic<std::uint64_t> next_fetch_id{1};
};

MetadataFetches::MetadataFetches() : table_(std::make_unique<Table>()) {}
MetadataFetches::~MetadataFetches() = default;
std::uint64_t MetadataFetches::bytes_held() const noexcept { return table_->bytes_held.load(); }

namespace {

using Table = MetadataFetches::Table;

// Pieces taken out of a complete assembly, to be verified without the lock.
struct CompletePieces {
    std::vector<std::string> data;
    std::set<std::uint64_t> contributors;
};

// One connection's part in the fetches of its torrent: its place among the fetchers, its assembly
// and its outstanding requests. Leaving (destruction) gives all of them back.
class FetchPlace {
public:
    FetchPlace(Table& table, SharedTorrent t)
        : table_(table), keep_(std::move(t)), torrent_(keep_.get()), id_(table.next_fetch_id.fetch_add(1)) {}
    FetchPlace(const FetchPlace&) = delete;
    FetchPlace& operator=(const FetchPlace&) = delete;
    ~FetchPlace() {
        std::lock_guard lk(table_.mutex);
        auto it = table_.fetches.find(torrent_);
        if (it == table_.fetches.end()) return;
        TorrentFetches& f = it->second;
        f.poisoned.erase(id_);
        if (!size_) return;
        auto a = f.by_size.find(*size_);
        for (std::uint64_t p : outstanding_) {
            if (a->second.pieces[p].claims > 0) --a->second.pieces[p].claims;
        }
        if (--a->second.members == 0) {
            for (const auto& piece : a->second.pieces) table_.bytes_held -= piece.data.size();
            f.by_size.erase(a);
        }
        if (--f.fetchers == 0) table_.fetches.erase(it);
    }

    bool joined() const { return size_.has_value(); }

    // Takes a place among the torrent's fetchers, in the assembly for `size`; false when all places
    // are taken.
    bool try_join(std::uint64_t size) {
        std::lock_guard lk(table_.mutex);
        TorrentFetches& f = table_.fetches[torrent_];
        if (f.fetchers >= MAX_METADATA_FETCHES) return false;
        ++f.fetchers;
        auto a = f.by_size.try_emplace(size, size).first;
        ++a->second.members;
        size_ = size;
        return true;
    }

    bool poisoned() const {
        std::lock_guard lk(table_.mutex);
        auto it = table_.fetches.find(torrent_);
        return it != table_.fetches.end() && it->second.poisoned.contains(id_);
    }

    // Tops up this fetch's requests: pieces not received yet, fewest other requesters first, then
    // lowest index. Requests for pieces that others delivered meanwhile are forgotten first.
    std::vector<std::uint64_t> next_requests() {
        std::vector<std::uint64_t> out;
        std::lock_guard lk(table_.mutex);
        Assembly& a = assembly();
        std::erase_if(outstanding_, [&](std::uint64_t p) {
            if (a.pieces[p].data.empty()) return false;
            if (a.pieces[p].claims > 0) --a.pieces[p].claims;
            return true;
        });
        while (outstanding_.size() < METADATA_REQUEST_WINDOW) {
            std::optional<std::uint64_t> best;
            for (std::uint64_t p = 0; p < a.pieces.size(); ++p) {
                const AssemblyPiece& piece = a.pieces[p];
                if (!piece.data.empty() || std::find(outstanding_.begin(), outstanding_.end(), p) != outstanding_.end()) {
                    continue;
                }
                if (!best || piece.claims < a.pieces[*best].claims) best = p;
                if (piece.claims == 0) break;
            }
            if (!best) break;
            ++a.pieces[*best].claims;
            outstanding_.push_back(*best);
            out.push_back(*best);
        }
        return out;
    }

    struct Stored {
        bool new_piece = false;
        std::optional<CompletePieces> complete;
    };
    // Stores a delivered piece (one that arrives again is dropped). When it was the last one
    // missing, the pieces are taken out for verification and the assembly starts empty again.
    Stored store(std::uint64_t p, std::string_view bytes) {
        Stored out;
        std::lock_guard lk(table_.mutex);
        Assembly& a = assembly();
        forget_request(a, p);
        AssemblyPiece& piece = a.pieces[p];
        if (!piece.data.empty()) return out;
        piece.data.assign(bytes);
        piece.contributor = id_;
        table_.bytes_held += bytes.size();
        ++a.received;
        out.new_piece = true;
        if (a.received == a.pieces.size()) {
            CompletePieces c;
            c.data.reserve(a.pieces.size());
            for (auto& each : a.pieces) {
                c.contributors.insert(each.contributor);
                table_.bytes_held -= each.data.size();
                c.data.push_back(std::exchange(each.data, {}));
            }
            a.received = 0;
            out.complete = std::move(c);
        }
        return out;
    }

    // Ends every fetch that delivered part of metadata that failed its hash check.
    void poison(const std::set<std::uint64_t>& contributors) {
        std::lock_guard lk(table_.mutex);
        auto it = table_.fetches.find(torrent_);
        if (it == table_.fetches.end()) return;
        for (std::uint64_t id : contributors) {
            if (id != id_) it->second.poisoned.insert(id);
        }
    }

private:
    // With the table's mutex held and the place joined.
    Assembly& assembly() { return table_.fetches.at(torrent_).by_size.at(*size_); }
    void forget_request(Assembly& a, std::uint64_t p) {
        auto it = std::find(outstanding_.begin(), outstanding_.end(), p);
        if (it == outstanding_.end()) return;
        outstanding_.erase(it);
        if (a.pieces[p].claims > 0) --a.pieces[p].claims;
    }

    Table& table_;
    SharedTorrent keep_;
    const Torrent* torrent_;
    std::uint64_t id_;
    std::optional<std::uint64_t> size_;
    std::vector<std::uint64_t> outstanding_;
};

bool matches_hash(const std::vector<std::string>& pieces, const InfoHash& want) {
    Sha1 hash;
    for (const auto& p : pieces) hash.update(p);
    const auto got = hash.finish();
    return got && *got == want;
}

// Verified bytes: install them unless the torrent got its metadata meanwhile. Bytes that hash
// right but do not parse would come back the same from every peer, so the torrent fails.
Result<bool> install_fetched(Torrent& t, const std::string& info_bytes) {
    std::lock_guard lk(t.mutex);
    if (t.metainfo) return true;
    auto parsed = parse_info_dictionary(info_bytes, tracker_urls(t.trackers));
    if (!parsed) {
        t.status = TorrentStatus::failed(parsed.error());
        return std::move(parsed).take_error();
    }
    install_metadata(t, std::move(parsed).value());
    // The files are checked at once, so that the connections that wait for it go on.
    wake_torrent_task(t);
    return true;
}

}  // namespace

Awaitable<Result<bool>> fetch_metadata(PeerReader& reader, PeerWriter& writer, SharedTorrent torrent,
                                       InfoHash info_hash, PeerSession& session) {
    FetchPlace place(torrent->engine->metadata_fetches().table(), torrent);
    // From the peer's accepted extension handshake.
    std::optional<std::uint8_t> peer_id;
    std::uint64_t size = 0;
    // Counted from the start, from taking a place among the fetchers and from each new piece.
    Instant deadline = ScaledClock::now() + METADATA_TIMEOUT;

    for (;;) {
        {
            std::lock_guard lk(torrent->mutex);
            if (torrent->metainfo) co_return true;
            if (torrent->status.kind == TorrentStatus::Error) co_return false;
        }
        if (place.poisoned()) co_return fail("metadata does not match the info hash");
        if (ScaledClock::now() >= deadline) co_return fail("metadata exchange timed out");

        if (peer_id && !place.joined() && place.try_join(size)) deadline = ScaledClock::now() + METADATA_TIMEOUT;
        if (place.joined()) {
            for (std::uint64_t p : place.next_requests()) {
                // Named: see "g++ 12 and co_await temporaries" in async/runtime.hpp.
                PeerMessage request = PeerMessage::Extended{*peer_id, metadata_request_payload(p)};
                auto sent = co_await send_message(writer, std::move(request));
                if (!sent) co_return std::move(sent).take_error();
            }
        }

        auto got = co_await read_message_until(reader, MAX_MESSAGE_LENGTH, ScaledClock::now() + METADATA_READ_WAIT);
        if (!got) continue;
        if (!*got) co_return std::move(*got).take_error();
        auto* ext = (*got)->get_if<PeerMessage::Extended>();
        if (ext == nullptr) {
            keep_early_message(session, **got);
            continue;
        }

        auto decoded = bencode_decode(ext->payload);
        if (!decoded) co_return std::move(decoded).take_error();
        const BencodeValue& value = decoded->value;

        if (ext->id == EXTENDED_HANDSHAKE_ID) {
            if (peer_id) continue;  // only the first one counts
            const ExtensionHandshake h = read_extension_handshake(value);
            if (!h.ut_metadata) co_return fail("peer does not offer ut_metadata");
            if (!h.metadata_size) co_return fail("peer advertised no valid metadata_size");
            peer_id = h.ut_metadata;
            size = *h.metadata_size;
            session.peer_ut_metadata = h.ut_metadata;
            session.peer_reqq = h.reqq;
            continue;
        }
        if (ext->id != OUR_UT_METADATA_ID || !peer_id) continue;

        const std::int64_t* type = metadata_field(value, "msg_type");
        if (type == nullptr) continue;
        // Leaving gives the rejected piece, with every other request of ours, to the other fetches.
        if (*type == static_cast<std::int64_t>(MetadataMsg::Reject)) co_return fail("peer rejected the metadata request");
        if (*type != static_cast<std::int64_t>(MetadataMsg::Data)) continue;

        const std::int64_t* p = metadata_field(value, "piece");
        if (p == nullptr || *p < 0 || static_cast<std::uint64_t>(*p) >= piece_count_of(size)) {
            co_return fail("metadata piece index out of range");
        }
        const auto piece = static_cast<std::uint64_t>(*p);
        const std::string_view bytes = std::string_view(ext->payload).substr(decoded->consumed);
        if (bytes.size() != piece_length_of(size, piece)) co_return fail("metadata piece has the wrong size");
        if (!place.joined()) continue;  // not asked for while waiting for a place

        auto stored = place.store(piece, bytes);
        if (stored.new_piece) deadline = ScaledClock::now() + METADATA_TIMEOUT;
        if (!stored.complete) continue;

        if (!matches_hash(stored.complete->data, info_hash)) {
            place.poison(stored.complete->contributors);
            co_return fail("metadata does not match the info hash");
        }
        std::string info_bytes;
        info_bytes.reserve(size);
        for (auto& each : stored.complete->data) {
            info_bytes += each;
            std::string().swap(each);
        }
        co_return install_fetched(*torrent, info_bytes);
    }
}

}  // namespace qf

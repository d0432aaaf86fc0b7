/*
 * Carries out one phone command against a RemoteHandler and bounds the reply. run_command visits
 * the command's alternative: adding checks its single source, skip count and folder before handing
 * them to the handler; pause, resume and remove map the handler's Result<void> to Done; any other
 * command lists folders under the handler's roots. Every successful reply then passes through
 * sendable, which refuses one too large to seal.
 */
#include "remote/commands.hpp"

#include <limits>

#include "remote/envelope.hpp"
#include "remote/folders.hpp"

namespace qf::remote {

namespace {

const char* const ONE_SOURCE = "send one magnet link or one .torrent file";

Result<Reply> add_torrent(RemoteHandler& h, const std::string& phone, const Command::AddTorrent& add) {
    PhoneSource source;
    // Both or neither given is refused alike, e.g. a magnet with a torrent.
    if (add.magnet.has_value() == add.torrent.has_value()) return fail(ONE_SOURCE);
    if (add.magnet) {
        const std::string& m = *add.magnet;
        // The size test keeps compare within bounds; "magnet" alone (6 bytes) is refused.
        if (m.size() < 7 || m.compare(0, 7, "magnet:") != 0 || m.size() > MAX_MAGNET_BYTES) return fail(ONE_SOURCE);
        source.v = PhoneSource::Magnet{m};
    } else {
        auto bytes = decode_base64(*add.torrent);
        if (!bytes) return std::move(bytes).take_error();
        if (bytes->size() > MAX_TORRENT_BYTES) return fail("torrent file is too large");
        source.v = PhoneSource::Torrent{std::move(*bytes)};
    }
    if (add.skip.size() > MAX_SKIP_ENTRIES) return fail("too many files");
    // The roots are asked for on each command, so a change in the handler's roots applies at once.
    const auto roots = h.download_roots();
    auto folder = check_folder(roots, add.folder);
    if (!folder) return std::move(folder).take_error();
    return h.add_source(phone, std::move(source), *folder, add.skip);
}

Result<Reply> done(Result<void> r) {
    if (!r) return std::move(r).take_error();
    return Reply{Reply::Done{}};
}

// Whether the reply, sent under any id and stamp, seals into an envelope that the phone opens
// (it applies the same bound as we do). Measured on the text itself: escapes can make it six
// times the size of its strings.
bool fits_an_envelope(Reply& reply) {
    // The largest id and stamp write the longest digits, so a reply that fits here fits under any
    // real id and stamp.
    constexpr auto MOST = std::numeric_limits<std::uint64_t>::max();
    Message m{MOST, Body{Body::Response{MOST, std::move(reply)}}};
    const std::size_t size = write_message(m).size();
    // The reply is moved back out of the message, so the caller still holds it after measuring.
    reply = std::move(std::get<Reply>(std::get<Body::Response>(m.body.v).result));
    return size <= MAX_ENVELOPE_SIZE - ENVELOPE_OVERHEAD;
}

Result<Reply> sendable(Result<Reply> r) {
    // Errors are passed on unmeasured; only a successful reply can be too large.
    if (!r || fits_an_envelope(*r)) return r;
    if (std::holds_alternative<Reply::List>(r->v)) return fail("too many torrents to send the list");
    return fail("the reply is too large to send");
}

Result<Reply> run_command_unbounded(RemoteHandler& h, const std::string& phone, const Command& cmd) {
    return std::visit(
        [&](const auto& c) -> Result<Reply> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Command::AddTorrent>) {
                return add_torrent(h, phone, c);
            } else if constexpr (std::is_same_v<C, Command::List>) {
                return Reply{Reply::List{h.list_torrents()}};
            } else if constexpr (std::is_same_v<C, Command::Pause>) {
                return done(h.pause_entry(c.id));
            } else if constexpr (std::is_same_v<C, Command::Resume>) {
                return done(h.resume_entry(c.id));
            } else if constexpr (std::is_same_v<C, Command::Remove>) {
                return done(h.remove_entry(c.id, c.delete_files));
            } else {
                const auto roots = h.download_roots();
                auto folders = list_folders(roots, c.path);
                if (!folders) return std::move(folders).take_error();
                return Reply{std::move(*folders)};
            }
        },
        cmd.v);
}

}  // namespace

// Handler errors come back unchanged.
Result<Reply> run_command(RemoteHandler& h, const std::string& phone, const Command& cmd) {
    return sendable(run_command_unbounded(h, phone, cmd));
}

}  // namespace qf::remote

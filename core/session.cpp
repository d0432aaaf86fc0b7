#include "core/session.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>

#include "common/fields.hpp"
#include "common/json_chars.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "common/files.hpp"
#include "engine/control.hpp"
#include "engine/magnet.hpp"

namespace qf {

namespace {

// The bitfield's bytes in wire order (piece 0 the top bit of the first byte), two lower-case
// hexadecimal digits each.
void pieces_hex_into(const PieceBitfield& pieces, std::string& out) {
    static constexpr std::string_view digits = "0123456789abcdef";
    const std::uint64_t bytes = (pieces.size() + 7) / 8;
    out.clear();
    out.reserve(static_cast<std::size_t>(bytes * 2));
    for (std::uint64_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned>(pieces.word(i / 8) >> (56 - 8 * (i % 8))) & 0xFFu;
        out += digits[byte >> 4];
        out += digits[byte & 0xFu];
    }
}

// The bytes that pairs of hexadecimal digits stand for; nothing for any other text.
std::optional<std::string> hex_bytes(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = json::hex_digit(text[2 * i]);
        const int low = json::hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<char>(high * 16 + low);
    }
    return out;
}

// Every key of a session entry, in the order written, with what each is written from: the list
// entry and its engine torrent. The getters of texts answer references, copied into the record: a
// record filled again keeps its storage.
constexpr auto SAVED_FIELDS = std::tuple{
    fields::Keyed{"info_hash", &Saved::info_hash,
                  [](const TorrentEntry&, const Torrent& t) -> const std::string& {
                      thread_local std::string digits;
                      info_hash_hex_into(t.info_hash, digits);
                      return digits;
                  }},
    fields::Keyed{"magnet", &Saved::magnet, [](const TorrentEntry& e, const Torrent&) -> const auto& { return e.magnet; }},
    fields::Keyed{"save_path", &Saved::save_path,
                  [](const TorrentEntry&, const Torrent& t) -> const std::string& {
                      const std::string& path = t.save_dir.native();
                      if (utf8_valid(path)) return path;
                      thread_local std::string repaired;
                      repaired = utf8_lossy(path);
                      return repaired;
                  }},
    // A queued torrent's engine torrent is paused too; an errored one is saved as not paused.
    fields::Keyed{"paused", &Saved::paused,
                  [](const TorrentEntry&, const Torrent& t) { return t.status.kind == TorrentStatus::Paused; }},
    fields::Keyed{"category", &Saved::category,
                  [](const TorrentEntry& e, const Torrent&) -> const auto& { return e.category; }},
    fields::Keyed{"added_on", &Saved::added_on, [](const TorrentEntry& e, const Torrent&) { return e.added_on; }},
    fields::Keyed{"file_wanted", &Saved::file_wanted,
                  [](const TorrentEntry&, const Torrent& t) -> const auto& { return t.file_wanted; }},
    fields::Keyed{"queued", &Saved::queued, [](const TorrentEntry& e, const Torrent&) { return e.queued; },
                  json::DEFAULTED},
    fields::Keyed{"completed_on", &Saved::completed_on,
                  [](const TorrentEntry& e, const Torrent& t) { return completion_time(e, t.completed_at, t.downloaded); },
                  json::DEFAULTED},
    fields::Keyed{"downloaded", &Saved::downloaded,
                  [](const TorrentEntry& e, const Torrent& t) { return run_total(e.downloaded_before, t.downloaded); },
                  json::DEFAULTED},
    fields::Keyed{"uploaded", &Saved::uploaded,
                  [](const TorrentEntry& e, const Torrent& t) { return run_total(e.uploaded_before, t.uploaded); },
                  json::DEFAULTED},
    fields::Keyed{"trackers", &Saved::trackers,
                  [](const TorrentEntry&, const Torrent& t) -> const std::vector<std::string>& {
                      thread_local std::vector<std::string> urls;
                      urls.resize(t.trackers.size());
                      for (std::size_t i = 0; i < urls.size(); ++i) urls[i] = t.trackers[i].url;
                      return urls;
                  },
                  json::DEFAULTED},
    // Those of this run's check, or, until it has one, those kept from before (unchanged).
    fields::Keyed{"pieces", &Saved::pieces,
                  [](const TorrentEntry&, const Torrent& t) -> const std::string& {
                      thread_local std::string digits;
                      pieces_hex_into(pieces_to_keep(t), digits);
                      return digits;
                  },
                  json::DEFAULTED},
    // The stand-in name of a torrent known by its hash alone is no name to keep.
    fields::Keyed{"name", &Saved::name,
                  [](const TorrentEntry&, const Torrent& t) -> const std::optional<std::string>& {
                      thread_local std::optional<std::string> name;
                      if (!t.metainfo && t.name == magnet_display_name(t.info_hash)) {
                          name.reset();
                      } else {
                          name = t.name;
                      }
                      return name;
                  },
                  json::DEFAULTED},
    fields::Keyed{"held_data", &Saved::held_data,
                  [](const TorrentEntry&, const Torrent& t) { return std::optional<bool>(t.save_dir_expected); },
                  json::DEFAULTED},
};

}  // namespace

Result<void> read_json(json::Source& in, Saved& s) {
    return fields::read_object(in, {"struct Saved"}, s, SAVED_FIELDS);
}

void write_json(json::Writer& w, const Saved& s) { fields::write_object(w, s, SAVED_FIELDS); }

std::string session_file_text(const std::vector<Saved>& list) { return json::to_json(list, json::Layout::pretty); }

Result<std::vector<Saved>> parse_session(std::string_view text) { return json::from_json<std::vector<Saved>>(text); }

std::filesystem::path metadata_copy_path(const std::filesystem::path& config_dir, const InfoHash& hash) {
    return config_dir / "torrents" / (info_hash_hex(hash) + ".torrent");
}

namespace {

Result<void> write_torrent_metadata(AppState& state, const Metainfo& metainfo,
                                    const std::vector<std::string>& trackers) {
    // A whole torrent file, the torrent's trackers included: restored from it, it finds its swarm.
    const std::string bytes = torrent_file_bytes(metainfo.info_bytes, trackers);
    const auto path = metadata_copy_path(state.config_dir, metainfo.info_hash);
    auto temp = path;
    temp += ".tmp";
    Result<void> written = create_private_folders(path.parent_path());
    if (written) {
        std::lock_guard lk(state.metadata_files);
        written = replace_file(path, temp, bytes, FileAccess::private_);
    }
    if (!written) print_line("could not save torrent metadata: " + written.error());
    return written;
}

// Assigns every field, so that a record filled again keeps its storage.
void saved_record_into(const TorrentEntry& e, const Torrent& t, Saved& s) { fields::fill(s, SAVED_FIELDS, e, t); }

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The names of the metadata copies, read from torrents/ once for a whole save: a look-up of each
// copy's path walks the folders again for every torrent, every 15 seconds.
class CopiesPresent {
public:
    explicit CopiesPresent(const std::filesystem::path& config_dir) {
        DIR* dir = ::opendir((config_dir / "torrents").c_str());
        if (dir == nullptr) return;  // none there (or none readable): each is written
        static constexpr std::string_view suffix = ".torrent";
        while (const dirent* d = ::readdir(dir)) {
            const std::string_view name(d->d_name);
            if (name.size() != Hex{}.size() + suffix.size() || !name.ends_with(suffix)) continue;
            Hex hex;
            std::copy_n(name.begin(), hex.size(), hex.begin());
            names_.push_back(hex);
        }
        ::closedir(dir);
        std::sort(names_.begin(), names_.end());
    }

    bool has(const InfoHash& hash) const {
        thread_local std::string text;
        info_hash_hex_into(hash, text);
        Hex hex;
        std::copy_n(text.begin(), hex.size(), hex.begin());
        return std::binary_search(names_.begin(), names_.end(), hex);
    }

private:
    using Hex = std::array<char, 40>;
    std::vector<Hex> names_;
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_info_hash_text(std::string_view s) { return s.size() == 40 && std::all_of(s.begin(), s.end(), is_hex_digit); }

bool same_hex(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// The record's own metadata copy, when it is sound and its own hash is the record's. A copy that
// exists but cannot be used is moved aside, so that a sound one can be written in its place; `why`
// then says what is wrong with it, as it does for a missing one.
std::optional<Metainfo> read_metadata_copy(const std::filesystem::path& path, const std::string& hash_text,
                                           std::string& why) {
    const FileRead copy = read_whole_file(path);
    if (copy.error == ENOENT) {
        why = "missing";
        return std::nullopt;
    }
    if (copy.error != 0) {
        why = os_error_text(copy.error);
    } else if (auto metainfo = load_torrent_file(copy.bytes); !metainfo) {
        why = metainfo.error();
    } else if (!same_hex(info_hash_hex(metainfo->info_hash), hash_text)) {
        why = "it holds the torrent " + info_hash_hex(metainfo->info_hash);
    } else {
        return std::move(metainfo).value();
    }
    move_aside(path, why);
    return std::nullopt;
}

// The engine torrent of one record: from its metadata copy when that serves, else from its magnet
// link, else from its info hash alone. Without the copy it fetches the metadata from peers again,
// so a torrent whose copy is gone stays listed with everything else it had. It takes the trackers
// of its copy, its link and its record.
std::optional<TorrentHandle> restored_torrent(AppState& state, const Saved& rec,
                                              const std::filesystem::path& save_dir) {
    std::optional<MagnetLink> link;
    if (rec.magnet) {
        if (auto parsed = parse_magnet(*rec.magnet)) link = std::move(parsed).value();
    }
    std::optional<TorrentHandle> handle;
    // The text becomes part of a file name only once it is known to be a hash.
    if (is_info_hash_text(rec.info_hash)) {
        const auto path = state.config_dir / "torrents" / (rec.info_hash + ".torrent");
        std::string why;
        if (auto metainfo = read_metadata_copy(path, rec.info_hash, why)) {
            state.session_file.lock()->copies[metainfo->info_hash] = metainfo->trackers;
            handle = add_torrent_from_metainfo(state.engine, std::move(metainfo).value(), save_dir);
        } else {
            // A link whose metadata never came has no copy yet; any other record had one.
            if (!link || !rec.file_wanted.empty()) {
                print_line("session.json: torrent " + rec.info_hash + " has no usable metadata copy (" + path.string() +
                           ": " + why + "); it stays listed and fetches its metadata from peers");
            }
            if (!link) {
                if (auto own = parse_magnet("magnet:?xt=urn:btih:" + rec.info_hash)) link = std::move(own).value();
            }
        }
    }
    if (!handle && link) handle = add_torrent_from_magnet(state.engine, *link, save_dir);
    if (!handle) {
        print_line("session.json: skipped a torrent whose info hash is not 40 hexadecimal digits: \"" + rec.info_hash +
                   "\"");
        return std::nullopt;
    }
    TorrentGuard t = lock_torrent(*handle);
    if (link) add_trackers(*t, link->trackers);
    add_trackers(*t, rec.trackers);
    return handle;
}

void restore_record(AppState& state, const Saved& rec) {
    const std::filesystem::path save_dir(rec.save_path);
    if (rec.save_path.empty() || !save_dir.is_absolute() || rec.save_path.find('\0') != std::string::npos) {
        print_line("session.json: skipped a torrent whose save folder is not an absolute path: \"" +
                   rec.save_path + "\"");
        return;
    }
    auto handle = restored_torrent(state, rec, save_dir);
    if (!handle) return;
    {
        TorrentGuard t = lock_torrent(*handle);
        if (!t->metainfo) {
            // Kept until the metadata comes, and saved meanwhile as they were.
            t->file_wanted = rec.file_wanted;
            // Shown until the metadata names it; never made part of a path.
            if (rec.name && !rec.name->empty()) t->name = *rec.name;
        }
        for (std::size_t i = 0; i < rec.file_wanted.size(); ++i) {
            if (!rec.file_wanted[i]) set_torrent_file_wanted(*t, i, false);
        }
        // Digits that are not a bitfield of this torrent are ignored: nothing is known.
        if (const auto bytes = hex_bytes(rec.pieces)) keep_pieces(*t, *bytes);
        // Set before the torrent may start below: if it held data, its check does not fill a save
        // folder anew that has gone missing or lost all its files. Pieces saved as held are data
        // held, whatever the mark says: a torrent whose own resume has not yet been checked is
        // saved unmarked beside the pieces it kept. Otherwise the mark is as it was in the last
        // run, and outweighs an old completion; a file from before it was kept tells by the
        // completion and, only when the pieces are not known, the bytes received (blocks of a
        // piece that never completed were never written, so a torrent known to hold no piece
        // expects no file).
        const bool pieces_known = t->kept.size() != 0;
        t->save_dir_expected =
            !t->kept.none() || rec.held_data.value_or(rec.completed_on || (!pieces_known && rec.downloaded > 0));
    }
    // A second record of the same torrent is refused here and released.
    const auto id = insert_torrent(state, std::move(*handle), rec.magnet, rec.category, rec.added_on,
                                   !rec.paused || rec.queued);
    if (!id) return;
    // Set before the driver's first pass, which comes after the restore.
    auto list = state.torrents.lock();
    for (TorrentEntry& e : *list) {
        if (e.id != *id) continue;
        e.completed_on = rec.completed_on;
        e.downloaded_before = rec.downloaded;
        e.uploaded_before = rec.uploaded;
        e.restored = true;
    }
}

}  // namespace

void write_session(AppState& state) {
    auto file = state.session_file.lock();
    std::vector<Saved> list;
    // The torrents with metadata; with their trackers when their copy holds others, or nobody
    // knows which.
    std::vector<std::pair<std::shared_ptr<const Metainfo>, std::optional<std::vector<std::string>>>> known;
    bool same = false;  // the list is that of the last save, which stays in `file->written`
    {
        // Only what the save needs is taken under the locks; the disk waits until they are let go.
        // At rest the list is that of the last save: each record is made in one reused record and
        // compared with the saved one, and the list is copied only from the first that differs.
        thread_local Saved record;
        auto torrents = state.torrents.lock();
        same = torrents->size() == file->written.size();
        for (std::size_t i = 0; i < torrents->size(); ++i) {
            const TorrentEntry& e = (*torrents)[i];
            TorrentGuard t = lock_torrent(e.handle);
            saved_record_into(e, *t, record);
            if (t->metainfo) {
                const auto held = file->copies.find(t->metainfo->info_hash);
                if (held != file->copies.end() && held->second == record.trackers) {
                    known.emplace_back(t->metainfo, std::nullopt);
                } else {
                    known.emplace_back(t->metainfo, record.trackers);
                }
            }
            if (same && record == file->written[i]) continue;
            if (same) {
                same = false;
                list.reserve(torrents->size());
                list.assign(file->written.begin(), file->written.begin() + static_cast<std::ptrdiff_t>(i));
            }
            list.push_back(record);
        }
    }
    std::optional<std::string> failure;
    const CopiesPresent copies(state.config_dir);
    for (auto& [metainfo, trackers] : known) {
        // Without its copy, a torrent added from a file would come back without its metadata. A
        // torrent removed meanwhile loses the copy written here: the removal deletes it once the
        // save lock is let go. A copy is replaced whole, so a failed write leaves the old one.
        const InfoHash& hash = metainfo->info_hash;
        if (!trackers && copies.has(hash)) continue;
        const std::vector<std::string>& urls = trackers ? *trackers : file->copies.at(hash);
        if (auto copied = write_torrent_metadata(state, *metainfo, urls); !copied) {
            if (!failure) failure = copied.error();
        } else if (trackers) {
            file->copies[hash] = std::move(*trackers);
        }
    }
    if (!file->restored) return;
    const auto path = state.config_dir / "session.json";
    if (file->on_disk && same && stamp_of(path) == file->on_disk) {
        file->failure = std::move(failure);
        return;
    }
    file->on_disk.reset();
    const std::string text = session_file_text(same ? file->written : list);
    // session.json without the save lock: a removal, or an add that reads the failure, does not
    // wait for a disk that does not answer. Nothing else writes `written` or `on_disk`, since the
    // saves run one at a time.
    file.unlock();
    Result<void> written = create_private_folders(state.config_dir);
    if (written) written = replace_file(path, state.config_dir / "session.json.tmp", text, FileAccess::private_);
    std::optional<FileStamp> stamp;
    if (written) {
        stamp = stamp_of(path);
    } else {
        print_line("could not save session: " + written.error());
        failure = written.error();
    }
    auto noted = state.session_file.lock();
    if (written) {
        if (!same) noted->written = std::move(list);
        noted->on_disk = stamp;
    }
    noted->failure = std::move(failure);
}

SaveQueue::Ticket request_session_save(AppState& state) { return state.session_saves.request(); }

void save_session(AppState& state) { state.session_saves.wait(state.session_saves.request()); }

bool wait_for_session_saves(AppState& state, SaveQueue::Clock::time_point deadline) {
    return state.session_saves.wait_until(state.session_saves.requested(), deadline);
}

void restore_session(AppState& state) {
    const auto path = state.config_dir / "session.json";
    std::vector<Saved> records;
    const FileRead file = read_whole_file(path);
    if (file.error != 0) {
        if (file.error != ENOENT) move_aside(path, os_error_text(file.error));
    } else if (auto parsed = parse_session(file.bytes)) {
        records = std::move(parsed).value();
    } else {
        move_aside(path, parsed.error());
    }
    // Whatever ends the restore, the answers that wait for it go out.
    const EndRestoreOnExit open_gate{state};
    for (const Saved& rec : records) restore_record(state, rec);
    state.session_file.lock()->restored = true;
}

}  // namespace qf

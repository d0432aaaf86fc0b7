// The .torrent (metainfo) reader: validation, sanitised file paths, the info hash and trackers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// OpenSSL's EVP_MD_CTX.
struct evp_md_ctx_st;

namespace qf {

// SHA-1 of the exact bytes of a torrent's bencoded info dictionary.
using InfoHash = std::array<std::uint8_t, 20>;
using PieceHash = std::array<std::uint8_t, 20>;

struct FileEntry {
    std::string path;  // relative, UTF-8, components joined with '/'; the first component is the torrent name
    std::uint64_t length = 0;
    std::uint64_t offset = 0;  // position of the first byte in the concatenation of all files
};

struct Metainfo {
    std::string name;
    std::vector<PieceHash> pieces;
    std::vector<FileEntry> files;
    std::vector<std::string> trackers;
    std::string info_bytes;  // the exact bencoded info dictionary
    std::uint64_t piece_length = 0;
    std::uint64_t total_length = 0;
    InfoHash info_hash{};
};

// Reads a whole .torrent file: the info dictionary (hashed from its exact bytes) and the trackers of
// "announce-list" then "announce", without duplicates.
Result<Metainfo> load_torrent_file(std::string_view file_bytes);
// The metainfo as a whole .torrent file: its trackers under "announce" (the first) and
// "announce-list" (one tier each, in their order) beside the info dictionary as it came, so that
// load_torrent_file reads back the same trackers and info hash. Without trackers: d4:info...e.
std::string torrent_file_bytes(const Metainfo& metainfo);
// The same with other trackers (those a torrent has gained since its metadata came).
std::string torrent_file_bytes(std::string_view info_bytes, const std::vector<std::string>& trackers);
// Validates a bare info dictionary; `trackers` become Metainfo::trackers unchanged. Besides the format's
// own checks it refuses files whose sanitised paths collide (the same path twice, or a file that is
// also the folder of another), since they would share data on disk.
Result<Metainfo> parse_info_dictionary(std::string_view info_bytes, std::vector<std::string> trackers);
// One path component made safe to use as a file name, or an "Unsafe path component" error.
Result<std::string> sanitize_path_component(std::string_view text);
void push_tracker_unique(std::vector<std::string>& trackers, std::string url);
std::string info_hash_hex(const InfoHash& hash);
// The same into `out`, whose storage is reused.
void info_hash_hex_into(const InfoHash& hash, std::string& out);

// SHA-1 through OpenSSL's EVP, fed in parts; the digest context goes with the object.
class Sha1 {
public:
    Sha1();
    Sha1& update(std::string_view bytes);
    // The digest of everything fed, once; nothing when OpenSSL failed (which only an allocation
    // failure inside it makes happen).
    std::optional<std::array<std::uint8_t, 20>> finish();

private:
    struct FreeContext {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, FreeContext> ctx_;
    bool ok_ = false;
};

// SHA-1 of `bytes`; all zeros, which then simply never matches, in the case that Sha1 fails.
std::array<std::uint8_t, 20> sha1(std::string_view bytes);

}  // namespace qf

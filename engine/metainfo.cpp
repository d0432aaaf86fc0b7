/*
 * Parses .torrent files and bare info dictionaries into Metainfo, makes every name and path
 * component usable as a file name, and writes a Metainfo back out as .torrent bytes.
 * load_torrent_file finds the raw span of the info value and collects trackers without duplicates,
 * then hands both to parse_info_dictionary. That function checks the name, piece length, piece
 * hashes, file lengths and path collisions, and hashes the exact info bytes with Sha1. Sha1 wraps
 * an OpenSSL EVP context whose ok_ flag latches the first failure.
 */
#include "engine/metainfo.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/utf8.hpp"
#include "engine/bencode.hpp"
#include "engine/unicode.hpp"

namespace qf {

namespace {

constexpr std::int64_t MAX_PIECE_LENGTH = 64 * 1024 * 1024;

Error unsafe_component(std::string_view text) { return fail("Unsafe path component " + quote_literal(text)); }

// These are C0 and C1 controls plus the characters Windows forbids in file names.
// sanitize_path_component calls this only for ASCII bytes and catches C1 in its two-byte UTF-8
// form itself.
bool replaced_by_underscore(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    switch (cp) {
        case U'"': case U'*': case U':': case U'<': case U'>': case U'?': case U'|': return true;
        default: return false;
    }
}

// Device names that Windows reserves (CON, COM1, ...); prefixed so that the files stay usable when
// the data is copied to a Windows file system. The name is the part before the first '.', without
// trailing white space, in any ASCII case.
bool reserved_device_name(std::string_view text) {
    if (text.size() < 3 || text[0] == '.') return false;
    const auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    const std::string head{up(text[0]), up(text[1]), up(text[2])};
    const bool plain = head == "CON" || head == "PRN" || head == "AUX" || head == "NUL";
    const bool numbered = head == "COM" || head == "LPT";
    if (!plain && !numbered) return false;
    // For example, "com1 .txt" gives stem "com1" after trimming, with four characters and a digit
    // from 1 to 9, so it is reserved. "CONSOLE" gives a seven-character stem and is not, nor is
    // "COM0".
    const std::string_view stem = trim_unicode_end(text.substr(0, text.find('.')));
    if (plain) return stem.size() == 3;
    return stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9';
}

// Refuses paths that would make two files share disk data: equal paths, or a file path that is the
// folder of another. Sorting with '/' as the lowest byte puts every path inside folder "p" right
// behind "p", so comparing neighbours is enough. Components hold no NUL, so NUL can stand for '/'.
Result<void> check_path_collisions(const std::vector<FileEntry>& files) {
    std::vector<std::string> keys;
    keys.reserve(files.size());
    for (const FileEntry& f : files) {
        keys.push_back(f.path);
        std::replace(keys.back().begin(), keys.back().end(), '/', '\0');
    }
    std::sort(keys.begin(), keys.end());
    const auto shown = [](std::string key) {
        std::replace(key.begin(), key.end(), '\0', '/');
        return quote_literal(key);
    };
    for (std::size_t i = 1; i < keys.size(); ++i) {
        const std::string& prev = keys[i - 1];
        const std::string& next = keys[i];
        if (prev == next) return fail("Two files have the same path " + shown(prev));
        // For example, keys "t\0a" and "t\0a\0b" mean file t/a is also a folder. "t\0ab" passes,
        // because the byte after the shared prefix is 'b' and not NUL.
        if (next.size() > prev.size() && next.starts_with(prev) && next[prev.size()] == '\0') {
            return fail("File " + shown(prev) + " is also used as a folder by " + shown(next));
        }
    }
    return {};
}

// The bytes are made valid UTF-8 here first, so an error quotes the lossy text rather than the raw
// bytes.
Result<std::string> sanitized_text(const std::string& raw) { return sanitize_path_component(utf8_lossy(raw)); }

}  // namespace

void Sha1::FreeContext::operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

// ok_ is true only if the context was allocated and initialised. Once it turns false, later
// updates skip OpenSSL and finish returns nothing.
Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) == 1; }

Sha1& Sha1::update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    return *this;
}

std::optional<std::array<std::uint8_t, 20>> Sha1::finish() {
    std::array<std::uint8_t, 20> digest{};
    unsigned int len = 0;
    const bool ok = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) == 1 && len == digest.size();
    ok_ = false;  // a finished context takes nothing more
    if (!ok) return std::nullopt;
    return digest;
}

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    return Sha1().update(bytes).finish().value_or(std::array<std::uint8_t, 20>{});
}

Result<std::string> sanitize_path_component(std::string_view given) {
    std::string lossy;
    std::string_view text = given;
    // Invalid UTF-8 is replaced before any check, so every test below sees the lossy text while
    // errors still quote the input as given.
    if (!utf8_valid(given)) {
        lossy = utf8_lossy(given);
        text = lossy;
    }
    // Empty, "." and ".." cannot become usable names by replacing characters, so they are refused
    // outright.
    if (text.empty() || text == "." || text == "..") return unsafe_component(given);
    std::string out;
    out.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Separators and NUL are refused rather than replaced, so that a component always stays
        // one path step.
        if (b == '\0' || b == '/' || b == '\\') return unsafe_component(given);
        // Since text is valid UTF-8 here, the byte after C2 is at least 0x80, so this test picks
        // out exactly the C1 controls. The two bytes become a single '_', and other multi-byte
        // sequences are copied unchanged.
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back('_');  // U+0080 to U+009F, encoded as C2 80 to C2 9F
            ++i;
        } else if (b < 0x80 && replaced_by_underscore(b)) {
            out.push_back('_');
        } else {
            out.push_back(text[i]);
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    // A name made only of dots and spaces, such as "..." or " . ", is emptied by the stripping
    // above and refused here.
    if (out.empty()) return unsafe_component(given);
    // The prefix keeps the name readable while stopping it from matching a device name; for
    // example, "nul.txt" becomes "_nul.txt".
    if (reserved_device_name(out)) out.insert(out.begin(), '_');
    return out;
}

void push_tracker_unique(std::vector<std::string>& trackers, std::string url) {
    if (std::find(trackers.begin(), trackers.end(), url) == trackers.end()) trackers.push_back(std::move(url));
}

std::string info_hash_hex(const InfoHash& hash) {
    std::string out;
    info_hash_hex_into(hash, out);
    return out;
}

void info_hash_hex_into(const InfoHash& hash, std::string& out) {
    // Each byte gives two lowercase hex digits, high nibble first, so 0xA5 becomes "a5". A 20-byte
    // hash fills 40 characters.
    static constexpr char DIGITS[] = "0123456789abcdef";
    out.resize(hash.size() * 2);
    std::size_t i = 0;
    for (const std::uint8_t b : hash) {
        out[i++] = DIGITS[b >> 4];
        out[i++] = DIGITS[b & 0xF];
    }
}

Result<Metainfo> parse_info_dictionary(std::string_view info_bytes, std::vector<std::string> trackers) {
    // The input must be exactly one bencoded value. Trailing bytes are refused because the info
    // hash covers all of info_bytes.
    QF_TRY(BencodeDecoded decoded, bencode_decode(info_bytes, 0));
    if (decoded.consumed != info_bytes.size()) return fail("Trailing data after info dictionary");
    const BencodeValue& info = decoded.value;

    const BencodeValue* name_value = dict_get(info, "name");
    if (name_value == nullptr || name_value->bytes() == nullptr) return fail("Torrent has no name");
    // The name becomes the first component of every file path, so it is sanitised in the same way
    // as the other components.
    QF_TRY(std::string name, sanitized_text(*name_value->bytes()));

    const BencodeValue* piece_length_value = dict_get(info, "piece length");
    const std::int64_t* piece_length = piece_length_value ? piece_length_value->integer() : nullptr;
    if (piece_length == nullptr || *piece_length < 1 || *piece_length > MAX_PIECE_LENGTH) {
        return fail("Missing or invalid piece length");
    }

    const BencodeValue* pieces_value = dict_get(info, "pieces");
    if (pieces_value == nullptr || pieces_value->bytes() == nullptr) {
        return fail("Missing pieces (v2-only torrents are not supported)");
    }
    const std::string& pieces_bytes = *pieces_value->bytes();
    if (pieces_bytes.empty() || pieces_bytes.size() % 20 != 0) return fail("Pieces field is not a multiple of 20 bytes");
    std::vector<PieceHash> pieces(pieces_bytes.size() / 20);
    // This copy treats the pieces vector's storage as the plain concatenation of the 20-byte
    // hashes, which std::array of bytes provides.
    std::memcpy(pieces.data(), pieces_bytes.data(), pieces_bytes.size());

    std::vector<FileEntry> files;
    std::uint64_t total = 0;
    if (const BencodeValue* files_value = dict_get(info, "files")) {
        const BencodeList* list = files_value->list();
        if (list == nullptr) return fail("files is not a list");
        files.reserve(list->size());
        for (const BencodeValue& entry : *list) {
            const BencodeValue* length_value = dict_get(entry, "length");
            const std::int64_t* length = length_value ? length_value->integer() : nullptr;
            if (length == nullptr || *length < 0) return fail("File entry has invalid length");
            const BencodeValue* path_value = dict_get(entry, "path");
            if (path_value == nullptr || path_value->list() == nullptr) return fail("File entry has no path");
            if (path_value->list()->empty()) return fail("File entry has an empty path");
            // For example, name "t" with path ["a","b"] gives "t/a/b".
            std::string path = name;
            for (const BencodeValue& component : *path_value->list()) {
                if (component.bytes() == nullptr) return fail("Path component is not a string");
                QF_TRY(std::string safe, sanitized_text(*component.bytes()));
                path.push_back('/');
                path += safe;
            }
            // The offset is the running total before this file, so the entry is pushed before
            // total grows. An empty file shares its offset with the next file.
            files.push_back(FileEntry{std::move(path), static_cast<std::uint64_t>(*length), total});
            // Each length fits in int64_t, but the sum of several can exceed uint64_t, so the
            // addition is checked.
            if (__builtin_add_overflow(total, static_cast<std::uint64_t>(*length), &total)) {
                return fail("Total length overflows");
            }
        }
        if (files.empty()) return fail("Torrent has no files");
    } else {
        const BencodeValue* length_value = dict_get(info, "length");
        const std::int64_t* length = length_value ? length_value->integer() : nullptr;
        if (length == nullptr || *length < 0) return fail("Missing length");
        total = static_cast<std::uint64_t>(*length);
        files.push_back(FileEntry{name, total, 0});
    }

    if (total == 0) return fail("Torrent is empty");
    const auto plen = static_cast<std::uint64_t>(*piece_length);
    // This is ceiling division: total 100000 with piece length 32768 gives three full pieces plus
    // 1696 bytes, so 4 hashes are expected.
    const std::uint64_t expected = total / plen + (total % plen != 0 ? 1 : 0);
    if (pieces.size() != expected) {
        return fail("Piece count " + std::to_string(pieces.size()) + " does not match total length " +
                    std::to_string(total) + " / piece length " + std::to_string(plen));
    }
    // The check runs on sanitised paths, because different raw names can sanitise to the same one,
    // such as "a:" and "a?" both becoming "a_".
    QF_TRY_VOID(check_path_collisions(files));

    Metainfo meta;
    meta.name = std::move(name);
    meta.pieces = std::move(pieces);
    meta.files = std::move(files);
    meta.trackers = std::move(trackers);
    meta.info_bytes = std::string(info_bytes);
    meta.piece_length = plen;
    meta.total_length = total;
    // The hash is taken over the input bytes and not a re-encoding, so any key order or encoding
    // it came with is reflected unchanged.
    meta.info_hash = sha1(info_bytes);
    return meta;
}

std::string torrent_file_bytes(const Metainfo& metainfo) {
    return torrent_file_bytes(metainfo.info_bytes, metainfo.trackers);
}

std::string torrent_file_bytes(std::string_view info_bytes, const std::vector<std::string>& trackers) {
    // The dictionary is written by hand so that the info bytes are spliced in unchanged. The keys
    // announce, announce-list and info are written in the sorted order that bencode dictionaries
    // require.
    std::string out = "d";
    if (!trackers.empty()) {
        BencodeList tiers;
        tiers.reserve(trackers.size());
        for (const std::string& url : trackers) tiers.emplace_back(BencodeList{BencodeValue(url)});
        out += "8:announce" + bencode_encode(BencodeValue(trackers.front()));
        out += "13:announce-list" + bencode_encode(BencodeValue(std::move(tiers)));
    }
    out.reserve(out.size() + info_bytes.size() + 8);
    out += "4:info";
    out += info_bytes;
    out += 'e';
    return out;
}

Result<Metainfo> load_torrent_file(std::string_view file_bytes) {
    // The whole file is decoded to validate it and to read the trackers. The scan below only has
    // to locate the raw span of the info value.
    QF_TRY(BencodeDecoded top, bencode_decode(file_bytes, 0));
    if (file_bytes.front() != 'd') return fail("Torrent file is not a dictionary");

    // The info hash covers the info value exactly as it stands in the file, so find its bytes by
    // walking the top-level entries in file order; the first "info" key wins.
    std::string_view info_bytes;
    // The scan starts after the opening 'd'. Each step measures one key and then its value, so pos
    // always sits at the start of an entry.
    std::size_t pos = 1;
    for (;;) {
        if (pos >= file_bytes.size() || file_bytes[pos] == 'e') return fail("Torrent has no info dictionary");
        QF_TRY(std::size_t key_len, bencode_measure(file_bytes.substr(pos), 0));
        const std::string_view key_span = file_bytes.substr(pos, key_len);
        pos += key_len;
        QF_TRY(std::size_t value_len, bencode_measure(file_bytes.substr(pos), 0));
        const std::string_view value_span = file_bytes.substr(pos, value_len);
        pos += value_len;
        // Only a byte-string key, which starts with its length digits, is compared, using its text
        // after the colon.
        const bool is_string = key_span.front() >= '0' && key_span.front() <= '9';
        if (is_string && key_span.substr(key_span.find(':') + 1) == "info") {
            info_bytes = value_span;
            break;
        }
    }

    // Same result as push_tracker_unique for each URL, without its quadratic search.
    std::vector<std::string> trackers;
    // The views point into strings of top.value, which lives until the function returns.
    std::unordered_set<std::string_view> seen;
    const auto push = [&](const BencodeValue& url) {
        const std::string* text = url.bytes();
        // URLs that are not strings or not valid UTF-8 are skipped. Because announce-list is read
        // first, "announce" adds its URL only when no tier already has it.
        if (text != nullptr && utf8_valid(*text) && seen.insert(*text).second) trackers.push_back(*text);
    };
    if (const BencodeValue* announce_list = dict_get(top.value, "announce-list")) {
        if (const BencodeList* tiers = announce_list->list()) {
            for (const BencodeValue& tier : *tiers) {
                if (const BencodeList* urls = tier.list()) {
                    for (const BencodeValue& url : *urls) push(url);
                }
            }
        }
    }
    if (const BencodeValue* announce = dict_get(top.value, "announce")) push(*announce);

    // info_bytes is a view into file_bytes. parse_info_dictionary stores its own copy in
    // Metainfo::info_bytes.
    return parse_info_dictionary(info_bytes, std::move(trackers));
}

}  // namespace qf

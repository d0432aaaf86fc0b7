// Test fixture: a builder for info dictionaries and .torrent files whose piece hashes match a
// deterministic payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/bencode.hpp"
#include "engine/metainfo.hpp"
#include "tests/support/bencode_values.hpp"

namespace qf::test {

// Byte `i` of the payload that TorrentBuilder hashes: the same for every run and every test.
inline char payload_byte(std::uint64_t i) {
    std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<char>(x & 0xFF);
}

class TorrentBuilder {
public:
    struct File {
        std::vector<std::string> path;
        std::uint64_t length = 0;
    };

    TorrentBuilder& name(std::string n) {
        name_ = std::move(n);
        return *this;
    }
    TorrentBuilder& piece_length(std::uint64_t n) {
        piece_length_ = n;
        return *this;
    }
    // A single-file torrent of this length (the default is one file of 100 bytes).
    TorrentBuilder& length(std::uint64_t n) {
        single_length_ = n;
        files_.clear();
        return *this;
    }
    // Adds a file of a multi-file torrent; path components below the torrent's name.
    TorrentBuilder& file(std::vector<std::string> path, std::uint64_t length) {
        files_.push_back({std::move(path), length});
        single_length_.reset();
        return *this;
    }
    TorrentBuilder& announce(std::string url) {
        announce_ = std::move(url);
        return *this;
    }
    TorrentBuilder& announce_list(std::vector<std::vector<std::string>> tiers) {
        tiers_ = std::move(tiers);
        return *this;
    }
    // Piece hashes made up from the piece index instead of hashing the payload: for torrents too
    // large to hash in a test or benchmark.
    TorrentBuilder& fake_piece_hashes() {
        fake_hashes_ = true;
        return *this;
    }
    // Extra keys for the info dictionary (they replace generated ones of the same name).
    TorrentBuilder& info_key(std::string key, BencodeValue value) {
        extra_info_.emplace_back(std::move(key), std::move(value));
        return *this;
    }

    std::uint64_t total_length() const {
        if (single_length_) return *single_length_;
        std::uint64_t total = 0;
        for (const auto& f : files_) total += f.length;
        return total;
    }
    std::uint64_t piece_count() const { return (total_length() + piece_length_ - 1) / piece_length_; }

    // The concatenated data of all files.
    std::string payload() const {
        std::string out(total_length(), '\0');
        for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = payload_byte(i);
        return out;
    }

    std::string pieces() const {
        std::string out;
        const std::uint64_t count = piece_count();
        out.reserve(count * 20);
        if (fake_hashes_) {
            for (std::uint64_t i = 0; i < count; ++i) {
                for (int k = 0; k < 20; ++k) out.push_back(payload_byte(i * 20 + static_cast<std::uint64_t>(k)));
            }
            return out;
        }
        const std::string data = payload();
        for (std::uint64_t off = 0; off < data.size(); off += piece_length_) {
            const auto digest = sha1(std::string_view(data).substr(off, piece_length_));
            out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
        return out;
    }

    BencodeValue info() const {
        BencodeDict d;
        d["name"] = bstr(name_);
        d["piece length"] = bint(static_cast<std::int64_t>(piece_length_));
        d["pieces"] = bstr(pieces());
        if (single_length_) {
            d["length"] = bint(static_cast<std::int64_t>(*single_length_));
        } else {
            BencodeList list;
            list.reserve(files_.size());
            for (const auto& f : files_) {
                BencodeList path;
                for (const auto& c : f.path) path.emplace_back(c);
                BencodeDict entry;
                entry["length"].v = static_cast<std::int64_t>(f.length);
                entry["path"].v = std::move(path);
                list.emplace_back(std::move(entry));
            }
            d["files"] = BencodeValue(std::move(list));
        }
        for (const auto& [k, v] : extra_info_) d[k] = v;
        return d;
    }
    std::string info_bytes() const { return bencode_encode(info()); }

    BencodeValue torrent() const {
        BencodeDict d;
        if (announce_) d["announce"] = bstr(*announce_);
        if (tiers_) {
            BencodeList tiers;
            for (const auto& tier : *tiers_) {
                BencodeList urls;
                for (const auto& u : tier) urls.emplace_back(u);
                tiers.emplace_back(std::move(urls));
            }
            d["announce-list"] = BencodeValue(std::move(tiers));
        }
        d["info"] = info();
        return d;
    }
    std::string torrent_bytes() const { return bencode_encode(torrent()); }

private:
    std::string name_ = "example";
    std::uint64_t piece_length_ = 16;
    std::optional<std::uint64_t> single_length_ = 100;
    std::vector<File> files_;
    std::optional<std::string> announce_;
    std::optional<std::vector<std::vector<std::string>>> tiers_;
    std::vector<std::pair<std::string, BencodeValue>> extra_info_;
    bool fake_hashes_ = false;
};

}  // namespace qf::test

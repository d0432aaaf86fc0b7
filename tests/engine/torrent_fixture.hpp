// Small builders for the engine's torrent tests: temporary folders, metainfo built in memory with
// real SHA-1 piece hashes, and the files that match it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/metainfo.hpp"
#include "engine/pieces.hpp"

namespace qf::test {

// Owns a freshly made, uniquely named folder under the system temp directory and deletes it and
// everything in it on destruction; copying is disabled, so only one object ever removes it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable
        // buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qf-torrent-XXXXXX").string();
        // If the folder cannot be made, the process aborts rather than throwing.
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A piece set from one flag per piece.
inline PieceBitfield piece_set(const std::vector<bool>& flags) {
    // The bitfield is as long as the flags; {true, false, true} sets bits 0 and 2 of three.
    PieceBitfield b(flags.size());
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) b.set(i);
    }
    return b;
}

inline boost::asio::ip::tcp::endpoint v4(const char* address, unsigned short port) {
    return {boost::asio::ip::make_address(address), port};
}

inline PieceHash test_sha1(std::string_view data) {
    PieceHash out{};
    // Receives the digest length, which is not checked here.
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
    return out;
}

// A hash no other test uses (the registry is process-wide).
inline InfoHash unique_info_hash() {
    // The atomic counter gives each call in this process a different seed, and the pid separates
    // concurrent test processes.
    static std::atomic<std::uint64_t> counter{0};
    const std::string seed = "unique-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return test_sha1(seed);
}

// Deterministic bytes that differ between seeds.
inline std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The seed is mixed first so that nearby seeds give unrelated streams; each byte is the top 8
    // bits of the 32-bit state after one more step, with wrap-around arithmetic.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct TestFile {
    std::string path;  // relative, '/'-separated
    std::string content;
};

// Metainfo over `files` (offsets in order) with the SHA-1 of every piece of their concatenation.
inline Metainfo make_metainfo(std::string name, const std::vector<TestFile>& files, std::uint64_t piece_length,
                              std::vector<std::string> trackers = {}) {
    Metainfo m;
    m.name = std::move(name);
    m.piece_length = piece_length;
    m.trackers = std::move(trackers);
    m.info_hash = unique_info_hash();
    std::string all;
    for (const auto& f : files) {
        // Each offset is the bytes before the file: sizes 20, 0, 7 give offsets 0, 20, 20.
        m.files.push_back(FileEntry{f.path, f.content.size(), all.size()});
        all += f.content;
    }
    m.total_length = all.size();
    // substr clips the last piece: 27 bytes at length 8 give pieces at 0, 8, 16 and 24, the last 3
    // bytes long; no files give no pieces.
    for (std::uint64_t off = 0; off < all.size(); off += piece_length) {
        m.pieces.push_back(test_sha1(std::string_view(all).substr(off, piece_length)));
    }
    return m;
}

inline std::string concat(const std::vector<TestFile>& files) {
    std::string all;
    for (const auto& f : files) all += f.content;
    return all;
}

inline void write_file(const std::filesystem::path& p, std::string_view content) {
    // Missing folders are made first; trunc replaces any earlier content.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void write_files(const std::filesystem::path& dir, const std::vector<TestFile>& files) {
    for (const auto& f : files) write_file(dir / f.path, f.content);
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qf::test

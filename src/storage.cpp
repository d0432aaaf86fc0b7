#include "src/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "common/os_error.hpp"

namespace qf {

namespace {

// Whether [start, start + length) lies inside a torrent of `total` bytes.
bool range_inside(std::uint64_t start, std::uint64_t length, std::uint64_t total) {
    return start <= total && length <= total - start;
}

// Moves `length` bytes with `io(done, want, offset)` (a pread or pwrite at the given progress),
// retrying interrupted calls; a call that moves nothing fails with `stalled`.
template <class Io>
Result<void> transfer_all(Io io, std::uint64_t length, std::uint64_t offset, const char* stalled) {
    std::uint64_t done = 0;
    while (done < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
        const ssize_t n = io(done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (n == 0) return fail(stalled);
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> read_exact(int fd, char* buf, std::uint64_t length, std::uint64_t offset) {
    return transfer_all([&](std::uint64_t done, std::size_t want, off_t at) { return ::pread(fd, buf + done, want, at); },
                        length, offset, "failed to fill whole buffer");
}

Result<void> write_all(int fd, const char* buf, std::uint64_t length, std::uint64_t offset) {
    return transfer_all(
        [&](std::uint64_t done, std::size_t want, off_t at) { return ::pwrite(fd, buf + done, want, at); }, length,
        offset, "failed to write whole buffer");
}

// A descriptor of file `index` for one access, from the layout's cache when it has one.
Result<std::shared_ptr<OpenFile>> layout_file(const StorageLayout& layout, std::size_t index, bool write) {
    const std::filesystem::path path = file_path(layout, layout.files[index]);
    if (layout.open_files) return layout.open_files->open(layout.owner, index, path, write);
    return open_file(path, write);
}

}  // namespace

std::vector<FileSegment> file_segments(const std::vector<FileEntry>& files, std::uint64_t start,
                                       std::uint64_t length) {
    std::vector<FileSegment> out;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end = length > max - start ? max : start + length;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileEntry& f = files[i];
        if (f.length == 0) continue;
        const std::uint64_t f_end = f.length > max - f.offset ? max : f.offset + f.length;
        if (!(f.offset < end && start < f_end)) continue;
        const std::uint64_t begin = std::max(start, f.offset);
        out.push_back(FileSegment{
            .file_index = i,
            .file_offset = begin - f.offset,
            .buffer_offset = begin - start,
            .length = std::min(end, f_end) - begin,
        });
    }
    return out;
}

std::filesystem::path file_path(const StorageLayout& layout, const FileEntry& file) {
    return layout.save_dir / std::filesystem::path(file.path);
}

namespace {

// Reads [start, start + length) into `out`, which holds `length` bytes. Bytes that no file covers
// read as zeros.
Result<void> read_into(const StorageLayout& layout, std::uint64_t start, std::uint64_t length, char* out) {
    if (!range_inside(start, length, layout.total_length)) return fail("range outside torrent");
    const auto segments = file_segments(layout.files, start, length);
    std::uint64_t covered = 0;
    for (const FileSegment& seg : segments) covered += seg.length;
    if (covered != length) std::memset(out, 0, static_cast<std::size_t>(length));
    for (const FileSegment& seg : segments) {
        QF_TRY(const auto file, layout_file(layout, seg.file_index, false));
        QF_TRY_VOID(read_exact(file->fd(), out + seg.buffer_offset, seg.length, seg.file_offset));
    }
    return {};
}

}  // namespace

Result<std::string> read_range(const StorageLayout& layout, std::uint64_t start, std::uint64_t length) {
    if (!range_inside(start, length, layout.total_length)) return fail("range outside torrent");
    std::string buf(static_cast<std::size_t>(length), '\0');
    QF_TRY_VOID(read_into(layout, start, length, buf.data()));
    return buf;
}

Result<void> write_range(const StorageLayout& layout, std::uint64_t start, std::string_view data) {
    if (!range_inside(start, data.size(), layout.total_length)) return fail("range outside torrent");
    for (const FileSegment& seg : file_segments(layout.files, start, data.size())) {
        QF_TRY(const auto file, layout_file(layout, seg.file_index, true));
        QF_TRY_VOID(write_all(file->fd(), data.data() + seg.buffer_offset, seg.length, seg.file_offset));
    }
    return {};
}

std::uint64_t layout_piece_size(const StorageLayout& layout, std::uint64_t index) {
    if (layout.piece_length == 0) return 0;
    const std::uint64_t count = layout.total_length / layout.piece_length + 1;  // never below the real count
    return piece_size(layout.total_length, layout.piece_length, count, index);
}

void verify_pieces(std::span<bool> results, const StorageLayout& layout, const Metainfo& metainfo,
                   std::atomic<std::uint64_t>& next) {
    // One buffer, sized to each piece in turn: a fresh allocation per piece costs the check more
    // than the reads (every large allocation maps and faults in new pages).
    std::string buf;
    const std::uint64_t n = std::min<std::uint64_t>(results.size(), metainfo.pieces.size());
    for (std::uint64_t p = next.fetch_add(1, std::memory_order_relaxed); p < n;
         p = next.fetch_add(1, std::memory_order_relaxed)) {
        const std::uint64_t length = layout_piece_size(layout, p);
        buf.resize(static_cast<std::size_t>(length));
        // A missing or short file only makes the piece missing.
        if (!read_into(layout, p * layout.piece_length, length, buf.data())) continue;
        results[static_cast<std::size_t>(p)] = sha1(buf) == metainfo.pieces[static_cast<std::size_t>(p)];
    }
}

bool check_thread(std::span<bool> results, const StorageLayout& layout, const Metainfo& metainfo,
                  std::atomic<std::uint64_t>& next) noexcept {
    try {
        verify_pieces(results, layout, metainfo, next);
        return true;
    } catch (...) {
        return false;
    }
}

unsigned check_threads(std::uint64_t pieces, unsigned processors) {
    return static_cast<unsigned>(std::min<std::uint64_t>(pieces, processors == 0 ? 1 : processors));
}

Result<void> create_empty_files(const StorageLayout& layout) {
    for (const FileEntry& f : layout.files) {
        if (f.length != 0) continue;
        QF_TRY_VOID(open_file(file_path(layout, f), true));
    }
    return {};
}

// The hashing runs on threads of its own, joined before this returns, rather than as jobs of the
// runtime's blocking pool: the check itself is one such job, and jobs that wait for other jobs of
// the same pool would starve it when several torrents check at once.
std::vector<bool> verify_all_pieces(const StorageLayout& layout, const Metainfo& metainfo, unsigned processors) {
    if (processors == 0) processors = std::thread::hardware_concurrency();
    const std::uint64_t n = metainfo.pieces.size();
    const unsigned thread_count = check_threads(n, processors);
    // Plain bools, not vector<bool>: the threads write neighbouring elements concurrently.
    std::unique_ptr<bool[]> results(new bool[static_cast<std::size_t>(n)]());
    const std::span<bool> all(results.get(), static_cast<std::size_t>(n));
    std::atomic<std::uint64_t> next{0};
    std::vector<unsigned char> finished(thread_count, 0);
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    bool spawn_failed = false;
    for (unsigned r = 0; r < thread_count; ++r) {
        try {
            threads.emplace_back([all, &layout, &metainfo, &finished, &next, r] {
                finished[r] = check_thread(all, layout, metainfo, next) ? 1 : 0;
            });
        } catch (const std::system_error&) {
            spawn_failed = true;
            break;
        }
    }
    for (auto& t : threads) t.join();
    if (spawn_failed) throw std::runtime_error("failed to spawn thread");
    if (std::find(finished.begin(), finished.end(), 0) != finished.end()) {
        throw std::runtime_error("a scoped thread panicked");
    }
    return std::vector<bool>(results.get(), results.get() + n);
}

Result<std::vector<bool>> check_all_pieces(const StorageLayout& layout, const Metainfo& metainfo,
                                           unsigned processors) {
    QF_TRY_VOID(create_empty_files(layout));
    return verify_all_pieces(layout, metainfo, processors);
}

Result<void> complete_piece(const SharedTorrent& torrent, const Metainfo& metainfo, const StorageLayout& layout,
                            std::uint64_t index, std::string_view data) {
    // An index without a hash cannot match anything.
    const bool good = index < metainfo.pieces.size() && sha1(data) == metainfo.pieces[index];
    DiskWriteGuard guard;
    {
        std::lock_guard lk(torrent->mutex);
        if (!good) {
            ++torrent->hash_failures;
            release_in_flight(torrent->in_flight, index);
            return fail("sent corrupt data for piece " + std::to_string(index));
        }
        if (torrent->have.get(index)) return {};
        // Paused or released: the files may be on their way to deletion, so nothing is written.
        if (!guard.begin(*torrent)) return {};
    }
    std::uint64_t start = 0;
    Result<void> written = fail("range outside torrent");
    if (!__builtin_mul_overflow(index, layout.piece_length, &start)) {
        std::lock_guard writing(torrent->disk_write_mutex);
        written = write_range(layout, start, data);
    }
    std::lock_guard lk(torrent->mutex);
    guard.end_locked();
    if (!written) {
        std::string text = "disk write failed: " + written.error();
        torrent->status = TorrentStatus::failed(text);
        return fail(std::move(text));
    }
    mark_piece_had(*torrent, index);
    return {};
}

}  // namespace qf

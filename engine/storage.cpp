/*
 * Maps the torrent's single byte space onto its files and performs the reads, writes and
 * whole-torrent hash checks on top of that map. file_segments splits a range into per-file
 * segments. read_into, read_range and write_range walk those segments with descriptors from
 * layout_file. verify_all_pieces records the file sizes, then runs check jobs on the shared check
 * pool; each job pulls runs of pieces from the atomic counter in CheckState and hashes them.
 * complete_pieces hashes received pieces without the lock and sorts them under the torrent mutex.
 * It then writes runs of consecutive pieces under disk_write_mutex inside a DiskWriteGuard, and
 * marks them had once it holds the mutex again.
 */
#include "engine/storage.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "common/os_error.hpp"
#include "engine/check_pool.hpp"

namespace qf {

namespace {

// Whether [start, start + length) lies inside a torrent of `total` bytes.
bool range_inside(std::uint64_t start, std::uint64_t length, std::uint64_t total) {
    // Written so it cannot overflow: once start <= total, total - start cannot underflow. For
    // example, total 100, start 90 and length 20 fail, because 20 > 10.
    return start <= total && length <= total - start;
}

// Reads exactly `length` bytes at `offset` and asks for at most 1 GiB per call. Interrupted calls
// are retried. A zero return means the file ended before the range, which is an error rather than
// a short read.
Result<void> read_exact(int fd, char* buf, std::uint64_t length, std::uint64_t offset) {
    std::uint64_t done = 0;
    while (done < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, 1u << 30));
        const ssize_t n = ::pread(fd, buf + done, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_failure();
        }
        if (n == 0) return fail("failed to fill whole buffer");
        done += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Writes every byte `iov` points to at `offset`, in as few calls as the system allows.
Result<void> write_all(int fd, std::vector<iovec> iov, std::uint64_t offset) {
    std::size_t first = 0;
    while (first < iov.size()) {
        // At most IOV_MAX buffers go to one pwritev call, and each call writes at the current
        // offset, which moves forward by what was written.
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_failure();
        }
        // A write of zero bytes is reported as a failure instead of being retried forever.
        if (n == 0) return fail("failed to write whole buffer");
        offset += static_cast<std::uint64_t>(n);
        // Skip what was written, part of a buffer included.
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            iovec& v = iov[first];
            const std::size_t step = std::min(left, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + step;
            v.iov_len -= step;
            left -= step;
            if (v.iov_len == 0) ++first;
        }
    }
    return {};
}

// The buffers that hold [from, from + length) of the bytes `parts` hold one after another.
std::vector<iovec> slice_parts(std::span<const std::string_view> parts, std::uint64_t from, std::uint64_t length) {
    // `from` and `length` are positions in the concatenation of the parts. After a take, `from`
    // equals the end of that part, so `from - at` never underflows.
    std::vector<iovec> out;
    std::uint64_t at = 0;  // where the current part begins
    for (const std::string_view part : parts) {
        if (length == 0) break;
        const std::uint64_t end = at + part.size();
        if (from < end) {
            // For example, with parts of sizes 5 and 5, from 3 and length 4, the first part gives
            // bytes 3..5 and the second gives bytes 0..2.
            const std::uint64_t skip = from - at;
            const std::uint64_t take = std::min<std::uint64_t>(length, part.size() - skip);
            out.push_back(iovec{const_cast<char*>(part.data() + skip), static_cast<std::size_t>(take)});
            from += take;
            length -= take;
        }
        at = end;
    }
    return out;
}

// A descriptor of file `index` for one access, from the layout's cache when it has one.
Result<std::shared_ptr<OpenFile>> layout_file(const StorageLayout& layout, std::size_t index, bool write) {
    const std::string& path = layout.files[index].path;
    // With a cache, the descriptor is shared through it under the layout's owner and the file
    // index. Otherwise the file is opened for this one access.
    if (layout.open_files) return layout.open_files->open(layout.owner, index, layout.save_dir, path, write);
    return open_file(layout.save_dir, path, write);
}

}  // namespace

// Segments come out in file order, with the end of the range saturating at the largest value.
// Zero-length files never produce a segment. For example, with file A at 0 and 10 bytes long, file
// B at 10 and 5 bytes long, start 8 and length 5: A gives file_offset 8, buffer_offset 0, length
// 2, and B gives file_offset 0, buffer_offset 2, length 3.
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

// Bytes that no file covers read as zeros.
Result<void> read_into(const StorageLayout& layout, std::uint64_t start, std::uint64_t length, char* out) {
    if (!range_inside(start, length, layout.total_length)) return fail("range outside torrent");
    const auto segments = file_segments(layout.files, start, length);
    std::uint64_t covered = 0;
    for (const FileSegment& seg : segments) covered += seg.length;
    // The buffer is zeroed only when the segments leave gaps. A fully covered range is overwritten
    // by the reads anyway.
    if (covered != length) std::memset(out, 0, static_cast<std::size_t>(length));
    for (const FileSegment& seg : segments) {
        // The first failing open or read returns its error, and the segments read before it stay
        // in `out`.
        QF_TRY(const auto file, layout_file(layout, seg.file_index, false));
        QF_TRY_VOID(read_exact(file->fd(), out + seg.buffer_offset, seg.length, seg.file_offset));
    }
    return {};
}

Result<std::string> read_range(const StorageLayout& layout, std::uint64_t start, std::uint64_t length) {
    if (!range_inside(start, length, layout.total_length)) return fail("range outside torrent");
    // The range is checked before the buffer is allocated, so the length here is bounded by the
    // torrent's size.
    std::string buf(static_cast<std::size_t>(length), '\0');
    QF_TRY_VOID(read_into(layout, start, length, buf.data()));
    return buf;
}

Result<void> write_range(const StorageLayout& layout, std::uint64_t start, std::string_view data) {
    return write_range(layout, start, std::span<const std::string_view>(&data, 1));
}

Result<void> write_range(const StorageLayout& layout, std::uint64_t start, std::span<const std::string_view> parts) {
    std::uint64_t length = 0;
    // The parts are summed and the whole range is checked before anything is written.
    for (const std::string_view part : parts) length += part.size();
    if (!range_inside(start, length, layout.total_length)) return fail("range outside torrent");
    // Each segment writes only its slice of the parts. A failure stops there and leaves the
    // earlier segments written.
    for (const FileSegment& seg : file_segments(layout.files, start, length)) {
        QF_TRY(const auto file, layout_file(layout, seg.file_index, true));
        QF_TRY_VOID(write_all(file->fd(), slice_parts(parts, seg.buffer_offset, seg.length), seg.file_offset));
    }
    return {};
}

std::uint64_t layout_piece_size(const StorageLayout& layout, std::uint64_t index) {
    // A zero piece length gives size 0 instead of dividing by zero.
    if (layout.piece_length == 0) return 0;
    const std::uint64_t count = layout.total_length / layout.piece_length + 1;  // never below the real count
    return piece_size(layout.total_length, layout.piece_length, count, index);
}

Result<std::vector<std::uint64_t>> sizes_on_disk(const StorageLayout& layout) {
    std::vector<std::uint64_t> sizes(layout.files.size(), 0);
    const UniqueFd root(::open(layout.save_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // If the save folder cannot be opened, every size is 0, so every piece reads as missing
    // without an error.
    if (root.get() < 0) return sizes;
    for (std::size_t i = 0; i < layout.files.size(); ++i) {
        const FileEntry& f = layout.files[i];
        if (f.length == 0) continue;
        const BeneathFd file = open_beneath(root.get(), f.path, O_PATH);
        if (file.fd.get() < 0) {
            // ELOOP is the one open failure that fails the whole call. Any other failure leaves
            // that file's size at 0.
            if (file.error == ELOOP) return fail(file.text(layout.save_dir));
            continue;  // missing or unreachable: its pieces are missing
        }
        struct stat st{};
        // Only regular files get a size, so anything else at a file's path counts as absent.
        if (::fstat(file.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) sizes[i] = static_cast<std::uint64_t>(st.st_size);
    }
    return sizes;
}

namespace {

// Whether every file byte of [start, start + length) was on disk when the check began.
bool on_disk(const StorageLayout& layout, const CheckState& check, std::uint64_t start, std::uint64_t length) {
    for (const FileSegment& seg : file_segments(layout.files, start, length)) {
        // A file whose size was not recorded, or whose recorded size stops short of the segment's
        // end, makes the range count as not on disk.
        if (seg.file_index >= check.sizes_on_disk.size() ||
            check.sizes_on_disk[seg.file_index] < seg.file_offset + seg.length) {
            return false;
        }
    }
    return true;
}

}  // namespace

void verify_pieces(std::span<bool> results, const StorageLayout& layout, const Metainfo& metainfo, CheckState& check) {
    // One buffer, sized to each run in turn: a fresh allocation per run costs the check more than
    // the reads (every large allocation maps and faults in new pages).
    std::string buf;
    // Only pieces that have both a result slot and a hash are judged. Results for pieces that are
    // skipped keep whatever value they held before.
    const std::uint64_t n = std::min<std::uint64_t>(results.size(), metainfo.pieces.size());
    const std::uint64_t plen = layout.piece_length;
    // The run is sized so that one read covers about CHECK_READ_BYTES. It is at least one piece,
    // so a piece larger than that, or a zero piece length, still makes progress.
    const std::uint64_t run = plen == 0 ? 1 : std::max<std::uint64_t>(1, CHECK_READ_BYTES / plen);
    const auto judge = [&](std::uint64_t p, std::string_view bytes) {
        results[static_cast<std::size_t>(p)] = sha1(bytes) == metainfo.pieces[static_cast<std::size_t>(p)];
    };
    // Each fetch_add hands its job a block of piece indices that no other job gets, so jobs never
    // judge the same piece twice. A job stops once the counter passes n.
    for (std::uint64_t first = check.next.fetch_add(run, std::memory_order_relaxed); first < n;
         first = check.next.fetch_add(run, std::memory_order_relaxed)) {
        const std::uint64_t last = std::min(n, first + run);
        const std::uint64_t start = first * plen;
        std::uint64_t length = 0;
        for (std::uint64_t p = first; p < last; ++p) length += layout_piece_size(layout, p);
        // Fast path: if the whole run is on disk and one read succeeds, the pieces are judged from
        // slices of that buffer.
        if (on_disk(layout, check, start, length)) {
            buf.resize(static_cast<std::size_t>(length));
            if (read_into(layout, start, length, buf.data())) {
                std::uint64_t at = 0;
                for (std::uint64_t p = first; p < last; ++p) {
                    const std::uint64_t size = layout_piece_size(layout, p);
                    judge(p, std::string_view(buf).substr(at, size));
                    at += size;
                }
                continue;
            }
        }
        // Piece by piece: a missing or short file only makes its own pieces missing.
        for (std::uint64_t p = first; p < last; ++p) {
            const std::uint64_t size = layout_piece_size(layout, p);
            // Pieces whose bytes were not on disk when the check began are skipped and stay
            // unmatched.
            if (!on_disk(layout, check, p * plen, size)) continue;
            buf.resize(static_cast<std::size_t>(size));
            if (!read_into(layout, p * plen, size, buf.data())) continue;
            judge(p, std::string_view(buf.data(), size));
        }
    }
}

bool check_job(std::span<bool> results, const StorageLayout& layout, const Metainfo& metainfo,
                  CheckState& check) noexcept {
    // Any exception, such as a failed allocation in resize, is caught here and reported as false,
    // so nothing escapes into the pool.
    try {
        verify_pieces(results, layout, metainfo, check);
        return true;
    } catch (...) {
        return false;
    }
}

unsigned check_job_count(std::uint64_t pieces, unsigned processors) {
    // A zero processor count counts as one, and there are never more jobs than pieces. For
    // example, 3 pieces and 8 processors give 3 jobs, and 0 pieces give 0 jobs.
    return static_cast<unsigned>(std::min<std::uint64_t>(pieces, processors == 0 ? 1 : processors));
}

Result<void> create_empty_files(const StorageLayout& layout) {
    for (const FileEntry& f : layout.files) {
        // Zero-length files get no segment, so reads and writes never create them; they are
        // created here instead.
        if (f.length != 0) continue;
        QF_TRY_VOID(open_file(layout.save_dir, f.path, true));
    }
    return {};
}

namespace {

// Added to the end of both missing-data messages below.
constexpr const char* RECONNECT = ": reconnect its drive, or Resume to download the torrent again";

// Whether anything is on disk of a file that holds bytes: a plain file at its place, or something
// that is there but cannot be reached (a link, a folder without permission), which the check then
// reports. A torrent without such files has nothing that could be missing.
bool any_file_there(const StorageLayout& layout) {
    const UniqueFd root(::open(layout.save_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool sized = false;
    for (const FileEntry& f : layout.files) {
        if (f.length == 0) continue;
        sized = true;
        // If the save folder cannot be opened, the first file that holds bytes ends the loop, and
        // the result is false.
        if (root.get() < 0) break;
        const BeneathFd file = open_beneath(root.get(), f.path, O_PATH);
        if (file.fd.get() < 0) {
            // Only "absent" errors count as not there. Any other failure counts as present, so the
            // check reports it later.
            if (file.error != ENOENT && file.error != ENOTDIR) return true;
            continue;
        }
        struct stat st{};
        if (::fstat(file.fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    // Reached when no sized file was found; true only if the torrent has no file that holds bytes.
    return !sized;
}

}  // namespace

Result<void> require_held_data(const StorageLayout& layout) {
    struct stat st{};
    // stat follows links, so the save folder may be reached through a link, but it must end at a
    // directory.
    if (::stat(layout.save_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("The save folder " + layout.save_dir.string() + " is missing" + RECONNECT);
    }
    if (any_file_there(layout)) return {};
    return fail("The files of this torrent are missing from the save folder " + layout.save_dir.string() +
                RECONNECT);
}

// The hashing runs on the process's check pool, not on the runtime's blocking pool: the check
// itself is one such job, and jobs that wait for other jobs of the same pool would starve it when
// several torrents check at once.
Result<std::vector<bool>> verify_all_pieces(const StorageLayout& layout, const Metainfo& metainfo,
                                            unsigned processors) {
    CheckPool& pool = shared_check_pool();
    const std::uint64_t n = metainfo.pieces.size();
    // A processor count of zero means the pool's size, and the job count never exceeds the pool's
    // size.
    const unsigned job_count = check_job_count(n, std::min(processors == 0 ? pool.size() : processors, pool.size()));
    // Plain bools, not vector<bool>: the jobs write neighbouring elements concurrently.
    std::unique_ptr<bool[]> results(new bool[static_cast<std::size_t>(n)]());
    const std::span<bool> all(results.get(), static_cast<std::size_t>(n));
    // The sizes are taken once, before any job starts, and every on_disk test compares against
    // them.
    QF_TRY(std::vector<std::uint64_t> sizes, sizes_on_disk(layout));
    CheckState check{std::move(sizes)};
    std::vector<unsigned char> finished(job_count, 0);
    // Each job writes only its own slot in `finished`, indexed by the number the pool passes in.
    pool.run(job_count, [&](unsigned r) { finished[r] = check_job(all, layout, metainfo, check) ? 1 : 0; });
    // A job that caught an exception turns the whole check into this exception instead of a
    // partial result.
    if (std::find(finished.begin(), finished.end(), 0) != finished.end()) {
        throw std::runtime_error("a scoped thread panicked");
    }
    // Copied into the returned vector only after every job has run.
    return std::vector<bool>(results.get(), results.get() + n);
}

Result<std::vector<bool>> check_all_pieces(const StorageLayout& layout, const Metainfo& metainfo,
                                           unsigned processors) {
    // The empty files are made first, so they exist once the check has run.
    QF_TRY_VOID(create_empty_files(layout));
    return verify_all_pieces(layout, metainfo, processors);
}

Result<void> complete_pieces(const SharedTorrent& torrent, const Metainfo& metainfo, const StorageLayout& layout,
                             std::span<const ReceivedPiece> pieces, std::vector<std::uint64_t>& done) {
    // The hashes first, without the lock. An index without a hash cannot match anything.
    std::vector<char> good(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const ReceivedPiece& p = pieces[i];
        // The bounds test runs first, so an index without a hash is never looked up, and its piece
        // counts as corrupt.
        good[i] = p.index < metainfo.pieces.size() && sha1(p.data) == metainfo.pieces[p.index];
    }
    std::optional<Error> first_error;
    std::vector<const ReceivedPiece*> writing;
    DiskWriteGuard guard;
    {
        std::lock_guard lk(torrent->mutex);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const ReceivedPiece& p = pieces[i];
            // A corrupt piece is counted, its in-flight claim is released, and only the first such
            // error is kept for the return value.
            if (!good[i]) {
                ++torrent->hash_failures;
                release_in_flight(torrent->in_flight, p.index);
                if (!first_error) first_error = fail("sent corrupt data for piece " + std::to_string(p.index));
            } else if (torrent->have.get(p.index)) {
                done.push_back(p.index);
            } else {
                writing.push_back(&p);
            }
        }
        // Paused or released: the files may be on their way to deletion, so nothing is written.
        if (!writing.empty() && !guard.begin(*torrent)) {
            // These pieces are reported done even though they were neither written nor marked had.
            for (const ReceivedPiece* p : writing) done.push_back(p->index);
            writing.clear();
        }
    }
    // With nothing to write, any corrupt-piece error is still returned.
    if (writing.empty()) return first_error ? Result<void>(std::move(*first_error)) : Result<void>();

    // Runs of pieces that follow each other, each written in one go.
    std::sort(writing.begin(), writing.end(),
              [](const ReceivedPiece* a, const ReceivedPiece* b) { return a->index < b->index; });
    Result<void> written;
    std::size_t written_count = 0;
    {
        // Writes are serialized by their own mutex, so readers of the record are not blocked
        // during disk IO.
        std::lock_guard lk(torrent->disk_write_mutex);
        std::vector<std::string_view> parts;
        while (written_count < writing.size()) {
            const std::size_t from = written_count;
            std::size_t to = from + 1;
            // A run grows only while indices are consecutive and the previous piece is full
            // length, so the data lands contiguously. For example, 4, 5 and 7 write as [4, 5] and
            // then [7].
            while (to < writing.size() && writing[to]->index == writing[to - 1]->index + 1 &&
                   writing[to - 1]->data.size() == layout.piece_length) {
                ++to;
            }
            std::uint64_t start = 0;
            // An index whose byte offset overflows fails before reaching write_range's range
            // check.
            if (__builtin_mul_overflow(writing[from]->index, layout.piece_length, &start)) {
                written = fail("range outside torrent");
                break;
            }
            parts.clear();
            for (std::size_t k = from; k < to; ++k) parts.push_back(writing[k]->data);
            written = write_range(layout, start, parts);
            // The first failed run stops the writing. written_count covers only the runs written
            // in full.
            if (!written) break;
            written_count = to;
        }
    }
    std::lock_guard lk(torrent->mutex);
    // The guard is ended under the torrent mutex, and then only the written pieces are marked had.
    guard.end_locked();
    for (std::size_t k = 0; k < written_count; ++k) {
        mark_piece_had(*torrent, writing[k]->index);
        done.push_back(writing[k]->index);
    }
    if (!written) {
        // A disk failure sets the torrent's status to failed and is returned in place of any
        // corrupt-piece error.
        std::string text = "disk write failed: " + written.error();
        torrent->status = TorrentStatus::failed(text);
        return fail(std::move(text));
    }
    return first_error ? Result<void>(std::move(*first_error)) : Result<void>();
}

Result<void> complete_piece(const SharedTorrent& torrent, const Metainfo& metainfo, const StorageLayout& layout,
                            std::uint64_t index, std::string_view data) {
    // The data is copied into one ReceivedPiece. The list of done indices is filled but then
    // dropped.
    const ReceivedPiece piece{index, std::string(data)};
    std::vector<std::uint64_t> done;
    return complete_pieces(torrent, metainfo, layout, std::span<const ReceivedPiece>(&piece, 1), done);
}

}  // namespace qf

// A full disk without a small file system: while a FileSizeLimit lives, every write of this process
// that would make a file larger than the limit fails with EFBIG, through the same calls and error
// paths as ENOSPC. Process-wide, so a test holds one only while nothing else of it must write.
#pragma once

#include <csignal>
#include <cstdint>

#include <sys/resource.h>

namespace qf::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        // The signal would end the process; ignored, the write only fails.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() { lift(); }

    // The disk has room again.
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
    bool lifted_ = false;
};

}  // namespace qf::test

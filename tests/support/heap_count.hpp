// Heap accounting for a whole program: every operator new and delete of it passes through here.
// Include this in exactly one file of the program; HeapPeak then tells how far the heap rose.
// ThreadSanitizer's runtime, linked statically, owns operator new itself: there nothing is counted
// and HeapPeak::counting() is false.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QF_HEAP_COUNT 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QF_HEAP_COUNT 0
#endif
#endif
#ifndef QF_HEAP_COUNT
#define QF_HEAP_COUNT 1
#endif

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qf::test::heap {

inline std::atomic<std::size_t> now{0};
inline std::atomic<std::size_t> peak{0};

inline void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    const std::size_t in_use = now += malloc_usable_size(p);
    std::size_t high = peak.load();
    while (in_use > high && !peak.compare_exchange_weak(high, in_use)) {
    }
    return p;
}

inline void counted_free(void* p) noexcept {
    if (!p) return;
    now -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace qf::test::heap

#if QF_HEAP_COUNT
void* operator new(std::size_t n) { return qf::test::heap::counted_alloc(n); }
void* operator new[](std::size_t n) { return qf::test::heap::counted_alloc(n); }
void operator delete(void* p) noexcept { qf::test::heap::counted_free(p); }
void operator delete[](void* p) noexcept { qf::test::heap::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { qf::test::heap::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { qf::test::heap::counted_free(p); }
#endif

namespace qf::test {

// The highest the heap stood above where it stood when this was made (one at a time).
class HeapPeak {
public:
    HeapPeak() : before_(heap::now.load()) { heap::peak = before_; }
    std::size_t rise() const { return heap::peak.load() - before_; }
    static constexpr bool counting() { return QF_HEAP_COUNT != 0; }

private:
    std::size_t before_;
};

}  // namespace qf::test

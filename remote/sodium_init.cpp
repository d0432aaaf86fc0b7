/*
 * Runs sodium_init once per process through a function-local static, whose initialisation is
 * thread-safe, and writes a message and aborts if it reports failure.
 */
#include "remote/sodium_init.hpp"

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace qf::remote {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace qf::remote

/*
 * Checks that calling ensure_sodium twice leaves libsodium initialised, so sodium_init reports it
 * already was.
 */
#include "remote/src/sodium_init.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace qf::remote {
namespace {

TEST(SodiumInit, RepeatedCallsLeaveTheLibraryReady) {
    ensure_sodium();
    ensure_sodium();
    EXPECT_EQ(sodium_init(), 1);  // 1: already initialised
}

}  // namespace
}  // namespace qf::remote

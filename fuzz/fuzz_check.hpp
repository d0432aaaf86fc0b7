// The one way a fuzz target reports a broken invariant: abort, so libFuzzer keeps the input.
#pragma once

#include <cstdlib>

namespace qf::fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace qf::fuzz

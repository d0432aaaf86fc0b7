// The remote-control library runs on libsodium; every entry point that uses it calls
// `ensure_sodium()` first, which initialises the library once per process.
#pragma once

namespace qf::remote {

// Initialises libsodium once (thread-safe); aborts if the library cannot start, since nothing in
// this library can work without it.
void ensure_sodium();

}  // namespace qf::remote

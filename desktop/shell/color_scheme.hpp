// The web engine's colour scheme at start: the engine takes its options from
// QTWEBENGINE_CHROMIUM_FLAGS (split at blanks) once, when the first profile is made.
#pragma once

#include <string>
#include <string_view>

namespace qf::shell {

// The portal's "color-scheme": 1 prefers dark; 0 (no preference), 2 (prefers light) and anything
// else are light.
inline bool portal_scheme_is_dark(long long value) { return value == 1; }

// `flags` with the engine told to prefer the dark or the light scheme: the user's own options are
// kept; a --blink-settings of theirs gets our setting added to its list, unless it already sets
// preferredColorScheme (then theirs stands).
std::string with_color_scheme_flag(std::string_view flags, bool dark);

}  // namespace qf::shell

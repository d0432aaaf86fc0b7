// What a failed opener (xdg-open and the tools it tries) printed, reduced to the line that says why.
#pragma once

#include <string>
#include <string_view>

namespace qf::shell {

// The last non-empty line of `text` that is not a warning, trimmed; the last non-empty line when
// every line is a warning; empty when there is none. The cause comes last: xdg-open first lets
// the tools it tries complain ("Warning: unknown mime-type ...", "www-browser: not found") and
// then says "no method available for opening ...".
std::string opener_failure_reason(std::string_view text);

}  // namespace qf::shell

// The one way operating-system errors become text: the system's message and " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace qf {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
// The same for the calling thread's current errno.
std::string last_os_error_text();
// For std::error_code values from the standard library or Asio: system-category codes get the
// os-error form, others their own message.
std::string error_code_text(const std::error_code& ec);

}  // namespace qf

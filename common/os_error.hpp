// The one way operating-system errors become text: the system's message and " (os error N)".
#pragma once

#include <string>
#include <system_error>

#include "common/result.hpp"

namespace qf {

// "No such file or directory (os error 2)"
std::string os_error_text(int errnum);
// The same for the calling thread's current errno.
std::string last_os_error_text();
// For std::error_code values from the standard library or Asio: system-category codes get the
// os-error form, others their own message.
std::string error_code_text(const std::error_code& ec);

// The same texts as failures that carry their code (std::system_category for errno values).
Error os_failure(int errnum);
Error last_os_failure();
Error error_code_failure(const std::error_code& ec);

}  // namespace qf

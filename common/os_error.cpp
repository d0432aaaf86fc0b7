/*
 * Turns an OS error number or a std::error_code into message text of the form "<message> (os error
 * N)" and into an Error that carries that text with the code. Codes of other categories keep their
 * own message() text. Functions reading errno must run before any later call can change it.
 */
#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace qf {

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string error_code_text(const std::error_code& ec) {
    // Both categories here are read as OS error numbers, so they get the same "(os error N)" text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

Error os_failure(int errnum) {
    return fail(os_error_text(errnum), std::error_code(errnum, std::system_category()));
}

Error last_os_failure() { return os_failure(errno); }

Error error_code_failure(const std::error_code& ec) { return fail(error_code_text(ec), ec); }

}  // namespace qf

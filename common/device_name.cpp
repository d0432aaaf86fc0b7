/*
 * Picks the name paired phones see: an environment variable first, then the host name, else "PC".
 */
#include "common/device_name.hpp"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/utf8.hpp"

namespace qf {

std::string device_name() {
    for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
        if (const char* v = std::getenv(var); v && utf8_valid(v)) return v;
    }
    char host[256] = {};
    // Passing one byte less keeps the zeroed last byte as terminator even if a long name is cut.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && utf8_valid(host)) return host;
    return "PC";
}

}  // namespace qf

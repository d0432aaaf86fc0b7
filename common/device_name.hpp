// The name this computer shows to paired phones.
#pragma once

#include <string>

namespace qf {

// COMPUTERNAME, else HOSTNAME, each when set and valid UTF-8 (an empty value counts as set); else
// the system's host name; else "PC".
std::string device_name();

}  // namespace qf

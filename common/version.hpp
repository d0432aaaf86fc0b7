// The product's name and version: the one place they are written. CMakeLists.txt reads the
// version from the line below for the project's own version.
#pragma once

#include <string_view>

#define QF_VERSION "1.4.1"

namespace qf {

inline constexpr std::string_view PRODUCT_NAME = "Quillfern";
inline constexpr std::string_view PRODUCT_VERSION = QF_VERSION;

}  // namespace qf

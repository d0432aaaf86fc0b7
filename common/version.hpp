// The product's version: the one place it is written. CMakeLists.txt reads the
// version from the line below for the project's own version.
#pragma once

#define QF_VERSION "1.4.1"

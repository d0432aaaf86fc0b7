// The pairing link as a QR code (level M, the smallest version that holds it) and the SVG image
// the page shows for the phone's camera.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qf {

struct QrModules {
    int size = 0;             // modules per side
    std::vector<bool> dark;   // row by row, size * size
};

// The encoder's error text on failure (a text too long for any version: "Numerical result out of
// range").
Result<QrModules> encode_qr(std::string_view text);

// A standalone SVG document: a 4-module quiet zone, modules of ceil(220 / (size + 8)) pixels, a
// white background and one black path of squares in row order.
std::string qr_svg(const QrModules& code);

}  // namespace qf

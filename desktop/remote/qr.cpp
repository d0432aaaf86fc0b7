/*
 * Turns text into QR modules with libqrencode and draws them as an SVG document. encode_qr asks
 * for the smallest version at level M in 8-bit mode and keeps only whether each module is dark.
 * qr_svg scales the modules to about 220 pixels and adds a four-module margin on every side.
 */
#include "desktop/remote/qr.hpp"

#include <cerrno>
#include <cstring>

#include <qrencode.h>

namespace qf {

Result<QrModules> encode_qr(std::string_view text) {
    const std::string copy(text);  // the encoder reads up to the first NUL
    errno = 0;
    // Version 0 lets the encoder pick the smallest version that fits; the final 1 makes the
    // encoding case-sensitive.
    QRcode* code = QRcode_encodeString(copy.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) {
        // EINVAL is the fallback when the encoder failed without setting errno.
        const int err = errno ? errno : EINVAL;
        return fail(std::strerror(err));
    }
    QrModules out;
    out.size = code->width;
    out.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    // The low bit of each byte is the module's colour; the other bits carry the encoder's own
    // flags.
    for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return out;
}

std::string qr_svg(const QrModules& code) {
    const int w = code.size + 8;
    // Example: size 25 gives w = 33 and s = (220 + 32) / 33 = 7, so the image is 231 pixels
    // square.
    int s = (220 + w - 1) / w;
    if (s < 1) s = 1;
    const std::string px = std::to_string(s * w);
    std::string out;
    out += "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + px + "\" height=\"" + px +
           "\" viewBox=\"0 0 " + px + " " + px + "\" shape-rendering=\"crispEdges\">";
    out += "<rect x=\"0\" y=\"0\" width=\"" + px + "\" height=\"" + px + "\" fill=\"#fff\"/>";
    out += "<path fill=\"#000\" d=\"";
    const std::string side = std::to_string(s);
    for (int row = 0; row < code.size; ++row) {
        for (int col = 0; col < code.size; ++col) {
            if (!code.dark[static_cast<std::size_t>(row) * code.size + col]) continue;
            const std::string x = std::to_string(s * (col + 4));
            const std::string y = std::to_string(s * (row + 4));
            // Each dark module is a closed square: move to its corner, go right and down by s,
            // then back to x and up to y.
            out += "M" + x + " " + y + "h" + side + "v" + side + "H" + x + "V" + y;
        }
    }
    out += "\"/></svg>";
    return out;
}

}  // namespace qf

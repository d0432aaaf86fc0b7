/*
 * Checks the pairing QR image. encode_qr turns a link into a square grid of modules, and qr_svg
 * draws that grid as an SVG at least 220 pixels wide, each dark module one square path inside a
 * 4-module margin. check_svg parses the SVG back into module positions and compares them with the
 * encoder's grid for links of several lengths. Further tests pin the pixel size for a 41-module
 * code and the error for a link too long to encode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "desktop/remote/qr.hpp"

namespace qf {
namespace {

// Builds a pairing-style link cut or padded with 'a' to exactly length bytes, so a length of 20
// cuts the prefix itself.
std::string link_of(std::size_t length) {
    std::string link = "quillfern://pair?relay=wss%3A%2F%2Fr.example%2Fx&code=ABCD2345&key=";
    link.resize(length, 'a');
    return link;
}

// The image as the page gets it, checked against the encoder's own modules.
void check_svg(const std::string& link) {
    SCOPED_TRACE("link of " + std::to_string(link.size()) + " bytes");
    auto code = encode_qr(link);
    ASSERT_TRUE(code.ok()) << code.error();
    const std::string svg = qr_svg(*code);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
    const int width = std::stoi(m[1]);
    EXPECT_EQ(m[2], m[1]);
    EXPECT_EQ(m[3], m[1]);
    EXPECT_EQ(m[4], m[1]);
    EXPECT_GE(width, 220);
    // The module size s is the smallest whole number of pixels that makes the code plus its margin
    // reach 220. For a 41-module code, (220 + 48) / 49 = 5, which gives 245 pixels.
    const int s = (220 + code->size + 8 - 1) / (code->size + 8);
    EXPECT_EQ(width, s * (code->size + 8));

    const std::string open = "<path fill=\"#000\" d=\"";
    const auto start = svg.find(open);
    ASSERT_NE(start, std::string::npos);
    const auto end = svg.find('"', start + open.size());
    ASSERT_NE(end, std::string::npos);
    const std::string d = svg.substr(start + open.size(), end - start - open.size());
    std::set<std::pair<int, int>> drawn;
    // Each dark module is drawn as a move to x y, a step of s to the right and s down, then a
    // return to x and y.
    const std::regex square(R"(M(\d+) (\d+)h(\d+)v(\d+)H(\d+)V(\d+))");
    std::size_t consumed = 0;
    for (auto it = std::sregex_iterator(d.begin(), d.end(), square); it != std::sregex_iterator(); ++it) {
        const auto& q = *it;
        // Squares must follow one another with nothing between them, and consumed must end at the
        // length of d.
        ASSERT_EQ(static_cast<std::size_t>(q.position()), consumed) << "something between the squares";
        consumed += q.length();
        const int x = std::stoi(q[1]), y = std::stoi(q[2]);
        EXPECT_EQ(std::stoi(q[3]), s);
        EXPECT_EQ(std::stoi(q[4]), s);
        EXPECT_EQ(std::stoi(q[5]), x);
        EXPECT_EQ(std::stoi(q[6]), y);
        ASSERT_EQ(x % s, 0);
        ASSERT_EQ(y % s, 0);
        // Turns the pixel position back into module row and column, taking off the 4-module
        // margin.
        drawn.emplace(y / s - 4, x / s - 4);
    }
    EXPECT_EQ(consumed, d.size());
    std::set<std::pair<int, int>> dark;
    for (int r = 0; r < code->size; ++r)
        for (int c = 0; c < code->size; ++c)
            if (code->dark[static_cast<std::size_t>(r) * code->size + c]) dark.emplace(r, c);
    EXPECT_EQ(drawn, dark);
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>"));
    EXPECT_NE(svg.find("<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" +
                       std::to_string(width) + "\" fill=\"#fff\"/>"),
              std::string::npos);
    EXPECT_TRUE(svg.ends_with("\"/></svg>"));
}

TEST(PairingQr, ImagesOfShortAndLongLinksDrawTheEncodersModules) {
    for (std::size_t length : {20u, 100u, 180u, 600u, 2000u}) check_svg(link_of(length));
}

TEST(PairingQr, VersionSixGetsFivePixelModules) {
    // 8-bit data at level M: version 5 holds 84 bytes, version 6 holds 106.
    auto code = encode_qr(link_of(100));
    ASSERT_TRUE(code.ok());
    // 100 bytes need version 6, which is 17 + 4 × 6 = 41 modules on a side. With the margin that
    // makes 49, and at 5 pixels a module the image is 245.
    ASSERT_EQ(code->size, 41);
    const std::string svg = qr_svg(*code);
    EXPECT_NE(svg.find("width=\"245\" height=\"245\""), std::string::npos);
    EXPECT_NE(svg.find("h5v5"), std::string::npos);
}

TEST(PairingQr, TooLongForAnyVersionGivesTheEncodersError) {
    // 2400 bytes exceed what the largest version holds, and the error comes back as the strerror
    // text of ERANGE.
    auto code = encode_qr(link_of(2400));
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), std::strerror(ERANGE));
}

}  // namespace
}  // namespace qf

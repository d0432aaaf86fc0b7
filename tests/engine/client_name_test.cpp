/*
 * Checks that a peer id's client name comes from its first eight bytes in the form dash,
 * two-character code, four version characters, dash; a known code is named (case matters: "Lt"
 * stays as it is), an unknown one is kept, and any break in that form gives "unknown".
 */
#include "engine/client_name.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/fake_peer.hpp"

namespace qf {
namespace {

using test::peer_id_of;

TEST(ClientName, ClientNamesComeFromTheCodeAndVersionOfTheIdForm) {
    const struct {
        const char* first8;
        const char* name;
    } cases[] = {
        {"-qB4500-", "qBittorrent 4500"}, {"-UT355S-", "uTorrent 355S"}, {"-TW1300-", "Quillfern 1300"},
        {"-lt0D60-", "libtorrent 0D60"},  {"-LT0D60-", "libtorrent 0D60"}, {"-Lt0D60-", "Lt 0D60"},
        {"-XY0123-", "XY 0123"},          {"-TR3000-", "Transmission 3000"}, {"-BI2000-", "BiglyBT 2000"},
        {"-qB4_50-", "unknown"},          {"M7-2-2--", "unknown"},         {"-qB45000", "unknown"},
        {"-qB4\xc3\xa9" "0-", "unknown"},
    };
    for (const auto& c : cases) {
        // The last 12 bytes never matter, not even when they are not text.
        EXPECT_EQ(client_name_from_peer_id(peer_id_of(std::string(c.first8) + "abcdefghijkl")), c.name) << c.first8;
        // Twelve 0xFF bytes after the first eight must give the same name as the text tail above.
        EXPECT_EQ(client_name_from_peer_id(peer_id_of(std::string(c.first8) + std::string(12, '\xff'))), c.name);
    }
}

}  // namespace
}  // namespace qf

/*
 * Checks the dark-mode helpers: which portal color-scheme value counts as dark, and how the
 * matching blink setting is merged into the user's own browser flags.
 */
#include <gtest/gtest.h>

#include "desktop/shell/color_scheme.hpp"

namespace qf::shell {
namespace {

TEST(ColorScheme, PortalValues) {
    EXPECT_TRUE(portal_scheme_is_dark(1));
    // Only 1 of the values tried is dark; 0, 2, 3 and -1 are not.
    for (long long v : {0LL, 2LL, 3LL, -1LL}) EXPECT_FALSE(portal_scheme_is_dark(v)) << v;
}

TEST(ColorScheme, FlagJoinsTheUsersOptions) {
    struct Case {
        const char* flags;
        bool dark;
        const char* out;
    };
    // Dark gives preferredColorScheme=0 and light 1; runs of blanks collapse, the value joins an
    // existing --blink-settings list after a comma or fills an empty one, and a value the user set
    // is left as is.
    const Case cases[] = {
        {"", true, "--blink-settings=preferredColorScheme=0"},
        {"", false, "--blink-settings=preferredColorScheme=1"},
        {"--disable-gpu  --force-device-scale-factor=2 ", true,
         "--disable-gpu --force-device-scale-factor=2 --blink-settings=preferredColorScheme=0"},
        {"--blink-settings=imagesEnabled=false --disable-gpu", false,
         "--blink-settings=imagesEnabled=false,preferredColorScheme=1 --disable-gpu"},
        {"--blink-settings=a=1 --blink-settings=", true, "--blink-settings=a=1 --blink-settings=preferredColorScheme=0"},
        // The user's own choice stands.
        {"--blink-settings=preferredColorScheme=1", true, "--blink-settings=preferredColorScheme=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_color_scheme_flag(c.flags, c.dark), c.out) << c.flags;
}

}  // namespace
}  // namespace qf::shell

/*
 * Checks that OwnEnvironment records each variable's value as it stood before its first set, with
 * nullopt for an absent one. restore brings that value back, or unsets the variable when it was
 * absent.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/shell/own_environment.hpp"

namespace qf::shell {
namespace {

// Returns nullopt for an unset variable, so the test can tell unset from empty.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(OwnEnvironment, KeepsWhatTheUserGaveBeforeTheFirstChange) {
    ::setenv("QF_OWN_ENV_USERS", "theirs", 1);
    ::unsetenv("QF_OWN_ENV_NEW");
    OwnEnvironment own;
    own.set("QF_OWN_ENV_USERS", "ours");
    own.set("QF_OWN_ENV_NEW", "first");
    // A second set must not overwrite the recorded value, which stays nullopt for this name.
    own.set("QF_OWN_ENV_NEW", "second");  // a later change is still ours
    EXPECT_EQ(env("QF_OWN_ENV_USERS"), "ours");
    EXPECT_EQ(env("QF_OWN_ENV_NEW"), "second");
    const auto user = own.user_values();
    ASSERT_EQ(user.size(), 2u);
    // user_values lists names in the order of their first set.
    EXPECT_EQ(user[0].name, "QF_OWN_ENV_USERS");
    EXPECT_EQ(user[0].value, "theirs");
    EXPECT_EQ(user[1].name, "QF_OWN_ENV_NEW");
    EXPECT_EQ(user[1].value, std::nullopt);

    own.restore("QF_OWN_ENV_USERS");
    own.restore("QF_OWN_ENV_NEW");
    // Restoring a name that was never set is only called here; nothing about it is checked.
    own.restore("QF_OWN_ENV_NEVER_SET");
    EXPECT_EQ(env("QF_OWN_ENV_USERS"), "theirs");
    EXPECT_EQ(env("QF_OWN_ENV_NEW"), std::nullopt);
    ::unsetenv("QF_OWN_ENV_USERS");
}

}  // namespace
}  // namespace qf::shell

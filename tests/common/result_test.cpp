/*
 * Checks Result and the OS error helpers: fail builds an error, QF_TRY and QF_TRY_VOID return an
 * inner failure from the enclosing function at once, and an OS code renders as the system message
 * followed by "(os error N)".
 */
#include "common/os_error.hpp"
#include "common/result.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace qf {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("not positive: " + std::to_string(v));
    return v;
}

Result<std::string> describe(int v) {
    // On an error describe returns here, before its text is built.
    QF_TRY(int x, parse_positive(v));
    return "value " + std::to_string(x);
}

Result<void> check(int v) {
    QF_TRY_VOID(parse_positive(v));
    return {};
}

TEST(Result, ValueErrorAndPropagation) {
    EXPECT_EQ(*describe(3), "value 3");
    EXPECT_EQ(describe(-1).error(), "not positive: -1");
    EXPECT_TRUE(check(1).ok());
    EXPECT_EQ(check(0).error(), "not positive: 0");
    Result<std::string> s = std::string("text");  // a string value is a value, never an error
    EXPECT_TRUE(s.ok());
}

TEST(OsError, TextCarriesCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qf

/*
 * Checks how device_name picks a name: COMPUTERNAME when it is set and is valid UTF-8 (even if
 * empty), else HOSTNAME, else the system host name, else "PC". EnvVar changes one variable for a
 * single case and puts back its earlier state when the case ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

#include "common/device_name.hpp"

namespace qf {
namespace {

// Sets or unsets one variable for the length of a scope.
class EnvVar {
public:
    // The earlier value is saved before anything changes so the destructor can restore it. A null
    // value unsets the variable instead of setting it.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object. Every caller here passes a
    // string literal.
    const char* name_;
    // Left empty when the variable was unset on entry, so the destructor unsets it again rather
    // than setting it to an empty string.
    std::optional<std::string> old_;
};

TEST(DeviceName, EnvironmentFirstThenTheHostName) {
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname truncates it.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // The last case unsets both variables, so the expected value is the machine's real host name,
    // or "PC" only when that name comes back empty.
    struct Case {
        const char* computername;
        const char* hostname;
        std::string expected;
    } cases[] = {
        {"Desk", "other", "Desk"},
        {"", "other", ""},             // empty counts as set
        {nullptr, "box", "box"},
        {"\xff\xfe", "box", "box"},    // not UTF-8: skipped
        {nullptr, nullptr, host[0] ? host : "PC"},
    };
    // Both EnvVars are destroyed at the end of each pass, b before a, so every case starts from
    // the variables as the test found them.
    for (const Case& c : cases) {
        EnvVar a("COMPUTERNAME", c.computername);
        EnvVar b("HOSTNAME", c.hostname);
        EXPECT_EQ(device_name(), c.expected) << (c.computername ? c.computername : "(unset)");
    }
}

}  // namespace
}  // namespace qf

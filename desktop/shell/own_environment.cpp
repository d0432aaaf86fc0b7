/*
 * Keeps, for each variable, the value the user started the program with, taken just before the
 * first setenv of that name, so that restore can put it back or remove the variable.
 */
#include "desktop/shell/own_environment.hpp"

#include <algorithm>
#include <cstdlib>

namespace qf::shell {

void OwnEnvironment::set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    // Only the first set of a name records the user's value; a later set would otherwise record
    // the program's own.
    const bool known = std::any_of(user_.begin(), user_.end(), [&](const UserValue& u) { return u.name == name; });
    if (!known) {
        const char* current = std::getenv(name.c_str());
        user_.push_back({name, current ? std::optional<std::string>(current) : std::nullopt});
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

void OwnEnvironment::restore(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& u : user_) {
        if (u.name != name) continue;
        if (u.value) {
            ::setenv(name.c_str(), u.value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

std::vector<UserValue> OwnEnvironment::user_values() const {
    std::lock_guard lock(mutex_);
    return user_;
}

OwnEnvironment& own_environment() {
    static OwnEnvironment own;
    return own;
}

}  // namespace qf::shell

// The variables the program sets in its own environment for itself (Qt's logging rules, the web
// engine's flags and sandbox switch): the programs it starts for the user (xdg-open, and the file
// manager that one may start) get the environment the user gave the program, with these undone.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qf::shell {

// A variable's value before the program first set it; none when the user had not set it.
struct UserValue {
    std::string name;
    std::optional<std::string> value;
};

// Records what it changes. Safe to use from any thread; the process's environment itself is only
// changed while no other thread reads it (at start-up, before the web engine starts).
class OwnEnvironment {
public:
    // Sets `name` to `value` in this process; the first time, the user's value is kept.
    void set(const std::string& name, const std::string& value);
    // Puts the user's value of `name` back in this process (a name never set stays as it is).
    void restore(const std::string& name);
    // Each name set, with the user's value: a child's environment is this process's with these
    // values put back, and the names without one removed.
    std::vector<UserValue> user_values() const;

private:
    mutable std::mutex mutex_;
    std::vector<UserValue> user_;
};

// The one of the process.
OwnEnvironment& own_environment();

}  // namespace qf::shell

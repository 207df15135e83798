// Test support: sets (or, with nullopt, removes) an environment variable for
// the life of the object, then puts back what was there before.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace korvel::testing {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = getenv(name)) saved_ = old;
        assign(value);
    }
    ~ScopedEnv() { assign(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void assign(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> saved_;
};

}  // namespace korvel::testing

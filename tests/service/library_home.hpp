// A private home folder for tests that make course folders, so the managed library lands in a
// temporary "Videos" folder instead of the user's own.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "common/platform.hpp"
#include "support/support.hpp"

namespace dz::test {

// Sets (or with nothing, unsets) an environment variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), old_(common::env(name)) {
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::optional<std::string>& value) {
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

class LibraryHome {
public:
    const TempDir home;
    fs::path library() const { return home / "Videos" / "Dravik Zudev"; }

private:
    ScopedEnv home_env_{"HOME", home.str()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
};

}  // namespace dz::test

// A private home folder for tests that make course folders, so the managed library lands in a
// temporary "Videos" folder instead of the user's own.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "common/platform.hpp"
#include "support/support.hpp"

namespace dz::test {

class LibraryHome {
public:
    const TempDir home;
    fs::path library() const { return home / "Videos" / "Dravik Zudev"; }

private:
    ScopedEnv home_env_{"HOME", home.str()};
    ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
};

}  // namespace dz::test

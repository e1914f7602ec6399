// A fresh load of the built Parvex.dll, which lies beside the test executable, for each test.
#pragma once

#include "standin/standin_host.h"

#include <string>

#include <gtest/gtest.h>

namespace session {

// Registered as the host does it at start-up, or not at all; either way with an empty call log.
inline testing::AssertionResult LoadParvex(standin::Plugin& plugin, bool registered = true) {
    standin::ClearCalls();
    const std::string path = standin::PathBesideExecutable("Parvex.dll");
    std::string error;
    const bool loaded = registered ? standin::LoadRegisteredPlugin(path, plugin, error)
                                   : standin::LoadPlugin(path, plugin, error);
    if (!loaded) {
        return testing::AssertionFailure() << error;
    }
    return testing::AssertionSuccess();
}

} // namespace session

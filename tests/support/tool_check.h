// An outside tool's output for a test: the test fails with the tool's own
// words when the tool does not succeed.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/support/tool_run.h"

namespace toolrun {

// The standard output of a command that must succeed.
inline std::string Output(const std::string& command) {
    Result r = Run(command);
    if (r.status != 0) {
        ADD_FAILURE() << "'" << command << "' exited with " << r.status << ":\n" << r.err;
    }
    return r.out;
}

}  // namespace toolrun

// Runs an outside tool (tshark, python3) through the shell and keeps all it
// said: standard output, standard error and the exit status. A check that
// reads a tool's output must also see the tool fail: tshark given a field or
// display filter it does not know prints nothing on standard output, and
// "no line is malformed" then holds for no frame at all. No test framework
// here: qvosim runs tshark through it too (tool_check.h fails a test).
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace toolrun {

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status; -1 when the tool did not run or exit
};

// The command runs through /bin/sh with its standard error kept in a file of
// its own (the command must not redirect standard error itself).
inline Result Run(const std::string& command) {
    static std::atomic<unsigned> serial{0};
    const std::filesystem::path errPath =
        std::filesystem::temp_directory_path() /
        ("qvo_tool_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".err");
    Result r;
    if (FILE* p = popen((command + " 2>'" + errPath.string() + "'").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
        const int waited = pclose(p);
        if (waited != -1 && WIFEXITED(waited)) r.status = WEXITSTATUS(waited);
    }
    std::ifstream err(errPath);
    std::ostringstream text;
    text << err.rdbuf();
    r.err = text.str();
    std::error_code ignored;
    std::filesystem::remove(errPath, ignored);
    return r;
}

}  // namespace toolrun

// Reads a capture back through tshark in a test: one line per frame with
// the fields asked for (and the malformed-frame mark last), or none when
// tshark is absent. tshark failing (a field, filter or option it does not
// know) fails the test with what tshark said: its output alone would then
// be empty, and "no frame is malformed" would hold for no frame at all.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "tests/support/tshark_capture.h"

namespace tsharkcheck {

// tshark's output over the capture with the options (the capture file is
// given first); none when tshark is absent.
inline std::optional<std::string> OnCapture(const sim::Air& air, const std::string& tag,
                                            const std::string& options) {
    auto r = RunOnCapture(air, tag, options);
    if (!r.has_value()) return std::nullopt;
    if (r->status != 0) {
        ADD_FAILURE() << "tshark " << options << " exited with " << r->status << ": " << r->err;
    }
    return std::move(r->out);
}

// The fields of one line Fields gave, in the order asked (the malformed
// mark last).
inline std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ',') {
            out.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

inline std::optional<std::vector<std::string>> Fields(const sim::Air& air, const std::string& tag,
                                                      const std::vector<std::string>& fields) {
    std::string options = "-T fields -E separator=,";
    for (const auto& f : fields) options += " -e " + f;
    const auto out = OnCapture(air, tag, options + " -e _ws.malformed");
    if (!out.has_value()) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// DecryptCapture, failing the test when tshark fails.
inline std::optional<DecryptReport> Decrypt(const sim::Air& air, const std::string& tag,
                                            const std::string& keyType, const std::string& key) {
    auto r = DecryptCapture(air, tag, keyType, key);
    if (r.has_value() && !r->toolError.empty()) ADD_FAILURE() << r->toolError;
    return r;
}

}  // namespace tsharkcheck

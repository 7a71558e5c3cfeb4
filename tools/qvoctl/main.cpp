// qvoctl: sends one private request to the control device of an adapter
// that it runs in the simulator for the purpose (the same path a scenario's
// `ctl` line takes inside qvosim), and prints the answer on the timeline.
//
//   qvoctl [--chip NAME] REQUEST [ARGUMENTS...]
//   qvoctl help
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/qvoctl/qvoctl.h"
#include "tools/qvosim/runner.h"
#include "tools/qvosim/scenario.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: qvoctl [--chip NAME] REQUEST [ARGUMENTS...] | qvoctl help\n\n%s",
                 qvoctl::Help().c_str());
    return 2;
}

// Scenario words are quoted, with \" and \\ inside.
std::string Quoted(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    std::string chip = "heron";
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--chip" && i + 1 < argc && words.empty()) {
            chip = argv[++i];
        } else if (arg == "help" || arg == "--help" || arg == "-h") {
            std::printf("%s", qvoctl::Help().c_str());
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return Usage();
    // The chip goes into the scenario text as one word: letters and digits.
    for (char c : chip) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return Usage();
    }
    std::string error;
    if (!qvoctl::Parse(words, &error)) {
        std::fprintf(stderr, "qvoctl: %s\n", error.c_str());
        return 2;
    }
    std::string text = "open " + chip + "\nctl";
    for (const std::string& w : words) text += " " + Quoted(w);
    text += "\nclose\n";
    const qvosim::ParseResult parsed = qvosim::ParseScenario(text);
    if (!parsed.Ok()) {
        for (const auto& e : parsed.errors) {
            std::fprintf(stderr, "%s\n", qvosim::FormatScenarioError("qvoctl", e).c_str());
        }
        return 2;
    }
    qvosim::Timeline timeline(stdout);
    const qvosim::RunResult result = qvosim::RunScenario(parsed.scenario, {}, timeline);
    // Carried out only when the driver completed the request with success
    // and the adapter ran clean.
    return result.Ok() && result.ctlRan && result.lastCtlStatus == STATUS_SUCCESS ? 0 : 1;
}

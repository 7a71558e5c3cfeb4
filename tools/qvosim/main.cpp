// The scenario runner: reads a scenario file (scenarios/*.scn), plays the OS
// and the radio world around the driver on simulated adapters, prints the
// timeline of what happened and exits non-zero when a step or a check
// failed or something was left behind at a close.
//
//   qvosim [scenario.scn] [--timeline FILE] [--capture FILE] [--airtime] [--quiet]
//
// Without a file it runs the default scenario. --airtime gives each frame
// its time on the air (and a shared radio its stays), so traffic steps take
// the time their links allow.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/qvosim/runner.h"
#include "tools/qvosim/scenario.h"
#include "tools/qvosim/timeline.h"
#include "qvo_paths.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: qvosim [scenario.scn] [--timeline FILE] [--capture FILE] [--airtime] "
                 "[--quiet]\n");
    return 2;
}

// The file, or none when it cannot be read or is larger than a scenario may be.
bool ReadScenario(const std::string& path, std::string* text) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 &&
           text->size() <= qvosim::kMaxScenarioBytes) {
        text->append(buf, n);
    }
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = std::string(QVO_SCENARIO_DIR) + "/default.scn";
    std::string timelinePath;
    qvosim::RunOptions options;
    bool quiet = false;
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--timeline" || arg == "--capture") && i + 1 < argc) {
            (arg == "--timeline" ? timelinePath : options.capturePath) = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--airtime") {
            options.airtime = true;
        } else if (!arg.empty() && arg[0] != '-' && !haveFile) {
            path = arg;
            haveFile = true;
        } else {
            return Usage();
        }
    }
    std::string text;
    if (!ReadScenario(path, &text)) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return 2;
    }
    const qvosim::ParseResult parsed = qvosim::ParseScenario(text);
    if (!parsed.Ok()) {
        for (const auto& e : parsed.errors) {
            std::fprintf(stderr, "%s\n", qvosim::FormatScenarioError(path, e).c_str());
        }
        return 2;
    }
    std::printf("scenario %s\n", path.c_str());
    qvosim::Timeline timeline(quiet ? nullptr : stdout);
    const qvosim::RunResult result = qvosim::RunScenario(parsed.scenario, options, timeline);
    if (!timelinePath.empty() && !timeline.WriteFile(timelinePath)) {
        std::fprintf(stderr, "%s: the timeline could not be written\n", timelinePath.c_str());
    }
    std::printf("%u adapters, checks: %u passed, %u failed, %u skipped; steps failed: %u; %s\n",
                result.sessions, result.checksPassed, result.checksFailed, result.checksSkipped,
                result.stepsFailed,
                result.leaked ? "SOMETHING WAS LEFT AT A CLOSE" : "nothing left at a close");
    if (!result.Ok()) {
        std::printf("FAILED: %s\n", result.firstFailure.c_str());
        return 1;
    }
    std::printf("clean\n");
    return 0;
}

// Reads a capture back through tshark: one line per frame with the fields
// asked for (and the malformed-frame mark last), or none when tshark is
// absent. The capture file lives in the temporary directory for the call.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/air/air.h"

namespace tsharkcheck {

inline bool Available() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

inline std::optional<std::vector<std::string>> Fields(const sim::Air& air, const std::string& tag,
                                                      const std::vector<std::string>& fields) {
    if (!Available()) return std::nullopt;
    const std::filesystem::path pcap = std::filesystem::temp_directory_path() /
                                       ("qvo_" + tag + "_" + std::to_string(::getpid()) + ".pcap");
    if (!air.WritePcap(pcap.string())) return std::vector<std::string>{};
    std::string cmd = "tshark -n -r '" + pcap.string() + "' -T fields -E separator=,";
    for (const auto& f : fields) cmd += " -e " + f;
    cmd += " -e _ws.malformed 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(pcap);
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace tsharkcheck

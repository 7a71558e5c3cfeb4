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

// tshark's output over the capture with the options (the capture file is
// given first); none when tshark is absent or the capture cannot be
// written.
inline std::optional<std::string> OnCapture(const sim::Air& air, const std::string& tag,
                                            const std::string& options) {
    if (!Available()) return std::nullopt;
    const std::filesystem::path pcap = std::filesystem::temp_directory_path() /
                                       ("qvo_" + tag + "_" + std::to_string(::getpid()) + ".pcap");
    if (!air.WritePcap(pcap.string())) return std::string{};
    const std::string cmd = "tshark -n -r '" + pcap.string() + "' " + options + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(pcap);
    return out;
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

}  // namespace tsharkcheck

namespace tsharkcheck {

// What tshark made of a capture given a key: protected data frames it
// decrypted (their LLC header read) and those it could not, malformed
// frames, EAPOL frames, and the payload bytes of each decrypted frame.
struct DecryptReport {
    size_t frames = 0;
    size_t protectedData = 0;
    size_t decrypted = 0;
    size_t undecryptable = 0;
    size_t malformed = 0;
    size_t eapol = 0;
    std::vector<std::string> payloads;  // hex, in capture order
};

// keyType "wpa-pwd" (key "passphrase:SSID"), "wpa-psk" (the PMK in hex) or
// "tk" (a temporal key in hex). None when tshark is absent.
inline std::optional<DecryptReport> Decrypt(const sim::Air& air, const std::string& tag,
                                            const std::string& keyType, const std::string& key) {
    const auto captured =
        OnCapture(air, tag,
                  "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"" + keyType + "\",\"" +
                      key +
                      "\"' -T fields -E separator=/t -e wlan.fc.type -e wlan.fc.protected"
                      " -e llc.type -e eapol.type -e data.data -e _ws.malformed");
    if (!captured.has_value()) return std::nullopt;
    const std::string& out = *captured;
    DecryptReport r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream cols(line);
        std::string col;
        while (std::getline(cols, col, '\t')) f.push_back(col);
        f.resize(6);
        ++r.frames;
        if (!f[5].empty()) ++r.malformed;
        if (!f[3].empty()) ++r.eapol;
        const bool isProtected = f[1] == "1" || f[1] == "True";
        if (f[0] != "2" || !isProtected) continue;
        ++r.protectedData;
        if (f[2].empty()) {
            ++r.undecryptable;
        } else {
            ++r.decrypted;
            if (f[3].empty()) r.payloads.push_back(f[4]);
        }
    }
    return r;
}

}  // namespace tsharkcheck

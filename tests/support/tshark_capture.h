// Runs tshark over a capture of the air, without a test framework (qvosim's
// `expect capture-decrypts` uses it; tests use tshark_check.h, which fails
// the test when tshark does). The capture file lives in the temporary
// directory for the call.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "tests/support/tool_run.h"

namespace tsharkcheck {

inline bool Available() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// tshark run over the capture with the options (the capture file is given
// first): its output, error text and exit status; none when tshark is
// absent. A capture that cannot be written is a failed run.
inline std::optional<toolrun::Result> RunOnCapture(const sim::Air& air, const std::string& tag,
                                                   const std::string& options) {
    if (!Available()) return std::nullopt;
    const std::filesystem::path pcap = std::filesystem::temp_directory_path() /
                                       ("qvo_" + tag + "_" + std::to_string(::getpid()) + ".pcap");
    if (!air.WritePcap(pcap.string())) {
        toolrun::Result r;
        r.err = "the capture could not be written to " + pcap.string();
        return r;
    }
    toolrun::Result r = toolrun::Run("tshark -n -r '" + pcap.string() + "' " + options);
    std::filesystem::remove(pcap);
    return r;
}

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
    std::string toolError;              // what tshark said when it failed; empty when it ran
};

// keyType "wpa-pwd" (key "passphrase:SSID"), "wpa-psk" (the PMK in hex) or
// "tk" (a temporal key in hex). None when tshark is absent.
inline std::optional<DecryptReport> DecryptCapture(const sim::Air& air, const std::string& tag,
                                                   const std::string& keyType,
                                                   const std::string& key) {
    const auto captured =
        RunOnCapture(air, tag,
                     "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"" + keyType + "\",\"" +
                         key +
                         "\"' -T fields -E separator=/t -e wlan.fc.type -e wlan.fc.protected"
                         " -e llc.type -e eapol.type -e data.data -e _ws.malformed");
    if (!captured.has_value()) return std::nullopt;
    DecryptReport r;
    if (captured->status != 0) {
        r.toolError = "tshark exited with " + std::to_string(captured->status) + ": " +
                      captured->err;
    }
    std::istringstream in(captured->out);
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

// Power-limit files for the tests: the text files of tests/data/pwrlimit,
// their enciphered copies made by the openssl command line (an encoder
// independent of the driver), and files written into the drivers directory.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/kernel/files.h"
#include "qvo_paths.h"

namespace pwrlimit {

inline std::string ReadData(const std::string& name) {
    std::ifstream in(std::string(QVO_TEST_DATA_DIR) + "/pwrlimit/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool HaveOpenssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

inline std::string RunText(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

inline std::vector<uint8_t> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The AES-128 key of the build's pass phrase: the first 16 bytes of its
// SHA-1 digest, as hex, computed by openssl.
inline std::string KeyHex() {
    const std::string out =
        RunText("printf %s '" QVO_PWRLIMIT_PASSPHRASE "' | openssl dgst -sha1 -r");
    return out.size() >= 32 ? out.substr(0, 32) : std::string();
}

// The enciphered form of a body: openssl enc over whole blocks, no padding,
// zero IV (CBC unless another cipher is named). Nothing when openssl failed.
inline std::optional<std::vector<uint8_t>> Encipher(const std::string& body,
                                                    const char* cipher = "aes-128-cbc") {
    const std::string key = KeyHex();
    if (key.size() != 32) return std::nullopt;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("qvo-pwrlimit-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<uintptr_t>(&body)));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "plain", std::ios::binary) << body;
    }
    const bool ecb = std::string(cipher).find("ecb") != std::string::npos;
    const std::string command = std::string("openssl enc -e -") + cipher + " -nopad -K " + key +
                                (ecb ? "" : " -iv 00000000000000000000000000000000") + " -in " +
                                (dir / "plain").string() + " -out " + (dir / "enc").string() +
                                " 2>/dev/null";
    std::optional<std::vector<uint8_t>> out;
    if (std::system(command.c_str()) == 0) out = ReadAll(dir / "enc");
    std::filesystem::remove_all(dir);
    return out;
}

// The body an enciphered file holds: the marker block, 32 bytes that are
// skipped, the text, spaces up to a whole block.
inline std::string EncipheredBody(const std::string& text,
                                  const std::string& marker = QVO_PWRLIMIT_MARKER) {
    std::string body = marker + std::string(32, '#') + text;
    while (body.size() % 16 != 0) body.push_back(' ');
    return body;
}

inline void WriteDriverFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(os::FileSandboxRoot() / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void WriteDriverFile(const std::string& name, const std::string& text) {
    WriteDriverFile(name, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace pwrlimit

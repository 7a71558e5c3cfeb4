// qvoctl: the command-line client of the adapter's private control device.
// A request is a name and its arguments ("read-reg 0x820c0094"); the tool
// builds the private request, sends it through the stand-in's device path
// as an administrator (or the caller it is given) and turns the answer into
// one line of text. `raw` sends any code with any buffer.
//
// The words come from a command line or a scenario file: outside input,
// parsed with bounds (numbers in range, at most kMaxRawBytes of raw data).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/kernel/io.h"

namespace qvoctl {

inline constexpr uint32_t kMaxRawBytes = 4096;

// A request ready to send.
struct Request {
    std::string name;
    uint32_t code = 0;
    std::vector<uint8_t> buffer;  // parameters in, answer out
    std::vector<std::string> words;  // as given, the name first
};

// Where monitor-mode captures are written: one fixed directory (a
// directory under the system's temporary directory unless the program
// sets another); a capture's file is NAME.pcap there, with NAME checked.
void SetCaptureDirectory(const std::filesystem::path& directory);
std::filesystem::path CaptureDirectory();

// Parses the words; on failure returns nothing and sets *error.
std::optional<Request> Parse(const std::vector<std::string>& words, std::string* error);

// Sends the request and describes the answer. While the driver's dispatch
// waits (for the firmware, the clock or a parked request's completion),
// `idle` is called between looks (the scenario runner moves its clock
// there); without it the call waits for the completion. *status, when
// given, receives the request's completion status (the open's failure when
// the device did not open).
std::string Send(const Request& request, const os::CallerToken& caller,
                 const std::function<void()>& idle = {}, NTSTATUS* status = nullptr);

// Parse and Send; a parse failure gives "error: ..." and
// STATUS_INVALID_PARAMETER.
std::string Run(const std::vector<std::string>& words,
                const os::CallerToken& caller = os::CallerToken::Administrator(),
                const std::function<void()>& idle = {}, NTSTATUS* status = nullptr);

// The status's name as help and the timeline give it ("success",
// "invalid-parameter", ...); a hex number for one without a name.
std::string StatusWord(NTSTATUS status);
// Reads a status word: a name of StatusWord, "failure" (any status but
// success: *any set) or a hex number.
bool ParseStatusWord(const std::string& word, NTSTATUS* status, bool* anyFailure);

// Every request the tool can send, one per line with its arguments.
std::string Help();

}  // namespace qvoctl

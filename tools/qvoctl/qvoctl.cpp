/*
 * Turns command words into one private request for the adapter's control device, sends it and
 * renders the answer as text. Run chains the two halves: Parse fills a code and buffer from
 * tables, then Send submits them and picks a text form by the request's name. The submit can run
 * on its own thread while the caller's idle callback moves the clock. One process-wide capture
 * session links separate calls: sniffer-start opens it before its request goes out, and a
 * successful sniffer-stop writes it to a file and closes it.
 */
#include "tools/qvoctl/qvoctl.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "os/kernel/thread.h"
#include "os/kernel/trace.h"

namespace qvoctl {

namespace {

constexpr uint32_t kIoctl = 0x00170002;  // the device's one control code
// The trace provider, flag and level the driver's capture goes out under.
constexpr uint32_t kCaptureProvider = 1;
constexpr uint32_t kCaptureFlag = 0x1;
constexpr uint32_t kCaptureLevel = 4;

// The text form of a successful answer. Table rows carry their own; Send assigns one by name to
// the requests with builders. A new value needs a case in Send's switch, or the answer prints as
// its status alone.
enum class Show : uint8_t {
    Status, Register, Bytes, D3, Text, TxStat, Efuse, Go, Country, Named, Scan, Sniffer, Mac,
    Wfrf, BtVersion, BtPower, TxHang
};

// One row describes a request completely: Parse walks layout and offsets in step, argument i being
// stored as layout[i] says at offsets[i]. A row without arguments may have null offsets because
// that loop does not run.
struct Entry {
    const char* name;
    const char* arguments;
    const char* what;
    uint32_t code;
    uint32_t size;       // buffer bytes
    uint8_t argc;        // numeric arguments, each a u32 (or a byte, see bytes)
    const char* layout;  // per argument: 'w' u32 at the next word, 'b' a byte
    const uint8_t* offsets;
    Show show;
};

// Byte offsets into the request buffer, in command-line order. An array needs at least as many
// entries as the argc of the rows using it; d3cold-set, for example, puts its two bytes at 4 and
// 6.
constexpr uint8_t kAt0[] = {0};
constexpr uint8_t kAt04[] = {0, 4};
constexpr uint8_t kAt456[] = {4, 6};
constexpr uint8_t kAt0to6[] = {0, 1, 2, 3, 4, 5, 6};
constexpr uint8_t kAt1to4[] = {1, 2, 3, 4};
constexpr uint8_t kAt4[] = {4};
constexpr uint8_t kAtIcs[] = {0, 1, 4};
constexpr uint8_t kAtBfProfile[] = {0, 1, 2, 6};
constexpr uint8_t kAtWords10[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36};

// Parse stores arguments without checking the buffer size, so each one must end within its row's
// size: the tenth word of fixed-rate starts at 36 and ends exactly at 40. Rows may share a code,
// as efuse-read and efuse-free do; Parse then sets an operation byte to tell them apart.
constexpr Entry kRequests[] = {
    {"read-reg", "ADDRESS", "reads a chip register (through the firmware above the window)",
     0xFFFCF001, 8, 1, "w", kAt0, Show::Register},
    {"write-reg", "ADDRESS VALUE", "writes a chip register", 0xFFFCF002, 8, 2, "ww", kAt04,
     Show::Status},
    {"io-mode", "MODE", "register access mode (1: every access direct)", 0xFFFCF128, 4, 1, "w",
     kAt0, Show::Status},
    {"refresh-sta", "WLAN-INDEX", "asks the firmware for a station's statistics", 0xFFFCF005, 1,
     1, "b", kAt0, Show::Status},
    {"coex-info", "", "coexistence record from the firmware", 0xFFFCF003, 464, 0, "", nullptr,
     Show::Bytes},
    {"chip-config", "", "chip configuration answer from the firmware", 0xFFFCF013, 328, 0, "",
     nullptr, Show::Bytes},
    {"wait-answer", "", "waits for the next firmware answer", 0xFFFCF100, 20, 0, "", nullptr,
     Show::Bytes},
    {"gen-switch-check", "", "PCIe link-generation switch check", 0xFFFCF116, 8, 0, "", nullptr,
     Show::Bytes},
    {"recovery-test", "ACTION", "recovery test 0-4 (3: Wi-Fi subsystem reset)", 0xFFFCFA00, 4, 1,
     "w", kAt0, Show::Status},
    {"d3cold-get", "", "platform D3cold configuration", 0xFFFCF021, 24, 0, "", nullptr, Show::D3},
    {"d3cold-set", "ENABLE VALUE", "D3cold override", 0xFFFCF022, 8, 2, "bb", kAt456,
     Show::Status},
    {"bt-l04-state", "STATE", "Bluetooth L0.4 recover state word", 0xFFFCF12C, 4, 1, "w", kAt0,
     Show::Status},
    {"bt-l04-recovery", "", "asks for a Bluetooth L0.4 recovery", 0xFFFCF12D, 0, 0, "", nullptr,
     Show::Status},
    {"test-byte", "VALUE", "stores the test byte (registry TestYBFlag)", 0xFFFCF12A, 4, 1, "b",
     kAt0, Show::Status},
    {"teardown-test", "VALUE", "asks the OS to reset the adapter (firmware stalled)", 0xFFFCF12B,
     4, 1, "b", kAt0, Show::Status},
    {"tx-stat", "", "transmit statistics since the previous call", 0xFFFCF00A, 72, 0, "", nullptr,
     Show::TxStat},
    {"sta-stat", "", "station status report (text)", 0xFFFCF006, 4096, 0, "", nullptr, Show::Text},
    {"wfd-info", "", "Wi-Fi Direct status (text)", 0xFFFCF102, 2048, 0, "", nullptr, Show::Text},
    {"link-record", "", "port 0's link record", 0xFFFCFC00, 96, 0, "", nullptr, Show::Bytes},
    {"txrate-record", "", "port 0's transmit-rate record", 0xFFFCFC02, 64, 0, "", nullptr,
     Show::Bytes},
    {"ser-mode", "MODE", "system-error-recovery test mode", 0xFFFCF103, 4, 1, "w", kAt0,
     Show::Status},
    {"mbo", "OP B1 B2 B3 B4 B5 B6", "MBO settings (4: notify the AP B1..B6)", 0x0FFFC206, 7, 7,
     "bbbbbbb", kAt0to6, Show::Status},
    {"csi", "MODE INDEX A B", "channel-state capture control", 0xFFFCF125, 5, 4, "bbbb", kAt1to4,
     Show::Status},
    {"bf-profile", "ACTION B1 B2 B6",
     "beam-forming profile command (5 reads a tag, 7 the report)", 0xFFFCF112, 68, 4, "bbbb",
     kAtBfProfile, Show::Status},
    {"bf-report", "", "last beam-forming report (text)", 0xFFFCF113, 1024, 0, "", nullptr,
     Show::Text},
    {"bf-tag", "", "last beam-forming profile tag (text)", 0xFFFCF114, 2048, 0, "", nullptr,
     Show::Text},
    {"cfg-read", "OFFSET", "reads a PCI configuration dword", 0xFFFCF00B, 8, 1, "w", kAt0,
     Show::Register},
    {"cfg-write", "OFFSET VALUE", "writes a PCI configuration dword", 0xFFFCF00C, 8, 2, "ww",
     kAt04, Show::Status},
    {"efuse-read", "ADDRESS", "reads the efuse block of an address", 0xFFFCF01E, 32, 1, "w",
     kAt4, Show::Efuse},
    {"efuse-free", "", "efuse free-block count", 0xFFFCF01E, 32, 0, "", nullptr, Show::Efuse},
    {"fw-version", "", "RAM image trailer, ROM and Bluetooth patch headers", 0xFFFCF007, 100, 0,
     "", nullptr, Show::Bytes},
    {"radio", "ON", "radio switch (0 off, 1 on)", 0xFFFCF00E, 4, 1, "b", kAt0, Show::Status},
    {"pcie-pm", "ACTION VALUE", "PCIe power-management control", 0xFFFCF00D, 8, 2, "ww", kAt04,
     Show::Status},
    {"fixed-rate", "EN MODE BW MCS NSS SGI PRE STBC LDPC FLAG",
     "port 0's fixed transmit rate (ten fields)", 0xFFFCF00F, 40, 10, "wwwwwwwwww", kAtWords10,
     Show::Status},
    {"go-channel", "", "the group owner's operating channel", 0xFFFCF11A, 16, 0, "", nullptr,
     Show::Go},
    {"country", "", "the adapter's country", 0xFFFCF014, 772, 0, "", nullptr, Show::Country},
    {"sniffer-status", "", "monitor-mode frame counts", 0xFFFCF01C, 28, 0, "", nullptr,
     Show::Sniffer},
    {"tx-hang", "", "the data path's two transmit-hang counters", 0xFFFCF018, 8, 0, "", nullptr,
     Show::TxHang},
    {"mac-address", "", "port 0's MAC address", 0xFFFCF105, 8, 0, "", nullptr, Show::Mac},
    {"lp-nonms", "VALUE", "low-power support setting for the next start", 0xFFFCF107, 4, 1, "w",
     kAt0, Show::Status},
    {"wfrf", "", "the Wi-Fi bands reported to the platform", 0xFFFCF201, 216, 0, "", nullptr,
     Show::Wfrf},
    {"wfrf-clear", "", "withdraws the bands this tool added", 0xFFFCF200, 216, 0, "", nullptr,
     Show::Wfrf},
    {"acpi-table", "OP", "reads a platform power table (0-9)", 0xFFFCF017, 368, 1, "w", kAt0,
     Show::Bytes},
    {"acpi-gain", "OP", "reads the antenna-gain table (0 or 1)", 0xFFFCF126, 35, 1, "w", kAt0,
     Show::Bytes},
    {"bt-fw-version", "", "the Bluetooth firmware version", 0x0FFFC20D, 255, 0, "", nullptr,
     Show::BtVersion},
    {"bt-power-table", "", "the Bluetooth power table", 0x0FFFC210, 104, 0, "", nullptr,
     Show::BtPower},
    {"ics", "TYPE ENABLE KIND", "in-chip sniffer capture control", 0xFFFCF104, 80, 3, "bbb",
     kAtIcs, Show::Status},
    {"dump-hif", "", "traces the chip's DMA, packet-buffer and queue state", 0x0FFFC203, 0, 0, "",
     nullptr, Show::Status},
    {"dump-lowpower", "", "traces the chip's low-power state", 0xFFFCF01D, 0, 0, "", nullptr,
     Show::Status},
};

// Requests whose buffers do not follow the simple layout above: the
// builder fills the buffer from the words after the name.
struct Built {
    // Parse calls build with exactly argc words and a zeroed buffer of size bytes, so builders
    // index both without checks of their own. A builder that returns false must have set the error
    // text.
    const char* name;
    const char* arguments;
    const char* what;
    uint32_t code;
    uint32_t size;
    uint8_t argc;
    bool (*build)(const std::vector<std::string>& args, std::vector<uint8_t>& buffer,
                  std::string* error);
};

// Declared early because the builders use it and the table of builders needs them defined first.
bool Number(const std::string& word, uint64_t max, uint64_t* out);

bool BuildEfuseWrite(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                     std::string* error) {
    uint64_t address = 0;
    uint64_t value = 0;
    if (!Number(a[0], 0xFFFFFFFF, &address) || !Number(a[1], 0xFF, &value)) {
        *error = "efuse-write ADDRESS BYTE: a 32-bit address and a byte";
        return false;
    }
    // Operation byte of the efuse record: 1 writes, 2 asks for the free count, and efuse-read
    // leaves it 0.
    b[0] = 1;
    const uint32_t v = static_cast<uint32_t>(address);
    std::memcpy(b.data() + 4, &v, 4);
    // The data area is a 16-byte block starting at byte 12, and the low four address bits select
    // the place in it: address 0x123 puts the value in byte 15.
    b[12 + (address & 0xF)] = static_cast<uint8_t>(value);
    return true;
}

// Two capital letters into bytes 4 and 5 of the country record, with the
// operation in word 0.
bool CountryLetters(const std::string& word, std::vector<uint8_t>& b, std::string* error) {
    // The size is tested first, so the two index reads are within the word. Lower case is refused,
    // not converted.
    if (word.size() != 2 || word[0] < 'A' || word[0] > 'Z' || word[1] < 'A' || word[1] > 'Z') {
        *error = "a country is two capital letters";
        return false;
    }
    b[4] = static_cast<uint8_t>(word[0]);
    b[5] = static_cast<uint8_t>(word[1]);
    return true;
}

bool BuildCountrySet(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                     std::string* error) {
    // Operation 2 sets the country. The plain country request shares the code and leaves this byte
    // 0, and country-permit uses 4.
    b[0] = 2;
    return CountryLetters(a[0], b, error);
}

bool BuildCountryPermit(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                        std::string* error) {
    uint64_t value = 0;
    if (!Number(a[0], 0xFF, &value)) {
        *error = "country-permit VALUE: a byte";
        return false;
    }
    b[0] = 4;
    b[530] = static_cast<uint8_t>(value);
    return true;
}

// A setting's name (at most 51 characters, printable) after the value word.
bool SettingName(const std::string& name, std::vector<uint8_t>& b, std::string* error) {
    // The name starts at byte 4 of a 56-byte record, so 51 characters end at byte 54 and the
    // zeroed last byte still terminates it.
    if (name.empty() || name.size() > 51) {
        *error = "a setting name of 1 to 51 characters";
        return false;
    }
    // The lower bound 0x21 also shuts out the space.
    for (char c : name) {
        if (c < 0x21 || c > 0x7E) {
            *error = "a setting name of printable characters";
            return false;
        }
    }
    std::memcpy(b.data() + 4, name.data(), name.size());
    return true;
}

bool BuildSet(const std::vector<std::string>& a, std::vector<uint8_t>& b, std::string* error) {
    uint64_t value = 0;
    if (!Number(a[1], 0xFFFFFFFF, &value)) {
        *error = "set NAME VALUE: a 32-bit value";
        return false;
    }
    // The record holds the value before the name, the reverse of the command line, hence a[1] here
    // and a[0] for the name.
    const uint32_t v = static_cast<uint32_t>(value);
    std::memcpy(b.data(), &v, 4);
    return SettingName(a[0], b, error);
}

bool BuildGet(const std::vector<std::string>& a, std::vector<uint8_t>& b, std::string* error) {
    return SettingName(a[0], b, error);
}

// The SSID of a scan query (1 to 32 bytes) at offset 4 of its record.
bool QuerySsid(const std::string& ssid, std::vector<uint8_t>& b, std::string* error) {
    // 32 bytes from offset 4 end just before 36, where scan-table stores its BSSID; a longer name
    // would run into it.
    if (ssid.empty() || ssid.size() > 32) {
        *error = "an SSID of 1 to 32 characters";
        return false;
    }
    std::memcpy(b.data() + 4, ssid.data(), ssid.size());
    return true;
}

bool Mac(const std::string& word, uint8_t* out) {
    // Six pairs of digits and five colons make 17 characters; with that settled, the indexing
    // below stays inside the word.
    if (word.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        if (i < 5 && word[3 * i + 2] != ':') return false;
        uint64_t byte = 0;
        // The prefix makes Number read the pair as hexadecimal. It must consume both characters,
        // so a pair such as "a:" is refused.
        if (!Number("0x" + word.substr(3 * i, 2), 0xFF, &byte)) return false;
        out[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

bool BuildScanQuery(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                    std::string* error) {
    uint64_t band = 0;
    if (!Number(a[1], 3, &band)) {
        *error = "scan-query SSID BAND: band 0 (any), 1, 2 or 3";
        return false;
    }
    // The band goes in the byte after the two runs of ten samples that the answer brings back at
    // 43 and 53.
    b[63] = static_cast<uint8_t>(band);
    return QuerySsid(a[0], b, error);
}

bool BuildScanTable(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                    std::string* error) {
    uint64_t samples = 0;
    // With "any" the six BSSID bytes keep their zeros. Mac writes straight into the buffer and may
    // leave part of an address on failure, which is harmless because Parse then drops the whole
    // request.
    if (!Number(a[1], 0xFF, &samples) || (a[2] != "any" && !Mac(a[2], b.data() + 36))) {
        *error = "scan-table SSID SAMPLES BSSID|any: a sample count and xx:xx:xx:xx:xx:xx";
        return false;
    }
    b[64] = static_cast<uint8_t>(samples);
    return QuerySsid(a[0], b, error);
}

bool BuildSnifferStart(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                       std::string* error) {
    uint64_t band = 0;
    uint64_t channel = 0;
    uint64_t width = 0;
    if (!Number(a[0], 0xFF, &band) || !Number(a[1], 0xFF, &channel) ||
        !Number(a[2], 0xFF, &width)) {
        *error = "sniffer-start BAND CHANNEL WIDTH: three bytes";
        return false;
    }
    // Byte 0 stays 0 for a start; the stop sets it to 1 and sniffer-status to 2, all three under
    // the same code.
    b[5] = static_cast<uint8_t>(band);
    b[8] = static_cast<uint8_t>(channel);
    b[12] = static_cast<uint8_t>(width);
    return true;
}

// A capture name: letters, digits, '-' and '_', at most 64; the file is
// NAME.pcap in the capture directory, never a path the words name.
bool CaptureName(const std::string& name) {
    // Dots and slashes are not in the accepted set, so the name cannot add a directory step when
    // EndCapture joins it to the capture directory.
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// The name is only checked here and never enters the buffer. Send takes it from the request's
// words once the driver has accepted the stop.
bool BuildSnifferStop(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                      std::string* error) {
    if (!CaptureName(a[0])) {
        *error = "sniffer-stop NAME: 1 to 64 letters, digits, '-' or '_' (written as NAME.pcap)";
        return false;
    }
    b[0] = 1;
    return true;
}

bool BuildWfrfAdd(const std::vector<std::string>& a, std::vector<uint8_t>& b,
                  std::string* error) {
    uint64_t start = 0;
    uint64_t end = 0;
    if (!Number(a[0], UINT64_MAX, &start) || !Number(a[1], UINT64_MAX, &end)) {
        *error = "wfrf-add START END: two 64-bit frequencies";
        return false;
    }
    // The range fills bytes 8 to 23. Byte 24 stays 0; wfrf-clear uses the same code and sets that
    // byte to 1 instead.
    std::memcpy(b.data() + 8, &start, 8);
    std::memcpy(b.data() + 16, &end, 8);
    return true;
}

constexpr Built kBuilt[] = {
    {"scan-query", "SSID BAND", "finds the network, ten signal samples", 0xFFFCF016, 68, 2,
     BuildScanQuery},
    {"scan-table", "SSID SAMPLES BSSID|any", "the same, with a sample count and a BSSID",
     0xFFFCF023, 68, 3, BuildScanTable},
    {"sniffer-start", "BAND CHANNEL WIDTH", "monitor mode on a channel (capture in the log)",
     0xFFFCF01C, 28, 3, BuildSnifferStart},
    {"sniffer-stop", "NAME", "ends monitor mode, capture to NAME.pcap in the capture directory",
     0xFFFCF01C, 28, 1, BuildSnifferStop},
    {"wfrf-add", "START END", "reports a Wi-Fi frequency range to the platform", 0xFFFCF200, 216,
     2, BuildWfrfAdd},
    {"country-set", "CC", "changes the country (needs the configured permission)", 0xFFFCF014,
     772, 1, BuildCountrySet},
    {"country-permit", "VALUE", "asks for the country-change permission", 0xFFFCF014, 772, 1,
     BuildCountryPermit},
    {"set", "NAME VALUE", "sets a named setting", 0xFFFCF108, 56, 2, BuildSet},
    {"get", "NAME", "reads a named setting", 0xFFFCF109, 56, 1, BuildGet},
    {"efuse-write", "ADDRESS BYTE", "burns one efuse byte (its block read first)", 0xFFFCF01E, 32,
     2, BuildEfuseWrite},
};

// The capture of a monitor-mode session: the trace session that collects
// the driver's capture messages, from before the start request (the file
// header goes out with it) to the stop.
struct CaptureSession {
    // Guards the consumer and the directory. It is not recursive, so a function that locks it,
    // such as EndCapture, must not be called with it held.
    std::mutex mutex;
    std::unique_ptr<os::TraceBinaryConsumer> consumer;
    std::filesystem::path directory = std::filesystem::temp_directory_path() / "qvoctl-captures";
};
// A function-local static is built once, on first use, even when threads race to it. That is also
// when the default directory is worked out.
CaptureSession& Capture() {
    static CaptureSession session;
    return session;
}

// The capture's frames: pcap records after the 24-byte file header.
size_t CaptureFrames(const std::vector<uint8_t>& bytes) {
    size_t frames = 0;
    // The condition needs a whole 16-byte record header, so trailing bytes shorter than that are
    // not counted, and an empty or header-only capture gives 0.
    for (size_t at = 24; at + 16 <= bytes.size(); ++frames) {
        uint32_t captured = 0;
        // The captured length is the third word of the record header. A first frame of 100 bytes
        // moves at from 24 to 24 + 16 + 100 = 140.
        std::memcpy(&captured, bytes.data() + at + 8, 4);
        at += 16 + static_cast<size_t>(captured);
    }
    return frames;
}

// Collects the session's bytes, ends the session and writes the file, reporting the outcome behind
// the driver's status text. The lock is held throughout, so a new start waits until the file is
// dealt with.
std::string EndCapture(const std::string& name, const std::string& status) {
    CaptureSession& c = Capture();
    std::lock_guard lock(c.mutex);
    if (c.consumer == nullptr) return status + ", no capture running";
    const std::vector<uint8_t> bytes = c.consumer->Concatenated();
    // The session ends before the file is written: a failed write loses the capture, and a second
    // stop finds none running.
    c.consumer.reset();
    std::error_code ec;
    // The error code overload keeps this from throwing. Its result is not examined; if the
    // directory is unusable the stream fails to open and the test of out reports it.
    std::filesystem::create_directories(c.directory, ec);
    const std::filesystem::path path = c.directory / (name + ".pcap");
    // Binary mode keeps the bytes unchanged, and truncation replaces an earlier capture of the
    // same name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) return status + ", capture not written to " + path.string();
    return status + ", capture " + path.string() + " (" + std::to_string(CaptureFrames(bytes)) +
           " frames)";
}

const Built* FindBuilt(const std::string& name) {
    for (const Built& b : kBuilt) {
        if (name == b.name) return &b;
    }
    return nullptr;
}

// Reads a decimal or 0x-prefixed number no larger than max and writes out only on success. There
// is no octal form, so "010" is ten.
bool Number(const std::string& word, uint64_t max, uint64_t* out) {
    const char* first = word.data();
    const char* last = word.data() + word.size();
    int base = 10;
    // from_chars does not accept a prefix itself, so it is stepped over here. A bare "0x" is too
    // short for this branch and fails as decimal, because the x is left over.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        first += 2;
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value, base);
    // Rejects values too large for 64 bits, trailing characters, empty words and values above max.
    // Signs and leading blanks are refused too, as from_chars takes neither for an unsigned value.
    if (ec != std::errc() || end != last || first == last || value > max) return false;
    *out = value;
    return true;
}

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", v);
    return text;
}

struct NamedStatus {
    uint32_t status;
    const char* name;
};
// Used in both directions: StatusName and StatusWord go from code to name, ParseStatusWord back.
// Names must therefore stay distinct after blanks become dashes.
constexpr NamedStatus kStatusNames[] = {
    {0x00000000, "success"},
    {0x80000005, "buffer overflow"},
    {0xC0000001, "unsuccessful"},
    {0xC0000002, "not implemented"},
    {0xC000000D, "invalid parameter"},
    {0xC0000022, "access denied"},
    {0xC0000023, "buffer too small"},
    {0xC0000034, "no such device"},
    {0xC0000056, "device removed"},
    {0xC000009A, "insufficient resources"},
    {0xC00000BB, "not supported"},
    {0xC0000120, "cancelled"},
    {0x00000102, "timeout"},
    {0xC00000B5, "io timeout"},
};

const char* StatusName(NTSTATUS status) {
    for (const NamedStatus& n : kStatusNames) {
        if (n.status == static_cast<uint32_t>(status)) return n.name;
    }
    return "failed";
}

std::string StatusText(NTSTATUS status) {
    return std::string(StatusName(status)) + " (" + Hex32(static_cast<uint32_t>(status)) + ")";
}

// A word that would reach past the end reads as 0, so short answers print zeros where a case does
// not check the size first.
uint32_t WordAt(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

const Entry* Find(const std::string& name) {
    for (const Entry& s : kRequests) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// A request whose dispatch waits on the virtual clock (a firmware answer, a
// command's time-out) would never end if the clock only moved after the
// dispatch returned. With an idle callback the dispatch runs on a system
// thread of its own, and the clock moves whenever that thread waits.
struct Submission {
    // Shared between SubmitWhileIdling and the thread it starts. The pointers are borrowed and the
    // object lives on that function's stack, so the thread must have ended before the function
    // returns.
    os::io::Handle* handle = nullptr;
    const std::vector<uint8_t>* input = nullptr;
    const Request* request = nullptr;
    std::unique_ptr<os::io::Request> sent;
    std::atomic<bool> returned{false};
};

void SubmitThread(void* context) {
    auto* s = static_cast<Submission*>(context);
    s->sent = s->handle->Submit(kIoctl, *s->input, s->request->buffer,
                                static_cast<uint32_t>(s->request->buffer.size()));
    // Set last and with release order: whoever reads true with acquire order also sees the
    // finished sent pointer.
    s->returned.store(true, std::memory_order_release);
}

std::unique_ptr<os::io::Request> SubmitWhileIdling(os::io::Handle& handle,
                                                   const std::vector<uint8_t>& input,
                                                   const Request& request,
                                                   const std::function<void()>& idle) {
    Submission s;
    s.handle = &handle;
    s.input = &input;
    s.request = &request;
    void* threadHandle = nullptr;
    os::ThreadObject* thread = nullptr;
    // Without an idle callback no thread is made at all. If creating one fails, the submit runs on
    // the caller's thread instead, and the clock then does not move during the dispatch.
    if (!idle || os::CreateSystemThread(&threadHandle, SubmitThread, &s) != STATUS_SUCCESS) {
        SubmitThread(&s);
        return std::move(s.sent);
    }
    // The reference is taken while the handle is still open; it keeps the thread object valid for
    // the polling and the final wait after the handle is closed.
    os::ReferenceThreadByHandle(threadHandle, &thread);
    os::CloseHandle(threadHandle);
    for (;;) {
        // Until the dispatch returns or waits for something only the
        // driver's other threads or the clock can give it.
        while (!s.returned.load(std::memory_order_acquire) && !os::ThreadIsWaiting(thread)) {
            std::this_thread::yield();
        }
        // The inner loop also ends when the thread merely waits, so the flag is read again:
        // finished leaves, waiting gets one idle call and another look.
        if (s.returned.load(std::memory_order_acquire)) break;
        idle();
    }
    // The flag is set shortly before the thread exits. Waiting for the exit itself makes sure it
    // no longer touches s when this function returns.
    os::WaitForThread(thread, nullptr);
    os::DereferenceThread(thread);
    return std::move(s.sent);
}

}  // namespace

// Tries raw first, then the builders, then the plain table, so a name in two of them goes to the
// earlier one. Nothing is sent here; a failure returns no request and leaves its reason in error.
std::optional<Request> Parse(const std::vector<std::string>& words, std::string* error) {
    if (words.empty()) {
        *error = "no request named";
        return std::nullopt;
    }
    Request r;
    r.words = words;
    r.name = words[0];
    if (words[0] == "raw") {
        // raw CODE LENGTH [HEX-BYTES]
        uint64_t code = 0;
        uint64_t length = 0;
        // The word count is tested before the words are indexed. The limit on length bounds the
        // allocation below.
        if (words.size() < 3 || words.size() > 4 || !Number(words[1], 0xFFFFFFFF, &code) ||
            !Number(words[2], kMaxRawBytes, &length)) {
            *error = "raw CODE LENGTH [HEX]: a 32-bit code and at most " +
                     std::to_string(kMaxRawBytes) + " bytes";
            return std::nullopt;
        }
        r.code = static_cast<uint32_t>(code);
        r.buffer.assign(length, 0);
        if (words.size() == 4) {
            const std::string& hex = words[3];
            // Fewer bytes than LENGTH are allowed and the rest stays zero: a length of 4 with
            // "0102" gives 01 02 00 00.
            if (hex.size() % 2 != 0 || hex.size() / 2 > length) {
                *error = "raw data: an even number of hex digits within the length";
                return std::nullopt;
            }
            for (size_t i = 0; i < hex.size() / 2; ++i) {
                uint64_t byte = 0;
                if (!Number("0x" + hex.substr(2 * i, 2), 0xFF, &byte)) {
                    *error = "raw data: hex digits only";
                    return std::nullopt;
                }
                r.buffer[i] = static_cast<uint8_t>(byte);
            }
        }
        return r;
    }
    if (const Built* built = FindBuilt(words[0]); built != nullptr) {
        // The name itself is the extra word. The builders rely on this exact count when they index
        // their arguments.
        if (words.size() != 1u + built->argc) {
            *error = std::string(built->name) + " takes: " + built->arguments;
            return std::nullopt;
        }
        r.code = built->code;
        r.buffer.assign(built->size, 0);
        const std::vector<std::string> args(words.begin() + 1, words.end());
        if (!built->build(args, r.buffer, error)) return std::nullopt;
        return r;
    }
    const Entry* entry = Find(words[0]);
    if (entry == nullptr) {
        *error = "unknown request '" + words[0] + "' (help lists them)";
        return std::nullopt;
    }
    if (words.size() != 1u + entry->argc) {
        *error = std::string(entry->name) + " takes: " + entry->arguments;
        return std::nullopt;
    }
    r.code = entry->code;
    r.buffer.assign(entry->size, 0);
    // These three take no arguments, yet share a code with other requests, so their operation byte
    // has to be set here.
    if (r.name == "efuse-free") r.buffer[0] = 2;
    if (r.name == "sniffer-status") r.buffer[0] = 2;
    if (r.name == "wfrf-clear") r.buffer[24] = 1;
    for (uint8_t i = 0; i < entry->argc; ++i) {
        const bool byte = entry->layout[i] == 'b';
        uint64_t value = 0;
        // The limit follows the width of the field, so a value too large for a byte is refused
        // instead of being cut: 256 fails where 255 passes.
        if (!Number(words[1u + i], byte ? 0xFF : 0xFFFFFFFF, &value)) {
            *error = "'" + words[1u + i] + "' is not a " + (byte ? "byte" : "32-bit number");
            return std::nullopt;
        }
        const uint8_t at = entry->offsets[i];
        if (byte) {
            r.buffer[at] = static_cast<uint8_t>(value);
        } else {
            const uint32_t v = static_cast<uint32_t>(value);
            // Copied bytewise because the buffer offers no alignment guarantee for a word at a
            // table offset.
            std::memcpy(r.buffer.data() + at, &v, 4);
        }
    }
    return r;
}

void SetCaptureDirectory(const std::filesystem::path& directory) {
    std::lock_guard lock(Capture().mutex);
    // EndCapture reads the directory when the capture stops, so a change made during a running
    // capture still applies to it.
    Capture().directory = directory;
}

std::filesystem::path CaptureDirectory() {
    std::lock_guard lock(Capture().mutex);
    return Capture().directory;
}

// Sends a parsed request and returns the text of its answer. Status, when given, receives the open
// error or the driver's completion status. Without an idle callback the call simply blocks in
// Wait.
std::string Send(const Request& request, const os::CallerToken& caller,
                 const std::function<void()>& idle, NTSTATUS* status) {
    const bool snifferStart = request.name == "sniffer-start";
    if (snifferStart) {
        std::lock_guard lock(Capture().mutex);
        // The consumer must exist before the driver sees the start, or the capture's file header
        // would be missed. A second start replaces the earlier session together with the bytes it
        // held.
        Capture().consumer = std::make_unique<os::TraceBinaryConsumer>(kCaptureProvider,
                                                                       kCaptureFlag, kCaptureLevel);
    }
    std::unique_ptr<os::io::Handle> handle;
    const NTSTATUS opened = os::io::Handle::Open(u"\\\\.\\QVOWLAN", caller, &handle);
    if (opened != STATUS_SUCCESS) {
        if (status != nullptr) *status = opened;
        return "open: " + StatusText(opened);
    }
    // The private code travels alone as the four-byte input. The arguments go in the request's own
    // buffer, and the answer is later read from the request's output.
    std::vector<uint8_t> input(4);
    std::memcpy(input.data(), &request.code, 4);
    std::unique_ptr<os::io::Request> sent = SubmitWhileIdling(*handle, input, request, idle);
    // The dispatch may have returned with the request still pending, so the clock is kept moving
    // until it completes; the Wait below then has nothing left to wait for.
    if (idle) {
        while (!sent->Done()) idle();
    }
    const os::io::Result result = sent->Wait();
    if (status != nullptr) *status = result.Status;
    // Copied out of the request object so the formatting below can work on a plain vector.
    const std::vector<uint8_t> answer(sent->Output().begin(), sent->Output().end());
    std::string text = StatusText(result.Status);
    // A start the driver refused leaves no session behind, so a later stop reports that no capture
    // is running.
    if (snifferStart && result.Status != STATUS_SUCCESS) {
        std::lock_guard lock(Capture().mutex);
        Capture().consumer.reset();
    }
    // Here Information carries the length the driver asks for, not a count of bytes delivered.
    if (result.Status == STATUS_BUFFER_OVERFLOW) {
        return text + ", needs " + std::to_string(result.Information) + " bytes";
    }
    if (result.Status != STATUS_SUCCESS) return text;
    const Entry* entry = Find(request.name);
    // A raw request is in neither table and keeps the byte dump; the names tested below are the
    // requests with builders.
    Show show = entry != nullptr ? entry->show : Show::Bytes;
    if (request.name == "efuse-write") show = Show::Efuse;
    if (request.name == "country-set" || request.name == "country-permit") show = Show::Status;
    if (request.name == "set") show = Show::Status;
    if (request.name == "get") show = Show::Named;
    if (request.name == "scan-query" || request.name == "scan-table") show = Show::Scan;
    if (request.name == "sniffer-start") show = Show::Status;
    // Reached only on success: a stop the driver refused has returned above and its session goes
    // on collecting. Parse has made sure that the name is there.
    if (request.name == "sniffer-stop") return EndCapture(request.words.at(1), text);
    if (request.name == "wfrf-add") show = Show::Wfrf;
    switch (show) {
        case Show::Status:
            return text;
        case Show::Scan: {
            if (answer.size() < 68) return text;
            char line[64];
            std::snprintf(line, sizeof line, "bssid %02x:%02x:%02x:%02x:%02x:%02x, channel %u,",
                          answer[36], answer[37], answer[38], answer[39], answer[40], answer[41],
                          answer[42]);
            std::string out = line;
            out += " signal";
            // The two sample runs are ten bytes each, at 43 to 52 and 53 to 62. The cap of ten
            // keeps a larger count from reading the second run as part of the first.
            const uint32_t n = request.name == "scan-table" ? std::min<uint32_t>(answer[64], 10) : 10;
            for (uint32_t i = 0; i < n; ++i) {
                // The samples are signed bytes: 0xC4 prints as -60, where the unsigned value would
                // be 196.
                std::snprintf(line, sizeof line, " %d/%d", static_cast<int8_t>(answer[43 + i]),
                              static_cast<int8_t>(answer[53 + i]));
                out += line;
            }
            return out;
        }
        case Show::Sniffer:
            return "sniffer data " + std::to_string(WordAt(answer, 16)) + ", management " +
                   std::to_string(WordAt(answer, 20)) + ", control " +
                   std::to_string(WordAt(answer, 24));
        case Show::TxHang:
            return "transmit hangs " + std::to_string(WordAt(answer, 0)) + " " +
                   std::to_string(WordAt(answer, 4));
        case Show::Mac: {
            if (answer.size() < 6) return text;
            char line[32];
            std::snprintf(line, sizeof line, "%02x:%02x:%02x:%02x:%02x:%02x", answer[0],
                          answer[1], answer[2], answer[3], answer[4], answer[5]);
            return line;
        }
        case Show::Wfrf: {
            if (answer.size() < 216) return text;
            std::string out = "reported " + std::to_string(WordAt(answer, 32)) + ", added " +
                              std::to_string(WordAt(answer, 120));
            // The count comes from the answer, so it is capped at five: the fifth pair starts at
            // 128 + 64 = 192 and ends at 208, inside the 216 bytes checked above.
            const uint32_t added = std::min<uint32_t>(WordAt(answer, 120), 5);
            for (uint32_t i = 0; i < added; ++i) {
                uint64_t start = 0;
                uint64_t end = 0;
                std::memcpy(&start, answer.data() + 128 + 16 * i, 8);
                std::memcpy(&end, answer.data() + 136 + 16 * i, 8);
                out += " " + std::to_string(start) + "-" + std::to_string(end);
            }
            return out;
        }
        case Show::BtVersion: {
            // The value as stored: a registry string is UTF-16, one byte
            // of text and a zero per character here.
            std::string version;
            // A zero second byte after a non-zero first one marks two-byte characters. The loop
            // then steps by two and keeps the low bytes; otherwise it steps by one up to the first
            // zero.
            const bool wide = answer.size() >= 2 && answer[0] != 0 && answer[1] == 0;
            for (size_t i = 0; i < answer.size() && answer[i] != 0; i += wide ? 2 : 1) {
                version += static_cast<char>(answer[i]);
            }
            // Whatever is not printable ASCII becomes a question mark, so stored bytes cannot
            // disturb the timeline output.
            for (char& c : version) {
                if (c < 0x20 || c > 0x7E) c = '?';
            }
            return "bluetooth firmware '" + version + "'";
        }
        case Show::BtPower: {
            if (answer.size() < 104) return text;
            std::string out = "bluetooth power";
            // Thirteen words stand eight bytes apart; the last begins at 96, within the 104 bytes
            // checked above.
            for (size_t i = 0; i < 13; ++i) out += " " + std::to_string(WordAt(answer, 8 * i));
            return out;
        }
        case Show::Register:
            return Hex32(WordAt(answer, 0)) + " = " + Hex32(WordAt(answer, 4));
        case Show::Efuse: {
            if (answer.size() < 32) return text;
            // The operation byte tells the answers apart: 2 is the free count, with its two
            // numbers at 28 and 29, while a read or write shows the block.
            if (answer[0] == 2) {
                return "efuse free " + std::to_string(answer[28]) + " of " +
                       std::to_string(answer[29]);
            }
            // Clearing the low four bits gives the block's first address, so a request for 0x123
            // is printed as the block at 0x120.
            std::string line = "efuse " + Hex32(WordAt(answer, 4) & ~0xFu) + ":";
            char byte[4];
            for (size_t i = 12; i < 28; ++i) {
                std::snprintf(byte, sizeof(byte), " %02x", answer[i]);
                line += byte;
            }
            return line;
        }
        case Show::Go:
            if (WordAt(answer, 0) == 0) return "no group owner";
            return std::string("group owner running, ") +
                   (WordAt(answer, 4) == 1 ? "5 GHz" : "2.4 GHz") + " channel " +
                   std::to_string(answer.size() > 8 ? answer[8] : 0);
        case Show::Country:
            if (answer.size() < 6) return text;
            return std::string("country ") + static_cast<char>(answer[4]) +
                   static_cast<char>(answer[5]);
        case Show::Named:
            return "value " + std::to_string(WordAt(answer, 0)) + " (" +
                   Hex32(WordAt(answer, 0)) + ")";
        case Show::D3:
            return "d3cold " + std::to_string(answer[4]) + " " + std::to_string(answer[5]) + " " +
                   std::to_string(answer[6]);
        case Show::Text: {
            // The text stands in the buffer up to its NUL, whatever length
            // the request reported.
            const auto end = std::find(answer.begin(), answer.end(), uint8_t{0});
            return text + "\n" + std::string(answer.begin(), end);
        }
        case Show::TxStat: {
            if (answer.size() < 72) return text;
            char line[160];
            // The two-byte fields are put together low byte first. Speed counts in steps of 500
            // kb/s: a stored 108 prints as 54000.
            std::snprintf(line, sizeof line,
                          "valid %u, sent %u, failed %u (%u%%), rate %u, speed %u kb/s, bytes %u",
                          answer[0], WordAt(answer, 32), WordAt(answer, 48), answer[1],
                          static_cast<uint32_t>(answer[14] | answer[15] << 8),
                          static_cast<uint32_t>(answer[12] | answer[13] << 8) * 500,
                          WordAt(answer, 40));
            return line;
        }
        case Show::Bytes: {
            // Takes the smaller of the reported length and the bytes actually held, so the dump
            // below cannot read past the answer. At most 16 are printed, with dots for the rest.
            const size_t n = std::min<size_t>(result.Information, answer.size());
            text += ", " + std::to_string(n) + " bytes";
            char byte[8];  // ": xx" for the first byte
            for (size_t i = 0; i < std::min<size_t>(n, 16); ++i) {
                std::snprintf(byte, sizeof(byte), i == 0 ? ": %02x" : " %02x", answer[i]);
                text += byte;
            }
            if (n > 16) text += " ...";
            return text;
        }
    }
    return text;
}

// A command that does not parse never reaches the device; the caller gets an invalid-parameter
// status and the reason as text.
std::string Run(const std::vector<std::string>& words, const os::CallerToken& caller,
                const std::function<void()>& idle, NTSTATUS* status) {
    std::string error;
    const std::optional<Request> request = Parse(words, &error);
    if (!request) {
        if (status != nullptr) *status = STATUS_INVALID_PARAMETER;
        return "error: " + error;
    }
    return Send(*request, caller, idle, status);
}

// The one-word form for scripts: 0xC0000022 becomes access-denied, and a status outside the table
// becomes its eight-digit hexadecimal number, which ParseStatusWord also accepts.
std::string StatusWord(NTSTATUS status) {
    for (const NamedStatus& n : kStatusNames) {
        if (n.status != static_cast<uint32_t>(status)) continue;
        std::string word = n.name;
        std::replace(word.begin(), word.end(), ' ', '-');
        return word;
    }
    return Hex32(static_cast<uint32_t>(status));
}

// The inverse of StatusWord, plus the word "failure", which sets anyFailure and leaves status
// untouched. Callers must therefore look at anyFailure before they use status.
bool ParseStatusWord(const std::string& word, NTSTATUS* status, bool* anyFailure) {
    *anyFailure = false;
    if (word == "failure") {
        *anyFailure = true;
        return true;
    }
    for (const NamedStatus& n : kStatusNames) {
        // Comparing against StatusWord's own output keeps the blank-to-dash rule in one place.
        if (StatusWord(static_cast<NTSTATUS>(n.status)) == word) {
            *status = static_cast<NTSTATUS>(n.status);
            return true;
        }
    }
    uint64_t value = 0;
    // Numbers need the lower-case 0x that Hex32 writes, so a plain decimal is refused as an
    // unknown word.
    if (!word.starts_with("0x") || !Number(word, 0xFFFFFFFF, &value)) return false;
    *status = static_cast<NTSTATUS>(static_cast<uint32_t>(value));
    return true;
}

// Built from the same tables Parse uses, so a new row shows up without further work; raw is in
// neither and has its own line.
std::string Help() {
    std::string out = "requests:\n";
    for (const Entry& s : kRequests) {
        char line[200];
        // The widths are minimums: longer argument lists push the description to the right. A line
        // beyond 199 characters would be cut, not overflow the array.
        std::snprintf(line, sizeof(line), "  %-17s %-13s %s (code 0x%08X)\n", s.name, s.arguments,
                      s.what, s.code);
        out += line;
    }
    for (const Built& b : kBuilt) {
        char line[200];
        std::snprintf(line, sizeof(line), "  %-17s %-13s %s (code 0x%08X)\n", b.name, b.arguments,
                      b.what, b.code);
        out += line;
    }
    out += "  raw               CODE LENGTH [HEX]  any private code with a buffer of LENGTH bytes\n";
    out += "exit status: 0 the request was carried out (success); 1 the driver refused it or\n"
           "it failed (any other status: unknown code, buffer too small, time-out), or the\n"
           "simulated adapter did not run clean; 2 a bad command line\n";
    return out;
}

}  // namespace qvoctl

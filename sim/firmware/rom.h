// The boot ROM of the simulated adapter: it answers the download-form
// commands with its short events and takes the images piece by piece,
// checking every target address, length, mode word and data byte against the
// images the simulator generated, in the order the host must send them:
//
//   patch semaphore (0x10) -> event 4: 2 download needed, 1 patch present
//   per patch section: target/length (5) -> event 1, data chunks on the
//     download ring (at most 2,048 bytes each, no answer)
//   patch finish (7, byte 1 = 0) -> event 1
//   optional Bluetooth patch: status query (0x11) -> event 6 (2 needed,
//     1 present), target/length (1) of its one section, data, finish (7,
//     byte 1 = 1)
//   per RAM region not marked "skip": target/length (1) -> event 1, data
//   start (2) {options, start address} -> event 1; the firmware then runs
//   register read (3) {0, address, 0} -> event 2 {address, value}, any time
//
// A step out of this order, or one whose values or bytes differ from the
// image, is refused: event 1 carries a non-zero status, the error is logged
// and the download is failed until the ROM is reset, so the firmware never
// runs from a bad download. The class is not thread-safe; the firmware model
// serialises it.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/firmware/fw_wire.h"
#include "sim/firmware/images.h"

namespace sim::fw {

// Status byte of ROM event 1.
inline constexpr uint8_t kRomAccepted = 0;
inline constexpr uint8_t kRomOutOfOrder = 1;
inline constexpr uint8_t kRomMismatch = 2;
inline constexpr uint8_t kRomMalformed = 3;
// Semaphore answers (event 4) and Bluetooth patch status (event 6).
inline constexpr uint8_t kSemaphorePatchPresent = 1;
inline constexpr uint8_t kSemaphoreDownload = 2;
inline constexpr uint8_t kSemaphoreError = 3;
inline constexpr uint8_t kBtPatchPresent = 1;
inline constexpr uint8_t kBtPatchNeeded = 2;
inline constexpr uint32_t kMaxChunk = 2048;
inline constexpr uint32_t kRomVersionAddress = 0x88000004;

enum class ErrorKind : uint8_t {
    Malformed,   // a header, descriptor or payload the device cannot take
    OutOfOrder,  // a step the protocol does not allow now
    Mismatch,    // values or bytes that differ from the image
    Unknown,     // a command this mode does not know
    Refused,     // a legacy command to a running firmware that speaks the unified format
};
const char* ErrorKindName(ErrorKind kind);

struct FirmwareError {
    ErrorKind kind;
    uint16_t commandId = 0;
    std::string text;
};

// Where the firmware keeps its findings.
class ErrorLog {
  public:
    void Add(ErrorKind kind, uint16_t commandId, std::string text) {
        errors_.push_back({kind, commandId, std::move(text)});
    }
    const std::vector<FirmwareError>& All() const { return errors_; }
    void Clear() { errors_.clear(); }

  private:
    std::vector<FirmwareError> errors_;
};

// One event the firmware sends (the firmware model frames it).
struct Answer {
    enum class Form : uint8_t { Rom, Legacy, Unified } form = Form::Rom;
    uint8_t id = 0;
    uint8_t sequence = 0;
    uint8_t extendedId = 0;           // legacy
    std::array<uint8_t, 4> common{};  // unified
    std::vector<uint8_t> body;        // payload (ROM, legacy) or elements (unified)
    bool ahead = false;               // an extra packet delivered before the command's answer
};

struct PieceProgress {
    DownloadPiece piece;
    uint32_t received = 0;
    uint32_t chunks = 0;
    bool mismatch = false;
    uint32_t firstMismatch = 0;  // offset inside the piece
    bool Confirmed() const { return received == piece.length && !mismatch; }
};

struct DownloadReport {
    std::vector<PieceProgress> patchSections;  // the sections that are downloaded
    std::vector<PieceProgress> ramRegions;     // the regions that are downloaded
    std::optional<PieceProgress> btSection;
    bool patchFinished = false;
    bool btFinished = false;
    bool started = false;
    bool failed = false;
    uint64_t chunks = 0;
    uint64_t bytes = 0;
    // Patch and RAM code received in full, byte-identical, and started.
    bool Complete() const;
};

struct RomOptions {
    bool patchPresent = false;  // the ROM holds its patch already
    bool btPatchPresent = false;
};

using RegisterRead = std::function<uint32_t(uint32_t address)>;

class BootRom {
  public:
    BootRom(const FirmwareImages& images, RomOptions options, RegisterRead readRegister,
            ErrorLog& errors);

    // A download-form command from the command ring; the answer, if any.
    std::optional<Answer> OnCommand(const Command& command);
    // Raw data from the firmware-download ring.
    void OnData(std::span<const uint8_t> chunk);

    bool Started() const { return report_.started; }
    const DownloadReport& Report() const { return report_; }
    // Back to a fresh boot; the patch survives when keepPatch is set.
    void Reset(bool keepPatch);

  private:
    enum class Target : uint8_t { None, Patch, Bluetooth, Ram };

    Answer Event1(const Command& c, uint8_t status) const;
    Answer Refuse(const Command& c, ErrorKind kind, uint8_t status, std::string text);
    std::optional<Answer> Semaphore(const Command& c);
    std::optional<Answer> TargetAddress(const Command& c);
    std::optional<Answer> Finish(const Command& c);
    std::optional<Answer> BtStatus(const Command& c);
    std::optional<Answer> Start(const Command& c);
    std::optional<Answer> RegisterReadCommand(const Command& c);
    PieceProgress* Current();
    bool PatchApplied() const { return patchPresent_ || report_.patchFinished; }
    bool BtApplied() const { return btPresent_ || report_.btFinished; }

    const FirmwareImages& images_;
    RegisterRead readRegister_;
    ErrorLog& errors_;

    DownloadReport report_;
    bool patchPresent_ = false;
    bool btPresent_ = false;
    bool semaphoreGranted_ = false;
    bool btQueried_ = false;
    Target target_ = Target::None;  // the piece receiving data
    size_t nextPatch_ = 0;
    size_t nextRam_ = 0;
};

}  // namespace sim::fw

// The running (RAM) firmware of the simulated adapter: it takes each command
// from the command ring in the framing of its chip (the legacy running form
// on the older generation, the unified header and elements on the newer one)
// and answers with the event the host's expected-event tables pair with it,
// carrying the command's sequence number:
//
//   legacy:  0x01/0x02/0x05/0x80 -> 0x01, 0x07 -> 0x24, 0x10 -> 0x04,
//            0x13 -> 0x0C, 0x1C -> 0x10, 0x7C -> 0x7C, 0x85 -> 0x21,
//            0x8A -> 0xEC, 0xC0 -> 0x05, 0xCA -> 0x44, 0xCD -> 0xCD,
//            0xCE -> 0xCE, 0xED -> 0xED with the extended answer
//            (1->1, 4->4, 7->0, 30->53, 60->60, 79->77, 168->168, 189->154,
//            190->155; other extended ids get no answer)
//   unified: 0x0D tag 0/1 -> 0x06, 0x0E tag 3 -> 0x43, tag 0/2 -> 0x07,
//            0x23 tag 1/2/6 -> 0x23, 0x25 tag 0xC0/0xCB -> 0x25,
//            0x27 tag 0/2/3 -> 0x27, 0x03 with first tag 0x27 -> 0x12,
//            0x2D -> 0x48, and 0x1A, 0x28, 0x33, 0x7C, 0x80 -> the same id.
//            The tag is the first element's. A plain set (option 0x06) is not
//            answered; a set with acknowledgement (0x07) of a known command
//            that has no event of its own gets the command-result event. An
//            id the firmware does not know is logged as unknown and never
//            answered.
//
// Register get/set (legacy 0xC0, unified 0x0D) reads and writes the device's
// register file. The EEPROM buffer-mode pieces (legacy 0xED/0x21, unified
// 0x2D) are reassembled and compared with the generated EEPROM image.
// Answers for other commands carry what a test configured (legacy payload or
// unified elements), else an empty legacy payload or the command's own
// elements echoed. Not thread-safe; the firmware model serialises it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/firmware/efuse.h"
#include "sim/firmware/fw_tables.h"
#include "sim/firmware/fw_wire.h"
#include "sim/firmware/images.h"
#include "sim/firmware/power_limits.h"
#include "sim/firmware/rom.h"
#include "sim/firmware/startup.h"

namespace sim::fw {

inline constexpr uint8_t kLegacyExtEepromBuffer = 0x21;
inline constexpr uint16_t kUniEepromBuffer = 0x2D;
inline constexpr uint8_t kUniEventCommandResult = 0x01;
inline constexpr uint32_t kEepromPieceBytes = 1024;
// Channel privilege: the legacy request record and its grant event, and the
// unified command whose own event id answers it.
inline constexpr uint8_t kLegacyChannelPrivilege = 0x1C;
inline constexpr uint8_t kLegacyGrantEvent = 0x10;
inline constexpr size_t kChannelPrivilegeRecord = 24;
inline constexpr uint16_t kUniChannelPrivilege = 0x27;

using RegisterWrite = std::function<void(uint32_t address, uint32_t value)>;

// The answering event of a legacy command (and its extended id for 0xED), or
// nothing when the running firmware sends none.
std::optional<uint8_t> LegacyAnswerId(uint8_t commandId, uint8_t extendedId, uint8_t* extAnswer);
// The answering event of a unified command by its first element's tag.
std::optional<uint8_t> UnifiedAnswerId(uint16_t commandId, int firstTag);
// Whether the running firmware knows a unified command id at all.
bool KnownUnifiedCommand(uint16_t commandId);

struct EepromReport {
    bool bufferMode = false;  // pieces carried data (the host's buffer mode)
    uint32_t pieces = 0;
    bool complete = false;  // the last piece arrived, in order
    bool matches = false;   // reassembled bytes equal the generated image
    std::vector<uint8_t> bytes;
};

class RamFirmware {
  public:
    RamFirmware(const FirmwareImages& images, RegisterRead readRegister,
                RegisterWrite writeRegister, ErrorLog& errors);

    std::optional<Answer> OnCommand(const Command& command);
    // Legacy payload or unified elements of the answer to commandId.
    void SetAnswer(uint16_t commandId, std::vector<uint8_t> bytes);
    bool HasAnswer(uint16_t commandId) const { return answers_.count(commandId) != 0; }
    const EepromReport& Eeprom() const { return eeprom_; }
    void Reset();
    StartupModel& Startup() { return startup_; }
    EfuseModel& Efuse() { return efuse_; }
    const EfuseModel& Efuse() const { return efuse_; }
    // The radio as the host's radio command (legacy 0xED/7: 2 on, 1 off)
    // left it; on from the start.
    bool RadioOn() const { return radioOn_; }
    uint32_t RadioSwitches() const { return radioSwitches_; }
    // Networks, BSS information, station records and keys the host gave.
    FwTables& Tables() { return tables_; }
    const FwTables& Tables() const { return tables_; }
    // The power limits the host's power-limit commands left (power_limits.h).
    const PowerLimitStore& PowerLimits() const { return powerLimits_; }
    // Events to send after the last answer, and whether the last command
    // made the firmware lose its state; both are cleared by taking them.
    std::vector<Answer> TakeExtra();
    bool TakeLostState();

  private:
    std::optional<Answer> Legacy(const Command& c);
    std::optional<Answer> Unified(const Command& c);
    void EepromPiece(const Command& c, uint8_t flag, uint8_t info, uint16_t length,
                     std::span<const uint8_t> data);
    // The grant of a channel-privilege request (legacy record or unified
    // request element); none for a release or a request that does not add up.
    std::optional<std::vector<uint8_t>> LegacyGrant(const Command& c);
    std::optional<std::vector<uint8_t>> UnifiedGrant(const Command& c);
    // Writes the register first on a set; returns its value.
    uint32_t AccessRegister(uint32_t address, uint32_t value, bool set);

    const FirmwareImages& images_;
    RegisterRead readRegister_;
    RegisterWrite writeRegister_;
    ErrorLog& errors_;
    std::map<uint16_t, std::vector<uint8_t>> answers_;
    EepromReport eeprom_;
    int eepromNext_ = 0;  // next piece index expected
    int eepromLast_ = 0;
    StartupModel startup_{errors_};
    EfuseModel efuse_;
    bool radioOn_ = true;
    uint32_t radioSwitches_ = 0;
    FwTables tables_;
    PowerLimitStore powerLimits_;
    std::vector<Answer> extra_;
    bool lostState_ = false;
};

}  // namespace sim::fw

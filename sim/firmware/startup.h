// What the running firmware does for the host's start-up configuration: it
// answers the capability query with a configurable capability set (element
// list 0xEC on the older generation, unified answer 0x43 on the newer; the
// start-up command 0x02 of the older generation gets the fixed capability
// block 0x01), hands out calibration records in pieces (extended event 155;
// unified event 0x7C on the newer generation, whose calibration command 0x7C
// carries the legacy record in one element) and takes them back, records the text settings, and answers the
// host-interface suspend and resume notifications (legacy 0xF6, unified
// 0x07 answered by 0x2A). Not thread-safe; the firmware model serialises it.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/device/chip_models.h"
#include "sim/firmware/fw_wire.h"
#include "sim/firmware/rom.h"

namespace sim::fw {

// Bits 2-3 of the first VHT capability byte: the supported channel widths
// (1: 160 MHz as well).
inline constexpr uint8_t kVhtWidth160 = 0x04;

struct CapabilitySet {
    std::array<uint8_t, 6> mac{0x00, 0x0C, 0x43, 0x12, 0x34, 0x56};
    uint8_t streams = 2;  // spatial streams (both directions)
    uint8_t support6G = 0;
    uint8_t factoryCal = 0;
    uint8_t singleBand = 0;
    uint8_t vhtA = 0x11;
    uint8_t vhtB = 0x22;
    uint8_t txFeature = 0x0C;
    uint8_t phyFeature = 0x05;
    // The firmware takes the regulatory domain as a channel list only (the
    // unified firmware has no plan form).
    bool domainListOnly = false;
};

// Variants of a chip's profile that tests and scenarios ask for.
struct ProfileVariant {
    uint8_t streams = 0;         // 0: the chip's own count
    bool only24GHz = false;      // a 2.4 GHz-only part (no 5 or 6 GHz)
    bool noCalibration = false;  // no factory calibration held
};

// One calibration record: its header items (16 bytes each, the u32 at 4 is
// the item's data length) and the data of all items back to back.
struct CalRecord {
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;
};
using CalKey = std::pair<uint8_t, uint32_t>;  // type, key

// What the firmware of a chip model reports about itself: its streams,
// bands, widest channel, factory-calibration capability, and an address of
// its own (serial tells devices of one model apart).
CapabilitySet ChipCapabilities(const ChipModel& model, const ProfileVariant& variant,
                               uint32_t serial);
// The calibration record of group id (100-199: type 0, 200 and up: type 1)
// as the chip's firmware holds it: one header item and a few dozen bytes.
CalKey CalibrationKey(uint32_t group);
CalRecord CalibrationRecord(uint32_t group);

// A calibration record the host handed back, piece by piece.
struct CalReceived {
    std::vector<uint8_t> header;
    std::vector<uint8_t> data;
    uint32_t pieces = 0;
    bool closed = false;  // the closing message came
};

class StartupModel {
  public:
    explicit StartupModel(ErrorLog& errors) : errors_(errors) {}

    CapabilitySet capabilities;
    std::map<CalKey, CalRecord> calibration;  // what the firmware hands out
    // Firmware faults: a header piece that claims this length instead.
    std::optional<uint32_t> calHeaderLengthOverride;
    // Data pieces carry this many bytes at most (the firmware's piece size).
    uint32_t calPieceBytes = 1400;
    // The record whose last piece is never sent.
    std::optional<CalKey> calLoseLastPiece;
    bool loseStateOnResume = false;
    bool answerHifControl = true;

    // Handles the commands of the start-up configuration. True when the
    // command is this model's: *answer is the event (if any), extra holds
    // further events to send after it. *lostState asks the firmware model
    // to fall back to its boot ROM.
    bool OnCommand(const Command& c, std::optional<Answer>* answer, std::vector<Answer>* extra,
                   bool* lostState);

    const std::map<CalKey, CalReceived>& CalibrationReceived() const { return received_; }
    const std::vector<uint32_t>& CalibrationUseFlags() const { return useFlags_; }
    const std::vector<std::string>& TextSettings() const { return texts_; }
    uint32_t CalibrationQueries() const { return queries_; }
    void Reset() {}

    // The event payloads, for tests that feed the host directly.
    std::vector<uint8_t> CapabilityElements() const;     // event 0xEC payload
    std::vector<uint8_t> CapabilityUniElements() const;  // event 0x43 elements
    std::vector<uint8_t> CapabilityBlock() const;        // event 0x01 payload
    // Event 155 payloads for one record.
    std::vector<std::vector<uint8_t>> CalibrationPieces(uint8_t type, uint32_t key,
                                                        const CalRecord& record) const;

  private:
    bool Legacy(const Command& c, std::optional<Answer>* answer, std::vector<Answer>* extra,
                bool* lostState);
    bool Unified(const Command& c, std::optional<Answer>* answer, std::vector<Answer>* extra,
                 bool* lostState);
    void CalibrationCommand(const Command& c, std::optional<Answer>* answer,
                            std::vector<Answer>* extra);

    ErrorLog& errors_;
    std::map<CalKey, CalReceived> received_;
    std::vector<uint32_t> useFlags_;
    std::vector<std::string> texts_;
    uint32_t queries_ = 0;
};

}  // namespace sim::fw

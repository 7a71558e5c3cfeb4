// The firmware's scan engine. It reads the scan commands of both command
// formats from host memory (legacy 0x1A of 714 bytes and 0x03 of 1,188 or
// 1,208 bytes on the older chips, the unified scan command 0x16 on the
// newer), tunes the device's radio to each channel for its dwell time on the
// stand-in clock, sends a probe request per SSID on channels where probing
// is allowed (and one to each listed BSSID on its channel), lets the device hand up every frame it hears, and ends with
// scan-done (legacy 0x0D, or unified 0x0E) carrying the request's token.
// Abort (legacy 0x1B, unified 0x16 with its cancel element) ends a running
// scan early with its scan-done. Channel grants move the radio's home
// channel, where it goes back to after a scan.
//
// Every command is outside input: each count and length is checked against
// its field and the command's length before anything is taken; a command
// that does not add up is refused with the reason and answered with a
// scan-done that reports no channel, so that a host never waits for one.
//
// Dwell on a channel (milliseconds from the request, which names three):
// where the radio may probe, the minimum dwell, else the channel dwell;
// where it must listen (a passive scan, or a channel where probing is not
// allowed: 2.4 GHz 12-14 and the 5 GHz radar channels 52-144), the longer of
// the DFS and the channel dwell. A value of 0 takes the default below. The
// legacy 0x1A command carries the DFS and the channel dwell only.
//
// Threads: commands come from the device's engine thread, channel steps
// from the timer's DPC. The engine's lock is never held while a frame goes
// on the air or an event into the receive ring.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/kernel/timer.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/device.h"
#include "sim/firmware/domain.h"
#include "sim/firmware/fw_wire.h"

namespace sim::fw {

inline constexpr uint8_t kLegacyScanV1 = 0x1A;
inline constexpr uint8_t kLegacyScanV2 = 0x03;
inline constexpr uint8_t kLegacyScanAbort = 0x1B;
inline constexpr uint8_t kLegacyScanDone = 0x0D;
inline constexpr uint16_t kUniScan = 0x16;
inline constexpr uint8_t kUniScanDone = 0x0E;
inline constexpr size_t kScanV1Length = 714;
inline constexpr size_t kScanV2Length = 1188;
inline constexpr size_t kScanV2LongLength = 1208;  // with the short-SSID list
inline constexpr size_t kLegacyScanDoneLength = 340;
inline constexpr size_t kScanMaxExtraElements = 600;
inline constexpr uint16_t kDefaultActiveDwellMs = 30;
inline constexpr uint16_t kDefaultPassiveDwellMs = 110;

// Unified scan elements.
inline constexpr uint16_t kUniScanTagParams = 0x01;
inline constexpr uint16_t kUniScanTagCancel = 0x02;
inline constexpr uint16_t kUniScanTagSsid = 0x0A;
inline constexpr uint16_t kUniScanTagBssid = 0x0B;
inline constexpr uint16_t kUniScanTagChannel = 0x0C;
inline constexpr uint16_t kUniScanTagIe = 0x0D;

enum class ScanFormat : uint8_t { LegacyV1, LegacyV2, Unified };
const char* ScanFormatName(ScanFormat format);

// Band codes of the command's channel entries.
inline constexpr uint8_t kScanBand24 = 1;
inline constexpr uint8_t kScanBand5 = 2;
inline constexpr uint8_t kScanBand6 = 3;
inline constexpr uint8_t kChannelTypeList = 4;

struct ScanChannelEntry {
    uint8_t band = 0;
    uint8_t number = 0;
    bool operator==(const ScanChannelEntry&) const = default;
};

// What the firmware read from a scan command.
struct ScanRequest {
    ScanFormat format = ScanFormat::LegacyV1;
    uint8_t token = 0;
    uint8_t bssIndex = 0;
    uint8_t scanType = 0;  // 0 passive, otherwise active
    uint8_t ssidType = 0;
    std::vector<std::vector<uint8_t>> ssids;
    std::vector<uint32_t> shortSsids;
    uint8_t channelType = 0;  // 4: the listed channels; otherwise the firmware's own
    std::vector<ScanChannelEntry> channels;
    uint16_t dfsDwellMs = 0;
    uint16_t channelDwellMs = 0;
    uint16_t minDwellMs = 0;
    std::vector<uint8_t> extraElements;
    std::optional<Mac> randomAddress;
    // Listed BSSIDs (a neighbour-report scan), each probed on its channel
    // (0: on every channel) with the SSID of its index (past the SSIDs:
    // the wildcard).
    std::vector<Mac> bssids;
    std::vector<uint8_t> bssidChannels;
    std::vector<uint8_t> bssidSsidIndexes;
};

// Decoders; false with the reason when the command does not add up.
// v2Length: the length the chip's 0x03 command has (1,188 or 1,208).
bool DecodeLegacyScanV1(std::span<const uint8_t> payload, ScanRequest* out, std::string* why);
bool DecodeLegacyScanV2(std::span<const uint8_t> payload, size_t v2Length, ScanRequest* out,
                        std::string* why);
// The unified scan request (first element: parameters). The payload is the
// command's: fixed part (token, BSS index, two zero bytes), then elements.
bool DecodeUnifiedScan(std::span<const uint8_t> payload, ScanRequest* out, std::string* why);

// The 0x03 length of a chip model.
size_t ScanV2LengthFor(uint16_t deviceId);
// Whether the firmware may send probe requests on a channel.
bool ProbingAllowed(uint8_t band, uint8_t number);
// The channels the firmware scans on its own for a channel type other than 4.
std::vector<ScanChannelEntry> FirmwareChannels(uint8_t channelType, bool with6G);
AirChannel ToAirChannel(const ScanChannelEntry& entry);

// One channel visit of a scan.
struct ScanVisit {
    ScanChannelEntry channel;
    uint16_t dwellMs = 0;
    uint32_t probes = 0;  // probe requests sent
    uint32_t heard = 0;   // beacons and probe responses heard
};

// One scan run, as tests read it back.
struct ScanRecord {
    ScanRequest request;
    std::vector<ScanVisit> visits;
    int64_t startedAt = 0;  // stand-in clock, 100 ns units
    int64_t endedAt = 0;
    bool aborted = false;
    bool done = false;  // scan-done sent
};

// Scan-done event bodies: legacy payload and unified elements.
std::vector<uint8_t> LegacyScanDonePayload(uint8_t token, const std::vector<ScanVisit>& visits);
std::vector<uint8_t> UnifiedScanDoneElements(const std::vector<ScanVisit>& visits);

class ScanEngine final : public AirListener {
  public:
    ScanEngine(Device& device, Generation generation);
    ~ScanEngine();
    ScanEngine(const ScanEngine&) = delete;
    ScanEngine& operator=(const ScanEngine&) = delete;

    // The medium the device's radio is on (none: scans still run their
    // dwell times, hearing nothing).
    void AttachAir(Air* air);
    void SetWith6G(bool with6G);
    // The own address of each active network by BSS index: a scan for a
    // BSS whose address is not the radio's probes from it (and hears the
    // answers to it), as a chip scans for the BSS it was asked for.
    void SetBssAddresses(std::map<uint8_t, Mac> addresses);
    // The channels of the domain the host gave last: the firmware's own
    // scans visit them (of the bands the scan and the chip take) instead of
    // the built-in list, and never probe where the domain says passive or
    // radar. None: the built-in list again.
    void SetDomain(std::optional<std::vector<DomainChannel>> channels);

    // Whether a running-firmware command belongs to the scan engine.
    static bool IsScanCommand(const Command& c, Generation generation);
    // Takes a scan, abort or cancel command; returns the reason when it was
    // refused (the refusal is answered with an empty scan-done).
    std::optional<std::string> OnCommand(const Command& c, uint16_t deviceId);
    // A channel grant: the radio goes there (and comes back there after a scan).
    void Grant(uint8_t band, uint8_t channel);
    // Stops a running scan without scan-done (firmware reset).
    void Stop();

    bool Running() const;
    std::vector<ScanRecord> Log() const;
    void ClearLog();

    void Hear(const AirFrame& frame) override;

  private:
    struct Step {
        bool tune = false;
        AirChannel channel;
        std::vector<std::vector<uint8_t>> probes;
        std::optional<std::vector<uint8_t>> done;  // the scan-done packet
        std::optional<AirChannel> home;            // where to go after the scan
        bool detach = false;
        bool clearScanAddress = false;
        uint16_t dwellMs = 0;
        uint64_t run = 0;
    };
    static void OnTimer(void* context);
    // Decides the next step under the lock; Act carries it out without it.
    Step NextLocked();
    Step FinishLocked(bool aborted);
    void Act(const Step& step);
    void Start(ScanRequest request);
    std::vector<uint8_t> DonePacket(uint8_t token, const std::vector<ScanVisit>& visits) const;
    Mac SourceLocked() const;

    Device& device_;
    const Generation generation_;
    mutable std::mutex mutex_;
    Air* air_ = nullptr;
    bool with6G_ = false;
    std::optional<std::vector<DomainChannel>> domain_;
    std::map<uint8_t, Mac> bssAddresses_;
    std::optional<AirChannel> home_;
    os::KTimer timer_;
    bool timerUsed_ = false;
    uint64_t run_ = 0;  // bumped by each start and stop
    bool running_ = false;
    size_t next_ = 0;  // next channel of the running scan
    std::vector<ScanChannelEntry> channels_;
    std::vector<ScanRecord> log_;
    uint16_t sequence_ = 0;
};

}  // namespace sim::fw

// Every legacy command payload the driver hands to its command path reaches
// the firmware with the same meaning on both register generations: sent on
// an older chip it goes out as itself, sent on Kestrel through the unified
// builders as its unified twin, and the simulated firmware decodes the two
// into the same fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "os/kernel/trace.h"
#include "sim/firmware/cmd_fields.h"
#include "tools/qvosim/settle.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr uint16_t kOlder = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

struct LegacyCase {
    const char* name;
    uint8_t id;
    uint8_t ext;
    std::vector<uint8_t> payload;
    // Unified commands the one legacy command becomes; each carries a part
    // of its fields.
    size_t unifiedCommands = 1;
    // Run on the opened adapter before the command goes out.
    void (*prepare)(AdapterContext* adapter) = nullptr;
    // Kestrel's record of the command is longer; the added tail is zero.
    size_t kestrelLength = 0;
};

// Port 0 with its two default peers: the BSS elements that describe the
// access point are written only when there is one.
void WithAccessPoint(AdapterContext* adapter) {
    MlmeSyncInitMacTab(adapter, adapter->Ports[0], 1);
}

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

// A payload of n bytes that differ from each other, with some bytes set.
std::vector<uint8_t> Pattern(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> set = {}) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    for (auto [at, v] : set) p[at] = v;
    return p;
}

std::vector<uint8_t> Domain() {
    std::vector<uint8_t> p = Pattern(12 + 8 * 3, {{8, 2}, {9, 1}, {10, 0}});
    // The entries name channels (the firmware refuses a domain that does
    // not); their flag words keep the pattern.
    const uint8_t channels[] = {1, 6, 36};
    for (size_t i = 0; i < 3; ++i) {
        p[12 + 8 * i] = channels[i];
        p[13 + 8 * i] = p[14 + 8 * i] = p[15 + 8 * i] = 0;
    }
    return p;
}

// A text setting of 11 bytes in the 328-byte record.
std::vector<uint8_t> ChipConfig() {
    std::vector<uint8_t> p = Pattern(328, {{4, 11}, {5, 0}});
    const std::string text = "Mode 1 2 30";
    std::copy(text.begin(), text.end(), p.begin() + 8);
    return p;
}

std::vector<uint8_t> CalibrationPiece() {
    std::vector<uint8_t> p(24 + 10, 0);
    p[0] = 1;  // a data piece
    p[1] = 1;
    p[4] = 8;  // key
    p[12] = 10;  // length
    for (size_t i = 24; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    return p;
}

// The older chip's 1188-byte scan record: an active scan of one SSID on two
// listed channels, with an extra element; `flags` adds a random source
// address (0x20) or a list of `bssids` BSSIDs (0x08).
std::vector<uint8_t> ScanRecord(uint8_t flags, size_t bssids) {
    std::vector<uint8_t> p(1188, 0);
    p[0] = 9;   // token
    p[1] = 0;   // BSS
    p[2] = 1;   // active
    p[3] = 1;   // SSID type
    p[4] = 1;   // one SSID
    p[6] = flags;
    p[8] = 4;
    std::copy_n("home", 4, p.begin() + 12);
    p[152] = 60, p[154] = 40, p[156] = 20;
    p[158] = 4, p[159] = 2;  // two listed channels
    p[160] = 1, p[161] = 6, p[162] = 2, p[163] = 36;
    p[224] = 3, p[226] = 0xDD, p[227] = 1, p[228] = 0x50;
    const uint8_t random[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::copy_n(random, 6, p.begin() + 1112);
    for (size_t i = 0; i < bssids; ++i) {
        const uint8_t bssid[6] = {0x00, 0x0C, 0x43, 0x10, 0x20, static_cast<uint8_t>(0x30 + i)};
        std::copy_n(bssid, 6, p.begin() + 1124 + 6 * i);
        p[1149 + i] = static_cast<uint8_t>(36 + 4 * i);
        p[1153 + i] = 0;
    }
    return p;
}

// A scheduled-scan record: two hidden SSIDs, one network to match, three
// listed channels and the four trailing values.
std::vector<uint8_t> ScheduledScanRecord() {
    std::vector<uint8_t> p = Pattern(1288);
    p[3] = 2, p[4] = 1;
    p[8] = 3, p[9] = 0, p[10] = 0, p[11] = 0;
    p[44] = 5, p[45] = 0, p[46] = 0, p[47] = 0;
    p[1072] = 4, p[1073] = 3;
    p[1076] = 1, p[1077] = 1, p[1078] = 1, p[1079] = 11, p[1080] = 2, p[1081] = 149;
    p[1224] = 0;
    return p;
}

const LegacyCase kCases[] = {
    {"ScheduledScanOn", 0x61, 0, {1, 0, 0, 0}},
    {"ScheduledScanOff", 0x61, 0, {0, 0, 0, 0}},
    {"ScheduledScan", 0x62, 0, ScheduledScanRecord()},
    {"ScanRequest", 0x03, 0, ScanRecord(0, 0), 1, nullptr, 1208},
    {"ScanRequestRandomAddress", 0x03, 0, ScanRecord(0x20, 0), 1, nullptr, 1208},
    // A list of one BSSID is a list all the same, not the single element
    // that carries the random address.
    {"ScanRequestListOfOneBssid", 0x03, 0, ScanRecord(0x08, 1), 1, nullptr, 1208},
    {"ScanRequestListOfFourBssids", 0x03, 0, ScanRecord(0x08, 4), 1, nullptr, 1208},
    // Registers the device model keeps as plain storage: the write changes
    // nothing else on the chip.
    {"RegisterWrite", 0xC0, 0, {0x34, 0x12, 0x00, 0x81, 0x78, 0x56, 0x34, 0x12}},
    {"RadioRegisterWrite", 0xC0, 0, {0x34, 0x12, 0x02, 0x99, 0x0D, 0xF0, 0xAD, 0x0B}},
    {"ScanCancel", 0x1B, 0, {0, 1, 0, 0}},
    {"CustomerConfig", 0x70, 0, Pattern(284, {{10, 20}, {11, 0}})},
    {"DebugControl", 0xC4, 0, Pattern(264)},
    {"ReceiveFilter", 0x0A, 0, Pattern(68)},
    {"MultiBandMode", 0x28, 0, Pattern(36)},
    {"PowerControl", 0x04, 0, Pattern(4)},
    {"PowerSaveOff", 0x17, 0, Pattern(4)},
    {"PowerSaveOn", 0x16, 0, Pattern(12)},
    {"PowerSaveMode", 0x05, 0, Pattern(4)},
    {"UapsdTestFiveByteLayout", 0x1E, 0, {0x0B, 0, 1, 0, 2}},
    {"SuspendMode", 0x58, 0, Pattern(68)},
    {"FirmwareLogToHost", 0xC5, 0, Pattern(4)},
    {"RecoveryAction0", 0xED, 0x81, {0, 5, 6, 0}},
    {"RecoveryAction1", 0xED, 0x81, {1, 5, 6, 0}},
    {"RecoveryAction2", 0xED, 0x81, {2, 0xF5, 6, 0}},
    {"RecoveryAction3", 0xED, 0x81, {3, 5, 6, 0}},
    {"RecoveryAction4", 0xED, 0x81, {4, 5, 6, 0}},
    {"BluetoothControl", 0xED, 0xBF, {1, 0, 0, 0}},
    {"CountryPowerLimits", 0x5D, 0, Pattern(30)},
    {"ChannelRequest", 0x1C, 0, Pattern(24, {{2, 0}, {6, 4}, {10, 3}})},
    {"ChannelRelease", 0x1C, 0, Pattern(24, {{2, 1}, {10, 4}})},
    {"TimeStamp", 0xED, 0x3C, Pattern(8)},
    {"TargetWakeTime", 0xED, 0x94, Pattern(44)},
    {"Beacon", 0x18, 0, Pattern(48, {{0, 3}, {6, 40}, {7, 0}})},
    {"MulticastAddresses", 0xC1, 0, Pattern(204, {{0, 3}, {1, 0}, {2, 0}, {3, 0}})},
    {"StationStatistics", 0x85, 0, Pattern(28)},
    {"LinkQuality", 0x81, 0, {}},
    {"CapabilityQuery", 0x8A, 0, {}},
    {"HostInterfaceControl", 0xF6, 0, Pattern(36)},
    {"ChipConfiguration", 0xCA, 0, ChipConfig()},
    {"FirmwareBasicConfiguration", 0x02, 0, Pattern(12)},
    {"EfuseRead", 0xED, 0x01, Pattern(24, {{0, 0x40}, {1, 0}, {2, 0}, {3, 0}})},
    {"EfuseFreeBlocks", 0xED, 0x4F, {0, 1, 0, 0}},
    {"WmmParameters", 0x1D, 0, Pattern(44)},
    {"MuEdca", 0xB0, 0, Pattern(72)},
    {"SpatialReuseParameters", 0xB1, 0, Pattern(60)},
    {"SpatialReuseSwitch", 0xED, 0xA8, Pattern(20, {{0, 1}, {8, 1}})},
    {"Monitor", 0xFC, 0, Pattern(20)},
    {"InChipSniffer", 0x93, 0, Pattern(84)},
    {"CsiStart", 0x4C, 0, {1, 0, 0, 0, 0}},
    {"CsiStop", 0x4C, 0, {1, 1, 0, 0, 0}},
    {"CsiConfigThree", 0x4C, 0, {1, 2, 3, 9, 4}},
    {"CsiConfigFive", 0x4C, 0, {1, 2, 5, 9, 0}},
    {"KeyAdd", 0x07, 0, Pattern(64, {{0, 1}})},
    {"KeyRemove", 0x07, 0, Pattern(64, {{0, 0}})},
    {"DefaultKey", 0x08, 0, Pattern(4)},
    {"RegulatoryDomain", 0x0F, 0, Domain()},
    {"CalibrationPiece", 0xED, 190, CalibrationPiece()},
    {"NetworkActivate", 0x11, 0, Pattern(12, {{0, 1}, {1, 1}}), 2},
    {"NetworkDeactivate", 0x11, 0, Pattern(12, {{0, 1}, {1, 0}}), 2},
    {"BssInformation", 0x12, 0, Pattern(116, {{3, 7}, {90, 4}}), 1, WithAccessPoint},
    {"RadioLink", 0x19, 0, Pattern(22, {{15, 1}, {5, 2}})},
    {"StationRecord", 0x13, 0, Pattern(200, {{1, 0x42}, {13, 0x40}})},
    {"StationRecordRemoveAll", 0x14, 0, {1, 20, 0, 0}},
    {"Beamforming0", 0xED, 0x1E, Pattern(60, {{0, 0}})},
    {"Beamforming1", 0xED, 0x1E, Pattern(60, {{0, 1}})},
    {"Beamforming2", 0xED, 0x1E, Pattern(60, {{0, 2}})},
    {"Beamforming3", 0xED, 0x1E, Pattern(60, {{0, 3}})},
    {"Beamforming4", 0xED, 0x1E, Pattern(60, {{0, 4}})},
    {"Beamforming5", 0xED, 0x1E, Pattern(60, {{0, 5}})},
    {"Beamforming6", 0xED, 0x1E, Pattern(60, {{0, 6}})},
    {"Beamforming7", 0xED, 0x1E, Pattern(60, {{0, 7}})},
};

class UniEquivalence : public OpenedSimFixture<::testing::TestWithParam<LegacyCase>> {
protected:
    // Sends the case on a freshly opened adapter of the chip and returns
    // what the firmware decoded from the last command it took.
    std::optional<sim::fw::CommandFields> SentOn(uint16_t deviceId, std::string* framing) {
        const LegacyCase& c = GetParam();
        AdapterContext* adapter = PlugAndOpen(deviceId);
        if (c.prepare != nullptr) c.prepare(adapter);
        // What the open queued (the post-download configuration among it)
        // reaches the firmware before the record starts, so that it is
        // never taken for the case's command.
        qvosim::SettleDriver(slot_->Dev(), adapter, std::chrono::seconds(5));
        slot_->Fw().ClearCommands();
        const bool kestrel = deviceId == kKestrel;
        std::vector<uint8_t> payload = c.payload;
        if (kestrel && c.kestrelLength > payload.size()) payload.resize(c.kestrelLength);
        const uint8_t commandClass = FW_CMD_CLASS_NORMAL;
        const NTSTATUS status = ZqCmdSendSetQueryRequest(
            adapter->Ports[0], c.id, commandClass, c.ext, FW_CMD_SET, FW_CMD_OPTION_NO_WAIT,
            payload.empty() ? nullptr : payload.data(),
            static_cast<uint16_t>(payload.size()), nullptr, nullptr, 0);
        EXPECT_EQ(status, STATUS_SUCCESS) << std::hex << deviceId;
        // The command path hands the command to the ring; the device's engine
        // takes it on its own thread. The driver may send commands of its own
        // meanwhile: the case's command is the one in the expected framing
        // that the firmware understood.
        // A legacy command that becomes several unified ones is understood
        // once the firmware has taken all of them: their fields together.
        const size_t want = kestrel ? c.unifiedCommands : 1;
        std::optional<sim::fw::CommandFields> fields;
        size_t taken = 0;
        for (int pass = 0; pass < 5000 && taken < want; ++pass) {
            fields.reset();
            taken = 0;
            for (const sim::fw::CommandRecord& r : slot_->Fw().Commands()) {
                const bool mine = kestrel ? r.framing == sim::fw::Framing::Unified
                                          : r.framing == sim::fw::Framing::Legacy && r.id == c.id &&
                                                r.extendedId == c.ext;
                if (!mine) continue;
                sim::fw::Command command;
                command.framing = r.framing;
                command.id = r.id;
                command.extendedId = r.extendedId;
                command.payload = r.payload;
                const auto part = sim::fw::DecodeCommandFields(command);
                if (!kestrel && part.has_value()) {
                    // The case's legacy command is the last of its id: one
                    // the open sent of its own goes before it.
                    fields = part;
                    taken = 1;
                    *framing = sim::fw::FramingName(r.framing);
                    continue;
                }
                if (!part.has_value() || (fields.has_value() && part->kind != fields->kind)) {
                    continue;
                }
                if (!fields.has_value()) {
                    fields = part;
                } else {
                    fields->values.insert(part->values.begin(), part->values.end());
                    fields->blobs.insert(part->blobs.begin(), part->blobs.end());
                }
                *framing = sim::fw::FramingName(r.framing);
                if (++taken == want) break;
            }
            if (taken < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (taken < want) fields.reset();
        EXPECT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        opened_ = false;
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        EXPECT_EQ(slot_->Findings(), "") << std::hex << deviceId;
        slot_.reset();
        return fields;
    }
};

INSTANTIATE_TEST_SUITE_P(, UniEquivalence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(UniEquivalence, KestrelsUnifiedTwinCarriesTheSameFields) {
    std::string olderFraming, kestrelFraming;
    const auto legacy = SentOn(kOlder, &olderFraming);
    const auto unified = SentOn(kKestrel, &kestrelFraming);
    EXPECT_EQ(olderFraming, sim::fw::FramingName(sim::fw::Framing::Legacy));
    EXPECT_EQ(kestrelFraming, sim::fw::FramingName(sim::fw::Framing::Unified));
    ASSERT_TRUE(legacy.has_value()) << "the legacy command was not understood";
    ASSERT_TRUE(unified.has_value()) << "the unified command was not understood";
    EXPECT_EQ(legacy->kind, unified->kind);
    EXPECT_EQ(legacy->values, unified->values);
    EXPECT_EQ(legacy->blobs, unified->blobs);
}

namespace {

class KestrelLegacyRefusal : public OpenedSimFixture<> {};

}  // namespace

// A legacy command that bypasses the command map still reaches the running
// firmware in its download form: the firmware turns it away and counts it,
// and the driver hears of it in the command-result event.
TEST_F(KestrelLegacyRefusal, ALegacyCommandToTheRunningFirmwareIsRefusedAndReported) {
    AdapterContext* adapter = PlugAndOpen(kKestrel);
    ASSERT_EQ(slot_->Fw().LegacyRefused(), 0u);  // the open spoke unified only
    os::TraceCapture trace;
    const std::vector<uint8_t> payload(44, 0);
    EXPECT_EQ(ZqCmdSendSetQueryCmdAdv(adapter->Ports[0], 0x1D, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                      FW_CMD_OPTION_NO_WAIT, payload, {}, nullptr, 0),
              STATUS_SUCCESS);
    const std::string seen = "unified command 0x1d: result 0xe0000bad";
    for (int i = 0; i < 5000 && !trace.Contains(seen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(trace.Contains(seen));
    EXPECT_EQ(slot_->Fw().LegacyRefused(), 1u);
    const auto errors = slot_->Fw().Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].kind, sim::fw::ErrorKind::Refused);
    slot_->Fw().ClearErrors();  // asked for: the tear-down finds nothing else
}

// The private requests of test settings end to end on a running Heron: the
// power-save and test-mode settings, the association, block-ack and TWT
// settings, the firmware-log command, scratch words, coexistence type and
// software debug item, radar detection and the 6 GHz listen channel, as a
// tool sends them through the control device, and what reached the
// firmware.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/io.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

constexpr uint16_t kHeron = 0x3A42;
constexpr uint16_t kCmdSwDebug = 0xC4;
constexpr uint16_t kCmdFirmwareLog = 0xC5;
constexpr uint16_t kCmdRadar = 0xC0;

class PrivateSettings : public OpenedSimFixture<> {
  protected:
    void SetUp() override {
        OpenedSimFixture<>::SetUp();
        adapter_ = PlugAndOpen(kHeron);
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool_),
                  STATUS_SUCCESS);
        slot_->Fw().ClearCommands();
    }
    void BeforeClose() override { tool_.reset(); }

    os::io::Result Send(uint32_t code, std::vector<uint8_t>& buffer) {
        std::vector<uint8_t> in(4);
        std::memcpy(in.data(), &code, 4);
        return tool_->Control(IOCTL_QVO_PRIVATE, in, buffer);
    }
    NTSTATUS SendBytes(uint32_t code, std::vector<uint8_t> buffer) {
        return Send(code, buffer).Status;
    }
    // The legacy commands of one id the firmware received since the last clear.
    std::vector<std::vector<uint8_t>> Commands(uint16_t id) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : slot_->Fw().Commands()) {
            if (c.id == id) out.push_back(c.payload);
        }
        return out;
    }
    // Whether the count of commands of the id reaches n (the firmware takes
    // them on its own thread).
    bool CommandsReach(uint16_t id, size_t n) {
        return simtest::WaitFor([&] { return Commands(id).size() >= n; }) &&
               Commands(id).size() == n;
    }

    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<os::io::Handle> tool_;
};

std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

}  // namespace

// Each request reads the length it needs: a shorter buffer learns that
// length and nothing reaches the firmware.
TEST_F(PrivateSettings, ShortBuffersAnswerTheNeededLengthAndSendNothing) {
    struct Case {
        uint32_t code;
        uint32_t size;
    };
    const Case cases[] = {
        {0xFFFCF015, 1}, {0x0FFFC20F, 1}, {0x0FFFC200, 4},   {0x0FFFC201, 1}, {0x0FFFC207, 1},
        {0x0FFFC208, 1}, {0x0FFFC209, 1}, {0x0FFFC202, 12},  {0x0FFFC204, 6}, {0x0FFFC205, 4},
        {0x0FFFC20A, 6}, {0xFFFCF004, 4}, {0xFFFCF008, 8},   {0xFFFCF009, 8}, {0xFFFCF010, 4},
        {0xFFFCF011, 4}, {0xFFFCF101, 264}, {0xFFFCF10B, 1}, {0xFFFCF10D, 8}, {0xFFFCF10E, 1},
        {0xFFFCF10F, 8}, {0x0FFFC20B, 4}, {0xFFFCF014, 772},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.size - 1, 0x5A);
        const os::io::Result r = Send(c.code, buffer);
        EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW) << std::hex << c.code;
        EXPECT_EQ(r.Information, c.size) << std::hex << c.code;
    }
    EXPECT_TRUE(slot_->Fw().Commands().empty());
}

// Throughput test mode, the certification defaults, BCC and U-APSD settle
// the settings they name; the power-save level and mode reach the firmware
// only when they change something.
TEST_F(PrivateSettings, PowerSaveAndTestModeSettings) {
    // Throughput test mode leaves low-power mode; the same mode again does
    // nothing.
    adapter_->Registry.TpTestMode = 0;
    adapter_->LowPowerMode.store(1);
    ASSERT_EQ(SendBytes(0x0FFFC20F, {1}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.TpTestMode, 1);
    EXPECT_EQ(adapter_->LowPowerMode.load(), 0);
    adapter_->LowPowerMode.store(1);
    ASSERT_EQ(SendBytes(0x0FFFC20F, {7}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->LowPowerMode.load(), 1);
    adapter_->LowPowerMode.store(0);

    // Certification defaults keep the low nibble of the HE settings.
    struct Defaults {
        uint32_t value;
        uint32_t old11ax;
        uint32_t old6g;
        uint32_t want11ax;
        uint32_t want6g;
        bool hlkBit6;
    };
    const Defaults defaults[] = {
        {0x80000000, 0x00000085, 0x01, 0x80000005, 0x11, true},
        {0x00000130, 0x80000002, 0x31, 0x00000132, 0x11, false},
        {0x00000000, 0x0000000F, 0x10, 0x0000000F, 0x10, false},
    };
    for (const Defaults& d : defaults) {
        adapter_->Registry.Config_11AX = d.old11ax;
        adapter_->Registry.Config_6G = d.old6g;
        adapter_->Registry.SigmaEn = 0;
        adapter_->Registry.fgDoCertsEn = 1;
        ASSERT_EQ(SendBytes(0x0FFFC200, U32(d.value)), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->Registry.Config_11AX, d.want11ax) << std::hex << d.value;
        EXPECT_EQ(adapter_->Registry.Config_6G, d.want6g) << std::hex << d.old6g;
        EXPECT_EQ((adapter_->Registry.Hlk_feature_optional >> 6) & 1, d.hlkBit6 ? 1u : 0u);
        EXPECT_EQ(adapter_->Registry.SigmaEn & 1, 1u);
        EXPECT_EQ(adapter_->Registry.BaSize_11AX, 0x00400040u);
        EXPECT_EQ(adapter_->Registry.fgDoCertsEn, 0);
    }
    adapter_->Registry.Config_11AX = 0xFF;
    ASSERT_EQ(SendBytes(0x0FFFC201, {1}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->Registry.Config_11AX, 0x7Fu);

    struct Uapsd {
        uint8_t value;
        uint8_t master;
        uint8_t ac[4];
        uint8_t maxSp;
    };
    const Uapsd uapsd[] = {
        {0x01, 0, {0, 0, 0, 0}, 0},  // the master bit alone names no category
        {0x03, 1, {1, 0, 0, 0}, 0},
        {0x7F, 1, {1, 1, 1, 1}, 3},
        {0x1E, 0, {1, 1, 1, 1}, 0},
    };
    for (const Uapsd& u : uapsd) {
        ASSERT_EQ(SendBytes(0x0FFFC207, {u.value}), STATUS_SUCCESS);
        EXPECT_EQ(adapter_->UapsdMaster, u.master) << int{u.value};
        EXPECT_EQ(0, std::memcmp(adapter_->UapsdAc, u.ac, 4)) << int{u.value};
        EXPECT_EQ(adapter_->Ports[0]->UapsdMaxSp, u.maxSp) << int{u.value};
        EXPECT_EQ((adapter_->Registry.Hlk_feature_optional >> 7) & 1, u.master);
        EXPECT_EQ((adapter_->Registry.SigmaEn >> 1) & 1, u.master);
    }

    // The power-save level: nothing while port 0's power save is off or
    // the level is the one in force.
    slot_->Fw().ClearCommands();
    adapter_->PsEnabledPort0 = 0;
    adapter_->PsCurrentLevel = 0;
    ASSERT_EQ(SendBytes(0x0FFFC208, {1}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PsCurrentLevel, 0);
    EXPECT_TRUE(Commands(FW_CMD_ID_POWER_CTRL).empty());
    adapter_->PsEnabledPort0 = 1;
    ASSERT_EQ(SendBytes(0x0FFFC208, {1}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PsCurrentLevel, 1);
    ASSERT_EQ(SendBytes(0x0FFFC208, {1}), STATUS_SUCCESS);
    EXPECT_TRUE(CommandsReach(FW_CMD_ID_POWER_CTRL, 1));

    // The forced mode always goes out and is kept.
    ASSERT_EQ(SendBytes(0x0FFFC209, {2}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PrivatePsMode, 2);
    EXPECT_EQ(adapter_->PrivatePsActive, 1);
    EXPECT_TRUE(CommandsReach(FW_CMD_ID_POWER_CTRL, 2));

    // Dynamic DTIM: the modern-standby switch reaches the firmware.
    slot_->Fw().ClearCommands();
    ASSERT_EQ(SendBytes(0xFFFCF015, {1}), STATUS_SUCCESS);
    EXPECT_TRUE(simtest::WaitFor([&] { return !slot_->Fw().Commands().empty(); }));
}

// The association settings are stored for the station machines; a roam
// request needs a connected port 0 and clears any earlier target; the TWT
// record goes to the TWT machine.
TEST_F(PrivateSettings, AssociationBlockAckAndTwtSettings) {
    const std::vector<uint8_t> bssid = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    ASSERT_EQ(SendBytes(0x0FFFC20A, bssid), STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(adapter_->AssocBssid, bssid.data(), 6));
    ASSERT_EQ(SendBytes(0x0FFFC205, {0x40, 0x00, 0x00, 0x01}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->HeBaSize[0], 0x40);
    EXPECT_EQ(adapter_->HeBaSize[1], 0x100);

    std::memcpy(adapter_->ReassocTarget, bssid.data(), 6);
    adapter_->ReassociateRequested = 1;
    EXPECT_EQ(SendBytes(0x0FFFC204, bssid), STATUS_UNSUCCESSFUL);  // not connected
    const uint8_t zero[6] = {};
    EXPECT_EQ(0, std::memcmp(adapter_->ReassocTarget, zero, 6));
    EXPECT_EQ(adapter_->ReassociateRequested, 0);

    std::vector<uint8_t> twt(11, 0);
    EXPECT_EQ(Send(0x0FFFC202, twt).Information, 12u);
    twt.assign(12, 0);
    EXPECT_EQ(SendBytes(0x0FFFC202, twt), STATUS_SUCCESS);
}

// The firmware-log command and the software debug item go out as the tool
// gave them; the scratch words and the coexistence type come back as set.
TEST_F(PrivateSettings, FirmwareItemsScratchWordsAndCoexistenceType) {
    ASSERT_EQ(SendBytes(0xFFFCF004, {0x11, 0x22, 0x33, 0x44, 0x55}), STATUS_SUCCESS);
    ASSERT_TRUE(CommandsReach(kCmdFirmwareLog, 1));
    const auto c5 = Commands(kCmdFirmwareLog);
    ASSERT_EQ(c5.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(c5[0].begin(), c5[0].begin() + 4),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));

    std::vector<uint8_t> pair(8, 0xEE);
    ASSERT_EQ(Send(0xFFFCF008, pair).Status, STATUS_SUCCESS);
    const std::vector<uint8_t> before = pair;
    std::vector<uint8_t> set = {1, 0, 0, 0, 2, 0, 0, 0};
    ASSERT_EQ(SendBytes(0xFFFCF009, set), STATUS_SUCCESS);
    pair.assign(8, 0xEE);
    ASSERT_EQ(Send(0xFFFCF008, pair).Status, STATUS_SUCCESS);
    EXPECT_EQ(pair, set);
    ASSERT_EQ(SendBytes(0xFFFCF009, before), STATUS_SUCCESS);  // as the driver had them

    slot_->Fw().ClearCommands();
    ASSERT_EQ(SendBytes(0xFFFCF010, {3, 0, 0, 0}), STATUS_SUCCESS);
    std::vector<uint8_t> coex(4, 0xEE);
    ASSERT_EQ(Send(0xFFFCF011, coex).Status, STATUS_SUCCESS);
    EXPECT_EQ(coex[0], 3);
    EXPECT_EQ(adapter_->CoexType.load(), 3);
    std::vector<uint8_t> debug(264, 0);
    const uint32_t item = 0x12345678;
    const uint32_t value = 9;
    std::memcpy(debug.data(), &item, 4);
    std::memcpy(debug.data() + 4, &value, 4);
    ASSERT_EQ(SendBytes(0xFFFCF101, debug), STATUS_SUCCESS);
    ASSERT_TRUE(CommandsReach(kCmdSwDebug, 2));
    const auto items = Commands(kCmdSwDebug);
    ASSERT_EQ(items.size(), 2u);
    uint32_t sent = 0;
    std::memcpy(&sent, items[0].data(), 4);
    EXPECT_EQ(sent, 0xD0000000u);
    std::memcpy(&sent, items[1].data(), 4);
    EXPECT_EQ(sent, item);
}

// Radar detection sends its 8-byte record; the placeholders answer their
// sizes; the 6 GHz listen only acts on a chip and port that can, for a
// 6 GHz channel of the list.
TEST_F(PrivateSettings, RadarRecordsPlaceholdersAndThe6GhzListen) {
    struct Radar {
        uint32_t code;
        std::vector<uint8_t> buffer;
        std::vector<uint8_t> record;
    };
    const Radar radar[] = {
        {0xFFFCF10E, {5}, {3, 5, 1, 0, 0, 0, 0, 0}},
        {0xFFFCF10E, {0}, {3, 0, 0, 0, 0, 0, 0, 0}},
        {0xFFFCF10D, {9, 9, 9, 9, 4, 9, 9, 9}, {2, 0, 0, 4, 0, 0, 0, 0}},
    };
    for (const Radar& r : radar) {
        slot_->Fw().ClearCommands();
        ASSERT_EQ(SendBytes(r.code, r.buffer), STATUS_SUCCESS);
        ASSERT_TRUE(CommandsReach(kCmdRadar, 1));
        const auto sent = Commands(kCmdRadar);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(sent[0].begin(), sent[0].begin() + 8), r.record);
    }
    std::vector<uint8_t> stub(4, 0xEE);
    const os::io::Result byte = Send(0xFFFCF10B, stub);
    EXPECT_EQ(byte.Status, STATUS_SUCCESS);
    EXPECT_EQ(byte.Information, 1u);
    EXPECT_EQ(stub[0], 0);
    EXPECT_EQ(SendBytes(0xFFFCF10F, std::vector<uint8_t>(8, 0)), STATUS_SUCCESS);

    // Listening needs HE on port 0; 0 stops.
    PortContext* port0 = adapter_->Ports[0];
    adapter_->NeighborAPList.Listen6GMode = 0;
    port0->HeEnable = 0;
    ASSERT_EQ(SendBytes(0x0FFFC20B, {1, 37, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NeighborAPList.Listen6GMode, 0);
    port0->HeEnable = 1;
    adapter_->Registry.Config_6G |= 1;
    adapter_->FwCap6Ghz = 1;
    adapter_->NeighborAPList.Listen6GMode = 1;
    ASSERT_EQ(SendBytes(0x0FFFC20B, {0, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NeighborAPList.Listen6GMode, 0);
}

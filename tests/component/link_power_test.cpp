// PCIe link power on a simulated adapter: L1-substate detection, the
// configuration-space programming of ASPM, L1 substates and LTR for the
// default settings (read back on the device, and once decoded by lspci from
// a dump of the configuration space), the MAC's state blocks and the
// latency-tolerance register.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/hal/common/hal_pm.h"
#include "os/platform/fwtable.h"
#include "sim/device/pci_config.h"
#include "tests/support/sim_adapter_fixture.h"

namespace {

class LinkPowerTest : public SimAdapterFixture {
protected:
    // Default settings on a platform whose MAC reports L1-substate support.
    void Program(uint16_t id) {
        StartDevice(id);
        device_->SetPlatformL1ssStatus(0x3000, 0);
        adapter_->ChipOps.AutoDetectL1ssCap(adapter_);
        ASSERT_EQ(adapter_->L1ssCapable, 1u);
        adapter_->ChipOps.PcieConfigAspmL1ss(adapter_);
    }
    uint32_t Cfg(uint32_t offset) { return function_->ReadConfig32(offset); }

    std::string Lspci() {
        char path[] = "/tmp/qvo_cfgXXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return {};
        {
            std::ofstream out(path);
            out << "01:00.0 Network controller: Device 1f6b:" << std::hex
                << device_->Model().deviceId << "\n";
            for (uint32_t at = 0; at < sim::ConfigSpace::kSize; at += 16) {
                char line[80];
                int n = snprintf(line, sizeof(line), "%03x:", at);
                for (uint32_t i = 0; i < 16; ++i) {
                    n += snprintf(line + n, sizeof(line) - n, " %02x", function_->ReadConfig8(at + i));
                }
                out << line << "\n";
            }
        }
        const std::string command = std::string("lspci -vvv -F ") + path + " 2>&1";
        std::string text;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
            pclose(pipe);
        }
        remove(path);
        return text;
    }
};

TEST_F(LinkPowerTest, DefaultSettingsLandInConfigurationSpaceAndTheMac) {
    Program(0x3A41);
    EXPECT_EQ(Cfg(PCI_CFG_LINK_CONTROL) & 0x3, 0x2u);        // L0s off, L1 on
    EXPECT_EQ(Cfg(PCI_CFG_L1SS_CONTROL1) & 0xF, 0xFu);       // PCI-PM and ASPM L1.1, L1.2
    EXPECT_NE(Cfg(PCI_CFG_DEVICE_CONTROL2) & PCI_DEVCTL2_LTR_ENABLE, 0u);
    EXPECT_EQ(Cfg(PCI_CFG_LTR_MAX_LATENCY), 0x10031003u);
    EXPECT_EQ(adapter_->PciLinkControl & 0x3, 0x2u);
    EXPECT_EQ(Peek(PCIE_MAC_LTR_VALUE), LTR_VALUE_NORMAL);
    // Detection is recorded in the capability register and not run again.
    EXPECT_EQ(Peek(adapter_->ChipInfo.L1ssCapReg) & 0x3, 0x3u);

    // Relaxing the MAC for sleep allows L1 and its substates, keeps L0s blocked.
    adapter_->ChipOps.PcieMacL1ssEnable(adapter_, 1);
    EXPECT_EQ(Peek(PCIE_MAC_L1_BLOCKS) & 0xF00, 0x100u);
    adapter_->ChipOps.PcieMacL1ssEnable(adapter_, 0);
    EXPECT_EQ(Peek(PCIE_MAC_L1_BLOCKS) & 0xF00, 0xF00u);
}

TEST_F(LinkPowerTest, LspciDecodesTheProgrammedLinkPower) {
    if (system("command -v lspci >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspci not installed";
    Program(0x3A45);
    const std::string text = Lspci();
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("LnkCtl:\tASPM L1 Enabled"), std::string::npos);
    EXPECT_NE(text.find("L1SubCtl1: PCI-PM_L1.2+ PCI-PM_L1.1+ ASPM_L1.2+ ASPM_L1.1+"),
              std::string::npos);
    EXPECT_NE(text.find("LTR+"), std::string::npos);
    EXPECT_NE(text.find("Max snoop latency: 3145728ns"), std::string::npos);
    EXPECT_NE(text.find("Max no snoop latency: 3145728ns"), std::string::npos);
}

// The latency-tolerance value written per mode and hold.
struct LtrCase {
    const char* name;
    uint16_t id;
    uint8_t mode;
    uint8_t keepC0;
    uint32_t cpuVendor;
    uint32_t expected;  // 0xDEAD: nothing written
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const LtrCase& c, std::ostream* os) { *os << c.name; }
constexpr uint32_t kUntouched = 0xDEAD;
constexpr LtrCase kLtr[] = {
    {"NormalOlder", 0x3A41, 0, 0, 1, LTR_VALUE_NORMAL},
    {"SleepOlder", 0x3A41, 1, 0, 1, LTR_VALUE_SLEEP},
    {"HoldWinsOverMode", 0x3A43, 1, 1, 1, LTR_VALUE_HOLD},
    {"UnknownModeWritesNothing", 0x3A41, 7, 0, 1, kUntouched},
    {"NewerOnAmdWritesNothing", 0x3A45, 0, 0, 2, kUntouched},
    {"OlderOnAmdWrites", 0x3A42, 0, 0, 2, LTR_VALUE_NORMAL},
};

class LtrTest : public SimAdapterFixture, public ::testing::WithParamInterface<LtrCase> {};

TEST_P(LtrTest, WritesTheValueOfTheMode) {
    const LtrCase c = GetParam();
    StartDevice(c.id);
    adapter_->LtrKeepC0 = c.keepC0;
    adapter_->CpuVendor = c.cpuVendor;
    device_->PokeRegister(PCIE_MAC_LTR_VALUE, kUntouched);
    adapter_->ChipOps.PcieLTRValue(adapter_, c.mode, 1);
    EXPECT_EQ(Peek(PCIE_MAC_LTR_VALUE), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, LtrTest, ::testing::ValuesIn(kLtr),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkPowerTest, LowPowerModeChoice) {
    StartDevice(0x3A45);
    adapter_->L1ssCapable = 1;
    adapter_->Registry.LowPowerEnable = 1;
    adapter_->ChipOps.LowPowerEnableInit(adapter_);
    EXPECT_EQ(adapter_->LowPowerMode, 0u);  // never automatic on the newer generation
    adapter_->Registry.LowPowerEnable = 2;
    adapter_->ChipOps.LowPowerEnableInit(adapter_);
    EXPECT_EQ(adapter_->LowPowerMode, 1u);
}

// On the older generation the automatic choice asks the platform: low-power
// S0 idle in its fixed ACPI description table (flags bit 21) turns low-power
// mode on; a table without the bit, one too long for the driver's buffer,
// one too short to hold the flags, none at all or a firmware-table access
// that fails leave it off.
TEST_F(LinkPowerTest, ModernStandbyOfThePlatformDecidesTheAutomaticLowPowerMode) {
    StartDevice(0x3A43);
    adapter_->L1ssCapable = 1;
    adapter_->Registry.LowPowerEnable = 1;
    adapter_->Registry.LPSupportNonMS = 0;
    os::fwtable::ScopedTables tables;
    const uint32_t facp = os::AcpiTableId("FACP");
    struct Case {
        const char* name;
        std::vector<uint8_t> table;  // empty: none
        NTSTATUS access;
        uint8_t mode;
    };
    std::vector<uint8_t> tooShort = os::fwtable::AcpiFacp(0x200000);
    tooShort.resize(100);
    const Case cases[] = {
        {"S0 idle", os::fwtable::AcpiFacp(0x200000 | 0x10), STATUS_SUCCESS, 1},
        {"older table with S0 idle", os::fwtable::AcpiFacp(0x200000, 244), STATUS_SUCCESS, 1},
        {"no S0 idle", os::fwtable::AcpiFacp(0x1FFFFF), STATUS_SUCCESS, 0},
        {"too long", os::fwtable::AcpiFacp(0x200000, 300), STATUS_SUCCESS, 0},
        {"too short", tooShort, STATUS_SUCCESS, 0},
        {"no table", {}, STATUS_SUCCESS, 0},
        {"access fails", os::fwtable::AcpiFacp(0x200000), STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os::fwtable::Clear();
        if (!c.table.empty()) {
            os::fwtable::SetTable(os::FIRMWARE_TABLE_PROVIDER_ACPI, facp, c.table);
        }
        os::fwtable::SetAccessFailure(c.access);
        adapter_->ChipOps.LowPowerEnableInit(adapter_);
        EXPECT_EQ(adapter_->LowPowerMode, c.mode);
    }
}

}  // namespace

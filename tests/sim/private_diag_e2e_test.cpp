// The diagnostic, platform and Bluetooth private requests on a running
// adapter, through the control device as qvoctl sends them: the in-chip
// sniffer's control record, the transmit-hang counters, port 0's MAC
// address, the low-power setting of the next start, the band ranges
// reported to the platform, the platform's power tables, the Bluetooth
// side's registry values and the spatial-reuse answers the firmware's
// event leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_diag.h"
#include "os/kernel/io.h"
#include "os/kernel/registry.h"
#include "os/ndis/config.h"
#include "os/platform/acpi.h"
#include "os/platform/cpuid.h"
#include "tests/support/opened_sim_fixture.h"
#include "tools/qvoctl/qvoctl.h"

namespace {

constexpr uint16_t kHeron = 0x3A42;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t U64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

class PrivateDiag : public OpenedSimFixture<> {
  protected:
    void SetUp() override {
        OpenedSimFixture<>::SetUp();
        adapter_ = PlugAndOpen(kHeron);
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool_),
                  STATUS_SUCCESS);
    }
    void BeforeClose() override { tool_.reset(); }
    os::io::Result Send(uint32_t code, std::vector<uint8_t>& buffer) {
        std::vector<uint8_t> in(4);
        std::memcpy(in.data(), &code, 4);
        return tool_->Control(IOCTL_QVO_PRIVATE, in, buffer);
    }
    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<os::io::Handle> tool_;
};

// Each request of these groups checks its length: too short answers what
// it needs (the low-power setting, whose length must be exactly 4, answers
// 0 bytes), and nothing reaches the firmware.
TEST_F(PrivateDiag, ShortBuffersAnswerTheNeededLength) {
    struct Case {
        uint32_t code;
        uint32_t size;
        uint32_t needed;
    };
    const Case cases[] = {
        {0xFFFCF01C, 28, 28},   {0xFFFCF104, 80, 80},   {0xFFFCF105, 8, 8},
        {0xFFFCF107, 4, 0},     {0xFFFCF200, 216, 216}, {0xFFFCF201, 216, 216},
        {0xFFFCF017, 368, 368}, {0x0FFFC20D, 255, 255}, {0x0FFFC210, 104, 104},
        {0xFFFCF016, 68, 68},   {0xFFFCF023, 68, 68},   {0xFFFCF018, 8, 8},
    };
    slot_->Fw().ClearCommands();
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.size - 1, 0);
        const os::io::Result r = Send(c.code, buffer);
        EXPECT_EQ(r.Status, STATUS_BUFFER_OVERFLOW) << std::hex << c.code;
        EXPECT_EQ(r.Information, c.needed) << std::hex << c.code;
    }
    EXPECT_TRUE(slot_->Fw().Commands().empty());
}

// The in-chip sniffer: switching the last capture kind off posts the log
// command and sends the control record with the request's fields in their
// places, under extended id 4 for type 3. Port 0's MAC address and the
// low-power setting (written to the configuration for the next start).
TEST_F(PrivateDiag, InChipSnifferMacAddressAndLowPowerSetting) {
    slot_->Fw().ClearCommands();
    std::vector<uint8_t> ics(80, 0);
    ics[0] = 3;
    ics[1] = 0;
    ics[2] = 0x21;
    ics[3] = 0x22;
    ics[4] = 3;  // capture kind 3
    ics[6] = 0x66;
    ics[12] = 0xC1;
    ics[16] = 0xD1;
    ics[17] = 0xD2;
    ASSERT_EQ(Send(0xFFFCF104, ics).Status, STATUS_SUCCESS);
    ASSERT_TRUE(simtest::WaitFor([&] {
        for (const auto& c : slot_->Fw().Commands()) {
            if (c.id == 0x93) return true;
        }
        return false;
    }));
    for (const auto& c : slot_->Fw().Commands()) {
        if (c.id != 0x93) continue;
        EXPECT_EQ(c.extendedId, 4);
        ASSERT_EQ(c.payload.size(), 84u);
        EXPECT_EQ(c.payload[1], 0);
        EXPECT_EQ(c.payload[4], 3);
        EXPECT_EQ(c.payload[5], 0x21);
        EXPECT_EQ(c.payload[6], 0x22);
        EXPECT_EQ(c.payload[8], 3);
        EXPECT_EQ(c.payload[10], 0x66);
        EXPECT_EQ(c.payload[16], 0xC1);
        EXPECT_EQ(c.payload[20], 0xD1);
        EXPECT_EQ(c.payload[21], 0xD2);
    }
    EXPECT_EQ(adapter_->IcsFlags[2], 0);

    char mac[32];
    const uint8_t* m = adapter_->Ports[0]->MacAddress;
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    EXPECT_EQ(qvoctl::Run({"mac-address"}), mac);

    EXPECT_EQ(qvoctl::Run({"lp-nonms", "7"}), "success (0x00000000)");
    const auto value = os::AdapterConfig(host_.MiniportAdapterHandle()).Get(u"LPSupportNonMS");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->integer, 7u);
}

// The data path's two transmit-hang counters, each in its own word: none
// on a fresh adapter, and what the transmit path holds once it counts.
TEST_F(PrivateDiag, TransmitHangCountersAreTheDataPaths) {
    EXPECT_EQ(qvoctl::Run({"tx-hang"}), "transmit hangs 0 0");
    ASSERT_NE(adapter_->TxPathContext, nullptr);
    adapter_->TxPathContext->TxHangCount[0].store(3);
    adapter_->TxPathContext->TxHangCount[1].store(0x01020304);
    EXPECT_EQ(qvoctl::Run({"tx-hang"}), "transmit hangs 3 16909060");
    // A longer buffer gets the same eight bytes and nothing past them.
    std::vector<uint8_t> buffer(12, 0xEE);
    const os::io::Result r = Send(0xFFFCF018, buffer);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    EXPECT_EQ(r.Information, 8u);
    EXPECT_EQ(U32(buffer, 0), 3u);
    EXPECT_EQ(U32(buffer, 4), 0x01020304u);
    EXPECT_EQ(U32(buffer, 8), 0xEEEEEEEEu);
}

// Band reporting on a platform whose processor vendor reports its ranges:
// each accepted range goes to the platform's method at once; a range whose
// start is not below its end is refused; a sixth range is ignored; the
// clear withdraws the added ranges in one evaluation and empties the list.
TEST_F(PrivateDiag, BandRangesAddedAndWithdrawnThroughThePlatform) {
    os::ScopedCpuVendor vendor("AuthenticAMD");
    os::acpi::SetPackage(&slot_->Function(), "_DSM", os::acpi::Integers({0}));
    auto dsm = [&] { return os::acpi::ArgumentInputs(&slot_->Function(), "_DSM").size(); };
    const size_t before = dsm();
    EXPECT_EQ(qvoctl::Run({"wfrf-add", "5", "5"}), "invalid parameter (0xc000000d)");
    EXPECT_EQ(dsm(), before);
    for (uint64_t i = 0; i < 5; ++i) {
        const std::string start = std::to_string(5'150'000'000ULL + i * 20'000'000ULL);
        const std::string end = std::to_string(5'170'000'000ULL + i * 20'000'000ULL);
        EXPECT_EQ(qvoctl::Run({"wfrf-add", start, end}).substr(0, 18), "reported 0, added ");
    }
    EXPECT_EQ(dsm(), before + 5);
    EXPECT_EQ(qvoctl::Run({"wfrf-add", "6000000000", "6020000000"}).substr(0, 19),
              "reported 0, added 5");
    EXPECT_EQ(dsm(), before + 5);
    std::vector<uint8_t> record(216, 0);
    ASSERT_EQ(Send(0xFFFCF201, record).Status, STATUS_SUCCESS);
    EXPECT_EQ(U32(record, 120), 5u);
    EXPECT_EQ(U64(record, 128), 5'150'000'000ULL);
    EXPECT_EQ(U64(record, 136 + 16 * 4), 5'250'000'000ULL);

    EXPECT_EQ(qvoctl::Run({"wfrf-clear"}), "reported 0, added 0");
    EXPECT_EQ(dsm(), before + 6);
}

// The platform tables: an absent method answers its failure with a count
// of 0; an unknown operation is refused; the Bluetooth version without the
// Bluetooth driver's key answers zero bytes, with its values answers the
// string; the power table stops at a missing "device_mode" with no slot
// filled, and a 4-byte value fills the low half of its slot.
TEST_F(PrivateDiag, PlatformTablesAndBluetoothValues) {
    os::acpi::SetFailure(&slot_->Function(), "ZQCC", STATUS_NOT_SUPPORTED);
    std::vector<uint8_t> table(368, 0);
    table[0] = 2;
    table[8] = 0xEE;
    EXPECT_EQ(Send(0xFFFCF017, table).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(U32(table, 8), 0u);
    table.assign(368, 0);
    table[0] = 10;
    EXPECT_EQ(Send(0xFFFCF017, table).Status, STATUS_INVALID_PARAMETER);

    std::vector<uint8_t> version(255, 0xEE);
    EXPECT_NE(Send(0x0FFFC20D, version).Status, STATUS_SUCCESS);
    EXPECT_EQ(version, std::vector<uint8_t>(255, 0));
    os::Registry::SetString(kBtParametersKey, u"FWVer", u"BT 1.2.3");
    EXPECT_EQ(qvoctl::Run({"bt-fw-version"}), "bluetooth firmware 'BT 1.2.3'");

    os::Registry::SetDword(kBtPowerTableKey, u"normal_ble_lr_s2", 0x11223344);
    std::vector<uint8_t> power(104, 0xEE);
    EXPECT_NE(Send(0x0FFFC210, power).Status, STATUS_SUCCESS);
    EXPECT_EQ(power, std::vector<uint8_t>(104, 0xEE));
    os::Registry::SetDword(kBtPowerTableKey, u"device_mode", 2);
    for (const char16_t* name :
         {u"normal_ble_default_tx_pwr", u"normal_ble_default_tx_pwr_2m", u"normal_ble_lr_s8",
          u"normal_br_edr_pwr_mode", u"normal_edr_max_tx_pwr", u"tablet_ble_default_tx_pwr",
          u"tablet_ble_default_tx_pwr_2m", u"tablet_ble_lr_s2", u"tablet_ble_lr_s8",
          u"tablet_br_edr_pwr_mode", u"tablet_edr_max_tx_pwr"}) {
        os::Registry::SetDword(kBtPowerTableKey, name, 1);
    }
    power.assign(104, 0xEE);
    ASSERT_EQ(Send(0x0FFFC210, power).Status, STATUS_SUCCESS);
    EXPECT_EQ(U64(power, 16), 0x11223344u);
    EXPECT_EQ(U64(power, 96), 2u);
    EXPECT_EQ(U64(power, 0), 1u);
}

// The firmware's spatial-reuse answers (both kinds, whole) land in the
// keeps the two queries copy from; a short answer changes nothing.
TEST_F(PrivateDiag, SpatialReuseAnswersAreKeptForTheQueries) {
    auto event = [](uint8_t kind, size_t size, uint8_t fill) {
        std::vector<uint8_t> e(12 + size, 0);
        const uint16_t length = static_cast<uint16_t>(e.size());
        std::memcpy(e.data(), &length, 2);
        e[4] = 0xED;
        e[8] = 0xA8;
        e[12] = kind;
        for (size_t i = 8; i < size; ++i) e[12 + i] = static_cast<uint8_t>(fill + i);
        return e;
    };
    ProcessLayer0ExtMagicEvent(adapter_, event(1, 20, 0x10));
    ProcessLayer0ExtMagicEvent(adapter_, event(4, 32, 0x40));
    ProcessLayer0ExtMagicEvent(adapter_, event(4, 31, 0x90));  // short: dropped
    EXPECT_EQ(adapter_->SrAnswer15[0], 0x18);
    EXPECT_EQ(adapter_->SrAnswer15[11], 0x23);
    EXPECT_EQ(adapter_->SrAnswer18[0], 0x48);
    EXPECT_EQ(adapter_->SrAnswer18[23], 0x5F);
}

}  // namespace

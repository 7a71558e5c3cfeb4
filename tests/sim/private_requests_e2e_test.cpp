// The private requests of device and test settings end to end: a running
// adapter in the simulator, requests through the stand-in's device path as
// qvoctl sends them, and what the simulated device and firmware saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/clock.h"
#include "os/kernel/io.h"
#include "os/ndis/config.h"
#include "os/ndis/ndis.h"
#include "os/kernel/dpc.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "sim/firmware/slot.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"
#include "tools/qvoctl/qvoctl.h"
#include "tools/qvosim/settle.h"

namespace {

constexpr uint16_t kHeron = 0x3A42;

std::vector<uint8_t> Code(uint32_t code) {
    std::vector<uint8_t> v(4);
    std::memcpy(v.data(), &code, 4);
    return v;
}
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, size_t size = 0) {
    std::vector<uint8_t> v(std::max(size, words.size() * 4), 0);
    size_t at = 0;
    for (uint32_t w : words) {
        std::memcpy(v.data() + at, &w, 4);
        at += 4;
    }
    return v;
}
uint32_t WordAt(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

class PrivateRequests : public OpenedSimFixture<> {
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
        return tool_->Control(IOCTL_QVO_PRIVATE, Code(code), buffer);
    }
    // The OS's create-port task; the status it reported (~0u: none).
    uint32_t CreateOsPort(uint32_t transactionId, uint32_t osMode, uint32_t number) {
        os::wdi::WdiCreatePortParameters p{};
        p.OpModeMask = osMode;
        p.NdisPortNumber = number;
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, h, os::wdi::kWdiMsgTaskCreatePort, &p);
        os::FlushWorkItems();
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
        return done.has_value() ? done->Header.Status : ~0u;
    }
    // qvoctl's words, its answer line.
    std::string Ctl(std::vector<std::string> words) { return qvoctl::Run(words); }

    AdapterContext* adapter_ = nullptr;
    std::unique_ptr<os::io::Handle> tool_;
};

// Every request of these groups checks the length it uses: a short buffer
// gets the length it needs and touches nothing.
TEST_F(PrivateRequests, ShortBuffersAnswerTheNeededLength) {
    struct Case {
        uint32_t code;
        uint32_t size;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0xFFFCF00B, 8, STATUS_BUFFER_TOO_SMALL},  {0xFFFCF00C, 8, STATUS_BUFFER_TOO_SMALL},
        {0xFFFCF012, 328, STATUS_BUFFER_OVERFLOW}, {0xFFFCF01E, 32, STATUS_BUFFER_OVERFLOW},
        {0xFFFCF10A, 40, STATUS_BUFFER_OVERFLOW},  {0xFFFCF01F, 4, STATUS_BUFFER_OVERFLOW},
        {0xFFFCF007, 100, STATUS_BUFFER_OVERFLOW}, {0xFFFCF00E, 4, STATUS_BUFFER_OVERFLOW},
        {0xFFFCF00D, 8, STATUS_BUFFER_TOO_SMALL},  {0xFFFCF00F, 40, STATUS_BUFFER_OVERFLOW},
    };
    slot_->Fw().ClearCommands();
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.size - 1, 0);
        const os::io::Result r = Send(c.code, buffer);
        EXPECT_EQ(r.Status, c.status) << std::hex << c.code;
        EXPECT_EQ(r.Information, c.status == STATUS_BUFFER_OVERFLOW ? c.size : 0u)
            << std::hex << c.code;
    }
    EXPECT_TRUE(slot_->Fw().Commands().empty());
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
}

// Configuration-space requests reach the function's configuration space,
// on whole dwords inside its 4 KiB; others are refused untouched.
TEST_F(PrivateRequests, ConfigurationSpaceWithinSizeAndAlignment) {
    std::vector<uint8_t> buffer = Words({0, 0});
    ASSERT_EQ(Send(0xFFFCF00B, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(WordAt(buffer, 4) >> 16, kHeron);

    constexpr uint32_t kScratch = 0x400;
    EXPECT_EQ(Ctl({"cfg-write", "0x400", "0x5aa5c33c"}), "success (0x00000000)");
    EXPECT_EQ(Ctl({"cfg-read", "0x400"}), "0x00000400 = 0x5aa5c33c");
    for (uint32_t refused : {kScratch + 1, kScratch + 2, 0x1000u, 0xFFFFFFFCu}) {
        buffer = Words({refused, 0x11111111});
        EXPECT_EQ(Send(0xFFFCF00C, buffer).Status, STATUS_INVALID_PARAMETER) << std::hex << refused;
        EXPECT_EQ(Send(0xFFFCF00B, buffer).Status, STATUS_INVALID_PARAMETER) << std::hex << refused;
    }
    std::array<uint8_t, 4> raw{};
    slot_->Dev().ConfigRead(kScratch, raw);
    EXPECT_EQ(WordAt(raw, 0), 0x5AA5C33Cu);
}

// An efuse write reads its block, replaces the one byte and burns the block
// the firmware answered for that address; a read returns the block; the
// free-block count follows. A write whose read answered for another block
// writes nothing.
TEST_F(PrivateRequests, EfuseWriteNeedsTheReadAnswerOfItsOwnBlock) {
    std::array<uint8_t, 16> block{};
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x10 + i);
    block[3] = 0;
    slot_->Fw().SetEfuseBlock(0x120, block);

    std::vector<uint8_t> record(32, 0);
    record[0] = 1;
    std::memcpy(record.data() + 4, "\x23\x01\x00\x00", 4);
    record[12 + 3] = 0xA5;
    record[12 + 4] = 0xEE;  // only the addressed byte counts
    const os::io::Result w = Send(0xFFFCF01E, record);
    ASSERT_EQ(w.Status, STATUS_SUCCESS);
    EXPECT_EQ(w.Information, 32u);
    std::array<uint8_t, 16> expected = block;
    expected[3] = 0xA5;
    const auto writes = slot_->Fw().EfuseWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x120u);
    EXPECT_EQ(writes[0].bytes, expected);
    EXPECT_EQ(slot_->Fw().EfuseBlock(0x120), expected);
    EXPECT_EQ(std::memcmp(record.data() + 12, expected.data(), 16), 0);

    std::vector<uint8_t> read(32, 0);
    read[4] = 0x2F;  // any byte of the block
    read[5] = 0x01;
    ASSERT_EQ(Send(0xFFFCF01E, read).Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(read.data() + 12, expected.data(), 16), 0);

    std::vector<uint8_t> free(32, 0);
    free[0] = 2;
    ASSERT_EQ(Send(0xFFFCF01E, free).Status, STATUS_SUCCESS);
    EXPECT_EQ(free[28], 63);  // one block of 64 burnt
    EXPECT_EQ(free[29], 64);

    // The firmware answers with another block than the one asked for.
    std::vector<uint8_t> stale(24, 0);
    stale[0] = 0x40;
    stale[8] = 0x77;
    slot_->Fw().SetAnswer(0xED, stale);
    record.assign(32, 0);
    record[0] = 1;
    record[4] = 0x35;
    record[12 + 5] = 0x01;
    EXPECT_EQ(Send(0xFFFCF01E, record).Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(slot_->Fw().EfuseWrites().size(), 1u);
}

// A write whose read answer never comes writes nothing: the read waits out
// its time on the virtual clock and the write fails without a burn.
TEST_F(PrivateRequests, EfuseWriteWithoutAReadAnswerWritesNothing) {
    slot_->Fw().ClearCommands();
    slot_->Fw().SetFault(0xED, sim::fw::Fault::NoAnswer);
    std::vector<uint8_t> record(32, 0);
    record[0] = 1;
    record[4] = 0x45;
    record[12 + 5] = 0x5A;
    auto write = std::async(std::launch::async, [&] { return Send(0xFFFCF01E, record); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (write.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end) {
        qvosim::SettleDriver(slot_->Dev(), adapter_, std::chrono::seconds(1));
        os::Clock::AdvanceMs(100);
    }
    ASSERT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(write.get().Status, STATUS_UNSUCCESSFUL);
    slot_->Fw().SetFault(0xED, sim::fw::Fault::None);
    EXPECT_TRUE(slot_->Fw().EfuseWrites().empty());
    size_t efuseCommands = 0;
    for (const auto& c : slot_->Fw().Commands()) efuseCommands += c.id == 0xED && c.extendedId == 0x01;
    EXPECT_EQ(efuseCommands, 1u);  // the read only
}

// The radio request switches the firmware's radio and the adapter's
// radio-off state together; the firmware version answer carries the RAM
// image's trailer and the patch headers the images were built with.
TEST_F(PrivateRequests, RadioSwitchAndFirmwareVersion) {
    EXPECT_EQ(Ctl({"radio", "0"}), "success (0x00000000)");
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
    ASSERT_TRUE(simtest::WaitFor([&] { return !slot_->Fw().RadioOn(); }));
    EXPECT_EQ(Ctl({"radio", "1"}), "success (0x00000000)");
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
    ASSERT_TRUE(simtest::WaitFor([&] { return slot_->Fw().RadioOn(); }));
    EXPECT_EQ(slot_->Fw().RadioSwitches(), 2u);

    std::vector<uint8_t> version(100, 0);
    ASSERT_EQ(Send(0xFFFCF007, version).Status, STATUS_SUCCESS);
    const sim::fw::FirmwareImages& images = slot_->Fw().Images();
    const std::vector<uint8_t>& ram = images.ram.bytes;
    ASSERT_GE(ram.size(), 36u);
    EXPECT_TRUE(std::equal(version.begin(), version.begin() + 36, ram.end() - 36));
    EXPECT_TRUE(std::equal(version.begin() + 36, version.begin() + 68,
                           images.romPatch.bytes.begin()));
    if (images.btPatch.has_value()) {
        EXPECT_TRUE(std::equal(version.begin() + 68, version.end(), images.btPatch->bytes.begin()));
    }
    EXPECT_NE(Ctl({"fw-version"}).find("success"), std::string::npos);
}

// The fixed rate: each field checked, the stream count derived, the port's
// rate word written field by field; an invalid field refuses the request
// and leaves the word and the switch as they were.
TEST_F(PrivateRequests, FixedRateChecksEveryField) {
    struct Case {
        uint32_t mode, bandwidth, mcs, nss, stbc;
        NTSTATUS status;
        uint32_t wantNss;
    };
    const Case cases[] = {
        {2, 1, 15, 0, 0, STATUS_SUCCESS, 1},  {2, 0, 3, 0, 1, STATUS_SUCCESS, 1},
        {2, 0, 32, 0, 1, STATUS_SUCCESS, 0},  {4, 2, 9, 2, 0, STATUS_SUCCESS, 2},
        {4, 2, 9, 0, 1, STATUS_SUCCESS, 1},   {1, 0, 7, 0, 0, STATUS_SUCCESS, 0},
        {5, 0, 0, 0, 0, STATUS_INVALID_PARAMETER, 0}, {0, 0, 4, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {1, 0, 8, 0, 0, STATUS_INVALID_PARAMETER, 0}, {2, 0, 33, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {4, 0, 10, 0, 0, STATUS_INVALID_PARAMETER, 0}, {4, 8, 1, 0, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        PortContext* port = adapter_->Ports[0];
        port->FixedRateOn = 0;
        port->FixedRateWord = 0x12345678;
        std::vector<uint8_t> buffer = Words({1, c.mode, c.bandwidth, c.mcs, c.nss, 1, 0, c.stbc, 1, 0});
        const os::io::Result r = Send(0xFFFCF00F, buffer);
        EXPECT_EQ(r.Status, c.status) << c.mode << " " << c.mcs;
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(port->FixedRateOn, 0u);
            EXPECT_EQ(port->FixedRateWord, 0x12345678u);
            continue;
        }
        const uint32_t* word = &port->FixedRateWord;
        EXPECT_EQ(port->FixedRateOn, 1u);
        EXPECT_EQ(READ_PHY_CFG_MODE(adapter_, word), c.mode);
        EXPECT_EQ(READ_PHY_CFG_BW(adapter_, word), c.bandwidth);
        EXPECT_EQ(READ_PHY_CFG_MCS(adapter_, word), c.mcs);
        EXPECT_EQ(READ_PHY_CFG_NSS(adapter_, word), c.wantNss) << c.mode << " " << c.mcs;
        EXPECT_EQ(READ_PHY_CFG_STBC(adapter_, word), c.stbc);
        EXPECT_EQ(READ_PHY_CFG_SHORT_GI(adapter_, word), 1u);
        EXPECT_EQ(READ_PHY_CFG_LDPC(adapter_, word), 1u);
    }
}

// The PCIe power-management control counts the status bit its value names,
// clears the status bits and passes the value on; action 1 marks it.
TEST_F(PrivateRequests, PciePowerManagementCountsAndSends) {
    constexpr uint32_t kStatus = 0x7C030150;
    slot_->Dev().PokeRegister(kStatus, 1u << 12);
    slot_->Fw().ClearCommands();
    std::vector<uint8_t> buffer = Words({0, 3});
    ASSERT_EQ(Send(0xFFFCF00D, buffer).Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PciePmStatusCount[2], 1u);
    EXPECT_EQ(adapter_->PciePmStatusCount[0], 0u);
    EXPECT_EQ(slot_->Dev().PeekRegister(kStatus) & 0x3FFF, 0x3FFFu);
    buffer = Words({1, 5});
    ASSERT_EQ(Send(0xFFFCF00D, buffer).Status, STATUS_SUCCESS);
    ASSERT_TRUE(simtest::WaitFor([&] {
        size_t n = 0;
        for (const auto& c : slot_->Fw().Commands()) n += c.id == 0xDB ? 1 : 0;
        return n == 2;
    }));
    std::vector<uint32_t> values;
    for (const auto& c : slot_->Fw().Commands()) {
        if (c.id == 0xDB && c.payload.size() >= 4) values.push_back(WordAt(c.payload, 0));
    }
    EXPECT_EQ(values, (std::vector<uint32_t>{3, 0x80000005}));
}

// A named setting goes through its configuration range; the name matches
// the first known name it begins with; working and port copies follow.
TEST_F(PrivateRequests, NamedSettingsKeepTheConfigurationRange) {
    // Both ports must exist: without the second one the setting is refused.
    ASSERT_EQ(adapter_->Ports[1], nullptr);
    EXPECT_EQ(Ctl({"set", "TxopLimit", "5"}), "invalid parameter (0xc000000d)");
    ASSERT_EQ(CreateOsPort(0x10, 1, 0), 0u);
    ASSERT_EQ(CreateOsPort(0x11, 8, 1), 0u);
    ASSERT_NE(adapter_->Ports[1], nullptr);
    const uint32_t before = adapter_->Registry.WfdListenChannel;
    for (const char* refused : {"0", "171", "4294967295"}) {
        EXPECT_EQ(Ctl({"set", "WfdListenChannel", refused}), "invalid parameter (0xc000000d)")
            << refused;
    }
    EXPECT_EQ(adapter_->Registry.WfdListenChannel, before);
    EXPECT_EQ(Ctl({"set", "WfdListenChannel", "36"}), "success (0x00000000)");
    EXPECT_EQ(Ctl({"get", "WfdListenChannel"}), "value 2359332 (0x00240024)");

    EXPECT_EQ(Ctl({"set", "MccGOTimeGOHTSTALT", "60"}), "success (0x00000000)");
    EXPECT_EQ(adapter_->Registry.MccGOTimeGOHTSTALT, 60u);
    EXPECT_EQ(Ctl({"get", "MccGOTimeGOHTSTALT"}), "value 60 (0x0000003c)");
    EXPECT_EQ(Ctl({"set", "MccGOTimeGOHTSTALT", "1001"}), "invalid parameter (0xc000000d)");

    EXPECT_EQ(Ctl({"set", "TxopLimitAndMore", "200"}), "success (0x00000000)");
    EXPECT_EQ(adapter_->Registry.TxopLimit, 200u);
    EXPECT_EQ(Ctl({"set", "STBCRx", "1"}), "success (0x00000000)");
    EXPECT_EQ(Ctl({"get", "STBCRx"}), "value 0 (0x00000000)");
    EXPECT_EQ(Ctl({"set", "STBCRx", "0"}), "success (0x00000000)");
    EXPECT_EQ(Ctl({"get", "STBCRx"}), "value 1 (0x00000001)");
    // Set-only and unknown names answer success and change nothing.
    EXPECT_EQ(Ctl({"get", "AMPDURx"}), "value 0 (0x00000000)");
    EXPECT_EQ(Ctl({"set", "NoSuchSetting", "1"}), "success (0x00000000)");
}

// The country operations on a chip with per-country power limits: every
// operation that changes the country needs the permission, which only the
// adapter's configuration grants (the tool asking for it is refused); a
// permitted change sends the domain and the limits once.
class PrivateCountry : public OpenedSimFixture<> {
protected:
    void SetUp() override {
        OpenedSimFixture<>::SetUp();
        constexpr uint16_t kFinch = 0x3A44;
        adapter_ = Plug(kFinch);
        ASSERT_NE(adapter_, nullptr);
        pwrlimit::WriteDriverFile("qvowl4.dat", pwrlimit::ReadData("qvowl_v2.txt"));
        os::AdapterConfig(host_.MiniportAdapterHandle())
            .Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
    }
    size_t Count(const std::vector<sim::fw::CommandRecord>& log, uint16_t id) {
        size_t n = 0;
        for (const auto& c : log) n += c.id == id ? 1 : 0;
        return n;
    }
    AdapterContext* adapter_ = nullptr;
};

TEST_F(PrivateCountry, ChangesNeedTheConfiguredPermissionAndApplyOnce) {
    const std::string before = qvoctl::Run({"country"});
    slot_->Fw().ClearDomains();
    slot_->Fw().ClearCommands();
    const std::string denied = "access denied (0xc0000022)";
    EXPECT_EQ(qvoctl::Run({"country-set", "DE"}), denied);
    EXPECT_EQ(qvoctl::Run({"country-permit", "1"}), denied);
    EXPECT_EQ(qvoctl::Run({"country-set", "DE"}), denied);
    for (uint32_t operation : {5u, 6u}) {
        std::vector<std::string> words{"raw", "0xfffcf014", "772"};
        std::vector<uint8_t> record(772, 0);
        record[0] = static_cast<uint8_t>(operation);
        record[4] = 'D';
        record[5] = 'E';
        record[531] = 1;
        std::string hex;
        char two[3];
        for (size_t i = 0; i < 532; ++i) {
            std::snprintf(two, sizeof(two), "%02x", record[i]);
            hex += two;
        }
        words.push_back(hex);
        EXPECT_EQ(qvoctl::Run(words).substr(0, denied.size()), denied) << operation;
    }
    EXPECT_EQ(qvoctl::Run({"country"}), before);
    EXPECT_TRUE(slot_->Fw().Domains().empty());
    EXPECT_EQ(Count(slot_->Fw().Commands(), 0x5D), 0u);

    os::AdapterConfig(host_.MiniportAdapterHandle())
        .Set(u"PrivateCountryChangeEn", os::ConfigValue::Int(1));
    EXPECT_EQ(qvoctl::Run({"country-set", "DE"}), "success (0x00000000)");
    EXPECT_EQ(qvoctl::Run({"country"}), "country DE");
    ASSERT_TRUE(simtest::WaitFor([&] { return Count(slot_->Fw().Commands(), 0x95) >= 9; }));
    const auto domains = slot_->Fw().Domains();
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0].country[0], 'D');
    EXPECT_EQ(domains[0].country[1], 'E');
    const auto log = slot_->Fw().Commands();
    EXPECT_EQ(Count(log, 0x5D), 2u + 7u);
    EXPECT_EQ(Count(log, 0x95), 2u + 7u);
    EXPECT_EQ(qvoctl::Run({"country-set", "de"}), "error: a country is two capital letters");
}

// The country operations that only read: the country, the power-limit
// line of a channel (the world-wide section's when the country's has none),
// the channel list and the 6 GHz groups; an unknown operation is refused.
TEST_F(PrivateCountry, ReadingOperationsAnswerFromTheCountryAndItsTexts) {
    const auto request = [&](uint32_t operation, auto&& fill) {
        std::vector<uint8_t> record(772, 0);
        std::memcpy(record.data(), &operation, 4);
        fill(record);
        std::unique_ptr<os::io::Handle> tool;
        EXPECT_EQ(os::io::Handle::Open(u"\\\\.\\QVOWLAN", os::CallerToken::Administrator(), &tool),
                  STATUS_SUCCESS);
        const os::io::Result r = tool->Control(IOCTL_QVO_PRIVATE, Code(0xFFFCF014), record);
        return std::make_pair(r.Status, record);
    };
    const auto none = [](std::vector<uint8_t>&) {};
    const uint16_t code = adapter_->Defaults.CountryCode;

    auto [status, record] = request(0, none);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(record[4] | (record[5] << 8), code);

    // A channel the country's section lists: its own line.
    std::tie(status, record) = request(1, [](std::vector<uint8_t>& r) {
        r[4] = 'U';
        r[5] = 'S';
        r[8] = 36;
        std::memcpy(r.data() + 12, "ofdm", 4);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(record[4], 'U');
    EXPECT_NE(std::string(reinterpret_cast<const char*>(record.data() + 212)).find("ch036"),
              std::string::npos);
    // A country without a section: the world-wide one answers as "WW".
    std::tie(status, record) = request(1, [](std::vector<uint8_t>& r) {
        r[4] = 'Q';
        r[5] = 'Q';
        r[8] = 1;
        std::memcpy(r.data() + 12, "ofdm", 4);
    });
    EXPECT_EQ(record[4], 'W');
    EXPECT_EQ(record[5], 'W');

    std::tie(status, record) = request(3, none);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(record[4] | (record[5] << 8), code);
    const uint8_t count = record[768];
    EXPECT_GT(count, 0);
    EXPECT_EQ(count, std::min<uint32_t>(adapter_->ChannelListNum, 118));
    for (uint8_t i = 0; i < count; ++i) EXPECT_NE(record[412 + i], 0) << int{i};

    std::tie(status, record) = request(7, none);
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::tie(status, record) = request(8, none);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

}  // namespace

// Transmit-power limits end to end: the chip's power-limit files in the
// drivers directory, the open over the WDI host, and the limits the
// simulated firmware holds afterwards (decoded on the device's side) for a
// chip of each command form; plain and enciphered files alike; a country
// change applied once and never interleaved with another; bad files that
// leave the firmware's defaults; a lost piece sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/rlm/rlm_country.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/skudecrypt.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "os/kernel/pool.h"
#include "os/kernel/trace.h"
#include "os/ndis/config.h"
#include "sim/firmware/power_limits.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/pwrlimit_files.h"
#include "qvo_paths.h"

namespace {

using sim::fw::PowerLimitForm;

struct Chip {
    const char* name;
    uint16_t deviceId;
    const char* file;   // first file's name in the drivers directory
    const char* file2;  // second (6 GHz) file, or null
    const char* text;   // test data of the first file
    const char* text2;
    // Commands per kind the open sends for one country.
    uint32_t perRate;
    uint32_t legacy;
};

const Chip kChips[] = {
    {"WrenV2With6g", 0x3A43, "qvowl3.dat", "qvowl3_2.dat", "qvowl_v2.txt", "qvowl_v2_6g.txt",
     2 + 7 + 14, 2 + 7 + 14},
    {"FinchV2", 0x3A44, "qvowl4.dat", nullptr, "qvowl_v2.txt", nullptr, 2 + 7, 2 + 7},
    {"KestrelV3", 0x3A45, "qvowl5.dat", nullptr, "qvowl_v3.txt", nullptr, 5 + 18, 0},
};

std::vector<std::vector<uint8_t>> Payloads(const std::vector<sim::fw::CommandRecord>& log,
                                           uint16_t id) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : log) {
        if (c.id == id) out.push_back(c.payload);
    }
    return out;
}

// The limits the firmware holds, one line per form, band and channel that
// has any limit, as the golden records hold them.
std::string Describe(const sim::fw::PowerLimitStore& store) {
    std::ostringstream out;
    for (const auto& [key, set] : store.Applied()) {
        out << sim::fw::PowerLimitFormName(key.first) << " band " << int(key.second) << " "
            << set.country[0] << set.country[1] << " channels " << set.channels.size() << "\n";
        for (const auto& [channel, values] : set.channels) {
            bool any = false;
            for (int8_t v : values) any = any || v != 63;
            if (!any) continue;
            out << "  ch" << int(channel) << ":";
            for (int8_t v : values) out << " " << int(v);
            out << "\n";
        }
    }
    return out.str();
}

std::string Golden(const std::string& name) { return pwrlimit::ReadData("golden/" + name); }

void MaybeUpdateGolden(const std::string& name, const std::string& text) {
    if (std::getenv("QVO_UPDATE_GOLDEN") == nullptr) return;
    std::ofstream(std::string(QVO_TEST_DATA_DIR) + "/pwrlimit/golden/" + name) << text;
}

class PwrLimitE2e : public OpenedSimFixture<::testing::TestWithParam<Chip>> {
protected:
    // Plugs the chip, writes its files (enciphered when asked) and opens
    // the adapter for the country with the per-country limits on.
    AdapterContext* Open(const Chip& chip, bool enciphered, const char* country = "US") {
        AdapterContext* adapter = Plug(chip.deviceId);
        Write(chip.file, chip.text, enciphered);
        if (chip.file2 != nullptr) Write(chip.file2, chip.text2, enciphered);
        os::AdapterConfig(host_.MiniportAdapterHandle())
            .Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
        rlmDomainSetCountry(adapter, country[0], country[1]);
        EXPECT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        return adapter;
    }
    void Write(const char* name, const char* data, bool enciphered) {
        const std::string text = pwrlimit::ReadData(data);
        if (!enciphered) {
            pwrlimit::WriteDriverFile(name, text);
            return;
        }
        const auto bytes = pwrlimit::Encipher(pwrlimit::EncipheredBody(text));
        ASSERT_TRUE(bytes.has_value());
        pwrlimit::WriteDriverFile(name, *bytes);
    }
    void Reopen() {
        ASSERT_EQ(host_.CloseAdapter(), STATUS_SUCCESS);
        opened_ = false;
        EXPECT_TRUE(host_.FreeAdapter());
        allocated_ = false;
        slot_.reset();
    }
    // Applies the adapter's country again on the test's thread, as a
    // country change does.
    void ApplyCountry(AdapterContext* adapter, char first, char second) {
        rlmDomainSetCountry(adapter, first, second);
        DomainConfigureDomainInfo(adapter, adapter->Ports[0]);
    }
};

INSTANTIATE_TEST_SUITE_P(Chips, PwrLimitE2e, ::testing::ValuesIn(kChips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PwrLimitE2e, OpenSendsTheCountrysLimitsAndPlainEqualsEnciphered) {
    const Chip& chip = GetParam();
    if (!pwrlimit::HaveOpenssl()) GTEST_SKIP() << "the openssl command is not installed";
    AdapterContext* adapter = Open(chip, false);
    if (chip.file2 != nullptr) {
        ASSERT_TRUE(DomainIs6gUsable(adapter));
    }
    const auto plainLog = slot_->Fw().Commands();
    const uint16_t perRateId = chip.deviceId == 0x3A45 ? 0x2C : 0x5D;
    const auto plainPerRate = Payloads(plainLog, perRateId);
    const auto plainLegacy = Payloads(plainLog, 0x95);
    EXPECT_EQ(plainPerRate.size(), chip.perRate);
    EXPECT_EQ(plainLegacy.size(), chip.legacy);
    const auto store = slot_->Fw().PowerLimits();
    const std::string described = Describe(store);
    const std::string golden = std::string(chip.name) + "_US.txt";
    MaybeUpdateGolden(golden, described);
    EXPECT_EQ(described, Golden(golden));
    EXPECT_EQ(adapter->PwrLimitApplied.load(), 1u);
    Reopen();

    // The key material of the enciphered files is never traced.
    os::TraceCapture trace;
    Open(chip, true);
    EXPECT_FALSE(trace.Contains(QVO_PWRLIMIT_PASSPHRASE));
    EXPECT_FALSE(trace.Contains(QVO_PWRLIMIT_MARKER));
    const std::string key = pwrlimit::KeyHex();
    ASSERT_EQ(key.size(), 32u);
    for (const std::string& line : trace.Lines()) {
        std::string lower = line;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find(key.substr(0, 8)), std::string::npos) << line;
    }
    const auto log = slot_->Fw().Commands();
    EXPECT_EQ(Payloads(log, perRateId), plainPerRate);
    EXPECT_EQ(Payloads(log, 0x95), plainLegacy);
    EXPECT_EQ(Describe(slot_->Fw().PowerLimits()), described);
}

TEST_P(PwrLimitE2e, ACountryChangeAppliesTheLimitsOnce) {
    const Chip& chip = GetParam();
    AdapterContext* adapter = Open(chip, false);
    slot_->Fw().ClearCommands();
    ApplyCountry(adapter, 'D', 'E');
    const auto log = slot_->Fw().Commands();
    const uint16_t perRateId = chip.deviceId == 0x3A45 ? 0x2C : 0x5D;
    EXPECT_EQ(Payloads(log, perRateId).size(), chip.perRate);
    EXPECT_EQ(Payloads(log, 0x95).size(), chip.legacy);
    const auto store = slot_->Fw().PowerLimits();
    for (const auto& [key, set] : store.Applied()) {
        if (key.second == 3) continue;  // the 6 GHz text has no DE section: "00"
        EXPECT_EQ(set.country[0], 'D');
        EXPECT_EQ(set.country[1], 'E');
    }
    EXPECT_EQ(adapter->PwrLimitApplied.load(), 2u);
}

// Country changes from two threads at once: each application goes whole,
// one after the other; the firmware never sees pieces of two countries in
// one band, and ends with one country's set in every band.
TEST_P(PwrLimitE2e, ConcurrentCountryChangesNeverInterleave) {
    const Chip& chip = GetParam();
    AdapterContext* adapter = Open(chip, false);
    std::atomic<bool> go{false};
    auto worker = [&](char first, char second) {
        while (!go.load()) std::this_thread::yield();
        // As the country change does: the country is set and applied under
        // the regulatory gate.
        for (int i = 0; i < 3; ++i) {
            PwrLimitApplyGuard guard(adapter);
            rlmDomainSetCountry(adapter, first, second);
            ZqCmdSendPwrLimitCmd(adapter);
        }
    };
    std::thread a(worker, 'D', 'E');
    std::thread b(worker, 'C', 'A');
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(slot_->Fw().Errors().size(), 0u) << slot_->Findings();
    const auto store = slot_->Fw().PowerLimits();
    char last[2] = {};
    for (const auto& [key, set] : store.Applied()) {
        if (key.second == 3) continue;
        if (last[0] == 0) {
            last[0] = set.country[0];
            last[1] = set.country[1];
        }
        EXPECT_EQ(set.country[0], last[0]);
        EXPECT_EQ(set.country[1], last[1]);
    }
    EXPECT_EQ(adapter->PwrLimitApplied.load(), 7u);
}

// A lost piece (here: no memory for the command that carries it) is
// reported and the whole set goes again; the firmware ends with the new
// country everywhere.
TEST_P(PwrLimitE2e, ALostPieceIsSentAgainWithTheWholeSet) {
    const Chip& chip = GetParam();
    AdapterContext* adapter = Open(chip, false);
    slot_->Fw().ClearCommands();
    rlmDomainSetCountry(adapter, 'D', 'E');
    // The seventh buffer of the application (records and band entries come
    // first) is a piece of the first band's: it is lost.
    os::FailNthAllocationOfTag(kSkuTag, 7);
    EXPECT_EQ(rlmDomainApplyCountryPwrLimits(adapter), STATUS_SUCCESS);
    os::ClearPoolFaults();
    const auto log = slot_->Fw().Commands();
    const uint16_t perRateId = chip.deviceId == 0x3A45 ? 0x2C : 0x5D;
    EXPECT_GT(Payloads(log, perRateId).size() + Payloads(log, 0x95).size(),
              chip.perRate + chip.legacy);
    const auto store = slot_->Fw().PowerLimits();
    for (const auto& [key, set] : store.Applied()) {
        if (key.second == 3) continue;  // no DE section in the 6 GHz text
        EXPECT_EQ(set.country[0], 'D') << sim::fw::PowerLimitFormName(key.first);
    }
    EXPECT_EQ(adapter->PwrLimitApplied.load(), 2u);
}

struct Broken {
    const char* name;
    std::string (*make)();
    const char* traced;  // what the trace says about it
};

const Broken kBroken[] = {
    {"NoFile", [] { return std::string(); }, "no power-limit file"},
    {"NoSection", [] { return std::string("<Ver:02>\n[JP-0]\n<cck\nch001 1 1 1 1\n</cck>\n"); },
     "no section for US nor for 00"},
    {"Truncated", [] { return pwrlimit::ReadData("qvowl_v2.txt").substr(0, 200); }, "runs into"},
    {"LongLine", [] { return "<Ver:02>\n[00-0]\n<cck\nch001 " + std::string(100000, '9'); },
     "runs into"},
    // A head with no blocks of its own never takes the next head's.
    {"HeadWithoutBlocks",
     [] {
         const std::string text = pwrlimit::ReadData("qvowl_v2.txt");
         const size_t body = text.find("<cck");
         return "<Ver:02>\n[US-0]\n[CA-0]\n" + text.substr(body, text.find("[US-M]") - body);
     },
     "has no <cck> block"},
    // Lines that end in carriage returns alone never end: the blocks after
    // the first are not found, and the section is refused.
    {"CarriageReturnsOnly",
     [] {
         std::string text = pwrlimit::ReadData("qvowl_v2.txt");
         text = text.substr(0, text.find("[US-M]"));
         for (char& c : text) {
             if (c == '\n') c = '\r';
         }
         return text;
     },
     "has no <ofdm> block"},
    {"Binary",
     [] {
         static const char kBytes[] = "\x01\xff<Ver:02>[<\x00\x00[00-0]<cck\nch";
         return std::string(kBytes, sizeof(kBytes) - 1);
     },
     // The zero byte ends the text before any section.
     "no section for US nor for 00"},
};

class PwrLimitBrokenFiles : public OpenedSimFixture<::testing::TestWithParam<Broken>> {};

INSTANTIATE_TEST_SUITE_P(Files, PwrLimitBrokenFiles, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Files the driver cannot use: the adapter opens all the same, sends no
// power limit and the firmware keeps its own.
TEST_P(PwrLimitBrokenFiles, TheAdapterOpensWithTheFirmwaresDefaults) {
    AdapterContext* adapter = Plug(0x3A44);
    const std::string text = GetParam().make();
    if (!text.empty()) pwrlimit::WriteDriverFile("qvowl4.dat", text);
    os::AdapterConfig(host_.MiniportAdapterHandle())
        .Set(u"CountryRoamingEn", os::ConfigValue::Int(1));
    rlmDomainSetCountry(adapter, 'U', 'S');
    os::TraceCapture trace;
    ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
    opened_ = true;
    EXPECT_TRUE(trace.Contains(GetParam().traced));
    EXPECT_TRUE(Payloads(slot_->Fw().Commands(), 0x5D).empty());
    EXPECT_TRUE(slot_->Fw().PowerLimits().Applied().empty());
    EXPECT_EQ(adapter->PwrLimitApplied.load(), 0u);
}

}  // namespace

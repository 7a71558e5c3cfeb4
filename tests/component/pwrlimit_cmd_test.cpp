// The power-limit commands cut from a loaded text, recorded at the firmware
// command layer: the forms, counts and piece sizes of each chip generation,
// what is not sent, and a lost piece sending the whole set once more.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/skudecrypt.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "os/kernel/irql.h"
#include "tests/support/adapter_fixture.h"
#include "tests/support/pwrlimit_files.h"

namespace {

// Runs the power-limit send on an adapter whose chip id, country and limit text the test chooses,
// and checks the resulting firmware commands. Record sits in the gZqCmdSendSetQueryRequest hook
// and either logs a copy of each command in gSent or refuses it. Shape turns the log into short
// strings, which are compared with lists built by Pieces and Join. SetUp resets the log and
// counters; a test that sends several times and compares each result clears gSent and gSends
// itself.
struct Sent {
    uint8_t id;
    std::vector<uint8_t> payload;
};
// Taken only by Record. Tests read gSent without it, so they may do so only once the send call has
// returned.
std::mutex gLock;
std::vector<Sent> gSent;
uint32_t gFailAt = 0;  // the send that fails (1 = the first), 0: none
// Length of the failing window: sends gFailAt to gFailAt + gFailCount - 1 are refused, so 12 and 1
// refuse just the twelfth.
uint32_t gFailCount = 0;
uint32_t gSends = 0;

NTSTATUS Record(PortContext*, uint8_t id, uint8_t commandClass, uint8_t, uint8_t setQuery,
                uint8_t option, const uint8_t* payload, uint16_t length, FwCmdCallback, void*,
                uint32_t) {
    std::lock_guard lock(gLock);
    // Counted before the refusal, so gSends includes refused commands while gSent holds only
    // accepted ones.
    ++gSends;
    if (gFailAt != 0 && gSends >= gFailAt && gSends < gFailAt + gFailCount) {
        return STATUS_UNSUCCESSFUL;
    }
    EXPECT_EQ(commandClass, FW_CMD_CLASS_NORMAL);
    EXPECT_EQ(setQuery, FW_CMD_SET);
    EXPECT_EQ(option, FW_CMD_OPTION_NO_WAIT);
    // Copied, so the log does not depend on the caller's buffer after the return.
    gSent.push_back({id, std::vector<uint8_t>(payload, payload + length)});
    return STATUS_SUCCESS;
}

// "id:band:entries:last" of every command, in order.
std::vector<std::string> Shape() {
    std::vector<std::string> out;
    for (const Sent& s : gSent) {
        out.push_back(std::to_string(s.id) + ":" + std::to_string(s.payload[5]) + ":" +
                      std::to_string(s.payload[4]) + ":" + std::to_string(s.payload[6]));
    }
    return out;
}

// Builds the strings Shape gives for one band, with "last" set on the final piece only: 0x5D, band
// 1, {8, 6} becomes "93:1:8:0" and "93:1:6:1".
std::vector<std::string> Pieces(uint8_t id, uint8_t band, std::initializer_list<int> entries) {
    std::vector<std::string> out;
    size_t i = 0;
    for (int n : entries) {
        out.push_back(std::to_string(id) + ":" + std::to_string(band) + ":" + std::to_string(n) +
                      ":" + (++i == entries.size() ? "1" : "0"));
    }
    return out;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class PwrLimitCommands : public AdapterFixture {
protected:
    void SetUp() override {
        AdapterFixture::SetUp();
        CreatePort0();
        gSent.clear();
        gFailAt = gFailCount = gSends = 0;
        // Installed after CreatePort0, so commands sent during bring-up neither enter the log nor
        // shift the numbering that gFailAt uses.
        gZqCmdSendSetQueryRequest = Record;
        rlmDomainSetCountry(adapter_, 'U', 'S');
    }
    void TearDown() override {
        gZqCmdSendSetQueryRequest = nullptr;
        for (uint32_t i = 0; i < SKU_FILE_COUNT; ++i) {
            // The pointers lead into text_, not into pool memory, so they are taken out before the
            // base tears the adapter down.
            adapter_->SkuText[i] = nullptr;
            adapter_->SkuLength[i] = 0;
        }
        AdapterFixture::TearDown();
        EXPECT_EQ(os::PoolOutstanding().count(kSkuTag), 0u);
    }
    // The adapter borrows the string's buffer, which text_ keeps alive for the test; loading a
    // slot again replaces both. A failed ASSERT leaves only this function, not the calling test.
    void Load(uint32_t slot, const std::string& name) {
        text_[slot] = pwrlimit::ReadData(name);
        ASSERT_FALSE(text_[slot].empty()) << name;
        adapter_->SkuText[slot] = reinterpret_cast<uint8_t*>(text_[slot].data());
        adapter_->SkuLength[slot] = static_cast<uint32_t>(text_[slot].size());
    }
    std::string text_[SKU_FILE_COUNT];
};

// Eighteen pieces: 2 + 7 with id 0x5D, then 2 + 7 with id 0x95. Band 1 has 14 entries (8 + 6) and
// band 2 has 52 (6 * 8 + 4), the same totals the other forms cut differently.
const auto kV2Shape = Join({Pieces(0x5D, 1, {8, 6}), Pieces(0x5D, 2, {8, 8, 8, 8, 8, 8, 4}),
                            Pieces(0x95, 1, {8, 6}), Pieces(0x95, 2, {8, 8, 8, 8, 8, 8, 4})});

TEST_F(PwrLimitCommands, EgretSendsOnlyTheV1Form) {
    adapter_->PciDeviceId = 0x3A46;
    Load(SKU_FILE_2G5G, "qvowl_v2.txt");
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Shape(), Join({Pieces(0x5D, 1, {14}), Pieces(0x5D, 2, {16, 16, 16, 4})}));
    ASSERT_FALSE(gSent.empty());
    // The first V1 piece is 1024 bytes with 14 entries; the V2 and V3 sizes below are computed
    // from the entry count.
    EXPECT_EQ(gSent[0].payload.size(), 1024u);
    // Channel 1's cck values behind the channel byte, lowered by nothing.
    EXPECT_EQ(gSent[0].payload[44], 1);
    // Limits are signed bytes, hence the cast. The first entry starts at byte 44, behind the
    // header.
    EXPECT_EQ(static_cast<int8_t>(gSent[0].payload[45]), 40);
    EXPECT_EQ(static_cast<int8_t>(gSent[0].payload[48]), 63);  // "x"
    EXPECT_EQ(gSent[0].payload[8], 'U');
    EXPECT_EQ(gSent[0].payload[9], 'S');
}

TEST_F(PwrLimitCommands, V2ChipsSendPerRateThenLegacyBandByBand) {
    adapter_->PciDeviceId = 0x3A44;
    Load(SKU_FILE_2G5G, "qvowl_v2.txt");
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Shape(), kV2Shape);
    // A 44-byte header and 8 entries of 162 bytes, 1340 in all.
    EXPECT_EQ(gSent[0].payload.size(), 44u + 8 * 162);
    EXPECT_EQ(gSent[0].payload[1], 0);
    // Pieces 0 to 8 are the per-rate ones, so 9 is the first legacy piece. Its entries take 33
    // bytes, and byte 1 tells the forms apart: 0 per rate, 1 legacy.
    EXPECT_EQ(gSent[9].payload.size(), 44u + 8 * 33);
    EXPECT_EQ(gSent[9].payload[1], 1);
    EXPECT_EQ(adapter_->PwrLimitApplied.load(), 1u);
}

TEST_F(PwrLimitCommands, TextsOfOtherVersionsSendNothing) {
    adapter_->PciDeviceId = 0x3A44;
    Load(SKU_FILE_2G5G, "qvowl_v1.txt");
    // A version mismatch counts as success, so only the empty log shows that the text was not
    // used.
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(gSent.empty());
    adapter_->PciDeviceId = 0x3A45;
    Load(SKU_FILE_2G5G, "qvowl_v2.txt");
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(gSent.empty());
}

TEST_F(PwrLimitCommands, KestrelSendsTheV3Form) {
    adapter_->PciDeviceId = 0x3A45;
    Load(SKU_FILE_2G5G, "qvowl_v3.txt");
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    // Parentheses matter: this is seventeen threes, and the added 1 makes 17 * 3 + 1 = 52 entries.
    std::vector<int> five(17, 3);
    five.push_back(1);
    std::vector<std::string> expected = Pieces(0x5D, 1, {3, 3, 3, 3, 2});
    for (size_t i = 0; i < five.size(); ++i) {
        // Written out because Pieces takes an initializer_list, which cannot be filled from a
        // vector; 93 is 0x5D.
        expected.push_back("93:2:" + std::to_string(five[i]) + ":" + (i + 1 == five.size() ? "1" : "0"));
    }
    EXPECT_EQ(Shape(), expected);
    EXPECT_EQ(gSent[0].payload.size(), 44u + 3 * 450);
}

// Without a text and without the platform's caps nothing goes: the
// firmware keeps its own limits, and a missing file is no failure of the
// country (the source text answers STATUS_UNSUCCESSFUL).
TEST_F(PwrLimitCommands, RefusedAtDispatchLevelAndWithoutTextNothingGoesYetSucceeds) {
    adapter_->PciDeviceId = 0x3A44;
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PwrLimitApplied.load(), 0u);
    Load(SKU_FILE_2G5G, "qvowl_v2.txt");
    {
        // The text is already loaded, so the refusal comes from the IRQL alone. The inner scope
        // lowers it again before TearDown.
        os::ScopedIrql raised(DISPATCH_LEVEL);
        EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_UNSUCCESSFUL);
    }
    EXPECT_TRUE(gSent.empty());
}

TEST_F(PwrLimitCommands, CountryGateOfTheApplication) {
    adapter_->PciDeviceId = 0x3A44;
    Load(SKU_FILE_2G5G, "qvowl_v2.txt");
    // With the registry switch at 0 the loaded text is not sent, and the call still succeeds.
    adapter_->Registry.CountryRoamingEn = 0;
    EXPECT_EQ(rlmDomainApplyCountryPwrLimits(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(gSent.empty());
    adapter_->Registry.CountryRoamingEn = 1;
    // The switch is on again, so it is the country that holds the commands back; D, E then sends
    // the full set.
    rlmDomainSetCountry(adapter_, 'D', 'F');
    EXPECT_EQ(rlmDomainApplyCountryPwrLimits(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(gSent.empty());
    rlmDomainSetCountry(adapter_, 'D', 'E');
    EXPECT_EQ(rlmDomainApplyCountryPwrLimits(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(Shape(), kV2Shape);
    EXPECT_EQ(gSent.back().payload[8], 'D');
}

// A piece that does not go (a refused send, then no memory for a piece)
// sends the whole set again; a second loss is the result.
TEST_F(PwrLimitCommands, ALostPieceSendsTheWholeSetAgain) {
    adapter_->PciDeviceId = 0x3A44;
    Load(SKU_FILE_2G5G, "qvowl_v2.txt");
    // Nine per-rate pieces and both legacy band 1 pieces go first, so the loss hits the first
    // legacy piece of band 2. The repeat starts with the per-rate form, not at the lost piece.
    gFailAt = 12;
    gFailCount = 1;
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_SUCCESS);
    // 11 pieces, the lost one, then all 18 from the start.
    std::vector<std::string> expected(kV2Shape.begin(), kV2Shape.begin() + 11);
    expected.insert(expected.end(), kV2Shape.begin(), kV2Shape.end());
    EXPECT_EQ(Shape(), expected);

    gSent.clear();
    gSends = 0;
    gFailAt = 3;
    // Sends 3 to 102 are refused, more than both passes need, so the repeat fails as well.
    gFailCount = 100;
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(adapter_->PwrLimitLastStatus.load(), STATUS_UNSUCCESSFUL);

    gSent.clear();
    gSends = 0;
    // Refusals are switched off, so only the missing pool memory can fail the send. The text
    // itself is not from the pool and stays loaded.
    gFailAt = 0;
    os::FailTag(kSkuTag);
    EXPECT_EQ(ZqCmdSendPwrLimitCmd(adapter_), STATUS_UNSUCCESSFUL);  // no records at all
    os::ClearPoolFaults();
    EXPECT_TRUE(gSent.empty());
}

}  // namespace

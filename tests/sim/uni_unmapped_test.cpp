// The legacy commands that have no unified form: on Kestrel each answers
// STATUS_NOT_SUPPORTED without anything reaching the firmware (neither a
// unified command nor a legacy one the running firmware would turn away).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/Common/zqcmd_query.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

// Each table row wraps one driver call in a lambda, and the parameterized test runs it on an
// adapter opened for that row. The firmware's command record is emptied between the open and the
// call, so what it holds afterwards is judged against the call alone.
constexpr uint16_t kKestrel = 0x3A45;

struct UnmappedCase {
    const char* name;
    // Gives calls with different arguments one shape; the status it returns is what the test
    // compares.
    std::function<NTSTATUS(AdapterContext*)> send;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const UnmappedCase& c, std::ostream* os) { *os << c.name; }

const UnmappedCase kCases[] = {
    {"PmBssCreated",
     [](AdapterContext* a) { return ZqCmdPmIndicateBssCreated(a, a->Ports[0]); }},
    {"PciePowerControl", [](AdapterContext* a) { return ZqCmdSetPciePmCtrl(a, 1); }},
    {"PcieLinkStateCounter",
     [](AdapterContext* a) { return ZqCmdQueryPcieLinkStateCounter(a, 0); }},
    {"Led", [](AdapterContext* a) { return ZqCmdLedCtrl(a, 1); }},
    {"RadioOnOff", [](AdapterContext* a) { return ZqCmdSetRadioOnOff(a, 0); }},
    {"RadioSwitchPoll", [](AdapterContext* a) { return ZqCmdPollRadioSwitch(a, 0); }},
    {"HwWlanInfo",
     [](AdapterContext* a) {
         // Runs after the record was cleared, so this preparation must not send a command either,
         // or the row fails.
         MlmeSyncInitMacTab(a, a->Ports[0], 1);
         std::array<uint8_t, HW_WLAN_INFO_LENGTH> buffer{};
         return ZqCmdGetHwWlanInfo(a, a->Ports[0], buffer);
     }},
    {"MibInfo", [](AdapterContext* a) { return ZqCmdGetMIBInfo(a, a->Ports[0]); }},
};

class UniUnmapped : public OpenedSimFixture<::testing::TestWithParam<UnmappedCase>> {};

INSTANTIATE_TEST_SUITE_P(Kestrel, UniUnmapped, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(UniUnmapped, AnswersNotSupportedAndSendsNothing) {
    AdapterContext* adapter = PlugAndOpen(kKestrel);
    // PlugAndOpen returns a pointer, not a verdict; stopping here keeps a failed open from
    // reaching the calls below.
    ASSERT_FALSE(HasFailure());
    slot_->Fw().ClearCommands();
    EXPECT_EQ(GetParam().send(adapter), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(slot_->Fw().Commands().empty());
    EXPECT_EQ(slot_->Fw().LegacyRefused(), 0u);
}

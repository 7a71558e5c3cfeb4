// The scenario runner on short scenarios: an open network taken the whole
// road on a simulated chip, and what the runner reports when a check fails
// or a step cannot run (its line, the skipped steps, a close that still
// checks for leaks).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "os/kernel/eventlog.h"
#include "os/kernel/pool.h"
#include "os/kernel/registry.h"
#include "sim/air/air.h"
#include "tools/qvosim/runner.h"
#include "tools/qvosim/scenario.h"

namespace {

using namespace qvosim;

class ScenarioRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        os::ClearPoolFaults();
        os::Registry::Reset();
        os::EventLogClear();
    }
    RunResult Run(const std::string& text, const RunOptions& options = {}) {
        const ParseResult parsed = ParseScenario(text);
        EXPECT_TRUE(parsed.Ok()) << (parsed.Ok() ? "" : FormatScenarioError("t", parsed.errors[0]));
        return RunScenario(parsed.scenario, options, timeline_);
    }
    bool Has(const std::string& needle) const {
        return timeline_.Text().find(needle) != std::string::npos;
    }
    Timeline timeline_;
};

TEST_F(ScenarioRunner, OpenNetworkTakesTheWholeRoadAndLeavesNothing) {
    const RunResult r =
        Run("ap lab ssid=qvo-open band=2.4 channel=6\n"
            "open wren\n"
            "  scan\n"
            "  expect bss lab\n"
            "  connect lab\n"
            "  expect connected\n"
            "  traffic 20 256 up\n"
            "  expect delivered\n"
            "  disconnect\n"
            "  expect disconnected\n"
            "close\n");
    EXPECT_TRUE(r.Ok()) << r.firstFailure << "\n" << timeline_.Text();
    EXPECT_EQ(r.checksPassed, 4u);
    EXPECT_EQ(r.sessions, 1u);
    // The timeline shows the OS's tasks, its indications and the air.
    EXPECT_TRUE(Has("task  connect ssid \"qvo-open\""));
    EXPECT_TRUE(Has("ind   connect-complete status 0x00000000"));
    EXPECT_TRUE(Has("assoc-resp"));
    EXPECT_TRUE(Has("pass nothing leaked at the close"));
    EXPECT_EQ(os::PoolOutstandingBlocks(), 0u);
}

// The owner's client: it joins the OS's group owner, takes the owner's
// frames alone and then beside the station's link on another channel, each
// frame once and unchanged; without a client the owner's traffic fails.
TEST_F(ScenarioRunner, TheOwnersClientTakesItsTrafficAloneAndBesideTheStationLink) {
    const RunResult r =
        Run("ap lab ssid=mcclab band=5 channel=36 security=open\n"
            "open wren\n"
            "  owner 149\n"
            "  client\n"
            "  traffic 30 500 owner\n"
            "  expect delivered\n"
            "  connect lab\n"
            "  expect connected\n"
            "  wait 600ms\n"
            "  traffic 60 1000 links\n"
            "  expect delivered\n"
            "close\n");
    EXPECT_TRUE(r.Ok()) << r.firstFailure << "\n" << timeline_.Text();
    EXPECT_EQ(r.checksPassed, 3u);
    EXPECT_TRUE(Has("owner: its client received 30 of 30 unchanged, 0 other"));
    EXPECT_TRUE(Has("up: the AP received 60 of 60 unchanged, 0 other"));
    EXPECT_TRUE(Has("owner: its client received 60 of 60 unchanged, 0 other"));

    const RunResult alone = Run("open wren\n  owner 149\n  traffic 5 64 owner\nclose\n");
    EXPECT_EQ(alone.stepsFailed, 1u);
    EXPECT_TRUE(Has("no client of the owner"));
}

// With airtime, each link's frames take their time on the air, and two
// links on one radio take it one after the other: each link's traffic
// outlasts one stay on its channel, so neither finishes before the radio
// carried both links' airtime, however the stays fall.
TEST_F(ScenarioRunner, WithAirtimeTwoChannelsShareTheRadio) {
    constexpr uint32_t kFrames = 600;
    constexpr uint32_t kBytes = 1400;
    RunOptions options;
    options.airtime = true;
    const RunResult r = Run("ap lab ssid=mcclab band=5 channel=36 security=open\n"
                            "open wren\n"
                            "  owner 149\n"
                            "  client\n"
                            "  connect lab\n"
                            "  expect connected\n"
                            "  wait 600ms\n"
                            "  traffic " + std::to_string(kFrames) + " " + std::to_string(kBytes) +
                                " links\n"
                            "  expect delivered\n"
                            "close\n",
                            options);
    ASSERT_TRUE(r.Ok()) << r.firstFailure << "\n" << timeline_.Text();
    // Data frames (24-byte header, LLC and SNAP header, payload) at HT MCS 7.
    const double linkAirMs =
        kFrames * static_cast<double>(sim::Air::AirtimeUs(sim::Air::HtRate(7), 24 + 8 + kBytes)) /
        1000.0;
    ASSERT_GT(linkAirMs, 125.0);  // longer than a stay on either channel (90, 120 ms)
    EXPECT_GE(r.stationTrafficMs, linkAirMs);
    EXPECT_GE(r.ownerTrafficMs, linkAirMs);
    EXPECT_GE(std::max(r.stationTrafficMs, r.ownerTrafficMs), 2 * linkAirMs);
}

// A WPA2 network on a chip of each register framing: the OS's side answers
// the AP's handshake (its last answer leaving in the clear before the keys
// go in), encrypted traffic gets through both ways, in a burst bigger than
// the receive ring, and tshark decrypts the capture.
class ScenarioRunnerWpa2 : public ScenarioRunner, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScenarioRunnerWpa2, HandshakeKeysAndEncryptedTrafficBothWays) {
    const RunResult r =
        Run(std::string("ap home ssid=\"qvo home\" band=5 channel=36 security=wpa2 "
                        "passphrase=\"correct horse battery\"\n"
                        "open ") +
            GetParam() +
            "\n"
            "  scan\n"
            "  connect home\n"
            "  expect connected\n"
            "  traffic 300 1400 both\n"
            "  expect delivered\n"
            "  disconnect\n"
            "  expect disconnected\n"
            "close\n"
            "expect capture-decrypts home\n");
    EXPECT_TRUE(r.Ok()) << r.firstFailure << "\n" << timeline_.Text();
    EXPECT_EQ(r.checksPassed + r.checksSkipped, 4u);
    EXPECT_TRUE(Has("keys installed"));
    EXPECT_TRUE(Has("down: the OS received 300 of 300 unchanged"));
}

INSTANTIATE_TEST_SUITE_P(, ScenarioRunnerWpa2, ::testing::Values("0x3a43", "0x3a55"),
                         [](const auto& info) {
                             return std::string(info.param) == "0x3a55" ? "KestrelVariant" : "Wren";
                         });

TEST_F(ScenarioRunner, FailuresNameTheirLineSkipTheAdaptersStepsAndTheCloseStillRuns) {
    const RunResult r =
        Run("ap lab ssid=qvo-open band=2.4 channel=6\n"
            "open wren\n"
            "  expect bss lab\n"   // no scan yet: the check fails
            "  traffic 5 64 up\n"  // not connected: the step fails
            "  scan\n"             // skipped
            "close\n");
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.checksFailed, 1u);
    EXPECT_EQ(r.stepsFailed, 1u);
    EXPECT_FALSE(r.leaked);
    EXPECT_NE(r.firstFailure.find("line 3"), std::string::npos) << r.firstFailure;
    EXPECT_TRUE(Has("FAIL  line 4: not connected"));
    EXPECT_FALSE(Has("task  scan"));
    EXPECT_TRUE(Has("pass nothing leaked at the close"));
}

// The private device through a scenario's `ctl` step, as qvoctl sends it.
// A request whose dispatch waits on the firmware or the clock ends with its
// own answer or time-out, because the clock moves while it waits; byte
// dumps show whole bytes; and a step that names the status it expects
// fails the run when the driver answers otherwise.
TEST_F(ScenarioRunner, CtlRequestsThatWaitOnTheFirmwareEndWithTheirOwnAnswer) {
    const RunResult stalled =
        Run("open heron\n"
            "  fault firmware-stall\n"
            "  ctl bf-profile 5 9 0 0\n"
            "close\n");
    EXPECT_TRUE(Has("ctl bf-profile 5 9 0 0: ")) << timeline_.Text();
    EXPECT_EQ(stalled.stepsFailed, 0u) << stalled.firstFailure;

    const RunResult reset =
        Run("open heron\n"
            "  ctl recovery-test 3\n"
            "  wait 2000ms\n"
            "  ctl read-reg 0x820c0094\n"
            "close\n");
    EXPECT_TRUE(Has("ctl read-reg 0x820c0094: ")) << timeline_.Text();
    EXPECT_FALSE(reset.leaked);
}

TEST_F(ScenarioRunner, CtlByteDumpsShowEveryDigitOfTheFirstByte) {
    const RunResult r = Run("open heron\n  ctl fw-version\nclose\n");
    EXPECT_TRUE(r.Ok()) << r.firstFailure << "\n" << timeline_.Text();
    const std::string& text = timeline_.Text();
    const size_t at = text.find(" bytes: ");
    ASSERT_NE(at, std::string::npos) << text;
    // "N bytes: xx xx ...": two hex digits, then a blank.
    const std::string first = text.substr(at + 8, 3);
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(first[0])) &&
                std::isxdigit(static_cast<unsigned char>(first[1])) && first[2] == ' ')
        << text.substr(at, 40);
}

TEST_F(ScenarioRunner, CtlStatusExpectationsPassOrFailTheRun) {
    const RunResult expected =
        Run("open heron\n"
            "  ctl status=success mac-address\n"
            "  ctl status=failure recovery-test 9\n"
            "  ctl status=failure raw 0x12345678 4\n"
            "  ctl status=failure raw 0xFFFCF105 1\n"  // the MAC needs more than a byte
            "  ctl recovery-test 9\n"                  // no expectation: whatever it answers
            "close\n");
    EXPECT_TRUE(expected.Ok()) << expected.firstFailure << "\n" << timeline_.Text();
    EXPECT_EQ(expected.checksPassed, 4u);

    const RunResult wrong = Run("open heron\n  ctl status=success recovery-test 9\nclose\n");
    EXPECT_FALSE(wrong.Ok());
    EXPECT_EQ(wrong.checksFailed, 1u);
    EXPECT_TRUE(Has("FAIL expect ctl status success (got ")) << timeline_.Text();
}

}  // namespace

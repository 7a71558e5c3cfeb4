// The scenario file's parser: what a good file becomes, and where and why a
// bad line is refused (line and column of the offending word).
#include <gtest/gtest.h>

#include <string>

#include "tools/qvosim/scenario.h"

namespace {

using namespace qvosim;

// The two access point lines that the whole-scenario test and the refusal cases put in front of
// their own text. home is index 0 and wpa2; cafe is index 1 and gives no security. They fill two
// lines, and the line numbers expected of the refusal cases count on that: a line added here would
// move them all.
constexpr char kHead[] =
    "ap home ssid=\"qvo home\" band=5 channel=36 security=wpa2 passphrase=\"correct horse\"\n"
    "ap cafe ssid=cafe band=2.4 channel=6\n";

TEST(ScenarioParser, AWholeScenarioBecomesAccessPointsAndSteps) {
    const std::string text = std::string("# demo\n") + kHead +
                             "capture \"out dir/demo.pcap\"  # comment after a value\n"
                             "beacons on\r\n"
                             "open wren,0x3a45\n"
                             "  show channels\n"
                             "  scan\n"
                             "  expect bss home\n"
                             "  connect home\n"
                             "  expect connected\n"
                             "  traffic 1000 1400 up\n"
                             "  fault refuse cafe 17\n"
                             "  wait 250ms\n"
                             "  expect indication disassociation\n"
                             "close\n"
                             "expect capture-decrypts home\n";
    const ParseResult r = ParseScenario(text);
    // The message is built only when the check fails, so errors[0] is not touched on a good parse.
    // The ASSERT ends the test before the indexing below could reach into an empty list.
    ASSERT_TRUE(r.Ok()) << FormatScenarioError("t", r.errors[0]);
    const Scenario& s = r.scenario;
    ASSERT_EQ(s.aps.size(), 2u);
    EXPECT_EQ(s.aps[0].ssid, "qvo home");
    EXPECT_EQ(s.aps[0].band, Band::Band5G);
    EXPECT_EQ(s.aps[0].security, ApSecurity::Wpa2);
    EXPECT_EQ(s.aps[0].passphrase, "correct horse");
    EXPECT_EQ(s.aps[1].channel, 6);
    EXPECT_NE(s.aps[0].bssid, s.aps[1].bssid);
    EXPECT_EQ(s.capture, "out dir/demo.pcap");
    EXPECT_TRUE(s.beacons);
    // The ap, capture and beacons lines are settings and not steps. From open at index 0 to the
    // last expect at index 11 that leaves 12, and the indexes below follow from it.
    ASSERT_EQ(s.steps.size(), 12u);
    EXPECT_EQ(s.steps[0].kind, StepKind::Open);
    // A chip list takes names and hexadecimal numbers side by side and keeps their order: wren
    // gives 0x3A43, and 0x3a45 is taken as the number.
    EXPECT_EQ(s.steps[0].chips, (std::vector<uint16_t>{0x3A43, 0x3A45}));
    EXPECT_EQ(s.steps[0].line, 6u);
    EXPECT_EQ(s.steps[4].kind, StepKind::Connect);
    // A step holds the access point's index in aps, not its name: home is 0 here, and cafe in the
    // fault step is 1.
    EXPECT_EQ(s.steps[4].ap, 0u);
    EXPECT_EQ(s.steps[6].count, 1000u);
    EXPECT_EQ(s.steps[6].size, 1400u);
    EXPECT_EQ(s.steps[6].direction, Direction::Up);
    EXPECT_EQ(s.steps[7].fault, FaultKind::ApRefuse);
    EXPECT_EQ(s.steps[7].ap, 1u);
    EXPECT_EQ(s.steps[7].status, 17);
    EXPECT_EQ(s.steps[8].ms, 250u);
    // The step stores an index into kIndicationNames. Looking the name up again checks the entry
    // without tying the test to the table's order.
    EXPECT_EQ(kIndicationNames[s.steps[9].indication], "disassociation");
    EXPECT_EQ(s.steps[10].kind, StepKind::Close);
    // This check stands after close and is accepted there, so it needs no open adapter.
    EXPECT_EQ(s.steps[11].expect, ExpectKind::CaptureDecrypts);
}

TEST(ScenarioParser, OpenAllListsEveryChipModelAndQuotesKeepEscapes) {
    // Once C++ has read its own escapes, the text holds a backslash before each inner quote and
    // two backslashes at the end. The parser turns them into plain quotes and one backslash, and
    // the last quote, coming after a complete escape, closes the value.
    const ParseResult r = ParseScenario(
        "ap x ssid=\"say \\\"hi\\\" \\\\\" band=6 channel=37 bssid=0a:00:00:00:00:01\n"
        "open all\nclose\n");
    ASSERT_TRUE(r.Ok()) << FormatScenarioError("t", r.errors[0]);
    EXPECT_EQ(r.scenario.aps[0].ssid, "say \"hi\" \\");
    EXPECT_EQ(r.scenario.aps[0].bssid[0], 0x0A);
    EXPECT_GE(r.scenario.steps[0].chips.size(), 5u);
}

TEST(ScenarioParser, TheOwnersClientAndItsTraffic) {
    const ParseResult r = ParseScenario(
        "open wren\n  owner 149\n  client\n  traffic 5 100 owner\n  traffic 5 100 links\nclose\n");
    ASSERT_TRUE(r.Ok()) << FormatScenarioError("t", r.errors[0]);
    ASSERT_EQ(r.scenario.steps.size(), 6u);
    EXPECT_EQ(r.scenario.steps[2].kind, StepKind::Client);
    EXPECT_EQ(r.scenario.steps[3].direction, Direction::Owner);
    EXPECT_EQ(r.scenario.steps[4].direction, Direction::Links);
    EXPECT_EQ(r.scenario.steps[2].name, "client");  // unnamed: one client called "client"
    EXPECT_FALSE(ParseScenario("open wren\n  client \"a b\"\nclose\n").Ok());
}

// The access point's and Wi-Fi Direct's lines: a WPA2 owner, named
// clients that join and leave, their traffic, the stop; a peer that the
// discovery finds and the OS negotiates with; the capture of the owner.
TEST(ScenarioParser, OwnerClientsPeersAndTheOwnersCapture) {
    const ParseResult r = ParseScenario(
        "peer tv name=\"living room\" channel=11 intent=3\n"
        "open kestrel\n"
        "  discover\n"
        "  expect device tv\n"
        "  negotiate tv\n"
        "  owner 36 ssid=\"my hotspot\" security=wpa2 passphrase=\"long enough\"\n"
        "  client laptop\n"
        "  client tv\n"
        "  traffic 5 100 clients\n"
        "  traffic 5 100 between\n"
        "  leave laptop\n"
        "  stop\n"
        "close\n"
        "expect capture-decrypts owner\n");
    ASSERT_TRUE(r.Ok()) << FormatScenarioError("t", r.errors[0]);
    ASSERT_EQ(r.scenario.peers.size(), 1u);
    EXPECT_EQ(r.scenario.peers[0].deviceName, "living room");
    EXPECT_EQ(r.scenario.peers[0].channel, 11);
    EXPECT_EQ(r.scenario.peers[0].intent, 3);
    const auto& st = r.scenario.steps;
    ASSERT_EQ(st.size(), 13u);
    EXPECT_EQ(st[1].kind, StepKind::Discover);
    EXPECT_EQ(st[2].expect, ExpectKind::Device);
    EXPECT_EQ(st[3].kind, StepKind::Negotiate);
    EXPECT_EQ(st[4].kind, StepKind::Owner);
    EXPECT_EQ(st[4].ssid, "my hotspot");
    EXPECT_EQ(st[4].security, ApSecurity::Wpa2);
    EXPECT_EQ(st[6].name, "tv");
    EXPECT_EQ(st[7].direction, Direction::Clients);
    EXPECT_EQ(st[8].direction, Direction::Between);
    EXPECT_EQ(st[9].kind, StepKind::Leave);
    EXPECT_EQ(st[10].kind, StepKind::Stop);
    // The word owner in place of an access point's name sets ofOwner. The check carries the
    // passphrase of the earlier owner line, although stop and close come in between.
    EXPECT_TRUE(st[12].ofOwner);
    EXPECT_EQ(st[12].passphrase, "long enough");

    // Each text breaks one rule. Only the refusal is checked here, not its position or wording.
    for (const char* bad : {
             "open wren\n  owner 6 security=wpa2\nclose\n",             // no passphrase
             "open wren\n  owner 6 passphrase=\"long enough\"\nclose\n",  // open with one
             "open wren\n  owner 6\nclose\nexpect capture-decrypts owner\n",  // not wpa2
             "open wren\n  negotiate nobody\nclose\n",
             "peer tv channel=3\nopen wren\nclose\n",  // not a social channel
             "open wren\nclose\npeer tv\n",            // after the first open
         }) {
        EXPECT_FALSE(ParseScenario(bad).Ok()) << bad;
    }
}

struct BadLine {
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::string body;  // after kHead (two lines), so body line 1 is line 3
    uint32_t line;
    // Counted from 1, indentation included, so an indented jump starts at 3. A bad value is
    // reported where the value starts: channel=37 in ChannelNotInBand gives 28, not the 20 of its
    // key. An unknown, repeated or unwanted key is reported at the key, and a missing passphrase
    // at the ap word in column 1.
    uint32_t column;
    const char* says;
};

class ScenarioParserRefuses : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScenarioParserRefuses, ReportsLineColumnAndRunsNothing) {
    const BadLine& c = GetParam();
    const ParseResult r = ParseScenario(std::string(kHead) + c.body);
    ASSERT_FALSE(r.Ok());
    const ScenarioError& e = r.errors[0];
    EXPECT_EQ(e.line, c.line) << e.message;
    EXPECT_EQ(e.column, c.column) << e.message;
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
    // The two access points of kHead are good, yet they must be gone too: one error empties the
    // whole scenario, so a caller that overlooks the error has no steps to run.
    EXPECT_TRUE(r.scenario.steps.empty());
    EXPECT_TRUE(r.scenario.aps.empty());
}

INSTANTIATE_TEST_SUITE_P(
    , ScenarioParserRefuses,
    ::testing::Values(
        BadLine{"UnknownCommand", "open wren\n  jump\nclose\n", 4, 3, "unknown command 'jump'"},
        BadLine{"UnknownChip", "open wren,eagle\nclose\n", 3, 11, "no chip model 'eagle'"},
        BadLine{"StepWithoutAdapter", "scan\n", 3, 1, "needs an open adapter"},
        BadLine{"OpenTwice", "open wren\nopen heron\nclose\n", 4, 1, "open since line 3"},
        BadLine{"NeverClosed", "open wren\nscan\n", 3, 1, "never closed"},
        BadLine{"CloseWithoutOpen", "close\n", 3, 1, "without an open adapter"},
        BadLine{"UnknownAp", "open wren\nconnect nowhere\nclose\n", 4, 9, "no access point named"},
        BadLine{"ApAfterOpen", "open wren\nclose\nap z ssid=z band=5 channel=36\n", 5, 1,
                "before the first 'open'"},
        BadLine{"DuplicateApName", "ap home ssid=x band=5 channel=40\n", 3, 4,
                "named already on line 1"},
        BadLine{"ChannelNotInBand", "ap z ssid=z band=5 channel=37\n", 3, 28,
                "not a channel of the 5"},
        BadLine{"BadBand", "ap z ssid=z band=3 channel=1\n", 3, 18, "band is 2.4, 5 or 6"},
        BadLine{"SsidTooLong", "ap z ssid=" + std::string(33, 's') + " band=5 channel=36\n", 3, 11,
                "1 to 32 bytes"},
        BadLine{"Wpa2WithoutPassphrase", "ap z ssid=z band=5 channel=36 security=wpa2\n", 3, 1,
                "needs passphrase"},
        BadLine{"ShortPassphrase", "ap z ssid=z band=5 channel=36 security=wpa2 passphrase=short\n",
                3, 56, "8 to 63"},
        BadLine{"OpenWithPassphrase", "ap z ssid=z band=5 channel=36 passphrase=12345678\n", 3, 31,
                "takes no passphrase"},
        BadLine{"GroupBssid", "ap z ssid=z band=5 channel=36 bssid=01:00:00:00:00:01\n", 3, 37,
                "not a group address"},
        BadLine{"KeyGivenTwice", "ap z ssid=z ssid=y band=5 channel=36\n", 3, 13, "given twice"},
        BadLine{"UnknownKey", "ap z ssid=z band=5 channel=36 colour=red\n", 3, 31, "unknown key"},
        BadLine{"QuoteNotClosed", "ap z ssid=\"open end band=5\n", 3, 11, "quote not closed"},
        BadLine{"BadEscape", "ap z ssid=\"a\\n\" band=5 channel=36\n", 3, 13, "backslash"},
        BadLine{"QuoteInsideWord", "open wr\"en\"\nclose\n", 3, 8, "quote inside a word"},
        BadLine{"ControlCharacter", std::string("open wren\x01\nclose\n"), 3, 10,
                "control character"},
        BadLine{"TrafficCountZero", "open wren\ntraffic 0 100\nclose\n", 4, 9, "outside 1..100000"},
        BadLine{"TrafficSizeTooBig", "open wren\ntraffic 10 1501\nclose\n", 4, 12,
                "outside 8..1500"},
        BadLine{"TrafficNotANumber", "open wren\ntraffic ten 100\nclose\n", 4, 9,
                "number expected"},
        BadLine{"TrafficBadDirection", "open wren\ntraffic 1 100 sideways\nclose\n", 4, 15,
                "up, down or both"},
        BadLine{"TrafficExtraWord", "open wren\ntraffic 1 100 up now\nclose\n", 4, 18,
                "unexpected 'now'"},
        BadLine{"WaitWithoutUnit", "wait 250\n", 3, 6, "in ms"},
        BadLine{"WaitTooLong", "wait 600001ms\n", 3, 6, "outside 1..600000"},
        BadLine{"UnknownFault", "fault meteor home\n", 3, 7, "unknown fault 'meteor'"},
        BadLine{"RefuseWithoutStatus", "fault refuse home\n", 3, 7, "needs 2 arguments"},
        BadLine{"FirmwareFaultWithoutAdapter", "fault firmware-stall\n", 3, 1,
                "needs an open adapter"},
        BadLine{"UnknownCheck", "open wren\nexpect miracle\nclose\n", 4, 8, "unknown check"},
        BadLine{"UnknownIndication", "open wren\nexpect indication fireworks\nclose\n", 4, 19,
                "unknown indication"},
        BadLine{"DecryptOpenAp", "expect capture-decrypts cafe\n", 3, 25,
                "not a wpa2 access point"},
        BadLine{"LineTooLong", std::string(1100, ' ') + "scan\n", 3, 1025, "longer than 1024"},
        BadLine{"CtlUnknownRequest", "open wren\nctl launch\nclose\n", 4, 5,
                "unknown request 'launch'"},
        BadLine{"CtlAddressTooBig", "open wren\nctl read-reg 0x100000000\nclose\n", 4, 5,
                "not a 32-bit number"},
        BadLine{"CtlRawTooLong", "open wren\nctl raw 0xfffcf001 4097\nclose\n", 4, 5,
                "at most 4096 bytes"},
        BadLine{"CtlUnknownStatus", "open wren\nctl status=bogus mac-address\nclose\n", 4, 12,
                "status is success, failure"},
        BadLine{"CtlStatusWithoutRequest", "open wren\nctl status=success\nclose\n", 4, 1,
                "needs 1 argument"},
        BadLine{"CtlWithoutAdapter", "ctl read-reg 0\n", 3, 1, "needs an open adapter"},
        BadLine{"EmptyScenario", "# nothing but comments\n", 3, 1, "no steps"}),
    [](const auto& info) { return info.param.name; });

TEST(ScenarioParser, ReportsEveryBadLineUpToTheLimit) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "bogus\n";
    const ParseResult r = ParseScenario(text);
    ASSERT_EQ(r.errors.size(), kMaxErrors);
    EXPECT_EQ(r.errors[0].line, 1u);
    EXPECT_EQ(r.errors[19].line, 20u);
    EXPECT_EQ(FormatScenarioError("a.scn", r.errors[1]), "a.scn:2:1: unknown command 'bogus'");
}

}  // namespace

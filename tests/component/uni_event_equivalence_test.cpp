// A unified event and the legacy event that an older chip's firmware sends
// for the same news land in the same driver state: the state is read after
// the legacy event on an older chip and after its unified twin on Kestrel.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/diagcapture_types.h"
#include "driver/Common/recv.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/hal_hwctrl.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/ndiscommon/n6txrx_types.h"
#include "os/kernel/clock.h"
#include "os/kernel/files.h"
#include "os/kernel/trace.h"
#include "sim/firmware/fw_wire.h"
#include "tests/support/fw_channel_fixture.h"

namespace {

constexpr uint16_t kOlder = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;

std::vector<uint8_t> Element(uint16_t tag, std::vector<uint8_t> data) {
    std::vector<uint8_t> out;
    sim::fw::AppendTlv(out, tag, data);
    return out;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct EventCase {
    const char* name;
    // The state both events must leave, written as `state` writes it: a
    // twin of the handler that does nothing (or the wrong thing) the same
    // way on both paths must still fail.
    std::string expected;
    // The legacy event: id, extended id, payloads in order.
    uint8_t legacyId;
    uint8_t legacyExt;
    std::vector<std::vector<uint8_t>> legacy;
    // The unified event: id, element lists in order.
    uint8_t uniId;
    std::vector<std::vector<uint8_t>> unified;
    // The driver state the events leave.
    std::function<std::string(AdapterContext*, const os::TraceCapture&)> state;
    // The unified event's common bytes (byte 12: the BSS index).
    std::array<uint8_t, 4> common{};
    // Run on the adapter before each event.
    void (*prepare)(AdapterContext* adapter) = nullptr;
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> LegacyEfuse() {
    std::vector<uint8_t> p(24, 0);
    Put32(p, 0, 0x1E0);
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0x30 + i);
    return p;
}

// The e-fuse answer: select 2 in the element head, the block at byte 60.
std::vector<uint8_t> UnifiedEfuse() {
    std::vector<uint8_t> e(60, 0);
    e[0] = 2;
    e[2] = 60;
    for (int i = 0; i < 16; ++i) e[44 + i] = static_cast<uint8_t>(0x30 + i);
    return e;
}

std::vector<uint8_t> LegacyCalPiece(uint32_t piece, std::vector<uint8_t> data, bool last) {
    std::vector<uint8_t> p(1417, 0);
    p[0] = 1;  // type
    Put32(p, 4, 8);
    Put32(p, 8, piece);
    Put32(p, 12, static_cast<uint32_t>(data.size()));
    std::memcpy(p.data() + 16, data.data(), data.size());
    p[1416] = last ? 1 : 0;
    return p;
}

std::vector<uint8_t> UnifiedCalPiece(uint32_t piece, std::vector<uint8_t> data, bool last) {
    std::vector<uint8_t> d(16, 0);
    Put32(d, 0, 8);
    Put32(d, 4, piece);
    Put32(d, 8, static_cast<uint32_t>(data.size()));
    d[12] = 1;
    d[13] = last ? 1 : 0;
    d.insert(d.end(), data.begin(), data.end());
    return Element(0, d);
}

std::vector<uint8_t> CalHeader() {
    std::vector<uint8_t> h(16, 0);
    h[4] = 5;  // one item of five bytes
    return h;
}
const std::vector<uint8_t> kCalData = {1, 2, 3, 4, 5};

std::vector<uint8_t> LegacyLog() {
    std::vector<uint8_t> p = {0, 0, 3, 0, 0, 0, 0, 0, 11, 0, 0, 0};
    const std::string text = "radio ready";
    p.insert(p.end(), text.begin(), text.end());
    return p;
}

std::vector<uint8_t> UnifiedLog() {
    std::vector<uint8_t> d = {3, 0, 0, 0};
    const std::string text = "radio ready";
    d.insert(d.end(), text.begin(), text.end());
    return Element(0, d);
}

// A grant of channel 36 (80 MHz, 5 GHz band) to BSS 0 for request 5; the
// unified element numbers width and band its own way (2 -> 2, 0xFF -> 4).
std::vector<uint8_t> LegacyGrant() {
    std::vector<uint8_t> p = {0, 5, 0, 36, 1, 2, 2, 42, 0, 1, 4, 0};
    p.resize(24, 0);
    Put32(p, 12, 0x11223344);
    return p;
}

std::vector<uint8_t> UnifiedGrant() {
    std::vector<uint8_t> d = {0, 5, 0, 36, 1, 2, 2, 42, 0, 1, 0xFF, 0};
    d.resize(16, 0);
    Put32(d, 12, 0x11223344);
    return Element(0, d);
}

// Port 0 owns BSS slot 0, so that the grant finds its port.
void BssZeroOnPortZero(AdapterContext* a) {
    a->Ports[0]->BssIndex = 0;
    a->BssSlots[0] = {1, a->Ports[0]};
    a->ChPrivilegeHeld.store(0);
    a->ChPrivilegeChannel = 0;
    a->ChPrivilegeBand = 0;
    a->CurrentChannel.store(0);
}

// Scan done for token 7 over 3 channels: the legacy record carries them at
// bytes 0 and 16, the unified event in its common byte and tag 1.
std::vector<uint8_t> LegacyScanDone() {
    std::vector<uint8_t> p(340, 0);
    p[0] = 7;
    p[16] = 3;
    return p;
}

std::vector<uint8_t> UnifiedScanDone() {
    std::vector<uint8_t> out = Element(0, {0, 0, 0, 0, 0, 0, 0, 0});
    const std::vector<uint8_t> summary = Element(1, {0, 0, 0, 3});
    out.insert(out.end(), summary.begin(), summary.end());
    return out;
}

// Port 0 scans, for another token than the event's: the event is counted
// and dropped without a scan to complete.
void ScanOnPortZero(AdapterContext* a) {
    a->ScanPortNumber = 0;
    a->ScanReq.ScanToken = 9;
    a->ScanDoneReceived.store(0);
}

// Port 0 holds BSS 0 with its access point in the station table.
void AccessPointOnBssZero(AdapterContext* a) {
    BssZeroOnPortZero(a);
    PortContext* port = a->Ports[0];
    port->MacTabHead = port->MacTabTail = nullptr;
    MlmeSyncInitMacTabPool(a);
    MlmeSyncInitMacTab(a, port, 1);
    // A station whose first entry is its access point, keys not yet in place.
    port->PortType = PORT_TYPE_STATION;
    if (port->MacTabHead != nullptr) {
        port->MacTabHead->RoleType = GetWlanRoleType(port);
        port->MacTabHead->KeyInstalled = 0;
    }
    port->CurrentLinkRate.store(0);
    for (auto& avg : port->RssiAvg) avg = 0;
    port->AbsentCount = 0;
    port->BssAbsent = 0;
    a->DisconnectCause = 0;
    a->PeriodicTimeStamp.store(1'000'000'000'000);
}

std::string PeerKeyState(AdapterContext* a, const os::TraceCapture&) {
    PortContext* port = a->Ports[0];
    const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    return peer == nullptr ? "no peer" : "key " + std::to_string(peer->KeyInstalled);
}

// Link quality of BSS 0 (-50 dBm, rate 400) and of BSS 2, which has no
// port; the legacy records carry two bytes the unified ones leave out.
std::vector<uint8_t> LinkQualityRecords(bool legacy) {
    std::vector<uint8_t> r(32, 0);
    const uint8_t first[8] = {0xCE, 0, 0x90, 0x01, 0, 1, 0, 0};
    const uint8_t third[8] = {0xC4, 0, 0x20, 0x00, 0, 1, 0, 0};
    std::memcpy(r.data(), first, 8);
    std::memcpy(r.data() + 16, third, 8);
    if (legacy) r[6] = r[7] = 0x5A;
    return r;
}

std::string LinkState(AdapterContext* a, const os::TraceCapture&) {
    const PortContext* port = a->Ports[0];
    return std::to_string(port->CurrentLinkRate.load()) + "/" + std::to_string(port->RssiAvg[0]) +
           "/" + std::to_string(port->RssiAvg[1]) + "/" + std::to_string(port->RssiAvg[2]);
}

// The radio as the OS left it: software state, switch, effective state,
// turned off by the switch.
template <uint8_t Software, uint8_t Hardware, uint8_t Combined, uint8_t OffBySwitch>
void RadioAs(AdapterContext* a) {
    a->Radio.Software = Software;
    a->Radio.Hardware = Hardware;
    a->Radio.Combined = Combined;
    a->Radio.OffBySwitch = OffBySwitch;
    a->TaskCb.Pending.store(0);
}

std::string RadioState(AdapterContext* a, const os::TraceCapture&) {
    const RadioStateBytes& r = a->Radio;
    return "sw " + std::to_string(r.Software) + " hw " + std::to_string(r.Hardware) + " on " +
           std::to_string(r.Combined) + " by-switch " + std::to_string(r.OffBySwitch) +
           " pending " + std::to_string(a->TaskCb.Pending.load());
}

std::vector<uint8_t> TxDone(bool legacy) {
    // Packet 0x21 came back with status 2 for WLAN index 5.
    std::vector<uint8_t> d(28, 0);
    d[0] = 0x21;
    d[1] = 2;
    d[4] = 5;
    if (!legacy) return Element(0, d);
    std::vector<uint8_t> p(88, 0);
    std::memcpy(p.data(), d.data(), 14);
    std::memcpy(p.data() + 16, d.data() + 16, 12);
    return p;
}

// A channel-state capture of two samples in its own tag-length-value form.
std::vector<uint8_t> CsiCapture() {
    std::vector<uint8_t> e;
    auto word = [&e](uint32_t tag, std::vector<uint8_t> value) {
        const uint32_t head[2] = {tag, static_cast<uint32_t>(value.size())};
        for (uint32_t w : head) {
            for (int k = 0; k < 4; ++k) e.push_back(static_cast<uint8_t>(w >> (8 * k)));
        }
        e.insert(e.end(), value.begin(), value.end());
    };
    word(0, {0x11, 0, 0, 0});
    word(1, {0, 0, 0, 0});
    word(5, {2, 0, 0, 0});
    word(6, {1, 0, 0xFE, 0xFF});
    word(7, {3, 0, 0xFC, 0xFF});
    word(10, {2, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0});
    word(12, {2, 0, 0x89, 0x07});
    word(20, {0x99, 0, 0, 0});
    return e;
}

std::string CsiState(AdapterContext* a, const os::TraceCapture&) {
    const CsiWorkRecord& w = a->CsiWork;
    std::string out = std::to_string(w.Value[0]) + "/" + std::to_string(w.SampleCount) + "/" +
                      std::to_string(w.Format) + "/" + std::to_string(w.FormatValue) + "/" +
                      std::to_string(w.Complete) + "/";
    for (uint32_t i = 0; i < 2; ++i) out += std::to_string(w.I[i]) + "," + std::to_string(w.Q[i]) + " ";
    for (uint8_t b : w.Mac) out += std::to_string(b) + ":";
    return out;
}

// The trace lines that start with `what`, without the format word the two
// paths name ("(legacy)", "(unified)").
std::string LinesFrom(const os::TraceCapture& trace, const std::string& what) {
    std::string out;
    for (const std::string& line : trace.Lines()) {
        const size_t at = line.find(what);
        if (at == std::string::npos) continue;
        std::string text = line.substr(at);
        for (const char* word : {"(legacy)", "(unified)"}) {
            if (const size_t w = text.find(word); w != std::string::npos) text.erase(w, strlen(word));
        }
        out += text + "\n";
    }
    return out;
}

// The host interface waits for the firmware's answer to a suspend notice.
void SuspendAsked(AdapterContext* a) {
    a->HifState.store(HIF_STATE_SUSPEND_ASKED);
}

std::string HifStateAfter(AdapterContext* a, const os::TraceCapture&) {
    return "hif state " + std::to_string(a->HifState.load());
}

// The answer's state: the legacy payload's byte 3, the unified element's
// byte 15 (its twelfth data byte).
std::vector<uint8_t> LegacyHif(uint8_t suspended) {
    std::vector<uint8_t> p(36, 0);
    p[3] = suspended;
    return p;
}

std::vector<uint8_t> UnifiedHif(uint8_t suspended) {
    std::vector<uint8_t> d(12, 0);
    d[11] = suspended;
    return Element(0, d);
}

// A low-power adapter whose last transmission lies a second back, past the
// 1 ms idle limit: the sleep notice marks the link idle.
void IdleLowPower(AdapterContext* a) {
    a->LowPowerMode.store(1);
    a->Defaults.ConnIdleTimeForL1 = 1;
    a->TxPathContext->LastTxTime.store(static_cast<int64_t>(os::Clock::SystemTime()) - 10'000'000);
    a->IdleForL1.store(0);
}

std::string IdleState(AdapterContext* a, const os::TraceCapture&) {
    a->LowPowerMode.store(0);
    return "idle for L1 " + std::to_string(a->IdleForL1.load());
}

const EventCase kEvents[] = {
    {"SleepNotice",
     "idle for L1 1",
     0x07,
     0,
     {{1, 0, 0, 0}},
     0x08,
     {Element(0, {1, 0, 0, 0})},
     IdleState,
     {},
     IdleLowPower},
    {"HostInterfaceSuspendAcked",
     "hif state 1",
     0xF6,
     0,
     {LegacyHif(1)},
     0x2A,
     {UnifiedHif(1)},
     HifStateAfter,
     {},
     SuspendAsked},
    {"HostInterfaceResumeAcked",
     "hif state 4",
     0xF6,
     0,
     {LegacyHif(0)},
     0x2A,
     {UnifiedHif(0)},
     HifStateAfter,
     {},
     SuspendAsked},
    {"ChannelGrant",
     "1/36/36/0/2",
     0x10,
     0,
     {LegacyGrant()},
     0x27,
     {UnifiedGrant()},
     [](AdapterContext* a, const os::TraceCapture&) {
         return std::to_string(a->ChPrivilegeHeld.load()) + "/" +
                std::to_string(a->ChPrivilegeChannel) + "/" +
                std::to_string(a->CurrentChannel.load()) + "/" +
                std::to_string(a->ChPrivilegeBssIndex) + "/" + std::to_string(a->ChPrivilegeBand);
     },
     {},
     BssZeroOnPortZero},
    {"ScanDone",
     "1\nscan done : token 7, channels 3\nscan done dropped: token 7 (last 9), state 0\n",
     0x0D,
     0,
     {LegacyScanDone()},
     0x0E,
     {UnifiedScanDone()},
     [](AdapterContext* a, const os::TraceCapture& trace) {
         return std::to_string(a->ScanDoneReceived.load()) + "\n" + LinesFrom(trace, "scan done");
     },
     {7, 0, 0, 0},
     ScanOnPortZero},
    {"EfuseBlockRead",
     "0123456789:;<=>?",
     0xED,
     0x01,
     {LegacyEfuse()},
     0x48,
     {UnifiedEfuse()},
     [](AdapterContext* a, const os::TraceCapture&) {
         return std::string(reinterpret_cast<const char*>(a->EfuseBlock), 16);
     }},
    // The free-block answer: select 1 in the element head, bytes 20 and 22.
    {"EfuseFreeBlocks",
     "5/9",
     0xED,
     0x4D,
     {{5, 0, 9, 0}},
     0x48,
     {Element(1, {5, 0, 9, 0})},
     [](AdapterContext* a, const os::TraceCapture&) {
         return std::to_string(a->EfuseFreeBlock[0]) + "/" + std::to_string(a->EfuseFreeBlock[1]);
     },
     {},
     [](AdapterContext* a) { a->EfuseFreeBlock[0] = a->EfuseFreeBlock[1] = 0; }},
    {"CalibrationRecord",
     std::string("1/1/8/1/\x01\x02\x03\x04\x05"),
     0xED,
     155,
     {LegacyCalPiece(0, CalHeader(), false), LegacyCalPiece(1, kCalData, true)},
     0x7C,
     {UnifiedCalPiece(0, CalHeader(), false), UnifiedCalPiece(1, kCalData, true)},
     [](AdapterContext* a, const os::TraceCapture&) {
         const FactCalRecord& r = a->FactCal.Records[0];
         return std::to_string(r.Valid) + "/" + std::to_string(r.Type) + "/" +
                std::to_string(r.Key) + "/" + std::to_string(r.ItemCount) + "/" +
                std::string(reinterpret_cast<const char*>(r.Data), r.DataLength);
     }},
    {"FirmwareLogText",
     "firmware: radio ready\n",
     0x27,
     0,
     {LegacyLog()},
     0x04,
     {UnifiedLog()},
     [](AdapterContext*, const os::TraceCapture& trace) {
         std::string lines;
         for (const std::string& line : trace.Lines()) {
             if (line.find("firmware: ") != std::string::npos) lines += line + "\n";
         }
         return lines;
     }},
    {"KeyInstalled",
     "key 1",
     0x24,
     0,
     {{0, 0, 1, 0, 0, 0, 7, 0}},
     0x12,
     {Element(0, {1, 0, 0, 0, 7, 0})},
     PeerKeyState,
     {},
     AccessPointOnBssZero},
    {"LinkQuality",
     "400/-6/-6/-6",
     0x02,
     0,
     {LinkQualityRecords(true)},
     0x23,
     {Element(1, LinkQualityRecords(false))},
     LinkState,
     {},
     AccessPointOnBssZero},
    {"BeaconsLost",
     "1\nbeacons lost on port 0 (reason 3): link down posted 0x00000000\n",
     0x13,
     0,
     {{0, 3, 0, 0}},
     0x09,
     {Element(0, {3, 0, 0, 0})},
     [](AdapterContext* a, const os::TraceCapture& trace) {
         return std::to_string(a->DisconnectCause) + "\n" + LinesFrom(trace, "beacons lost");
     },
     {0, 0, 0, 0},
     AccessPointOnBssZero},
    {"PeerAbsent",
     "1/4",
     0x11,
     0,
     {{0, 1, 4, 0}},
     0x0A,
     {Element(0, {1, 4, 0, 0})},
     [](AdapterContext* a, const os::TraceCapture&) {
         return std::to_string(a->Ports[0]->BssAbsent) + "/" +
                std::to_string(a->Ports[0]->AbsentCount);
     },
     {0, 0, 0, 0},
     AccessPointOnBssZero},
    {"TransmitDone",
     "transmit done: id 0x21, status 2, WLAN index 5\n",
     0x0F,
     0,
     {TxDone(true)},
     0x0D,
     {TxDone(false)},
     [](AdapterContext*, const os::TraceCapture& trace) {
         return LinesFrom(trace, "transmit done");
     }},
    {"ChannelStateCapture",
     "17/2/2/1929/1/1,3 -2,-4 2:17:34:51:68:85:",
     0x3C,
     0,
     {CsiCapture()},
     0x16,
     {Element(0, CsiCapture())},
     CsiState,
     {},
     [](AdapterContext* a) { a->CsiWork = CsiWorkRecord{}; }},
    // The switch turns the radio off; and it reports "on" while the OS, not
    // the switch, has the radio off, which only records the switch.
    {"RadioSwitchOff",
     "sw 1 hw 0 on 0 by-switch 1 pending 0",
     0xED,
     0x9A,
     {{0, 0, 0, 0}},
     0x5A,
     {Element(0, {0, 0, 0, 0})},
     RadioState,
     {},
     RadioAs<1, 1, 1, 0>},
    {"RadioSwitchOnWhileSoftwareOff",
     "sw 0 hw 1 on 0 by-switch 0 pending 0",
     0xED,
     0x9A,
     {{1, 0, 0, 0}},
     0x5A,
     {Element(0, {1, 0, 0, 0})},
     RadioState,
     {},
     RadioAs<0, 0, 0, 0>},
    {"RadioSwitchOnAfterSwitchOff",
     "sw 1 hw 1 on 1 by-switch 0 pending 0",
     0xED,
     0x9A,
     {{1, 0, 0, 0}},
     0x5A,
     {Element(0, {1, 0, 0, 0})},
     RadioState,
     {},
     RadioAs<1, 0, 0, 1>},
};

class UniEventEquivalence : public FwChannelFixture,
                            public ::testing::WithParamInterface<EventCase> {
  protected:
    // Handlers that write capture files write them here.
    os::ScopedFileSandbox sandbox_;

    std::string StateAfter(uint16_t deviceId) {
        const EventCase& c = GetParam();
        adapter_->PciDeviceId = deviceId;
        adapter_->FwRunningFlag.store(1);
        std::memset(adapter_->EfuseBlock, 0, sizeof(adapter_->EfuseBlock));
        factCalResetCache(adapter_);
        if (c.prepare != nullptr) c.prepare(adapter_);
        os::TraceCapture trace;
        const sim::Generation generation =
            deviceId == kKestrel ? sim::Generation::Newer : sim::Generation::Older;
        if (deviceId == kKestrel) {
            // A calibration piece before the last one counts as not handled:
            // it completes no waiting query.
            for (const auto& elements : c.unified) {
                DispatchFwEvent(adapter_, sim::fw::UnifiedEventPacket(generation, c.uniId, 0,
                                                                      c.common, elements));
            }
        } else {
            for (const auto& payload : c.legacy) {
                EXPECT_EQ(DispatchFwEvent(adapter_,
                                          sim::fw::LegacyEventPacket(generation, c.legacyId, 0,
                                                                     c.legacyExt, payload)),
                          1);
            }
        }
        return c.state(adapter_, trace);
    }
};

INSTANTIATE_TEST_SUITE_P(, UniEventEquivalence, ::testing::ValuesIn(kEvents),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_P(UniEventEquivalence, UnifiedTwinLeavesTheSameState) {
    const std::string legacy = StateAfter(kOlder);
    const std::string unified = StateAfter(kKestrel);
    EXPECT_EQ(legacy, GetParam().expected);
    EXPECT_EQ(unified, GetParam().expected);
}

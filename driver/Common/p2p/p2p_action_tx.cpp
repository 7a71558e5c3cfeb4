/*
 * Builds the action frames the driver sends by itself and keeps the overlapping-BSS scan settings
 * they relate to. Each sender takes an MLME block, fills the 24-byte header, writes its fields
 * from offset 24 and hands the block to the management transmit, which then owns it. The
 * coexistence path runs from the end of a scan through choosing the information byte to collecting
 * the events stored on port 0. The WNM request leaves its peer and token on the adapter, where the
 * answer is matched against them.
 */
#include "driver/Common/p2p/p2p_action_tx.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint32_t kCallerCoexist = 0xAF0101;
constexpr uint32_t kCallerMbo = 0xAF0102;
constexpr uint32_t kCallerOpMode = 0xAF0103;
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kCategoryWnm = 10;
constexpr uint8_t kCategoryVht = 21;
constexpr uint8_t kActionCoexistence = 0;
constexpr uint8_t kActionWnmNotificationRequest = 26;
constexpr uint8_t kActionOperatingMode = 2;
constexpr uint8_t kWnmTypeVendor = 221;
// The Protected Frame bit of the frame control field.
constexpr uint16_t kFcProtected = 0x4000;
// Each class gets its own report element, in this order. An event whose Value is not listed here
// is never reported and keeps its Valid mark.
constexpr uint8_t kReportClasses[] = {0, 11, 12, 32, 33, 54, 55};
// The 24-byte header, category, action and the one-byte operating-mode field.
constexpr uint32_t kOperatingModeFrameLength = 27;

// Tests the pointer as well as the status, so callers need only one null check. The block belongs
// to the caller until it is transmitted or freed.
uint8_t* AllocBlock(AdapterContext* adapter, uint32_t caller, const char* what) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, caller, &block) != STATUS_SUCCESS || block == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: no buffer, nothing sent", what);
        return nullptr;
    }
    return block;
}

// An out-of-range value is replaced, not moved to the nearest bound: for a range of 5 to 1000 with
// replacement 20, an input of 3 gives 20, not 5.
uint16_t Clamp(uint16_t value, uint16_t low, uint16_t high, uint16_t replacement) {
    return value < low || value > high ? replacement : value;
}

}  // namespace

// Moves the packed input bits to their places in the frame. Input 0x06 is width 2 and NSS 1, which
// gives 0x12; input bits 6 and 7 are ignored.
uint8_t OperatingModeField(uint8_t input) {
    const uint8_t width = input & 0x3;
    const uint8_t nss = (input >> 2) & 0x7;
    const uint8_t type = (input >> 5) & 0x1;
    return static_cast<uint8_t>(width | (nss << 4) | (type << 7));
}

// Groups the stored events by class and writes one element per class that has any. Writing uses
// the events up, so a second call finds nothing until new ones are marked valid.
uint32_t Make2040IntolerantReport(AdapterContext* adapter, std::span<uint8_t> out) {
    PortContext* port0 = adapter != nullptr ? adapter->Ports[0] : nullptr;
    if (port0 == nullptr) return 0;
    ByteWriter w(out);
    // The fixed report is one element with class 0 and channel 3; the event table is neither read
    // nor changed.
    if ((port0->Coexist2040Flags & COEX_FLAG_FIXED_REPORT) != 0) {
        if (out.size() < 4) return 0;
        w.U8(0, kEid2040BssIntolerantChannelReport);
        w.U8(1, 2);
        w.U8(2, 0);
        w.U8(3, 3);
        return 4;
    }
    TriEventTable& table = port0->TriEvents;
    const uint32_t count = std::min<uint32_t>(table.Count, TRI_EVENT_TABLE_SIZE);
    uint32_t total = 0;
    for (uint8_t opClass : kReportClasses) {
        uint8_t channels[TRI_EVENT_TABLE_SIZE] = {};
        uint32_t n = 0;
        for (uint32_t i = 0; i < count; ++i) {
            TriEventEntry& e = table.Entries[i];
            if (e.Valid != 1 || e.Value != opClass) continue;
            const auto channel = static_cast<uint8_t>(e.Kind);
            // A channel seen several times in a class is listed once, yet each of its entries is
            // marked as reported.
            if (std::find(channels, channels + n, channel) == channels + n) channels[n++] = channel;
            e.Valid = 0;  // reported
        }
        if (n == 0) continue;
        // The subtraction cannot wrap, because total grows only after this test has passed. When
        // room runs out, the complete elements written so far are still returned.
        if (out.size() - total < 3 + n) return total;
        w.U8(total, kEid2040BssIntolerantChannelReport);
        // The element length counts the class byte and the channels: class 12 with channels 1 and
        // 6 has length 3 and takes 5 bytes.
        w.U8(total + 1, static_cast<uint8_t>(n + 1));
        w.U8(total + 2, opClass);
        for (uint32_t k = 0; k < n; ++k) w.U8(total + 3 + k, channels[k]);
        total += 3 + n;
    }
    return total;
}

void Send2040CoexistAction(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                           uint8_t withReport) {
    if (adapter == nullptr || port == nullptr) return;
    // The peer is looked up before a block is taken, so this exit has nothing to free.
    MacTableEntry* peer = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (peer == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "20/40 coexistence: no peer with WLAN index %u",
                 wlanIndex);
        return;
    }
    uint8_t* block = AllocBlock(adapter, kCallerCoexist, "20/40 coexistence");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), peer->Addr,
                        port->CurrentBssid);
    ByteWriter w(frame);
    w.U8(24, kCategoryPublic);
    w.U8(25, kActionCoexistence);
    w.U8(26, kEid2040BssCoexistence);
    w.U8(27, 1);
    w.U8(28, port->Coexist2040Info);
    // The report goes behind the five bytes at 24 to 28 and is limited to COEX_REPORT_MAX. Its
    // events come from port 0, whichever port sends.
    const uint32_t report =
        withReport != 0 ? Make2040IntolerantReport(adapter, frame.subspan(29, COEX_REPORT_MAX)) : 0;
    // With no information bit and no report there is nothing to tell the peer. The transmit is not
    // reached on this path, so the block must be freed here.
    if (report == 0 && port->Coexist2040Info == 0) {
        MlmeFreeMemory(adapter, block);
        return;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "20/40 coexistence sent: information 0x%02x, report %u bytes",
             port->Coexist2040Info, report);
    NdisCommonHifMiniportMMRequest(adapter, block, 29 + report, 0);
}

void Send2040CoexistWithInfo(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                             uint8_t withReport) {
    if (adapter == nullptr || port == nullptr) return;
    const uint32_t flags = port->Coexist2040Flags;
    // An exemption, asked for or granted, suppresses only the request that would come from the
    // stored events; an explicit 20 MHz flag still counts.
    const bool exemption =
        (flags & (COEX_FLAG_EXEMPTION_REQUEST | COEX_FLAG_EXEMPTION_GRANT)) != 0;
    uint8_t info = 0;
    // Intolerance takes precedence, so flags 0x06 give information 0x02 and not both bits.
    if ((flags & COEX_FLAG_INTOLERANT) != 0) {
        info = COEX_INFO_INTOLERANT;
    } else if ((flags & COEX_FLAG_20MHZ_REQUEST) != 0 ||
               (!exemption && port->TriEvents.ExtraWord != 0)) {
        info = COEX_INFO_20MHZ_REQUEST;
    }
    // Must be stored before the call, since Send2040CoexistAction reads the byte from the port.
    port->Coexist2040Info = info;
    Send2040CoexistAction(adapter, port, wlanIndex, withReport);
}

void Mlme2040ReportAfterScan(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    constexpr uint32_t kReporting = PORT_FLAG_CONNECTED | PORT_FLAG_COEX_2040;
    if ((port->Coexist2040Byte & COEX_BYTE_REPORTS) == 0 ||
        (port->PortFlags.load() & kReporting) != kReporting) {
        return;
    }
    // The AP's own entry: the group owner's for a Wi-Fi Direct client.
    const MacTableEntry* ap = MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
    if (ap == nullptr) return;
    Send2040CoexistWithInfo(adapter, port, ap->WlanIndex, 1);
}

void MlmeMboWNMNotificationRequestAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->BodyLength < 6) return;
    // The message body is just the AP's address, which is why 6 bytes are enough above.
    const uint8_t* ap = element->Body;
    if ((port->PortFlags.load() & PORT_FLAG_CONNECTED) == 0 ||
        std::memcmp(ap, port->CurrentBssid, 6) != 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "WNM notification request: not the port's AP");
        return;
    }
    uint8_t* block = AllocBlock(adapter, kCallerMbo, "WNM notification request");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), ap, port->CurrentBssid);
    ByteWriter w(frame);
    // With management frame protection the frame control becomes 0x40D0, an action frame with the
    // protected bit. It has to follow the header fill, which would otherwise overwrite it.
    if (MlmePmfInForce(adapter, port)) w.U16(0, static_cast<uint16_t>(0x00D0 | kFcProtected));
    // Each request gets a new token; after 255 it wraps to 0.
    adapter->MboDialogToken = static_cast<uint8_t>(adapter->MboDialogToken + 1);
    w.U8(24, kCategoryWnm);
    w.U8(25, kActionWnmNotificationRequest);
    w.U8(26, adapter->MboDialogToken);
    w.U8(27, kWnmTypeVendor);
    uint32_t report = 0;
    // The report length comes back through the last argument and is added to the 28 bytes before
    // it to give the frame length.
    MboMakeNonPrefChnlReport(adapter, port, NON_PREF_FORM_WNM_SUBELEMENT, frame.subspan(28),
                             &report);
    // Stored before the transmit, so that a quick answer already finds the peer it is compared
    // with.
    std::memcpy(adapter->MboNotificationPeer, ap, 6);
    NdisCommonHifMiniportMMRequest(adapter, block, 28 + report, 0);
}

void MlmeVhtOperatingModeNotificationAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element->BodyLength < sizeof(OperatingModeRequest)) return;
    OperatingModeRequest request;
    // Copied out because Body is plain bytes; the length test above guarantees that all of the
    // request is there.
    std::memcpy(&request, element->Body, sizeof request);
    uint8_t* block = AllocBlock(adapter, kCallerOpMode, "operating mode notification");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, kOperatingModeFrameLength);
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), request.Peer,
                        port->CurrentBssid);
    ByteWriter w(frame);
    w.U8(24, kCategoryVht);
    w.U8(25, kActionOperatingMode);
    w.U8(26, OperatingModeField(request.Input));
    NdisCommonHifMiniportMMRequest(adapter, block, kOperatingModeFrameLength, 0);
}

// Takes the seven 16-bit fields in order and keeps them on port 0, replacing each one that is out
// of range. The caller must supply at least 14 readable bytes, as no length is passed.
void UpdateBssScanParm(AdapterContext* adapter, const uint8_t* params) {
    PortContext* port0 = adapter != nullptr ? adapter->Ports[0] : nullptr;
    if (port0 == nullptr || params == nullptr) return;
    ByteReader r(std::span<const uint8_t>(params, 14));
    ObssScanParameters& p = port0->ObssScan;
    p.PassiveDwell = Clamp(r.U16(0), 5, 1000, 20);
    p.ActiveDwell = Clamp(r.U16(2), 10, 1000, 10);
    // Out of range, the trigger interval takes its upper bound.
    p.TriggerScanIntervalSeconds = Clamp(r.U16(4), 10, 900, 900);
    p.PassiveTotalPerChannel = Clamp(r.U16(6), 200, 10000, 200);
    p.ActiveTotalPerChannel = Clamp(r.U16(8), 20, 10000, 20);
    p.ChannelTransitionDelayFactor = Clamp(static_cast<uint16_t>(r.U16(10) & 0xFF), 5, 100, 5);
    p.ScanActivityThreshold = Clamp(r.U16(12), 0, 100, 25);
    // Uses the values after replacement: an interval of 300 and a factor of 5 give 1500 seconds.
    // The largest product, 900 times 100, is 90000 and would not fit 16 bits.
    p.ChannelTransitionDelaySeconds =
        static_cast<uint32_t>(p.TriggerScanIntervalSeconds) * p.ChannelTransitionDelayFactor;
    port0->ObssScanParmWord = p.ChannelTransitionDelaySeconds;
}

void BTMActionFrameTimeoutCallback(void*, PortContext* port, PlatformTimer*, void*) {
    // The adapter is left alone once it is stopping. Otherwise only the found flag is reset, while
    // the recorded channels and bands stay until the next request clears them.
    if (port == nullptr || port->Adapter == nullptr || AdapterStopping(port->Adapter)) return;
    port->Adapter->BtmCandidateFound.store(0);
}

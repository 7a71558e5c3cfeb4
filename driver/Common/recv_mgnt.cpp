/*
 * Filters received management frames and hands those that pass to the MLME of one or several
 * ports. ProcessMgnt does the work for both exported entry points, which differ only in the
 * descriptor layout they pass in. The order is fixed: length and decryption checks, the
 * protected-management rules, network-list matches, the peer lookup, then group or unicast
 * delivery. Each exit that returns true has freed the packet and each exit that returns false has
 * left it alone, so the packet is freed exactly once.
 */
#include "driver/Common/recv_mgnt.h"

#include <cstring>
#include <span>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_nlo.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/wdi/wdievent_platform.h"

namespace {

constexpr uint32_t kHeaderLength = 24;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint8_t kSubtypeProbeReq = 4;
constexpr uint8_t kSubtypeBeacon = 8;
constexpr uint8_t kSubtypeDisassoc = 10;
constexpr uint8_t kSubtypeDeauth = 12;
constexpr uint8_t kSubtypeAction = 13;
constexpr uint8_t kSubtypeActionNoAck = 14;
constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kCategorySelfProtected = 15;
constexpr uint8_t kCategoryVendorProtected = 22;
constexpr uint8_t kCategoryErrorBit = 0x80;
// With management frame protection in force, an unprotected teardown with reason 6 or 7 still
// passes; any other reason needs the CertReg bit 0x2.
constexpr uint16_t kReasonClass2 = 6;
constexpr uint16_t kReasonClass3 = 7;
constexpr uint32_t kCertRegUnprotectedTeardown = 0x2;
constexpr uint32_t kActionStatePending = 1;
constexpr uint32_t kActionMsgTokenMatched = 17;
constexpr uint32_t kPortTypeStation = 1;
constexpr uint32_t kPortTypeP2pDevice = 3;
constexpr uint32_t kPortTypeP2pClient = 5;
constexpr uint32_t kConnInfra = 0x1;
constexpr uint8_t kOpModeAllOnPort0 = 3;

// Valid for n from 1 to 3, giving offsets 4, 10 and 16; n = 4 would give 22, which is the sequence
// control field and not the fourth address. Null when the frame ends before the address does.
const uint8_t* Addr(std::span<const uint8_t> frame, uint32_t n) {
    const size_t offset = 4 + 6 * (n - 1);
    return frame.size() >= offset + 6 ? frame.data() + offset : nullptr;
}
// A null address matches nothing, not even another null, so a missing address fails the comparison
// instead of being read.
bool Same(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 6) == 0;
}

// Passes on the packet's own header pointer, so the packet must not be freed before the last
// Deliver for it has returned.
void Deliver(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
             const int8_t signal[3], const RxDmaqPacket* packet) {
    MlmeEnqueueForRecv(adapter, port, wlanIndex, signal[0], signal[1], signal[2],
                       packet->FrameLength, packet->Header);
}

bool ProcessMgnt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                 const int8_t signal[3], const RxdLayout& layout) {
    RxPathContext* rx = adapter->RxPathContext;
    const RxdFields fields = RxdFieldsOf(layout, packet);
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    // The later reads of frame[4] and of addresses 1 and 2 rely on this minimum of 24 bytes.
    if (frame.size() < kHeaderLength) return false;
    ByteReader r(frame);
    const uint16_t fc = r.U16(0);
    // A beacon's frame control of 0x0080 gives 8 here.
    const uint8_t subtype = (fc >> 4) & 0xF;
    const bool isProtected = (fc & kFcProtected) != 0;
    const bool action = subtype == kSubtypeAction || subtype == kSubtypeActionNoAck;
    // The Protected bit alone proves nothing: a protected frame counts as
    // one only when the chip decrypted it (its descriptor names the cipher).
    // One it could not decrypt reaches no machine.
    if (isProtected && fields.CipherMode == 0 && port->HostCipherMode == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "protected management frame not decrypted: dropped");
        return false;
    }

    // Receive rules of protected management frames, for frames addressed
    // to this station.
    const bool toStation = layout.Generation == 2 ? fields.AddressType == RXD_ADDR_UNICAST
                                                  : (fields.AddressType & 1) != 0;
    // Group-addressed frames and ports without protection in force skip all of these rules.
    if (toStation && MlmePmfInForce(adapter, port)) {
        if (!isProtected && (subtype == kSubtypeDeauth || subtype == kSubtypeDisassoc)) {
            const uint16_t reason = r.U16(kHeaderLength);
            const bool shortBody = !r.Has(kHeaderLength, 2);
            // A body too short to hold a reason is dropped whatever CertReg says, so the value
            // read from a truncated frame decides nothing.
            if (shortBody || (reason != kReasonClass2 && reason != kReasonClass3 &&
                              (adapter->Registry.CertReg & kCertRegUnprotectedTeardown) == 0)) {
                DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "unprotected teardown (reason %u) dropped",
                         reason);
                return false;
            }
        } else if (action && r.Has(kHeaderLength, 1)) {
            // A protected public frame is dropped and an unprotected public one goes on. Any other
            // category must be protected, except 22, which passes either way.
            const uint8_t category = r.U8(kHeaderLength);
            if (isProtected && category == kCategoryPublic) return false;
            if (!isProtected && category == kCategoryPublic) {
                // The dialog token is the third body byte, offset 26, after category and action
                // code. A match only posts an extra message to the action state machine; the frame
                // itself goes on to delivery whether or not it matches.
                if (port->ActionMachine.CurrState.load() == kActionStatePending &&
                    r.Has(kHeaderLength + 2, 1) &&
                    r.U8(kHeaderLength + 2) == port->ExpectedActionDialogToken.load()) {
                    MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, kActionMsgTokenMatched, 0, 0,
                                nullptr);
                }
            } else if (!isProtected && category != kCategoryVendorProtected) {
                return false;
            }
        }
    }
    // A frame the firmware matched against a network-list offload is a
    // discovery, not a frame for the MLME.
    // It is also what woke the host: the OS learns why, then what was found.
    if (adapter->Registry.NLOEnable != 0 && fields.NloMatch) {
        rx->NloMatches.fetch_add(1, std::memory_order_relaxed);
        PortContext* port0 = adapter->Ports[0];
        adapter->WowWakePending.store(0);
        NloKeepWakeFrame(adapter, frame);
        WoWIndicateWakeReason(adapter, port0);
        const int8_t rssi = RxChainRssiAverage(adapter, signal[0], signal[1], signal[2]);
        PlatformIndicateNLODiscovery(adapter, port0, frame.data(),
                                     static_cast<uint32_t>(frame.size()), rssi);
        // Freed last, because frame is a view of this packet's buffer and the calls above still
        // read it.
        RxDmaqFree(adapter, packet);
        return true;
    }
    // The sender's WLAN index, when the descriptor has none.
    uint8_t wlanIndex = fields.WlanIndex;
    // If the lookup by transmitter address finds nobody, the index stays RXD_NO_WLAN_INDEX and the
    // frame is still delivered.
    if (wlanIndex == RXD_NO_WLAN_INDEX) {
        const uint8_t* a2 = Addr(frame, 2);
        MacTableEntry* peer = layout.Generation == 3 ? MlmeSyncMacTabMatchedBssidOnly(port, a2)
                                                     : MlmeSyncMacTabMatchedBssid(port, a2);
        if (peer != nullptr) wlanIndex = peer->WlanIndex;
    }
    // Group-addressed frames go to every port that takes them.
    if ((frame[4] & 1) != 0) {
        PortContext* port0 = adapter->Ports[0];
        const uint8_t* a2 = Addr(frame, 2);
        const bool beacon = subtype == kSubtypeBeacon;
        if (beacon && port0 != nullptr && Same(a2, port0->CurrentBssid)) ++rx->OwnBeaconCount;
        // Masking the error bit makes 0x8F count as category 15 too. Such a frame from a sender
        // that is not in the peer table is refused before any port has received it.
        if (action && r.Has(kHeaderLength, 1) &&
            (r.U8(kHeaderLength) & ~kCategoryErrorBit) == kCategorySelfProtected &&
            MlmeSyncMacTabMatchedBssid(port, a2) == nullptr) {
            return false;
        }
        // Port 0 gets the frame without the port-type filters that the loop applies to the other
        // ports.
        if (port0 != nullptr) Deliver(adapter, port0, wlanIndex, signal, packet);
        for (uint32_t p = 1; p < MAX_PORT_NUM; ++p) {
            PortContext* other = adapter->Ports[p];
            if (other == nullptr || other->InUse == 0) continue;
            const bool infra = (other->UserCfg.ConnectionFlags & kConnInfra) != 0;
            const bool foreignBeacon = beacon && !Same(a2, other->CurrentBssid);
            if (other->PortType == kPortTypeStation && other->PortSubState == 0) continue;
            // A P2P client takes no probe requests and, on an infrastructure connection, only its
            // own BSS's beacons. The station test below filters beacons alike, but only while
            // PortSubState is 1.
            if (other->PortType == kPortTypeP2pClient &&
                (subtype == kSubtypeProbeReq || (foreignBeacon && infra))) {
                continue;
            }
            if (other->PortType == kPortTypeStation && other->PortSubState == 1 && infra &&
                foreignBeacon) {
                continue;
            }
            Deliver(adapter, other, wlanIndex, signal, packet);
        }
        RxDmaqFree(adapter, packet);
        return true;
    }
    // Unicast frames, to the port's own address.
    if (port->PortType != kPortTypeStation && port->PortType != kPortTypeP2pDevice &&
        port->PortType != kPortTypeP2pClient) {
        // Other port types take no unicast management frames here; the packet still counts as
        // consumed, so it is freed.
        RxDmaqFree(adapter, packet);
        return true;
    }
    // In this mode address 1 is compared with port 0's address, yet the frame is still delivered
    // to the port that was passed in.
    const PortContext* owner = adapter->Defaults.OpMode == kOpModeAllOnPort0 ? adapter->Ports[0]
                                                                             : port;
    if (owner == nullptr || !Same(Addr(frame, 1), owner->MacAddress)) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "management frame for another station dropped");
        return false;
    }
    Deliver(adapter, port, wlanIndex, signal, packet);
    RxDmaqFree(adapter, packet);
    return true;
}

}  // namespace

bool OspreyRecvProcessMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                              const int8_t signal[3]) {
    // The layout decides how descriptor fields are read, how a unicast address is recognised and
    // which peer lookup is used.
    return ProcessMgnt(adapter, port, packet, signal, kRxdLayoutVarna2x);
}

bool Varna3xRecvProcessMgntPkt(AdapterContext* adapter, PortContext* port, RxDmaqPacket* packet,
                               const int8_t signal[3]) {
    return ProcessMgnt(adapter, port, packet, signal, kRxdLayoutVarna3x);
}

/*
 * Answers probe requests for access-point and group-owner ports and watches beacons of
 * neighbouring networks. A request passes the port checks, the sanity parser and the SSID match
 * before a block is allocated; BuildProbeResponse then writes the frame into it element by
 * element, and the result is queued for sending. The builder returns zero when it cannot make a
 * complete frame, and its caller must then free the block. Beacons heard on the port's own channel
 * update the protection state shared through the port.
 */
#include "driver/Common/ap/ap_probe.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/p2p/p2p_frames.h"
#include "driver/Common/p2p/p2p_wsc.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_go_beacon.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "os/kernel/clock.h"

namespace {

constexpr uint32_t kCallerApProbe = 0x00C30000;
constexpr uint32_t kMgmtTokenCounter = 3;
constexpr uint8_t kSubtypeProbeRsp = 5;
constexpr size_t kHeader = MGMT_HEADER_LENGTH;
constexpr char kDirectPrefix[] = "DIRECT-";
constexpr size_t kDirectPrefixLength = sizeof kDirectPrefix - 1;
constexpr int8_t kNonMemberRssiLimit = 56;

bool Started(const PortContext* port) {
    return port->ApStarted.load() != 0 || port->GoStarted.load() != 0;
}

// Whether the request names this BSS: any SSID (unless hidden), the
// port's own, or on a Wi-Fi Direct group one of the "DIRECT-" networks.
bool Answers(const PortContext* port, const ApProbeReqInfo& r) {
    // The stored length is capped to the buffer, so neither the comparison nor the later SSID
    // element can read past the name.
    const uint8_t own = std::min<uint8_t>(port->GoSsidLength, sizeof port->GoSsid);
    // An empty SSID asks for any network, and a hidden one stays silent to it. This comes first
    // because an empty name would otherwise equal an unset SSID of length 0.
    if (r.SsidLength == 0) return port->HideSsid == 0;
    if (r.SsidLength == own && std::memcmp(r.Ssid, port->GoSsid, own) == 0) return true;
    // Matching by prefix lets a group answer a search for "DIRECT-" alone as well as for any
    // longer name that begins with it; the response still carries the port's own SSID.
    return port->PortSubState == P2P_PORT_SUBSTATE_GO && r.SsidLength >= kDirectPrefixLength &&
           std::memcmp(r.Ssid, kDirectPrefix, kDirectPrefixLength) == 0;
}

}  // namespace

bool ApProbeReqHasP2pElement(std::span<const uint8_t> frame) {
    constexpr uint8_t kP2pOui[4] = {0x50, 0x6F, 0x9A, 0x09};
    bool found = false;
    // The walk starts right behind the MAC header, as a probe request has no fixed fields before
    // its elements. The callback returns false on a match to end the walk there, so `found` keeps
    // the result of the last element looked at.
    WalkElements(frame, kHeader, [&](uint8_t id, std::span<const uint8_t> body) {
        found = id == kEidVendorSpecific && body.size() >= 4 &&
                std::memcmp(body.data(), kP2pOui, 4) == 0;
        return !found;
    });
    return found;
}

namespace {

uint32_t BuildProbeResponse(AdapterContext* adapter, PortContext* port, const uint8_t requester[6],
                            std::span<uint8_t> frame, const ApProbeReqInfo* request,
                            bool requesterP2p);

}  // namespace

uint32_t MgntPktConstructAPProbRspFrame(AdapterContext* adapter, PortContext* port,
                                        const uint8_t requester[6], std::span<uint8_t> frame,
                                        const ApProbeReqInfo* request) {
    // Through this entry the requester is not treated as a Wi-Fi Direct device, so the driver's
    // own P2P element is not added.
    return BuildProbeResponse(adapter, port, requester, frame, request, false);
}

namespace {

uint32_t BuildProbeResponse(AdapterContext* adapter, PortContext* port, const uint8_t requester[6],
                            std::span<uint8_t> frame, const ApProbeReqInfo* request,
                            bool requesterP2p) {
    if (adapter == nullptr || port == nullptr || requester == nullptr || frame.size() < kHeader) {
        return 0;
    }
    FillMgmtMacHeader(adapter, port, std::span<uint8_t, MGMT_HEADER_LENGTH>(frame.data(), kHeader),
                      kSubtypeProbeRsp, 0, requester, port->CurrentBssid);
    ApFrameWriter w{frame.subspan(kHeader)};
    const uint8_t timestamp[8] = {};
    // Timestamp (8 bytes), beacon interval (2) and capability (2) are the fixed fields of a probe
    // response; they must come first and in this order, ahead of the elements.
    w.Bytes(timestamp, sizeof timestamp);
    w.U16(port->BeaconInterval);
    w.U16(ApCapabilityOf(port));
    // A hidden SSID goes in full to whoever asked for it by name.
    w.Element(kEidSsid, port->GoSsid, std::min<uint8_t>(port->GoSsidLength, sizeof port->GoSsid));
    const bool g24 = port->Band == BAND_24G;
    const bool sixGhz = port->Band == BAND_6G;
    // Both the channel and the rule must match. The flag then leaves out the ERP, extended-rate
    // and HT elements, and with HT also VHT.
    const bool cckOnly14 = port->Channel == 14 && port->Channel14Rule != 0;
    ApPutRates(w, port, false);
    if (!sixGhz) w.Element(kEidDsssParameterSet, &port->Channel, 1);
    if (g24 && !cckOnly14) {
        const uint8_t erp = static_cast<uint8_t>(port->ErpInfo & 0x7);
        w.Element(kEidErp, &erp, 1);
        const uint8_t ext[4] = {0x30, 0x48, 0x60, 0x6C};
        w.Element(50, ext, sizeof ext);
    }
    // The mixed modes announce both elements here, the beacon only RSN.
    ApPutSecurity(w, port);
    const bool ht = !sixGhz && !cckOnly14 && port->Cfg.HtCapable != 0;
    uint8_t htCap[26];
    uint8_t htOp[22];
    if (ht) {
        ApHtBodies(port, htCap, htOp);
        w.Element(kEidHtCapabilities, htCap, sizeof htCap);
        w.Element(kEidHtOperation, htOp, sizeof htOp);
        // Taken from the low two bits of the HT operation body just built, so the two elements
        // cannot disagree about the secondary channel.
        const uint8_t secondary = static_cast<uint8_t>(htOp[1] & 0x3);
        w.Element(kEidSecondaryChannelOffset, &secondary, 1);
    }
    if (ht && port->Band == BAND_5G && port->Cfg.VhtCapable != 0) {
        uint8_t cap[12];
        uint8_t op[5];
        ApVhtBodies(port, cap, op);
        // A second centre channel only for a requester that can use it.
        const bool wide = request != nullptr && request->VhtLength != 0 &&
                          (request->VhtCapabilities[0] & 0x0C) != 0;
        // Without a request, or with one that has no VHT element, the requester counts as not
        // able. A first capability byte of 0x04 passes the mask and keeps the second centre
        // channel; 0x03 does not, and the field becomes 0.
        if (op[2] != 0 && !wide) op[2] = 0;
        w.Element(kEidVhtCapabilities, cap, sizeof cap);
        w.Element(kEidVhtOperation, op, sizeof op);
    }
    if (sixGhz) ApPutHe(w, port, true);
    // The OS's own elements (WSC and the like) answer probes as they stand.
    const uint32_t extra = std::min<uint32_t>(port->ApExtraIesLength, AP_EXTRA_IE_MAX);
    // The room is checked beforehand so that oversized OS elements are left out as a whole and the
    // rest of the response can still go. `extra` stays non-zero then, so the driver's own WSC
    // element is not put in their place.
    if (extra <= w.Room()) {
        w.Bytes(port->ApExtraIes, extra);
    } else {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "OS elements (%u bytes) left out of a probe response",
                 extra);
    }
    if (port->PortSubState == P2P_PORT_SUBSTATE_GO) {
        // A driver-run group answers with its own WSC element when the OS
        // gave none, and with its P2P element to a Wi-Fi Direct requester.
        if (extra == 0) {
            uint8_t wsc[257];
            uint32_t n = 0;
            P2pMakeWscProbeRspIE(adapter, port, kSubtypeProbeRsp, wsc, &n);
            w.Bytes(wsc, std::min<uint32_t>(n, sizeof wsc));
        }
        if (requesterP2p) {
            uint8_t p2p[P2P_IE_MAX];
            uint32_t n = 0;
            P2pMakeP2pIE(adapter, port, 0, P2P_IE_SUBTYPE_PROBE_RSP, p2p, &n);
            w.Bytes(p2p, std::min<uint32_t>(n, sizeof p2p));
        }
    }
    if (port->PortType == PORT_TYPE_P2P_GO && port->PortSubState == P2P_PORT_SUBSTATE_GO) {
        // A group owner's notice of absence or opportunistic power save.
        uint8_t noa[24];
        const uint32_t n = P2pMakeNoAIE(adapter, port, noa);
        if (n != 0 && n <= w.Room()) w.Bytes(noa, n);
    }
    // The arrays are filled only when `ht` is set, so this block depends on the same flag. It
    // repeats the two HT bodies in vendor form, behind a 4-byte prefix, on ports that are not
    // running a group.
    if (ht && port->PortSubState != P2P_PORT_SUBSTATE_GO) {
        uint8_t vendor[4 + 26] = {0x00, 0x90, 0x4C, 0x33};
        std::memcpy(vendor + 4, htCap, 26);
        w.Element(kEidVendorSpecific, vendor, sizeof vendor);
        uint8_t vendorOp[4 + 22] = {0x00, 0x90, 0x4C, 0x34};
        std::memcpy(vendorOp + 4, htOp, 22);
        w.Element(kEidVendorSpecific, vendorOp, sizeof vendorOp);
    }
    if (port->Cfg.WmmEnable != 0 || PhyModeIsHt(port->PhyMode)) {
        static constexpr uint8_t kAc[4][4] = {
            {3, 4, 10, 0}, {7, 4, 10, 0}, {2, 3, 4, 94}, {2, 2, 3, 47}};
        uint8_t wmm[24] = {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00};
        for (uint8_t ac = 0; ac < 4; ++ac) {
            // Each access category has a 4-byte record after the 8-byte head, so the last one
            // fills bytes 20 to 23. For category 2 the row {2, 3, 4, 94} gives 0x42 (index 2 in
            // bits 5 and 6, AIFSN 2), 0x43 (maximum window exponent 4 above minimum 3) and 94 as
            // the low TXOP byte. The high byte stays 0 from the initialiser.
            uint8_t* r = wmm + 8 + 4 * ac;
            r[0] = static_cast<uint8_t>((ac << 5) | kAc[ac][0]);
            r[1] = static_cast<uint8_t>(kAc[ac][2] << 4 | kAc[ac][1]);
            r[2] = kAc[ac][3];
        }
        w.Element(kEidVendorSpecific, wmm, sizeof wmm);
    }
    const uint8_t own[7] = {0x02, 0x5A, 0x11, 0, 0, 0, 0};
    w.Element(kEidVendorSpecific, own, sizeof own);
    // Checked once at the end instead of after each element: a frame that ran out of room anywhere
    // is given up entirely and never sent cut short.
    if (w.overflow) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "probe response does not fit %zu bytes", frame.size());
        return 0;
    }
    return static_cast<uint32_t>(kHeader + w.at);
}

}  // namespace

void ApSyncMlmeSyncPeerProbeReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element == nullptr) return;
    // The started test applies to port 1 only; for the other ports the beacon check below decides.
    if (port->PortNumber == 1 && !Started(port) && port->PortSubState != P2P_PORT_SUBSTATE_GO) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "probe request before the BSS runs");
        return;
    }
    if (port->BeaconEnabled == 0) return;
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    ApProbeReqInfo request;
    if (!ApSanityPeerProbeReqSanity(adapter, port, frame, &request)) return;
    // Decided before a block is taken, so requests for other networks cost no MLME memory.
    if (!Answers(port, request)) return;
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerApProbe, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "probe response: no MLME block");
        return;
    }
    const uint32_t length =
        BuildProbeResponse(adapter, port, request.Addr2, std::span<uint8_t>(block, MAX_MLME_MSG_LEN),
                           &request, ApProbeReqHasP2pElement(frame));
    if (length == 0) {
        // The frame was not handed to the send path, so the block is still owned here and must be
        // given back.
        MlmeFreeMemory(adapter, block);
        return;
    }
    const uint8_t token = NextSeqToken(adapter, kMgmtTokenCounter, true);
    if (NdisCommonHifMiniportMMRequest(adapter, block, length, token) != STATUS_SUCCESS) {
        DBGPRINT(DBG_SOFTAP, DBG_LVL_WARN, "probe response not sent");
    }
}

void ApSyncPeerBeaconAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr || element == nullptr) return;
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    ApPeerBeaconInfo beacon;
    if (!ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, &beacon)) return;
    // A beacon can be heard from a neighbouring channel; a network that does not share this port's
    // channel must not change its protection.
    if (beacon.Channel != port->Channel) return;
    // A legacy BSS nearby keeps ERP protection on for a while.
    if ((beacon.ErpSeen && (beacon.Erp & 0x1) != 0) || beacon.RatesLength <= 4) {
        port->LastLegacyBssTime = static_cast<uint64_t>(os::Clock::SystemTime());
    }
    if (PhyModeIsHt(port->PhyMode) && beacon.HtLength == 0 &&
        element->Rssi[0] < kNonMemberRssiLimit && (port->ApHtProtection & 0x1) == 0) {
        // The low two bits are replaced, not merely added to: 2 becomes 1, while the higher bits
        // are kept. With bit 0 set the condition above fails, so further beacons do not program
        // the hardware again.
        port->ApHtProtection = static_cast<uint16_t>((port->ApHtProtection & ~0x3) | 0x1);
        uint8_t cap[26];
        uint8_t op[22];
        ApHtBodies(port, cap, op);
        AsicUpdateProtect(adapter, port, op, 0, 0);
        port->ProtectionUpdates++;
    }
}

// Nothing is learnt from a probe response here; the message is only logged, and no port state
// changes.
void ApSyncPeerProbeRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    const PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    DBGPRINT(DBG_SOFTAP, DBG_LVL_TRACE, "probe response on port %u dropped", port->PortNumber);
}

/*
 * Builds the group owner's beacon and its notice-of-absence element. P2pMakeBssBeacon writes the
 * elements in order through an ApFrameWriter, taking base bodies from the access point helpers and
 * laying the group's Ht settings over them. GOUpdateBeaconFrame and GOFlushBeaconFrame run it into
 * the port's BeaconFrame while holding a BeaconGuard, so that they cannot rebuild the same
 * template at once; only the update loads the result into the firmware. While SwitchPending is
 * set, channel switch elements are added, with an operating class that depends on GoCheckEcsaBw.
 */
#include "driver/Common/p2p/p2p_go_beacon.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "driver/Common/ap/ap_beacon.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint8_t kGroupOwnerCap = 0x01;

// A scoped spin lock on the group's BeaconBusy byte, 0 when free and 1 when held. It is not
// recursive: a holder that called GOUpdateBeaconFrame or GOFlushBeaconFrame for the same group
// would spin forever. With a null group it locks nothing.
class BeaconGuard {
  public:
    explicit BeaconGuard(P2pGroupState* g) : g_(g) {
        if (g_ == nullptr) return;
        uint8_t expected = 0;
        while (!g_->BeaconBusy.compare_exchange_weak(expected, 1)) {
            // A failed exchange stores the value it found in expected. Left at 1, it would match
            // the held lock on the next try and let a second thread in.
            expected = 0;
            std::this_thread::yield();
        }
    }
    ~BeaconGuard() {
        if (g_ != nullptr) g_->BeaconBusy.store(0);
    }
    // A copy would release the lock a second time, perhaps while another thread holds it.
    BeaconGuard(const BeaconGuard&) = delete;
    BeaconGuard& operator=(const BeaconGuard&) = delete;

  private:
    P2pGroupState* g_;
};

// The device ID in the P2P element is the address of the device port where there is one, and that
// of the beaconing port otherwise.
const uint8_t* DeviceAddress(AdapterContext* adapter, PortContext* port) {
    const P2pContext* ctx = adapter->P2pContext;
    if (ctx != nullptr && ctx->DevicePort != nullptr) return ctx->DevicePort->MacAddress;
    return port->MacAddress;
}

// ApHtBodies fills both bodies first, and the group's choice then replaces only the bytes it
// holds. In the capabilities, bytes 0 and 1 are the capability info, 2 the A-MPDU parameters, 3 to
// 5 the first MCS bytes, and 19 and 20 the extended capabilities, low byte first. With HtMode 0
// the access point's bodies go out unchanged.
void PutHtFromGroup(ApFrameWriter& w, const PortContext* port, const P2pGoHtSettings* ht) {
    uint8_t cap[26];
    uint8_t op[22];
    ApHtBodies(port, cap, op);
    if (ht != nullptr && ht->HtMode != 0) {
        cap[0] = static_cast<uint8_t>(ht->HtCapInfo);
        cap[1] = static_cast<uint8_t>(ht->HtCapInfo >> 8);
        cap[2] = ht->AmpduParams;
        cap[3] = ht->Mcs[0];
        cap[4] = ht->Mcs[1];
        cap[5] = ht->Mcs[2];
        cap[19] = static_cast<uint8_t>(ht->HtExtCap);
        cap[20] = static_cast<uint8_t>(ht->HtExtCap >> 8);
        op[0] = ht->HtOpPrimary != 0 ? ht->HtOpPrimary : port->Channel;
        op[1] = ht->HtOpByte1;
    }
    w.Element(kEidHtCapabilities, cap, sizeof cap);
    w.Element(kEidHtOperation, op, sizeof op);
}

void PutVhtFromGroup(ApFrameWriter& w, const PortContext* port, const P2pGoHtSettings* ht) {
    uint8_t cap[12];
    uint8_t op[5];
    ApVhtBodies(port, cap, op);
    // Only the width and the two centre bytes are replaced; bytes 3 and 4, the basic MCS set, stay
    // as ApVhtBodies wrote them.
    if (ht != nullptr && ht->VhtInBeacon != 0) {
        op[0] = ht->VhtOpWidth;
        op[1] = ht->VhtSeg0;
        op[2] = ht->VhtSeg1;
    }
    w.Element(kEidVhtCapabilities, cap, sizeof cap);
    w.Element(kEidVhtOperation, op, sizeof op);
}

// The announced switch: the channel switch announcement, its extended
// form with the operating class of the new channel, and for a 5 GHz
// target the wide-bandwidth switch (20 MHz, centre the new channel).
void PutSwitch(ApFrameWriter& w, AdapterContext* adapter, PortContext* port,
               const P2pGroupState& g) {
    const uint8_t ch = g.SwitchChannel;
    // The first byte is the switch mode; 0 lets stations go on transmitting until the switch.
    const uint8_t csa[3] = {0, ch, g.SwitchCount};
    w.Element(kEidChannelSwitchAnnouncement, csa, sizeof csa);
    const uint8_t band = ch > 14 ? 2 : 1;
    const uint8_t ecsa[4] = {0, P2pOpClassOfChannelBw(ch, band, 4, GoCheckEcsaBw(adapter, port)),
                             ch, g.SwitchCount};
    w.Element(kEidExtendedChannelSwitchAnnouncement, ecsa, sizeof ecsa);
}

void PutSwitchWrapper(ApFrameWriter& w, const P2pGroupState& g) {
    if (g.SwitchChannel <= 14) return;
    const uint8_t wide[3] = {0, g.SwitchChannel, 0};
    w.Element(kEidWideBandwidthChannelSwitch, wide, sizeof wide);
    const uint8_t wrapper[5] = {kEidWideBandwidthChannelSwitch, 3, 0, g.SwitchChannel, 0};
    w.Element(kEidChannelSwitchWrapper, wrapper, sizeof wrapper);
}

// A client of the group: an associated peer of the owner's port.
MacTableEntry* FirstClient(PortContext* go) {
    for (MacTableEntry* e = go->MacTabHead; e != nullptr; e = e->Next) {
        if (e->InUse != 0 && e->Accepted != 0) return e;
    }
    return nullptr;
}

// Bit 0x04 of this HT operation byte is the channel width flag: the peer's BSS may use more than
// 20 MHz.
bool Uses40(const MacTableEntry* e) { return e->OpBandwidth >= 1 || (e->HtOperation[1] & 0x04) != 0; }
// Bit 0x02 of the HT capability info says the peer can do 40 MHz, whether or not it does so now.
bool Declares40(const MacTableEntry* e) { return (e->HtCapabilities[0] & 0x02) != 0; }
bool Vht80(const MacTableEntry* e) { return e->VhtPresent != 0 && e->VhtOperation[0] == 1; }

}  // namespace

// The first accepted client in the port's list stands for the whole group. Without a StationPort
// in the P2P context, port 0 is used, provided it is a station port.
uint8_t GoCheckEcsaBw(AdapterContext* adapter, PortContext* go) {
    if (adapter == nullptr || go == nullptr) return 0;
    const P2pContext* ctx = adapter->P2pContext;
    PortContext* sta = ctx != nullptr && ctx->StationPort != nullptr ? ctx->StationPort
                                                                     : adapter->Ports[0];
    if (sta == nullptr || sta->PortType != PORT_TYPE_STATION) return 0;
    const MacTableEntry* ap = MlmeSyncMacTabMatchedBssid(sta, sta->CurrentBssid);
    const MacTableEntry* client = FirstClient(go);
    if (ap == nullptr || client == nullptr) return 0;
    const P2pGroupState* g = P2pGroupOf(adapter, go);
    const bool goVhtOp = g != nullptr && g->Ht.VhtInBeacon != 0;
    // With VHT on both sides of the group, the access point's width passes through; otherwise the
    // result is at most 40 MHz and the client must manage that too. Behind an 80 MHz access point,
    // a VHT client of a VHT owner gives 2, an HT client that declares 40 MHz gives 1, and a 20 MHz
    // client gives 0.
    if (client->VhtPresent != 0 && goVhtOp) return Vht80(ap) ? 2 : Uses40(ap) ? 1 : 0;
    const bool client40 = Uses40(client) || Declares40(client);
    if (Vht80(ap)) return client40 ? 1 : 0;
    return Uses40(ap) && client40 ? 1 : 0;
}

void P2pGoWmmElement(uint8_t out[26]) {
    // Best effort, background, video, voice: AIFSN, ECWmin/ECWmax, TXOP.
    static constexpr uint8_t kAifsn[4] = {3, 7, 2, 2};
    // The window values are exponents: 4 stands for 15 slots and 10 for 1023. The TXOP limits
    // count units of 32 microseconds, so 94 is 3008 and 47 is 1504 microseconds.
    static constexpr uint8_t kCwMin[4] = {4, 4, 3, 2};
    static constexpr uint8_t kCwMax[4] = {10, 10, 4, 3};
    static constexpr uint16_t kTxop[4] = {0, 0, 94, 47};
    const uint8_t head[10] = {
        kEidVendorSpecific, 24, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x01, 0x00};
    std::memcpy(out, head, sizeof head);
    for (uint8_t ac = 0; ac < 4; ++ac) {
        // Four records of 4 bytes follow the 10-byte head, which makes 26. Voice (ac 3) becomes
        // 0x62, 0x32, 0x2F, 0x00: 3 << 5 with AIFSN 2, exponents 3 and 2, then 47 low byte first.
        uint8_t* r = out + 10 + 4 * ac;
        r[0] = static_cast<uint8_t>((ac << 5) | kAifsn[ac]);
        r[1] = static_cast<uint8_t>((kCwMax[ac] << 4) | kCwMin[ac]);
        r[2] = static_cast<uint8_t>(kTxop[ac]);
        r[3] = static_cast<uint8_t>(kTxop[ac] >> 8);
    }
}

// Both results are zeroed first and filled only when the whole beacon fits. After a failure out
// may hold part of a beacon, so callers must go by the return value.
bool P2pMakeBssBeacon(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out,
                      uint32_t* length, uint16_t* timOffset) {
    if (adapter == nullptr || port == nullptr || length == nullptr || timOffset == nullptr) {
        return false;
    }
    *length = 0;
    *timOffset = 0;
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    const P2pGoHtSettings* ht = g != nullptr ? &g->Ht : nullptr;
    ApFrameWriter w{out};
    const bool g24 = port->Band == BAND_24G;
    const bool sixGhz = port->Band == BAND_6G;
    ApPutBeaconHeader(w, port, port->BeaconInterval != 0 ? port->BeaconInterval : 100);

    // A hidden SSID keeps its element but is announced with length 0.
    w.Element(kEidSsid, port->GoSsid, port->HideSsid != 0 ? 0 : port->GoSsidLength);
    // The rates of the port's band: on 2.4 GHz its CCK rates stay, so that
    // the OS's hotspot keeps its 802.11b clients.
    ApPutRates(w, port, false);
    if (!sixGhz) w.Element(kEidDsssParameterSet, &port->Channel, 1);
    // The offset of the TIM element's ID byte, so it has to be taken before the element is
    // written. GOUpdateBeaconFrame passes it to the firmware along with the frame.
    const size_t tim = w.at;
    // The TIM as the access point keeps it: its dozing clients' bits.
    uint8_t timBody[AP_TIM_BODY_MAX];
    // ApTimBody fills timBody and returns its length. Element gets only a pointer, so the body is
    // complete by the time Element runs, in whatever order the arguments are evaluated.
    w.Element(kEidTim, timBody, ApTimBody(port, port->DtimCount, timBody));
    if (g != nullptr && g->SwitchPending != 0) PutSwitch(w, adapter, port, *g);
    if (g24) {
        const uint8_t erp = static_cast<uint8_t>(port->ErpInfo & 0x7);
        w.Element(kEidErp, &erp, 1);
        // 24, 36, 48 and 54 Mb/s in units of 500 kb/s: 0x30 is 48 units, hence 24 Mb/s.
        const uint8_t ext[4] = {0x30, 0x48, 0x60, 0x6C};
        w.Element(kEidExtendedSupportedRates, ext, sizeof ext);
    }
    ApPutSecurity(w, port);
    // A 6 GHz beacon carries neither HT nor VHT elements; ApPutHe describes the port there.
    if (!sixGhz && port->Cfg.HtCapable != 0) PutHtFromGroup(w, port, ht);
    if (adapter->Defaults.P2PECSAEnable != 0) {
        // Extended channel switching (bit 2).
        const uint8_t ext[8] = {0x04, 0, 0, 0, 0, 0, 0, 0};
        w.Element(kEidExtendedCapabilities, ext, sizeof ext);
    }
    if (port->Band == BAND_5G && port->Cfg.VhtCapable != 0) PutVhtFromGroup(w, port, ht);
    if (g != nullptr && g->SwitchPending != 0) PutSwitchWrapper(w, *g);
    if (sixGhz) ApPutHe(w, port, true);
    uint8_t wmm[26];
    P2pGoWmmElement(wmm);
    w.Bytes(wmm, sizeof wmm);
    // The OS's elements (its WSC element among them).
    w.Bytes(port->ApExtraIes, std::min<uint32_t>(port->ApExtraIesLength, AP_EXTRA_IE_MAX));
    // P2P element: capability, device ID.
    const uint8_t groupCap = static_cast<uint8_t>(port->P2pGroupCapability | kGroupOwnerCap);
    // After the ID and length come 18 bytes: OUI and type (4), the capability attribute (3 + 2)
    // and the device ID attribute (3 + 6). The address therefore starts at 2 + 4 + 5 + 3 = 14.
    uint8_t p2p[2 + 18] = {kEidVendorSpecific,
                           18,
                           P2P_OUI[0],
                           P2P_OUI[1],
                           P2P_OUI[2],
                           P2P_OUI[3],
                           P2P_ATTR_CAPABILITY,
                           2,
                           0,
                           port->P2pDevCapability,
                           groupCap,
                           P2P_ATTR_DEVICE_ID,
                           6,
                           0};
    std::memcpy(p2p + 14, DeviceAddress(adapter, port), 6);
    w.Bytes(p2p, sizeof p2p);
    // One test after the last element is enough for the whole frame, so the elements above need no
    // checks of their own.
    if (w.overflow) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "beacon of group owner port %u does not fit",
                 port->PortNumber);
        return false;
    }
    *length = static_cast<uint32_t>(w.at);
    *timOffset = static_cast<uint16_t>(tim);
    return true;
}

NTSTATUS GOUpdateBeaconFrame(AdapterContext* adapter, PortContext* port, uint8_t /*followStation*/) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_GO ||
        port->PortSubState != P2P_PORT_SUBSTATE_GO || port->BeaconEnabled == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Held until the function returns, so neither a rebuild nor a flush can change BeaconFrame
    // while ZqCmdUpdateBeacon is working from it.
    BeaconGuard guard(P2pGroupOf(adapter, port));
    uint32_t length = 0;
    uint16_t tim = 0;
    if (!P2pMakeBssBeacon(adapter, port, port->BeaconFrame, &length, &tim)) {
        return STATUS_UNSUCCESSFUL;
    }
    port->BeaconLength = length;
    port->BeaconTimOffset = tim;
    const NTSTATUS status = ZqCmdUpdateBeacon(adapter, port, port->BeaconFrame, length, tim, 1);
    // After a failed load the port still keeps the new frame, length and TIM offset; the caller
    // learns of the failure from the status.
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "group owner port %u: beacon not loaded (0x%08x)",
                 port->PortNumber, static_cast<uint32_t>(status));
    }
    return status;
}

// Needs only a group owner port, running or not, and leaves the firmware alone. The length and
// offset are cleared before the build, so a beacon that does not fit leaves a template of length
// 0.
void GOFlushBeaconFrame(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_GO) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "beacon flush on a port that owns no group");
        return;
    }
    BeaconGuard guard(P2pGroupOf(adapter, port));
    std::memset(port->BeaconFrame, 0, sizeof port->BeaconFrame);
    port->BeaconLength = 0;
    port->BeaconTimOffset = 0;
    uint32_t length = 0;
    uint16_t tim = 0;
    if (P2pMakeBssBeacon(adapter, port, port->BeaconFrame, &length, &tim)) {
        port->BeaconLength = length;
        port->BeaconTimOffset = tim;
    }
}

uint32_t P2pMakeNoAIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out) {
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return 0;
    const P2pNoaSchedule& s = g->Noa;
    // An active schedule takes precedence. The shorter form below is tried when none is active or
    // when out holds fewer than 24 bytes.
    if (g->NoaActive != 0 && out.size() >= 24) {
        // Length 22 is the 24 bytes less ID and length. The attribute's 15 are the index, the
        // CTWindow byte and one 13-byte descriptor: the count and three 4-byte words. The words
        // start at offset 12, so 12 head bytes are copied.
        const uint8_t head[13] = {kEidVendorSpecific,
                                  22,
                                  P2P_OUI[0],
                                  P2P_OUI[1],
                                  P2P_OUI[2],
                                  P2P_OUI[3],
                                  P2P_ATTR_NOA,
                                  15,
                                  0,
                                  s.Index,
                                  0,
                                  s.Count,
                                  0};
        std::memcpy(out.data(), head, 12);
        const uint32_t words[3] = {s.DurationUs, s.IntervalUs, s.StartTime};
        for (int i = 0; i < 3; ++i) {
            // Low byte first on any host: an interval of 102400 microseconds (0x00019000) goes out
            // as 00 90 01 00.
            for (int b = 0; b < 4; ++b) out[12 + 4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
        }
        return 24;
    }
    // Bit 7 is the opportunistic power save flag and the low seven bits are the CTWindow. Without
    // a descriptor the attribute body is 2 bytes, so the element's length is 4 + 3 + 2 = 9.
    if ((s.CtWindowOppPs & 0x80) != 0 && out.size() >= 11) {
        const uint8_t e[11] = {
            kEidVendorSpecific, 9, P2P_OUI[0], P2P_OUI[1], P2P_OUI[2],     P2P_OUI[3],
            P2P_ATTR_NOA,       2, 0,          s.Index,    s.CtWindowOppPs};
        std::memcpy(out.data(), e, sizeof e);
        return 11;
    }
    return 0;
}

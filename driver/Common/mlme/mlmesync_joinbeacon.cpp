// The synchronisation machine's action for a beacon or probe response while
// it joins.
#include "driver/Common/mlme/mlmesync_joinbeacon.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/he.h"
#include "driver/Common/he/vht.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmeconnect_steps.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_join.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_group.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_wsc.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

// Turns a beacon or probe response received during a join into the state the association is built
// from. The action parses the frame into buffers that live for one call, lets frames of other BSSs
// go by, and from the first matching frame fills the connection attempt, the port and the access
// point's MAC table entry. One of two helpers then settles the PHY modes, one for HT, VHT and HE
// on 2.4 and 5 GHz, the other for legacy rates and for HE on 6 GHz. Both only add mode bits, so
// the action clears the entry's flags before them and derives the initial rate after them. A
// queued join result hands over to the connection control machine.
constexpr uint32_t kResendCallerId = 0xC01005;
constexpr uint16_t kPrivacy = 0x10;
constexpr uint16_t kCapabilitySpectrumMgmt = 0x0100;
constexpr uint16_t kLegacyOfdmBits = 0x3FC0;
constexpr uint16_t kLegacyCckBits = 0x0F;
// The union of the two masks above: 0x3FC0 | 0x0F = 0x3FCF. Bits 4, 5, 14 and 15 of a rate bitmap
// fall away under it.
constexpr uint16_t kLegacyKeptBits = 0x3FCF;
constexpr uint32_t kPortFlagLinkConfigured = 0x80;
constexpr uint32_t kHlkWmmOn24g = 0x80;
constexpr uint32_t kExtFlagCoexistence = 0x08000000;
// One allocation cut into three equal areas: the beacon's WPS data, the probe response's WPS data
// and the elements. The action sets its three pointers at multiples of BSS_FRAME_COPY_SIZE, so
// this factor and those offsets must change together.
constexpr uint32_t kBufferBytes = 3 * BSS_FRAME_COPY_SIZE;
constexpr uint32_t kP2pStateJoinAbandoned = 8;

bool AllZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The three parser buffers of one frame.
struct ParseBuffers {
    AdapterContext* adapter = nullptr;
    // Null after a failed allocation, which is the only failure signal; the user must test it
    // before parsing. The destructor frees the block on each early return of the action.
    uint8_t* bytes = nullptr;
    explicit ParseBuffers(AdapterContext* a) : adapter(a) {
        if (ALLOC_MEM(a, &bytes, kBufferBytes, JOIN_BEACON_POOL_TAG) != STATUS_SUCCESS) {
            bytes = nullptr;
        }
    }
    ~ParseBuffers() {
        if (bytes != nullptr) FreeMemoryWithMetaData(bytes, kBufferBytes);
    }
    // A copy would hold the same pointer and free the block a second time.
    ParseBuffers(const ParseBuffers&) = delete;
    ParseBuffers& operator=(const ParseBuffers&) = delete;
};

// Centre of a 40 MHz BSS from the HT operation's secondary offset, when the
// peer supports 40 MHz; the primary channel otherwise.
uint8_t HtCentre(uint8_t primary, const uint8_t* htOperation, const uint8_t* htCapabilities) {
    // The low two bits give the side of the secondary channel: 1 above, 3 below. Primary 36 with
    // offset 1 gives centre 38, and primary 40 with offset 3 gives 38 as well. The test for a
    // primary above 2 keeps the subtraction from reaching 0 or wrapping in eight bits.
    const uint8_t offset = htOperation[1] & 3;
    const bool peer40 = (htCapabilities[0] & 0x02) != 0;
    if (offset == 3 && primary > 2 && peer40) return static_cast<uint8_t>(primary - 2);
    if (offset == 1 && peer40) return static_cast<uint8_t>(primary + 2);
    return primary;
}

// Sends the saved probe request once more when another BSS is heard, as long as the port has
// ProbeResend at 1; the action resets that mark once the target is accepted. The length is checked
// against PROBE_REQ_COPY_SIZE before the copy, and a failed allocation just skips this resend.
void ResendStoredProbe(AdapterContext* adapter, PortContext* port) {
    if (port->ProbeResend != 1 || adapter->ProbeReqCopy == nullptr ||
        adapter->ProbeReqCopyLength == 0 || adapter->ProbeReqCopyLength > PROBE_REQ_COPY_SIZE) {
        return;
    }
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kResendCallerId, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        return;
    }
    std::memcpy(block, adapter->ProbeReqCopy, adapter->ProbeReqCopyLength);
    NdisCommonHifMiniportMMRequest(adapter, block, adapter->ProbeReqCopyLength, 0);
}

// With clearCapLength false the HtCapLen stored earlier by the action survives, although the
// capability bytes themselves are zeroed.
void ClearHtFields(ConnectAttempt& a, bool clearCapLength) {
    std::memset(a.HtCapabilities, 0, sizeof a.HtCapabilities);
    std::memset(a.HtOperation, 0, sizeof a.HtOperation);
    std::memset(a.VhtCapabilities, 0, sizeof a.VhtCapabilities);
    std::memset(a.VhtOperation, 0, sizeof a.VhtOperation);
    a.HtInUse = 0;
    a.VendorHt = 0;
    if (clearCapLength) a.HtCapLen = 0;
}

void ClearHeFields(ConnectAttempt& a) {
    a.HePresent = 0;
    std::memset(a.HeCapabilities, 0, sizeof a.HeCapabilities);
    std::memset(a.HeOperation, 0, sizeof a.HeOperation);
}

// Clears the port's WMM mark, the QoS records of the attempt and the EDCA flag together, so that
// nothing later finds parameters still marked valid from another access point. The action tests
// WmmCapable after the legacy helper ran, so a call from there also steers that later choice.
void WmmOff(PortContext* port, ConnectAttempt& a) {
    port->WmmCapable = 0;
    a.EdcaParm = EdcaParm{};
    a.BssLoad = BssLoadInfo{};
    std::memset(a.QbssRecord, 0, sizeof a.QbssRecord);
    port->PortFlags.fetch_and(~PORT_FLAG_EDCA_VALID);
}

// A station port may use HE regardless of the Wi-Fi Direct setting; the other port types need
// WfdPhyMode 2 or 3.
bool HeAllowed(const AdapterContext* adapter, const PortContext* port) {
    const uint32_t wfd = adapter->Defaults.WfdPhyMode;
    return port->PortType == PORT_TYPE_STATION || wfd == 2 || wfd == 3;
}

// Marks the join as abandoned before the teardown calls, then brings the port down, deletes the
// group table entries whose state is above 4, and enters the idle state last. TakeOverHt reports
// false after this, so the action stops without queuing a join result.
void AbandonClientJoin(AdapterContext* adapter, PortContext* port) {
    port->P2pState = kP2pStateJoinAbandoned;
    port->P2pJoinAbort = 1;
    if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        P2pMsDown(adapter, port);
    } else {
        P2pEndGroupSession(adapter, port);
    }
    if (adapter->P2pContext != nullptr) {
        for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
            if (adapter->P2pContext->GroupTab[i].State > 4) {
                P2pGroupTabDelete(adapter, static_cast<uint8_t>(i), nullptr);
            }
        }
    }
    P2pEnterIdleState(adapter, port, 0, 2);
}

// The Wi-Fi Direct device port runs: a join may be a Wi-Fi Direct client's.
bool DevicePortActive(AdapterContext* adapter) {
    if (adapter->P2pContext == nullptr) return false;
    const PortContext* device = adapter->P2pContext->DevicePort;
    return device != nullptr && device->InUse != 0;
}

// Has an effect only once He6gFlag is 1, so the caller must set the flag first. The
// country-dependent power limit command does not depend on the 6 GHz enhancement; the remaining
// steps need both the adapter check and the registry switch.
void Apply6gPowerSteps(AdapterContext* adapter, PortContext* port, uint8_t centre) {
    if (adapter->He6gFlag != 1) return;
    if (adapter->Registry.CountryRoamingEn != 0) rlmDomainSendPwrLimitCmd_6GOnly(adapter);
    if (!rlm6GEnhanceApplies(adapter) || adapter->Registry.Enable6GEnhance != 1) return;
    rlmConfig6GEnhanceRegistry(adapter);
    // The offset in place after the registry step goes in as the fallback, so a centre outside the
    // tabulated ranges leaves it unchanged. The SAR refinement comes afterwards because it has to
    // work on the chosen value.
    adapter->Enhance6gPwrOfst = Mlme6gEnhanceValue(
        adapter->Heron6gVariant, adapter->ConnectAttempt.Target6gWidth & 3,
        adapter->Enhance6gSubBand, centre, static_cast<uint8_t>(adapter->Enhance6gPwrOfst));
    rlmRefine6GEnhanceUnderSar(adapter, port);
    rlmControl6GRaTestMode(adapter);
}

// Steps of the HT branch: HT, centre channel, VHT and HE. False when the
// join cannot go on.
bool TakeOverHt(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                uint8_t wlanIndex, BeaconParseResult& p) {
    ConnectAttempt& a = adapter->ConnectAttempt;
    std::memcpy(a.HtCapabilities, p.HtCapabilities, sizeof a.HtCapabilities);
    std::memcpy(a.HtOperation, p.HtOperation, sizeof a.HtOperation);
    std::memcpy(a.ExtCapabilities, p.ExtCapabilities, sizeof a.ExtCapabilities);
    port->HtOptionBits = (port->ExtFlagWord & kExtFlagCoexistence) != 0 ? 1u : 0u;
    PortContext* port0 = adapter->Ports[0];
    // The peer's MCS set is replaced only while port 0 is neither connected nor joined, so a join
    // on another port does not overwrite the set of a running link. The set starts at byte 3 of
    // the HT capabilities, behind two bytes of capability information and one of A-MPDU
    // parameters.
    if (port0 != nullptr &&
        (port0->PortFlags.load() & (PORT_FLAG_CONNECTED | PORT_FLAG_IBSS_JOINED)) == 0) {
        std::memcpy(adapter->PeerHtMcsSet, p.HtCapabilities + 3, sizeof adapter->PeerHtMcsSet);
    }
    entry->ModeFlags |= MAC_MODE_HT;
    std::memcpy(entry->HtCapabilities, p.HtCapabilities, sizeof entry->HtCapabilities);
    std::memcpy(entry->HtOperation, p.HtOperation, sizeof entry->HtOperation);
    a.HtInUse = 1;
    // Marks a peer that announced HT only through the vendor element; a standard HT capability
    // element takes precedence when both are there.
    a.VendorHt = p.HtCapLen == 0 && p.HtCapVendorLen != 0 ? 1 : 0;

    const uint8_t channel = p.Channel;
    const bool vht = port->VhtEnable != 0 && p.VhtPresent != 0;
    uint8_t centre = channel;
    if (vht) {
        uint8_t location = 0;
        // Width 0 leaves the centre to the HT operation, 1 takes it from byte 1 and 2 from byte 2.
        // For primary 36 with VHT operation {1, 42, 0} the centre is 42.
        switch (p.VhtOperation[0]) {
            case 0:
                centre = HtCentre(channel, p.HtOperation, p.HtCapabilities);
                break;
            case 1:
                centre = p.VhtOperation[1];
                GetPrimaryChannelLocation(adapter, channel, CH_BW_TYPE_80, centre, &location);
                break;
            case 2:
                centre = p.VhtOperation[2];
                GetPrimaryChannelLocation(adapter, channel, CH_BW_TYPE_160, centre, &location);
                break;
            default:
                centre = 0;  // 80+80 MHz: no single centre
                break;
        }
    } else if (p.HtOperationLen != 0) {
        centre = HtCentre(channel, p.HtOperation, p.HtCapabilities);
        MultiChannelSetCentralCh(adapter, port, centre, p.HtOperation[1] & 3,
                                 (p.HtCapabilities[0] & 0x02) != 0 ? 1 : 0);
    }
    port->PortCentralChannel = centre;
    KVDXCheckHt(adapter, port, wlanIndex, p.HtCapabilities, p.HtOperation, p.VhtPresent,
                p.VhtCapabilities);

    if (vht) {
        KVDXCheckVht(adapter, port, wlanIndex, p.VhtCapabilities, p.VhtOperation);
        entry->ModeFlags |= MAC_MODE_VHT;
        std::memcpy(a.VhtCapabilities, p.VhtCapabilities, sizeof a.VhtCapabilities);
        std::memcpy(a.VhtOperation, p.VhtOperation, sizeof a.VhtOperation);
        std::memcpy(entry->VhtCapBody, p.VhtCapabilities, sizeof entry->VhtCapBody);
        std::memcpy(entry->VhtOperation, p.VhtOperation, sizeof entry->VhtOperation);
        const uint8_t width = a.VhtOperation[0];
        // Maps the VHT width to the entry's bandwidth code: 2 and above give 3, 1 gives 2, and 0
        // falls back on the 40 MHz support bit of the HT capabilities, giving 1 or 0. HT
        // capabilities starting with 0x02 and width 0 thus give code 1. The attempt's copies must
        // already hold this frame's data.
        entry->VhtBandwidth = width >= 2 ? 3 : width == 1 ? 2 : ((a.HtCapabilities[0] >> 1) & 1);
        entry->VhtBandwidthNext = 255;
    } else {
        std::memset(a.VhtCapabilities, 0, sizeof a.VhtCapabilities);
        std::memset(a.VhtOperation, 0, sizeof a.VhtOperation);
    }

    if (port->HeEnable != 0 && p.HePresent != 0 && HeAllowed(adapter, port)) {
        ZQCheckHe(adapter, port, wlanIndex, p.HeCapabilities, p.HeOperation, 1, nullptr, nullptr);
        entry->ModeFlags |= MAC_MODE_HE;
        HeUpdateMacTable(adapter, port, entry);
        // This branch is entered for 2.4 and 5 GHz only, so a flag left by an earlier 6 GHz join
        // must not stay set.
        adapter->He6gFlag = 0;
        a.HePresent = 1;
        std::memcpy(a.HeCapabilities, p.HeCapabilities, sizeof a.HeCapabilities);
        std::memcpy(a.HeOperation, p.HeOperation, sizeof a.HeOperation);
    } else {
        ClearHeFields(a);
    }
    // A Wi-Fi Direct client whose owner's channel cannot be had beside the
    // station link gives the join and its group up.
    if (port->PortType == PORT_TYPE_P2P_CLIENT && !P2pJoinChannelCheck(adapter, port)) {
        AbandonClientJoin(adapter, port);
        return false;
    }
    return true;
}

// Takes the primary channel as the centre and drops the HT and VHT data. 6 GHz joins come here
// too, since that band carries HE without HT; for them HE is taken over and sixGhzHe set, which
// the caller needs to sort the rates. In that case the function returns before the WMM rule below.
void TakeOverLegacy(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                    uint8_t wlanIndex, BeaconParseResult& p, bool* sixGhzHe) {
    ConnectAttempt& a = adapter->ConnectAttempt;
    port->PortCentralChannel = p.Channel;
    ClearHtFields(a, !PhyModeIsHt(port->PhyMode));
    if (p.Band == BAND_6G && port->PhyMode == PHY_11HE && port->HeEnable != 0 &&
        p.HePresent != 0 && HeAllowed(adapter, port)) {
        ZQCheckHe(adapter, port, wlanIndex, p.HeCapabilities, p.HeOperation, 1, p.He6gOperation,
                  nullptr);
        entry->ModeFlags |= MAC_MODE_HE;
        HeUpdateMacTable(adapter, port, entry);
        a.HePresent = 1;
        std::memcpy(a.HeCapabilities, p.HeCapabilities, sizeof a.HeCapabilities);
        std::memcpy(a.HeOperation, p.HeOperation, sizeof a.HeOperation);
        *sixGhzHe = true;
        // The link runs HE on 6 GHz once the AP's 6 GHz operation is taken.
        adapter->He6gFlag = adapter->TargetBssCaps.He6gOpPresent != 0 ? 1 : 0;
        Apply6gPowerSteps(adapter, port, p.He6gOperation != nullptr ? p.He6gOperation[2] : 0);
        return;
    }
    ClearHeFields(a);
    const bool wmm24 = (adapter->Registry.Hlk_feature_optional & kHlkWmmOn24g) != 0;
    // WMM goes off on 2.4 GHz channels up to 14 unless the registry bit keeps it on, and on a port
    // limited to legacy operation whatever the band.
    if ((p.Channel <= 14 && p.Band == BAND_24G && !wmm24) || port->LegacyOnly != 0) {
        WmmOff(port, a);
    }
}

}  // namespace

// Picks the 6 GHz offset from the variant, the width class, the sub-band flag and the centre
// channel c. Range ends are inclusive, and any centre in a gap, class 3 or an unlisted mode
// returns the current value. With mode 0, class 0 and subBand 0, centre 117 gives 5, 113 gives 6,
// and 115 lies between the ranges and keeps current.
uint8_t Mlme6gEnhanceValue(uint8_t mode, uint8_t bandwidthClass, uint8_t subBand, uint8_t c,
                           uint8_t current) {
    auto in = [c](uint8_t lo, uint8_t hi) { return c >= lo && c <= hi; };
    if (mode == 0) {
        switch (bandwidthClass) {
            case 0:
                if (subBand == 0) {
                    if (in(117, 185)) return 5;
                    if (in(1, 113) || in(213, 233)) return 6;
                } else {
                    if (in(3, 91)) return 5;
                    if (in(99, 227)) return 6;
                }
                return current;
            case 1:
                if (in(103, 183)) return 6;
                if (in(7, 87) || in(199, 215)) return 7;
                return current;
            case 2:
                return in(15, 207) ? 6 : current;
            default:
                return current;
        }
    }
    if (mode == 1) {
        switch (bandwidthClass) {
            case 0:
                if (subBand == 0) return in(1, 233) ? 6 : current;
                if (in(3, 179)) return 5;
                if (in(187, 227)) return 6;
                return current;
            case 1:
                return in(7, 215) ? 6 : current;
            case 2:
                return in(15, 207) ? 6 : current;
            default:
                return current;
        }
    }
    return current;
}

// Works in two phases. Up to the target test a frame can be dropped without touching the beacon
// timer or JoinWait, so the join goes on waiting for the next one. After the test the wait is
// ended first and the shared attempt is rewritten. It belongs on the MLME thread, as it changes
// the machine state that the control thread must leave alone.
void MlmeSyncPeerBeaconAtJoinAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr || element->PortIndex >= MAX_PORT_NUM) return;
    PortContext* port = adapter->Ports[element->PortIndex];
    if (port == nullptr) return;
    MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1);
    const uint8_t wlanIndex = ap != nullptr ? ap->WlanIndex : MLME_NO_WLAN_INDEX;
    ParseBuffers buffers(adapter);
    if (buffers.bytes == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "join beacon: no frame buffers, frame dropped");
        return;
    }
    // Starts each frame from the registry value, because WmmOff may have cleared the mark for an
    // earlier access point.
    port->WmmCapable = adapter->Registry.WMMCapable;

    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    BeaconParseResult p{};
    // The parse result points into these stack arrays and into the heap buffers, so nothing may
    // keep its pointers beyond this call.
    uint8_t he6g[5] = {};
    uint8_t envelope[TX_POWER_ENVELOPE_SIZE] = {};
    p.TxPowerEnvelope = envelope;
    p.WpsBeacon = buffers.bytes;
    p.WpsProbeRsp = buffers.bytes + BSS_FRAME_COPY_SIZE;
    p.Elements = buffers.bytes + 2 * BSS_FRAME_COPY_SIZE;
    p.He6gOperation = he6g;
    const BeaconRxInfo rxInfo{element->RecvBand, element->RecvChannel};
    if (!MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, rxInfo, &p)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "join beacon: frame of %u bytes rejected",
                 element->BodyLength);
        return;
    }
    const bool beacon = p.Subtype == SUBTYPE_BEACON;
    MlmeSyncNameHiddenAndOwe(adapter, p, beacon);

    ConnectAttempt& a = adapter->ConnectAttempt;
    // Only the target's own frames are put to the group-owner check; frames from other BSSIDs go
    // on to the target test and the probe resend there.
    if (DevicePortActive(adapter) && std::memcmp(p.Bssid, a.TargetBssid, 6) == 0) {
        // A group owner's beacon may hold the join of its client until the
        // owner is ready for WPS.
        const uint8_t* wps = beacon ? p.WpsBeacon : p.WpsProbeRsp;
        const uint16_t wpsLength = beacon ? p.WpsBeaconLen : p.WpsProbeRspLen;
        const bool goAhead =
            wps != nullptr && P2PParseWPSIE(std::span<const uint8_t>(wps, wpsLength), nullptr);
        if (!P2pMlmeSyncPeerBeaconAtJoinAction(adapter, port, frame, p.Bssid, beacon, goAhead)) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "join beacon: the group owner holds the join");
            return;
        }
    }
    const bool scanForConnect = port->CntlMachine.CurrState == CntlStateWaitScanForConnect;
    // The lengths are compared first, so the name comparison covers two names of equal length.
    // While the control machine waits in its scan for a connection the BSSID is not compared: any
    // BSS with the wanted name is accepted, and its BSSID becomes the target further down.
    const bool target = p.SsidLen == a.DesiredSsidLen &&
                        std::memcmp(p.Ssid, a.DesiredSsid, p.SsidLen) == 0 &&
                        (scanForConnect || std::memcmp(p.Bssid, a.TargetBssid, 6) == 0);
    if (!target) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "join beacon of another BSS (stored probe %u bytes)",
                 adapter->ProbeReqCopyLength);
        ResendStoredProbe(adapter, port);
        return;
    }

    // Removes only a time-out armed before now; the control thread arms the timer once more when
    // its own wait ends.
    PlatformCancelTimer(&port->BeaconTimer, nullptr);
    // The control thread stops sending probe requests and waiting.
    port->JoinWait.store(0);
    for (uint32_t i = 0; i < 3; ++i) {
        port->RssiLast[i][0] = port->RssiLast[i][1] = element->Rssi[i];
        // The average is kept in eighths and starts from this one reading: an RSSI of -60 is
        // stored as -480.
        port->RssiAverage[i] = static_cast<int16_t>(element->Rssi[i] * 8);
    }
    port->HtMcsMatch = 0;

    int si = BssSearchByBssidAndSsid(&adapter->ScanTab, p.Bssid, a.DesiredSsid, a.DesiredSsidLen,
                                     p.Channel);
    if (si == BSS_NOT_FOUND) {
        // The same frame is run through the scan action to enter it in the scan table, then
        // searched again. The entry may still be absent, which is why the index is checked before
        // use below.
        MlmeSyncPeerBeaconAtScanAction(adapter, element);
        si = BssSearchByBssidAndSsid(&adapter->ScanTab, p.Bssid, a.DesiredSsid, a.DesiredSsidLen,
                                     p.Channel);
    }
    if (a.DesiredSsidLen == 0) {
        a.DesiredSsidLen = std::min<uint8_t>(p.SsidLen, MAX_LEN_OF_SSID);
        std::memcpy(a.DesiredSsid, p.Ssid, a.DesiredSsidLen);
    } else if (si != BSS_NOT_FOUND && si < static_cast<int>(BSS_TABLE_SIZE)) {
        BssEntry& e = adapter->ScanTab.Entries[si];
        // The privacy bit is only ever added to the scan entry, and the entry's capabilities then
        // replace the frame's. Entry 0x0421 with frame 0x0431 becomes 0x0431; entry 0x0431 with
        // frame 0x0421 stays 0x0431. The spectrum management test near the end therefore also
        // reads the entry's value.
        if (e.CapabilityInfo != p.CapabilityInfo && (p.CapabilityInfo & kPrivacy) != 0 &&
            (e.CapabilityInfo & kPrivacy) == 0) {
            e.CapabilityInfo |= kPrivacy;
        }
        p.CapabilityInfo = e.CapabilityInfo;
        if (beacon) {
            // A name counts as shown only when it has a valid length and at least one byte that is
            // not zero, since hidden networks may send an empty name or one filled with zeros.
            e.HiddenSsid =
                (p.SsidLen >= 1 && p.SsidLen <= MAX_LEN_OF_SSID && !AllZero(p.Ssid, p.SsidLen)) ? 0
                                                                                              : 1;
        }
    }

    std::memcpy(a.TargetBssid, p.Bssid, 6);
    a.CapabilityInfo = p.CapabilityInfo & JOIN_CAPABILITY_MASK;
    // The AP's band: the HE checks read the 6 GHz operation only on 6 GHz.
    adapter->TargetBssCaps.Band = p.Band;
    a.TargetBssType = p.BssType;
    a.BeaconPeriod = p.BeaconPeriod;
    port->Channel = p.Channel;
    a.AtimWindow = p.AtimWindow;
    a.CfpPeriod = p.CfParams.CfpPeriod;
    a.CfpMaxDuration = p.CfParams.CfpMaxDuration;
    a.VendorTag = p.VendorTag;
    a.SupRateLen = std::min<uint8_t>(p.SupportedRatesLen, MAX_RATE_BYTES);
    std::memcpy(a.SupRate, p.SupportedRates, a.SupRateLen);
    KVDXFilterSupportedRates(adapter, a.SupRate, &a.SupRateLen);
    a.ExtRateLen = std::min<uint8_t>(p.ExtRatesLen, MAX_RATE_BYTES);
    std::memcpy(a.ExtRate, p.ExtRates, a.ExtRateLen);
    KVDXFilterSupportedRates(adapter, a.ExtRate, &a.ExtRateLen);
    uint8_t htCapLen = (p.HtCapLen != 0 || p.HtCapVendorLen != 0) ? 26 : 0;
    // Under the channel 14 rule at most four supported rates remain and the extended ones go.
    // Zeroing the HT length also sends the join to the legacy branch below.
    if (port->Channel14Rule != 0 && p.Channel == 14) {
        a.SupRateLen = std::min<uint8_t>(a.SupRateLen, 4);
        a.ExtRateLen = 0;
        htCapLen = 0;
    }
    a.SecondaryChannelOffset = p.SecondaryChannelOffset;
    a.HtCapLen = htCapLen;
    // The AP's rates as the rate code reads them once the link is up.
    TargetBssCaps& caps = adapter->TargetBssCaps;
    // Copied after the filter and the channel 14 cut, so the rate code sees the same lists as the
    // attempt.
    caps.SupRateLen = a.SupRateLen;
    std::memcpy(caps.SupRate, a.SupRate, a.SupRateLen);
    caps.ExtRateLen = a.ExtRateLen;
    std::memcpy(caps.ExtRate, a.ExtRate, a.ExtRateLen);

    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "join beacon: no AP entry at WLAN index %u", wlanIndex);
        return;
    }
    // The branches below set mode bits with OR; without this reset, modes of an earlier join would
    // remain in the entry.
    entry->ModeFlags = 0;
    MlmeInfoSetSupportMCS(adapter, port, 0, entry, {a.SupRate, a.SupRateLen},
                          {a.ExtRate, a.ExtRateLen}, p.HtCapabilities, htCapLen != 0 ? 1 : 0);

    // An all-zero field stands for a frame without a mobility domain, and the attempt's copy is
    // then cleared so that no earlier domain lingers.
    if (!AllZero(p.MobilityDomain, sizeof p.MobilityDomain)) {
        std::memcpy(a.MobilityDomain, p.MobilityDomain, sizeof a.MobilityDomain);
        MlmeCntlFTCheckMdId(adapter, port);
    } else {
        std::memset(a.MobilityDomain, 0, sizeof a.MobilityDomain);
    }
    adapter->MboPresent = p.MboPresent;
    // The private MBO trigger and the BSS transition's retry delay follow
    // the access point being joined.
    adapter->MboEnabled = p.MboPresent;

    const bool htBand = p.Band == BAND_24G || p.Band == BAND_5G;
    const bool adhocHtOff = p.BssType == 2 && adapter->Registry.AdhocNMode == 0;
    bool sixGhzHe = false;
    if (htCapLen != 0 && PhyModeIsHt(port->PhyMode) && !adhocHtOff && htBand) {
        if (!TakeOverHt(adapter, port, entry, wlanIndex, p)) return;
    } else {
        TakeOverLegacy(adapter, port, entry, wlanIndex, p, &sixGhzHe);
    }

    KVDXUpdateMlmeRate(adapter, p.Channel);
    const uint16_t bitmap = entry->RateBitmap;
    // 6 GHz channel numbers also start at 1, so the number alone does not tell the band. An HE
    // join on 6 GHz channel 5 skips this branch through sixGhzHe and gets the 5 GHz OFDM flag
    // instead.
    if (p.Channel <= 14 && !sixGhzHe) {
        if ((bitmap & kLegacyOfdmBits) != 0) entry->ModeFlags |= MAC_MODE_OFDM_24G;
        if ((bitmap & kLegacyCckBits) != 0) entry->ModeFlags |= MAC_MODE_CCK;
    } else if ((bitmap & kLegacyOfdmBits) != 0) {
        entry->ModeFlags |= MAC_MODE_OFDM_5G;
    }
    entry->SupportedModes = entry->ModeFlags;
    // The lowest family present wins: CCK gives 0, otherwise OFDM gives 0x4B, and 0x80 is used
    // only when HT stands without any legacy rates.
    entry->InitialRateCode = (entry->ModeFlags & MAC_MODE_CCK) != 0 ? 0
                             : (entry->ModeFlags & (MAC_MODE_OFDM_24G | MAC_MODE_OFDM_5G)) != 0
                                 ? 0x4B
                             : (entry->ModeFlags & MAC_MODE_HT) != 0 ? 0x80
                                                                     : 0;
    entry->RateBitmap = bitmap & kLegacyKeptBits;

    // An HT-mode port takes the EDCA parameters even when WmmCapable is 0. The LegacyOnly test
    // that follows comes later on purpose of order: it can clear again what was stored here.
    if (PhyModeIsHt(port->PhyMode) || port->WmmCapable != 0) {
        a.EdcaParm = p.Edca;
        a.BssLoad = p.BssLoad;
        std::memset(a.QbssRecord, 0, sizeof a.QbssRecord);
        if ((p.Edca.Valid & 0xFF) != 0) port->PortFlags.fetch_or(PORT_FLAG_EDCA_VALID);
    } else {
        WmmOff(port, a);
    }
    if (port->LegacyOnly == 1 && port->LegacyReason == 0) WmmOff(port, a);
    if (p.BssType == 2) adapter->IndependentBssWord = 0x100;

    // An access point that manages its spectrum gets the station's power
    // capability in the association request, and limits the station's
    // power by its country element and power constraint.
    const bool spectrumManaged = (p.CapabilityInfo & kCapabilitySpectrumMgmt) != 0;
    adapter->SpectrumMgmtInUse = spectrumManaged ? 1 : 0;
    adapter->CountryPowerSwitch = spectrumManaged ? 1 : 0;
    // The power calculation runs only for a spectrum-managed access point; in other cases the mark
    // is simply cleared.
    if (adapter->CountryPowerSwitch == 1 &&
        MDSMCalculateMaxTxPower(adapter, p.CountryMaxTxPower, p.PowerConstraint) == 1) {
        adapter->PowerConstraintApplied = 1;
    } else {
        adapter->PowerConstraintApplied = 0;
    }

    const uint32_t bodyLength =
        frame.size() > MGMT_HEADER_LEN ? static_cast<uint32_t>(frame.size() - MGMT_HEADER_LEN) : 0;
    // The stored body excludes the management header and is cut at JOIN_BEACON_COPY_SIZE. With no
    // body the old bytes stay in the buffer, so readers must go by the length.
    adapter->LastJoinBeaconLength = std::min<uint32_t>(bodyLength, JOIN_BEACON_COPY_SIZE);
    if (adapter->LastJoinBeaconLength != 0) {
        std::memcpy(adapter->LastJoinBeacon, frame.data() + MGMT_HEADER_LEN,
                    adapter->LastJoinBeaconLength);
    }

    port->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
    port->PortFlags.fetch_or(PORT_FLAG_IBSS_JOINED | kPortFlagLinkConfigured);
    adapter->PhyIdReported = MlmeInfoGetPhyId(adapter, p.Channel);
    // During a scan for a connection the machine is not in the join state on this path's account,
    // so its state is left as it is.
    if (!scanForConnect) port->SyncMachine.CurrState = SyncStateIdle;
    uint8_t result[8] = {};
    // Bytes 0 and 1 stay zero, the value of JOIN_STATUS_SUCCESS, and bytes 2 to 7 carry the
    // sender's address. This comes after the attempt, port and entry are filled, as the receiver
    // continues the connection from them.
    std::memcpy(result + 2, p.TransmitterAddress, 6);
    MlmeEnqueue(adapter, port, MLME_CNTL_STATE_MACHINE, CntlMsgJoinResult, sizeof result, 0,
                result);
    if (port->ProbeResend == 1) port->ProbeResend = 0;
}

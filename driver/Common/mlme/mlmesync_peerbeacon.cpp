// The synchronisation machine's action for beacons and probe responses of
// a connected port.
#include "driver/Common/mlme/mlmesync_peerbeacon.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/he/he.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_csa.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"
#include "driver/Common/p2p/p2p_action_rx.h"
#include "driver/Common/p2p/p2p_action_tx.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_listen.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

constexpr uint8_t kP2pStateDiscoverable = 29;
// The announced count must be below this: a station follows a switch at 3 beacons to go or fewer,
// a Wi-Fi Direct client only at 1 or 0.
constexpr uint8_t kCsaThreshold = 4;
constexpr uint8_t kCsaThresholdP2pClient = 2;
// HT operation byte 1: secondary channel offset (bits 0-1), STA channel
// width (bit 2); bytes 2-3: protection (bits 0-1), non-greenfield (bit 2).
constexpr uint8_t kHtOpWidthBits = 0x07;
constexpr uint8_t kHtOpProtectionBits = 0x07;
constexpr uint8_t kHtCap40 = 0x02;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint8_t kErpNonErpPresent = 0x01;
constexpr uint8_t kPhyCfgBw20 = 0;
constexpr uint8_t kPhyCfgBw40 = 1;
constexpr uint8_t kExtChannelAbove = 1;
constexpr uint8_t kExtChannelBelow = 3;

// An empty SSID never matches, so a beacon that hides its name can be tied to the link only by its
// BSSID. The length test also keeps the comparison inside the port's buffer.
bool SameSsid(const PortContext* port, const BeaconParseResult& p) {
    return p.SsidLen != 0 && p.SsidLen == port->CurrSsidLen && p.SsidLen <= MAX_LEN_OF_SSID &&
           std::memcmp(p.Ssid, port->CurrSsid, p.SsidLen) == 0;
}

// A station port may always use HE; the other port types only when the configured Wi-Fi Direct
// mode is 2 or 3.
bool HeAllowed(const AdapterContext* adapter, const PortContext* port) {
    const uint32_t wfd = adapter->Defaults.WfdPhyMode;
    return port->PortType == PORT_TYPE_STATION || wfd == 2 || wfd == 3;
}

// A same-network beacon of a BSS that is not a candidate goes into the scan
// table as the scan files it, for the roaming checks to find.
void FileIntoScanTable(AdapterContext* adapter, PortContext* port, const BeaconParseResult& p,
                       const MlmeQueueElement& element, std::span<const uint8_t> frame,
                       int8_t rssi) {
    // Without the repository lock the frame is simply not filed; a later beacon gets another try.
    // Past this point each path must reach the unlock at the end.
    if (!MlmeRepositLock(adapter)) return;
    BssRxData rx;
    rx.Rssi = rssi;
    rx.RssiChain0 = element.Rssi[0];
    rx.RssiChain1 = element.Rssi[1];
    rx.RxChannel = element.RecvChannel;
    rx.Beacon = p.Subtype == SUBTYPE_BEACON;
    rx.Frame = frame;
    const int index = BssTableSetEntry(adapter, port, &adapter->ScanTab, p.Bssid, p, rx);
    if (index >= 0 && index < static_cast<int>(BSS_TABLE_SIZE)) {
        MlmeRepositMarkScanEntry(adapter, index);
    }
    MlmeRepositUnlock(adapter);
}

// The stored HT operation of the link: the connection attempt's copy and
// the one the firmware's records are built from.
void StoreHtOperationBytes(AdapterContext* adapter, uint32_t at, uint8_t mask, uint8_t value) {
    // Both copies change together, and only in the masked bits: with mask 0x07, a stored 0xF5 and
    // a new value of 0x02 give 0xF2.
    for (uint8_t* op : {adapter->ConnectAttempt.HtOperation, adapter->TargetBssCaps.ApHtOperation}) {
        op[at] = static_cast<uint8_t>((op[at] & ~mask) | (value & mask));
    }
}

// Step 14: what the AP's HT and VHT operation changed in its peer entry.
bool FollowApOperation(AdapterContext* adapter, PortContext* port, MacTableEntry* ap,
                       const BeaconParseResult& p) {
    // The result tells the caller whether the firmware's BSS information must be sent again. The
    // new values are stored in the peer entry as they are found, so the next identical beacon
    // compares equal and causes no further command.
    bool changed = false;
    if (p.HtOperationLen != 0 &&
        ((p.HtOperation[1] ^ ap->HtOperation[1]) & kHtOpWidthBits) != 0) {
        ap->HtOperation[1] = static_cast<uint8_t>((ap->HtOperation[1] & ~kHtOpWidthBits) |
                                                  (p.HtOperation[1] & kHtOpWidthBits));
        StoreHtOperationBytes(adapter, 1, kHtOpWidthBits, p.HtOperation[1]);
        changed = true;
    }
    if (p.VhtPresent == 0) return changed;
    const uint8_t width = p.VhtOperation[0], seg0 = p.VhtOperation[1], seg1 = p.VhtOperation[2];
    if (width == ap->VhtOperation[0] && seg0 == ap->VhtOperation[1] &&
        seg1 == ap->VhtOperation[2]) {
        return changed;
    }
    // A 160 MHz AP that names its second segment through extended NSS
    // support drops it from the VHT operation; that is no change.
    const uint32_t vhtCap = static_cast<uint32_t>(p.VhtCapabilities[0]) |
                            (static_cast<uint32_t>(p.VhtCapabilities[1]) << 8) |
                            (static_cast<uint32_t>(p.VhtCapabilities[2]) << 16) |
                            (static_cast<uint32_t>(p.VhtCapabilities[3]) << 24);
    // The second segment sits in bits 5 to 12 of the HT operation's bytes 2 and 3. Bytes 0x40 and
    // 0x06 make 0x0640, and shifted right by 5 that is 50, the centre of a 160 MHz block starting
    // at channel 36.
    const uint16_t htInfo2 = static_cast<uint16_t>(p.HtOperation[2] | (p.HtOperation[3] << 8));
    const uint8_t htSeg2 = static_cast<uint8_t>((htInfo2 >> 5) & 0xFF);
    // The stored segment must equal the one the HT operation names, so only the same 160 MHz
    // channel in its other notation is let through as unchanged. Without this test such a beacon
    // would overwrite the stored segment with 0.
    if (width == ap->VhtOperation[0] && seg0 == ap->VhtOperation[1] && width == 1 && seg1 == 0 &&
        (vhtCap >> 30) != 0 && ((vhtCap >> 2) & 3) == 0 && ap->VhtOperation[2] == htSeg2) {
        return changed;
    }
    ap->VhtOperation[0] = width;
    ap->VhtOperation[1] = seg0;
    ap->VhtOperation[2] = seg1;
    ap->VhtChannelWidth = width;
    ap->VhtCentreSeg0 = seg0;
    ap->VhtCentreSeg1 = seg1;
    // A zero segment names no centre channel, so the port keeps the one it has.
    if (seg0 != 0) port->PortCentralChannel = seg0;
    // Reached only when the VHT operation really changed, so the HE state of the peer is worked
    // out again for the new width and not on each beacon.
    if (port->HeEnable != 0 && p.HePresent != 0 && HeAllowed(adapter, port)) {
        ZQCheckHe(adapter, port, ap->WlanIndex, p.HeCapabilities, p.HeOperation, 0,
                  p.He6gOperation, nullptr);
        ap->ModeFlags |= MAC_MODE_HE;
        HeUpdateMacTable(adapter, port, ap);
    }
    return true;
}

// Step 20.2: ERP protection on 2.4 GHz.
bool FollowErpProtection(AdapterContext* adapter, PortContext* port, const BeaconParseResult& p) {
    bool changed = false;
    bool on = false;
    if (port->Channel <= 14) {
        // Mode 1 forces protection on, mode 0 follows the AP's ERP bit, and other modes leave it
        // off. Above channel 14 it is off whatever the mode.
        const uint32_t mode = port->Cfg.BGProtection;
        on = mode == 1 ? true : mode == 0 ? (p.ErpInfo & kErpUseProtection) != 0 : false;
    }
    const bool inUse = (port->PortFlags.load() & PORT_FLAG_PROTECTION_IN_USE) != 0;
    // Acts only when the wanted state differs from the flag, so a steady AP causes no register
    // writes. Turning protection off clears the non-ERP flag as well, since that one is set only
    // while protection is in use.
    if (port->ProtectionOption > 3 && on != inUse) {
        if (on) {
            port->PortFlags.fetch_or(PORT_FLAG_PROTECTION_IN_USE);
        } else {
            port->PortFlags.fetch_and(~(PORT_FLAG_PROTECTION_IN_USE | PORT_FLAG_NON_ERP_PROTECTION));
        }
        AsicUpdateProtect(adapter, port, adapter->TargetBssCaps.ApHtOperation, 0x3F, on ? 0 : 1);
        changed = true;
    }
    if ((port->PortFlags.load() & PORT_FLAG_PROTECTION_IN_USE) != 0 &&
        (p.ErpInfo & kErpNonErpPresent) != 0) {
        port->PortFlags.fetch_or(PORT_FLAG_NON_ERP_PROTECTION);
    }
    return changed;
}

// Step 20.7: a 20/40 MHz link follows the AP's width at once.
void Follow2040(AdapterContext* adapter, PortContext* port, MacTableEntry* ap,
                const BeaconParseResult& p, uint8_t channel) {
    const uint8_t offset = p.HtOperation[1] & 3;
    const bool ap40 = (p.HtOperation[1] & 0x04) != 0;
    // A 40 MHz link stays as it is while the AP still names a secondary channel. Otherwise the
    // centre moves back onto the primary channel: a link on 36 with centre 38 becomes 20 MHz with
    // centre 36.
    if (port->OperatingBw == 1) {
        if ((p.HtOperation[1] & kHtOpWidthBits) != 0 && p.SecondaryChannelOffset != 0) return;
        port->PortCentralChannel = channel;
        WRITE_PHY_CFG_BW(adapter, &ap->TxRateCurrent, kPhyCfgBw20);
        port->OperatingBw = 0;
        port->LinkExtChannel = 0;
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "connected BSS narrowed to 20 MHz on channel %u", channel);
        return;
    }
    const bool port40 = (port->HtCapBody[0] & 0x3) != 0;
    // Widening needs both sides: the port's own HT capabilities, the AP's 40 MHz capability, and
    // an operation that allows the width and names a secondary channel. If one is missing the link
    // stays at 20 MHz.
    if (!port40 || offset == 0 || !ap40 || p.SecondaryChannelOffset == 0 ||
        (p.HtCapabilities[0] & kHtCap40) == 0) {
        return;
    }
    // The centre lies two channels from the primary, towards the secondary: primary 40 with the
    // secondary below gives 38, and primary 36 with it above gives 38 too. The channel test keeps
    // the subtraction from reaching 0 or wrapping.
    if (offset == 3 && channel > 2) {
        port->PortCentralChannel = static_cast<uint8_t>(channel - 2);
        port->LinkExtChannel = kExtChannelBelow;
    } else if (offset == 1) {
        port->PortCentralChannel = static_cast<uint8_t>(channel + 2);
        port->LinkExtChannel = kExtChannelAbove;
    } else {
        return;
    }
    port->Channel = channel;
    WRITE_PHY_CFG_BW(adapter, &ap->TxRateCurrent, kPhyCfgBw40);
    port->OperatingBw = 1;
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "connected BSS widened to 40 MHz, centre %u",
             port->PortCentralChannel);
}

}  // namespace

// Parses the frame into local results, sorts out whose beacon it is, refreshes the candidate
// entry, and then brings the link into line with what the AP announces. Changes are gathered in
// one flag, so that the BSS information goes to the firmware once, near the end. Several steps
// return early, and their order decides what a frame can still affect.
void MlmeSyncPeerBeacon(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr) return;
    PortContext* port =
        element->PortIndex < MAX_PORT_NUM ? adapter->Ports[element->PortIndex] : nullptr;
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "connected beacon: no port %u", element->PortIndex);
        return;
    }
    if (port->PortType == PORT_TYPE_AP) return;
    // Before link up (or after link down) the port has no BSS of its own:
    // what it hears then belongs to the scan and the join.
    if (!MlmeCntlPortConnected(port) && port->BeaconTrackOnly == 0) return;
    // The scan's frame buffers, taken once at start: the MLME thread runs one
    // action at a time, so a beacon allocates nothing.
    uint8_t* scratch = adapter->ScanFrameScratch;
    if (scratch == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "connected beacon: no frame buffers, frame dropped");
        return;
    }
    // The length is cut to the size of a queue message, so the parser cannot run past the body
    // whatever length the element carries.
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    BeaconParseResult p{};
    uint8_t he6g[5] = {};
    uint8_t envelope[TX_POWER_ENVELOPE_SIZE] = {};
    p.TxPowerEnvelope = envelope;
    BssColorChange colorChange{};
    uint8_t colorBytes[2] = {};
    // The scratch memory is split into three consecutive areas: beacon WPS data, probe-response
    // WPS data, and the elements from twice the copy size on. The next action reuses it, and the
    // other targets are locals, so nothing in the parse result may be kept beyond this call.
    p.WpsBeacon = scratch;
    p.WpsProbeRsp = scratch + BSS_FRAME_COPY_SIZE;
    p.Elements = scratch + 2 * BSS_FRAME_COPY_SIZE;
    p.He6gOperation = he6g;
    p.BssColorChange = colorBytes;
    const BeaconRxInfo rxInfo{element->RecvBand, element->RecvChannel};
    if (!MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, rxInfo, &p)) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "connected beacon: frame of %u bytes rejected",
                 element->BodyLength);
        return;
    }
    const int8_t rssi =
        RxChainRssiAverage(adapter, element->Rssi[0], element->Rssi[1], element->Rssi[2]);
    const bool beacon = p.Subtype == SUBTYPE_BEACON;
    // This and the Wi-Fi Direct step come before the BSSID and SSID tests, so they also see frames
    // of networks the port is not connected to.
    MlmeSyncNameHiddenAndOwe(adapter, p, beacon);

    // A client's owner: the port's Wi-Fi Direct state says so, or the
    // adapter's role flags hold a client link.
    const bool clientLinkUp = adapter->P2pContext != nullptr &&
                              (adapter->P2pContext->RoleFlags & P2P_ROLE_CLIENT_LINK_UP) != 0;
    if ((port->P2pState == kP2pStateDiscoverable || clientLinkUp) &&
        (port->PortSubState == 1 || port->PortSubState == 3)) {
        PeerP2pBeacon(adapter, port, p.TransmitterAddress, element);
    }

    const uint64_t now = static_cast<uint64_t>(os::Clock::SystemTime());
    // A tracking port notes only when its BSS was last heard. A different BSSID with the same SSID
    // replaces the tracked one, so the port follows the network to another access point. The
    // candidate table and the link settings stay untouched.
    if (port->BeaconTrackOnly != 0) {
        if (std::memcmp(p.Bssid, port->TrackedBssid, 6) == 0) {
            port->TrackedTime = now;
        } else if (SameSsid(port, p)) {
            port->TrackedTime = now;
            std::memcpy(port->TrackedBssid, p.Bssid, 6);
        }
        return;
    }

    const bool ownBssid = std::memcmp(p.Bssid, port->CurrentBssid, 6) == 0;
    const bool sameSsid = SameSsid(port, p);
    if (!ownBssid && !sameSsid) {
        if (port->BeaconCountEnable != 0) ++port->ForeignBeaconCount;
        return;
    }
    // The primary channel the AP states in its HT operation takes precedence over the channel the
    // parser reports.
    const uint8_t channel = p.HtOperationLen != 0 ? p.HtOperation[0] : p.Channel;
    // HT capabilities that came only in the vendor element count as present from here on; the MCS
    // comparison further down tests this length alone.
    if (p.HtCapLen != 0 || p.HtCapVendorLen != 0) p.HtCapLen = 26;

    ConnectAttempt& a = adapter->ConnectAttempt;
    const int index = BssTableSearch(adapter, port, &a.CandidateTab, p.Bssid, channel);
    // Only candidates of the connection attempt go further. With its own BSSID but no matching
    // SSID, such a frame is dropped without being filed.
    if (index < 0 || index >= static_cast<int>(BSS_TABLE_SIZE)) {
        if (sameSsid) FileIntoScanTable(adapter, port, p, *element, frame, rssi);
        return;
    }
    // A switch is taken only to a channel of the adapter's list in the
    // port's band; one to anywhere else is treated as no switch at all
    // (the beacon itself is not protected).
    uint8_t csaChannel = p.ChannelSwitch[1];
    uint8_t ecsaChannel = p.ExtChannelSwitch[2];
    // The two local copies are zeroed, and 0 is what the steps below read as no switch.
    for (uint8_t* announced : {&csaChannel, &ecsaChannel}) {
        if (*announced != 0 && !MlmeCsaChannelAllowed(adapter, port, *announced)) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN,
                     "connected beacon: switch to channel %u outside the channel list ignored",
                     *announced);
            *announced = 0;
        }
    }
    MlmeResetBssTableBaseCSA(adapter, port, index, channel, csaChannel);
    // The plain announcement goes first; the extended one is used only when there is no plain one
    // left, the same preference as in the steps below.
    if (csaChannel == 0) MlmeResetBssTableBaseCSA(adapter, port, index, channel, ecsaChannel);

    BssEntry& candidate = a.CandidateTab.Entries[index];
    // Done for each candidate heard, not just the connected AP, so the signal and age of the other
    // access points of the network stay current.
    candidate.Rssi = rssi;
    candidate.LastSeenTime = now;
    candidate.BeaconPeriod = p.BeaconPeriod;
    candidate.AtimWindow = p.AtimWindow;

    // Stays null for a beacon from another AP of the same network. The steps that rewrite the peer
    // entry test it, so such a beacon cannot change the connected AP's width or channel.
    MacTableEntry* ap = nullptr;
    if (ownBssid) {
        ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1);
        uint8_t obss[14] = {};
        uint8_t operatingClass = 0;
        if (MlmeSyncPeerBeaconAndProbeRspSanity2(adapter, frame, obss, &operatingClass)) {
            UpdateBssScanParm(adapter, obss);
        }
        // A new power type of the 6 GHz BSS picks another section of the 6 GHz
        // limits; a new envelope moves their AFC caps.
        bool powerTypeMoved = false;
        // (The 6 GHz operation's primary channel is never 0 when it is there.)
        if (adapter->He6gFlag == 1 && p.He6gOperation != nullptr && p.He6gOperation[0] != 0 &&
            port == adapter->Ports[0]) {
            // The power type is in bits 3 to 5: a byte of 0x0A gives 1. It is stored each time, so
            // the limits are sent again on a change and not with each beacon.
            const uint8_t powerType = (p.He6gOperation[1] >> 3) & 7;
            powerTypeMoved = powerType != port->RegulatoryInfo;
            port->RegulatoryInfo = powerType;
        }
        const bool envelopeMoved = adapter->Registry.AFCEnable != 0 &&
                                   adapter->AfcUnavailable == 0 &&
                                   adapter->AfcBasePower != adapter->AfcLastAppliedBase;
        if ((powerTypeMoved || envelopeMoved) && adapter->He6gFlag == 1 &&
            adapter->Registry.CountryRoamingEn != 0) {
            rlmDomainSendPwrLimitCmd_6GOnly(adapter);
        }
        if (adapter->RxPathContext != nullptr) {
            adapter->RxPathContext->LastBeaconTime = static_cast<int64_t>(now);
        }
        // The BSS is heard again: the beacon-loss clock runs on its beacons.
        std::atomic_ref<uint8_t>(port->CsaBeaconLossGrace).store(0);
        // The notification byte is split into the width in bits 0 and 1, the streams in bits 4 to
        // 6 and the stream type in bit 7. 0x12 gives width 2, streams field 1 and type 0.
        if (ap != nullptr && port->VhtEnable != 0 && p.OpModeNotifLen != 0 &&
            MlmeCntlPortConnected(port) && ap->VhtBandwidthNext == 1) {
            PeerVHTOperatingModeNotificationAction(adapter, ap->WlanIndex, p.OpModeNotif & 0x3,
                                                   (p.OpModeNotif >> 4) & 0x7,
                                                   (p.OpModeNotif >> 7) & 0x1);
        }
    }

    // Comes before the link follows anything the AP announces: when the switch ends the
    // connection, there is no link left to update.
    if (MlmeTriggerDisconnectByCSA(adapter, port, channel, csaChannel != 0 ? csaChannel : ecsaChannel)) {
        return;
    }

    // A switch announced with fewer beacons to go than the threshold is
    // followed now; further off, the link goes on as it is.
    bool followAp = true;
    if (csaChannel != 0 || ecsaChannel != 0) {
        const bool plain = csaChannel != 0;
        const uint8_t newChannel = plain ? csaChannel : ecsaChannel;
        const uint8_t count = plain ? p.ChannelSwitch[2] : p.ExtChannelSwitch[3];
        const uint8_t threshold =
            port->PortType == PORT_TYPE_P2P_CLIENT ? kCsaThresholdP2pClient : kCsaThreshold;
        // An announcement that names the channel the AP is already on is no switch, so the AP's
        // operation is followed as usual.
        if (newChannel != channel && count < threshold) {
            if (ap != nullptr && port->Channel != newChannel && port->PortSubState == 0) {
                const CsaAnnouncement csa{p.ChannelSwitch[0], csaChannel, p.ChannelSwitch[2]};
                MlmeProcessCSA(adapter, port, index, ap, csa, PackExtChannelSwitch(p.ExtChannelSwitch),
                               p.WideBandwidthSwitch[0]);
                return;
            }
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "channel switch to %u (count %u) not followed here",
                     newChannel, count);
            // The switch is near but cannot be handled in this state, so the width and segments in
            // this beacon are not taken over; they may belong to either channel. The steps that do
            // not depend on it still run.
            followAp = false;
        }
    }

    bool changed = false;
    if (followAp && ap != nullptr) changed = FollowApOperation(adapter, port, ap, p);

    // Byte 0 is the countdown and byte 1 the new colour. Without HE the call below gets null
    // instead, so the zeroed buffer is not mistaken for a colour change.
    if (p.HePresent != 0) {
        colorChange.Countdown = colorBytes[0];
        colorChange.NewColor = colorBytes[1];
    }
    if (ap != nullptr &&
        MlmeSyncRecBcnInfoForClient(adapter, port, ap, p.HePresent != 0 ? &colorChange : nullptr)) {
        changed = true;
    }

    // A country maximum of 255 skips the calculation and leaves the earlier result in place.
    if (adapter->CountryPowerSwitch == 1 && p.CountryMaxTxPower != 255) {
        adapter->PowerConstraintApplied =
            MDSMCalculateMaxTxPower(adapter, p.CountryMaxTxPower, p.PowerConstraint) == 1 ? 1 : 0;
    }

    if (MlmeCntlPortConnected(port)) {
        MacTableEntry* role = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
        if (role == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "connected beacon: no entry of the port's role");
            return;
        }
        if (FollowErpProtection(adapter, port, p)) changed = true;
        const uint8_t* stored = adapter->TargetBssCaps.ApHtOperation;
        // Only the three protection bits are compared, against the copy the link uses. That copy
        // is updated before AsicUpdateProtect because the call reads its protection mode from it;
        // the other way round, the old mode would be applied again.
        if (p.HtOperationLen != 0 &&
            ((p.HtOperation[2] ^ stored[2]) & kHtOpProtectionBits) != 0) {
            StoreHtOperationBytes(adapter, 2, kHtOpProtectionBits, p.HtOperation[2]);
            AsicUpdateProtect(adapter, port, adapter->TargetBssCaps.ApHtOperation, 0x3C, 0);
            changed = true;
        }
        // Only a new parameter-set count re-applies EDCA: the AP bumps it
        // whenever it changes a value.
        if ((p.Edca.Valid & 0xFF) != 0 && p.Edca.ParamSetCount != port->Edca.ParamSetCount) {
            AsicSetEdcaParm(adapter, port, &p.Edca, true);
        }
        a.BssLoad = p.BssLoad;
        std::memset(a.QbssRecord, 0, sizeof a.QbssRecord);
        // Compares the first two bytes of the MCS set, which follow three bytes of other
        // capability fields. One mismatch clears the flag, and this path never sets it again.
        if (port->HtMcsMatch != 0 && p.HtCapLen != 0 &&
            std::memcmp(p.HtCapabilities + 3, adapter->PeerHtMcsSet, 2) != 0) {
            port->HtMcsMatch = 0;
        }
        // Links wider than 40 MHz are left alone here; their centre channel follows the VHT
        // operation in FollowApOperation.
        if (ap != nullptr && p.HtOperationLen != 0 && PhyModeIsHt(port->PhyMode) &&
            (port->OperatingBw == 0 || port->OperatingBw == 1)) {
            Follow2040(adapter, port, ap, p, channel);
        }
    }

    // Sent after the stored copies and the peer entry are up to date, so one command covers each
    // change this beacon brought. A failure is only logged, and an identical beacon does not raise
    // the flag again.
    if (changed) {
        const NTSTATUS status = ZqCmdSetBssInfo(adapter, port, 0);
        DBGPRINT(DBG_MLME, DBG_LVL_INFO, "connected BSS changed: BSS information 0x%08x", status);
    }
    // MU EDCA and spatial reuse have change marks of their own from the parser, so they are sent
    // separately and do not depend on the flag above.
    if (MlmeCntlPortConnected(port) && p.MuEdcaChanged != 0 &&
        ZQcmdnicQmUpdateMUEdcaParams(port) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "connected beacon: MU EDCA update failed");
    }
    if (p.SrChanged != 0 && ZQcmdnicRlmUpdateSRParams(port) != STATUS_SUCCESS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "connected beacon: spatial reuse update failed");
    }
}

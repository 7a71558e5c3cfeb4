/*
 * Applies a group owner's beacon to the client port in two passes: the elements are first read
 * into a separate view, and only a sound beacon goes on to change state. PeerP2pBeaconElements
 * then lets P2pParseNoASubElmt walk the same elements again, which hands the schedule back to
 * P2pUpdateNoASchedule here, before power save and a channel switch are handled. A switch takes
 * three steps: PeerP2pBeaconCSABackup records it and starts the wait, P2pMsClientEcsa takes the
 * channel and asks for it, and P2pMsEcsaGcHdlr finishes once it is granted. The steps share the
 * record that P2pGroupOf returns.
 */
#include "driver/Common/p2p/p2p_noa.h"

#include <cstring>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/common.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdigenerator_p2p.h"

namespace {

constexpr uint32_t kNoaDescriptor = 13;
constexpr uint32_t kMinNoaUs = 65;
constexpr uint32_t kShortestOffsetUs = 128;
constexpr uint32_t kSoftwareNoaBit = 0x80000000u;
constexpr uint32_t kClientSwitchWaitMs = 300;
constexpr uint8_t kGroupInfoMinDescriptor = 24;
constexpr uint8_t kReasonClientSwitch = 2;
constexpr uint8_t kChannelRequestClient = 1;

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Group Info: client descriptors, each a length byte and at least the
// fixed 24 bytes (addresses, capability, methods, primary type, count),
// none running past the attribute.
bool GroupInfoSound(std::span<const uint8_t> body) {
    size_t at = 0;
    while (at < body.size()) {
        const uint8_t n = body[at];
        // The length byte does not count itself, so 23 is the least that makes 24 bytes in all. A
        // zero length fails the same test.
        if (n < kGroupInfoMinDescriptor - 1 || at + 1 + n > body.size()) return false;
        at += 1 + n;
    }
    return true;
}

// The attributes of one P2P element body (after the OUI and type).
bool ReadAttributes(std::span<const uint8_t> attrs, P2pOwnerBeaconView* out) {
    size_t at = 0;
    while (at < attrs.size()) {
        if (at + 3 > attrs.size()) return false;
        const uint8_t id = attrs[at];
        const size_t n = static_cast<size_t>(attrs[at + 1]) | (static_cast<size_t>(attrs[at + 2]) << 8);
        if (at + 3 + n > attrs.size()) return false;
        const auto body = attrs.subspan(at + 3, n);
        if (id == P2P_ATTR_NOA) {
            if (out->hasNoa) return false;  // one schedule per beacon
            if (!P2pReadNoaAttribute(body, &out->noa, &out->noaHasDescriptor)) return false;
            out->hasNoa = true;
        } else if (id == P2P_ATTR_GROUP_INFO) {
            if (!GroupInfoSound(body)) return false;
        }
        at += 3 + n;
    }
    return true;
}

bool ValidChannel(uint8_t ch) { return ch != 0 && ch <= 196; }

// Runs with the port that was given to ZqCmdChPrivilage as context, so the port must still exist
// when the grant arrives.
void ClientSwitchGranted(void* context, uint32_t) {
    P2pMsEcsaGcHdlr(static_cast<PortContext*>(context));
}

}  // namespace

bool P2pReadNoaAttribute(std::span<const uint8_t> body, P2pNoaSchedule* out, bool* hasDescriptor) {
    if (out == nullptr || hasDescriptor == nullptr || body.size() < 2) return false;
    const size_t rest = body.size() - 2;
    // One descriptor makes a 15-byte body and four make 54; 16 bytes leave 14 after the first two
    // and are refused. On refusal neither output is written.
    if (rest % kNoaDescriptor != 0 || rest / kNoaDescriptor > 4) return false;
    P2pNoaSchedule s;
    s.Index = body[0];
    s.CtWindowOppPs = body[1];
    *hasDescriptor = rest != 0;
    // Count sits at 2, duration at 3 to 6, interval at 7 to 10 and start at 11 to 14; the length
    // test above guarantees all 13 bytes. Later descriptors are passed over.
    if (rest != 0) {
        s.Count = body[2];
        s.DurationUs = Le32(&body[3]);
        s.IntervalUs = Le32(&body[7]);
        s.StartTime = Le32(&body[11]);
    }
    *out = s;
    return true;
}

namespace {

// One element of an owner's beacon into the view; false when it is one of
// the kinds read here and is malformed.
bool TakeOwnerElement(uint8_t id, std::span<const uint8_t> body, P2pOwnerBeaconView* v) {
    const size_t n = body.size();
    switch (id) {
        case kEidChannelSwitchAnnouncement:
            // The body is switch mode, new channel and count; the extended form below puts an
            // operating class before the channel, which moves both fields by one.
            if (n != 3 || !ValidChannel(body[1])) return false;
            v->switchChannel = body[1];
            v->switchCount = body[2];
            break;
        case kEidExtendedChannelSwitchAnnouncement:
            if (n != 4 || !ValidChannel(body[2])) return false;
            v->switchChannel = body[2];
            v->switchCount = body[3];
            break;
        case kEidWideBandwidthChannelSwitch:
            if (n != 3 || body[0] > 3) return false;
            v->wideWidth = body[0];
            v->wideCentre = body[1];
            break;
        case kEidChannelSwitchWrapper: {
            // Subelements, each within the wrapper.
            bool wrongLength = false;
            const bool whole = WalkElements(body, 0, [&](uint8_t sub, std::span<const uint8_t> b) {
                // The wrapper is only checked: its subelements do not reach the view. The flag is
                // kept apart from the walk's result, so a wrong length refuses the beacon however
                // the walk reports an early stop.
                wrongLength = sub == kEidWideBandwidthChannelSwitch && b.size() != 3;
                return !wrongLength;
            });
            if (!whole || wrongLength) return false;
            break;
        }
        case kEidVendorSpecific:
            if (n >= 4 && std::memcmp(body.data(), P2P_OUI, 4) == 0) {
                v->hasP2p = true;
                if (!ReadAttributes(body.subspan(4), v)) return false;
            }
            break;
        default:
            break;
    }
    return true;
}

}  // namespace

bool PeerP2pBeaconSanity(std::span<const uint8_t> elements, P2pOwnerBeaconView* out) {
    if (out == nullptr) return false;
    *out = P2pOwnerBeaconView{};
    // Filled apart from *out, because fields may be stored before a later element is refused; on
    // refusal the caller sees an empty view.
    P2pOwnerBeaconView v;
    bool refused = false;
    const bool whole = WalkElements(elements, 0, [&](uint8_t id, std::span<const uint8_t> body) {
        refused = !TakeOwnerElement(id, body, &v);
        return !refused;
    });
    if (!whole || refused) return false;
    *out = v;
    return true;
}

// Returns true only for a schedule newly taken; a repeat, a refusal and a notice without a
// descriptor all give false, though the last of these can end a running schedule.
bool P2pUpdateNoASchedule(AdapterContext* adapter, PortContext* port, uint8_t ownerWlanIndex,
                          const P2pNoaSchedule& noa, bool hasDescriptor) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return false;
    if (!hasDescriptor) {
        // Opportunistic power save alone: any schedule ends.
        g->Noa.CtWindowOppPs = noa.CtWindowOppPs;
        if (g->NoaActive != 0) P2pStopNoA(adapter, port);
        return false;
    }
    const uint8_t ctWindow = noa.CtWindowOppPs;
    // Beacons repeat the schedule, and taking it again would restore the Count that
    // P2pGPTimeOutHandle counts down. Only the power-save byte is taken under the same index.
    if (g->NoaValid != 0 && noa.Index == g->Noa.Index) {
        g->Noa.CtWindowOppPs = ctWindow;
        return false;  // the same schedule
    }
    // A single absence may be as long as its interval or longer, since no second one follows to
    // overlap it.
    if (noa.DurationUs < kMinNoaUs || noa.IntervalUs < kMinNoaUs ||
        (noa.IntervalUs <= noa.DurationUs && noa.Count > 1)) {
        // Not a schedule a client can keep: the old one stays.
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: NoA %u refused (duration %u interval %u)",
                 port->PortNumber, noa.Index, noa.DurationUs, noa.IntervalUs);
        return false;
    }
    g->Noa = noa;
    g->NoaValid = 1;
    g->NoaActive = 1;
    g->NoaPeerWlanIndex = ownerWlanIndex;
    port->NoaActive = 1;
    // The software copy of the schedule: the next absence's end and the
    // timers that would follow it (armed only with software NoA on).
    g->NoaStartCopy = noa.StartTime;
    if (noa.StartTime == 0) {
        uint32_t offset = 0;
        for (int periods = 0; periods < 64; ++periods) {
            // Skips offsets of 128 or less: an interval of 65 is added twice and gives 130.
            // P2pResetNoATimer still refuses anything under 1024, so with software NoA on, further
            // rounds add 65 each until 1040 in the 15th, well within the 64 allowed.
            do {
                offset += noa.IntervalUs;
            } while (offset != 0 && offset <= kShortestOffsetUs);
            g->NoaNextAbsenceEnd = noa.IntervalUs - noa.DurationUs + offset;
            if (P2pResetNoATimer(adapter, port, offset, 0)) break;
            // Off: nothing to arm. Otherwise too soon: the next period.
            if ((port->WifiDirectControl & kSoftwareNoaBit) == 0) break;
        }
    } else {
        g->NoaNextAbsenceEnd = noa.DurationUs + noa.StartTime;
        g->NoaPeriodCopy = noa.StartTime;
        P2pResetNoATimer(adapter, port, noa.StartTime, 0);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: NoA %u count %u duration %u interval %u start %u",
             port->PortNumber, noa.Index, noa.Count, noa.DurationUs, noa.IntervalUs, noa.StartTime);
    return true;
}

// Noa.Index and NoaValid stay as they are, so later beacons that repeat a schedule whose count has
// run out do not start it again.
void P2pStopNoA(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    g->NoaActive = 0;
    // ZQDeQueueNoAMgmtPacket sends nothing while this is set, so it is cleared before any release
    // is queued.
    g->Absent.store(0);
    g->NoaPeerWlanIndex = 20;
    port->NoaActive = 0;
    // Frames held for the owner's absence may go now.
    KeSetEvent(&port->SendThread.WorkEvent);
    // P2pParseNoASubElmt sets NoaChange when it reports a schedule; the end is reported only if
    // the start was.
    if (port->NoaChange == 1) {
        port->NoaChange = 0;
        ZQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_CHANGE, nullptr, 0);
    }
    if (P2pHeldNoAMgmtCount(adapter) != 0) {
        ZQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_RELEASE, nullptr, 0);
    }
    g->NoaAbsenceTimerMs = 0;
    g->NoaPreAbsenceTimerMs = 0;
    g->NoaAbsencePending = 0;
    g->NoaScheduleInactive = 1;
    g->NoaPeriodCounter = 0;
}

void P2pStopOppPs(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    g->OppPsActive = 0;
    g->Noa.CtWindowOppPs = 0;
    g->Absent.store(0);
}

void PeerP2pBeaconElements(AdapterContext* adapter, PortContext* port, uint8_t ownerWlanIndex,
                           std::span<const uint8_t> elements) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr) return;
    P2pOwnerBeaconView v;
    if (!PeerP2pBeaconSanity(elements, &v)) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: owner's beacon malformed, ignored",
                 port->PortNumber);
        return;
    }
    // Without a P2P element the beacon changes nothing: a running schedule stays, and no switch is
    // recorded.
    if (!v.hasP2p) return;
    P2pParseNoASubElmt(adapter, port, elements, ownerWlanIndex);
    if (v.hasNoa) {
        const bool oppPs = (v.noa.CtWindowOppPs & 0x80) != 0;
        // Written here as well, because a refused schedule leaves the record untouched. Bit 7 is
        // the power-save switch and the rest the window: 0x8A means on, with a window of 10.
        g->Noa.CtWindowOppPs = v.noa.CtWindowOppPs;
        if (oppPs != (g->OppPsActive != 0)) {
            g->OppPsActive = oppPs ? 1 : 0;
            port->OppPsChange = 1;
            ZQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_CHANGE, nullptr, 0);
        }
    }
    // Once P2pMsClientEcsa has set port->Channel, further announcements of that channel no longer
    // restart the wait.
    if (v.switchChannel != 0 && v.switchChannel != port->Channel) {
        PeerP2pBeaconCSABackup(adapter, port, v.switchChannel, v.wideWidth, v.wideCentre);
    }
}

void PeerP2pBeacon(AdapterContext* adapter, PortContext* port, const uint8_t* /*transmitter*/,
                   MlmeQueueElement* element) {
    if (adapter == nullptr || port == nullptr || element == nullptr ||
        port->PortType != PORT_TYPE_P2P_CLIENT) {
        return;
    }
    // A 24-byte header, then timestamp, interval and capability in 12 bytes; the elements start
    // after them.
    constexpr uint32_t kFixed = 36;
    const uint32_t length = std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN);
    if (length < kFixed || (element->Body[0] & 0xFC) != 0x80) return;  // beacons only
    PeerP2pBeaconElements(adapter, port, element->SenderWlanIndex,
                          std::span<const uint8_t>(element->Body + kFixed, length - kFixed));
}

void PeerP2pBeaconCSABackup(AdapterContext* adapter, PortContext* port, uint8_t channel,
                            uint8_t wideWidth, uint8_t wideCentre) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || channel == 0) return;
    g->ClientSwitchChannel = channel;
    // Channel 36 with a wide centre of 42 gives 42; without a wide-bandwidth element, or with
    // centre 0, the channel itself is the centre.
    g->ClientSwitchCentre = wideWidth != 0xFF && wideCentre != 0 ? wideCentre : channel;
    // Every announcing beacon restarts the wait: the client moves once
    // the owner stops announcing.
    g->ClientSwitchPending.store(1);
    PlatformCancelTimer(&port->P2pEcsaGcToTimer, nullptr);
    PlatformArmTimer(port, &port->P2pEcsaGcToTimer, kClientSwitchWaitMs);
}

void P2pMsClientEcsa(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || port->PortType != PORT_TYPE_P2P_CLIENT || g->ClientSwitchChannel == 0) {
        return;
    }
    if (adapter->Defaults.P2PECSAEnable == 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: owner's channel switch not followed",
                 port->PortNumber);
        return;
    }
    // Recorded before the request goes out, so the port already holds the new channel when
    // ClientSwitchGranted runs.
    port->Channel = g->ClientSwitchChannel;
    port->PortCentralChannel = g->ClientSwitchCentre;
    port->Band = port->Channel > 14 ? BAND_5G : BAND_24G;
    // Spent: a second run of this command finds 0 and returns, until another announcement is
    // recorded.
    g->ClientSwitchChannel = 0;
    WdiGeneratorGrpOpChannelParam(adapter, port, kReasonClientSwitch);
    const NTSTATUS status = ZqCmdChPrivilage(adapter, port, port->Channel,
                                             port->Channel > 14 ? 2 : 1, CH_PRIVILEGE_REQUEST,
                                             kChannelRequestClient, ClientSwitchGranted, port, 0, 0);
    if (status != STATUS_SUCCESS) {
        // No grant will come: transmission is not held for it.
        adapter->AdapterFlags.fetch_and(~AF_TX_HOLD);
        KeSetEvent(&port->SendThread.WorkEvent);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u follows its owner to channel %u (0x%08x)",
             port->PortNumber, port->Channel, static_cast<uint32_t>(status));
}

NTSTATUS P2pMsEcsaGcHdlr(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr || port->PortType != PORT_TYPE_P2P_CLIENT) {
        return STATUS_INVALID_PARAMETER;
    }
    AdapterContext* adapter = port->Adapter;
    const NTSTATUS status = ZqCmdSetBssRlmParam(adapter, port, 0);
    if (status == STATUS_SUCCESS && adapter->ChPrivilegeHeld.load() == 1) {
        // The radio link is on the new channel: the grant is let go.
        ZqCmdChPrivilage(adapter, port, adapter->ChPrivilegeChannel, adapter->ChPrivilegeBand,
                         CH_PRIVILEGE_RELEASE, kChannelRequestClient, nullptr, nullptr, 0, 0);
    }
    // Lifted whatever the update returned, so a failure does not leave transmission held; the flag
    // is cleared before the event that wakes the sender.
    adapter->AdapterFlags.fetch_and(~AF_TX_HOLD);
    KeSetEvent(&port->SendThread.WorkEvent);
    return status;
}

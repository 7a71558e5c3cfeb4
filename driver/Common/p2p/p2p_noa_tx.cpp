/*
 * Holds management frames back while the group owner is absent and sends them, oldest first, when
 * it is present again. P2pParseNoASubElmt feeds the owner's schedule in, and P2pGPTimeOutHandle
 * flips the group's Absent flag as absences begin and end; P2pHoldNoAMgmtPacket and
 * ZQDeQueueNoAMgmtPacket act on that flag. The held frames sit in one queue per adapter, guarded
 * by its spin lock, and the queue owns its copies until they are sent or freed. Beside this stand
 * helpers that tag frames whose transmit status is wanted and step the group table.
 */
#include "driver/Common/p2p/p2p_noa_tx.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_mgmt.h"

namespace {

constexpr uint8_t kAttrManageability = 10;
constexpr uint32_t kSoftwareNoaBit = 0x80000000u;
constexpr uint32_t kUsPerTimerMs = 1024;
constexpr uint32_t kPreAbsenceMs = 10;
constexpr uint32_t kHeldTag = 0x4E5A5130;  // "0QZN"

// Group-table states stepped at transmit.
constexpr uint32_t kStateWaitGoDiscoAck = 6;
constexpr uint32_t kStateGoDiscoAckSuccess = 7;
constexpr uint32_t kStateSentInviteReq = 14;
constexpr uint32_t kStateRevokeInviteRspAck = 16;
constexpr uint32_t kStateRevokeInviteRspAckSuccess = 17;
constexpr uint32_t kStateGoConfirmAck = 21;
constexpr uint32_t kStateGoConfirmAckSuccess = 23;

// A held management frame: the copy and the packet id it was sent with.
struct HeldFrame {
    HeldFrame* Next;
    uint32_t Length;
    uint8_t PacketId;
    uint8_t Frame[1];
};
// Counts from the Frame field, not the padded struct: with 8-byte pointers the field starts at 13,
// so a 100-byte frame takes 113. Allocation and release must both use this size.
uint32_t HeldSize(uint32_t length) { return static_cast<uint32_t>(offsetof(HeldFrame, Frame)) + length; }

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each attribute of the P2P elements among the elements (id, body), the
// walk ending at the first element or attribute that would pass its end.
template <typename Fn>
void ForEachP2pAttribute(std::span<const uint8_t> elements, Fn&& fn) {
    WalkElements(elements, 0, [&](uint8_t id, std::span<const uint8_t> body) {
        if (id != kEidVendorSpecific || body.size() < 4 ||
            std::memcmp(body.data(), P2P_OUI, 4) != 0) {
            return;
        }
        const auto attrs = body.subspan(4);
        size_t a = 0;
        while (a + 3 <= attrs.size()) {
            const size_t len =
                static_cast<size_t>(attrs[a + 1]) | (static_cast<size_t>(attrs[a + 2]) << 8);
            if (a + 3 + len > attrs.size()) break;
            fn(attrs[a], attrs.subspan(a + 3, len));
            a += 3 + len;
        }
    });
}

// ZQDeQueueNoAMgmtPacket is given only the adapter; the client port comes first and port 0 stands
// in for it, which may be null.
PortContext* AbsencePort(AdapterContext* adapter) {
    PortContext* client = GetPortByType(adapter, PORT_TYPE_P2P_CLIENT);
    return client != nullptr ? client : adapter->Ports[0];
}

bool OwnerAbsent(AdapterContext* adapter, PortContext* port) {
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    return port->BssAbsent != 0 || (g != nullptr && g->Absent.load() != 0);
}

}  // namespace

// Lays out the id, a two-byte length of 15 and the body that P2pReadNoaAttribute reads: 3 + 2 + 13
// = 18 bytes. The start time comes from the caller, not the group; without a group the body stays
// zero.
void P2PMakeAbsenceAttribute(AdapterContext* adapter, PortContext* port, uint32_t startTime,
                             uint8_t out[18]) {
    if (out == nullptr) return;
    std::memset(out, 0, 18);
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    out[0] = P2P_ATTR_NOA;
    out[1] = 15;
    out[2] = 0;
    if (g == nullptr) return;
    out[3] = g->Noa.Index;
    out[4] = 0;  // the CTWindow byte
    out[5] = g->Noa.Count;
    PutLe32(out + 6, g->Noa.DurationUs);
    PutLe32(out + 10, g->Noa.IntervalUs);
    PutLe32(out + 14, startTime);
}

// False means nothing was stored: no group, software NoA off, or an offset under 1024 us. For
// 102400 the absence span is 101 ms, one being added for the part the division drops, and the
// pre-absence span is 91.
bool P2pResetNoATimer(AdapterContext* adapter, PortContext* port, uint32_t offsetUs, uint8_t flag) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || (port->WifiDirectControl & kSoftwareNoaBit) == 0) return false;
    const uint32_t m = offsetUs / kUsPerTimerMs;
    if (m == 0) return false;
    // The timers' spans are kept; no part of the system creates them.
    g->NoaAbsenceTimerMs = m + 1;
    ++g->NoaPeriodCounter;
    // The last test keeps the unsigned subtraction from wrapping or giving 0; callers pass flag 1
    // to leave the pre-absence span as it was.
    if (g->NoaScheduleInactive == 0 && flag == 0 && m + 1 > kPreAbsenceMs) {
        g->NoaPreAbsenceTimerMs = m + 1 - kPreAbsenceMs;
    }
    return true;
}

// Moves a running schedule so that its next absence starts offsetUs after time; the sums wrap at
// 32 bits like the start time itself.
void P2pAdjustSwNoATimer(AdapterContext* adapter, PortContext* port, uint32_t time,
                         uint32_t offsetUs) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || g->NoaActive == 0) return;
    uint8_t attribute[18];
    P2PMakeAbsenceAttribute(adapter, port, time + offsetUs, attribute);
    g->NoaStartCopy = time + offsetUs;
    g->NoaNextAbsenceEnd = time + offsetUs + g->Noa.DurationUs;
    P2pResetNoATimer(adapter, port, offsetUs, 1);
}

void P2pParseNoASubElmt(AdapterContext* adapter, PortContext* port,
                        std::span<const uint8_t> elements, uint8_t ownerWlanIndex) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || elements.empty()) return;
    bool found = false;
    ForEachP2pAttribute(elements, [&](uint8_t id, std::span<const uint8_t> body) {
        if (id != P2P_ATTR_NOA) return;
        P2pNoaSchedule noa;
        bool descriptor = false;
        if (!P2pReadNoaAttribute(body, &noa, &descriptor)) return;
        // Set even when the schedule is a repeat or is refused, so an owner that still sends a
        // notice does not have its schedule ended below. A malformed notice leaves it unset, so
        // the beacon must be checked first, as PeerP2pBeaconElements does.
        found = true;
        if (!P2pUpdateNoASchedule(adapter, port, ownerWlanIndex, noa, descriptor)) return;
        port->NoaPeerWlanIndex = ownerWlanIndex;
        // A new index queues nothing while NoaChange is still 1; P2pStopNoA puts it back to 0.
        if (port->NoaChange == 0 && (g->Noa.CtWindowOppPs & 0x80) == 0) {
            port->NoaChange = 1;
            ZQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_CHANGE, nullptr, 0);
        }
    });
    if (found) return;
    // No notice any more: the owner is always present.
    if (g->OppPsActive != 0) P2pStopOppPs(adapter, port);
    if (g->NoaActive != 0) P2pStopNoA(adapter, port);
    g->Absent.store(0);
}

// True means a copy is in the queue; false, also when memory runs out, leaves the frame to the
// caller. The caller's block is only read, so its buffer stays the caller's either way.
bool P2pHoldNoAMgmtPacket(AdapterContext* adapter, PortContext* port, const MlmeFrameBlock* block,
                          uint8_t packetId) {
    if (adapter == nullptr || port == nullptr || block == nullptr || block->Frame == nullptr ||
        adapter->P2pContext == nullptr || port->PortType != PORT_TYPE_P2P_CLIENT) {
        return false;
    }
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || (g->NoaActive == 0 && g->OppPsActive == 0) || !OwnerAbsent(adapter, port)) {
        return false;
    }
    HeldFrame* h = nullptr;
    if (ALLOC_MEM(adapter, &h, HeldSize(block->Length), kHeldTag) != STATUS_SUCCESS) return false;
    h->Next = nullptr;
    h->Length = block->Length;
    h->PacketId = packetId;
    std::memcpy(h->Frame, block->Frame, block->Length);
    P2pHeldFrameQueue& q = adapter->P2pContext->HeldMgmtQueue;
    NdisAcquireSpinLock(&q.Lock);
    // Tail is null exactly when the queue is empty; the dequeue keeps this true by clearing it
    // with the last frame.
    if (q.Tail != nullptr) {
        static_cast<HeldFrame*>(q.Tail)->Next = h;
    } else {
        q.Head = h;
    }
    q.Tail = h;
    ++q.Count;
    NdisReleaseSpinLock(&q.Lock);
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: frame of %u bytes held for the owner's absence",
             port->PortNumber, block->Length);
    return true;
}

// Returns the last frame's transmit status, and STATUS_UNSUCCESSFUL when none was sent.
NTSTATUS ZQDeQueueNoAMgmtPacket(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = AbsencePort(adapter);
    const P2pGroupState* g = P2pGroupOf(adapter, port);
    if (port == nullptr || g == nullptr) return STATUS_UNSUCCESSFUL;
    constexpr uint32_t kRefused = AF_HALTING | AF_REMOVED | AF_SURPRISE_REMOVED | AF_RADIO_OFF;
    if ((adapter->AdapterFlags.load() & kRefused) != 0 || OwnerAbsent(adapter, port)) {
        return STATUS_UNSUCCESSFUL;
    }
    // With power save on, the window sets the number: 0xB2 is a window of 50 and lets 5 frames go,
    // and a window under 10 lets none go. Frames over the limit wait for another call.
    const uint32_t release = g->OppPsActive != 0 ? (g->Noa.CtWindowOppPs & 0x7F) / 10
                                                 : P2P_NOA_RELEASE_COUNT;
    P2pHeldFrameQueue& q = adapter->P2pContext->HeldMgmtQueue;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (uint32_t sent = 0; sent < release; ++sent) {
        // Frames go one at a time, in the order they were held; an absence
        // that begins meanwhile holds the rest.
        if (OwnerAbsent(adapter, port)) break;
        NdisAcquireSpinLock(&q.Lock);
        auto* h = static_cast<HeldFrame*>(q.Head);
        if (h != nullptr) {
            q.Head = h->Next;
            if (q.Head == nullptr) q.Tail = nullptr;
            --q.Count;
        }
        NdisReleaseSpinLock(&q.Lock);
        if (h == nullptr) break;
        MlmeFrameBlock block;
        block.Valid = 1;
        block.Frame = h->Frame;
        block.Length = h->Length;
        status = NdisCommonHifMlmeHardTransmit(adapter->HifPciContext, &block, h->PacketId);
        // Freed whatever the status: a frame that fails to send is not put back. The block points
        // into h, so this must come after the transmit call.
        FreeMemoryWithMetaData(h, HeldSize(h->Length));
    }
    return status;
}

void P2pFreeNoAMgmtPackets(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    P2pHeldFrameQueue& q = adapter->P2pContext->HeldMgmtQueue;
    NdisAcquireSpinLock(&q.Lock);
    auto* h = static_cast<HeldFrame*>(q.Head);
    q.Head = q.Tail = nullptr;
    q.Count = 0;
    NdisReleaseSpinLock(&q.Lock);
    while (h != nullptr) {
        HeldFrame* next = h->Next;
        FreeMemoryWithMetaData(h, HeldSize(h->Length));
        h = next;
    }
}

uint32_t P2pHeldNoAMgmtCount(AdapterContext* adapter) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return 0;
    P2pHeldFrameQueue& q = adapter->P2pContext->HeldMgmtQueue;
    NdisAcquireSpinLock(&q.Lock);
    const uint32_t n = q.Count;
    NdisReleaseSpinLock(&q.Lock);
    return n;
}

// *statusTag is written only for a match, so the caller must set its starting value.
void P2PTxCheckNeedStatus(AdapterContext* adapter, PortContext* port,
                          std::span<const uint8_t> frame, uint8_t* statusTag) {
    if (adapter == nullptr || port == nullptr || statusTag == nullptr || frame.size() < 24) return;
    constexpr uint8_t kPublic = 4;
    constexpr uint8_t kPublicVendor = 9;
    constexpr uint8_t kVendorSpecific = 127;
    constexpr uint8_t kGoNegConfirm = 2;
    constexpr uint8_t kInviteResponse = 4;
    constexpr uint8_t kGoDiscoRequest = 3;
    const bool management = (frame[0] & 0x0C) == 0;
    // Behind the 24-byte header a public action has its category at 24, action at 25, OUI and type
    // at 26 to 29 and subtype at 30; hence the 7 bytes asked for.
    const auto body = frame.subspan(24);
    // Public action: category, action, OUI and type, subtype.
    if (management && body.size() >= 7 && body[0] == kPublic && body[1] == kPublicVendor &&
        std::memcmp(&body[2], P2P_OUI, 4) == 0) {
        if (body[6] == kGoNegConfirm) {
            *statusTag = P2P_TX_STATUS_TAG;
        } else if (body[6] == kInviteResponse) {
            *statusTag = P2P_TX_STATUS_TAG;
            const uint8_t linked = port->P2pGroupPortIndex;
            PortContext* group = linked < MAX_PORT_NUM ? adapter->Ports[linked] : nullptr;
            if ((port->WifiDirectControl & 0x4) != 0 && group != nullptr &&
                group->PortSubState == 3) {
                port->P2pConnectState = P2P_INVITE;
            }
        }
        return;
    }
    // Vendor-specific action: category, OUI and type, subtype.
    if (management && body.size() >= 6 && body[0] == kVendorSpecific &&
        std::memcmp(&body[1], P2P_OUI, 4) == 0 && body[5] == kGoDiscoRequest) {
        *statusTag = P2P_TX_STATUS_TAG;
        return;
    }
    // The closing EAP failure of a WPS registration: EAPOL version 1,
    // type EAP, a 4-byte body.
    static constexpr uint8_t kEapolSnap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E};
    // The SNAP header fills bytes 24 to 31, so EAPOL version, type and the low length byte are at
    // 32, 33 and 35. Type bits of 0x08 mark a data frame.
    if (port->P2pConnectState == P2P_WPS_REGISTRA && (frame[0] & 0x0C) == 0x08 &&
        frame.size() >= 36 && std::memcmp(&frame[24], kEapolSnap, 8) == 0 && frame[32] == 1 &&
        frame[33] == 0 && frame[35] == 4) {
        *statusTag = P2P_TX_STATUS_TAG;
    }
}

void P2PTxUpdateGroupStates(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    // Noted in the loop and acted on once after it, however many entries have sent an invitation;
    // those entries keep their state here.
    bool backToOpChannel = false;
    for (P2pGroupEntry& e : adapter->P2pContext->GroupTab) {
        switch (e.State) {
        case kStateGoConfirmAck:
            e.State = kStateGoConfirmAckSuccess;
            break;
        case kStateRevokeInviteRspAck:
            e.State = kStateRevokeInviteRspAckSuccess;
            break;
        case kStateWaitGoDiscoAck:
            e.State = kStateGoDiscoAckSuccess;
            break;
        case kStateSentInviteReq:
            backToOpChannel = true;
            break;
        default:
            break;
        }
    }
    if (backToOpChannel && port != nullptr) P2pBackToOpChannel(adapter, port);
}

// *manageability keeps the caller's value when the attribute is absent, and the last one wins when
// there are several. *attributeCount counts the attributes of any id, over all P2P elements
// walked.
void P2pParseManageabilityIE(AdapterContext* adapter, PortContext* port,
                             std::span<const uint8_t> elements, uint8_t* attributeCount,
                             uint8_t* manageability) {
    if (attributeCount == nullptr || manageability == nullptr) return;
    *attributeCount = 0;
    P2pGroupState* g = P2pGroupOf(adapter, port);
    WalkElements(elements, 0, [&](uint8_t id, std::span<const uint8_t> body) {
        // Six bytes are the country string of 3 and the first channel triplet of 3.
        if (id == kEidCountry && body.size() >= 6 && g != nullptr) {
            std::memcpy(g->ManagedCountry, body.data(), 6);
        }
    });
    ForEachP2pAttribute(elements, [&](uint8_t id, std::span<const uint8_t> body) {
        ++*attributeCount;
        if (id == kAttrManageability && !body.empty()) *manageability = body[0];
    });
}

namespace {

constexpr uint8_t kCountForever = 255;
constexpr uint32_t kOwnGroupAbsenceStarting = 33;
constexpr uint32_t kOwnGroupAbsenceFirst = 34;
constexpr uint32_t kOwnGroupAbsenceRunning = 35;
// A client keeps its absences a little wider than the owner announced:
// its clock and the owner's drift apart between beacons.
constexpr uint32_t kClientMarginUs = 512;

}  // namespace

// Each run that passes the checks flips the group between present and absent and stores the span
// to the next flip. For a client with duration 20480 and interval 102400, absence is 20992 us,
// stored as 21 ms, and presence 81408 us, stored as 80 ms; the two spans in us still add up to the
// interval.
void P2pGPTimeOutHandle(AdapterContext* adapter, PortContext* port) {
    P2pGroupState* g = P2pGroupOf(adapter, port);
    if (g == nullptr || (port->WifiDirectControl & kSoftwareNoaBit) == 0) return;
    const uint32_t cs = port->P2pConnectState;
    const bool owner = cs >= P2P_I_AM_GO_OP || cs == P2P_ANY_IN_FORMATION_AS_GO;
    const bool client = cs == P2P_I_AM_CLIENT_OP;
    if (owner) {
        const uint32_t own = port->P2pOwnGroupState;
        if (g->OppPsActive == 0 && own != kOwnGroupAbsenceStarting && own != kOwnGroupAbsenceFirst) {
            return;
        }
    } else if (!client || g->NoaActive == 0) {
        return;
    }
    const uint32_t duration = g->Noa.DurationUs;
    const uint32_t interval = g->Noa.IntervalUs;
    if (g->Absent.load() == 0) {
        // An absence begins: counted unless the schedule runs for ever;
        // none left ends the schedule.
        if (g->Noa.Count != kCountForever) {
            // The count drops as an absence starts, so with Count 1 the first run takes it to 0,
            // and the schedule ends when the next absence would start.
            if (g->Noa.Count == 0) {
                P2pStopNoA(adapter, port);
                return;
            }
            --g->Noa.Count;
        }
        g->Absent.store(1);
        const uint32_t span = client ? duration + kClientMarginUs : duration;
        // P2pResetNoATimer stores nothing for less than 1024 us, so shorter spans are raised to
        // that.
        P2pResetNoATimer(adapter, port, std::max(span, kUsPerTimerMs), 1);
        return;
    }
    // Present again until the next absence; what waited for the owner goes.
    g->Absent.store(0);
    // A single absence may last longer than its interval, and the unsigned difference must not
    // wrap; the gap is then 0 and is raised to the least span below.
    uint32_t gap = interval > duration ? interval - duration : 0;
    if (client) gap = gap > kClientMarginUs ? gap - kClientMarginUs : 0;
    P2pResetNoATimer(adapter, port, std::max(gap, kUsPerTimerMs), 0);
    if (owner && port->P2pOwnGroupState == kOwnGroupAbsenceFirst) {
        port->P2pOwnGroupState = kOwnGroupAbsenceRunning;
    }
    // Works only after Absent is cleared above, since the dequeue returns at once while the owner
    // counts as absent.
    if (P2pHeldNoAMgmtCount(adapter) != 0) ZQDeQueueNoAMgmtPacket(adapter);
    KeSetEvent(&port->SendThread.WorkEvent);
}

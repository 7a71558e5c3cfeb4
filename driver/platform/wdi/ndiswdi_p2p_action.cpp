/*
 * Carries out the OS's tasks for sending Wi-Fi Direct action frames. A task finds its port, stores
 * time-out, dialog token and dwell there, then runs a converter, which copies the WDI structure
 * into a record, and a sender, which sets the exchange state and builds the frame in a temporary
 * block. Launch appends the OS's extra elements, makes the result the port's pending frame and
 * starts the send machine. That machine works from the same port fields, so they have to be
 * written before the hand-over. When conversion or launch fails, the task indicates its completion
 * itself through FailTask.
 */
#include "driver/platform/wdi/ndiswdi_p2p_action.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdigenerator_p2p.h"
#include "driver/platform/wdi/wditask.h"
#include "os/kernel/pool.h"

namespace {

using namespace os::wdi;

constexpr uint32_t kCallerP2pBuild = 0xAF1101;
constexpr uint32_t kPendingFrameTag = os::PoolTag("46ZQ");
constexpr uint32_t kChannelTimeMs = 1000;
constexpr uint32_t kGoNegDwellExtraMs = 50;
// The pending-request bit of a GO negotiation request marked at transmit.
constexpr uint32_t kPendingGoNegMarked = 0x2;

// The length is stored as given while the copy is capped at the size of the target. The converters
// that call this run SsidTooLong first, so length and bytes agree; a new caller has to do the
// same.
void CopyGroupId(const WdiP2pGroupId& in, P2pGroupIdParam* out) {
    std::memcpy(out->DeviceAddr, in.DeviceAddress, 6);
    out->SsidLength = in.SsidLength;
    std::memcpy(out->Ssid, in.Ssid, std::min<uint32_t>(in.SsidLength, sizeof out->Ssid));
}

// Keeps a pointer into the task's input, not a copy, so that input must stay in place until Launch
// has appended the bytes. When the elements are absent or empty, the record keeps its defaults and
// Launch appends nothing.
void CopyExtra(const TlvArray& ies, bool present, P2pExtraIes* out) {
    if (present && ies.Elements != nullptr && ies.Count != 0) {
        out->Bytes = static_cast<const uint8_t*>(ies.Elements);
        out->Length = ies.Count;
    }
}

// The 32-byte fixed part of a frame that was never built: what the
// completion of a task that sent nothing names.
void FailTask(AdapterContext* adapter, PortContext* port, uint8_t subtype, const uint8_t* peer,
              uint8_t token, NDIS_STATUS status) {
    // The layout is that of an 802.11 management frame with a 24-byte header: 0xD0 marks an action
    // frame, the receiver stands at offset 4 and the sender at 10. The body begins at 24 with
    // category 4 (public action) and action 9 (vendor specific), followed by the four OUI and type
    // bytes. Without a peer the receiver address stays zero.
    uint8_t frame[P2P_PA_FIXED_LENGTH] = {};
    frame[0] = 0xD0;
    if (peer != nullptr) std::memcpy(frame + 4, peer, 6);
    std::memcpy(frame + 10, port->MacAddress, 6);
    frame[24] = 4;
    frame[25] = 9;
    std::memcpy(frame + 26, P2P_OUI, 4);
    frame[P2P_PA_SUBTYPE_OFFSET] = subtype;
    frame[P2P_PA_TOKEN_OFFSET] = token;
    WdiEventIndicationP2PSendFrameComplete(adapter, port, frame, sizeof frame, status);
}

// Channels up to 14 lie in the 2.4 GHz band and give 1; a higher one, such as 36, gives 2.
uint8_t BandOf(uint8_t channel) { return channel > 14 ? 2 : 1; }

// While the radio is shared between links, the frame waits (at most
// 500 ms) until the firmware is back on the port's channel; it goes out
// either way.
void WaitForPendingGrant(AdapterContext* adapter, PortContext* port) {
    // A thread may block only at low IRQL, so at a raised level the wait is skipped and the sender
    // goes straight on.
    if (adapter->MccActive.load() != 0 && KeGetCurrentIrql() == PASSIVE_LEVEL) {
        MultiChannelWaitForChannelGrant(adapter, port);
    }
}

// Returns 0 when the peer is not in the discovery table, which Launch takes as no channel to ask
// for. An index at or beyond the table size is the search's way of saying not found.
uint8_t ListenChannelOf(AdapterContext* adapter, const uint8_t* peer) {
    const uint8_t index = P2pDiscoTabSearch(adapter, peer, nullptr, nullptr);
    return index < P2P_DISCO_TAB_SIZE ? adapter->P2pContext->DiscoTab[index].ListenChannel : 0;
}

// The built frame (in the work block) with the OS's elements appended
// becomes the port's pending frame; the peer's channel is asked for when
// known; the machine sends.
NTSTATUS Launch(AdapterContext* adapter, PortContext* port, uint8_t* block, uint32_t length,
                const P2pExtraIes& extra, uint8_t subtype, uint8_t channel) {
    // The builders' only result here is the length, so one shorter than the fixed part means that
    // no frame was built. The check also covers the reads of the peer address and the token from
    // the block further down.
    if (length < P2P_PA_FIXED_LENGTH) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: %s not built", port->PortNumber,
                 decodeP2pPublicActionSignal(subtype));
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Written as a subtraction so that a huge element length cannot wrap a sum. With 200 bytes
    // built in the 2,048-byte block, up to 1,848 bytes of elements fit. It relies on the built
    // length not exceeding the block.
    if (extra.Length > MAX_MLME_MSG_LEN - length) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: %u bytes of elements do not fit the frame",
                 port->PortNumber, extra.Length);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (extra.Length != 0) {
        std::memcpy(block + length, extra.Bytes, extra.Length);
        length += extra.Length;
    }
    // A port holds one pending frame at a time, so the previous one is given back first. If the
    // allocation below then fails, the earlier frame is gone as well.
    P2pMsFreeBuffer(&port->P2pMsgBuffer, &port->P2pMsgLength);
    uint8_t* copy = nullptr;
    if (ALLOC_MEM(adapter, &copy, length, kPendingFrameTag) != STATUS_SUCCESS || copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The machine needs a copy of its own, because the work block is returned as soon as the
    // calling sender ends.
    std::memcpy(copy, block, length);
    port->P2pMsgBuffer = copy;
    port->P2pMsgLength = length;
    // Peer and token are read from the built frame, offset 4 being its receiver address, so the
    // port remembers exactly what goes out.
    std::memcpy(port->P2pRequestPeer, block + 4, 6);
    port->P2pRequestDialogToken = block[P2P_PA_TOKEN_OFFSET];
    port->P2pCompletionStatus.store(0);
    port->P2pPendingRequest = port;
    // The channel is asked for only if it is known, is in the adapter's channel list, and neither
    // the channel privilege nor the port's second hold byte is taken. The answer is only logged: a
    // refused request does not stop the frame.
    if (channel != 0 && ChannelInListLookup(adapter, channel, 1) &&
        adapter->ChPrivilegeHeld.load() == 0 && port->P2pHoldBytes[1] == 0) {
        const NTSTATUS granted =
            MlmeSyncRequestChannel(adapter, port, channel, BandOf(channel), kChannelTimeMs, 0);
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: channel %u asked for (0x%08x)",
                 port->PortNumber, channel, static_cast<uint32_t>(granted));
    }
    // An earlier timer is cancelled first, so the time-out counts from this launch. Arming comes
    // before the hand-over, so the timer already runs if the frame completes quickly. A time-out
    // of 0 arms nothing.
    if (port->P2pTaskTimeoutMs != 0) {
        PlatformCancelTimer(&port->P2pPublicActionFrameSendTaskTimer, nullptr);
        PlatformArmTimer(port, &port->P2pPublicActionFrameSendTaskTimer, port->P2pTaskTimeoutMs);
    }
    MlmeP2pMsPublicActionFrameSend(adapter, port, subtype);
    // Success means that the frame was handed to the machine, not that it was transmitted. From
    // here on the caller must not complete the task itself.
    return STATUS_SUCCESS;
}

// A 2,048-byte work block for the build, returned on every path.
class WorkBlock {
  public:
    // A failed allocation leaves the block null instead of raising an error, so each sender tests
    // Data() before it touches the port or calls Span(). The block is zeroed so that no bytes of
    // an earlier use can reach a frame.
    explicit WorkBlock(AdapterContext* adapter) : adapter_(adapter) {
        if (MlmeAllocateMemoryEx(adapter, kCallerP2pBuild, &block_) != STATUS_SUCCESS) {
            block_ = nullptr;
        }
        if (block_ != nullptr) std::memset(block_, 0, MAX_MLME_MSG_LEN);
    }
    ~WorkBlock() {
        if (block_ != nullptr) MlmeFreeMemory(adapter_, block_);
    }
    // A copy would return the same block a second time when it is destroyed.
    WorkBlock(const WorkBlock&) = delete;
    WorkBlock& operator=(const WorkBlock&) = delete;
    uint8_t* Data() const { return block_; }
    std::span<uint8_t> Span() const { return {block_, MAX_MLME_MSG_LEN}; }

  private:
    AdapterContext* adapter_;
    uint8_t* block_ = nullptr;
};

// The budget counts steps of 100 ms, less one second: 3,000 ms gives 30 - 10 = 20, and anything
// below 1,100 ms gives 0.
void SendBudget(PortContext* port, uint32_t sendTimeoutMs) {
    // A send time-out under a second leaves no budget rather than a huge one.
    const uint32_t tenths = sendTimeoutMs / 100;
    port->P2pSendBudget = tenths > 10 ? tenths - 10 : 0;
}

// Converts milliseconds into the 10 ms units of the P2P configuration time-out, which is one byte
// wide. 1,000 ms becomes 100, while 3,000 ms would be 300 and is capped at 255.
void ConfigTimeouts(PortContext* port, uint16_t goMs, uint16_t clientMs) {
    port->P2pGoConfigTimeout = static_cast<uint8_t>(std::min<uint32_t>(goMs / 10u, 255));
    port->P2pClientConfigTimeout = static_cast<uint8_t>(std::min<uint32_t>(clientMs / 10u, 255));
}

// The request senders call this after the build. Invitation and provision discovery may then
// replace the address with that of the table entry they find.
void PeerRecord(PortContext* port, const uint8_t* peer) {
    std::memcpy(port->P2pPeerDeviceAddrCopy, peer, 6);
}

// Called when a response or confirmation refuses the peer, so that its address does not stay
// behind in the port after the exchange has ended.
void ClearPeerRecord(PortContext* port) { std::memset(port->P2pPeerDeviceAddrCopy, 0, 6); }

// The length means something only when the presence bit is set, so an absent group ID is never
// refused. Requests and responses have their own presence bits, hence the two overloads.
bool SsidTooLong(const WdiP2pSendRequestActionFrame* in) {
    return (in->Presence & WDI_P2P_REQ_GROUP_ID_PRESENT) != 0 && in->GroupId.SsidLength > 32;
}
bool SsidTooLong(const WdiP2pSendResponseActionFrame* in) {
    return (in->Presence & WDI_P2P_RSP_GROUP_ID_PRESENT) != 0 && in->GroupId.SsidLength > 32;
}

}  // namespace

// ---------------------------------------------------------------- converters

NTSTATUS NdisWdiP2PConvertWdiGONegReq(const WdiP2pSendRequestActionFrame* in,
                                      P2pGoNegReqRecord* out) {
    // Needs no SSID check, because no group ID is taken from this request. As in the other
    // converters, the record is reset before it is filled, so absent optional parts read as their
    // defaults. The configuration time-outs stay in milliseconds here; the sender scales them.
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    *out = P2pGoNegReqRecord{};
    const auto& p = in->Parameters;
    const auto& g = in->GoNegotiationRequest;
    out->DialogToken = p.DialogToken;
    std::memcpy(out->PeerAddr, p.PeerDeviceAddress, 6);
    out->SendTimeoutMs = p.SendTimeoutMs;
    out->GoIntent = g.GoIntent;
    out->TieBreaker = g.TieBreaker;
    out->GoConfigTimeoutMs = g.GoConfigTimeoutMs;
    out->ClientConfigTimeoutMs = g.ClientConfigTimeoutMs;
    std::memcpy(out->InterfaceAddr, g.IntendedInterfaceAddress, 6);
    out->GroupCapability = g.GroupCapability;
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_REQ_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiP2PConvertWdiInvitationRequestParameters(const WdiP2pSendRequestActionFrame* in,
                                                         P2pInviteReqRecord* out) {
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    // Refused before the record is reset, so the caller's record is unchanged in that case.
    if (SsidTooLong(in)) return NDIS_STATUS_INVALID_DATA;
    *out = P2pInviteReqRecord{};
    const auto& p = in->Parameters;
    const auto& i = in->InvitationRequest;
    P2pInviteReqParam& r = out->Request;
    r.DialogToken = p.DialogToken;
    std::memcpy(r.PeerAddr, p.PeerDeviceAddress, 6);
    out->SendTimeoutMs = p.SendTimeoutMs;
    out->GoConfigTimeoutMs = i.GoConfigTimeoutMs;
    out->ClientConfigTimeoutMs = i.ClientConfigTimeoutMs;
    r.InvitationFlags = i.InvitationFlags;
    out->SecondByte = i.SecondByte;
    if ((in->Presence & WDI_P2P_REQ_GROUP_BSSID_PRESENT) != 0) {
        std::memcpy(r.GroupBssid, in->GroupBssid, 6);
        r.GroupBssidPresent = 1;
    }
    if ((in->Presence & WDI_P2P_REQ_CHANNEL_PRESENT) != 0) {
        // Takes the first five bytes of the WDI structure as they lie in memory, so the layout at
        // its start must match what the frame builder expects.
        std::memcpy(r.OpChannel, &in->OperatingChannel, 5);
        r.OpChannelPresent = 1;
    }
    if ((in->Presence & WDI_P2P_REQ_GROUP_ID_PRESENT) != 0) CopyGroupId(in->GroupId, &r.GroupId);
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_REQ_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiP2PConvertWdiProvDiscoReq(const WdiP2pSendRequestActionFrame* in,
                                          P2pProvDiscReqRecord* out) {
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    if (SsidTooLong(in)) return NDIS_STATUS_INVALID_DATA;
    *out = P2pProvDiscReqRecord{};
    const auto& p = in->Parameters;
    out->DialogToken = p.DialogToken;
    std::memcpy(out->PeerAddr, p.PeerDeviceAddress, 6);
    out->SendTimeoutMs = p.SendTimeoutMs;
    out->GroupCapability = in->ProvisionDiscoveryRequest.GroupCapability;
    // The presence byte matters beyond the frame: in the sender it decides whether a running
    // invitation is kept and how the peer's channel is looked up.
    if ((in->Presence & WDI_P2P_REQ_GROUP_ID_PRESENT) != 0) {
        CopyGroupId(in->GroupId, &out->GroupId);
        out->GroupIdPresent = 1;
    }
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_REQ_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiP2PConvertWdiGONegRsp(const WdiP2pSendResponseActionFrame* in,
                                      P2pGoNegRspRecord* out) {
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    if (SsidTooLong(in)) return NDIS_STATUS_INVALID_DATA;
    *out = P2pGoNegRspRecord{};
    const auto& p = in->Parameters;
    const auto& g = in->GoNegotiationResponse;
    out->DialogToken = p.DialogToken;
    std::memcpy(out->PeerAddr, p.PeerDeviceAddress, 6);
    out->SendTimeoutMs = p.SendTimeoutMs;
    // Copied unchanged; the sender later reads it to decide whether the exchange goes on.
    out->Status = g.Status;
    out->GoIntent = g.GoIntent;
    out->TieBreaker = g.TieBreaker;
    out->GoConfigTimeoutMs = g.GoConfigTimeoutMs;
    out->ClientConfigTimeoutMs = g.ClientConfigTimeoutMs;
    std::memcpy(out->InterfaceAddr, g.IntendedInterfaceAddress, 6);
    out->GroupCapability = g.GroupCapability;
    if ((in->Presence & WDI_P2P_RSP_GROUP_ID_PRESENT) != 0) {
        CopyGroupId(in->GroupId, &out->GroupId);
        out->GroupIdPresent = 1;
    }
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_RSP_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

// The confirmation travels in the response structure although it closes the negotiation. It brings
// no configuration time-outs, so its sender leaves those already in the port alone.
NTSTATUS NdisWdiP2PConvertWdiGONegConf(const WdiP2pSendResponseActionFrame* in,
                                       P2pGoNegConfRecord* out) {
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    if (SsidTooLong(in)) return NDIS_STATUS_INVALID_DATA;
    *out = P2pGoNegConfRecord{};
    const auto& p = in->Parameters;
    std::memcpy(out->PeerAddr, p.PeerDeviceAddress, 6);
    out->DialogToken = p.DialogToken;
    out->SendTimeoutMs = p.SendTimeoutMs;
    out->Status = in->GoNegotiationConfirmation.Status;
    out->GroupCapability = in->GoNegotiationConfirmation.GroupCapability;
    if ((in->Presence & WDI_P2P_RSP_GROUP_ID_PRESENT) != 0) {
        CopyGroupId(in->GroupId, &out->GroupId);
        out->GroupIdPresent = 1;
    }
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_RSP_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

// Takes the group BSSID and the operating channel, but no group ID, so there is no SSID length to
// check.
NTSTATUS NdisWdiP2PConvertWdiInvitationResponseParameters(const WdiP2pSendResponseActionFrame* in,
                                                          P2pInviteRspRecord* out) {
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    *out = P2pInviteRspRecord{};
    const auto& p = in->Parameters;
    const auto& i = in->InvitationResponse;
    out->DialogToken = p.DialogToken;
    std::memcpy(out->PeerAddr, p.PeerDeviceAddress, 6);
    out->Status = i.Status;
    out->SendTimeoutMs = p.SendTimeoutMs;
    out->GoConfigTimeoutMs = i.GoConfigTimeoutMs;
    out->ClientConfigTimeoutMs = i.ClientConfigTimeoutMs;
    if ((in->Presence & WDI_P2P_RSP_GROUP_BSSID_PRESENT) != 0) {
        std::memcpy(out->GroupBssid, in->GroupBssid, 6);
        out->GroupBssidPresent = 1;
    }
    if ((in->Presence & WDI_P2P_RSP_CHANNEL_PRESENT) != 0) {
        std::memcpy(out->OpChannel, &in->OperatingChannel, 5);
        out->OpChannelPresent = 1;
    }
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_RSP_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

// Only address, token, time-out and extra elements are taken, so null pointers are the only reason
// for refusal.
NTSTATUS NdisWdiP2PConvertWdiProvDiscoRsp(const WdiP2pSendResponseActionFrame* in,
                                          P2pProvDiscRspRecord* out) {
    if (in == nullptr || out == nullptr) return STATUS_UNSUCCESSFUL;
    *out = P2pProvDiscRspRecord{};
    std::memcpy(out->PeerAddr, in->Parameters.PeerDeviceAddress, 6);
    out->DialogToken = in->Parameters.DialogToken;
    out->SendTimeoutMs = in->Parameters.SendTimeoutMs;
    CopyExtra(in->ExtraIes, (in->Presence & WDI_P2P_RSP_EXTRA_IES_PRESENT) != 0, &out->Extra);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- senders

NTSTATUS NdisWdiP2PSendGONegReq(AdapterContext* adapter, PortContext* port,
                                const P2pGoNegReqRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    // Allocated before any port field is written, so running out of memory leaves the exchange
    // state as it was. The other senders keep this order too, and the block is returned when the
    // function ends, whichever way it does.
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    port->ExchangeCounters[0] = 0;
    port->ExchangeCounters[1] = 0;
    port->P2pTaskState = P2PMS_STATE_FORMATION;
    // The task itself waits for its completion: a request that fails
    // before its frame is marked at transmit still completes.
    port->P2pPendingRequestWord =
        (port->P2pPendingRequestWord & ~kPendingGoNegMarked) | P2P_PENDING_GO_NEG_TASK;
    SendBudget(port, r->SendTimeoutMs);
    ConfigTimeouts(port, r->GoConfigTimeoutMs, r->ClientConfigTimeoutMs);
    // Starts at 0, so a builder that sets no length is caught by the minimum check in Launch.
    uint32_t length = 0;
    P2pMsMakeGONegoReq(adapter, port, r->PeerAddr, r->DialogToken, r->GoIntent, r->TieBreaker,
                       r->InterfaceAddr, r->GroupCapability, block.Span(), &length);
    PeerRecord(port, r->PeerAddr);
    // The request goes to the listen channel recorded for the peer, where a device outside a group
    // can be reached. An unknown peer gives 0, and the frame is launched without a channel
    // request.
    const NTSTATUS status = Launch(adapter, port, block.Data(), length, r->Extra, P2P_GO_NEG_REQ,
                                   ListenChannelOf(adapter, r->PeerAddr));
    // Nothing was launched: the task completes at once, not through the mark.
    if (status != STATUS_SUCCESS) port->P2pPendingRequestWord &= ~P2P_PENDING_GO_NEG_TASK;
    return status;
}

NTSTATUS NdisWdiP2PSendGONegRsp(AdapterContext* adapter, PortContext* port,
                                const P2pGoNegRspRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    // In the P2P status codes 0 is success and 1 says that information is not available yet, so
    // both keep the exchange open. From 2 upward the peer is refused: the port goes idle and
    // forgets it. Counter 0 restarts only when the exchange goes on, counter 1 with each frame.
    if (r->Status <= 1) {
        port->P2pTaskState = P2PMS_STATE_FORMATION;
        port->ExchangeCounters[0] = 0;
    } else {
        port->P2pTaskState = P2PMS_STATE_IDLE;
        ClearPeerRecord(port);
    }
    port->ExchangeCounters[1] = 0;
    SendBudget(port, r->SendTimeoutMs);
    ConfigTimeouts(port, r->GoConfigTimeoutMs, r->ClientConfigTimeoutMs);
    uint32_t length = 0;
    P2pMsMakeGONegoRsp(adapter, port, r->PeerAddr, r->DialogToken, r->Status, r->GoIntent,
                       r->TieBreaker, r->InterfaceAddr, r->GroupIdPresent, &r->GroupId,
                       r->GroupCapability, block.Span(), &length);
    // Channel 0 makes Launch skip the channel request, as for the other answers: the peer has just
    // sent from where it now waits.
    return Launch(adapter, port, block.Data(), length, r->Extra, P2P_GO_NEG_RSP, 0);
}

NTSTATUS NdisWdiP2PSendGONegConf(AdapterContext* adapter, PortContext* port,
                                 const P2pGoNegConfRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    // Only 0 goes on to forming the group. Unlike in the response, a status of 1 ends the exchange
    // here, since no further negotiation frame follows a confirmation.
    if (r->Status == 0) {
        port->P2pTaskState = P2PMS_STATE_FORMATION;
    } else {
        port->P2pTaskState = P2PMS_STATE_IDLE;
        ClearPeerRecord(port);
        // After a refusal the first hold byte is taken, provided that the channel privilege is on
        // another channel than the listen channel, the port itself is on its listen channel, and
        // neither hold byte is set. The counter is cleared before the byte is set, so code that
        // sees the hold finds the counter at 0.
        if (adapter->ChPrivilegeChannel != port->ListenChannel &&
            port->ListenChannel == port->Channel && port->P2pHoldBytes[0] == 0 &&
            port->P2pHoldBytes[1] == 0) {
            port->ExchangeCounters[2] = 0;
            port->P2pHoldBytes[0] = 1;
        }
    }
    port->ExchangeCounters[1] = 0;
    SendBudget(port, r->SendTimeoutMs);
    uint32_t length = 0;
    P2pMsMakeGONegoConfirm(adapter, port, r->PeerAddr, r->DialogToken, r->Status,
                           r->GroupIdPresent, &r->GroupId, r->GroupCapability, block.Span(),
                           &length);
    return Launch(adapter, port, block.Data(), length, r->Extra, P2P_GO_NEG_CONFIRM, 0);
}

NTSTATUS NdisWdiP2pSendInviteReq(AdapterContext* adapter, PortContext* port,
                                 const P2pInviteReqRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    port->P2pTaskState = P2PMS_STATE_INVITATION;
    port->ExchangeCounters[0] = 0;
    port->ExchangeCounters[1] = 0;
    SendBudget(port, r->SendTimeoutMs);
    ConfigTimeouts(port, r->GoConfigTimeoutMs, r->ClientConfigTimeoutMs);
    uint32_t length = 0;
    P2pMsMakeInviteReq(adapter, port, &r->Request, block.Span(), &length);
    PeerRecord(port, r->Request.PeerAddr);
    // An invitation to a group the peer owns goes to where the group
    // operates; otherwise to the peer's listen channel.
    uint8_t channel = ListenChannelOf(adapter, r->Request.PeerAddr);
    // Tried only when the OS named no group BSSID. Without a usable match the listen channel found
    // above stays in force.
    if (r->Request.InvitationFlags == 1 && r->Request.GroupBssidPresent == 0) {
        uint8_t matches[8] = {};
        P2pDiscoTabSearch(adapter, nullptr, r->Request.PeerAddr, matches);
        for (uint8_t m : matches) {
            // The result list holds table indexes, and the first one outside the table ends it.
            if (m >= P2P_DISCO_TAB_SIZE) break;
            const P2pDiscoEntry& e = adapter->P2pContext->DiscoTab[m];
            // An entry counts only if a beacon or a probe response is stored for it; one with
            // neither is passed over and the search goes on.
            if (e.Valid == 0 || (e.BeaconLength == 0 && e.ProbeRspLength == 0)) continue;
            // With operating channel 36 and listen channel 6 the frame goes to 36; with operating
            // channel 0, meaning not known, it goes to 6. The first usable entry wins, and its
            // device address becomes the peer record.
            channel = e.OpChannel != 0 ? e.OpChannel : e.ListenChannel;
            std::memcpy(port->P2pPeerDeviceAddrCopy, e.DeviceAddr, 6);
            break;
        }
    }
    return Launch(adapter, port, block.Data(), length, r->Extra, P2P_INVITE_REQ, channel);
}

NTSTATUS NdisWdiP2pSendInviteRsp(AdapterContext* adapter, PortContext* port,
                                 const P2pInviteRspRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    // The same split as in the negotiation response: 0 and 1 keep the invitation open, while a
    // higher status ends it and clears the peer.
    if (r->Status <= 1) {
        port->P2pTaskState = P2PMS_STATE_INVITATION;
        port->ExchangeCounters[0] = 0;
    } else {
        port->P2pTaskState = P2PMS_STATE_IDLE;
        ClearPeerRecord(port);
    }
    port->ExchangeCounters[1] = 0;
    SendBudget(port, r->SendTimeoutMs);
    ConfigTimeouts(port, r->GoConfigTimeoutMs, r->ClientConfigTimeoutMs);
    uint32_t length = 0;
    P2pMsMakeInviteRsp(adapter, port, r->PeerAddr, r->DialogToken, r->Status,
                       r->OpChannelPresent, r->OpChannel, r->GroupBssidPresent, r->GroupBssid,
                       block.Span(), &length);
    return Launch(adapter, port, block.Data(), length, r->Extra, P2P_INVITE_RSP, 0);
}

NTSTATUS NdisWdiP2PSendProvDiscoReq(AdapterContext* adapter, PortContext* port,
                                    const P2pProvDiscReqRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    // A request that names a group while an invitation is running belongs to that invitation, so
    // state and counter 0 are kept. Any other request starts a provision discovery of its own.
    if (!(r->GroupIdPresent != 0 && port->P2pTaskState == P2PMS_STATE_INVITATION)) {
        port->P2pTaskState = P2PMS_STATE_START_PROGRESS;
        port->ExchangeCounters[0] = 0;
    }
    port->ExchangeCounters[1] = 0;
    SendBudget(port, r->SendTimeoutMs);
    uint32_t length = 0;
    P2pMsMakeProvDiscoReq(adapter, port, r->PeerAddr, r->DialogToken, r->GroupIdPresent,
                          &r->GroupId, r->GroupCapability, block.Span(), &length);
    PeerRecord(port, r->PeerAddr);
    uint8_t channel = 0;
    // Without a group ID the peer is looked for on its listen channel; with one, the group's table
    // entry supplies the channel.
    if (r->GroupIdPresent == 0) {
        channel = ListenChannelOf(adapter, r->PeerAddr);
    } else {
        uint8_t matches[8] = {};
        P2pDiscoTabSearch(adapter, nullptr, r->PeerAddr, matches);
        for (uint8_t m : matches) {
            if (m >= P2P_DISCO_TAB_SIZE) break;
            const P2pDiscoEntry& e = adapter->P2pContext->DiscoTab[m];
            // The stored length is capped before it is used, which keeps the comparison inside the
            // entry's SSID array. Device address, SSID length and SSID bytes must all agree, so
            // another group of the same owner is not taken by mistake.
            const uint8_t ssidLength = std::min<uint8_t>(e.SsidLength, P2P_SSID_MAX);
            if (e.Valid == 0 || std::memcmp(e.DeviceAddr, r->GroupId.DeviceAddr, 6) != 0 ||
                ssidLength != r->GroupId.SsidLength ||
                std::memcmp(e.Ssid, r->GroupId.Ssid, ssidLength) != 0) {
                continue;
            }
            // Prefers the group's operating channel, as the invitation does. If no entry matches,
            // however, the channel stays 0 and Launch asks for none; there is no fallback to the
            // peer's listen channel.
            channel = e.OpChannel != 0 ? e.OpChannel : e.ListenChannel;
            std::memcpy(port->P2pPeerDeviceAddrCopy, e.DeviceAddr, 6);
            break;
        }
    }
    return Launch(adapter, port, block.Data(), length, r->Extra, P2P_PROVISION_REQ, channel);
}

NTSTATUS NdisWdiP2PSendProvDiscoRsp(AdapterContext* adapter, PortContext* port,
                                    const P2pProvDiscRspRecord* r) {
    if (adapter == nullptr || port == nullptr || r == nullptr) return STATUS_UNSUCCESSFUL;
    WorkBlock block(adapter);
    if (block.Data() == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WaitForPendingGrant(adapter, port);
    // A response carries no group ID to go by, so a running invitation is always kept; from any
    // other state the port moves to provision discovery.
    if (port->P2pTaskState != P2PMS_STATE_INVITATION) {
        port->P2pTaskState = P2PMS_STATE_START_PROGRESS;
        port->ExchangeCounters[0] = 0;
    }
    port->ExchangeCounters[1] = 0;
    SendBudget(port, r->SendTimeoutMs);
    uint32_t length = 0;
    P2pMsMakeProvDiscoRsp(adapter, port, r->PeerAddr, r->DialogToken, block.Span(), &length);
    return Launch(adapter, port, block.Data(), length, r->Extra, P2P_PROVISION_RSP, 0);
}

// Looks for the first other port, in slot order, whose connection state is 3. Both values come
// from that one port, so they belong together. If there is none, the port keeps its own.
void DeriveGroupOperatingChannel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        const PortContext* p = adapter->Ports[i];
        if (p == nullptr || p == port || p->ConnectionState != 3) continue;
        port->GroupOperatingChannel = p->GroupOperatingChannel;
        port->P2pFixedChannel = p->P2pFixedChannel;
        return;
    }
}

// ---------------------------------------------------------------- tasks

namespace {

constexpr uint32_t kLinkUnderWay = 2;

// The device listens unless an exchange holds it: the exchange takes the
// radio from the listen phase while no group is forming.
void HoldListen(AdapterContext* adapter) {
    // One group-owner or client port with its link under way is enough to leave the listen phase
    // alone.
    for (PortContext* p : adapter->Ports) {
        if (p != nullptr && (p->PortType == PORT_TYPE_P2P_GO || p->PortType == PORT_TYPE_P2P_CLIENT) &&
            p->ConnectionState == kLinkUnderWay) {
            return;
        }
    }
    PortContext* device = adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
    // Acts only if listening is wanted and not yet suspended, so a second request during the same
    // hold does nothing. P2pListenWanted is left at 1, so the OS's wish outlasts the suspension.
    if (device == nullptr || device->P2pListenWanted != 1 || device->ListenSuspended != 0) return;
    MlmeSyncP2pSetListenState(adapter, device, P2P_LISTEN_PHASE_MS, 0);
    device->ListenSuspended = 1;
}

}  // namespace

NTSTATUS WdiTaskP2pSendRequestActionFrame(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                          void* params) {
    // When this hook is set it takes over the whole task: nothing below runs, and its status is
    // the result.
    if (gWdiTaskStandIn != nullptr) return gWdiTaskStandIn(adapter, request, params);
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* in = static_cast<const WdiP2pSendRequestActionFrame*>(params);
    // Without a port or input there is no frame to name in a completion, so these two cases end
    // with the status alone.
    if (in == nullptr) return NDIS_STATUS_INVALID_DATA;
    const WdiP2pSendActionFrameParameters& p = in->Parameters;
    if (p.FrameType != WDI_P2P_FRAME_GO_NEG_REQUEST &&
        p.FrameType != WDI_P2P_FRAME_INVITATION_REQUEST &&
        p.FrameType != WDI_P2P_FRAME_PROV_DISC_REQUEST) {
        // A kind this sender does not build: answered with success, nothing
        // sent, the listen phase left as it is.
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "send-request task of frame type %u: nothing sent",
                 p.FrameType);
        // Despite its name, the helper reports success here; the OS still gets a completion for
        // the task.
        FailTask(adapter, port, P2P_GO_NEG_REQ, p.PeerDeviceAddress, p.DialogToken,
                 STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    HoldListen(adapter);
    // Has to come before the sender runs, so that the port's channel fields are settled by the
    // time the frame is built.
    if (adapter->P2pContext != nullptr && (adapter->P2pContext->RoleFlags & P2P_ROLE_GO_RUNNING) != 0) {
        DeriveGroupOperatingChannel(adapter, port);
    }
    // Launch arms the task timer with this value. With a send time-out of 3,000 ms and a dwell of
    // 200 ms the timer runs for 3,000 ms, and the dwell is kept apart as 200 ms, or 250 ms for a
    // negotiation request.
    port->P2pTaskTimeoutMs = p.SendTimeoutMs;
    // The send machine reads these on its own thread as soon as the frame
    // is handed to it: they are in place before.
    port->P2pRequestDialogToken = p.DialogToken;
    port->P2pPostAckDwellMs = p.PostAckDwellTimeMs +
                              (p.FrameType == WDI_P2P_FRAME_GO_NEG_REQUEST ? kGoNegDwellExtraMs : 0);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    uint8_t subtype = P2P_GO_NEG_REQ;
    // Each case sets the subtype before it converts, so that a refused conversion is still
    // reported under the right kind of frame. The negotiation request already has it as the
    // initial value.
    switch (p.FrameType) {
        case WDI_P2P_FRAME_GO_NEG_REQUEST: {
            P2pGoNegReqRecord r;
            status = NdisWdiP2PConvertWdiGONegReq(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2PSendGONegReq(adapter, port, &r);
            break;
        }
        case WDI_P2P_FRAME_INVITATION_REQUEST: {
            subtype = P2P_INVITE_REQ;
            P2pInviteReqRecord r;
            status = NdisWdiP2PConvertWdiInvitationRequestParameters(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2pSendInviteReq(adapter, port, &r);
            break;
        }
        case WDI_P2P_FRAME_PROV_DISC_REQUEST: {
            subtype = P2P_PROVISION_REQ;
            P2pProvDiscReqRecord r;
            status = NdisWdiP2PConvertWdiProvDiscoReq(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2PSendProvDiscoReq(adapter, port, &r);
            break;
        }
        default:
            break;
    }
    if (status != STATUS_SUCCESS) {
        // Nothing went out: the task ends now rather than at its time-out.
        FailTask(adapter, port, subtype, p.PeerDeviceAddress, p.DialogToken, STATUS_UNSUCCESSFUL);
        // The completion carries a general failure, while the returned status keeps the cause,
        // such as NDIS_STATUS_INVALID_LENGTH for elements that did not fit.
        return status;
    }
    return STATUS_SUCCESS;
}

// Follows the same path as the request task, but neither suspends the listen phase nor takes over
// another port's operating channel.
NTSTATUS WdiTaskP2pSendResponseActionFrame(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                           void* params) {
    if (gWdiTaskStandIn != nullptr) return gWdiTaskStandIn(adapter, request, params);
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* in = static_cast<const WdiP2pSendResponseActionFrame*>(params);
    if (in == nullptr) return NDIS_STATUS_INVALID_DATA;
    const WdiP2pSendActionFrameParameters& p = in->Parameters;
    // Here the dwell is part of the time-out: 3,000 ms to send and 200 ms of dwell arm the timer
    // for 3,200 ms.
    port->P2pTaskTimeoutMs = p.SendTimeoutMs + p.PostAckDwellTimeMs;
    // The frame's transmit report is read on the receive thread and may
    // come before the send returns: token and dwell are in place first.
    port->P2pRequestDialogToken = p.DialogToken;
    port->P2pPostAckDwellMs = p.PostAckDwellTimeMs;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    uint8_t subtype = P2P_GO_NEG_RSP;
    switch (p.FrameType) {
        case WDI_P2P_FRAME_GO_NEG_RESPONSE: {
            P2pGoNegRspRecord r;
            status = NdisWdiP2PConvertWdiGONegRsp(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2PSendGONegRsp(adapter, port, &r);
            break;
        }
        case WDI_P2P_FRAME_GO_NEG_CONFIRM: {
            subtype = P2P_GO_NEG_CONFIRM;
            P2pGoNegConfRecord r;
            status = NdisWdiP2PConvertWdiGONegConf(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2PSendGONegConf(adapter, port, &r);
            break;
        }
        case WDI_P2P_FRAME_INVITATION_RESPONSE: {
            subtype = P2P_INVITE_RSP;
            P2pInviteRspRecord r;
            status = NdisWdiP2PConvertWdiInvitationResponseParameters(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2pSendInviteRsp(adapter, port, &r);
            break;
        }
        case WDI_P2P_FRAME_PROV_DISC_RESPONSE: {
            subtype = P2P_PROVISION_RSP;
            P2pProvDiscRspRecord r;
            status = NdisWdiP2PConvertWdiProvDiscoRsp(in, &r);
            if (status == STATUS_SUCCESS) status = NdisWdiP2PSendProvDiscoRsp(adapter, port, &r);
            break;
        }
        // An unknown kind is noticed only here, after time-out, token and dwell have been stored,
        // whereas the request task tests the kind before it writes to the port. No frame is
        // launched, so no timer is armed.
        default:
            DBGPRINT(DBG_P2P, DBG_LVL_WARN, "send-response task of frame type %u: nothing sent",
                     p.FrameType);
            FailTask(adapter, port, subtype, p.PeerDeviceAddress, p.DialogToken, STATUS_SUCCESS);
            return STATUS_SUCCESS;
    }
    // Covers both a refused conversion and a failed launch. In either case the machine was never
    // started, so this is the only completion the task gets.
    if (status != STATUS_SUCCESS) {
        FailTask(adapter, port, subtype, p.PeerDeviceAddress, p.DialogToken, STATUS_UNSUCCESSFUL);
        return status;
    }
    return STATUS_SUCCESS;
}

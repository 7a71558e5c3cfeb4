/*
 * Carries Wi-Fi Direct public action frames both ways between the OS and the air and tells the OS
 * how each send ended. Outgoing work is posted as small records to the command queue; the state
 * machine copies the port's message buffer, transmits it and waits for the transmit status, a
 * matching answer or the task timer. Frames from the air enter the same machine, may end the
 * request under way, and are then sorted by subtype, filtered for repeats and passed up. The
 * in-flight kind, the pending-request word and the machine's state, all kept in the port, must
 * agree, since completions are recognised by them. The rest keeps the paired-device list, picks a
 * group channel both sides support and follows device-discoverability exchanges in the group
 * table.
 */
#include "driver/Common/p2p/p2pms_action.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/wdigenerator_p2p.h"
#include "os/kernel/pool.h"

namespace {

constexpr uint32_t kCallerPublicActionSend = 0xAF1001;
constexpr uint32_t kAllocCopyTag = os::PoolTag("28ZQ");
// These six bytes sit directly before the subtype. IsReceivedFrame uses them to tell a real frame
// from a queue record, and P2pMsAckRequiredCheck to decide whether a frame is tracked at all.
constexpr uint8_t kWfaP2pHeader[6] = {4, 9, 0x50, 0x6F, 0x9A, 0x09};
constexpr uint32_t kCertRegDiscoverability = 0x1;
constexpr uint8_t kGoDiscoWaitAck = 6;
// This and the next three constants except kWfaP2pHeader's neighbours are group-table State
// values: MlmeP2PTxDoneGoDiscoAck moves an entry from 6 to 7, and P2pMsIndicateDevDisRspAction
// moves one from 5 to 10.
constexpr uint8_t kGoDiscoWaitAckSuccess = 7;
constexpr uint8_t kClientDiscoCommand = 5;
constexpr uint8_t kConnectCommand = 10;
constexpr uint8_t kDisplayAdapterChannel = 157;
constexpr char kDisplayAdapterName[] = "MSDisplayAdapter_";

// Lets through subtypes 0 to 4, 7 and 8. The two device-discoverability subtypes, 5 and 6, and the
// machine's own acknowledgement events are refused.
bool IsSendable(uint8_t kind) { return kind <= P2P_INVITE_RSP || kind == 7 || kind == 8; }

// A frame received from the air carries the Wi-Fi Direct public action
// header; the machine's own records are zero there.
bool IsReceivedFrame(const uint8_t* payload, uint32_t length) {
    // The length test also makes the dialog token readable, so ReceivedFrame can use that byte
    // without checking again.
    return length > P2P_PA_TOKEN_OFFSET &&
           std::memcmp(payload + ACTION_CATEGORY_OFFSET, kWfaP2pHeader, 6) == 0;
}

// Posts an event for the command thread in place of running the machine here. The event byte sits
// where a real frame has its subtype, so the machine reads both from one offset, and the zeroed
// rest keeps the record from passing as a received frame. A failed post is only traced; the caller
// is not told.
void PostRecord(AdapterContext* adapter, PortContext* port, uint32_t command, uint8_t signal) {
    uint8_t record[P2P_PA_RECORD_LENGTH] = {};
    record[P2P_PA_SUBTYPE_OFFSET] = signal;
    const NTSTATUS status = ZQEnqueueInternalCmd(adapter, port, command, record, sizeof record);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: command 0x%08x (%s) not posted",
                 port->PortNumber, command, decodeP2pPublicActionSignal(signal));
    }
}

// Resets only the two state fields. The in-flight kind stays, so CompleteRequest still works when
// it is called after this.
void ToNull(PortContext* port) {
    port->P2pPublicActionState = P2P_NULL_STATE;
    port->P2pPublicActionPrevState = P2P_NULL_STATE;
}

// The one completion of the OS's request under way.
void CompleteRequest(AdapterContext* adapter, PortContext* port, NDIS_STATUS status) {
    // The in-flight kind is the guard against a double completion. Transmit status, task timer and
    // the peer's answer can each lead here for one request, and whichever comes second finds the
    // kind already cleared.
    if (port->P2pInFlightKind == P2P_KIND_NONE) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: nothing in flight to complete",
                 port->PortNumber);
        return;
    }
    // The timer stops first so that it does not report a timeout for a request that is being
    // completed. The message buffer is read by the indication and is not freed here;
    // P2pMsFreeActionFrames releases it.
    PlatformCancelTimer(&port->P2pPublicActionFrameSendTaskTimer, nullptr);
    P2pMsIndicateFrameSendComplete(adapter, port, port->P2pMsgBuffer, port->P2pMsgLength, status);
    // Back to 0 so that the next request does not inherit a failure stored by the timeout
    // callback.
    port->P2pCompletionStatus.store(0);
    port->P2pLastCompletedKind = port->P2pInFlightKind;
    port->P2pInFlightKind = P2P_KIND_NONE;
    port->P2pPendingRequest = nullptr;
}

// Sends a copy because the port's own buffer must survive for a resend and for the completion,
// which reads the subtype from it. Returns false only when no block could be had, before anything
// was sent or marked pending.
bool TransmitCopy(AdapterContext* adapter, PortContext* port) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerPublicActionSend, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        return false;
    }
    std::memcpy(block, port->P2pMsgBuffer, port->P2pMsgLength);
    uint8_t id = 0;
    P2pMsAckRequiredCheck(adapter, port, block, port->P2pMsgLength, &id);
    // Raised before the frame is handed over, so the exchange already counts as busy when a
    // transmit status can arrive. Frames without a pending bit get id 0 and do not raise it.
    if (id != 0) port->P2pFrameAwaitingStatus = 1;
    NdisCommonHifMiniportMMRequest(adapter, block, port->P2pMsgLength, P2P_PA_TX_ID);
    return true;
}

void SendState(AdapterContext* adapter, PortContext* port, uint8_t signal) {
    if (!IsSendable(signal)) {
        // A device-discoverability frame is not the OS's to send here: its
        // task would never complete, so it fails at once.
        if ((signal == P2P_DEV_DISC_REQ || signal == P2P_DEV_DISC_RSP) &&
            port->P2pPendingRequest != nullptr) {
            port->P2pInFlightKind = signal;
            CompleteRequest(adapter, port, STATUS_UNSUCCESSFUL);
            ToNull(port);
        }
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: %s not sent", port->PortNumber,
                 decodeP2pPublicActionSignal(signal));
        return;
    }
    // A resend arrives with the same signal as the last send, so its count survives this test.
    // Clearing the count on every pass would let an unacknowledged frame be resent without end.
    if (signal != adapter->P2pPublicActionLastSignal) {
        port->P2pWaitRetry = 0;
        port->P2pResendCount = 0;
        adapter->P2pPublicActionLastSignal = signal;
    }
    if (port->P2pMsgBuffer == nullptr || port->P2pMsgLength == 0) {
        ToNull(port);
        return;
    }
    // The second call runs only if the first found no buffer, so a frame never goes out twice from
    // here.
    const bool sent = TransmitCopy(adapter, port) || TransmitCopy(adapter, port);
    // Set even when the send failed, because CompleteRequest does nothing while the kind is
    // P2P_KIND_NONE.
    port->P2pInFlightKind = signal;
    if (!sent) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "port %u: no buffer for %s", port->PortNumber,
                 decodeP2pPublicActionSignal(signal));
        uint8_t id = 0;
        // Called for its side effect: it sets the frame's bit in the pending word. TransmitCopy
        // gave up before doing so, and without the bit P2pMsIndicateFrameSendComplete would take
        // the request as already completed and tell the OS nothing.
        P2pMsAckRequiredCheck(adapter, port, port->P2pMsgBuffer, port->P2pMsgLength, &id);
        CompleteRequest(adapter, port, STATUS_UNSUCCESSFUL);
        ToNull(port);
        return;
    }
    // The previous state becomes the send state here, which is what the acknowledgement branch of
    // NullState checks before it returns the machine to null.
    port->P2pPublicActionPrevState = port->P2pPublicActionState;
    port->P2pPublicActionState = P2P_WAIT_ACK_STATE;
}

// The machine's own events in the null and wait-for-acknowledgement states.
void NullState(AdapterContext* adapter, PortContext* port, uint8_t signal) {
    // In the null state nothing waits for an acknowledgement, so a late event, such as a status
    // arriving after the peer's answer ended the request, is traced and dropped.
    if (port->P2pPublicActionState != P2P_WAIT_ACK_STATE) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: %s in %s", port->PortNumber,
                 decodeP2pPublicActionSignal(signal),
                 decodeP2pPublicActionState(port->P2pPublicActionState));
        return;
    }
    // The acknowledgement event does not by itself mean success. The result is whatever
    // P2pCompletionStatus holds: 0 normally, or the failure the task timer stored.
    if (signal == P2P_GOT_ACK) {
        port->P2pWaitRetry = 0;
        if (port->P2pPublicActionPrevState == P2P_SEND_STATE) ToNull(port);
        CompleteRequest(adapter, port,
                        static_cast<NDIS_STATUS>(port->P2pCompletionStatus.load()));
        return;
    }
    if (signal == P2P_NOT_ACKED && port->P2pInFlightKind != P2P_KIND_NONE) {
        // The count is tested before it is raised, so at most P2P_PA_RESEND_MAX resends follow the
        // first transmission before the request fails.
        if (port->P2pResendCount < P2P_PA_RESEND_MAX) {
            port->P2pResendCount++;
            // The state must be the send state before the record is queued, because the machine
            // chooses its handler by state. In the wait state the same record would only be traced
            // and the frame would not go out again.
            port->P2pPublicActionPrevState = P2P_WAIT_ACK_STATE;
            port->P2pPublicActionState = P2P_SEND_STATE;
            port->P2pWaitRetry = 0;
            uint8_t record[P2P_PA_RECORD_LENGTH] = {};
            record[P2P_PA_SUBTYPE_OFFSET] = port->P2pInFlightKind;
            if (!MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_P2P_SEND,
                             sizeof record, 0, record)) {
                // The resend cannot be posted: the send state runs it now.
                SendState(adapter, port, port->P2pInFlightKind);
            }
            return;
        }
        // The peer never acknowledged the frame: the task fails.
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: %s not acknowledged after %u resends",
                 port->PortNumber, decodeP2pPublicActionSignal(port->P2pInFlightKind),
                 port->P2pResendCount);
        port->P2pWaitRetry = 0;
        port->P2pResendCount = 0;
        ToNull(port);
        CompleteRequest(adapter, port, STATUS_UNSUCCESSFUL);
        return;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: %s while waiting for the acknowledgement",
             port->PortNumber, decodeP2pPublicActionSignal(signal));
}

// Negotiation requests and responses first update the group channel, so the new channel is in
// place before the OS hears of the frame. Subtypes without a case of their own go to the general
// receiver, which drops those it does not know.
void Dispatch(AdapterContext* adapter, PortContext* port, const uint8_t* frame, uint32_t length) {
    switch (frame[P2P_PA_SUBTYPE_OFFSET]) {
        case P2P_GO_NEG_REQ:
            MlmeP2pReceGoNegoAction(adapter, port, frame, length);
            P2pMsIndicateWdiGONegoReqRecv(adapter, port, frame, length);
            return;
        case P2P_GO_NEG_RSP:
            MlmeP2pReceGoNegoAction(adapter, port, frame, length);
            P2pMsIndicateWdiGONegoRspRecv(adapter, port, frame, length);
            return;
        case P2P_DEV_DISC_REQ:
            P2pMsIndicateDevDisReqAction(adapter, port, frame, length);
            return;
        case P2P_DEV_DISC_RSP:
            P2pMsIndicateDevDisRspAction(adapter, port, frame, length);
            return;
        default:
            P2pMsIndicatePublicActionFrameRecv(adapter, port, frame, length);
            return;
    }
}

// A frame from the air: the peer's answer to the request under way ends
// it (an answer comes from the request's peer with its dialog token), and
// every frame addressed to the port goes on to the OS.
void ReceivedFrame(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                   uint32_t length) {
    // Offsets 4 and 10 are the receiver and transmitter addresses of an 802.11 management header.
    const uint8_t* receiver = frame + 4;
    const uint8_t* transmitter = frame + 10;
    if (std::memcmp(transmitter, port->MacAddress, 6) == 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: own public action frame ignored",
                 port->PortNumber);
        return;
    }
    if (std::memcmp(receiver, port->MacAddress, 6) != 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: public action frame for another device",
                 port->PortNumber);
        return;
    }
    // Both the token and the sender must match, since another device may happen to use the same
    // token. A matching answer proves that the request arrived, so it completes as a success even
    // if its transmit status is still outstanding.
    if (port->P2pInFlightKind != P2P_KIND_NONE &&
        frame[P2P_PA_TOKEN_OFFSET] == port->P2pRequestDialogToken &&
        std::memcmp(transmitter, port->P2pRequestPeer, 6) == 0) {
        port->P2pWaitRetry = 0;
        ToNull(port);
        port->ActionFrameInFlight.store(0);
        port->P2pCompletionStatus.store(0);
        CompleteRequest(adapter, port, STATUS_SUCCESS);
    }
    // Runs after the completion, so the OS learns that its request was sent before it sees the
    // answer to it. Frames that match no request are passed on as well.
    Dispatch(adapter, port, frame, length);
}

}  // namespace

// Only the low byte counts, so 0x103 reads as P2P_INVITE_REQ. The result is a constant string used
// for traces and must not be freed.
const char* decodeP2pPublicActionSignal(uint32_t signal) {
    switch (signal & 0xFF) {
        case 0: return "GO_NEGOCIATION_REQ";
        case 1: return "GO_NEGOCIATION_RSP";
        case 2: return "GO_NEGOCIATION_CONFIRM";
        case 3: return "P2P_INVITE_REQ";
        case 4: return "P2P_INVITE_RSP";
        case 5: return "P2P_DEV_DISC_REQ";
        case 6: return "P2P_DEV_DISC_RSP";
        case 7: return "P2P_PROVISION_REQ";
        case 8: return "P2P_PROVISION_RSP";
        case P2P_NOT_ACKED: return "P2P_NOT_ACKED";
        case P2P_GOT_ACK: return "P2P_GOT_ACK";
        default: return "P2P_SIGNAL_UNKNOWN";
    }
}

const char* decodeP2pPublicActionState(uint32_t state) {
    switch (state & 0xFF) {
        case P2P_NULL_STATE: return "P2P_NULL_STATE";
        case P2P_SEND_STATE: return "P2P_SEND_STATE";
        case P2P_WAIT_ACK_STATE: return "P2P_WAIT_ACK_STATE";
        case P2P_WAIT_RSP_STATE: return "P2P_WAIT_RSP_STATE";
        default: return "P2P_STATE_UNKNOWN";
    }
}

// Only the subtype travels in the record; the frame itself is taken from the port's message buffer
// when the machine runs. The frame goes out only if the machine is in the send state when it
// handles this event.
void MlmeP2pMsPublicActionFrameSend(AdapterContext* adapter, PortContext* port, uint8_t subtype) {
    if (adapter == nullptr || port == nullptr) return;
    PostRecord(adapter, port, P2P_CMD_ACTION_SEND, subtype);
}

void MlmeP2pMsPublicActionFrameGotAck(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    PostRecord(adapter, port, P2P_CMD_ACTION_GOT_ACK, P2P_GOT_ACK);
}

// Entry point for both queue records and frames from the air. Received frames are recognised first
// and handled in any state, because a peer may send one at any time; records go to the handler of
// the current state, and a state without a handler drops them.
void MlmeP2pMsPublicActionFrameStateMachineExec(AdapterContext* adapter, PortContext* port,
                                                const uint8_t* payload, uint32_t length) {
    if (adapter == nullptr || port == nullptr) return;
    if (payload == nullptr || length <= P2P_PA_SUBTYPE_OFFSET) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: public action machine without an event",
                 port->PortNumber);
        return;
    }
    const uint8_t signal = payload[P2P_PA_SUBTYPE_OFFSET];
    port->P2pPublicActionSignal = signal;
    if (IsReceivedFrame(payload, length)) {
        ReceivedFrame(adapter, port, payload, length);
        return;
    }
    switch (port->P2pPublicActionState) {
        case P2P_SEND_STATE:
            SendState(adapter, port, signal);
            return;
        case P2P_NULL_STATE:
        case P2P_WAIT_ACK_STATE:
            NullState(adapter, port, signal);
            return;
        default:
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: %s in %s", port->PortNumber,
                     decodeP2pPublicActionSignal(signal),
                     decodeP2pPublicActionState(port->P2pPublicActionState));
            return;
    }
}

// Runs when a send task takes too long. It completes nothing itself but stores the failure and
// posts a command, so that the request is still ended on the command thread.
void P2pPublicActionFrameSendTaskTimeoutCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    // While the adapter halts or has been removed, no new work is queued.
    if ((adapter->AdapterFlags.load() & (AF_HALTING | AF_SURPRISE_REMOVED)) != 0) return;
    // Stored before the post, so the command finds the failure in place however soon it runs. If
    // the timeout command cannot be queued, the acknowledgement command is tried instead, with the
    // same stored status.
    port->P2pCompletionStatus.store(static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    if (ZQEnqueueInternalCmd(adapter, port, P2P_CMD_SEND_TASK_TIMEOUT, nullptr, 0) !=
        STATUS_SUCCESS) {
        ZQEnqueueInternalCmd(adapter, port, P2P_CMD_ACTION_FRAME_ACK, nullptr, 0);
    }
}

void P2pMsPublicActionFrameWaitTimerTimeoutExec(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The wait timer is never armed: nothing resends from here.
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: wait timer in %s", port->PortNumber,
             decodeP2pPublicActionState(port->P2pPublicActionState));
}

// Takes the hardware's transmit status, where 0 means acknowledged. The status is credited to the
// device port, and a group-table entry waiting for a discoverability acknowledgement claims it
// first, so that it does not end an OS request.
void P2pMsPublicActionTxDone(AdapterContext* adapter, uint8_t wlanIndex, uint8_t status) {
    if (adapter == nullptr || adapter->P2pContext == nullptr) return;
    PortContext* port = adapter->P2pContext->DevicePort;
    if (port == nullptr) return;
    if (MlmeP2PTxDoneGoDiscoAck(adapter, port)) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "group-owner discoverability acknowledged");
        return;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: public action frame to WLAN %u: status %u",
             port->PortNumber, wlanIndex, status);
    // The task timer keeps running on a failed status, so it also limits the time spent on
    // resends.
    if (status != 0) {
        PostRecord(adapter, port, P2P_CMD_ACTION_MACHINE, P2P_NOT_ACKED);
        return;
    }
    PlatformCancelTimer(&port->P2pPublicActionFrameSendTaskTimer, nullptr);
    ZQEnqueueInternalCmd(adapter, port, P2P_CMD_ACTION_FRAME_ACK, nullptr, 0);
    // The peer's answer comes within the dwell the OS asked for; after it
    // the device may go back to its listen channel.
    const uint32_t dwell = port->P2pPostAckDwellMs != 0 ? port->P2pPostAckDwellMs
                                                       : P2P_DEFAULT_LISTEN_MS;
    // Cancelled before it is armed again so that an earlier deadline does not cut the new dwell
    // short.
    PlatformCancelTimer(&port->ChannelSwitchTimer, nullptr);
    PlatformArmTimer(port, &port->ChannelSwitchTimer, dwell);
}

// Chooses the group channel from those both sides support. The current channel stays if the peer
// lists it; otherwise the first common one in this port's own order wins. With current channel 6,
// a peer list of 36, 40 and own channels 1, 40, 36, channel 1 fails and 40 is taken, although the
// peer names 36 first. Without a common channel nothing changes.
void P2pAutoBandUpdateGroupChannel(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* peerChannels) {
    if (adapter == nullptr || port == nullptr || peerChannels == nullptr) return;
    auto inPeerList = [&](uint8_t channel) {
        // The peer's list ends at its first zero or at P2P_CHANNEL_LIST_MAX, whichever comes
        // first.
        for (uint32_t i = 0; i < P2P_CHANNEL_LIST_MAX && peerChannels[i] != 0; ++i) {
            if (peerChannels[i] == channel) return true;
        }
        return false;
    };
    if (port->GroupOperatingChannel != 0 && inPeerList(port->GroupOperatingChannel)) return;
    // In the channel record, byte 1 is the count and the channels start at byte 2. The count is
    // capped so that a larger stored value does not extend the walk.
    const uint32_t count =
        std::min<uint32_t>(port->P2pChannelRecord[1], P2P_CHANNEL_RECORD_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t channel = port->P2pChannelRecord[2 + i];
        if (inPeerList(channel)) {
            port->GroupOperatingChannel = channel;
            return;
        }
    }
}

// Takes channel information from a peer's negotiation request or response. It acts only when
// AutoWfdBandEnable is 1 and the frame carries something after its fixed part. It runs ahead of
// the repeat filter, so a repeated frame passes through here again.
void MlmeP2pReceGoNegoAction(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                             uint32_t length) {
    if (adapter == nullptr || port == nullptr || frame == nullptr ||
        length <= P2P_PA_FIXED_LENGTH || adapter->Defaults.AutoWfdBandEnable != 1) {
        return;
    }
    P2pParsedAttributes parsed;
    P2pParseSubElmt(adapter,
                    std::span<const uint8_t>(frame + P2P_PA_FIXED_LENGTH,
                                             length - P2P_PA_FIXED_LENGTH),
                    0, &parsed);
    P2pAutoBandUpdateGroupChannel(adapter, port, parsed.ChannelList);
    uint8_t matches[8] = {};
    const uint8_t index = P2pDiscoTabSearch(adapter, nullptr, parsed.IntendedAddr, matches);
    PortContext* station = adapter->Ports[0];
    const bool stationConnected = station != nullptr && MlmeCntlPortConnected(station);
    // An index below P2P_DISCO_TAB_SIZE means the intended address was found in the discovery
    // table. While the station port is connected this choice is skipped and the channel from the
    // common-channel search stands.
    if (index < P2P_DISCO_TAB_SIZE && parsed.Status == 0 && !stationConnected) {
        const P2pDiscoEntry& e = adapter->P2pContext->DiscoTab[index];
        // Compares 16 characters, so the underscore that ends the constant takes no part in the
        // match.
        if (std::memcmp(e.DeviceName, kDisplayAdapterName, 16) == 0) {
            port->GroupOperatingChannel = kDisplayAdapterChannel;
            port->P2pFixedChannel = kDisplayAdapterChannel;
        } else {
            port->P2pGoChannelOverride = 0;
        }
    }
    // Applies on every path, so the fixed channel ends up equal to the group channel whichever
    // branch chose it.
    port->P2pFixedChannel = port->GroupOperatingChannel;
    port->P2pGoNegSeen = 1;
    // With status 1 and the channel privilege still held, the pending switch timer is stopped and
    // listening is resumed by command, without waiting for that timer.
    if (adapter->ChPrivilegeHeld.load() == 1 && parsed.Status == 1) {
        PlatformCancelTimer(&port->P2pListenStaSwitchTimer, nullptr);
        ZQEnqueueInternalCmd(adapter, port, P2P_CMD_RESUME_LISTEN, nullptr, 0);
    }
}

// Returning true means that the transmit status has been used up and the caller must not apply it
// to an OS request. Only the first waiting entry advances, so each status answers for one entry.
// It needs both the registry bit and a running group owner.
bool MlmeP2PTxDoneGoDiscoAck(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->P2pContext == nullptr) return false;
    P2pContext* ctx = adapter->P2pContext;
    if ((adapter->Registry.CertReg & kCertRegDiscoverability) == 0 ||
        (ctx->RoleFlags & P2P_ROLE_GO_RUNNING) == 0) {
        return false;
    }
    for (P2pGroupEntry& e : ctx->GroupTab) {
        if (e.State == kGoDiscoWaitAck) {
            e.State = kGoDiscoWaitAckSuccess;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- bookkeeping

namespace {

// Each tracked subtype has its own bit, so requests of different kinds can be pending together. A
// result of 0 means the subtype is not tracked, as with device discoverability.
uint32_t PendingBitOf(uint8_t subtype) {
    switch (subtype) {
        case P2P_GO_NEG_REQ: return 0x2;
        case P2P_GO_NEG_RSP: return 0x4;
        case P2P_GO_NEG_CONFIRM: return 0x8;
        case P2P_INVITE_REQ: return 0x10;
        case P2P_INVITE_RSP: return 0x20;
        case P2P_PROVISION_REQ: return 0x40;
        case P2P_PROVISION_RSP: return 0x80;
        default: return 0;
    }
}

}  // namespace

// Despite its name this changes state: it marks the frame's kind as pending in the port and hands
// back the id P2P_PA_STATUS_ID. Short frames, other action frames and untracked subtypes leave the
// word alone and give id 0.
void P2pMsAckRequiredCheck(AdapterContext*, PortContext* port, const uint8_t* frame,
                           uint32_t length, uint8_t* id) {
    if (id != nullptr) *id = 0;
    if (port == nullptr || frame == nullptr || length <= P2P_PA_SUBTYPE_OFFSET ||
        std::memcmp(frame + ACTION_CATEGORY_OFFSET, kWfaP2pHeader, 6) != 0) {
        return;
    }
    const uint32_t bit = PendingBitOf(frame[P2P_PA_SUBTYPE_OFFSET]);
    if (bit == 0) return;
    port->P2pPendingRequestWord |= bit;
    if (id != nullptr) *id = P2P_PA_STATUS_ID;
}

// Reports one finished send to the OS, and only for a device port. The pending word decides
// whether anything is still owed: with 0x12 pending, completing an invitation request (0x10)
// leaves 0x2, so the negotiation request is still open and P2pActionExchangeBusy stays true.
void P2pMsIndicateFrameSendComplete(AdapterContext* adapter, PortContext* port,
                                    const uint8_t* frame, uint32_t length, NDIS_STATUS status) {
    if (adapter == nullptr || port == nullptr || port->PortType != PORT_TYPE_P2P_DEVICE) return;
    // A provision discovery response without the OS's elements is exactly
    // the 32-byte fixed part: it completes like any other.
    if (frame == nullptr || length < P2P_PA_FIXED_LENGTH || port->P2pPendingRequestWord == 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: no send to complete (%u bytes, word 0x%x)",
                 port->PortNumber, length, port->P2pPendingRequestWord.load());
        return;
    }
    port->P2pFrameAwaitingStatus = 0;
    const uint8_t subtype = frame[P2P_PA_SUBTYPE_OFFSET];
    uint32_t bits = PendingBitOf(subtype);
    // A negotiation request can be recorded under either of two bits. Both are cleared together,
    // so one completion settles it.
    if (subtype == P2P_GO_NEG_REQ) bits |= P2P_PENDING_GO_NEG_TASK;
    if (bits == 0 || (port->P2pPendingRequestWord & bits) == 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "port %u: %s already completed", port->PortNumber,
                 decodeP2pPublicActionSignal(subtype));
        return;
    }
    // Cleared before the OS is told, so another completion for the same kind stops at the test
    // above.
    port->P2pPendingRequestWord &= ~bits;
    WdiEventIndicationP2PSendFrameComplete(adapter, port, frame, length, status);
    // Only a failure during a task, from P2PMS_STATE_START_PROGRESS to P2PMS_STATE_INVITATION,
    // returns the task state to idle. A success leaves it as it is.
    const uint32_t state = port->P2pTaskState;
    if (status != STATUS_SUCCESS && state >= P2PMS_STATE_START_PROGRESS &&
        state <= P2PMS_STATE_INVITATION) {
        port->P2pTaskState = P2PMS_STATE_IDLE;
    }
}

// The caller owns the copy. A null result stands for both an empty source and a failed allocation,
// so a caller that must tell them apart has to check the length itself.
void P2pMsAllocAndCopy(AdapterContext* adapter, const uint8_t* source, uint32_t length,
                       uint8_t** out) {
    if (out == nullptr) return;
    *out = nullptr;
    if (source == nullptr || length == 0) return;
    uint8_t* block = nullptr;
    if (ALLOC_MEM(adapter, &block, length, kAllocCopyTag) != STATUS_SUCCESS || block == nullptr) {
        return;
    }
    std::memcpy(block, source, length);
    *out = block;
}

// Pointer and length are cleared together, so a second call frees nothing. The length is handed to
// the free routine and must still belong to that block.
void P2pMsFreeBuffer(uint8_t** pointer, uint32_t* length) {
    if (pointer == nullptr || length == nullptr) return;
    if (*pointer != nullptr) FreeMemoryWithMetaData(*pointer, *length);
    *pointer = nullptr;
    *length = 0;
}

// Drops the stored frame without telling the OS. With the kind set to none, a completion that
// arrives later finds nothing in flight and does not touch the freed buffer.
void P2pMsFreeActionFrames(PortContext* port) {
    if (port == nullptr) return;
    PlatformCancelTimer(&port->P2pPublicActionFrameSendTaskTimer, nullptr);
    P2pMsFreeBuffer(&port->P2pMsgBuffer, &port->P2pMsgLength);
    port->P2pPendingRequest = nullptr;
    port->P2pInFlightKind = P2P_KIND_NONE;
}

// ---------------------------------------------------------------- received frames

namespace {

// WDI frame types of the subtypes the OS is told about.
uint32_t WdiFrameTypeOf(uint8_t subtype) {
    // The result runs from 1 to 7 without a gap while the subtypes skip 5 and 6, so the provision
    // request, subtype 7, becomes type 6. A result of 0 marks a subtype with no type here.
    switch (subtype) {
        case P2P_GO_NEG_REQ: return 1;
        case P2P_GO_NEG_RSP: return 2;
        case P2P_GO_NEG_CONFIRM: return 3;
        case P2P_INVITE_REQ: return 4;
        case P2P_INVITE_RSP: return 5;
        case P2P_PROVISION_REQ: return 6;
        case P2P_PROVISION_RSP: return 7;
        default: return 0;
    }
}

// A repeat of the frame last passed up from the same peer with the same
// subtype (the peer resends until it hears an acknowledgement) is
// dropped; other peers and other kinds keep their own numbers.
bool IsRepeat(PortContext* port, const uint8_t* peer, uint8_t subtype, uint16_t sequence) {
    // Only the last number is kept for each peer and subtype. If 100 arrives twice, the first
    // passes and the second is dropped; then 101 passes and replaces it.
    for (P2pRxSequence& s : port->P2pRxSeq) {
        if (s.Valid == 0 || s.Subtype != subtype || std::memcmp(s.Peer, peer, 6) != 0) continue;
        if (s.Sequence == sequence) return true;
        s.Sequence = sequence;
        return false;
    }
    // A new pair of peer and subtype takes the next slot in turn and overwrites whatever was
    // there. A pair pushed out this way is treated as new when it is next heard.
    P2pRxSequence& slot = port->P2pRxSeq[port->P2pRxSeqNext % P2P_RX_SEQ_SLOTS];
    port->P2pRxSeqNext = static_cast<uint8_t>((port->P2pRxSeqNext + 1) % P2P_RX_SEQ_SLOTS);
    slot.Valid = 1;
    std::memcpy(slot.Peer, peer, 6);
    slot.Subtype = subtype;
    slot.Sequence = sequence;
    return false;
}

// Common last step for frames passed up. The subtype must match what the caller expects, and a
// frame with nothing after its fixed part is still accepted.
void IndicateFrame(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                   uint32_t length, uint8_t subtype) {
    if (adapter == nullptr || port == nullptr || frame == nullptr ||
        length < P2P_PA_FIXED_LENGTH || frame[P2P_PA_SUBTYPE_OFFSET] != subtype) {
        return;
    }
    // The field is little-endian and its low four bits are the fragment number, so bytes 0x50 0x12
    // give 0x1250 and, shifted, sequence 0x125.
    const uint16_t sequence = static_cast<uint16_t>((frame[22] | (frame[23] << 8)) >> 4);
    if (IsRepeat(port, frame + 10, subtype, sequence)) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "port %u: repeated %s (sequence %u) dropped",
                 port->PortNumber, decodeP2pPublicActionSignal(subtype), sequence);
        return;
    }
    P2pIncomingFrameInfo info;
    info.FrameType = WdiFrameTypeOf(subtype);
    std::memcpy(info.PeerAddress, frame + 10, 6);
    info.DialogToken = frame[P2P_PA_TOKEN_OFFSET];
    WdiGeneratorP2PIncomingActionFrame(adapter, port, info, frame + P2P_PA_FIXED_LENGTH,
                                       length - P2P_PA_FIXED_LENGTH);
}

// A frame with only the fixed part yields the attribute record's initial values, since the parser
// is not called.
P2pParsedAttributes ParseAttributes(AdapterContext* adapter, const uint8_t* frame,
                                    uint32_t length) {
    P2pParsedAttributes parsed;
    if (length > P2P_PA_FIXED_LENGTH) {
        P2pParseSubElmt(adapter,
                        std::span<const uint8_t>(frame + P2P_PA_FIXED_LENGTH,
                                                 length - P2P_PA_FIXED_LENGTH),
                        0, &parsed);
    }
    return parsed;
}

}  // namespace

// Dispatch sends negotiation requests and responses straight to their own receivers, so from there
// this handles the remaining subtypes. Calling it directly with a negotiation frame skips the
// group-channel update.
void P2pMsIndicatePublicActionFrameRecv(AdapterContext* adapter, PortContext* port,
                                        const uint8_t* frame, uint32_t length) {
    if (frame == nullptr || length <= P2P_PA_SUBTYPE_OFFSET) return;
    switch (frame[P2P_PA_SUBTYPE_OFFSET]) {
        case P2P_GO_NEG_REQ: P2pMsIndicateWdiGONegoReqRecv(adapter, port, frame, length); return;
        case P2P_GO_NEG_RSP: P2pMsIndicateWdiGONegoRspRecv(adapter, port, frame, length); return;
        case P2P_GO_NEG_CONFIRM:
            P2pMsIndicateWdiGONegoConfirmRecv(adapter, port, frame, length);
            return;
        case P2P_INVITE_REQ: P2pMsIndicateWdiInviteReqRecv(adapter, port, frame, length); return;
        case P2P_INVITE_RSP: P2pMsIndicateWdiInviteRspRecv(adapter, port, frame, length); return;
        case P2P_PROVISION_REQ:
            P2pMsIndicateWdiProvDiscoReqRecv(adapter, port, frame, length);
            return;
        case P2P_PROVISION_RSP:
            P2pMsIndicateWdiProvDiscoRspRecv(adapter, port, frame, length);
            return;
        default:
            DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "public action subtype %u not passed up",
                     frame[P2P_PA_SUBTYPE_OFFSET]);
            return;
    }
}

void P2pMsIndicateWdiGONegoReqRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length) {
    IndicateFrame(adapter, port, frame, length, P2P_GO_NEG_REQ);
}
void P2pMsIndicateWdiGONegoRspRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length) {
    IndicateFrame(adapter, port, frame, length, P2P_GO_NEG_RSP);
}
void P2pMsIndicateWdiGONegoConfirmRecv(AdapterContext* adapter, PortContext* port,
                                       const uint8_t* frame, uint32_t length) {
    IndicateFrame(adapter, port, frame, length, P2P_GO_NEG_CONFIRM);
}
void P2pMsIndicateWdiInviteReqRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length) {
    IndicateFrame(adapter, port, frame, length, P2P_INVITE_REQ);
}
// Does more than pass the frame up: the responder joins the paired list with the bands from its
// channel list. This happens before the repeat filter, so a repeated response refreshes the entry
// although the OS is not told again.
void P2pMsIndicateWdiInviteRspRecv(AdapterContext* adapter, PortContext* port,
                                   const uint8_t* frame, uint32_t length) {
    if (adapter == nullptr || port == nullptr || frame == nullptr ||
        length < P2P_PA_FIXED_LENGTH) {
        return;
    }
    const P2pParsedAttributes parsed = ParseAttributes(adapter, frame, length);
    P2pMsAddToPairedList(port, frame + 10, parsed.ChannelList);
    // If the privilege is held on some channel other than the listen channel, it is given up
    // before the OS hears of the response.
    if (adapter->ChPrivilegeHeld.load() == 1 &&
        adapter->ChPrivilegeChannel != port->ListenChannel) {
        P2pMsRestoreChannel(adapter, port);
    }
    IndicateFrame(adapter, port, frame, length, P2P_INVITE_RSP);
}
void P2pMsIndicateWdiProvDiscoReqRecv(AdapterContext* adapter, PortContext* port,
                                      const uint8_t* frame, uint32_t length) {
    IndicateFrame(adapter, port, frame, length, P2P_PROVISION_REQ);
}
void P2pMsIndicateWdiProvDiscoRspRecv(AdapterContext* adapter, PortContext* port,
                                      const uint8_t* frame, uint32_t length) {
    IndicateFrame(adapter, port, frame, length, P2P_PROVISION_RSP);
}

// Acts only when the registry enables it. The group entry found is used just for the trace, and
// only the fixed part of the request is stored, without its attributes.
void P2pMsIndicateDevDisReqAction(AdapterContext* adapter, PortContext* port,
                                  const uint8_t* frame, uint32_t length) {
    if (adapter == nullptr || port == nullptr || frame == nullptr ||
        length < P2P_PA_FIXED_LENGTH) {
        return;
    }
    if ((adapter->Registry.CertReg & kCertRegDiscoverability) == 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "device discoverability request ignored");
        return;
    }
    const P2pParsedAttributes parsed = ParseAttributes(adapter, frame, length);
    const uint8_t client = P2pGroupTabSearch(adapter, parsed.DeviceAddr);
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "device discoverability request for group entry %u", client);
    std::memcpy(port->P2pDevDiscRequest, frame, P2P_PA_FIXED_LENGTH);
}

// Accepts an answer only from a group entry that is waiting for one, so unexpected responses
// change nothing. The entry returns to the discovery state whatever the answer says; only status 0
// goes on to start a connection.
void P2pMsIndicateDevDisRspAction(AdapterContext* adapter, PortContext* port,
                                  const uint8_t* frame, uint32_t length) {
    if (adapter == nullptr || port == nullptr || frame == nullptr ||
        length < P2P_PA_FIXED_LENGTH ||
        (adapter->Registry.CertReg & kCertRegDiscoverability) == 0) {
        return;
    }
    P2pContext* ctx = adapter->P2pContext;
    const uint8_t index = P2pGroupTabSearch(adapter, frame + 10);
    if (index >= P2P_GROUP_TAB_SIZE || ctx->GroupTab[index].State != P2PSTATE_GO_DISCO_COMMAND) {
        return;
    }
    ctx->GroupTab[index].State = P2PSTATE_DISCOVERY_GO;
    const P2pParsedAttributes parsed = ParseAttributes(adapter, frame, length);
    if (parsed.Status != 0) return;
    // Walks from the highest index down to 0 and promotes a single entry. If entries 1 and 3 both
    // wait, entry 3 is moved to connect and entry 1 stays.
    for (uint32_t i = P2P_GROUP_TAB_SIZE; i-- > 0;) {
        if (ctx->GroupTab[i].State == kClientDiscoCommand) {
            ctx->GroupTab[i].State = kConnectCommand;
            DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group entry %u: connect after discoverability", i);
            return;
        }
    }
}

// ---------------------------------------------------------------- paired devices

void P2pMsUpdateSupportedBand(PortContext* port, uint8_t index, const uint8_t* channelList) {
    // Rebuilds the flags from nothing, so bands the peer no longer lists disappear. Channels below
    // 15 set 0x1 and the others 0x2; zeros are skipped and do not end the list, so 6, 0, 36 gives
    // 0x3. A null list leaves no band set.
    if (port == nullptr || index >= P2P_PAIRED_DEVICE_MAX) return;
    P2pPairedDevice& e = port->PairedDeviceList.Entries[index];
    e.BandFlags = 0;
    if (channelList == nullptr) return;
    for (uint32_t i = 0; i < P2P_CHANNEL_LIST_MAX; ++i) {
        if (channelList[i] == 0) continue;
        e.BandFlags |= channelList[i] < 15 ? 0x1 : 0x2;
    }
}

// P2P_PAIRED_DEVICE_MAX means not found, so callers must compare the result with it before using
// it as an index.
uint8_t P2pMsGetEntryIdx(const PortContext* port, const uint8_t* peer) {
    if (port == nullptr || peer == nullptr) return P2P_PAIRED_DEVICE_MAX;
    const P2pPairedDeviceList& list = port->PairedDeviceList;
    const uint32_t count = std::min<uint32_t>(list.Count, P2P_PAIRED_DEVICE_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        if (std::memcmp(list.Entries[i].Address, peer, 6) == 0) return static_cast<uint8_t>(i);
    }
    return P2P_PAIRED_DEVICE_MAX;
}

// A known peer only has its bands refreshed, so an address does not appear twice. When the list is
// full a new peer is left out and no older one is replaced.
void P2pMsAddToPairedList(PortContext* port, const uint8_t* peer, const uint8_t* channelList) {
    if (port == nullptr || peer == nullptr) return;
    const uint8_t index = P2pMsGetEntryIdx(port, peer);
    if (index < P2P_PAIRED_DEVICE_MAX) {
        P2pMsUpdateSupportedBand(port, index, channelList);
        return;
    }
    P2pPairedDeviceList& list = port->PairedDeviceList;
    if (list.Count >= P2P_PAIRED_DEVICE_MAX) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "paired list full: peer not added");
        return;
    }
    std::memcpy(list.Entries[list.Count].Address, peer, 6);
    // The new entry's index is the count before it is raised. This works because the band update
    // checks the index against the capacity, not against the count.
    P2pMsUpdateSupportedBand(port, list.Count, channelList);
    list.Count++;
    P2pMsDumpPairedList(port);
}

// Moves a channel to a band the paired device supports: channel 6 stays if flag 0x1 is set and
// otherwise becomes 36, while channel 44 stays with flag 0x2 and otherwise becomes 11. Channel 0
// or an index out of range returns the channel unchanged.
uint8_t P2pMsChkUpdateOpChannel(const PortContext* port, uint8_t index, uint8_t channel) {
    if (channel == 0 || port == nullptr || index >= P2P_PAIRED_DEVICE_MAX) return channel;
    const uint8_t flags = port->PairedDeviceList.Entries[index].BandFlags;
    if (channel < 15) return (flags & 0x1) != 0 ? channel : 36;
    return (flags & 0x2) != 0 ? channel : 11;
}

void P2pMsDumpPairedList(const PortContext* port) {
    if (port == nullptr) return;
    const P2pPairedDeviceList& list = port->PairedDeviceList;
    for (uint32_t i = 0; i < std::min<uint32_t>(list.Count, P2P_PAIRED_DEVICE_MAX); ++i) {
        const uint8_t* a = list.Entries[i].Address;
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "paired %u: %02x:%02x:%02x:%02x:%02x:%02x bands 0x%x", i,
                 a[0], a[1], a[2], a[3], a[4], a[5], list.Entries[i].BandFlags);
    }
}

// Gives up the channel privilege, then puts the device port back into a listen phase if its
// discovery state is 1. The privilege is read again after the abort, so listening starts here only
// once it has really been released.
void P2pMsRestoreChannel(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (adapter->ChPrivilegeHeld.load() == 1) ZqCmdChPrivilageAbort(adapter, port);
    PortContext* device = adapter->P2pContext != nullptr ? adapter->P2pContext->DevicePort : nullptr;
    if (device == nullptr) return;
    if (device->P2pDiscoveryState == 1 && adapter->ChPrivilegeHeld.load() == 0) {
        MlmeSyncP2pSetListenState(adapter, device, P2P_LISTEN_PHASE_MS, 1);
    }
}

// The port must not be null. The two values are read one after the other, not as one snapshot, so
// the answer describes the moment of the call and may change right after it.
bool P2pActionExchangeBusy(const PortContext* port) {
    return port->P2pFrameAwaitingStatus.load() != 0 || port->P2pPendingRequestWord.load() != 0;
}

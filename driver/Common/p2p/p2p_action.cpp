#include "driver/Common/p2p/p2p_action.h"

#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/p2p/p2p_action_rx.h"
#include "driver/Common/p2p/p2p_action_tx.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator.h"

namespace {

constexpr uint32_t kCallerActionSend = 0xAF0001;
constexpr uint8_t kCategoryUnprotectedS1g = TWT_CATEGORY_S1G;

bool IsP2pPort(const PortContext* port) {
    return port->PortType == PORT_TYPE_P2P_DEVICE || port->PortType == PORT_TYPE_P2P_GO ||
           port->PortType == PORT_TYPE_P2P_CLIENT;
}

// The message's port; a missing adapter, message or port is traced.
PortContext* PortOf(AdapterContext* adapter, MlmeQueueElement* element, const char* who) {
    if (adapter == nullptr || element == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: no adapter or message", who);
        return nullptr;
    }
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: no port", who);
    return port;
}

// The OS's send task ends; the indication guard lets only the first
// completion of the pending task through.
void CompleteSend(AdapterContext* adapter, PortContext* port, NDIS_STATUS status) {
    WdiEventIndicationSendActionComplete(adapter, port, port->ActionRequestFrame, status);
}

// Hands the frame (an MLME pool block, taken over) to the firmware with
// the token its transmit-done will carry.
void TransmitOsFrame(AdapterContext* adapter, PortContext* port, uint8_t* block,
                     uint32_t length) {
    const uint8_t token =
        IsP2pPort(port) ? ACTION_TX_TOKEN_P2P : NdisWdiGetCurrentActionDialogToken(port);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "action frame of %u bytes sent on port %u, token %u", length,
             port->PortNumber, token);
    NdisCommonHifMiniportMMRequest(adapter, block, length, token);
}

void ArmActionTimer(AdapterContext* adapter, PortContext* port, uint32_t ms, const char* who);

// Multi-channel operation with the radio on the other link's channel: the
// frame waits in the port for at most the channel wait. True when it waits
// (or an abort already took it); false when the radio is here and the
// caller sends it now. The frame is parked before presence is read, and the
// presence report reads the parked frame after it marked the port present,
// so a report between the two is never missed.
bool ParkForChannel(AdapterContext* adapter, PortContext* port, uint8_t* block, uint32_t length) {
    port->ActionPresenceLength = length;
    port->ActionPresenceFrame.store(block);
    if (MultiChannelPortPresent(port)) {
        return port->ActionPresenceFrame.exchange(nullptr) == nullptr;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "action frame of port %u waits for its channel",
             port->PortNumber);
    ArmActionTimer(adapter, port, ACTION_CHANNEL_WAIT_MS, __func__);
    return true;
}

// The parked frame goes out (the radio came back, or the wait is over), and
// the send time-out starts with it. False when none was parked.
bool SendParkedFrame(AdapterContext* adapter, PortContext* port, bool present) {
    uint8_t* block = port->ActionPresenceFrame.exchange(nullptr);
    if (block == nullptr) return false;
    if (!present) {
        DBGPRINT(DBG_MLME, DBG_LVL_INFO,
                 "action frame of port %u: no channel within %u ms, sent all the same",
                 port->PortNumber, ACTION_CHANNEL_WAIT_MS);
    }
    ArmActionTimer(adapter, port, port->ActionSendTimeoutMs, __func__);
    TransmitOsFrame(adapter, port, block, port->ActionPresenceLength);
    return true;
}

// Message 15 in Idle: the OS's frame goes out with the token its
// transmit-done will carry; the machine moves on to Sent also when no
// buffer was free, so that the time-out ends the task. While the radio is
// shared and away from the port's channel, the frame first waits for it
// (at most 500 ms) without holding the MLME thread.
void SendOsFrame(AdapterContext* adapter, PortContext* port, const MlmeQueueElement* element) {
    // The answer the port now waits for carries the frame's own token.
    if (element->BodyLength > ACTION_TOKEN_OFFSET) {
        port->ExpectedActionDialogToken.store(element->Body[ACTION_TOKEN_OFFSET]);
    }
    // Sent (and its timer) first: the transmit-done may come back before
    // the send call returns, and only a machine in Sent takes it.
    FsmStateTransition(adapter, &port->ActionMachine, ACTION_STATE_SENT);
    uint8_t* block = nullptr;
    if (element->BodyLength >= MGMT_HEADER_LENGTH && element->BodyLength <= MAX_MLME_MSG_LEN &&
        MlmeAllocateMemoryEx(adapter, kCallerActionSend, &block) == STATUS_SUCCESS &&
        block != nullptr) {
        std::memcpy(block, element->Body, element->BodyLength);
        if (adapter->MccActive.load() == 0 ||
            !ParkForChannel(adapter, port, block, element->BodyLength)) {
            TransmitOsFrame(adapter, port, block, element->BodyLength);
        }
    }
    port->ActionFrameInFlight.store(0);
}

void ArmActionTimer(AdapterContext* adapter, PortContext* port, uint32_t ms, const char* who) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: no adapter or port", who);
        return;
    }
    PlatformCancelTimer(&port->ActionFrameTimer, nullptr);
    PlatformArmTimer(port, &port->ActionFrameTimer, ms);
}

void CancelActionTimer(AdapterContext* adapter, PortContext* port, const char* who) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "%s: no adapter or port", who);
        return;
    }
    PlatformCancelTimer(&port->ActionFrameTimer, nullptr);
}

}  // namespace

uint32_t GetPortActionFrameTxState(const PortContext* port) {
    return port != nullptr ? port->ActionMachine.CurrState.load() : 0;
}

bool ActionFrameIsAnswer(const PortContext* port, const MlmeQueueElement* element) {
    if (port == nullptr || element == nullptr || element->BodyLength <= ACTION_TOKEN_OFFSET) {
        return false;
    }
    return std::memcmp(element->Body + 10, port->ActionPeer, 6) == 0 &&
           element->Body[ACTION_TOKEN_OFFSET] == port->ActionDialogTokenSent;
}

uint32_t ActionFrameWdiBand(AdapterContext* adapter, const MlmeQueueElement* element) {
    return InternalBandToWdi(adapter, element->RecvBand);
}

void ActionIndicateToOs(AdapterContext* adapter, PortContext* port,
                        const MlmeQueueElement* element) {
    WdiGeneratorIncomingActionFrame(adapter, port, element->RecvChannel,
                                    ActionFrameWdiBand(adapter, element), element->Body,
                                    element->BodyLength);
}

void ActionIdleHandler(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element, __func__);
    if (port == nullptr) return;
    switch (element->MsgId) {
        case ACTION_MSG_SPECTRUM:
            PeerSpectrumAction(adapter, element);
            return;
        case ACTION_MSG_PUBLIC:
            if (IsP2pPort(port)) {
                PeerPublicAction(adapter, element);
            } else if (element->BodyLength > ACTION_CODE_OFFSET &&
                       element->Body[ACTION_CODE_OFFSET] == PUBLIC_ACTION_FILS_DISCOVERY) {
                PeerFILSDiscAction(adapter, element);
            } else {
                ActionIndicateToOs(adapter, port, element);
            }
            return;
        case ACTION_MSG_RADIO_MEASUREMENT:
            PeerRMAction(adapter, element);
            return;
        case ACTION_MSG_WNM:
        case ACTION_MSG_UNPROTECTED_WNM:
            PeerWNMAction(adapter, element);
            return;
        case ACTION_MSG_OTHER:
            // Unprotected S1G frames carry target wake time; nothing else of
            // this bucket is taken.
            if (element->BodyLength > ACTION_CATEGORY_OFFSET &&
                element->Body[ACTION_CATEGORY_OFFSET] == kCategoryUnprotectedS1g) {
                twtProcessS1GAction(adapter, element->PortIndex,
                                    {element->Body, element->BodyLength});
            }
            return;
        case ACTION_MSG_P2P_SEND:
            ZQEnqueueInternalCmd(adapter, port, P2P_CMD_PUBLIC_ACTION_SEND, element->Body,
                                 element->BodyLength);
            return;
        case ACTION_MSG_SEND:
            SendOsFrame(adapter, port, element);
            return;
        case ACTION_MSG_OPERATING_MODE:
            MlmeVhtOperatingModeNotificationAction(adapter, element);
            return;
        case ACTION_MSG_MBO_NOTIFICATION:
            MlmeMboWNMNotificationRequestAction(adapter, element);
            return;
        default:
            // The block-ack table's own requests share the message numbers
            // of categories 8 and 9.
            if (MlmeBaActionRequest(adapter, port, element)) return;
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "action machine idle: unknown message %u dropped",
                     element->MsgId);
            return;
    }
}

void ActionSentHandler(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element, __func__);
    if (port == nullptr) return;
    switch (element->MsgId) {
        case ACTION_MSG_CHANNEL_PRESENT:
            SendParkedFrame(adapter, port, true);
            return;
        case ACTION_MSG_CHANNEL_WAIT_ABORTED:
            // The OS took the frame back before it went out: its abort has
            // ended the task, nothing more is sent or completed.
            if (port->ActionPresenceFrame.load() == nullptr) {
                FsmStateTransition(adapter, &port->ActionMachine, ACTION_STATE_IDLE);
            }
            return;
        case ACTION_MSG_TIMEOUT:
            // The end of the channel wait: the frame goes out all the same.
            if (SendParkedFrame(adapter, port, false)) return;
            DBGPRINT(DBG_MLME, DBG_LVL_INFO, "action frame on port %u: no transmit-done in time",
                     port->PortNumber);
            CompleteSend(adapter, port, STATUS_UNSUCCESSFUL);
            FsmStateTransition(adapter, &port->ActionMachine, ACTION_STATE_IDLE);
            return;
        case ACTION_MSG_TX_DONE:
            CompleteSend(adapter, port, STATUS_SUCCESS);
            FsmStateTransition(adapter, &port->ActionMachine,
                               port->ActionRequestFrame != 0 ? ACTION_STATE_WAIT_RESPONSE
                                                             : ACTION_STATE_IDLE);
            return;
        case ACTION_MSG_UNEXPECTED:
            ActionIndicateToOs(adapter, port, element);
            return;
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "action machine sent: message %u dropped",
                     element->MsgId);
            return;
    }
}

void ActionWaitResponseHandler(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element, __func__);
    if (port == nullptr) return;
    switch (element->MsgId) {
        case ACTION_MSG_PUBLIC:
            ActionIndicateToOs(adapter, port, element);
            // Only the destination's answer with the request's token ends
            // the wait: anyone can send a public action frame.
            if (ActionFrameIsAnswer(port, element)) {
                MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_TIMEOUT, 0, 0,
                            nullptr);
            } else {
                DBGPRINT(DBG_MLME, DBG_LVL_TRACE,
                         "public action frame of another peer or token: still waiting");
            }
            return;
        case ACTION_MSG_RADIO_MEASUREMENT:
            if (PeerRMAction(adapter, element) == 1) {
                FsmStateTransition(adapter, &port->ActionMachine, ACTION_STATE_IDLE);
            }
            return;
        case ACTION_MSG_TIMEOUT:
            CompleteSend(adapter, port, STATUS_UNSUCCESSFUL);
            // The exchange is over: channel time taken for it goes back.
            if (adapter->ChPrivilegeHeld.load() == 1) {
                PlatformCancelTimer(&port->ChannelSwitchTimer, nullptr);
                ZqCmdChPrivilageAbort(adapter, port);
            }
            FsmStateTransition(adapter, &port->ActionMachine, ACTION_STATE_IDLE);
            return;
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "action machine waiting: message %u dropped",
                     element->MsgId);
            return;
    }
}

void ActionSentEntry(AdapterContext* adapter, PortContext* port) {
    ArmActionTimer(adapter, port, port != nullptr ? port->ActionSendTimeoutMs : 0, __func__);
}
void ActionSentExit(AdapterContext* adapter, PortContext* port) {
    CancelActionTimer(adapter, port, __func__);
}
void ActionWaitResponseEntry(AdapterContext* adapter, PortContext* port) {
    ArmActionTimer(adapter, port, port != nullptr ? port->ActionResponseTimeoutMs : 0, __func__);
}
void ActionWaitResponseExit(AdapterContext* adapter, PortContext* port) {
    CancelActionTimer(adapter, port, __func__);
}

void ActionFrameTimeoutCallback(void*, PortContext* port, PlatformTimer*, void*) {
    if (port == nullptr || port->Adapter == nullptr || AdapterStopping(port->Adapter)) return;
    MlmeEnqueue(port->Adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_TIMEOUT, 0, 0, nullptr);
}

bool ActionSendStoredFrame(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return false;
    uint8_t* frame = port->ActionStoredFrame.exchange(nullptr);
    if (frame == nullptr) return false;
    port->ActionFrameInFlight.store(0);
    if (!MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_SEND,
                     port->ActionStoredLength, 0, frame)) {
        // The machine never sees it: the OS hears of the failure now.
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "held action frame of port %u not posted",
                 port->PortNumber);
        CompleteSend(adapter, port, STATUS_UNSUCCESSFUL);
    }
    MlmeFreeMemory(adapter, frame);
    return true;
}

bool ActionDropStoredFrame(AdapterContext* adapter, PortContext* port, bool failTask) {
    if (adapter == nullptr || port == nullptr) return false;
    uint8_t* frame = port->ActionStoredFrame.exchange(nullptr);
    if (frame == nullptr) return false;
    MlmeFreeMemory(adapter, frame);
    port->ActionFrameInFlight.store(0);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "held action frame of port %u dropped: no channel grant",
             port->PortNumber);
    if (failTask) CompleteSend(adapter, port, STATUS_UNSUCCESSFUL);
    return true;
}

void ActionChannelPresent(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || port->ActionPresenceFrame.load() == nullptr) {
        return;
    }
    MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_CHANNEL_PRESENT, 0, 0, nullptr);
}

bool ActionDropPresenceFrame(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return false;
    uint8_t* frame = port->ActionPresenceFrame.exchange(nullptr);
    if (frame == nullptr) return false;
    MlmeFreeMemory(adapter, frame);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "action frame of port %u taken back while it waited",
             port->PortNumber);
    return true;
}

const ActionFsmRow kActionFsmRows[ACTION_FSM_ROW_COUNT] = {
    {ACTION_STATE_IDLE, nullptr, ActionIdleHandler, nullptr},
    {ACTION_STATE_SENT, ActionSentEntry, ActionSentHandler, ActionSentExit},
    {ACTION_STATE_WAIT_RESPONSE, ActionWaitResponseEntry, ActionWaitResponseHandler,
     ActionWaitResponseExit},
};

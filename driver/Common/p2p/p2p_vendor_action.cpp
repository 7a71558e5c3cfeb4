/*
 * Two kinds of handler share this machine and read their queue element differently. Those for
 * received frames see the whole frame, 24-byte MAC header included, and keep what they learn on
 * the port or in its presence copies, one per WLAN index. Those that send get a seven-byte body of
 * index and address, build the frame in an MLME memory block and pass it to the HIF. The two meet
 * in a presence request: its fields are stored in the sender's copy, a message is posted back to
 * the machine, and the response is later built from that copy.
 */
#include "driver/Common/p2p/p2p_vendor_action.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kCategoryVendor = 127;
constexpr uint8_t kGasInitialReq = 10;
constexpr uint8_t kGasInitialRsp = 11;
constexpr uint8_t kGasComebackReq = 12;
constexpr uint8_t kGasComebackRsp = 13;
// Header, category, action and token fill bytes 0 to 26; the query starts at 27 and its last byte,
// the transaction number, is at 46.
constexpr uint32_t kGasInitialReqLength = 47;
// The response's service TLV ends with its status byte (a TLV of length
// 3): without it readers of the frame find the TLV cut short.
constexpr uint32_t kGasInitialRspLength = 52;
constexpr uint32_t kGasComebackLength = 27;
constexpr uint32_t kCallerVendor = 0x6404;
// The notice handler refuses this index and those above it before it picks a presence copy.
constexpr uint8_t kNoWlanIndex = 20;
// Vendor action layout: category, OUI and type, subtype, token, elements.
constexpr uint32_t kVaSubtypeAt = 29;
constexpr uint32_t kVaTokenAt = 30;
constexpr uint32_t kVaElementsAt = 31;
// Half of the interval below: 50 time units of 1024 us out of 100.
constexpr uint32_t kPresenceDurationUs = 51200;
constexpr uint32_t kPresenceIntervalUs = 102400;

// A null adapter or element gives a null port, so testing the port also covers those two.
PortContext* PortOf(AdapterContext* adapter, const MlmeQueueElement* element) {
    return adapter != nullptr && element != nullptr ? MlmePortOf(adapter, element) : nullptr;
}

// Reads back what P2pActionPost packs: the index in byte 0, the address in bytes 1 to 6. A body
// under seven bytes is refused and leaves the output untouched. The element must not be null,
// which callers that test PortOf's result first have already ruled out.
bool BodyOf(const MlmeQueueElement* element, P2pActionMsgBody* body) {
    if (element->BodyLength < sizeof(P2pActionMsgBody)) return false;
    body->Index = element->Body[0];
    std::memcpy(body->Addr, element->Body + 1, 6);
    return true;
}

// The caller owns the block it gets: it must either pass it to the HIF or free it when the frame
// did not fit. Null means that nothing can be sent, and the warning is already logged.
uint8_t* Block(AdapterContext* adapter, const char* what) {
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerVendor, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_WARN, "%s: no buffer, nothing sent", what);
        return nullptr;
    }
    return block;
}

// One GAS frame to the message's peer; address 3 is the peer for the
// initial request, the port's own address otherwise.
void SendGas(AdapterContext* adapter, MlmeQueueElement* element, uint8_t action) {
    PortContext* port = PortOf(adapter, element);
    P2pActionMsgBody body;
    if (port == nullptr || !BodyOf(element, &body)) return;
    uint8_t* block = Block(adapter, "GAS frame");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), body.Addr,
                        action == kGasInitialReq ? body.Addr : port->MacAddress);
    ByteWriter w(frame);
    w.U8(24, kCategoryPublic);
    w.U8(25, action);
    w.U8(26, port->P2pGasDialogToken);
    uint32_t length = kGasComebackLength;
    // The ANQP query or response: one vendor-specific element asking for
    // (or answering with) every service protocol.
    const auto anqp = [&](uint32_t at, uint8_t transaction, bool response) {
        const uint8_t adv[4] = {0x6C, 0x02, 0x00, 0x00};
        const uint16_t tlv = response ? 3 : 2;
        w.Bytes(at, adv);
        // Counts what follows this field: 12 fixed bytes and the TLV. The inner length two fields
        // on leaves out the identifier and itself, hence 8. A request at 27 gets 14 and 10 and
        // ends at byte 46; a response at 31 gets 15 and 11 and ends at byte 51, the status.
        w.U16(at + 4, static_cast<uint16_t>(12 + tlv));
        w.U16(at + 6, 0xDDDD);
        w.U16(at + 8, static_cast<uint16_t>(8 + tlv));
        w.Bytes(at + 10, std::span<const uint8_t>(P2P_OUI, 4));
        w.U16(at + 14, 1);  // service update indicator
        w.U16(at + 16, tlv);
        w.U8(at + 18, 0);   // every service protocol
        w.U8(at + 19, transaction);
        if (response) w.U8(at + 20, 0);  // success
    };
    if (action == kGasInitialReq) {
        // A request takes a new transaction number; the response branch sends the current one
        // unchanged.
        anqp(27, ++port->P2pServiceTransactionId, false);
        length = kGasInitialReqLength;
        // Only this peer's answer with this token is taken.
        port->P2pGasAwaiting = 1;
        // Peer and token are recorded before the frame is handed over, so the expectation is in
        // place before an answer can come.
        std::memcpy(port->P2pGasAwaitPeer, body.Addr, 6);
        port->P2pGasAwaitToken = port->P2pGasDialogToken;
    } else if (action == kGasInitialRsp) {
        w.U16(27, 0);  // status
        w.U16(29, 0);  // comeback delay
        anqp(31, port->P2pServiceTransactionId, true);
        length = kGasInitialRspLength;
    }
    if (!w.Ok()) {
        MlmeFreeMemory(adapter, block);
        return;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "GAS frame %u sent, %u bytes", action, length);
    NdisCommonHifMiniportMMRequest(adapter, block, length, 0);
}

// Null for an index beyond the copies. The index comes from a queue element, so callers must test
// the result before using it.
P2pPresenceCopy* PresenceOf(PortContext* port, uint8_t wlanIndex) {
    return wlanIndex < P2P_PRESENCE_PEERS ? &port->P2pPresence[wlanIndex] : nullptr;
}

// The sender's peer entry: by the WLAN index the receive path found, else
// by its address.
MacTableEntry* SenderOf(AdapterContext* adapter, PortContext* port,
                        const MlmeQueueElement* element) {
    MacTableEntry* peer = MlmeSyncMacTabMatchedWlanIdx(port, element->SenderWlanIndex);
    // The sender's address is bytes 10 to 15 of the MAC header, so the fallback needs at least 16
    // bytes.
    if (peer == nullptr && element->BodyLength >= 16) {
        peer = MacTableLookup(adapter, port, element->Body + 10);
    }
    return peer;
}

}  // namespace

// The position is the message number, so a handler inserted or moved here shifts the ones after
// it: P2pActionPresReqAction, for example, has to stay at position 5.
const StateMachineFunc kP2pActionFuncs[P2P_ACTION_MSG_COUNT] = {
    P2pActionPeerNoaAction,      P2pActionPeerPresReqAction,   P2pActionPeerPresRspAction,
    P2pActionPeerGoDiscoReqAction, P2pActionAnswerWaitTimeoutAction, P2pActionPresReqAction,
    P2pActionPresRspAction,      P2pActionGoDiscoReqAction,    P2pActionGasInitialReqAction,
    P2pActionGasInitialRspAction, P2pActionGasComebackReqAction, P2pActionGasComebackRspAction,
};

// False for a null argument, otherwise the queue's own answer.
bool P2pActionPost(AdapterContext* adapter, PortContext* port, uint32_t msg, uint8_t index,
                   const uint8_t* address) {
    if (adapter == nullptr || port == nullptr || address == nullptr) return false;
    uint8_t body[sizeof(P2pActionMsgBody)] = {index};
    std::memcpy(body + 1, address, 6);
    return MlmeEnqueue(adapter, port, P2P_ACTION_STATE_MACHINE, msg, sizeof body, 0, body);
}

// The address argument is ignored: the request goes to the device address held in the group entry.
// The caller's port serves only while no device port is set.
void P2pActionSdRequest(AdapterContext* adapter, PortContext* port, uint8_t index,
                        const uint8_t*) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || index >= P2P_GROUP_TAB_SIZE) return;
    PortContext* device = adapter->P2pContext->DevicePort;
    if (device == nullptr) device = port;
    P2pActionPost(adapter, device, P2P_ACTION_MSG_SEND_GAS_INITIAL_REQ, index,
                  adapter->P2pContext->GroupTab[index].DeviceAddr);
}

void P2pSendActionFrame(AdapterContext* adapter, uint8_t subtype, uint8_t token,
                        std::span<const uint8_t> attributes, const MlmeQueueElement* message) {
    PortContext* port = PortOf(adapter, message);
    P2pActionMsgBody body;
    if (port == nullptr || !BodyOf(message, &body)) return;
    uint8_t* block = Block(adapter, "Wi-Fi Direct action frame");
    if (block == nullptr) return;
    const std::span<uint8_t> frame(block, MAX_MLME_MSG_LEN);
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), body.Addr, body.Addr);
    ByteWriter w(frame);
    w.U8(24, kCategoryVendor);
    w.Bytes(25, std::span<const uint8_t>(P2P_OUI, 4));
    w.U8(kVaSubtypeAt, subtype);
    w.U8(kVaTokenAt, subtype == P2P_VA_PRES_RSP ? token : port->P2pActionDialogToken);
    w.Bytes(kVaElementsAt, attributes);
    if (!w.Ok()) {
        MlmeFreeMemory(adapter, block);
        return;
    }
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "Wi-Fi Direct action %u sent", subtype);
    // The attributes start at byte 31, so the 24-byte element of a presence request makes a frame
    // of 55 bytes, exactly P2P_PRES_REQ_MIN_LENGTH.
    NdisCommonHifMiniportMMRequest(adapter, block,
                                   kVaElementsAt + static_cast<uint32_t>(attributes.size()), 0);
}

// Taken only while the port is an operating client and the sender is a known peer. The descriptors
// are not read; what is kept is the CTWindow/OppPS byte, which P2pActionPresRspAction later puts
// in its answers.
void P2pActionPeerNoaAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element);
    if (port == nullptr) return;
    const MacTableEntry* peer = SenderOf(adapter, port, element);
    const uint8_t index = peer != nullptr ? peer->WlanIndex : element->SenderWlanIndex;
    if (peer == nullptr || port->P2pConnectState != P2P_I_AM_CLIENT_OP || index >= kNoWlanIndex) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "notice of absence not taken");
        return;
    }
    // Set before the frame is parsed, so a repeated or malformed notice updates it too.
    port->P2pGoWlanIndex = index;
    P2pPresenceCopy& copy = port->P2pPresence[index];
    ByteReader r(std::span<const uint8_t>(element->Body, std::min<uint32_t>(element->BodyLength,
                                                                            MAX_MLME_MSG_LEN)));
    const uint8_t token = r.U8(kVaTokenAt);
    // A notice with the token of the last one taken is a repeat and is dropped. NoaSeen is needed
    // because a zeroed copy would otherwise make a first notice with token 0 look like a repeat.
    if (!r.Ok() || (copy.NoaSeen != 0 && token == copy.LastNoaToken)) return;
    // The Wi-Fi Direct element whose first attribute is the notice of
    // absence: index, CTWindow/OppPS and the descriptors.
    const auto head = r.Bytes(kVaElementsAt, 9);
    if (head.size() != 9 || head[0] != kEidVendorSpecific ||
        std::memcmp(head.data() + 2, P2P_OUI, 4) != 0 || head[6] != P2P_ATTR_NOA) {
        return;
    }
    const auto attr = r.Bytes(kVaElementsAt + 9, 2);
    if (attr.size() != 2) return;
    // The token is stored only once the element has proved valid, so a malformed notice does not
    // cause a good one with the same token to be dropped.
    copy.NoaSeen = 1;
    copy.LastNoaToken = token;
    port->P2pCtWindowOppPs = attr[1];
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "notice of absence %u from the group owner: CTWindow 0x%02x",
             attr[0], attr[1]);
}

// Stores the request in the sender's copy and leaves the answer to message 6, which finds the copy
// again by the same WLAN index.
void P2pActionPeerPresReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element);
    if (port == nullptr) return;
    MacTableEntry* peer = SenderOf(adapter, port, element);
    const uint8_t index = peer != nullptr ? peer->WlanIndex : element->SenderWlanIndex;
    P2pPresenceCopy* copy = PresenceOf(port, index);
    if (peer == nullptr || copy == nullptr) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "presence request from an unknown peer");
        return;
    }
    ByteReader r(std::span<const uint8_t>(element->Body, std::min<uint32_t>(element->BodyLength,
                                                                            MAX_MLME_MSG_LEN)));
    if (!r.Has(0, P2P_PRES_REQ_MIN_LENGTH)) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "presence request of %u bytes dropped",
                 element->BodyLength);
        return;
    }
    // The element starts at 31 and its attribute data at 40: index, CTWindow byte, then the
    // descriptor with count at 42, duration at 43, interval at 47 and start at 51, ending at byte
    // 54.
    copy->Count = r.U8(42);
    copy->Duration = r.U32(43);
    copy->Interval = r.U32(47);
    copy->Start = r.U32(51);
    copy->DialogToken = r.U8(kVaTokenAt);
    // Posted last, because the response is built from the copy and not from the message.
    P2pActionPost(adapter, port, P2P_ACTION_MSG_SEND_PRES_RSP, index, peer->Addr);
}

void P2pActionPeerPresRspAction(AdapterContext*, MlmeQueueElement* element) {
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "presence response of %u bytes", element->BodyLength);
}

void P2pActionPeerGoDiscoReqAction(AdapterContext*, MlmeQueueElement* element) {
    const uint32_t n = std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN);
    for (uint32_t at = 0; at < n; at += 9) {
        // Bytes past the end print as 0: with 10 bytes, the second line shows byte 9 and two
        // zeros.
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "GO discoverability request +%u: %02x %02x %02x", at,
                 element->Body[at], at + 1 < n ? element->Body[at + 1] : 0,
                 at + 2 < n ? element->Body[at + 2] : 0);
    }
}

// Asks the group owner for presence with one descriptor, and notes the same values on the port.
// Nothing is sent if the peer has left the MAC table since the message was posted.
void P2pActionPresReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element);
    P2pActionMsgBody body;
    if (port == nullptr || !BodyOf(element, &body)) return;
    P2pPresenceCopy* copy = PresenceOf(port, body.Index);
    if (copy == nullptr || MlmeSyncMacTabMatchedWlanIdx(port, body.Index) == nullptr) return;
    if (++copy->PresenceToken == 0) copy->PresenceToken = 1;
    ++copy->PresenceToken;
    // 22 is the OUI and type (4), the attribute header (3) and 15 bytes of data: index, CTWindow
    // byte, count and three 32-bit times. Placed at byte 31 of the frame, the count lands at 42,
    // where P2pActionPeerPresReqAction reads it.
    uint8_t ie[24] = {kEidVendorSpecific, 22};
    std::memcpy(ie + 2, P2P_OUI, 4);
    ie[6] = P2P_ATTR_NOA;
    ie[7] = 15;
    ie[8] = 0;
    ie[9] = copy->PresenceToken;
    ie[10] = 0;
    ie[11] = 1;
    ByteWriter w(ie);
    w.U32(12, kPresenceDurationUs);
    w.U32(16, kPresenceIntervalUs);
    w.U32(20, 0);
    port->P2pPresenceReqFlag = 1;
    port->P2pPresenceReqDuration = kPresenceDurationUs;
    port->P2pPresenceReqInterval = kPresenceIntervalUs;
    port->P2pPresenceReqStart = 0;
    P2pSendActionFrame(adapter, P2P_VA_PRES_REQ, 0, ie, element);
}

void P2pActionPresRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = PortOf(adapter, element);
    P2pActionMsgBody body;
    if (port == nullptr || !BodyOf(element, &body)) return;
    P2pPresenceCopy* copy = PresenceOf(port, body.Index);
    if (copy == nullptr || MlmeSyncMacTabMatchedWlanIdx(port, body.Index) == nullptr) return;
    // The status attribute alone: 4 bytes of OUI and type, 3 of attribute header and 1 of status
    // give length 8, or 10 bytes with the element's own header.
    uint8_t ie[15] = {kEidVendorSpecific, 8};
    std::memcpy(ie + 2, P2P_OUI, 4);
    ie[6] = P2P_ATTR_STATUS;
    ie[7] = 1;
    ie[8] = 0;
    size_t length = 10;
    // One or two descriptors are accepted. The answer then gains a notice of absence without
    // descriptors, 5 bytes more, so the length goes from 8 to 13 and the element from 10 to 15. A
    // count of 0 or above 2 gets the status alone.
    if (copy->Count == 1 || copy->Count == 2) {
        ie[1] = 13;
        ie[9] = 0;
        ie[10] = P2P_ATTR_NOA;
        ie[11] = 2;
        ie[12] = 0;
        ie[13] = copy->DialogToken;
        ie[14] = port->P2pCtWindowOppPs;
        length = 15;
        port->P2pPresenceRspSent = 1;
    } else {
        ie[9] = 4;  // invalid parameters
    }
    P2pSendActionFrame(adapter, P2P_VA_PRES_RSP, copy->DialogToken,
                       std::span<const uint8_t>(ie, length), element);
}

// Here the index is a group table entry, not a WLAN index, hence the different bound. The frame
// goes to the address in the message, not to one from the entry.
void P2pActionGoDiscoReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    P2pActionMsgBody body;
    if (adapter == nullptr || adapter->P2pContext == nullptr || !BodyOf(element, &body) ||
        body.Index >= P2P_GROUP_TAB_SIZE) {
        return;
    }
    P2pGroupEntry& e = adapter->P2pContext->GroupTab[body.Index];
    // State and flag change before the send, so they stay changed even when no buffer is
    // available.
    e.State = 6;
    e.Flags &= static_cast<uint8_t>(~P2P_ENTRY_HEARD);
    P2pSendActionFrame(adapter, P2P_VA_GO_DISCO_REQ, 0, {}, element);
}

void P2pActionGasInitialReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    SendGas(adapter, element, kGasInitialReq);
}
void P2pActionGasInitialRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    SendGas(adapter, element, kGasInitialRsp);
}
void P2pActionGasComebackReqAction(AdapterContext* adapter, MlmeQueueElement* element) {
    SendGas(adapter, element, kGasComebackReq);
}
void P2pActionGasComebackRspAction(AdapterContext* adapter, MlmeQueueElement* element) {
    SendGas(adapter, element, kGasComebackRsp);
}
// Reads no body; only the port the message was queued for matters to the formation code.
void P2pActionAnswerWaitTimeoutAction(AdapterContext* adapter, MlmeQueueElement* element) {
    P2pAnswerWaitTimeout(adapter, PortOf(adapter, element));
}

/*
 * Handles received service-discovery GAS frames. P2pSdReceive picks a handler by the action byte;
 * the handler takes the frame through FrameOf, has its fixed bytes checked, and then either posts
 * an answer or updates the waiting state. Requests leave their dialog token in the port before the
 * answer is posted. Responses pass only while P2pGasAwaiting is set and both peer and token match,
 * and they need a group table entry for the sender. Offsets count from the start of the 802.11
 * header, so the action body begins at byte 24.
 */
#include "driver/Common/p2p/p2p_gas.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_vendor_action.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint8_t kCategoryPublic = 4;
constexpr uint8_t kAdvertisementProtocol = 108;
constexpr uint8_t kAnqpVendorLow = 0xDD;
constexpr uint8_t kMoreFragments = 0x80;
constexpr uint32_t kStateServiceComeback = 13;

// The span borrows the element's buffer and must not outlive the element. BodyLength is capped at
// MAX_MLME_MSG_LEN, and the length checks below work on the capped size.
std::span<const uint8_t> FrameOf(const MlmeQueueElement* element) {
    return {element->Body, std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN)};
}

// minimum must be at least 26, because bytes 24 (category) and 25 (action) are read once the
// length check has passed. The callers pass the GAS minimum constants, of which the smallest is
// 27.
bool Fixed(std::span<const uint8_t> frame, uint8_t action, uint32_t minimum) {
    if (frame.size() < minimum) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "GAS frame %u of %zu bytes dropped", action, frame.size());
        return false;
    }
    return frame[24] == kCategoryPublic && frame[25] == action;
}

bool WfaAt(std::span<const uint8_t> frame, size_t at) {
    return frame.size() >= at + 4 && std::memcmp(frame.data() + at, P2P_OUI, 4) == 0;
}

// The sender's entry, when it has one. No GAS frame creates an entry: a
// stranger's frames (made up by the dozen) must not fill the table.
uint8_t SenderEntry(AdapterContext* adapter, std::span<const uint8_t> frame) {
    // Bytes 10 to 15 of the header are the transmitter's address. An index of P2P_GROUP_TAB_SIZE
    // or more means there is no entry.
    return P2pGroupTabSearch(adapter, frame.data() + 10);
}

// Asks the port's vendor action machine to answer the sender; the answer
// goes to the address, with or without an entry.
void Answer(AdapterContext* adapter, PortContext* port, uint32_t msg, uint8_t index,
            std::span<const uint8_t> frame) {
    P2pActionPost(adapter, port, msg, index, frame.data() + 10);
}

// Whether the frame answers the service-discovery request the port sent:
// from that peer, with that token.
bool AnswersOwnRequest(const PortContext* port, std::span<const uint8_t> frame) {
    // Reads byte 26, the dialog token, without a length check of its own, so callers must test the
    // frame's minimum length first.
    if (port->P2pGasAwaiting == 0 || std::memcmp(port->P2pGasAwaitPeer, frame.data() + 10, 6) != 0 ||
        port->P2pGasAwaitToken != frame[26]) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "GAS answer (token %u) nobody asked for: dropped", frame[26]);
        return false;
    }
    return true;
}

}  // namespace

bool P2PParseGasInitialReq(AdapterContext*, std::span<const uint8_t> frame, uint8_t* transactionId) {
    if (!Fixed(frame, GAS_INITIAL_REQ, GAS_INITIAL_REQ_MIN)) return false;
    // Byte 27 is the advertisement protocol element's ID, byte 33 the low byte of the ANQP info
    // ID, and bytes 37 to 40 the vendor OUI and type. Byte 46, the last one read, makes the
    // minimum 47.
    if (frame[27] != kAdvertisementProtocol || frame[33] != kAnqpVendorLow || !WfaAt(frame, 37)) {
        return false;
    }
    if (transactionId != nullptr) *transactionId = frame[46];
    return true;
}

bool P2PParseGasInitialRsp(AdapterContext*, PortContext*, P2pGroupEntry* entry, uint8_t,
                           std::span<const uint8_t> frame, uint8_t) {
    if (entry == nullptr || !Fixed(frame, GAS_INITIAL_RSP, GAS_INITIAL_RSP_MIN)) return false;
    ByteReader r(frame);
    // A non-zero status code ends the parse before the comeback delay is looked at, so a refusal
    // leaves the entry untouched.
    if (r.U16(27) != 0) return false;
    const uint16_t delay = r.U16(29);
    if (delay != 0) {
        entry->State = kStateServiceComeback;
        entry->DialogToken = frame[26];
        // The entry keeps the delay in hundreds of TU in one byte: 250 gives 2, 50 would give 0
        // and is raised to 1, 65535 gives 655 and is lowered to 255.
        entry->GoConfigTimeout = static_cast<uint8_t>(std::clamp<uint32_t>(delay / 100u, 1u, 255u));
        return false;
    }
    // The response has a status and a delay of two bytes each that the request lacks, so the same
    // three checks sit four bytes further on.
    return frame[31] == kAdvertisementProtocol && frame[37] == kAnqpVendorLow && WfaAt(frame, 41);
}

bool P2PParseGasComebackReq(AdapterContext*, std::span<const uint8_t> frame) {
    return Fixed(frame, GAS_COMEBACK_REQ, GAS_COMEBACK_REQ_MIN);
}

bool P2PParseGasComebackRsp(AdapterContext*, P2pGroupEntry* entry, std::span<const uint8_t> frame) {
    if (!Fixed(frame, GAS_COMEBACK_RSP, GAS_COMEBACK_RSP_MIN)) return false;
    // Byte 29 holds the fragment number in its low seven bits and the more-fragments flag in bit
    // 7: 0x81 is fragment 1 with more to come, 0x02 is fragment 2 and the last.
    if ((frame[29] & kMoreFragments) == 0) return false;
    if (entry != nullptr) entry->State = kStateServiceComeback;
    return true;
}

void P2pSdReceInitialReq(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    const auto frame = FrameOf(element);
    uint8_t transaction = 0;
    if (port == nullptr || !P2PParseGasInitialReq(adapter, frame, &transaction)) return;
    const uint8_t index = SenderEntry(adapter, frame);
    port->P2pServiceTransactionId = transaction;
    // The answer repeats the request's dialog token.
    port->P2pGasDialogToken = frame[26];
    // The post carries only the message, the index and the address, so the token and the
    // transaction id have to be in the port before it.
    Answer(adapter, port, P2P_ACTION_MSG_SEND_GAS_INITIAL_RSP, index, frame);
}

void P2pSdReceInitialRsp(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    const auto frame = FrameOf(element);
    if (port == nullptr || frame.size() < GAS_INITIAL_RSP_MIN || !AnswersOwnRequest(port, frame)) {
        return;
    }
    const uint8_t index = SenderEntry(adapter, frame);
    if (index >= P2P_GROUP_TAB_SIZE) return;
    DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "GAS initial response of %zu bytes", frame.size());
    P2pGroupEntry& e = adapter->P2pContext->GroupTab[index];
    P2PParseGasInitialRsp(adapter, port, &e, index, frame, port->P2pServiceTransactionId);
    // A comeback keeps the exchange open for the comeback response.
    if (e.State != kStateServiceComeback) port->P2pGasAwaiting = 0;
}

void P2pSdReceComebackReq(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    const auto frame = FrameOf(element);
    if (port == nullptr || !P2PParseGasComebackReq(adapter, frame)) return;
    const uint8_t index = SenderEntry(adapter, frame);
    port->P2pGasDialogToken = frame[26];
    Answer(adapter, port, P2P_ACTION_MSG_SEND_GAS_COMEBACK_RSP, index, frame);
}

void P2pSdReceComebackRsp(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    const auto frame = FrameOf(element);
    if (port == nullptr || frame.size() < GAS_COMEBACK_RSP_MIN || !AnswersOwnRequest(port, frame)) {
        return;
    }
    const uint8_t index = SenderEntry(adapter, frame);
    if (index >= P2P_GROUP_TAB_SIZE) return;
    if (!P2PParseGasComebackRsp(adapter, &adapter->P2pContext->GroupTab[index], frame)) {
        port->P2pGasAwaiting = 0;  // the last fragment
    }
}

void P2pSdReceive(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr || adapter->P2pContext == nullptr) return;
    const auto frame = FrameOf(element);
    // Byte 25 selects the handler, so 26 bytes are enough here; the handlers check their own
    // longer minimum.
    if (frame.size() < 26) return;
    switch (frame[25]) {
        case GAS_INITIAL_REQ: P2pSdReceInitialReq(adapter, element); return;
        case GAS_INITIAL_RSP: P2pSdReceInitialRsp(adapter, element); return;
        case GAS_COMEBACK_REQ: P2pSdReceComebackReq(adapter, element); return;
        case GAS_COMEBACK_RSP: P2pSdReceComebackRsp(adapter, element); return;
        default: return;
    }
}

/*
 * Turns queued block-ack messages into ADDBA request and DELBA action frames and hands them to the
 * miniport. ActionIdleHandler sorts each message: a body of exactly the message's size goes to a
 * frame builder, an S1G category frame goes to the target wake time code, and the rest is dropped.
 * The builders fill the handler's buffer and return the frame length, with 0 meaning that nothing
 * was built; Send then passes the block on or frees it. The MAC header has to be written before
 * the protected bit is set, because that bit is merged into the frame control already in the
 * buffer.
 */
#include "driver/Common/mlme/mlme_ba_action.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonhif.h"

namespace {

constexpr uint8_t kSubtypeAction = 13;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint32_t kSeqTokenMgmt = 3;
constexpr uint32_t kCallerBaAction = 0xBA0001;
constexpr uint32_t kOtherCategoryMsg = 13;
// The category byte follows the 24-byte management header, so a body must be longer than this
// before the byte may be read.
constexpr uint32_t kCategoryAt = 24;
// Access point and group owner ports are the BSS: address 3 is their own.
constexpr uint32_t kSubStateAp = 2;
constexpr uint32_t kSubStateGo = 3;

const uint8_t* BssidOf(const PortContext* port) {
    return port->PortSubState == kSubStateAp || port->PortSubState == kSubStateGo
               ? port->MacAddress
               : port->CurrentBssid;
}

// Block ack is a robust action category: under management frame protection
// the frame goes out protected, as the SA Query does.
void MarkProtected(AdapterContext* adapter, PortContext* port, std::span<uint8_t> frame) {
    if (!MlmePmfInForce(adapter, port)) return;
    ByteWriter w(frame);
    // The bit is merged into the little-endian frame control that the header step left there:
    // 0x00D0 becomes 0x40D0.
    w.U16(0, static_cast<uint16_t>((frame[0] | (frame[1] << 8)) | kFcProtected));
}

// Takes over the block: a length of 0 frees it here, any other length hands it to the miniport
// request. The caller must not touch the block afterwards.
void Send(AdapterContext* adapter, PortContext* port, uint8_t* block, uint32_t length,
          const char* what) {
    if (length == 0) {
        MlmeFreeMemory(adapter, block);
        return;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "%s sent on port %u", what, port->PortNumber);
    NdisCommonHifMiniportMMRequest(adapter, block, length,
                                   NextSeqToken(adapter, kSeqTokenMgmt, true));
}

}  // namespace

void FillActionMacHeader(AdapterContext* adapter, PortContext* port,
                         std::span<uint8_t, MGMT_HEADER_LENGTH> header, const uint8_t addr1[6],
                         const uint8_t addr3[6]) {
    FillMgmtMacHeader(adapter, port, header, kSubtypeAction, 0, addr1, addr3);
}

uint32_t MlmeBuildAddBaRequest(AdapterContext* adapter, PortContext* port, const MlmeAddBaMsg& msg,
                               uint16_t startSeq, std::span<uint8_t> out) {
    // The one size check covers every fixed offset written below; the 0 makes Send free the block.
    if (port == nullptr || out.size() < sizeof(AddBaRequestFrame)) return 0;
    const std::span<uint8_t> frame = out.first(sizeof(AddBaRequestFrame));
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), msg.PeerAddr,
                        BssidOf(port));
    // A buffer size beyond the field's 10 bits asks for the most it holds
    // rather than wrapping to 0 (which would leave the choice to the peer).
    const uint16_t buffer = std::min<uint16_t>(msg.BufferSize, BA_MAX_BUFFER_FIELD);
    ByteWriter w(frame);
    w.U8(offsetof(AddBaRequestFrame, Category), BA_ACTION_CATEGORY);
    w.U8(offsetof(AddBaRequestFrame, Action), BA_ACTION_ADDBA_REQUEST);
    w.U8(offsetof(AddBaRequestFrame, DialogToken), msg.DialogToken);
    // TID 5 with a buffer size of 64 gives 0x0002 | 0x0014 | 0x1000 = 0x1016.
    w.U16(offsetof(AddBaRequestFrame, ParameterSet),
          static_cast<uint16_t>(BA_PARAM_IMMEDIATE | ((msg.Tid & 0xF) << 2) | (buffer << 6)));
    w.U16(offsetof(AddBaRequestFrame, Timeout), msg.Timeout);
    // Sequence numbers have 12 bits and sit above the 4-bit fragment number, which stays 0: 0x123
    // is sent as 0x1230.
    w.U16(offsetof(AddBaRequestFrame, StartSeqControl),
          static_cast<uint16_t>((startSeq & 0xFFF) << 4));
    MarkProtected(adapter, port, frame);
    return static_cast<uint32_t>(frame.size());
}

uint32_t MlmeBuildDelBa(AdapterContext* adapter, PortContext* port, const MlmeDelBaMsg& msg,
                        std::span<uint8_t> out) {
    if (port == nullptr || out.size() < sizeof(DelBaFrame)) return 0;
    const std::span<uint8_t> frame = out.first(sizeof(DelBaFrame));
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), msg.PeerAddr,
                        BssidOf(port));
    ByteWriter w(frame);
    w.U8(offsetof(DelBaFrame, Category), BA_ACTION_CATEGORY);
    w.U8(offsetof(DelBaFrame, Action), BA_ACTION_DELBA);
    // TID 5 torn down by the originator gives 0x0800 | 0x5000 = 0x5800; as recipient the value is
    // 0x5000.
    w.U16(offsetof(DelBaFrame, ParameterSet),
          static_cast<uint16_t>((msg.Initiator != 0 ? BA_DELBA_INITIATOR : 0) |
                                ((msg.Tid & 0xF) << 12)));
    w.U16(offsetof(DelBaFrame, ReasonCode), BA_REASON_END_SESSION);
    MarkProtected(adapter, port, frame);
    return static_cast<uint32_t>(frame.size());
}

void ActionIdleHandler(AdapterContext* adapter, MlmeQueueElement* element) {
    PortContext* port = MlmePortOf(adapter, element);
    if (port == nullptr) return;
    // Received action frames share the machine's message numbers (a
    // category 9 frame arrives as message 9): only a body of exactly the
    // message's size is the block-ack table's; a frame from the air is
    // never read as one.
    const bool addBa =
        element->MsgId == MLME_MSG_ADDBA && element->BodyLength == sizeof(MlmeAddBaMsg);
    const bool delBa =
        element->MsgId == MLME_MSG_DELBA && element->BodyLength == sizeof(MlmeDelBaMsg);
    // Categories beyond the table's arrive as message 13; the unprotected
    // S1G ones carry target wake time.
    if (element->MsgId == kOtherCategoryMsg && element->BodyLength > kCategoryAt &&
        element->Body[kCategoryAt] == TWT_CATEGORY_S1G) {
        // The whole frame is passed on, MAC header included, not just the part from the category
        // byte.
        twtProcessS1GAction(adapter, element->PortIndex, {element->Body, element->BodyLength});
        return;
    }
    if (!addBa && !delBa) {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "action machine: message %u (%u bytes) dropped",
                 element->MsgId, element->BodyLength);
        return;
    }
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerBaAction, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "action machine: no buffer for the %s",
                 addBa ? "ADDBA request" : "DELBA");
        return;
    }
    // The builders check their frame size against this span, so it must not claim more than the
    // allocator's block holds.
    const std::span<uint8_t> out(block, MAX_MLME_MSG_LEN);
    if (addBa) {
        MlmeAddBaMsg msg;
        // The body is a plain byte buffer, so it is copied into an aligned message; the exact size
        // check above guarantees that the copy is complete.
        std::memcpy(&msg, element->Body, sizeof(msg));
        const MacTableEntry* peer = MlmeSyncMacTabMatchedBssid(port, msg.PeerAddr);
        // An unknown peer starts at sequence number 0, and so does a TID of 8 or more, which is
        // never used as an index into TxSeq.
        const uint16_t startSeq = peer != nullptr && msg.Tid < 8 ? peer->TxSeq[msg.Tid] : 0;
        Send(adapter, port, block, MlmeBuildAddBaRequest(adapter, port, msg, startSeq, out),
             "ADDBA request");
    } else {
        MlmeDelBaMsg msg;
        std::memcpy(&msg, element->Body, sizeof(msg));
        Send(adapter, port, block, MlmeBuildDelBa(adapter, port, msg, out), "DELBA");
    }
}

// The only row filled in routes to ActionIdleHandler, which does its own sorting by message
// number.
const ActionFsmRow kActionFsmRows[ACTION_FSM_ROW_COUNT] = {
    {0, nullptr, ActionIdleHandler, nullptr},
};

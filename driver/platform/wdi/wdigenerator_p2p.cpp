/*
 * Builds the Wi-Fi Direct indications: each entry point fills a zeroed record on its stack and
 * passes it to one shared sender, which generates the TLVs, copies the request context out of the
 * adapter's task block under its lock and hands both to the status-indication call. Received
 * frames and channel changes go out unsolicited, while send completions answer the pending task.
 * The completion of a sent frame starts from the raw 802.11 frame, which is sorted by subtype into
 * a request or a response completion with its fixed part cut off.
 */
#include "driver/platform/wdi/wdigenerator_p2p.h"

#include <cstring>

#include "driver/Common/p2p/p2p_table.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/wdievent.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv_p2p.h"

namespace {

// The 24-byte 802.11 header is followed by category, action, a 3-byte OUI and the OUI type, so the
// subtype is byte 24 + 6 = 30, the dialog token byte 31, and the elements start at byte 32.
constexpr uint32_t kFixedPart = 32;
constexpr uint32_t kSubtypeOffset = 30;
constexpr uint32_t kTokenOffset = 31;
constexpr uint8_t kLastSubtype = 8;

void Send(AdapterContext* adapter, const os::wdi::TlvMessage& message, const void* record,
          uint16_t portId, NDIS_STATUS code, NDIS_STATUS status, bool unsolicited) {
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    if (os::wdi::TlvGenerate(message, record, &adapter->TlvCtx, &tlvs, &length) !=
        STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "%s: not generated, nothing sent", message.Name);
        return;
    }
    // The fields are copied in one hold of the lock so that they belong to the same task; the
    // indication itself is sent from the copies, after the lock is released.
    NdisAcquireSpinLock(&adapter->TaskLock);
    WdiMessageHeader header = adapter->TaskCb.HeaderCopy;
    void* requestId = adapter->TaskCb.RequestId;
    // A completion repeats the task's transaction id; an unsolicited indication carries 0 but
    // still passes the request id on.
    const uint32_t transactionId = unsolicited ? 0 : adapter->TaskCb.TransactionId;
    NdisReleaseSpinLock(&adapter->TaskLock);
    // Changes the local copy only; the header saved with the task keeps its own port id.
    header.PortId = portId;
    WdiEventSendStatusIndicationEx(adapter, &header, portId, requestId, code, transactionId,
                                   status, tlvs, length, unsolicited ? 1 : 0);
    // The generated block belongs to this function, so the sender must have finished with the
    // bytes when it returns.
    os::wdi::TlvFreeGenerated(tlvs);
}

}  // namespace

void WdiGeneratorP2PIncomingActionFrame(AdapterContext* adapter, PortContext* port,
                                        const P2pIncomingFrameInfo& info, const uint8_t* elements,
                                        uint32_t elementLength) {
    if (adapter == nullptr || port == nullptr) return;
    os::wdi::WdiP2pActionFrameReceived record{};
    record.Info.FrameType = info.FrameType;
    std::memcpy(record.Info.PeerAddress, info.PeerAddress, 6);
    record.Info.DialogToken = info.DialogToken;
    // Without bytes the zeroed record keeps Presence 0, which marks the elements as absent.
    if (elements != nullptr && elementLength != 0) {
        record.Presence = 1;
        // The record borrows the caller's bytes, which must stay valid until Send returns; the
        // const is cast away just to fit the field type.
        record.Elements = {elementLength, const_cast<uint8_t*>(elements)};
    }
    Send(adapter, os::wdi::kWdiMsgP2pActionFrameReceived, &record,
         static_cast<uint16_t>(port->PortNumber),
         NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, STATUS_SUCCESS, true);
}

namespace {

void SendActionComplete(AdapterContext* adapter, PortContext* port, const P2pSendPeer& peer,
                        const uint8_t* frame, uint32_t length, NDIS_STATUS status, bool request) {
    if (adapter == nullptr || port == nullptr) return;
    // A null frame ends here, while a frame pointer with length 0 still completes the task,
    // without elements.
    if (frame == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "Wi-Fi Direct %s completion without its frame: not sent",
                 request ? "request" : "response");
        return;
    }
    os::wdi::WdiP2pSendComplete record{};
    std::memcpy(record.Info.PeerAddress, peer.Address, 6);
    record.Info.DialogToken = peer.DialogToken;
    if (length != 0) {
        record.Presence = 1;
        record.Elements = {length, const_cast<uint8_t*>(frame)};
    }
    Send(adapter, os::wdi::kWdiMsgP2pSendComplete, &record,
         static_cast<uint16_t>(port->PortNumber),
         request ? NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE
                 : NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
         status, false);
}

}  // namespace

void WdiGeneratorP2PSendRequestActionComplete(AdapterContext* adapter, PortContext* port,
                                              const P2pSendPeer& peer, const uint8_t* frame,
                                              uint32_t length, NDIS_STATUS status) {
    SendActionComplete(adapter, port, peer, frame, length, status, true);
}

void WdiGeneratorP2PSendResponseActionComplete(AdapterContext* adapter, PortContext* port,
                                               const P2pSendPeer& peer, const uint8_t* frame,
                                               uint32_t length, NDIS_STATUS status) {
    SendActionComplete(adapter, port, peer, frame, length, status, false);
}

void WdiEventIndicationP2PSendFrameComplete(AdapterContext* adapter, PortContext* port,
                                            const uint8_t* frame, uint32_t length,
                                            NDIS_STATUS status) {
    // The length check covers the fixed reads below, up to byte 31. A frame of exactly 32 bytes
    // passes and completes with no element bytes.
    if (adapter == nullptr || port == nullptr || frame == nullptr || length < kFixedPart) return;
    const uint8_t subtype = frame[kSubtypeOffset];
    if (subtype > kLastSubtype) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "Wi-Fi Direct frame of subtype %u: no completion",
                 subtype);
        return;
    }
    P2pSendPeer peer;
    // Bytes 4 to 9 are addr1, the receiver of the sent frame.
    std::memcpy(peer.Address, frame + 4, 6);
    peer.DialogToken = frame[kTokenOffset];
    // GO negotiation, invitation, device discoverability and provision discovery requests. The
    // negotiation confirmation (2) counts as a response. A 50-byte frame of subtype 3 therefore
    // completes the request task with 50 - 32 = 18 element bytes.
    const bool request = subtype == 0 || subtype == 3 || subtype == 5 || subtype == 7;
    (request ? WdiGeneratorP2PSendRequestActionComplete
             : WdiGeneratorP2PSendResponseActionComplete)(adapter, port, peer,
                                                          frame + kFixedPart,
                                                          length - kFixedPart, status);
}

void WdiGeneratorGrpOpChannelParam(AdapterContext* adapter, PortContext* port, uint8_t reason) {
    if (adapter == nullptr || port == nullptr) return;
    const uint8_t channel = port->GroupOperatingChannel;
    os::wdi::WdiP2pGroupOperatingChannel record{};
    // Country "XX" with third byte 4 refers to the global operating-class table of 802.11.
    // Channels above 14 look their class up with 2 and the others with 1: channel 36 gives 2,
    // channel 6 gives 1.
    record.Channel = {{'X', 'X', 0x04},
                      P2pOpClassOfChannel(channel, channel > 14 ? 2 : 1, 4),
                      channel};
    // The reason appears in this trace; the record holds just the channel entry.
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "port %u: group operating channel %u (reason %u)",
             port->PortNumber, channel, reason);
    Send(adapter, os::wdi::kWdiMsgP2pGroupOperatingChannel, &record,
         static_cast<uint16_t>(port->PortNumber),
         NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL, STATUS_SUCCESS, true);
}

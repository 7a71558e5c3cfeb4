/*
 * Turns an action-frame body from the OS into a complete 802.11 frame and gets it to the port's
 * action state machine. Requests and responses share one routine, which checks the port and the
 * parameters, builds the frame in an allocated block and stores the time-outs on the port. It then
 * either queues the frame at once or leaves the block with the port while channel time is
 * requested. ActionFrameInFlight marks the port as occupied on both paths, so a second frame is
 * refused until it is cleared.
 */
#include "driver/platform/wdi/ndiswdi_action.h"

#include <cstring>
#include <span>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_ba_action.h"
#include "driver/Common/mlme/mlmesync_chreq.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_action_rx.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi_scan.h"

namespace {

constexpr uint32_t kCallerActionBuild = 0xAF0201;
// Bit 14 of the 16-bit frame control field.
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint8_t kCategoryRadioMeasurement = 5;
constexpr uint8_t kCategoryWnm = 10;
constexpr uint8_t kRmMeasurementReport = 1;
constexpr size_t kMeasurementReportMin = 32;
constexpr uint32_t kChannelTimeMarginMs = 200;

// A request differs from a response in four ways: its send time-out is shortened, it is marked in
// ActionRequestFrame, its dialog token is never rewritten, and it is traced with direction 1. The
// checks up to the allocation leave nothing to free; after it, each way out must either free the
// block or leave it with the port.
NTSTATUS SendPlain(AdapterContext* adapter, PortContext* port,
                   const os::wdi::WdiSendActionFrame* params, bool request) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // Both are tested because the flag is raised before the message is queued, when the state
    // machine may not have left its idle state yet.
    if (GetPortActionFrameTxState(port) != 0 || port->ActionFrameInFlight.load() != 0) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "action frame on port %u refused: another is under way",
                 port->PortNumber);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (params == nullptr) return NDIS_STATUS_INVALID_DATA;
    const os::wdi::WdiSendActionFrameParameters& p = params->Parameters;
    const uint32_t bodyLength = params->Body.Elements != nullptr ? params->Body.Count : 0;
    // The lowest bit of the first address byte marks a group address: 0x01 is group addressed,
    // 0x3C is unicast.
    const bool unicast = (p.Destination[0] & 1) == 0;
    const bool connected = (port->PortFlags.load() & PORT_FLAG_CONNECTED) != 0;
    if (port->PortNumber == 0 && connected && unicast &&
        MlmeSyncMacTabMatchedBssid(port, p.Destination) == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "action frame to a station other than the AP refused");
        return STATUS_UNSUCCESSFUL;
    }
    // The header and the body must fit one frame buffer (and the ring's
    // message).
    if (bodyLength == 0 || bodyLength > MAX_MLME_MSG_LEN - MGMT_HEADER_LENGTH) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "action frame body of %u bytes refused", bodyLength);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    uint8_t* block = nullptr;
    if (MlmeAllocateMemoryEx(adapter, kCallerActionBuild, &block) != STATUS_SUCCESS ||
        block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const std::span<uint8_t> frame(block, MGMT_HEADER_LENGTH + bodyLength);
    FillActionMacHeader(adapter, port, frame.first<MGMT_HEADER_LENGTH>(), p.Destination,
                        p.Destination);
    std::memcpy(block + MGMT_HEADER_LENGTH, params->Body.Elements, bodyLength);
    const uint8_t category = frame[MGMT_HEADER_LENGTH];
    // Radio measurement and WNM are robust categories: protected on a link
    // that protects its management frames.
    if ((category == kCategoryRadioMeasurement || category == kCategoryWnm) &&
        MlmePmfInForce(adapter, port)) {
        // The whole frame control field is rewritten, not just one bit: 0x00D0 (management,
        // action) with the protected bit gives 0x40D0.
        ByteWriter(frame).U16(0, static_cast<uint16_t>(0x00D0 | kFcProtected));
    }
    // Certification mode: the station's measurement reports go out with
    // dialog token 1, as the certification test bed expects.
    if (!request && frame.size() >= kMeasurementReportMin &&
        category == kCategoryRadioMeasurement &&
        frame[MGMT_HEADER_LENGTH + 1] == kRmMeasurementReport &&
        (adapter->Registry.SigmaEn & 1) != 0) {
        // The body starts with category, action and dialog token, so the token is its third byte.
        // The length test above keeps these reads and this write inside the frame.
        frame[MGMT_HEADER_LENGTH + 2] = 1;
    }
    // More than a trace: for a BSS transition response it also cancels the port's timer and clears
    // the candidate flag. It runs after the token change, so it sees the frame as it will be sent.
    NdisWdiTraceActionFrameRawData(adapter, port, request ? 1 : 0, frame.data(),
                                   static_cast<uint32_t>(frame.size()));

    // A request with 200 ms is left with 120 ms, while one with 80 ms or less keeps its value, so
    // the unsigned subtraction cannot wrap or yield 0.
    port->ActionSendTimeoutMs = request && p.SendTimeoutMs > ACTION_REQUEST_TIMEOUT_SLACK_MS
                                    ? p.SendTimeoutMs - ACTION_REQUEST_TIMEOUT_SLACK_MS
                                    : p.SendTimeoutMs;
    port->ActionResponseTimeoutMs = p.PostAckDwellTimeMs;
    port->ActionPostAckDwellMs = p.PostAckDwellTimeMs;
    port->ActionRequestFrame = request ? 1 : 0;
    std::memcpy(port->ActionPeer, p.Destination, 6);
    port->ActionCategory = category;
    // A body of one or two bytes has no dialog token; 0 is stored for it.
    port->ActionDialogTokenSent = bodyLength > 2 ? frame[MGMT_HEADER_LENGTH + 2] : 0;

    const uint32_t band = WdiBandToInternal(adapter, p.BandId);
    const bool onJoinChannel = port->JoinChannel == p.ChannelNumber && port->Band == band;
    const bool connectedStation =
        port->PortNumber == 0 && port->PortType == PORT_TYPE_STATION && connected;
    // A connected station on port 0 sends without asking for channel time, even when the channel
    // or band given differs from its own.
    if (onJoinChannel || connectedStation) {
        NTSTATUS status = STATUS_SUCCESS;
        // Raised before the message is queued, since the state machine may take it at once; a
        // failed enqueue lowers it again.
        port->ActionFrameInFlight.store(1);
        if (!MlmeEnqueue(adapter, port, ACTION_STATE_MACHINE, ACTION_MSG_SEND,
                         static_cast<uint32_t>(frame.size()), 0, frame.data())) {
            port->ActionFrameInFlight.store(0);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        // The block is given back whether or not the message was queued, so the queue must not
        // depend on it after MlmeEnqueue returns.
        MlmeFreeMemory(adapter, block);
        return status;
    }
    // The channel is passed on as a uint8_t below, so a larger value would be cut to a different
    // channel.
    if (p.ChannelNumber == 0 || p.ChannelNumber > 255) {
        MlmeFreeMemory(adapter, block);
        return NDIS_STATUS_INVALID_DATA;
    }
    // Another channel: the port holds the frame while the firmware is asked
    // for channel time; the grant posts it. The time asked for covers the
    // send, the dwell for the answer and a margin.
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "action frame for channel %u: channel requested",
             p.ChannelNumber);
    // Length and flag are set before the block pointer is published, and all three before the
    // request goes out, because the grant may arrive before the request call returns. From here on
    // the block belongs to the port and is not freed here.
    port->ActionStoredLength = static_cast<uint32_t>(frame.size());
    port->ActionFrameInFlight.store(1);
    port->ActionStoredFrame.store(block);
    // Uses the full send time-out, not the shortened one: 100 ms to send and 50 ms of dwell ask
    // for 350 ms.
    const uint32_t channelTimeMs =
        p.SendTimeoutMs + p.PostAckDwellTimeMs + kChannelTimeMarginMs;
    const NTSTATUS status =
        MlmeSyncRequestChannel(adapter, port, static_cast<uint8_t>(p.ChannelNumber),
                               static_cast<uint8_t>(band), channelTimeMs, 1);
    // A request that did not go out brings no grant: the frame is taken
    // back, and the task fails at once.
    if (status != STATUS_SUCCESS) ActionDropStoredFrame(adapter, port, false);
    return status;
}

}  // namespace

NTSTATUS NdisWdiSendRequestActionFrame(AdapterContext* adapter, PortContext* port,
                                       const os::wdi::WdiSendActionFrame* params) {
    return SendPlain(adapter, port, params, true);
}

NTSTATUS NdisWdiSendResponseActionFrame(AdapterContext* adapter, PortContext* port,
                                        const os::wdi::WdiSendActionFrame* params) {
    return SendPlain(adapter, port, params, false);
}

void NdisWdiTraceActionFrameRawData(AdapterContext* adapter, PortContext* port, uint8_t direction,
                                    const uint8_t* frame, uint32_t length) {
    if (adapter == nullptr || port == nullptr || frame == nullptr) return;
    ByteReader r(std::span<const uint8_t>(frame, length));
    const uint8_t category = r.U8(ACTION_CATEGORY_OFFSET);
    const uint8_t action = r.U8(ACTION_CODE_OFFSET);
    // A frame too short to hold category and action fails the reader and is ignored.
    if (!r.Ok()) return;
    if (direction == 1) {
        if (category == kCategoryRadioMeasurement && action == RM_ACTION_NEIGHBOR_REPORT_REQUEST) {
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "NBR Request: %u bytes", length);
        } else if (category == kCategoryRadioMeasurement &&
                   action == RM_ACTION_MEASUREMENT_REQUEST) {
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "BCN Request: %u bytes", length);
        }
        return;
    }
    if (category == kCategoryWnm && action == WNM_ACTION_BTM_RESPONSE) {
        // The OS answered the transition request: the candidate no longer
        // holds roaming's attention.
        PlatformCancelTimer(&port->BtmActionFrameTimer, nullptr);
        adapter->BtmCandidateFound.store(0);
        // The status byte is at 27 and the variable part starts at 29, so the 30-byte minimum
        // covers the read and keeps length - 29 at 1 or more.
        if (length >= 30) {
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE,
                     "BSS Transition Response Variable Content: status %u, %u bytes", r.U8(27),
                     length - 29);
        }
    } else if (category == kCategoryRadioMeasurement && action == kRmMeasurementReport &&
               length >= 32) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "BCN Report: %u bytes", length);
    }
}

// Scan done, channel grant and offload result events, in both formats.
#include "driver/Common/recv_scan.h"

#include <algorithm>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

namespace {

constexpr size_t kPayloadAt = sizeof(LegacyEventHeader);
// The record has room for exactly this many: with 64 channels its three arrays fill bytes 20 to
// 83, 84 to 211 and 276 to 339, the last of SCAN_DONE_RECORD_LEN. A larger value would make them
// overlap.
constexpr uint32_t kUniScanDoneMaxChannels = 64;

bool IsP2pPortType(uint32_t type) {
    return type >= PORT_TYPE_P2P_DEVICE && type <= PORT_TYPE_P2P_CLIENT;
}

}  // namespace

void ProcessScanDoneEvent(AdapterContext* adapter, std::span<const uint8_t> payload,
                          uint8_t legacy) {
    ByteReader r(payload);
    const uint8_t token = r.U8(0);
    if (!r.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "scan done of %zu bytes dropped", payload.size());
        return;
    }
    PortContext* port =
        adapter->ScanPortNumber < MAX_PORT_NUM ? adapter->Ports[adapter->ScanPortNumber] : nullptr;
    if (port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "scan done without a scan port");
        return;
    }
    port->LastScanEndTime = static_cast<uint64_t>(os::Clock::SystemTime());
    // The token is stored before the flag, so a thread that sees ScanDoneReceived set by this
    // event also sees this token or a later one. Both are kept even when the event is dropped
    // further down.
    adapter->LastScanDoneToken.store(token);
    adapter->ScanDoneReceived.store(1);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "scan done (%s): token %u, channels %u",
             legacy != 0 ? "legacy" : "unified", token, r.U8(16));

    const auto& reg = adapter->Registry;
    // This branch comes ahead of the state and token checks, so neither applies to the one-channel
    // scan. It returns without MlmeSyncScanComplete, which leaves the completion to a later done
    // event, after the saved request has been queued again.
    if (reg.RebootScanEnhancement != 0 && adapter->RebootScanPhase == REBOOT_SCAN_ONE_CHANNEL_SENT) {
        // The one-channel scan ended: the full scan follows.
        adapter->RebootScanPhase = REBOOT_SCAN_ONE_CHANNEL_DONE;
        MlmeUpdateRepositTabFromScanTab(adapter, 1, 0);
        MlmeEnqueue(adapter, port, SYNC_STATE_MACHINE, SyncMsgScanReq, SCAN_SAVED_MSG_LENGTH, 0,
                    adapter->SavedScanReqMsg);
        return;
    }
    const uint32_t state = port->SyncMachine.CurrState;
    // A done event for an earlier request must not complete the present one: token 7 is dropped
    // while ScanReq.ScanToken is 8, even in the scan state.
    if ((state != SyncStateJoin && state != SyncStateScan) ||
        token != adapter->ScanReq.ScanToken) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "scan done dropped: token %u (last %u), state %u", token,
                 adapter->ScanReq.ScanToken, state);
        return;
    }
    if (reg.RebootScanEnhancement != 0 && !IsP2pPortType(port->PortType)) {
        // With a threshold of 2 and a count starting at 0, the first two completed scans set the
        // phase to armed and the third sets it to finished.
        if (adapter->RebootScanRetryCount < reg.RebootScanRetryThreshold) {
            adapter->RebootScanPhase = REBOOT_SCAN_ARMED;
            ++adapter->RebootScanRetryCount;
        } else {
            adapter->RebootScanPhase = REBOOT_SCAN_FINISHED;
        }
    }
    ScanTblApNumOfCh(adapter);
    MlmeSyncScanComplete(adapter, port, STATUS_SUCCESS);
}

void ProcessScanDoneEventRow(AdapterContext* adapter, std::span<const uint8_t> event) {
    // Checked here because subspan with an offset past the end is undefined; the length test in
    // ProcessScanDoneEvent would come too late.
    if (event.size() < kPayloadAt + SCAN_DONE_MIN_PAYLOAD) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "scan done of %zu bytes dropped", event.size());
        return;
    }
    ProcessScanDoneEvent(adapter, event.subspan(kPayloadAt), 1);
}

void ProcessChPrivilegeEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader r(event);
    const uint8_t bssIndex = r.U8(kPayloadAt);
    const uint8_t channel = r.U8(kPayloadAt + 3);
    const uint8_t band = r.U8(kPayloadAt + 5);
    // One test covers all three reads, so the event needs at least 6 payload bytes, and nothing is
    // stored before it passes.
    if (!r.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "channel grant of %zu bytes dropped", event.size());
        return;
    }
    PortContext* port = GetPortByBssIndex(adapter, bssIndex);
    if (port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "channel grant for BSS %u without a port", bssIndex);
        return;
    }
    if (IsP2pPortType(port->PortType) &&
        (adapter->AdapterFlags.load() & AF_CH_PRIVILEGE_PENDING) != 0) {
        ClearAdapterFlagWithCaller(adapter, AF_CH_PRIVILEGE_PENDING, __func__);
    }
    adapter->ChPrivilegeChannel = channel;
    adapter->CurrentChannel.store(channel);
    adapter->ChPrivilegeBssIndex = bssIndex;
    adapter->ChPrivilegeBand = band;
    // Set last, so that a thread that sees the grant held also finds its channel, BSS index and
    // band.
    adapter->ChPrivilegeHeld.store(1);
    // A frame that waited for this channel goes out now.
    port->ChannelRequestArmed = 0;
    ActionSendStoredFrame(adapter, port);
}

void ProcessNLOEvent(AdapterContext*, std::span<const uint8_t> event) {
    ByteReader r(event);
    const uint8_t result = r.U8(kPayloadAt + 1);
    // A result other than 1, or an event too short to hold one, is traced; no state changes either
    // way.
    if (!r.Ok() || result != 1) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "network-list offload result %u", result);
    }
}

// ---------------------------------------------------------------- unified

void nicUniEventScanDone(AdapterContext* adapter, std::span<const uint8_t> event) {
    ByteReader e(event);
    if (!e.Has(0, sizeof(UniEventHeader))) return;
    uint8_t record[SCAN_DONE_RECORD_LEN] = {};
    ByteWriter w(record);
    // This becomes payload byte 0, which ProcessScanDoneEvent reads as the scan token.
    w.U8(0, e.U8(offsetof(UniEventHeader, Common)));
    // Each tag writes its own bytes of the record, so the tags may come in any order, and the
    // bytes of a missing tag stay zero.
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        ByteReader t(tlv);
        switch (tag) {
            case 0:
                w.U8(4, t.U8(4));
                w.U8(5, t.U8(5));
                w.U8(6, t.U8(6));
                w.U8(12, t.U8(7));
                w.U32(8, t.U32(8));
                break;
            case 1:
                w.U8(1, t.U8(4));
                w.U8(2, t.U8(5));
                w.U8(3, t.U8(6));
                w.U8(16, t.U8(7));
                break;
            case 2: {
                const uint32_t n = std::min<uint32_t>(t.U8(4), kUniScanDoneMaxChannels);
                // The claimed count is also held to the TLV's real length: 28 bytes that claim 4
                // channels yield 2, since the third entry would end at byte 32.
                for (uint32_t i = 0; i < n && t.Has(8 + 8 * i, 8); ++i) {
                    const size_t at = 8 + 8 * i;
                    w.U8(20 + i, t.U8(at));
                    w.U16(84 + 2 * i, t.U16(at + 4));
                    w.U8(276 + i, t.U8(at + 2));
                }
                break;
            }
            case 3:
                break;
            default:
                DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "scan done: tag %u ignored", tag);
                break;
        }
    });
    ProcessScanDoneEvent(adapter, record, 0);
}

/*
 * Handles event reports about the link: quality, idleness, finished transmissions, radio absence,
 * channel switches, lost beacons and installed keys. A handler that needs the payload reads it
 * behind the event header through a bounds-checking reader and acts only once the reads proved to
 * be in range. It then finds the port, by BSS index in most cases, and updates its state or passes
 * the news to a state machine, the OS or the internal command queue. Reports that are too short or
 * match no port are dropped without changing any state.
 */
#include "driver/Common/recv_link.h"

#include <algorithm>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/common.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlme_mcc.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_action.h"
#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/p2p/p2pms_go.h"
#include "driver/Common/p2p/p2pms_action.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "os/kernel/clock.h"

namespace {

constexpr size_t kPayload = sizeof(LegacyEventHeader);
constexpr uint32_t kLinkQualityRecords = 4;
constexpr uint32_t kLinkQualityRecordSize = 8;
constexpr uint32_t kMaxBeaconBssIndex = 5;
constexpr uint64_t kBeaconGrace100ns = 20'000'000;  // 2 s

// An event no longer than its header yields an empty reader, because subspan with an offset past
// the end is undefined.
ByteReader Payload(std::span<const uint8_t> event) {
    return ByteReader(event.size() > kPayload ? event.subspan(kPayload)
                                              : std::span<const uint8_t>{});
}

int16_t Average(int16_t average, int8_t sample) {
    // An average still at or below the floor holds no real measurement, so the first sample
    // replaces it outright instead of being dragged down by it.
    if (average <= RSSI_FLOOR_DBM) return sample;
    // The old value weighs seven eighths: an average of -60 and a sample of -52 give (-420 - 52) /
    // 8 = -59.
    return static_cast<int16_t>((average * 7 + sample) / 8);
}

}  // namespace

void UpdateLinkQualityRssiAvg(PortContext* port, int8_t rssi0, int8_t rssi1, int8_t rssi2) {
    if (port == nullptr) return;
    port->RssiAvg[0] = Average(port->RssiAvg[0], rssi0);
    port->RssiAvg[1] = Average(port->RssiAvg[1], rssi1);
    port->RssiAvg[2] = Average(port->RssiAvg[2], rssi2);
}

void ProcessLinkQualityEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr || adapter->Signature != ADAPTER_SIGNATURE ||
        (adapter->AdapterFlags.load() & AF_SURPRISE_REMOVED) != 0) {
        return;
    }
    ByteReader payload = Payload(event);
    for (uint32_t i = 0; i < kLinkQualityRecords; ++i) {
        const size_t at = i * kLinkQualityRecordSize;
        // Records are 8 bytes each and the record's position is its BSS index, so record 2 starts
        // at byte 16. A shorter event ends the loop, and the records before that point still
        // count.
        if (!payload.Has(at, kLinkQualityRecordSize)) break;
        // A record counts only when its byte 5 is 1; others are passed over without moving on the
        // BSS index of those that follow.
        if (payload.U8(at + 5) != 1) continue;
        PortContext* port = GetPortByBssIndex(adapter, i);
        if (port == nullptr) {
            DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "link quality for BSS %u without port", i);
            continue;
        }
        // The byte is a signed dBm value: 0xC4 means -60.
        const auto rssi = static_cast<int8_t>(payload.U8(at));
        port->CurrentLinkRate.store(payload.U16(at + 2));
        // The record has a single value, which therefore feeds the averages of all three chains.
        UpdateLinkQualityRssiAvg(port, rssi, rssi, rssi);
        // Both calls are made before their results are combined; putting them straight into the
        // condition would skip the speed update whenever the quality had changed.
        const bool quality = PlatformIndicateLinkQuality(adapter, port->PortNumber);
        const bool speed = PlatformIndicateNewLinkSpeed(adapter, port->PortNumber, 0, 0);
        if (quality || speed) WdiEventIndicateLinkStateChange(adapter, port);
    }
}

void ProcessSleepyInfoEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "ProcessSleepyInfoEvent: event 0x07, %zu bytes",
             event.size());
    // Low latency on one port is enough to keep the whole adapter from being marked idle.
    if (IsAnyPortLowLatencyMode(adapter)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "idle notice: a port asks for low latency");
        return;
    }
    if (adapter->LowPowerMode == 0 || adapter->TxPathContext == nullptr) return;
    // Signed arithmetic matters here: if a transmission is stamped after the clock was read, the
    // difference is negative and counts as not idle, where an unsigned one would look huge.
    const int64_t idle = static_cast<int64_t>(os::Clock::SystemTime()) -
                         adapter->TxPathContext->LastTxTime.load(std::memory_order_relaxed);
    // The setting is in milliseconds and the clock in 100 ns units, so a setting of 50 becomes
    // 500,000 units.
    if (idle > static_cast<int64_t>(adapter->Defaults.ConnIdleTimeForL1) * 10'000) {
        adapter->IdleForL1.store(1);
    }
}

void ProcessTxDoneEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload = Payload(event);
    // All three reads come before the one check below; since byte 4 is needed, a payload under
    // five bytes is dropped.
    const uint8_t packetId = payload.U8(0);
    const uint8_t status = payload.U8(1);
    const uint8_t wlanIndex = payload.U8(4);
    if (!payload.Ok()) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "transmit done of %zu bytes dropped", event.size());
        return;
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "transmit done: id 0x%02x, status %u, WLAN index %u",
             packetId, status, wlanIndex);
    // The OS's pending action frame is matched before the fixed packet ids, and a match ends the
    // handling even when the transmission failed.
    PortContext* port0 = adapter->Ports[0];
    // The OS's action frame of port 0: only its acknowledged transmission
    // moves the machine on; a failed one leaves it to the time-out.
    if (port0 != nullptr && GetPortActionFrameTxState(port0) == ACTION_STATE_SENT &&
        packetId == NdisWdiGetCurrentActionDialogToken(port0)) {
        if (status == 0) {
            MlmeEnqueue(adapter, port0, ACTION_STATE_MACHINE, ACTION_MSG_TX_DONE, 0, 0, nullptr);
        }
        return;
    }
    if (packetId == P2P_PA_TX_ID) {
        // The status goes along unjudged, so failed transmissions are reported too.
        P2pMsPublicActionTxDone(adapter, wlanIndex, status);
        return;
    }
    if (packetId == ACTION_TX_TOKEN_P2P && port0 != nullptr) {
        MlmeEnqueue(adapter, port0, ACTION_STATE_MACHINE, ACTION_MSG_TX_DONE, 0, 0, nullptr);
    }
    // Both ends of the id range belong to it.
    if (packetId >= TWT_PACKET_ID_SETUP && packetId <= TWT_PACKET_ID_TEARDOWN) {
        twtReqFsmRunEventTxDone(adapter, wlanIndex, status);
    }
}

void ProcessBssAbsencePresenceEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload = Payload(event);
    const uint8_t bssIndex = payload.U8(0);
    const uint8_t absent = payload.U8(1);
    const uint8_t count = payload.U8(2);
    if (!payload.Ok()) return;
    BssSlot* slot = GetBssSlotByIndex(adapter, bssIndex);
    if (slot == nullptr || slot->Owner == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "absence report for BSS %u without port", bssIndex);
        return;
    }
    // A slot can still name an owner while not in use; such a slot's port is left alone.
    if (slot->InUse != 1) return;
    PortContext* port = slot->Owner;
    // The count, the absence flag and the multi-channel reaction change under one hold of the data
    // lock, so other holders of it do not see a half-applied report.
    NdisAcquireSpinLock(&port->DataLocks[0]);
    port->AbsentCount = count;
    port->BssAbsent = absent;
    MultiChannelOnAbsenceLocked(adapter, port);
    // Comes after BssAbsent was cleared, so the send thread is woken only once the port already
    // reads as present.
    if (absent == 0) XmitKickPortSendThread(port);
    NdisReleaseSpinLock(&port->DataLocks[0]);
    // An action frame of the OS that waited for the radio goes out now.
    if (absent == 0) ActionChannelPresent(adapter, port);
    if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        // A client's owner absent under its notice of absence: management
        // frames are held meanwhile and go once it is present again.
        P2pGroupState* g = P2pGroupOf(adapter, port);
        // The group state may be missing, in which case only the held frames below are looked
        // after. Any nonzero report is stored as 1.
        if (g != nullptr) g->Absent.store(absent != 0 ? 1 : 0);
        // Absent is cleared before the release is queued, so the frames are let go only after the
        // owner counts as present. Sending them is left to the command queue, not done in this
        // handler.
        if (absent == 0 && P2pHeldNoAMgmtCount(adapter) != 0) {
            ZQEnqueueInternalCmd(adapter, port, P2P_CMD_NOA_RELEASE, nullptr, 0);
        }
    }
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "port type %u, BSS %u: %s, count %u", port->PortType,
             bssIndex, absent != 0 ? "absent" : "present", count);
}

void ProcessCsaDoneEvent(AdapterContext* adapter, std::span<const uint8_t>) {
    if (adapter == nullptr) return;
    // The event's payload is not read; the group owner port is found by its type alone.
    PortContext* port = GetPortByType(adapter, PORT_TYPE_P2P_GO);
    if (port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "channel switch done without a group owner");
        return;
    }
    P2pGoCsaDone(adapter, port);
}

void ProcessBssBeaconTimeout(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload = Payload(event);
    const uint8_t bssIndex = payload.U8(0);
    const uint8_t reason = payload.U8(1);
    // Only BSS indexes 0 to 4 are accepted, and the check comes before the index is used for the
    // port lookup.
    if (!payload.Ok() || bssIndex >= kMaxBeaconBssIndex) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "beacon timeout for BSS %u refused", bssIndex);
        return;
    }
    PortContext* port = GetPortByBssIndex(adapter, bssIndex);
    if (port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "beacon timeout for BSS %u without port", bssIndex);
        return;
    }
    if (adapter->Registry.TpTestMode == 1) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "beacon timeout ignored in throughput tests");
        return;
    }
    // A beacon heard within the lost time (less the periodic stamp's two
    // seconds of slack) keeps the link.
    const uint64_t lastBeacon = adapter->RxPathContext != nullptr
                                    ? static_cast<uint64_t>(std::max<int64_t>(
                                          adapter->RxPathContext->LastBeaconTime.load(), 0))
                                    : 0;
    uint64_t stamp = adapter->PeriodicTimeStamp.load();
    // Until the periodic stamp has been set once, the current time stands in for it.
    if (stamp == 0) stamp = static_cast<uint64_t>(os::Clock::SystemTime());
    // Written as sums so that no unsigned subtraction can wrap. With a lost time of 5 s, a beacon
    // 2 s before the stamp keeps the link (5 > 4), while one 3 s before it does not (5 > 5 fails).
    if (lastBeacon + adapter->Defaults.StaBcnLostTime100ns > stamp + kBeaconGrace100ns) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "beacon timeout (reason %u): a beacon came lately",
                 reason);
        return;
    }
    if (ZqCmdIsFirstGenerationChip(adapter->PciDeviceId) && adapter->Registry.HwedTestModeEn != 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "beacon timeout ignored in hardware tests");
        return;
    }
    // Tried before any disconnect state is touched, so a roam that starts leaves the attempt word
    // and the cause as they were.
    if (LinkDownTriggerRoam(adapter, port)) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_INFO, "beacon timeout: a roam starts instead");
        return;
    }
    port->ConnectAttemptWord = 0;
    adapter->DisconnectCause = 1;
    const uint32_t portNumber = port->PortNumber;
    // The link is taken down by the queued command, not in this handler. If queueing fails, the
    // status in the log below is the only trace.
    const NTSTATUS status = ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_LINK_LOST, &portNumber,
                                                 sizeof(portNumber));
    DBGPRINT(DBG_FWCMD, DBG_LVL_INFO,
             "beacons lost on port %u (reason %u): link down posted 0x%08x", portNumber, reason,
             static_cast<uint32_t>(status));
}

void ProcessAddKeyDone(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (adapter == nullptr) return;
    ByteReader payload = Payload(event);
    const uint8_t bssIndex = payload.U8(0);
    if (!payload.Ok()) return;
    PortContext* port = GetPortByBssIndex(adapter, bssIndex);
    if (port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "key done for BSS %u without port", bssIndex);
        return;
    }
    // The peer is looked up by the port's own role type. Without such an entry there is nothing to
    // mark and the event has no effect.
    MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (peer != nullptr) {
        peer->KeyInstalled = 1;
        port->StatsTimeStamp = 0;
    }
}

/*
 * Reports scan, radio, association, connection and roaming results to the OS through the WDI event
 * and generator calls, and works out the link quality and speed of a port. The completions take
 * what they report from the adapter's shared state (the owed-scan byte, the task block, the
 * connect attempt) and from the port, and some of that state is used up on the way. The native
 * status records built along the way end in a sink that drops or merely traces them, so the WDI
 * calls carry the results. The quality and speed routines store the new value in the port and
 * return whether it changed; telling the OS is left to their caller.
 */
#include "driver/platform/ndis6/n6indicate_conn.h"

#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdicap.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wditask.h"

namespace {

// Both ends are inclusive. The three native codes used below (0x40030002, 0x40030003 and
// 0x40030005) lie in this range, so the records built for them stop in PlatformIndicateDot11Status
// before the raw hook.
constexpr uint32_t kNativeRefusedFirst = 0x40030002;
constexpr uint32_t kNativeRefusedLast = 0x40030005;
constexpr uint32_t kNativeAssociationStart = 0x40030002;
constexpr uint32_t kNativeAssociationCompletion = 0x40030003;
constexpr uint32_t kNativeConnectionCompletion = 0x40030005;
constexpr uint32_t kAuthEnterprise192 = 11;
constexpr uint32_t kMgmtCipherBip = 6;
constexpr uint32_t kMgmtCipherBipGmac256 = 12;
constexpr uint32_t kDsInfo = 3;

uint32_t WdiBandOf(uint32_t band) {
    switch (band) {
        case BAND_24G:
            return WDI_BAND_ID_2400;
        case BAND_5G:
            return WDI_BAND_ID_5000;
        case BAND_6G:
            return WDI_BAND_ID_6000;
        default:
            return 0;
    }
}

// The 192-bit case is tested first and does not depend on the protection bits. Otherwise bit 0x80
// must be set on both our side and the AP's, and SecurityMode must be 4: PmfByte 0x80,
// capabilities 0x80 and mode 4 give 6, while the same bits with mode 3 give 0.
uint32_t MgmtCipherOf(const AdapterContext* adapter, const PortContext* port) {
    const uint32_t auth = port->Cipher.AuthAlgorithm;
    if (auth == AUTH_WPA3_192) return kMgmtCipherBipGmac256;
    const bool protectedLink = (adapter->PmfByte & 0x80) != 0 &&
                               (port->ApRsnCapabilities & 0x80) != 0;
    return protectedLink && port->SecurityMode == 4 ? kMgmtCipherBip : 0;
}

}  // namespace

// The scan flags are cleared on request even when no completion is owed. What follows the exchange
// runs for the one caller that found the byte set, so a second call for the same scan does nothing
// more.
void N6PlatformIndicateScanStatus(AdapterContext* adapter, PortContext* port, NDIS_STATUS status,
                                  uint8_t clearScanFlags, uint8_t) {
    if (adapter == nullptr || port == nullptr) return;
    if (clearScanFlags != 0) {
        ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING | AF_OS_SCAN_PENDING, __func__);
    }
    // One completion per owed scan: the byte is taken, not read.
    if (adapter->ScanCompletionOwed.exchange(0) == 0) return;
    // Reset before WdiScanComplete so that the call finds the slot at 0. Ports other than 0 leave
    // the slot as it is.
    if (port->PortNumber == 0) adapter->TaskCb.CompletionSent[WDI_COMPLETION_SLOT_SCAN] = 0;
    WdiScanComplete(adapter, port, status);
    if (adapter->ScanRequestTimeoutTimer.Created != 0) {
        PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
    }
}

void N6PlatformIndicateRadioManually(AdapterContext* adapter) {
    WdiGeneratorSetRadioState(adapter, STATUS_SUCCESS);
}

void N6PlatformIndicateSetRadioState(AdapterContext* adapter, uint16_t portId) {
    WdiEventSetRadioState(adapter, portId, 0, STATUS_SUCCESS);
}

// Native statuses have no receiver on this OS: the hook is where one would be.
void PlatformIndicateRawStatusHook(AdapterContext*, PortContext*, uint32_t code, const void*,
                                   uint32_t length) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "native status 0x%08x (%u bytes)", code, length);
}

void PlatformIndicateRoamingReportedHook(AdapterContext*, PortContext* port) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "roaming reported on port %u",
             port != nullptr ? port->PortNumber : 0u);
}

void PlatformIndicateDot11Status(AdapterContext* adapter, PortContext* port, uint32_t code,
                                 const void* payload, uint32_t length) {
    // A null adapter or a halting one ends the call here; a null port is passed on to the hook,
    // which ignores it.
    if (adapter == nullptr || (adapter->AdapterFlags.load() & AF_HALTING) != 0) return;
    if (code >= kNativeRefusedFirst && code <= kNativeRefusedLast) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "native status 0x%08x not delivered", code);
        return;
    }
    PlatformIndicateRawStatusHook(adapter, port, code, payload, length);
}

// The data-path peer must exist before the result goes out, so a success first adds the peer and
// injects a frame for it. A failure skips that step but still sends the full result block, with
// the mapped status in it.
NDIS_STATUS N6PlatformIndicateAssociationCompletion(AdapterContext* adapter, PortContext* port,
                                                    uint32_t dot11Status, uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    // A reference, not a copy: TargetBssid is read from the adapter again at each use, so the
    // attempt must stay unchanged until the generator call below has it.
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    const uint32_t status = WdiEventAssocStatusFromDot11(dot11Status);
    if (status == 0) {
        // The id stays 0 for a port that is neither port 0 nor a P2P client, and the peer is still
        // added under that id. Port 0 uses the fixed id 1; a P2P client looks its id up in the MAC
        // table.
        int32_t peerId = 0;
        if (port->PortNumber == 0) {
            peerId = 1;
        } else if (port->PortType == PORT_TYPE_P2P_CLIENT) {
            peerId = MlmeSyncMacTabRoleTypeToWlanIdx(port, MAC_ROLE_DEFAULT1);
        }
        WdiAddDatapathPeer(adapter, port, peerId, attempt.TargetBssid);
        WdiInjectDatapathFrame(adapter, peerId);
    }
    os::wdi::WdiAssociationResultBlock block{};
    block.AssociationStatus = status;
    block.Reassociation = port->Reassoc;
    block.AuthAlgorithm = port->Enterprise192 == 1 ? kAuthEnterprise192 : port->Cipher.AuthAlgorithm;
    block.UnicastCipher = port->Cipher.UnicastCipher;
    block.MulticastDataCipher = port->GroupCipher;
    block.MulticastMgmtCipher = MgmtCipherOf(adapter, port);
    // Reported as 1 when the port has fast transition enabled and ready and both capability bytes
    // are non-zero; one zero among the four gives 0.
    block.FastTransition = port->FtEnabled != 0 && port->FtCapability[0] != 0 &&
                                   port->FtCapability[1] != 0 && port->FtReady != 0
                               ? 1
                               : 0;
    block.DsInfo = kDsInfo;
    block.BandId = WdiBandOf(port->Band);
    PlatformIndicateDot11Status(adapter, port, kNativeAssociationCompletion, &block, sizeof(block));
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "association result on port %u: %u (caller %u)",
             port->PortNumber, status, callerCode);
    WdiGeneratorAssociationCompletion(adapter, port, attempt.TargetBssid, block);
    // Cleared after the generator call, because the result carries these stored frames; zeroing
    // the lengths earlier would send it without them. This happens for a failed association too,
    // so the next attempt starts with none.
    adapter->LastAssocRspLen = 0;
    adapter->LastJoinBeaconLength = 0;
    return STATUS_SUCCESS;
}

void N6PlatformIndicateAssociationStart(AdapterContext* adapter, PortContext* port,
                                        const BssEntry* target, uint8_t forceNative,
                                        uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr) return;
    if (forceNative == 1) {
        // The third and fourth bytes hold the record's size, 56, low byte first. The BSSID follows
        // at offset 4 and stays zero without a target.
        uint8_t native[56] = {0x80, 1, 56, 0};
        if (target != nullptr) std::memcpy(native + 4, target->Bssid, 6);
        PlatformIndicateDot11Status(adapter, port, kNativeAssociationStart, native, sizeof(native));
        return;
    }
    // With a connection already reported, the start is answered at once with a successful roaming
    // completion. Otherwise the call just leaves a trace.
    if (adapter->ConnectAttempt.ConnectionReported != 0) {
        PlatformIndicateRoamingReportedHook(adapter, port);
        PlatformIndicateRoamingCompletion(adapter, port, STATUS_SUCCESS, callerCode);
        return;
    }
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "association start on port %u (caller %u)", port->PortNumber,
             callerCode);
}

void N6PlatformIndicateLinkUpHook(AdapterContext*, PortContext* port) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "association accepted on port %u",
             port != nullptr ? port->PortNumber : 0u);
}

void N6PlatformIndicateScanDoneHook(AdapterContext*, PortContext* port) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "split scan done on port %u",
             port != nullptr ? port->PortNumber : 0u);
}

void PlatformNoOpCallback(void*, PortContext*, PlatformTimer*, void*) {}

NDIS_STATUS N6PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                   NDIS_STATUS status, uint32_t callerCode) {
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    const uint32_t native[2] = {0x00080180u, static_cast<uint32_t>(status)};
    PlatformIndicateDot11Status(adapter, port, kNativeConnectionCompletion, native,
                                sizeof(native));
    // The four values are copied under one hold of the lock so that they describe the same task.
    // The lock is released before the indication is sent, and the port id is later changed in the
    // local header copy, not in the shared one.
    NdisAcquireSpinLock(&adapter->TaskLock);
    WdiMessageHeader header = adapter->TaskCb.HeaderCopy;
    void* requestId = adapter->TaskCb.RequestId;
    const uint32_t transactionId = adapter->TaskCb.TransactionId;
    const uint32_t task = adapter->TaskCb.CurrentTaskOid;
    NdisReleaseSpinLock(&adapter->TaskLock);
    // The task OID picks the code: a roam task ends with the roam completion and has its port's
    // roam state cleared, and any other value counts as a connect.
    NDIS_STATUS code = NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE;
    if (task == OID_WDI_TASK_ROAM) {
        port->RoamState[0] = 0;
        port->RoamState[1] = 0;
        code = NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE;
    }
    header.PortId = static_cast<uint16_t>(port->PortNumber);
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "connection completion on port %u, status 0x%x (caller %u)",
             port->PortNumber, status, callerCode);
    // The OS sees one failure code whatever went wrong; the original status survives in the trace
    // line and the native record.
    WdiEventSendStatusIndicationEx(adapter, &header, header.PortId, requestId, code, transactionId,
                                   status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
                                   nullptr, 0, 0);
    // Set on failure; a success does not clear an earlier mark.
    if (status != STATUS_SUCCESS) port->LinkFailureMark = 1;
    return STATUS_SUCCESS;
}

void N6PlatformIndicateConnectionStartHook(AdapterContext*, PortContext* port, uint32_t callerCode) {
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "connection start on port %u (caller %u)",
             port != nullptr ? port->PortNumber : 0u, callerCode);
}

// ---------------------------------------------------------------- link quality and speed

namespace {

// Two scales are in use, and mixing them up is wrong by a factor of five: a rate value of 108 is
// 108 * 500,000 = 54 Mbit/s, while a speed value of 540 is 540 * 100,000 = 54 Mbit/s.
constexpr uint64_t kRateUnitBps = 500'000;        // rate values in 500 kbit/s
constexpr uint64_t kSpeedUnitBps = 100'000;       // link speeds in 100 kbit/s
constexpr uint64_t kLegacySpeedBps = 54'000'000;
constexpr uint64_t kCckSpeedBps = 11'000'000;
constexpr uint64_t kHtOneStreamBps = 150'000'000;
constexpr uint8_t kFullQualityThreshold = 76;
constexpr uint32_t kVhtMcs7 = 7;
constexpr uint32_t kHtMcs15 = 15;

// Null covers a missing adapter, an index out of range and an empty port slot, so callers need a
// single test.
PortContext* PortAt(AdapterContext* adapter, uint32_t portIndex) {
    return adapter != nullptr && portIndex < MAX_PORT_NUM ? adapter->Ports[portIndex] : nullptr;
}

// The signal the link's quality comes from: averaged over the receive
// chains the adapter runs (its stream configuration's high nibble).
int8_t LinkRssi(const AdapterContext* adapter, const PortContext* port) {
    if (port->PortSubState != 0) return 0;
    const int32_t c0 = port->RssiAvg[0];
    const int32_t c1 = port->RssiAvg[1];
    const int32_t c2 = port->RssiAvg[2];
    // With averages -50, -57 and -61, 0x30 gives -168 / 3 = -56, 0x20 gives -107 >> 1 = -54 (the
    // shift rounds down), and other values take the first chain's -50.
    switch (adapter->StreamConfig & 0xF0) {
        case 0x30:
            return static_cast<int8_t>((c0 + c1 + c2) / 3);
        case 0x20:
            return static_cast<int8_t>((c0 + c1) >> 1);
        default:
            return static_cast<int8_t>(c0);
    }
}

bool Store(uint64_t& stored, uint64_t value) {
    if (stored == value) return false;
    stored = value;
    return true;
}

}  // namespace

// Levels are compared, not raw values, so small swings are not reported. The stored quality stays
// at the last reported one while the level holds, so a slow drift is measured from there and not
// from the previous call.
bool N6PlatformIndicateLinkQuality(AdapterContext* adapter, uint32_t portIndex) {
    PortContext* port = PortAt(adapter, portIndex);
    if (port == nullptr) return false;
    const uint8_t quality = MlmeInfoGetLinkQuality(adapter, LinkRssi(adapter, port));
    if (MlmeInfoGetLinkQualityLevel(quality) ==
        MlmeInfoGetLinkQualityLevel(port->ReportedLinkQuality)) {
        return false;
    }
    port->ReportedLinkQuality = quality;
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "port %u link quality %u", portIndex, quality);
    return true;
}

// Stores an estimate for the transmit direction from the port's mode; the receive speed is left to
// the periodic routine. The tests run from the least capable case up, so their order matters.
bool N6PlatformIndicateNewLinkSpeedLinkUp(AdapterContext* adapter, uint32_t portIndex) {
    PortContext* port = PortAt(adapter, portIndex);
    if (port == nullptr) return false;
    uint64_t speed = 0;
    const MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1);
    const uint8_t rxStreams = static_cast<uint8_t>((adapter->StreamConfig >> 4) & 0xF);
    const bool shortGi = peer != nullptr && (peer->Flags & (MAC_FLAG_SGI20 | MAC_FLAG_SGI40)) != 0;
    if (!MlmeCntlPortConnected(port)) {
        speed = MlmeInfoRateToLinkSpeed(adapter, port, port->TxRateWord);
    } else if (!PhyModeIsHt(port->PhyMode)) {
        const bool cckOnly = peer != nullptr && peer->ModeFlags == MAC_MODE_CCK;
        // Channel 14 is limited to the CCK rates, so it gets 11 Mbit/s whatever the peer supports.
        speed = cckOnly || port->Channel == 14 ? kCckSpeedBps : kLegacySpeedBps;
    } else if (PhyModeIsVht(port->PhyMode) && adapter->TargetBssCaps.VhtInUse != 0) {
        const uint32_t streams = rxStreams != 0 ? rxStreams : 1;
        // A stream count of 0 is raised to 1 for the lookup. A rate of 0 means no value for MCS 7
        // with these settings, and MCS 6 is tried instead.
        uint32_t rate = MlmeInfoGetVhtRate(adapter, kVhtMcs7, port->OperatingBw, streams, shortGi);
        if (rate == 0) rate = MlmeInfoGetVhtRate(adapter, kVhtMcs7 - 1, port->OperatingBw, streams,
                                                 shortGi);
        speed = uint64_t{rate} * kSpeedUnitBps;
    } else if (rxStreams <= 1) {
        // A fixed figure that ignores bandwidth and guard interval. A VHT port whose target BSS
        // does not use VHT also comes through here or the branch below.
        speed = kHtOneStreamBps;
    } else {
        speed = uint64_t{MlmeInfoGetHtRate(adapter, kHtMcs15, port->OperatingBw, shortGi)} *
                kSpeedUnitBps;
    }
    const bool changed = Store(port->ReportedTxLinkSpeed, speed);
    if (changed) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "port %u link speed %llu bit/s at link up", portIndex,
                 static_cast<unsigned long long>(speed));
    }
    return changed;
}

// The best-case speed needs all four conditions together; a stored quality of 76 qualifies and 75
// does not. That quality is the one kept by N6PlatformIndicateLinkQuality, so it can lag behind
// the present signal.
bool N6PlatformIndicatePeriodicLinkSpeed(AdapterContext* adapter, uint32_t portIndex) {
    PortContext* port = PortAt(adapter, portIndex);
    if (port == nullptr) return false;
    // A strong link in the connection mode that asks for it reports the
    // most the link can do rather than the rate of the moment.
    const bool atBest = adapter->Registry.LinkSpeedMode == 1 &&
                        port->ReportedLinkQuality >= kFullQualityThreshold &&
                        port->PortSubState == 0 && adapter->ConnectionType == 1;
    const uint64_t best = uint64_t{MlmeInfoGetMaxLinkSpeed(adapter, port)} * kSpeedUnitBps;
    // The current rate counts in 500 kbit/s, unlike the two looked-up speeds: 600 becomes 300
    // Mbit/s.
    const uint64_t tx = atBest ? best : port->CurrentLinkRate.load() * kRateUnitBps;
    const uint64_t rx =
        atBest ? best : uint64_t{MlmeInfoGetRxLinkSpeed(adapter, port)} * kSpeedUnitBps;
    bool changed = Store(port->ReportedTxLinkSpeed, tx);
    // A receive speed of 0 keeps the last reported one. Store stands before the || so that it
    // still runs when the transmit speed has already changed; the other way round, the new receive
    // speed would be lost.
    if (rx != 0) changed = Store(port->ReportedRxLinkSpeed, rx) || changed;
    return changed;
}


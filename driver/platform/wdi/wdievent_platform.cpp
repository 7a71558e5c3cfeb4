// Platform indications and the sequence guard of station connections.
#include "driver/platform/wdi/wdievent_platform.h"

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdidatapath.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/Common/bytes.h"

namespace {

constexpr uint32_t kApStatusMinLength = 16;  // header, address, 2 bytes, reason

// A suppressed port drops the steps of ordinary callers unseen.
bool Dropped(const PortContext* port, uint32_t caller, const char* step) {
    // Both conditions are needed for a drop. Caller codes from INDICATION_RESET_CALLER upwards get
    // past the flag, which leaves a reset able to close open steps while the port ignores other
    // callers.
    if (port->IndicationSuppressed.load() == 0 || caller >= INDICATION_RESET_CALLER) return false;
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "%s of caller %u dropped: port %u resets", step, caller,
             port->PortNumber);
    return true;
}

// A step needs its bit in the port's current mask, and no other step of the port may be in
// progress. A step called from inside another one's work is therefore refused, even if its bit is
// set.
bool Admitted(const PortContext* port, uint32_t code) {
    return (port->AllowedMask.load() & code) != 0 && port->IndicationInProgress.load() == 0;
}

void Refused(const PortContext* port, const char* step, uint32_t caller) {
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s of caller %u refused on port %u (mask 0x%x)", step, caller,
             port->PortNumber, port->AllowedMask.load());
}

// In progress and recorded: the step's work may run.
void Begin(PortContext* port, uint32_t caller) {
    port->IndicationInProgress.store(1);
    PlatformIndicateRecordHistory(port, caller);
}

// Closes what Begin, or the connection start itself, opened. The new mask names the steps that may
// come next, so a step that ran decides its successors, while a dropped or refused one leaves the
// mask alone.
void End(PortContext* port, uint32_t nextMask) {
    port->IndicationInProgress.store(0);
    port->AllowedMask.store(nextMask);
}

}  // namespace

// Writes the port's guard state into a ring that overwrites its oldest entry, restarting at 0 if
// the index is out of range. The guarded steps set LastIndication before they record, so Allowed
// says whether the mask had this very step's bit; a forced completion can show 0 there.
void PlatformIndicateRecordHistory(PortContext* port, uint32_t caller) {
    if (port == nullptr) return;
    const uint8_t at = port->HistoryIndex < INDICATION_HISTORY_SIZE ? port->HistoryIndex : 0;
    IndicationHistoryEntry& e = port->History[at];
    e.LastIndication = port->LastIndication.load();
    e.AllowedMask = port->AllowedMask.load();
    e.CallerCode = caller;
    e.Suppressed = port->IndicationSuppressed.load();
    e.ConnectionStarted = port->ConnectionStarted.load();
    e.AssociationStarted = port->AssociationStarted.load();
    e.Allowed = (e.AllowedMask & e.LastIndication) != 0 ? 1 : 0;
    port->HistoryIndex = static_cast<uint8_t>((at + 1) % INDICATION_HISTORY_SIZE);
}

// Opens the connection sequence, and only for a pending request: ConnectRequested must be 1 and is
// used up here, so a second start needs a new request. LastIndication is stored even if the step
// is then dropped or refused, which matters to PlatformIndicateResetAllStatus, since that picks
// its closing steps from it. The SSID itself is not used, only its length in the trace.
void PlatformIndicateConnectionStart(AdapterContext* adapter, PortContext* port,
                                     uint8_t requestByte, const uint8_t* bssid, const void*,
                                     uint8_t ssidLength, uint32_t caller) {
    if (adapter == nullptr || port == nullptr) return;
    port->LastIndication.store(INDICATION_CONNECTION_START);
    if (Dropped(port, caller, "connection start")) return;
    if (!Admitted(port, INDICATION_CONNECTION_START) || adapter->ConnectRequested.load() != 1) {
        Refused(port, "connection start", caller);
        return;
    }
    port->IndicationInProgress.store(1);
    adapter->ConnectInProgress.store(1);
    adapter->ConnectRequested.store(0);
    port->ConnectionStarted.store(1);
    PlatformIndicateRecordHistory(port, caller);
    // From here the completion timer takes over from the start timer;
    // PlatformIndicateConnectionCompletion cancels it.
    PlatformCancelTimer(&port->ConnectionStartTimer, nullptr);
    PlatformArmTimer(port, &port->ConnectionCompleteTimer, CONNECTION_COMPLETE_TIMEOUT_MS);
    DBGPRINT(DBG_WDI, DBG_LVL_INFO, "connection start on port %u: request %u, %s BSSID, SSID of %u",
             port->PortNumber, requestByte, bssid != nullptr ? "a" : "no", ssidLength);
    N6PlatformIndicateConnectionStartHook(adapter, port, caller);
    End(port, INDICATION_MASK_CONNECTING);
}

void PlatformIndicateAssociationStart(AdapterContext* adapter, PortContext* port,
                                      const BssEntry* target, uint8_t forceNative,
                                      uint32_t caller) {
    if (adapter == nullptr || port == nullptr) return;
    port->LastIndication.store(INDICATION_ASSOCIATION_START);
    if (Dropped(port, caller, "association start")) return;
    if (!Admitted(port, INDICATION_ASSOCIATION_START)) {
        Refused(port, "association start", caller);
        return;
    }
    Begin(port, caller);
    N6PlatformIndicateAssociationStart(adapter, port, target, forceNative, caller);
    // Set before End opens the mask, so a completion admitted by the new mask finds it at 1.
    port->AssociationStarted.store(1);
    End(port, INDICATION_MASK_ASSOCIATING);
}

// Needs the association start flag as well as the mask, and clears it afterwards, so a further
// completion needs a new start. Returns 0 for a dropped or refused call and also when the called
// function returns 0, so the result alone does not tell a caller that nothing was indicated.
NDIS_STATUS PlatformIndicateAssociationCompletion(AdapterContext* adapter, PortContext* port,
                                                  uint32_t dot11Status, uint32_t caller) {
    if (adapter == nullptr || port == nullptr) return 0;
    port->LastIndication.store(INDICATION_ASSOCIATION_COMPLETION);
    if (Dropped(port, caller, "association completion")) return 0;
    if (!Admitted(port, INDICATION_ASSOCIATION_COMPLETION) ||
        port->AssociationStarted.load() != 1) {
        Refused(port, "association completion", caller);
        return 0;
    }
    Begin(port, caller);
    const NDIS_STATUS status =
        N6PlatformIndicateAssociationCompletion(adapter, port, dot11Status, caller);
    port->AssociationStarted.store(0);
    End(port, INDICATION_MASK_ASSOCIATED);
    return status;
}

NDIS_STATUS PlatformIndicateConnectionCompletion(AdapterContext* adapter, PortContext* port,
                                                 NDIS_STATUS status, uint32_t caller) {
    if (adapter == nullptr || port == nullptr) return 0;
    port->LastIndication.store(INDICATION_CONNECTION_COMPLETION);
    if (Dropped(port, caller, "connection completion")) return 0;
    const bool guard = Admitted(port, INDICATION_CONNECTION_COMPLETION) &&
                       port->ConnectionStarted.load() == 1;
    // ForceCompletion overrides the mask, the in-progress mark and a missing start, but not the
    // suppression tested before it. It is left set here.
    if (!guard && port->ForceCompletion.load() == 0) {
        Refused(port, "connection completion", caller);
        return 0;
    }
    Begin(port, caller);
    PlatformCancelTimer(&port->ConnectionCompleteTimer, nullptr);
    PlatformCancelTimer(&port->SaeTimer, nullptr);
    const NDIS_STATUS result = N6PlatformIndicateConnectionCompletion(adapter, port, status, caller);
    adapter->ConnectInProgress.store(0);
    port->ConnectionStarted.store(0);
    End(port, INDICATION_MASK_IDLE);
    return result;
}

// Deletes the data path's peer before the OS hears of the disassociation. While a roam is pending,
// or without a peer address, the OS is not told, but the peer is still deleted and the mask still
// moves on.
void PlatformIndicateDisassociation(AdapterContext* adapter, PortContext* port,
                                    const uint8_t peerAddress[6], uint32_t dot11Reason,
                                    uint32_t caller) {
    if (adapter == nullptr || port == nullptr) return;
    port->LastIndication.store(INDICATION_DISASSOCIATION);
    if (Dropped(port, caller, "disassociation")) return;
    if (!Admitted(port, INDICATION_DISASSOCIATION)) {
        Refused(port, "disassociation", caller);
        return;
    }
    Begin(port, caller);
    // Port 0 uses peer 1, a Wi-Fi Direct client the index looked up for it, and every other port
    // passes 0.
    int32_t peerId = 0;
    if (port->PortNumber == 0) {
        peerId = 1;
    } else if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        peerId = MlmeSyncMacTabRoleTypeToWlanIdx(port, MAC_ROLE_DEFAULT1);
    }
    WdiDeleteDatapathPeer(adapter, peerId);
    // The reason goes through the association status mapping, so reason 8 is passed on as 7.
    const uint32_t status = WdiEventAssocStatusFromDot11(dot11Reason);
    if (port->RoamPending.load() == 0 && peerAddress != nullptr) {
        WdiEventIndicationDisassociation(adapter, port, peerAddress, status);
    }
    End(port, INDICATION_MASK_DISASSOCIATED);
}

void PlatformIndicateRoamingStart(PortContext* port) {
    if (port == nullptr) return;
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "roaming start on port %u (last 0x%x)", port->PortNumber,
             port->LastIndication.load());
}

void PlatformIndicateRoamingCompletion(AdapterContext*, PortContext* port, NDIS_STATUS status,
                                       uint32_t caller) {
    if (port == nullptr) return;
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "roaming completion on port %u (last 0x%x): 0x%08x, caller %u",
             port->PortNumber, port->LastIndication.load(), static_cast<uint32_t>(status), caller);
}

// Works outside the sequence guard: neither the mask nor the suppression is tested. Any code sets
// LastIndication to idle once the port is found, but only a disassociation is passed on.
void PlatformIndicateAPStatus(AdapterContext* adapter, uint32_t portIndex, uint32_t code, uint32_t,
                              const uint8_t* payload, uint32_t length, uint32_t caller) {
    PortContext* port =
        adapter != nullptr && portIndex < MAX_PORT_NUM ? adapter->Ports[portIndex] : nullptr;
    if (port == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "AP status 0x%08x for port %u without a port", code,
                 portIndex);
        return;
    }
    port->LastIndication.store(INDICATION_IDLE);
    if (code != AP_STATUS_DISASSOCIATION) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "AP status 0x%08x of caller %u", code, caller);
        return;
    }
    if (payload == nullptr || length < kApStatusMinLength) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "AP disassociation with %u bytes refused", length);
        return;
    }
    PlatformIndicateRecordHistory(port, caller);
    ByteReader r({payload, length});
    // The address lies at bytes 4 to 9 and the reason at 12 to 15, so the 16 bytes checked above
    // cover both reads.
    uint8_t peer[6];
    for (uint32_t i = 0; i < 6; ++i) peer[i] = r.U8(4 + i);
    WdiEventIndicationDisassociation(adapter, port, peer, r.U32(12));
}

void PlatformIndicateFirmwareStalled(AdapterContext* adapter, uint32_t reason) {
    WdiEventIndicationFirmwareStalled(adapter, reason);
}

void PlatformIndicateNLODiscovery(AdapterContext* adapter, PortContext* port, const uint8_t* frame,
                                  uint32_t frameLength, int8_t rssi) {
    WdiGeneratorEventIndicateNLODiscovery(adapter, port, frame, frameLength, rssi);
}

bool PlatformIndicateLinkQuality(AdapterContext* adapter, uint32_t portIndex) {
    return N6PlatformIndicateLinkQuality(adapter, portIndex);
}

bool PlatformIndicateNewLinkSpeed(AdapterContext* adapter, uint32_t portIndex, uint32_t,
                                  uint8_t linkUp) {
    return linkUp != 0 ? N6PlatformIndicateNewLinkSpeedLinkUp(adapter, portIndex)
                       : N6PlatformIndicatePeriodicLinkSpeed(adapter, portIndex);
}

// Reopens the sequence through the mask alone; the start flags, the timers and a step in progress
// stay as they are.
void PlatformIndicateSequenceReset(AdapterContext*, PortContext* port) {
    if (port == nullptr) return;
    port->AllowedMask.store(INDICATION_MASK_IDLE);
}

// Closes the connection step the port was in with a failure, then puts all ports back to idle. The
// switch reads LastIndication once, so the steps it calls may change it without affecting the
// choice. The suppression flag holds off ordinary callers meanwhile and is lifted last, when the
// mask is idle again; a second reset of the same port returns at once while it is set.
void PlatformIndicateResetAllStatus(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    if (port->IndicationSuppressed.load() != 0) {
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "status reset of port %u already running",
                 port->PortNumber);
        return;
    }
    port->IndicationSuppressed.store(1);
    PlatformCancelTimer(&port->ConnectionStartTimer, nullptr);
    PlatformCancelTimer(&port->ConnectionCompleteTimer, nullptr);
    constexpr NDIS_STATUS failed = INDICATION_RESET_CONNECT_STATUS;
    switch (port->LastIndication.load()) {
        case INDICATION_CONNECTION_START:
            PlatformIndicateConnectionCompletion(adapter, port, failed, 900);
            break;
        case INDICATION_ASSOCIATION_START:
            // The association has to be completed first, because its End sets the mask that the
            // connection completion is then tested against.
            PlatformIndicateAssociationCompletion(adapter, port, INDICATION_RESET_ASSOC_STATUS, 901);
            if (port->ConnectionStarted.load() == 1) {
                PlatformIndicateConnectionCompletion(adapter, port, failed, 902);
            }
            break;
        case INDICATION_ASSOCIATION_COMPLETION:
            if (port->ConnectionStarted.load() == 1) {
                PlatformIndicateConnectionCompletion(adapter, port, failed, 904);
            }
            break;
        default:
            // A connect request may still be waiting without a start. It is started and failed at
            // once, because the completion needs the ConnectionStarted flag that the start sets.
            if (adapter->ConnectRequested.load() == 1) {
                PlatformIndicateConnectionStart(adapter, port, adapter->ConnectRequestByte, nullptr,
                                                nullptr, 0, 908);
                PlatformIndicateConnectionCompletion(adapter, port, failed, 909);
            }
            break;
    }
    // Resets the guard of all ports, not just the one passed in, though only that one was
    // suppressed.
    for (PortContext* p : adapter->Ports) {
        if (p == nullptr) continue;
        p->LastIndication.store(INDICATION_IDLE);
        p->AllowedMask.store(INDICATION_MASK_IDLE);
        PlatformIndicateRecordHistory(p, INDICATION_RESET_HISTORY_CODE);
    }
    adapter->ConnectInProgress.store(0);
    port->IndicationSuppressed.store(0);
}

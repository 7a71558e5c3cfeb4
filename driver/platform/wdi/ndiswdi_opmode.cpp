/*
 * Applies what the OS asks of a port: its operation mode, the radio state, a reset of its
 * connection state and a flush of the known BSS lists. Mode numbers pass through translation
 * tables chosen by NDIS version before a port takes on its role. Most per-port state sits in
 * adapter->PortOp, indexed by port number, while the P2P role slots, the radio bytes and the BSS
 * tables belong to the adapter and are shared by its ports. The mode and reset requests answer
 * STATUS_SUCCESS even when a missing adapter or port leaves them nothing to do.
 */
#include "driver/platform/wdi/ndiswdi_opmode.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/Common/common.h"
#include "driver/Common/common_defaults.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/ndiswdi_port.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/kernel/clock.h"

namespace {

// One row of a mode table, searched from the top by either column. The native table serves both
// directions; the WDI one maps both 32 and 48 to the group owner role, so the way back has its own
// table.
struct OpModePair {
    uint32_t os;
    uint32_t driver;
};

// Native 802.11 operation-mode bits, used below NDIS 6.40.
constexpr OpModePair kNativeModes[] = {{4, OP_MODE_STATION},    {8, OP_MODE_AP},
                                       {16, OP_MODE_P2P_DEVICE}, {32, OP_MODE_P2P_GO},
                                       {64, OP_MODE_P2P_CLIENT}, {0x80000000, OP_MODE_MONITOR}};
// WDI values, from NDIS 6.40 on.
constexpr OpModePair kWdiModes[] = {{1, OP_MODE_STATION},   {8, OP_MODE_P2P_DEVICE},
                                    {16, OP_MODE_P2P_CLIENT}, {32, OP_MODE_P2P_GO},
                                    {48, OP_MODE_P2P_GO}};
// The reverse direction from NDIS 6.40 on (48 is never answered).
constexpr OpModePair kWdiReverse[] = {{1, OP_MODE_STATION},   {8, OP_MODE_P2P_DEVICE},
                                      {32, OP_MODE_P2P_GO},   {16, OP_MODE_P2P_CLIENT}};

constexpr uint32_t kPortSubStateClient = 1;
constexpr uint32_t kPortSubStateAp = 2;
constexpr uint32_t kPortSubStateDevice = 5;
constexpr uint32_t kPeriodicExecMs = 100;

bool Modern(AdapterContext* adapter) { return AdapterNdisVersion(adapter) >= kNdisVersion640; }

// Gives null for a port number outside PortOp. Callers have to test for it, and they then leave
// the port unchanged.
PortOpState* OpState(AdapterContext* adapter, PortContext* port) {
    return port->PortNumber < MAX_PORT_NUM ? &adapter->PortOp[port->PortNumber] : nullptr;
}

// Wi-Fi Direct defaults and VHT/HE controls, run while the port still has
// its previous type; then the port's BSS slot and its network in the
// firmware.
void PrepareP2pPort(AdapterContext* adapter, PortContext* port) {
    P2pUserConfigInit(adapter, port);
    InitPortVhtHeCtrl(adapter, port);
}

void ActivateP2pNetwork(AdapterContext* adapter, PortContext* port) {
    cnmInitAndGetBssIndexForPort(adapter, port);
    const uint32_t n = port->PortNumber;
    // The mark is set only once the firmware accepts the command. Setting the same mode again
    // therefore sends no second activation, while a failed one is tried again on the next mode
    // change. The failure is not passed on to the caller.
    if (n < MAX_PORT_NUM && adapter->PortNetworkActive[n] == 0 &&
        ZqCmdActivateDeactivateNetwork(adapter, port, 1) == STATUS_SUCCESS) {
        adapter->PortNetworkActive[n] = 1;
    }
}

// Goes by the type the port still has, so it must run before PortType is overwritten. The group
// owner slot is matched by pointer, the client slots by port number.
void LeaveP2pRoles(AdapterContext* adapter, PortContext* port) {
    if (port->PortType == PORT_TYPE_P2P_GO && adapter->P2pGoPort == port) {
        adapter->P2pGoPort = nullptr;
    }
    if (port->PortType == PORT_TYPE_P2P_CLIENT) {
        for (auto& slot : adapter->P2pClientPorts) {
            if (slot != nullptr && slot->PortNumber == port->PortNumber) slot = nullptr;
        }
    }
}

}  // namespace

uint32_t NdisWdiGetQvoOpModeValue(AdapterContext* adapter, uint32_t osOpMode) {
    if (Modern(adapter)) {
        for (const auto& p : kWdiModes) {
            if (p.os == osOpMode) return p.driver;
        }
    } else {
        for (const auto& p : kNativeModes) {
            if (p.os == osOpMode) return p.driver;
        }
    }
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "operation mode 0x%x has no mapping", osOpMode);
    return 0;
}

// Station is answered as 1 from NDIS 6.40 on and as 4 below it. The newer table has no row for AP
// or monitor, so those give 0 there, without a log line.
uint32_t NdisWdiGetOpModeValue(AdapterContext* adapter, uint32_t opMode) {
    const OpModePair* begin = Modern(adapter) ? kWdiReverse : kNativeModes;
    size_t count = Modern(adapter) ? std::size(kWdiReverse) : std::size(kNativeModes);
    for (size_t i = 0; i < count; ++i) {
        if (begin[i].driver == opMode) return begin[i].os;
    }
    return 0;
}

// Records the translated mode, then gives the port the type, sub-state and role values that go
// with it. For the P2P roles the order matters: PrepareP2pPort sees the old port type, the network
// is activated next, and only then does PortType change.
NTSTATUS NdisWdiSetCurrentOperationMode(AdapterContext* adapter, PortContext* port,
                                        uint32_t osOpMode) {
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    PortOpState* op = OpState(adapter, port);
    if (op == nullptr) return STATUS_SUCCESS;
    const uint32_t mode = NdisWdiGetQvoOpModeValue(adapter, osOpMode);
    // Stored before the switch, so a value without a mapping leaves 0 here while the port keeps
    // its previous type.
    port->CurrentOpMode = mode;
    const uint8_t portNumber = static_cast<uint8_t>(port->PortNumber);
    switch (mode) {
    case OP_MODE_AP:
        port->PortType = PORT_TYPE_AP;
        port->PortSubState = kPortSubStateAp;
        std::memset(op->Ssid, 0, sizeof(op->Ssid));
        // As an access point the port is its own BSS, so its MAC address serves as the BSSID; the
        // SSID stays blank until it is set.
        std::memcpy(op->Bssid, port->MacAddress, 6);
        break;
    case OP_MODE_MONITOR:
        break;
    case OP_MODE_STATION:
        // Has to come before PortType becomes station below, or the old P2P role could no longer
        // be recognised and its slot would keep pointing at this port.
        if (AdapterNdisVersion(adapter) > kNdisVersion6001D) LeaveP2pRoles(adapter, port);
        op->Configured = 1;
        port->PortType = PORT_TYPE_STATION;
        // PORT_SUBSTATE_AP_OPMODE survives a switch to station. NdisWdiTaskSetRadioStateSanity
        // refuses radio changes for as long as it is set.
        if (port->PortSubState != PORT_SUBSTATE_AP_OPMODE && adapter->AdapterModeWord != 3) {
            port->PortSubState = 0;
        }
        if (port->PortNumber != 0) NdisCommonNotifyPortState(port, 1, 1);
        break;
    case OP_MODE_P2P_DEVICE:
        PrepareP2pPort(adapter, port);
        if ((adapter->Registry.CertReg & 1) != 0) {
            op->CertTestByte20 = 0x20;
            op->CertTestByte0 = 0;
        }
        ActivateP2pNetwork(adapter, port);
        adapter->P2pDevicePortNumber = portNumber;
        op->Configured = 1;
        port->PortType = PORT_TYPE_P2P_DEVICE;
        port->PortSubState = kPortSubStateDevice;
        op->P2pRoleValue = P2P_ROLE_VALUE_DEVICE;
        P2pMsEnable(adapter, port);
        NdisCommonNotifyPortState(port, 0, 0xFF);
        break;
    case OP_MODE_P2P_GO:
        PrepareP2pPort(adapter, port);
        // Channels 1 to 14 are the 2.4 GHz ones. Channel 36 takes the configured group owner band,
        // and so does channel 6 if the port prefers 5 GHz; channel 6 without that preference gives
        // 0.
        op->GoBandValue = (port->Cfg.Channel > 14 || op->Prefers5g == 1)
                              ? adapter->Defaults.P2P_GO_Band
                              : 0;
        // Only the default role is replaced; one chosen earlier is kept.
        if (op->OwnPeerRole == PEER_ROLE_DEFAULT) op->OwnPeerRole = PEER_ROLE_GROUP_OWNER;
        ActivateP2pNetwork(adapter, port);
        std::memset(op->Ssid, 0, sizeof(op->Ssid));
        std::memcpy(op->Bssid, port->MacAddress, 6);
        adapter->P2pGoPortNumber = portNumber;
        op->Configured = 1;
        port->PortType = PORT_TYPE_P2P_GO;
        op->P2pRoleValue = P2P_ROLE_VALUE_GROUP;
        adapter->P2pGoPort = port;
        op->DuplicateDetection = 1;
        break;
    case OP_MODE_P2P_CLIENT: {
        PrepareP2pPort(adapter, port);
        if (op->OwnPeerRole == PEER_ROLE_DEFAULT) op->OwnPeerRole = PEER_ROLE_CLIENT;
        ActivateP2pNetwork(adapter, port);
        op->Configured = 1;
        port->PortType = PORT_TYPE_P2P_CLIENT;
        bool registered = false;
        // The first pass looks for a slot the port already holds, the second takes the first free
        // one. The flag stops the second pass after one slot, so setting client mode repeatedly
        // cannot use up both. With no slot free the port still becomes a client, but it is not
        // listed in P2pClientPorts.
        for (auto& slot : adapter->P2pClientPorts) {
            if (slot == port) registered = true;
        }
        for (auto& slot : adapter->P2pClientPorts) {
            if (!registered && slot == nullptr) {
                slot = port;
                registered = true;
            }
        }
        if (!registered) {
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "client port %u: both client slots taken",
                     port->PortNumber);
        }
        port->PortSubState = kPortSubStateClient;
        op->P2pRoleValue = P2P_ROLE_VALUE_GROUP;
        op->DuplicateDetection = 1;
        NdisCommonNotifyPortState(port, 0, 0xFF);
        break;
    }
    default:
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "port %u: operation mode 0x%x not applied",
                 port->PortNumber, osOpMode);
        break;
    }
    // Reached from each case, the default one included, so the port's variable IEs are dropped
    // even when the mode was not applied.
    Ndis6CommonPortFreeVariableIE(port);
    return STATUS_SUCCESS;
}

// Missing parameters count as a request to switch off, so NdisWdiTaskSetRadioState called with
// null turns the radio off.
bool NdisWdiTaskIsRadioOnRequest(AdapterContext*, const void*,
                                 const os::wdi::WdiSetRadioStateParameters* parameters) {
    return parameters != nullptr && parameters->SoftwareRadioState != 0;
}

// Vets a radio request before it is carried out. A port in AP operation mode is refused, and
// completeNow is then 1 along with the error status; otherwise it is 0. A null port passes.
NTSTATUS NdisWdiTaskSetRadioStateSanity(AdapterContext*, PortContext* port, const void*,
                                        uint8_t* completeNow,
                                        const os::wdi::WdiSetRadioStateParameters*) {
    if (completeNow != nullptr) *completeNow = 0;
    if (port != nullptr && port->PortSubState == PORT_SUBSTATE_AP_OPMODE) {
        if (completeNow != nullptr) *completeNow = 1;
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

// The port and state arguments are ignored and only the adapter is handed on, so the new radio
// state has to be stored there before this call.
void PlatformIndicateCurrentRadioState(AdapterContext* adapter, PortContext*, int32_t) {
    WdiGeneratorSetRadioState(adapter, STATUS_SUCCESS);
}

NTSTATUS NdisWdiTaskSetRadioState(AdapterContext* adapter, PortContext* port, const void* request,
                                  const os::wdi::WdiSetRadioStateParameters* parameters) {
    if (adapter == nullptr) return STATUS_SUCCESS;
    RadioStateBytes& radio = adapter->Radio;
    if (NdisWdiTaskIsRadioOnRequest(adapter, request, parameters)) {
        radio.Software = 1;
        // Software is on at this point, so the combined state follows the hardware switch: with
        // Hardware at 0 it stays 0 although the OS asked for on.
        radio.Combined = radio.Hardware;
        adapter->RadioOnMark = 1;
        MlmeRadioOn(adapter);
        MlmeArmPeriodicExecTimer(adapter, kPeriodicExecMs);
    } else {
        radio.Software = 0;
        radio.Combined = 0;
        adapter->RadioOnMark = 0;
        if ((adapter->AdapterFlags.load() & AF_SCAN_RUNNING) != 0) {
            if (port != nullptr) XmitKickPortSendThread(port);
            // The OS is told the scan ended before the radio goes.
            PlatformIndicateScanStatus(adapter, nullptr, NDIS_STATUS_UNSUPPORTED_MEDIA, 1, 1);
        }
        MlmeRadioOff(adapter, port);
        // The periodic timer is armed only in the on branch and is cancelled here, after the radio
        // has gone off.
        MlmeCancelPeriodicExecTimer(adapter);
    }
    PlatformIndicateCurrentRadioState(adapter, nullptr, -1);
    Ndis6CommonSetRegistry(adapter, REG_WRITE_RADIO);
    return STATUS_SUCCESS;
}

NTSTATUS NdisWdiApInfoResetRequest(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    PortOpState* op = OpState(adapter, port);
    if (op == nullptr) return STATUS_SUCCESS;
    op->PeerDisconnectFlag = 0;
    std::memset(op->PeerDisconnectAddress, 0, sizeof(op->PeerDisconnectAddress));
    // These association parameters belong to the adapter, so a reset on one port clears them for
    // all. The port's ConnectionSettingsByte is cleared only when there were some.
    if (adapter->AssocParamCount != 0) {
        adapter->AssocParamCount = 0;
        std::memset(adapter->AssocParamArea, 0, sizeof(adapter->AssocParamArea));
        op->ConnectionSettingsByte = 0;
    }
    // A ResetKeepMode of 2 carries the multicast list across the reset; other values empty it.
    if (op->ResetKeepMode != 2) {
        op->MulticastCount = 0;
        std::memset(op->MulticastList, 0, sizeof(op->MulticastList));
    }
    // Both branches clear the same flag; the current IRQL only selects the helper, with the
    // locking one used below DISPATCH_LEVEL.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        ClearAdapterFlagLocked(adapter, 0x80000000u, __func__);
    } else {
        ClearAdapterFlagWithCaller(adapter, 0x80000000u, __func__);
    }
    op->LinkFlags &= ~(PORT_LINK_ASSOCIATED | PORT_LINK_BIT14);
    return STATUS_SUCCESS;
}

// Returns the port to having no preferred network, then runs the rest of the reset either at once
// or from the command queue. The last argument is ignored.
NTSTATUS NdisWdiMPInfoResetRequest(AdapterContext* adapter, PortContext* port, uint8_t) {
    if (adapter == nullptr || port == nullptr) return STATUS_SUCCESS;
    PortOpState* op = OpState(adapter, port);
    if (op == nullptr) return STATUS_SUCCESS;
    adapter->BssRefreshMark = 1;
    // Only the primary port, and only as a station, gets the station defaults back; resets of
    // other ports leave them alone.
    if (port->PortNumber == 0 && port->PortType == PORT_TYPE_STATION) {
        NdisCommonSetStaDefaults(adapter, 0);
    }
    op->DesiredSsidLength = 0;
    std::memset(op->DesiredSsid, 0, sizeof(op->DesiredSsid));
    // One desired BSSID of all 0xFF bytes is the broadcast address, which stands for any access
    // point, in agreement with AnyBssid below.
    op->DesiredBssidCount = 1;
    std::memset(op->DesiredBssid, 0xFF, sizeof(op->DesiredBssid));
    op->AnyBssid = 1;
    std::memset(op->RoamBssids, 0, sizeof(op->RoamBssids));
    op->RoamingNeeded = 0;
    op->RoamingField0 = 0;
    op->RoamingField1 = 0;
    if (AdapterNdisVersion(adapter) > kNdisVersion60027) {
        std::memset(op->AttemptSsid, 0, sizeof(op->AttemptSsid));
        op->AttemptSsidLength = OPMODE_SSID_LENGTH;
    }
    Ndis6CommonPortFreeVariableIE(port);
    op->ResetCount++;
    // At DISPATCH_LEVEL or above the handler is not called directly but queued as an internal
    // command that carries the port number. In that case the reset may still be outstanding when
    // this method returns.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        uint32_t number = port->PortNumber;
        ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_PORT_RESET,
                             reinterpret_cast<uint8_t*>(&number), sizeof(number));
    } else {
        NdisCommonInfoResetHandler(adapter, port);
    }
    return STATUS_SUCCESS;
}

// Empties the scan table and the repository the OS reads, except for the BSS this port is
// connected to. It gives up without touching either list when scanning is not allowed, memory runs
// out or the lock is not obtained.
void NdisWdiFlushBssList(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "BSS flush: no port");
        return;
    }
    if (!P2PIsScanAllowed(adapter, port)) return;
    // One heap entry serves both tables in turn. It is allocated before anything is cleared, so a
    // failure here loses no BSS. Each exit past the allocation has to free it.
    BssEntry* kept = nullptr;
    if (ALLOC_MEM(adapter, &kept, sizeof(BssEntry), os::PoolTag("46ZQ")) != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "BSS flush: no working entry, list kept");
        return;
    }
    // The scan action writes both tables under the lock word; without it
    // the flush would tear an entry being written.
    if (!MlmeRepositLock(adapter)) {
        FreeMemoryWithMetaData(kept, sizeof(BssEntry));
        return;
    }
    const bool connected = MlmeCntlPortConnected(port);
    bool keep = false;
    if (connected) {
        // The connected BSS must match by BSSID, SSID and channel here, while the repository below
        // is searched by BSSID and band. Either search may miss on its own, so each table decides
        // separately what it keeps.
        const int i = BssSearchByBssidAndSsid(&adapter->ScanTab, port->CurrentBssid, port->Ssid,
                                              port->SsidLen, port->Channel);
        if (i >= 0) {
            *kept = adapter->ScanTab.Entries[i];
            keep = true;
        }
    }
    // The copy has to be taken before this call, because the table's entries do not outlive it.
    MlmeBssTableInit(&adapter->ScanTab);
    MlmeRepositForgetScanEntries(adapter);
    if (keep) {
        adapter->ScanTab.Entries[0] = *kept;
        adapter->ScanTab.Count = 1;
        // The kept entry has moved: found at index 7 of 20, say, it is now index 0 of 1, so
        // lookups built on the old position must be redone.
        BssTableReindex(&adapter->ScanTab);
    }
    // The OS reads its BSS list from the repository: a flush that left it
    // would report every BSS again.
    BssRepositTable& r = adapter->BssRepositTab;
    if (r.Entries != nullptr) {
        int current = BSS_NOT_FOUND;
        if (connected) current = MlmeRepositSearch(adapter, port->CurrentBssid, port->Band);
        uint64_t time = 0;
        if (current >= 0) {
            *kept = r.Entries[current];
            // The update time moves with the entry. Left at the 0 written below, the connected BSS
            // would lose the time it was last updated.
            time = r.UpdateTime[current];
        }
        std::memset(static_cast<void*>(r.Entries), 0, BSS_REPOSIT_BYTES);
        std::fill(std::begin(r.UpdateTime), std::end(r.UpdateTime), uint64_t{0});
        r.Count = 0;
        if (current >= 0) {
            r.Entries[0] = *kept;
            r.UpdateTime[0] = time;
            r.Count = 1;
        }
        // Needed even when nothing was kept, since the index still describes the entries just
        // wiped.
        MlmeRepositRebuildIndex(adapter);
    }
    // Both tables change under a single hold of the lock, so no other holder sees one flushed and
    // the other still full.
    MlmeRepositUnlock(adapter);
    FreeMemoryWithMetaData(kept, sizeof(BssEntry));
    // Only the primary port records the time, and only for a flush that was carried out; the early
    // returns above leave the old value.
    if (port->PortNumber == 0) {
        port->LastBssListFlushTime = static_cast<uint64_t>(os::Clock::SystemTime());
    }
}

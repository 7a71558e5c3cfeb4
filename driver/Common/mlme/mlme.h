// MLME core: the MLME thread and its message handler.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"

// Handles every queued MLME message; STATUS_NOT_SUPPORTED until the MLME
// queue is in place.
NTSTATUS MlmeHandler(AdapterContext* adapter);
void MlmeThread(void* context);

// Port services of the MLME. Until the state machines, the MAC table and
// the BSS slots are in place they do nothing (or answer STATUS_NOT_SUPPORTED).
inline NTSTATUS MlmePortMachinesInit(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }
inline void MlmeInfoSetPhyMode(AdapterContext*, PortContext*, uint8_t /*phyMode*/,
                               uint8_t /*force*/) {}
inline void MlmeCntResetMachine(AdapterContext*, PortContext*) {}
inline void MlmeSyncInitMacTab(AdapterContext*, PortContext*) {}
inline void MlmeSyncDeInitMacTab(AdapterContext*, PortContext*) {}
inline void MlmePortFreeTimer(AdapterContext*, PortContext*) {}
inline void MlmePortFreeWorkItem(AdapterContext*, PortContext*) {}
inline NTSTATUS cnmInitAndGetBssIndexForPort(AdapterContext*, PortContext*) {
    return STATUS_NOT_SUPPORTED;
}
inline void cnmFreeBssInfo(AdapterContext*, PortContext*) {}
inline NTSTATUS VhtInitCtrl(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS HeInitCtrl(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }

// Stops the periodic check for firmware-command time-outs once a download
// has restarted the firmware (cancels MlmeFwCmdTimeOutRcvyCheckPeriodicTimer
// and clears its armed mark); nothing to stop until the check runs.
inline void MlmeStopFwCmdTimeOutRcvyCheck(AdapterContext*) {}

// Next byte of the MLME's pseudo-random sequence. Until the MLME keeps its
// own generator, the bytes come from the system time.
inline uint8_t NextRandomByte(AdapterContext*) {
    static std::atomic<uint32_t> state{0};
    uint32_t s = state.fetch_add(0x9E3779B9u) ^ static_cast<uint32_t>(os::Clock::SystemTime());
    s ^= s >> 16;
    s *= 0x45D9F3Bu;
    s ^= s >> 16;
    return static_cast<uint8_t>(s);
}

// The scan side's channel tables derived from the channel list (the 5 GHz
// group-owner list and the all-channel table); nothing to derive until the
// scan tables exist.
inline void MlmeCreateABChannelList(AdapterContext*) {}
inline void MlmeCreateAllChannelList(AdapterContext*) {}

// Radio on and off. Until the MLME's radio control is in place they only
// keep the radio-off bit of AdapterFlags that connect and scan requests test.
inline void MlmeRadioOn(AdapterContext* adapter) {
    adapter->AdapterFlags.fetch_and(~AF_RADIO_OFF);
}
inline void MlmeRadioOff(AdapterContext* adapter, PortContext*) {
    adapter->AdapterFlags.fetch_or(AF_RADIO_OFF);
}
// The MLME's 100 ms periodic timer; nothing to arm until the MLME tick exists.
inline void MlmeArmPeriodicExecTimer(AdapterContext*, uint32_t /*periodMs*/) {}
inline void MlmeCancelPeriodicExecTimer(AdapterContext*) {}

// The WLAN index of the port's peer with this address, or -1. No peer is
// known until the MAC table is in place; tests may install a lookup.
using MlmeMacTabMatchFn = int (*)(AdapterContext* adapter, PortContext* port,
                                  const uint8_t address[6]);
inline MlmeMacTabMatchFn gMlmeSyncMacTabMatchedBssid = nullptr;
inline int MlmeSyncMacTabMatchedBssid(AdapterContext* adapter, PortContext* port,
                                      const uint8_t address[6]) {
    return gMlmeSyncMacTabMatchedBssid != nullptr
               ? gMlmeSyncMacTabMatchedBssid(adapter, port, address)
               : -1;
}

// Role code of a port for peer lookups: station 1, client 2, device 3,
// access point and group owner 1, any other port 99.
inline uint32_t GetWlanRoleType(const PortContext* port) {
    switch (port->PortType) {
        case PORT_TYPE_STATION:
        case PORT_TYPE_AP:
        case PORT_TYPE_P2P_GO:
            return 1;
        case PORT_TYPE_P2P_CLIENT:
            return 2;
        case PORT_TYPE_P2P_DEVICE:
            return 3;
        default:
            return 99;
    }
}

// The WLAN index (firmware station-record index) of the port's peer of the
// role, or -1. No peer is known until the MAC table is in place; tests may
// install a lookup.
using MlmeMacTabRoleFn = int (*)(AdapterContext* adapter, PortContext* port, uint32_t roleType);
inline MlmeMacTabRoleFn gMlmeSyncMacTabMatchedRoleType = nullptr;
inline int MlmeSyncMacTabMatchedRoleType(AdapterContext* adapter, PortContext* port,
                                         uint32_t roleType) {
    return gMlmeSyncMacTabMatchedRoleType != nullptr
               ? gMlmeSyncMacTabMatchedRoleType(adapter, port, roleType)
               : -1;
}

// Scan and connection services not built yet: each does nothing, answers
// STATUS_NOT_SUPPORTED, or reports no connection.
void ScanResetNeighborAPInfoList(AdapterContext* adapter);
void MlmeSyncScanComplete(AdapterContext* adapter, PortContext* port, NTSTATUS status);
NTSTATUS MlmeSyncP2pSetListenState(AdapterContext* adapter, PortContext* port, uint32_t unused1,
                                   uint32_t unused2, uint32_t durationMs, uint8_t start);
void MlmeCntlSetSmReset(AdapterContext* adapter, PortContext* port);
void MlmeCntlWaitSmResetDone(AdapterContext* adapter, PortContext* port);
NTSTATUS DisconnectRequest(AdapterContext* adapter, PortContext* port, uint32_t mode);
// Whether the port's station link is up.
bool MlmeCntlPortConnected(const PortContext* port);

// MLME adapter services the bring-up, teardown and recovery call. Until the
// MLME queue, tables, timers and power settings are in place: init succeeds
// with nothing built, the rest do nothing or answer STATUS_NOT_SUPPORTED.
inline NTSTATUS MlmeAdapterInit(AdapterContext*) { return STATUS_SUCCESS; }
inline void MlmeHalt(AdapterContext*, PortContext*) {}
inline void cnmInitBssInfo(AdapterContext*) {}
inline void MlmeSyncInitMacTabPool(AdapterContext*) {}
inline void ScanInitNeighborAPInfoList(AdapterContext*) {}
inline void ScanFreeNeighborAPInfoList(AdapterContext*) {}
inline void MlmeCntLinkDown(AdapterContext*, PortContext*, uint8_t /*reason*/) {}
inline void MlmeRestartPeriodicTimer(AdapterContext*) {}
inline void MlmeEnableRadioPeriodicWork(AdapterContext*, PortContext*) {}
inline void MlmeEnablePowerConsumptionCtrl(AdapterContext*) {}
inline NTSTATUS WoWLANInitialization(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS MlmeUpdateKeepFullPwrToFw(AdapterContext*, PortContext*) {
    return STATUS_NOT_SUPPORTED;
}
inline NTSTATUS MlmeUpdateEnablePcieSwitchToFw(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS MlmeUpdateEnableRekeyOffloadToFw(AdapterContext*) { return STATUS_NOT_SUPPORTED; }
// The join-record free list and the beacon list of the scan tables.
inline NTSTATUS ScanInitJoinAndBeaconLists(AdapterContext*) { return STATUS_SUCCESS; }
inline void ScanFreeJoinAndBeaconLists(AdapterContext*) {}

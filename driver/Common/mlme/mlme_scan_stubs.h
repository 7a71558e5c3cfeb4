// Scan-side services of the repository, the preferred-SSID and channel
// tables, roaming, Wi-Fi Direct and the scan command that the OS-facing
// half of scanning calls. Until their owners are in place each does
// nothing, finds nothing, or allows what it would decide.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

struct NeighborAPInfo;

// Connection control's restart of a port's machines; until it is in place
// only the control and synchronisation states go back to idle.
inline void MlmeRestartStateMachine(AdapterContext*, PortContext* port) {
    port->CntlMachine.CurrState = 0;
    port->CntlMachine.ResetRequest = 0;
    port->SyncMachine.CurrState = 0;
}
inline void MlmeRepositTableReset(AdapterContext*) {}
inline void MlmeUpdatePreferSsidTab(AdapterContext*, uint8_t /*mode*/) {}
// Channels on which the preferred SSIDs were seen, into a list of up to
// capacity entries; returns their number.
inline uint32_t MlmeGetSsidChnlListForScan(AdapterContext*, ScanChannelEntry*, uint32_t /*capacity*/) {
    return 0;
}
inline void MlmeUpdateRepositTabFromScanTab(AdapterContext*, uint8_t, uint8_t) {}
inline void ScanTblApNumInit(AdapterContext*) {}
// Fills an empty channel list of the adapter's scan record; returns the count.
inline uint8_t MlmeSyncBuildChannelListForScan(AdapterContext* adapter) {
    return adapter->ScanReq.ChannelCount;
}
inline bool MlmeSyncIsSplitScanAllowed(AdapterContext*, PortContext*) { return false; }
inline bool CheckHasBetterAp(AdapterContext*, PortContext*, uint32_t /*mode*/) { return false; }
inline bool MlmeIgnoreScanByThroughput(AdapterContext*, PortContext*, uint32_t /*trigger*/) {
    return false;
}
inline void MlmeProbeRspSanityWpsQtTest(AdapterContext*, uint8_t* /*ies*/, uint32_t /*length*/) {}
inline bool P2PIsScanAllowed(AdapterContext*, PortContext*) { return true; }
inline NTSTATUS ZqCmdChPrivilage(AdapterContext*, PortContext*) { return STATUS_NOT_SUPPORTED; }
inline NTSTATUS ZqCmdSendDomainInfoCmd(AdapterContext*, PortContext*, uint8_t) {
    return STATUS_NOT_SUPPORTED;
}
// The next record of the neighbour-AP list, taken off it; none while the
// list is not kept.
inline NeighborAPInfo* ScanRemoveNeighborAPInfo(AdapterContext*) { return nullptr; }
inline void scanParseRnrElement(AdapterContext*, PortContext*, const uint8_t* /*element*/,
                                uint32_t /*length*/, const uint8_t* /*ssid*/, uint8_t /*ssidLength*/) {}

// Scan-side services of connection control, roaming and the neighbour-AP
// list that the OS-facing half of scanning calls, with the headers of the
// repository, channel tables and scan commands it uses. Until their owners
// are in place each does nothing, finds nothing, or allows what it would
// decide.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/adapter.h"

// Connection control's restart of a port's machines; until it is in place
// only the control and synchronisation states go back to idle.
inline void MlmeRestartStateMachine(AdapterContext*, PortContext* port) {
    port->CntlMachine.CurrState = 0;
    port->CntlMachine.ResetRequest = 0;
    port->SyncMachine.CurrState = 0;
}
// Whether two entries are the two halves of one OWE transition network;
// none are until candidate selection is in place.
inline bool CheckVaildOweSsid(const BssEntry* /*current*/, const BssEntry* /*candidate*/) {
    return false;
}
inline bool CheckHasBetterAp(AdapterContext*, PortContext*, uint32_t /*mode*/) { return false; }
inline bool MlmeIgnoreScanByThroughput(AdapterContext*, PortContext*, uint32_t /*trigger*/) {
    return false;
}

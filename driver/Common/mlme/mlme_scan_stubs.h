// Scan-side services of connection control, roaming and the neighbour-AP
// list that the OS-facing half of scanning calls, with the headers of the
// repository, channel tables and scan commands it uses. Until their owners
// are in place each does nothing, finds nothing, or allows what it would
// decide.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlme_roam.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/mlme/mlme_score.h"
#include "driver/Common/mlme/mlmesync_neighbor.h"
#include "driver/Common/mlme/mlmesync_probe.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/adapter.h"

struct NeighborAPInfo;


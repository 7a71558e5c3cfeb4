// The OS's network-list offload property and the conversion of its list.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv_nlo.h"

// The networks of one list the adapter announces it can offload.
inline constexpr uint32_t NLO_OFFLOAD_LIST_SIZE = 10;

// The OS's list as the offload command takes it; false (nothing taken) for
// an SSID longer than an SSID can be, or for more networks than announced.
// Pairs and channels beyond what the command holds are left out.
bool WdiNloTakeList(const os::wdi::WdiNloList& list, NloOffloadRequest* out);

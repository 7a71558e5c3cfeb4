// The OS's network-list offload property and the conversion of its list.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv_nlo.h"

// The OS's list as the offload command takes it; false (nothing taken) for
// an SSID longer than an SSID can be. Networks, pairs and channels beyond
// what the command holds are left out.
bool WdiNloTakeList(const os::wdi::WdiNloList& list, NloOffloadRequest* out);

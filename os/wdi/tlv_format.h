// Text of decoded WDI records for people: what the OS learnt from the
// adapter-capabilities reply. Used by the scenario runner and tests.
#pragma once
#include <string>

#include "os/wdi/host.h"
#include "os/wdi/tlv.h"

namespace os::wdi {

// Sends OID_WDI_GET_ADAPTER_CAPABILITIES through the host and decodes the
// reply into caps (released with TlvCleanup(kWdiMsgGetAdapterCapabilities)).
// Returns the OID's status, or the parse status when the reply is refused.
NDIS_STATUS QueryAdapterCapabilities(WdiHost& host, WdiAdapterCapabilities* caps);

// One line per attribute group, PHY and band, with the channels and their
// frequencies.
std::string FormatAdapterCapabilities(const WdiAdapterCapabilities& caps);

}  // namespace os::wdi

// The WDI adaptation of the port tasks: which port a WDI message is for,
// and the create-port and delete-port steps.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t WDI_MESSAGE_HEADER_SIZE = 16;
inline constexpr uint32_t kMacIndexSecondStation = 6;
inline constexpr uint32_t kMacIndexP2pRoleBase = 3;

// Parsed create-port request.
struct NdisWdiCreatePortParameters {
    uint32_t OpModeMask = 0;  // the OS's operation-mode value
    uint32_t PortNumber = 0;
    uint8_t HasMacAddress = 0;
    uint8_t MacAddress[MAC_ADDRESS_LENGTH] = {};
};

struct NdisWdiDeletePortParameters {
    uint16_t PortNumber = 0;
};

// The port a WDI request is for: the header's PortId 0 to 4 selects that
// port, any other id port 0; null without a full header.
PortContext* NdisWdiGetMpPortPtr(AdapterContext* adapter, std::span<const uint8_t> inputBuffer);

NTSTATUS NdisWdiTaskCreatePort(AdapterContext* adapter, PortContext* requestPort, void* request,
                               const NdisWdiCreatePortParameters* params);
// The port-state hook the operation-mode switch and the reset call with
// (port, a, b); the driver has nothing to do on it.
inline void NdisCommonNotifyPortState(PortContext*, uint32_t, uint32_t) {}

// Disassociates one peer of an access-point port, or every peer for the
// broadcast address.
NTSTATUS NdisWdiSetOidDot11DisassociatePeerRequest(AdapterContext* adapter, PortContext* port,
                                                   const uint8_t peer[6], uint16_t reason);

NTSTATUS NdisWdiTaskDeletePort(AdapterContext* adapter, PortContext* requestPort, void* request,
                               const NdisWdiDeletePortParameters* params);

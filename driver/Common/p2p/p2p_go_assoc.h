// A station associating with a running group owner: a Wi-Fi Direct client
// (its P2P element names its device) or a legacy station, one that still
// runs WPS or one that comes with its key; what the owner keeps of it in
// its group record and the group table.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

struct MacTableEntry;

inline constexpr uint32_t P2PSTATE_CLIENT_WPS = 29;
inline constexpr uint32_t P2PSTATE_CLIENT_ASSOC = 32;
inline constexpr uint32_t P2PSTATE_NONP2P_PSK = 35;
inline constexpr uint32_t P2PSTATE_NONP2P_WPS = 36;

// p2pElements: the request's P2P elements whole (none for a legacy
// station); rsnLength: the length of its RSN element, 0 without one.
void P2pMsApAssocGoBuildAssociation(AdapterContext* adapter, PortContext* port,
                                    const MacTableEntry* peer, std::span<const uint8_t> p2pElements,
                                    uint32_t rsnLength);

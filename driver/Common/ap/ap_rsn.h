// The access point's security elements: the WPA and RSN bodies it
// announces, built from its authentication and cipher, and the checks of a
// client's element against them (group cipher, first pairwise cipher,
// first AKM). A client whose element does not match is disassociated.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// The OS's authentication and cipher values of an access point.
inline constexpr uint32_t AP_AUTH_WPA = 3;
inline constexpr uint32_t AP_AUTH_WPA_PSK = 4;
inline constexpr uint32_t AP_AUTH_RSNA = 6;
inline constexpr uint32_t AP_AUTH_RSNA_PSK = 7;
inline constexpr uint32_t AP_AUTH_MIXED = 0x80000000;
inline constexpr uint32_t AP_AUTH_MIXED_PSK = 0x80000001;
inline constexpr uint32_t AP_CIPHER_TKIP = 2;
inline constexpr uint32_t AP_CIPHER_CCMP = 4;
inline constexpr uint32_t AP_CIPHER_MIXED = 0x80000000;

// Reason codes of a refused element.
inline constexpr uint16_t AP_REASON_INVALID_ELEMENT = 13;
inline constexpr uint16_t AP_REASON_INVALID_GROUP_CIPHER = 18;
inline constexpr uint16_t AP_REASON_INVALID_PAIRWISE_CIPHER = 19;

// Rebuilds both bodies and their lengths from the authentication and
// cipher; the group cipher is stored in every case. Another authentication
// leaves the bodies as they were; a WPA or RSN authentication with a cipher
// it cannot announce clears them (nothing is announced).
void ApSetupRsnIe(AdapterContext* adapter, PortContext* port, uint32_t authentication,
                  uint32_t cipher);

// The client's element: id (48 RSN, 221 WPA) and body. Each check first
// records the client's authentication or pairwise cipher in its entry.
bool ApWpaCheckMcast(AdapterContext* adapter, PortContext* port, uint8_t id,
                     std::span<const uint8_t> body, MacTableEntry* entry);
bool ApWpaCheckUcast(AdapterContext* adapter, PortContext* port, uint8_t id,
                     std::span<const uint8_t> body, MacTableEntry* entry);
bool ApWpaCheckAuth(AdapterContext* adapter, PortContext* port, uint8_t id,
                    std::span<const uint8_t> body, MacTableEntry* entry);
// The three checks in order; 0 when all pass, else the reason of the
// first that failed.
uint16_t ApWpaCheckClientElement(AdapterContext* adapter, PortContext* port, uint8_t id,
                                 std::span<const uint8_t> body, MacTableEntry* entry);
// A disassociation with the reason to the client, then its removal.
void ApWpaDisassocPeer(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                       uint16_t reason);

// Access-point core: the role code of a port, putting peers into a port's
// MAC table and taking them out again, the destination lookup of the
// access point's transmit path, its access-control list, and the classifier
// of frames received on access-point ports.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dmaq.h"

inline constexpr uint16_t WLAN_ROLE_NONE = 99;
inline constexpr uint16_t WLAN_ROLE_STATION = 1;
inline constexpr uint16_t WLAN_ROLE_P2P_CLIENT = 2;
inline constexpr uint16_t WLAN_ROLE_P2P_DEVICE = 3;
inline constexpr uint16_t WLAN_ROLE_ADHOC = 8;

// Connection-type words of peer entries.
inline constexpr uint32_t CONNECTION_INFRA_STA = 0x41;
inline constexpr uint32_t CONNECTION_INFRA_AP = 0x21;
inline constexpr uint32_t CONNECTION_P2P_GO = 0x22;
inline constexpr uint32_t CONNECTION_P2P_GC = 0x42;

uint16_t GetWlanRoleType(const PortContext* port);
void MacTableSetToInitState(AdapterContext* adapter, PortContext* port, MacTableEntry* entry,
                            uint8_t fullClear);
MacTableEntry* MacTableInsertEntry(AdapterContext* adapter, PortContext* port,
                                   const uint8_t address[6], uint8_t fullClear);
MacTableEntry* MacTableLookup(AdapterContext* adapter, PortContext* port, const uint8_t address[6]);
bool MacTableDeleteAndResetEntry(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                                 const uint8_t address[6], uint8_t unlink);
MacTableEntry* APSearchDestEntry(AdapterContext* adapter, PortContext* port,
                                 const uint8_t destination[6], uint32_t* assocState,
                                 uint8_t* wlanIndex, uint8_t* psState, uint8_t* rateIndex);
// Removes every client of an access-point or group-owner port: an
// associated one is told (disassociation, reason 4) and the OS hears of
// it; then its firmware station record goes, its queued frames fail and
// its entry returns to the pool. The port's own entries stay. A port
// number with no port changes nothing.
void MacTableReset(AdapterContext* adapter, uint32_t portNumber);
bool ApCheckAccessControlList(AdapterContext* adapter, const uint8_t address[6]);
uint8_t AuthModeToBssInfoAuthType(uint32_t authMode);

// The access-point machines of a port (10 association, 11 deauthentication,
// 12 authentication, 13 synchronisation): one state each. The
// association machine answers (re)association requests and lets clients
// go (their disassociation, a clean-up, one the MLME sends away), the
// deauthentication machine sends clients away, the authentication machine
// answers authentication and deauthentication frames, the synchronisation
// machine answers probe requests. The authentication machine seeds the
// adapter's pseudo-random bytes.
void ApAssocStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                             StateMachineFunc* table);
void ApMlmeStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                            StateMachineFunc* table);
void ApAuthStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                            StateMachineFunc* table);
void ApSyncStateMachineInit(AdapterContext* adapter, StateMachine* machine,
                            StateMachineFunc* table);

// Classifies a frame received on an access-point or group-owner port into
// the access-point machine and message that take it; false (the frame is
// dropped) for a frame no machine takes or too short for the fields that
// decide. Reads the frame and a few port and adapter fields only.
inline constexpr MlmeMachineId WSC_STATE_MACHINE = 9;
inline constexpr MlmeMachineId AP_WPA_STATE_MACHINE = 15;
bool ApMsgTypeSubst(AdapterContext* adapter, PortContext* port, std::span<const uint8_t> frame,
                    MlmeMachineId* machine, uint32_t* msgId);
// EAPOL packet types 0 to 4 are the access-point WPA machine's messages.
bool ApWpaEapolTypeSubst(uint8_t eapolType, uint32_t* msgId);


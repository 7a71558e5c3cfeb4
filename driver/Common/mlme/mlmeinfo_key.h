// Key installation of a station port: the keys the OS installs are checked
// against their cipher, kept in the port's key slots, the peer's MAC-table
// entry or the adapter's management-key store, and programmed into the
// firmware's key table; link down and reset take them all out again. Key
// bytes never reach a trace: only lengths, indexes and cipher ids do.
#pragma once
#include <cstddef>
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// The status of every refused key.
inline constexpr NTSTATUS STATUS_KEY_REFUSED = MakeStatus(0xC0010015);

// Checks, stores and programs one key. keyRecord holds `length` bytes in the
// layout of the OS cipher value (the key bytes for WEP; address, lengths and
// key for the others). receiveSequence: for a group key, the next packet
// number the OS expects of it (the handshake's receive sequence count; 0
// when the OS gave none): frames of that key numbered below it are replays.
NTSTATUS MlmeInfoAddKey(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                        uint32_t keyIndex, uint32_t osCipher, uint32_t length,
                        const uint8_t* keyRecord, uint8_t removeFlag, uint8_t pairwise,
                        uint64_t receiveSequence = 0);
NTSTATUS MlmeInfoSetKeyToHw(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                            uint32_t keyIndex, uint32_t osCipher, uint8_t pairwise,
                            uint8_t removeFlag);
// Takes one key out of the firmware and wipes the driver's copies of it
// (the OS's key delete). A slot that holds no key is success.
NTSTATUS MlmeInfoRemoveKey(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                           uint32_t keyIndex, uint8_t pairwise);
// A peer of an access-point or group-owner port leaves: its pairwise key
// leaves the firmware (under the peer's WLAN index, before the index can be
// given to another peer) and every driver copy of it is wiped (the peer's
// entry, the port's slot that holds it, the last-installed copy). Call it
// while the peer's entry is still in the port's table. Sends no command for
// a peer that never had a key.
void MlmeInfoRemovePeerKeys(AdapterContext* adapter, PortContext* port, MacTableEntry* entry);
bool MlmeInfoFindKeyMappingKey(AdapterContext* adapter, PortContext* port,
                               const uint8_t address[6]);
void MlmeInfoStaOidSetWEPDefaultKeyID(PortContext* port);
// Takes every key of the port out of the firmware and wipes the driver's
// copies (slots, the peers' keys, the management-key store on port 0).
void MlmeInfoWPARemoveAllKeys(AdapterContext* adapter, PortContext* port);
void MlmeInfoAddRemoveSharedPairwiseKey(AdapterContext* adapter, PortContext* port, uint8_t add,
                                        uint8_t bssIndex, uint8_t wlanIndex,
                                        const uint8_t address[6]);
// Wipes every key copy the adapter and its ports keep (halt).
void MlmeInfoWipeAllKeyMaterial(AdapterContext* adapter);
// A group key the firmware installed by itself (the group rekey it answered
// while the host slept): the receive path takes the port's group frames
// under that index from now on, their packet numbers starting over.
void MlmeInfoGroupKeyRenewedByFw(AdapterContext* adapter, PortContext* port, uint32_t keyIndex);

// Overwrites key material so that the stores cannot be optimised away.
void KeyMaterialWipe(void* data, size_t length);

// The chip layer's key entry: installs or removes a cipher key of a peer in
// the firmware's key table through the key command.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// keyRecord: the caller's key block (KEY_BLOCK_LEN bytes, zqcmd_link.h);
// address: the peer's. A pairwise key is bound to the peer's address, a
// group key to the port's BSSID (or, with OpMode 1 and driver cipher 6, to
// the given address).
// Results: the key command's status; STATUS_UNSUCCESSFUL when the port or
// the peer is not found (nothing sent), so that the caller never takes such
// a key as installed; STATUS_NOT_SUPPORTED for a chip whose key request
// format this driver does not build.
NTSTATUS AsicAddRemoveKey(AdapterContext* adapter, uint8_t add, uint8_t portNumber,
                          uint8_t keyIndex, uint8_t wlanIndex, uint32_t pairwise,
                          const uint8_t* keyRecord, const uint8_t address[6]);

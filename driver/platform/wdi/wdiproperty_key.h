// The installers of the cipher-key properties, one per cipher: each checks
// the OS's key entry, builds the key record and installs it. A refused key
// answers 0xC0010015.
#pragma once
#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv_link.h"

NTSTATUS WdiPropertyIntallCcmpKey(AdapterContext* adapter, PortContext* port,
                                  const os::wdi::WdiCipherKeyEntry& entry);
NTSTATUS WdiPropertyIntallGCMP256Key(AdapterContext* adapter, PortContext* port,
                                     const os::wdi::WdiCipherKeyEntry& entry);
NTSTATUS WdiPropertyIntallTkipKey(AdapterContext* adapter, PortContext* port,
                                  const os::wdi::WdiCipherKeyEntry& entry);
NTSTATUS WdiPropertyIntallBipKey(AdapterContext* adapter, PortContext* port,
                                 const os::wdi::WdiCipherKeyEntry& entry);
NTSTATUS WdiPropertyIntallBipGMACKey(AdapterContext* adapter, PortContext* port,
                                     const os::wdi::WdiCipherKeyEntry& entry);
NTSTATUS WdiPropertyIntallWepKey(AdapterContext* adapter, PortContext* port,
                                 const os::wdi::WdiCipherKeyEntry& entry);

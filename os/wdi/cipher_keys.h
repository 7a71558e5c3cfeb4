// The OS side of the cipher-key properties (their message is in
// tlv_link.h): KeyCipherInstaller installs what its supplicant derived,
// through the add property, on one port; the driver installs the first
// entry of a request.
#pragma once
#include <cstdint>
#include <vector>

#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/supplicant.h"
#include "os/wdi/tlv_link.h"

namespace os::wdi {

// The OS's cipher value of a key the supplicant derived.
uint32_t WdiCipherOf(crypto::Cipher cipher);

// The add message's entry for a key; the key bytes stay owned by the key.
WdiCipherKeyEntry CipherKeyEntryOf(const SuppliedKey& key);

class KeyCipherInstaller {
  public:
    KeyCipherInstaller(WdiHost& host, uint16_t portId) : host_(host), portId_(portId) {}
    // One add-cipher-keys property per key; the status of the last one
    // that failed, or success.
    NDIS_STATUS Install(const std::vector<SuppliedKey>& keys);
    NDIS_STATUS Delete(const SuppliedKey& key);
    uint32_t Sent() const { return sent_; }

  private:
    WdiHost& host_;
    uint16_t portId_;
    uint32_t sent_ = 0;
    uint32_t transaction_ = 0x4B00;
};

}  // namespace os::wdi

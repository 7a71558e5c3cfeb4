/*
 * Turns keys derived by the handshake code into cipher-key messages and sends them to the driver
 * through the host. Each key becomes one entry in a one-element parameter block and is sent on its
 * own, with the port number both in the message header and in the request options. Install and
 * Delete share a transaction counter and a sent count.
 */
#include "os/wdi/cipher_keys.h"

#include <algorithm>
#include <cstring>

namespace os::wdi {

using crypto::Cipher;

uint32_t WdiCipherOf(Cipher cipher) {
    switch (cipher) {
        case Cipher::Ccmp128:
            return WDI_CIPHER_ALGO_CCMP;
        case Cipher::BipCmac128:
            return WDI_CIPHER_ALGO_BIP;
        case Cipher::Gcmp256:
            return WDI_CIPHER_ALGO_GCMP_256;
        case Cipher::BipGmac256:
            return WDI_CIPHER_ALGO_BIP_GMAC_256;
    }
    // A cipher without a case ends up here, with 0 as its algorithm.
    return 0;
}

WdiCipherKeyEntry CipherKeyEntryOf(const SuppliedKey& key) {
    WdiCipherKeyEntry e{};
    e.Presence = WDI_CIPHER_KEY_PEER_MAC_PRESENT | WDI_CIPHER_KEY_RSC_PRESENT;
    std::copy(key.peer.begin(), key.peer.end(), e.PeerMacAddress);
    e.Direction = 1;
    e.KeyId = key.keyId;
    e.CipherAlgorithm = WdiCipherOf(key.cipher);
    e.KeyType = key.kind == SuppliedKeyKind::Pairwise ? WDI_CIPHER_KEY_TYPE_PAIRWISE
                                                      : WDI_CIPHER_KEY_TYPE_GROUP;
    e.ReceiveSequenceCount = key.receiveSequence;
    // Every key names the address it is bound to: the AP for a pairwise
    // key, the broadcast address for group and management keys. The
    // driver's CCMP and GCMP installers refuse an entry without one.
    e.Presence |= WDI_CIPHER_KEY_ADDRESS_PRESENT;
    if (key.kind == SuppliedKeyKind::Pairwise) {
        std::copy(key.peer.begin(), key.peer.end(), e.KeyAddress);
    } else {
        std::fill(std::begin(e.KeyAddress), std::end(e.KeyAddress), uint8_t{0xFF});
    }
    // The entry borrows the key's buffer rather than copying it, so it must be sent while the key
    // is alive; Install does so inside its loop.
    TlvArray bytes{static_cast<uint32_t>(key.key.size()), const_cast<uint8_t*>(key.key.data())};
    // The presence flag and the filled field have to match: a Ccmp128 key sets the CCMP flag and
    // CcmpKey, and the other three key fields stay as the initialiser left them.
    switch (key.cipher) {
        case Cipher::Ccmp128:
            e.Presence |= WDI_CIPHER_KEY_CCMP_PRESENT;
            e.CcmpKey = bytes;
            break;
        case Cipher::BipCmac128:
            e.Presence |= WDI_CIPHER_KEY_BIP_PRESENT;
            e.BipKey = bytes;
            break;
        case Cipher::Gcmp256:
            e.Presence |= WDI_CIPHER_KEY_GCMP_256_PRESENT;
            e.Gcmp256Key = bytes;
            break;
        case Cipher::BipGmac256:
            e.Presence |= WDI_CIPHER_KEY_BIP_GMAC_256_PRESENT;
            e.BipGmac256Key = bytes;
            break;
    }
    return e;
}

// Carries on after a failure, so later keys are still tried. With the results success, failure A,
// success, the return is A; an empty list sends nothing and succeeds.
NDIS_STATUS KeyCipherInstaller::Install(const std::vector<SuppliedKey>& keys) {
    NDIS_STATUS result = STATUS_SUCCESS;
    for (const SuppliedKey& key : keys) {
        WdiCipherKeyEntry entry = CipherKeyEntryOf(key);
        WdiSetCipherKeysParameters p{{1, &entry}};
        WdiMessageHeader h;
        h.PortId = portId_;
        h.TransactionId = ++transaction_;
        // The request goes to the port it names, as the OS addresses it.
        OidOptions options;
        options.PortNumber = portId_;
        const OidResult r =
            host_.SendMessage(OID_WDI_SET_ADD_CIPHER_KEYS, h, kWdiMsgSetAddCipherKeys, &p, options);
        ++sent_;
        // Compared with STATUS_SUCCESS rather than through NT_SUCCESS, so STATUS_PENDING would
        // count as a failure.
        if (r.Status != STATUS_SUCCESS) result = r.Status;
    }
    return result;
}

// Names the key by peer, id, cipher and type; no key bytes or key address are set.
NDIS_STATUS KeyCipherInstaller::Delete(const SuppliedKey& key) {
    WdiCipherKeyEntry entry{};
    entry.Presence = WDI_CIPHER_KEY_PEER_MAC_PRESENT;
    std::copy(key.peer.begin(), key.peer.end(), entry.PeerMacAddress);
    entry.KeyId = key.keyId;
    entry.CipherAlgorithm = WdiCipherOf(key.cipher);
    entry.KeyType = key.kind == SuppliedKeyKind::Pairwise ? WDI_CIPHER_KEY_TYPE_PAIRWISE
                                                          : WDI_CIPHER_KEY_TYPE_GROUP;
    WdiSetCipherKeysParameters p{{1, &entry}};
    WdiMessageHeader h;
    h.PortId = portId_;
    h.TransactionId = ++transaction_;
    ++sent_;
    OidOptions options;
    options.PortNumber = portId_;
    return host_
        .SendMessage(OID_WDI_SET_DELETE_CIPHER_KEYS, h, kWdiMsgSetDeleteCipherKeys, &p, options)
        .Status;
}

}  // namespace os::wdi

// Arbitrary key records from the OS into the key installer: the first bytes
// pick the cipher, the key index, the remove and pairwise flags and the
// management-frame protection; the rest is the record. Every key is taken
// out again, so that each run starts from empty slots.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "fuzz/fuzz_driver.h"

namespace {

constexpr uint32_t kCiphers[] = {OS_CIPHER_WEP40,       OS_CIPHER_TKIP, OS_CIPHER_CCMP,
                                 OS_CIPHER_WEP104,      OS_CIPHER_BIP,  OS_CIPHER_GCMP256,
                                 OS_CIPHER_BIP_GMAC256, OS_CIPHER_WEP,  3};
constexpr uint8_t kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// The firmware takes every command (the key command's record is built and
// checked before it is sent).
NTSTATUS Accept(PortContext*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, const uint8_t*, uint16_t,
                FwCmdCallback, void*, uint32_t) {
    return STATUS_SUCCESS;
}

struct KeyDriver : FuzzDriver {
    KeyDriver() {
        port.PortType = 1;
        MlmeSyncInitMacTabPool(adapter);
        MlmeSyncInitMacTab(adapter, &port, 1);
        MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(&port, MAC_ROLE_DEFAULT1);
        if (ap != nullptr) std::memcpy(ap->Addr, kBssid, 6);
        std::memcpy(port.CurrentBssid, kBssid, 6);
        adapter->ChipInfo.KeyCmdFormat = 2;
        gZqCmdSendSetQueryRequest = Accept;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static KeyDriver* driver = new KeyDriver;
    if (size < 3) return 0;
    AdapterContext* adapter = driver->adapter;
    PortContext* port = &driver->port;
    const uint32_t cipher = kCiphers[data[0] % (sizeof(kCiphers) / sizeof(kCiphers[0]))];
    const uint32_t keyIndex = data[1] & 7;
    const uint8_t remove = (data[2] & 1) != 0 ? 1 : 0;
    const uint8_t pairwise = (data[2] & 2) != 0 ? 1 : 0;
    const uint16_t mfp = (data[2] & 4) != 0 ? 0x80 : 0;
    port->OwnRsnCapabilities = port->ApRsnCapabilities = mfp;
    port->Cipher.UnicastCipher = OS_CIPHER_CCMP;
    MlmeInfoAddKey(adapter, port, kBssid, keyIndex, cipher, static_cast<uint32_t>(size - 3),
                   size > 3 ? data + 3 : nullptr, remove, pairwise);
    MlmeInfoFindKeyMappingKey(adapter, port, kBssid);
    MlmeInfoRemoveKey(adapter, port, kBssid, keyIndex, pairwise);
    MlmeInfoWPARemoveAllKeys(adapter, port);
    return 0;
}

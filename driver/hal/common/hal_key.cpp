/*
 * Checks a key request against the port and its peer table, chooses the address the key is bound
 * to, and sends it as one firmware command. Nothing is sent unless the port, the peer and the
 * chip's request format all pass, and the caller gets the command's own status back.
 */
#include "driver/hal/common/hal_key.h"

#include <cstring>

#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {
constexpr uint32_t kKeyCmdFormat = 2;
constexpr uint8_t kCipherBoundToAddress = 6;
}  // namespace

NTSTATUS AsicAddRemoveKey(AdapterContext* adapter, uint8_t add, uint8_t portNumber,
                          uint8_t keyIndex, uint8_t wlanIndex, uint32_t pairwise,
                          const uint8_t* keyRecord, const uint8_t address[6]) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = portNumber < MAX_PORT_NUM ? adapter->Ports[portNumber] : nullptr;
    if (port == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "key: no port %u", portNumber);
        return STATUS_UNSUCCESSFUL;
    }
    // The entry itself is not used; the lookup only proves that the peer belongs to this port.
    if (MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex) == nullptr) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "key: port %u has no peer with WLAN index %u",
                 portNumber, wlanIndex);
        return STATUS_UNSUCCESSFUL;
    }
    if (adapter->ChipInfo.KeyCmdFormat != kKeyCmdFormat) return STATUS_NOT_SUPPORTED;

    KeyCmdRequest request;
    request.Add = add != 0 ? 1 : 0;
    request.PortNumber = portNumber;
    request.WlanIndex = wlanIndex;
    request.Pairwise = pairwise;
    request.KeyIndex = keyIndex;
    // Only the pointer goes into the request, so the caller's record must stay valid during the
    // command.
    request.KeyMaterial = keyRecord;
    // Without a record the cipher counts as 0, so a group key then goes to the BSSID.
    const uint8_t cipher = keyRecord != nullptr ? keyRecord[KEY_BLOCK_CIPHER_AT] : 0;
    const bool toAddress =
        pairwise != 0 || (cipher == kCipherBoundToAddress && adapter->Defaults.OpMode == 1);
    // With pairwise 0, cipher 6 and OpMode 1 the given address is used; with cipher 4 it is the
    // BSSID. A null address falls back to the BSSID even for a pairwise key.
    const uint8_t* bound = toAddress && address != nullptr ? address : port->CurrentBssid;
    std::memcpy(request.Address, bound, 6);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE,
             "key: add %u port %u wlan %u pairwise %u index %u cipher %u "
             "address %02x:%02x:%02x:%02x:%02x:%02x",
             request.Add, portNumber, wlanIndex, pairwise, keyIndex, cipher, request.Address[0],
             request.Address[1], request.Address[2], request.Address[3], request.Address[4],
             request.Address[5]);
    return ZqCmdSetAddDeleteKey(adapter, &request);
}

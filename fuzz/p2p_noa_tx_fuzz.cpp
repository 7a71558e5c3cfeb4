// Arbitrary bytes as what the notice-of-absence and transmit pieces read:
// an owner's beacon elements walked for its NoA attributes on a client
// port, an access point's elements for its P2P Manageability attribute and
// country, and a frame whose transmit status a Wi-Fi Direct port may need.
// The first byte picks the port's connect state and WifiDirectControl bits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/p2p/p2p_go_channel.h"
#include "driver/Common/p2p/p2p_noa.h"
#include "driver/Common/p2p/p2p_noa_tx.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/memory.h"
#include "fuzz/fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzDriver driver;
    static PortContext client{};
    static const bool queues = [] {
        ZQInitCmdQueue(&driver.adapter->P2pContext->P2pCmdQueue);
        MemAllocateSpinLockCounted(&driver.adapter->P2pContext->HeldMgmtQueue.Lock);
        return true;
    }();
    (void)queues;
    if (size < 1) return 0;
    client.Adapter = driver.adapter;
    client.PortNumber = 2;
    client.PortType = PORT_TYPE_P2P_CLIENT;
    client.P2pConnectState = (data[0] & 1) != 0 ? 23 : 0;
    client.WifiDirectControl = (data[0] & 2) != 0 ? 0x80000004u : 0;
    client.P2pGroupPortIndex = data[0] >> 4;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    P2pParseNoASubElmt(driver.adapter, &client, bytes, 3);
    const P2pGroupState* g = P2pGroupOf(driver.adapter, &client);
    if (g != nullptr && g->NoaActive != 0 &&
        (g->Noa.DurationUs < 65 || g->Noa.IntervalUs < 65)) {
        __builtin_trap();
    }
    uint8_t count = 0;
    uint8_t manageability = 0xFF;
    P2pParseManageabilityIE(driver.adapter, &driver.port, bytes, &count, &manageability);
    uint8_t tag = 0;
    P2PTxCheckNeedStatus(driver.adapter, &client, bytes, &tag);
    if (tag != 0 && tag != P2P_TX_STATUS_TAG) __builtin_trap();
    return 0;
}

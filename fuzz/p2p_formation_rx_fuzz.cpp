// Arbitrary bytes as a Wi-Fi Direct public action frame or a GAS frame
// received on a port where the driver runs group formation itself, then the
// vendor action machine's answers they asked for, and the same bytes as a
// vendor action frame (notice of absence, presence request) to that
// machine; the time-out of the answer the port waits for after each. The
// first byte sets the port's connect state, intent and password, whether the
// frame names the port and which family it is read as; the frame's length
// whether the port already knows its sender.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_formation.h"
#include "driver/Common/p2p/p2p_gas.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2p_vendor_action.h"
#include "fuzz/fuzz_driver.h"

namespace {

constexpr uint8_t kSender[6] = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x21};
constexpr uint8_t kOther[6] = {0x02, 0x5B, 0x00, 0x00, 0x00, 0x22};

struct World {
    FuzzDriver driver;
    PortContext device{};
    std::unique_ptr<MlmeQueueElement> element = std::make_unique<MlmeQueueElement>();
    World() {
        AdapterContext* adapter = driver.adapter;
        MlmeQueueReset(&adapter->Mlme);
        MlmeMemoryPoolInit(adapter, 4);
        device.Adapter = adapter;
        device.PortType = PORT_TYPE_P2P_DEVICE;
        device.PortNumber = 1;
        device.InUse = 1;
        device.P2pDiscoveryState = 1;
        adapter->Ports[1] = &device;
        // The adapter's own Wi-Fi Direct record, freed with the adapter.
        adapter->P2pContext->DevicePort = &device;
        PortContext& port = driver.port;
        port.PortType = PORT_TYPE_STATION;
        port.InUse = 1;
        const uint8_t own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(port.MacAddress, own, 6);
    }
    // The adapter lets go of the target's own records, and the work-buffer
    // pool goes back, before the driver frees the adapter, which checks
    // that nothing is left.
    ~World() {
        MlmeQueueClear(&driver.adapter->Mlme);
        MlmeFreeMemoryHandler(driver.adapter);
        driver.adapter->P2pContext->DevicePort = nullptr;
    }
};

// The machine-17 messages the handlers posted, run as the MLME would.
void Drain(AdapterContext* adapter) {
    MlmeQueueElement* e = nullptr;
    while (MlmeDequeue(adapter, &adapter->Mlme, &e) && e != nullptr) {
        if (e->MachineId == P2P_ACTION_STATE_MACHINE && e->MsgId < P2P_ACTION_MSG_COUNT &&
            kP2pActionFuncs[e->MsgId] != nullptr) {
            kP2pActionFuncs[e->MsgId](adapter, e);
        }
        e->Valid.store(0);
        e = nullptr;
    }
    MlmeQueueClear(&adapter->Mlme);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1 || size - 1 > MAX_MLME_MSG_LEN) return 0;
    AdapterContext* adapter = world.driver.adapter;
    PortContext& port = world.driver.port;
    const uint8_t knobs = data[0];
    static const uint32_t kStates[4] = {P2P_CONNECT_IDLE, P2P_ANY_IN_FORMATION_AS_GO,
                                        P2P_ANY_IN_FORMATION_AS_CLIENT, P2P_I_AM_CLIENT_OP};
    port.P2pConnectState = kStates[knobs & 3];
    port.GoIntent = (knobs & 4) != 0 ? 15 : 7;
    port.P2pDevPassId = (knobs & 8) != 0 ? 4 : P2P_DEV_PASS_ID_NONE;
    std::vector<uint8_t> frame(data + 1, data + size);
    if ((knobs & 0x10) != 0 && frame.size() >= 16) {
        std::memcpy(frame.data() + 4, port.MacAddress, 6);
        std::memcpy(frame.data() + 10, kSender, 6);
        // The port waits for an answer from the sender (or, for an odd
        // length, from another peer: a negotiation under way with someone
        // else) with the frame's token; its time is up already.
        port.P2pAwaitSubtype = frame.size() > 30 ? frame[30] : 0;
        std::memcpy(port.P2pAwaitPeer, (frame.size() & 1) != 0 ? kOther : kSender, 6);
        port.P2pAwaitToken = frame.size() > 31 ? frame[31] : 0;
        port.P2pAwaitDeadline = 0;
        // And for the answer to its service-discovery request.
        port.P2pGasAwaiting = 1;
        std::memcpy(port.P2pGasAwaitPeer, kSender, 6);
        port.P2pGasAwaitToken = frame.size() > 26 ? frame[26] : 0;
        // For a length with bit 2 set the port knows the sender already: its
        // group-table entry is there, as the port's own request left it.
        if ((frame.size() & 4) != 0 && P2pGroupTabSearch(adapter, kSender) >= P2P_GROUP_TAB_SIZE) {
            P2pGroupTabInsert(adapter, kSender, P2PSTATE_DISCOVERY, nullptr, 0);
        }
    }
    MlmeQueueElement& e = *world.element;
    e.MachineId = ACTION_STATE_MACHINE;
    e.PortIndex = 0;
    e.SenderWlanIndex = (knobs & 0x20) != 0 ? 1 : MLME_NO_WLAN_INDEX;
    e.BodyLength = static_cast<uint32_t>(frame.size());
    if (!frame.empty()) std::memcpy(e.Body, frame.data(), frame.size());
    if ((knobs & 0x40) != 0) {
        P2pSdReceive(adapter, &e);
    } else {
        P2PPublicAction(adapter, &port, &e);
    }
    Drain(adapter);
    // The wait's time-out, with whatever wait the frame left.
    if ((frame.size() & 2) != 0) port.P2pAwaitDeadline = 0;
    e.MachineId = P2P_ACTION_STATE_MACHINE;
    e.MsgId = P2P_ACTION_MSG_ANSWER_WAIT_TIMEOUT;
    kP2pActionFuncs[e.MsgId](adapter, &e);
    // The same bytes to the vendor action machine: notice of absence and
    // presence request, from a peer the port knows or not.
    if ((knobs & 0x80) != 0) {
        e.MachineId = P2P_ACTION_STATE_MACHINE;
        e.MsgId = P2P_ACTION_MSG_PEER_NOA + (knobs & 1);
        kP2pActionFuncs[e.MsgId](adapter, &e);
        Drain(adapter);
    }
    if (adapter->P2pContext->GroupTabCount > P2P_GROUP_TAB_SIZE) __builtin_trap();
    // Every work buffer a handler took is back.
    if (adapter->MlmeMemory.UsedBlocks != 0) __builtin_trap();
    // Keep the table from filling for good: later inputs see free entries.
    if ((knobs & 0x3F) == 0x3F) P2pGroupTabFlush(adapter);
    return 0;
}

// Received action frames with arbitrary bytes through the classifier and
// the action-frame machine's handler of the state the first byte picks:
// nothing may crash or read past the frame, the machine stays in one of its
// three states, and every work buffer a handler takes comes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_action.h"
#include "fuzz/fuzz_driver.h"

namespace {

struct Rig {
    FuzzDriver driver;
    std::unique_ptr<MlmeQueueElement> element = std::make_unique<MlmeQueueElement>();
    Rig() {
        MlmeQueueReset(&driver.adapter->Mlme);
        MlmeMemoryPoolInit(driver.adapter, 4);
        PortContext& port = driver.port;
        port.PortType = PORT_TYPE_STATION;
        ActionFsmInit(&port.ActionMachine, &port, kActionFsmRows, ACTION_FSM_ROW_COUNT);
    }
    // The work-buffer pool goes back before the driver frees the adapter,
    // which checks that nothing is left.
    ~Rig() { MlmeFreeMemoryHandler(driver.adapter); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 2) return 0;
    AdapterContext* adapter = rig.driver.adapter;
    PortContext& port = rig.driver.port;
    // First byte: the machine's state, whether the port is associated to
    // the frame's sender, the receive band, the sender's WLAN index, the chip.
    const uint8_t knobs = data[0];
    const std::span<const uint8_t> frame(data + 1, size - 1);
    port.ActionMachine.CurrState = (knobs & 3) % 3;
    port.PortFlags = (knobs >> 2) & 1;
    if (frame.size() >= 16 && (knobs & 0x08) != 0) {
        std::memcpy(port.CurrentBssid, frame.data() + 10, 6);
        std::memcpy(port.ActionPeer, frame.data() + 10, 6);
    }
    adapter->RecvBand = (knobs & 0x10) != 0 ? 3 : 2;
    // Bit 6: the chip is one that reads FILS discovery frames.
    adapter->PciDeviceId = (knobs & 0x40) != 0 ? 0x3A43 : 0;
    MlmeMachineId machine = 0;
    uint32_t msgId = 0;
    if (frame.size() > MAX_MLME_MSG_LEN ||
        !MsgTypeSubst(adapter, &port, frame, &machine, &msgId) ||
        machine != ACTION_STATE_MACHINE) {
        return 0;
    }
    MlmeQueueElement& e = *rig.element;
    e.MachineId = machine;
    e.MsgId = msgId;
    e.PortIndex = 0;
    e.RecvBand = adapter->RecvBand;
    e.SenderWlanIndex = (knobs & 0x20) != 0 ? 1 : MLME_NO_WLAN_INDEX;
    e.BodyLength = static_cast<uint32_t>(frame.size());
    std::memcpy(e.Body, frame.data(), frame.size());
    const uint32_t freeBefore = adapter->MlmeMemory.FreeBlocks;
    FsmRunStateHandler(adapter, &port.ActionMachine, &e);
    if (port.ActionMachine.CurrState.load() > ACTION_STATE_WAIT_RESPONSE) std::abort();
    if (adapter->MlmeMemory.FreeBlocks != freeBefore) std::abort();
    // Whatever the handler posted is not run here.
    MlmeQueue& q = adapter->Mlme;
    q.Count = q.ReadIndex = q.WriteIndex = 0;
    for (auto& slot : q.Entries) slot.Valid = 0;
    rig.driver.host.ClearIndications();
    return 0;
}

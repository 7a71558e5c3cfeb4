// Arbitrary bytes as a Wi-Fi Direct public action frame received on the
// device port: the send machine's received-frame step (its own-frame,
// receiver and answer checks), the repeat filter, the per-kind indications
// to the OS, the invitation response's channel list into the paired
// devices, and device discoverability. The first byte picks the machine's
// state and whether the frame is addressed to the port.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/Common/p2p/p2pms_action.h"
#include "fuzz/fuzz_driver.h"

namespace {

struct World {
    FuzzDriver driver;
    PortContext device{};
    World() {
        device.Adapter = driver.adapter;
        device.PortType = PORT_TYPE_P2P_DEVICE;
        device.PortNumber = 1;
        device.InUse = 1;
        const uint8_t own[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(device.MacAddress, own, 6);
        driver.adapter->Ports[1] = &device;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1) return 0;
    PortContext& port = world.device;
    port.P2pPublicActionState = (data[0] & 1) != 0 ? P2P_WAIT_ACK_STATE : P2P_NULL_STATE;
    port.P2pInFlightKind = P2P_KIND_NONE;
    std::vector<uint8_t> frame(data + 1, data + size);
    if ((data[0] & 2) != 0 && frame.size() >= 10) std::memcpy(frame.data() + 4, port.MacAddress, 6);
    MlmeP2pMsPublicActionFrameStateMachineExec(world.driver.adapter, &port, frame.data(),
                                               static_cast<uint32_t>(frame.size()));
    P2pMsIndicatePublicActionFrameRecv(world.driver.adapter, &port, frame.data(),
                                       static_cast<uint32_t>(frame.size()));
    if (port.PairedDeviceList.Count > P2P_PAIRED_DEVICE_MAX) __builtin_trap();
    return 0;
}

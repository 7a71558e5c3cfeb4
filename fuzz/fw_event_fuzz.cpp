// Arbitrary bytes as firmware event packets into the event dispatch. The
// first byte picks the chip and the firmware mode; a command waits in a slot
// so that completion matching runs too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/common.h"
#include "driver/Common/recv.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/irql.h"
#include "fuzz/fuzz_driver.h"
#include "os/wdi/host.h"

namespace {

using Driver = FuzzDriver;

void Ignore(void*, uint32_t) {}

constexpr uint16_t kDevices[] = {0x3A43, 0x3A45, 0x3A41, 0x1234};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver* driver = new Driver;
    AdapterContext* adapter = driver->adapter;
    if (size < 1) return 0;
    adapter->PciDeviceId = kDevices[data[0] & 3];
    adapter->FwRunningFlag.store((data[0] & 4) != 0 ? 1 : 0);
    adapter->Registry.SigmaEn = (data[0] >> 3) & 1;

    // A queued query from DISPATCH_LEVEL (nothing waits), taken by the ring.
    uint8_t request[8] = {0x10, 0, 0, 0, 0, 0, 0, 0};
    os::ScopedIrql dpc(DISPATCH_LEVEL);
    if (ZqCmdSendSetQueryRequest(&driver->port, 0xC0, FW_CMD_CLASS_NORMAL, 0, FW_CMD_QUERY,
                                 FW_CMD_OPTION_QUERY_WAIT, request, sizeof(request), Ignore,
                                 nullptr, 0) == STATUS_PENDING) {
        for (uint32_t i = 0; i < FW_CMD_SLOT_COUNT; ++i) ZqCmdMarkSlotPosted(adapter, i);
    }
    RecvDispatchFwEventPacket(adapter, std::span<const uint8_t>(data + 1, size - 1));
    // Nothing runs the control queue here: drop what the completions posted.
    ZqCmdInitFwCmdSlots(adapter);
    NdisCommonDrainCmdQueue(adapter, &adapter->ControlQueue,
                            [](AdapterContext*, InternalCmdBuffer*) {}, ZqReturnInternalCmdBuffer);
    return 0;
}

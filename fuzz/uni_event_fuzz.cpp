// Arbitrary element lists inside unified events of every id the event map
// knows, on Kestrel with its firmware running: the first byte picks the
// event, the rest is the element area behind a well-formed header, so every
// handler's element walk and field reads meet hostile lengths and tags.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "driver/Common/common.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/kernel/irql.h"
#include "fuzz/fuzz_driver.h"
#include "os/wdi/host.h"

namespace {

struct Driver : FuzzDriver {
    Driver() {
        adapter->PciDeviceId = 0x3A45;
        adapter->FwRunningFlag.store(1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Driver* driver = new Driver;
    if (size < 1 || size > 0xFFFF - sizeof(UniEventHeader)) return 0;
    const auto rows = nicUniEventMap();
    const uint8_t id = rows[data[0] % rows.size()].EventId;
    std::vector<uint8_t> event(sizeof(UniEventHeader) + size - 1, 0);
    const uint16_t length = static_cast<uint16_t>(event.size());
    std::memcpy(event.data(), &length, sizeof(length));
    event[offsetof(UniEventHeader, EventId)] = id;
    event[offsetof(UniEventHeader, Option)] = 0x02;
    event[offsetof(UniEventHeader, Common)] = data[0];
    std::memcpy(event.data() + sizeof(UniEventHeader), data + 1, size - 1);
    os::ScopedIrql dpc(DISPATCH_LEVEL);
    RamModeUniEventHandler(driver->adapter, event);
    // Nothing runs the control queue here: drop what the handlers posted.
    ZqCmdInitFwCmdSlots(driver->adapter);
    NdisCommonDrainCmdQueue(driver->adapter, &driver->adapter->ControlQueue,
                            [](AdapterContext*, InternalCmdBuffer*) {}, ZqReturnInternalCmdBuffer);
    return 0;
}

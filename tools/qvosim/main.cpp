// The scenario runner: drives the driver the way the OS and the world would
// and reports what happened.
#include <cstdio>
#include <cstring>

#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/wdi/host.h"

namespace {

void PrintPool(const char* when) {
    auto usage = os::PoolOutstanding();
    size_t blocks = 0, bytes = 0;
    for (const auto& [tag, u] : usage) {
        blocks += u.blocks;
        bytes += u.bytes;
    }
    std::printf("%-22s pool: %zu blocks, %zu bytes", when, blocks, bytes);
    for (const auto& [tag, u] : usage) {
        std::printf("  %s=%zu", os::PoolTagText(tag).c_str(), u.blocks);
    }
    std::printf("\n");
}

}  // namespace

int main() {
    os::wdi::WdiHost host;
    NTSTATUS status = host.Load(DriverEntry);
    std::printf("load:                  status 0x%08x\n", static_cast<uint32_t>(status));
    if (status != STATUS_SUCCESS) return 1;

    status = host.AllocateAdapter();
    std::printf("allocate adapter:      status 0x%08x\n", static_cast<uint32_t>(status));
    if (status != STATUS_SUCCESS) return 1;
    const auto& attributes = host.Attributes();
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    std::printf("registration:          flags 0x%x, check-for-hang %u s, interface %u\n",
                attributes.AttributeFlags, attributes.CheckForHangTimeInSeconds,
                attributes.InterfaceType);
    std::printf("adapter:               signature 0x%08x, allocated %04d-%02d-%02d %02d:%02d:%02d\n",
                adapter->Signature, adapter->TimeStamps[0].Year, adapter->TimeStamps[0].Month,
                adapter->TimeStamps[0].Day, adapter->TimeStamps[0].Hour,
                adapter->TimeStamps[0].Minute, adapter->TimeStamps[0].Second);
    PrintPool("after allocate:");

    bool clean = host.FreeAdapter();
    PrintPool("after free:");
    host.Unload();
    std::printf("timers armed: %zu, driver threads: %zu\n", os::ArmedTimerCount(),
                os::LiveSystemThreadCount());
    std::printf("%s\n", clean ? "clean" : "LEAK");
    return clean ? 0 : 1;
}

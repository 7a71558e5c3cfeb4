// The scenario runner: drives the driver the way the OS and the world would
// and reports what happened. Opens a simulated adapter of every chip model,
// prints what the driver learned from its firmware, the capabilities the OS
// saw and the channel list, closes it, and checks
// that nothing was left behind.
#include <cstdio>
#include <cstring>
#include <memory>

#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wdicap.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/wdi/host.h"
#include "os/wdi/tlv_format.h"
#include "sim/device/chip_models.h"
#include "sim/firmware/slot.h"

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

const char* StateName(sim::fw::FwState state) {
    switch (state) {
        case sim::fw::FwState::NoCode: return "no code";
        case sim::fw::FwState::RomReady: return "ROM ready";
        case sim::fw::FwState::Running: return "running";
    }
    return "?";
}

bool RunModel(os::wdi::WdiHost& host, const sim::ChipModel& model) {
    sim::SimSlot slot(model.deviceId);
    if (!slot.ImagesWritten()) {
        std::printf("%-8s images not written\n", model.name);
        return false;
    }
    bool clean = true;
    slot.Bind(host.MiniportAdapterHandle());
    const NTSTATUS status = host.OpenAdapter();
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    std::printf("%-8s 0x%04x open 0x%08x  firmware %-9s  flag %u  chip %04x rev %02x  "
                "6 GHz %u  single band %u  streams %ux%u  cal %u\n",
                model.name, model.deviceId, static_cast<uint32_t>(status),
                StateName(slot.Fw().State()), adapter->FwRunningFlag.load(), adapter->HwVersion,
                adapter->ChipRevision, adapter->Support6G, adapter->SingleBand.load(),
                adapter->StreamConfig & 0xF, (adapter->StreamConfig >> 4) & 0xF,
                adapter->FactoryCalCap);
    if (status != STATUS_SUCCESS) return false;
    os::wdi::WdiAdapterCapabilities caps{};
    const NDIS_STATUS queried = os::wdi::QueryAdapterCapabilities(host, &caps);
    std::printf("%-8s capabilities the OS saw: 0x%08x\n", model.name,
                static_cast<uint32_t>(queried));
    if (queried == NDIS_STATUS_SUCCESS) {
        std::printf("%s", os::wdi::FormatAdapterCapabilities(caps).c_str());
        const auto* bands = static_cast<const os::wdi::WdiBandInfo*>(caps.Bands.Elements);
        std::printf("%-8s bands:", model.name);
        for (uint32_t i = 0; bands != nullptr && i < caps.Bands.Count; ++i) {
            std::printf(" %u", bands[i].BandCapabilities.BandId);
        }
        std::printf("  widest channel %s MHz\n",
                    adapter->ChipInfo.MaxBandwidth == 3 ? "160" : "80");
        os::wdi::TlvCleanup(os::wdi::kWdiMsgGetAdapterCapabilities, &caps);
    }
    // The collection the control thread runs some time after the open, run
    // here at once (the simulated firmware hands records out in the legacy
    // form only).
    if (factCalEnabled(adapter) && model.generation == sim::Generation::Newer) {
        std::printf("%-8s factory calibration: %u groups held, collection not simulated\n",
                    model.name, adapter->ChipInfo.CalIdCount);
    } else if (factCalEnabled(adapter)) {
        factCalCollectAll(adapter);
        std::printf("%-8s factory calibration: %u of %u groups collected:", model.name,
                    adapter->FactCal.CollectedCount, adapter->ChipInfo.CalIdCount);
        for (uint32_t i = 0; i < adapter->ChipInfo.CalIdCount; ++i) {
            std::printf(" %u", adapter->ChipInfo.CalIds[i]);
        }
        std::printf("\n");
    } else {
        std::printf("%-8s factory calibration: none\n", model.name);
    }
    std::printf("%-8s channel list: %s\n", model.name, WdiFormatChannelList(adapter).c_str());
    const NTSTATUS closed = host.CloseAdapter();
    std::printf("%-8s close 0x%08x  firmware %s  threads %zu\n", model.name,
                static_cast<uint32_t>(closed), StateName(slot.Fw().State()),
                os::LiveSystemThreadCount());
    slot.Unbind();
    PrintPool("  after close:");
    // What the simulated chip found wrong in what the driver did.
    const std::string findings = slot.Findings();
    if (!findings.empty()) {
        std::printf("%-8s THE CHIP FOUND:\n%s", model.name, findings.c_str());
        clean = false;
    }
    return closed == STATUS_SUCCESS && clean;
}

}  // namespace

int main() {
    os::ScopedFileSandbox sandbox;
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
    std::printf("adapter:               signature 0x%08x\n", adapter->Signature);
    PrintPool("after allocate:");

    bool ok = true;
    for (const sim::ChipModel& model : sim::AllChipModels()) ok = RunModel(host, model) && ok;
    PrintPool("after closes:");

    bool clean = host.FreeAdapter();
    PrintPool("after free:");
    host.Unload();
    std::printf("timers armed: %zu, driver threads: %zu, pool blocks: %zu\n", os::ArmedTimerCount(),
                os::LiveSystemThreadCount(), os::PoolOutstandingBlocks());
    std::printf("%s\n", clean && ok ? "clean" : "LEAK OR FAILURE");
    return clean && ok ? 0 : 1;
}

/*
 * Keeps the bus driver's D3cold interface in the adapter, combines that driver's capability answer
 * with two firmware votes, and hands the outcome back to the bus driver. D3ColdInterfaceAcquired
 * gates the use of the stored interface, so init has to succeed first. GetD3ColdSupport then fills
 * PlatformD3Cfg, and SetD3ColdSupport and GetPlatformD3Cfg do nothing while that word is zero, so
 * it has to run before them. Deinit drops the interface reference and closes the gate again.
 */
#include "driver/platform/wdi/ndiswdi_d3cold.h"

#include "driver/Common/rlm/rlm_6genhance.h"
#include "driver/Common/rlm/rlm_afc.h"
#include "driver/hal/common/biossar_limits.h"
#include "driver/hal/common/biossar_sensor.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd_pwrlimit.h"
#include "driver/hal/common/biossar.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {
constexpr uint32_t kZqfgCapacity = 64;
constexpr uint8_t kZqfgDisable = 5;
constexpr uint8_t kZqfgEnable = 6;
}  // namespace

NTSTATUS D3ColdInterfaceInit(AdapterContext* adapter, void* deviceObject) {
    if (deviceObject == nullptr) return STATUS_D3COLD_NO_INTERFACE;
    D3ColdSupportInterface record{};
    record.Size = D3COLD_INTERFACE_SIZE;
    record.Version = D3COLD_INTERFACE_VERSION;
    const NTSTATUS status = os::QueryInterface(deviceObject, GUID_D3COLD_SUPPORT_INTERFACE,
                                               D3COLD_INTERFACE_SIZE, D3COLD_INTERFACE_VERSION,
                                               &record);
    if (!NT_SUCCESS(status)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "D3cold interface query 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }
    // The methods below call through these pointers without a null test, so the record is stored
    // only when all five are present. InterfaceDereference is not among them, which is why deinit
    // tests it.
    if (record.SetD3ColdSupport == nullptr || record.GetIdleWakeInfo == nullptr ||
        record.GetD3ColdCapability == nullptr || record.GetBusDriverD3ColdSupport == nullptr ||
        record.GetLastTransitionStatus == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "D3cold interface incomplete");
        return STATUS_D3COLD_NO_INTERFACE;
    }
    adapter->D3ColdInterface = record;
    adapter->D3ColdInterfaceAcquired = 1;
    return status;
}

uint32_t GetBiosZqfgD3Support(AdapterContext* adapter) {
    uint8_t ad3c = 0;
    uint8_t features[kZqfgCapacity] = {};
    uint32_t count = 0;
    AcpiReadD3Switches(adapter, &ad3c, features, &count, kZqfgCapacity);
    // The first 5 or 6 in the list decides and other codes are skipped: {0, 6, 5} gives 2, enable.
    for (uint32_t i = 0; i < count; ++i) {
        if (features[i] == kZqfgDisable) return 1;
        if (features[i] == kZqfgEnable) return 2;
    }
    return 0;
}

uint32_t GetBiosAd3cD3Support(AdapterContext* adapter) {
    uint8_t ad3c = 0;
    uint8_t features[kZqfgCapacity] = {};
    uint32_t count = 0;
    AcpiReadD3Switches(adapter, &ad3c, features, &count, kZqfgCapacity);
    // This switch can only vote for D3cold or abstain. A read that leaves ad3c at 0 counts as no
    // opinion.
    return ad3c == 1 ? 2 : 0;
}

bool GetD3ColdSupport(AdapterContext* adapter) {
    if (adapter->D3ColdInterfaceAcquired == 0) return false;
    const D3ColdSupportInterface& i = adapter->D3ColdInterface;
    uint8_t capable = 0;
    if (NT_SUCCESS(i.GetD3ColdCapability(i.Context, &capable)) && capable != 0) {
        adapter->PlatformD3Cfg |= PLATFORM_D3_BUS_CAPABLE;
    } else {
        adapter->PlatformD3Cfg |= PLATFORM_D3_BUS_NOT_CAPABLE;
    }
    // The votes are OR-ed, so a disable from one switch and an enable from the other give 1 | 2 =
    // 3. That matches neither test below, and the bus capability decides, just as it does for 0.
    const uint32_t bios = GetBiosZqfgD3Support(adapter) | GetBiosAd3cD3Support(adapter);
    if (bios == 1) {
        adapter->PlatformD3Cfg |= PLATFORM_D3_BIOS_DISABLE;
        return false;
    }
    if (bios == 2) {
        adapter->PlatformD3Cfg |= PLATFORM_D3_BIOS_ENABLE;
        return true;
    }
    return (adapter->PlatformD3Cfg & PLATFORM_D3_BUS_CAPABLE) != 0;
}

void SetD3ColdSupport(AdapterContext* adapter, uint8_t enable) {
    if (adapter->D3ColdInterfaceAcquired == 0 || adapter->PlatformD3Cfg == 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "D3cold support not set");
        return;
    }
    adapter->D3ColdInterface.SetD3ColdSupport(adapter->D3ColdInterface.Context, enable);
}

void GetPlatformD3Cfg(AdapterContext* adapter, uint32_t* out) {
    // On this path *out is left untouched, so the caller must preset it.
    if (adapter->D3ColdInterfaceAcquired == 0 || adapter->PlatformD3Cfg == 0 || out == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "no D3cold configuration");
        return;
    }
    *out = adapter->PlatformD3Cfg;
}

void D3ColdInterfaceDeinit(AdapterContext* adapter) {
    if (adapter->D3ColdInterfaceAcquired != 0 &&
        adapter->D3ColdInterface.InterfaceDereference != nullptr) {
        adapter->D3ColdInterface.InterfaceDereference(adapter->D3ColdInterface.Context);
    }
    // With the mark clear, a second call does not drop the reference twice.
    adapter->D3ColdInterfaceAcquired = 0;
}

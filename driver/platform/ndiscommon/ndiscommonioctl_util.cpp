// Small routines the private requests and bring-up share: file removal,
// the all-ports-idle test and the scan query record's field copies.
#include <cstring>
#include <string>

#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "os/kernel/files.h"

void DeleteFile(const char16_t* path) {
    if (path == nullptr) return;
    // The file service resolves the name inside the driver's directory and
    // refuses any path that leaves it; a missing file is no error.
    const NTSTATUS status = os::FileDelete(std::u16string(path));
    DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "file removal: 0x%08x", static_cast<uint32_t>(status));
}

bool IsAllPortIdle(AdapterContext* adapter) {
    if (adapter == nullptr) return true;
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        const PortContext* port = adapter->Ports[i];
        if (port == nullptr || port->InUse == 0) continue;
        const uint32_t flags = port->UserCfg.ConnectionFlags.load();
        const bool ownBss = port->ApStarted.load() != 0 || port->GoStarted.load() != 0;
        if ((flags & 0x3) != 0 || ownBss) {
            DBGPRINT(DBG_PRIVATE, DBG_LVL_TRACE, "port %u busy: flags 0x%x own BSS %u", i, flags,
                     ownBss ? 1u : 0u);
            return false;
        }
    }
    return true;
}

namespace {
constexpr size_t kOperation = 0;
constexpr size_t kSsid = 4;
constexpr size_t kSsidLength = 32;
constexpr size_t kBssid = 36;
constexpr size_t kChannel = 42;
constexpr size_t kSamples = 43;
constexpr size_t kSamplesLength = 20;  // two arrays of ten
constexpr size_t kBand = 63;
}  // namespace

void CopyScanQueryInput(const uint8_t* source, uint8_t* destination) {
    if (source == nullptr || destination == nullptr) return;
    std::memcpy(destination + kOperation, source + kOperation, 4);
    std::memcpy(destination + kSsid, source + kSsid, kSsidLength);
    std::memcpy(destination + kBssid, source + kBssid, 6);
    destination[kBand] = source[kBand];
}

void FillScanQueryOutput(uint8_t* destination, const uint8_t* source) {
    if (source == nullptr || destination == nullptr) return;
    destination[kChannel] = source[kChannel];
    std::memcpy(destination + kSamples, source + kSamples, kSamplesLength);
    std::memcpy(destination + kBssid, source + kBssid, 6);
}

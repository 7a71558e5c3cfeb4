/*
 * Forwards interface queries to one process-wide provider and counts them, without a lock.
 */
#include "os/kernel/pnp.h"

#include <atomic>

namespace os {
namespace {
std::atomic<InterfaceProviderFn> gProvider{nullptr};
std::atomic<uint32_t> gQueries{0};
}  // namespace

void SetInterfaceProvider(InterfaceProviderFn provider) { gProvider.store(provider); }

NTSTATUS QueryInterface(void* deviceObject, const Guid& type, uint16_t size, uint16_t version,
                        void* record) {
    // Counted first, so queries that find no provider count too.
    gQueries.fetch_add(1);
    // Loaded once, so a concurrent reset cannot null it between check and call.
    InterfaceProviderFn provider = gProvider.load();
    if (provider == nullptr) return STATUS_NOT_SUPPORTED;
    return provider(deviceObject, type, size, version, record);
}

uint32_t QueryInterfaceCount() { return gQueries.load(); }

}  // namespace os

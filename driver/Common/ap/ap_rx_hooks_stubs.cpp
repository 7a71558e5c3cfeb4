// Stand-ins for the access point's power-save and class-2/3 handling until
// those are built: the receive path calls them at the points where the
// real ones act. The class check keeps its verdict (only an associated
// client's data passes) without answering the sender; a power-save change
// is recorded in the client's entry; a PS-Poll is only traced.
#include <cstring>

#include "driver/Common/ap/ap_class_err.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {
constexpr uint32_t kClientIndexLimit = 20;
constexpr uint32_t kAssociated = 2;
}  // namespace

bool ApDataCheckClass2Class3Error(AdapterContext*, PortContext* port, uint32_t wlanIndex,
                                  const uint8_t* header) {
    if (port == nullptr || header == nullptr || wlanIndex >= kClientIndexLimit) return true;
    const MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, static_cast<uint8_t>(wlanIndex));
    return entry == nullptr || entry->AssocState != kAssociated ||
           std::memcmp(entry->Addr, header + 10, 6) != 0;
}

uint8_t APPsIndicate(AdapterContext*, PortContext* port, const uint8_t address[6],
                     uint8_t wlanIndex, uint64_t, uint8_t psBit) {
    if (port == nullptr || address == nullptr || wlanIndex >= kClientIndexLimit) return 0;
    MacTableEntry* entry = MlmeSyncMacTabMatchedWlanIdx(port, wlanIndex);
    if (entry == nullptr) return 0;
    const uint8_t previous = entry->PsState;
    if (std::memcmp(entry->Addr, address, 6) != 0) return previous;
    entry->PsState = psBit != 0 ? 1 : 0;
    return previous;
}

void ApDataHandleRxPsPoll(AdapterContext*, const uint8_t transmitter[6], uint16_t associationId,
                          uint8_t) {
    if (transmitter == nullptr) return;
    DBGPRINT(DBG_DATAPATH, DBG_LVL_TRACE, "PS-Poll from %02x:%02x:%02x:%02x:%02x:%02x aid %u",
             transmitter[0], transmitter[1], transmitter[2], transmitter[3], transmitter[4],
             transmitter[5], associationId);
}

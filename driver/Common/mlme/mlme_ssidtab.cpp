// The SSID table of a port's network, kept for the preferred-SSID table.
#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_scan_stubs.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint32_t kSsidTabLimit = 255;

bool GroupRuleAlgorithm(uint32_t a) {
    return a == 3 || a == 4 || a == 6 || a == 7 || a == 9 || a == 10;
}

// The port's length is clamped before the compare, so memcmp stays within the SSID limit.
bool SameSsid(const BssEntry& e, const PortContext* port) {
    const uint8_t n = std::min<uint8_t>(port->SsidLen, MAX_LEN_OF_SSID);
    return e.SsidLen == n && std::memcmp(e.Ssid, port->Ssid, n) == 0;
}

}  // namespace

void scanSsidTabSort(AdapterContext*, PortContext* port, const BssTable* source,
                     BssTable* ssidTable) {
    if (ssidTable == nullptr) return;
    // Emptied before the other checks, so a null port or source leaves an empty table, not the
    // previous one.
    BssTableInit(ssidTable);
    if (port == nullptr || source == nullptr) return;
    // The lookup only reads the table.
    const BssEntry* current = GetCurrentBssEntry(port, const_cast<BssTable*>(source));
    const uint32_t a = port->Cipher.AuthAlgorithm;
    const uint32_t u = port->Cipher.UnicastCipher;
    const uint32_t count = std::min<uint32_t>(source->Count, BSS_TABLE_SIZE);
    for (uint32_t i = 0; i < count; ++i) {
        const BssEntry& e = source->Entries[i];
        if (e.BssType == 2 || e.SsidLen == 0) continue;
        if (a != e.AuthAlgorithm && a != e.AuthAlgorithm2) continue;
        // For these algorithms an entry is dropped when neither group flag is set and the port's
        // unicast cipher equals neither group cipher; one set flag is enough to keep it.
        if (GroupRuleAlgorithm(a) && e.WpaGroupDiffers == 0 && e.RsnGroupDiffers == 0 &&
            u != e.WpaGroupCipher && u != e.RsnGroupCipher) {
            continue;
        }
        // An entry with another SSID can still enter through the OWE check against the port's
        // current entry.
        if (!SameSsid(e, port) && !CheckVaildOweSsid(current, &e)) continue;
        // The test still passes at 255, so copying stops once 256 entries are held.
        if (ssidTable->Count > kSsidTabLimit) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "SSID table full at %u entries", ssidTable->Count);
            break;
        }
        std::memcpy(static_cast<void*>(&ssidTable->Entries[ssidTable->Count]), &e, sizeof(BssEntry));
        ++ssidTable->Count;
    }
    BssTableReindex(ssidTable);
}

/*
 * Keeps the adapter's table that ties ports to firmware BSS slots, and works out per-port limits
 * and peer state from registry settings and AP data. A port first gets a slot, which also fixes
 * its BSS index and own-MAC index, and later gives it back through one of the two free calls. The
 * bandwidth helper reduces a setting to what the chip can do. The WMM and protection helpers write
 * to the port and to the MAC table entry of the peer that matches the port's role.
 */
#include "driver/Common/he/cnm.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// Interop AP quirks by BSSID: none known yet.
struct IotApRow {
    char Label[40];
    uint8_t Address[6];
    uint8_t Quirk;
};
constexpr IotApRow kIotApTable[1] = {};
// The array needs at least one element in C++, so the row count is kept apart; at 0 the lookup
// compares nothing. A new row must raise both.
constexpr uint32_t kIotApRows = 0;

}  // namespace

void cnmInitBssInfo(AdapterContext* adapter) {
    for (BssSlot& s : adapter->BssSlots) s = BssSlot{};
}

int cnmInitAndGetBssIndexForPort(AdapterContext* adapter, PortContext* port, uint8_t bssType,
                                 bool devicePort) {
    if (port == nullptr) return BSS_SLOT_NONE;
    // The device port has a slot of its own, outside the search below, and takes it whoever is
    // recorded there; its own-MAC index is the same number.
    if (devicePort) {
        adapter->BssSlots[BSS_SLOT_P2P_DEVICE] = {1, port};
        port->BssIndex = BSS_SLOT_P2P_DEVICE;
        port->BssIndexType = bssType;
        port->OwnMacIndex = BSS_SLOT_P2P_DEVICE;
        return BSS_SLOT_P2P_DEVICE;
    }
    // A port that already holds its slot gets it back.
    for (uint32_t i = 0; i < BSS_SLOT_P2P_DEVICE; ++i) {
        BssSlot& s = adapter->BssSlots[i];
        // The match is by BSS index, not by owner pointer. An index above BSS_SLOT_P2P_DEVICE
        // matches nothing, so such a port goes on to a new slot.
        if (s.InUse && s.Owner != nullptr && port->BssIndex <= BSS_SLOT_P2P_DEVICE &&
            s.Owner->BssIndex == port->BssIndex) {
            s.Owner->BssIndexType = bssType;
            return static_cast<int>(i);
        }
    }
    // Lowest own-MAC index no slot owner holds.
    int macIndex = -1;
    // The own-MAC index is chosen apart from the slot number: with owners holding 0 and 2, the
    // port gets 1. On failure the port is left unchanged.
    for (uint8_t j = 0; j < BSS_SLOT_P2P_DEVICE && macIndex < 0; ++j) {
        bool taken = false;
        for (uint32_t i = 0; i < BSS_SLOT_P2P_DEVICE; ++i) {
            const BssSlot& s = adapter->BssSlots[i];
            if (s.InUse && s.Owner != nullptr && s.Owner->BssIndex == i && s.Owner->OwnMacIndex == j)
                taken = true;
        }
        if (!taken) macIndex = j;
    }
    if (macIndex < 0) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "no own-MAC index for port %u", port->PortNumber);
        return BSS_SLOT_NONE;
    }
    for (uint8_t i = 0; i < BSS_SLOT_P2P_DEVICE; ++i) {
        BssSlot& s = adapter->BssSlots[i];
        if (s.InUse) continue;
        s = {1, port};
        port->BssIndex = i;
        port->BssIndexType = bssType;
        port->OwnMacIndex = static_cast<uint8_t>(macIndex);
        return i;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "no free BSS slot for port %u", port->PortNumber);
    return BSS_SLOT_NONE;
}

// Only InUse is cleared and Owner stays behind, so a reader must test InUse before it trusts
// Owner.
void cnmFreeBssInfo(AdapterContext* adapter, int slot) {
    if (slot < 0 || slot >= static_cast<int>(BSS_SLOT_COUNT)) return;
    adapter->BssSlots[slot].InUse = 0;
}

void cnmFreeBssInfo(AdapterContext* adapter, PortContext* port) {
    if (port == nullptr || port->BssIndex >= BSS_SLOT_COUNT) return;
    // The owner check keeps a port with an outdated index from freeing a slot that has since gone
    // to another port.
    if (adapter->BssSlots[port->BssIndex].Owner == port) cnmFreeBssInfo(adapter, port->BssIndex);
}

// The result is the smaller of the chip's bandwidth code and the band's setting. At 5 GHz,
// Config_11AX 0x07 gives (7 >> 1) & 7 = 3, which a chip limit of 2 lowers to 2. An unknown band
// yields the chip limit alone.
uint8_t cnmGetBssMaxBw(AdapterContext* adapter, PortContext* port, uint32_t band) {
    const uint8_t chip = adapter->ChipInfo.MaxBandwidth;
    const auto& reg = adapter->Registry;
    uint32_t limit;
    switch (band) {
        case BAND_24G:
            limit = reg.Config_11AX & 1;
            break;
        case BAND_5G:
            if (port != nullptr && port->PortType >= PORT_TYPE_P2P_DEVICE &&
                port->PortType <= PORT_TYPE_P2P_CLIENT)
                limit = reg.P2P_GO_Band;
            else
                limit = (reg.Config_11AX >> 1) & 7;
            break;
        case BAND_6G:
            limit = (reg.Config_6G >> 1) & 7;
            break;
        default:
            return chip;
    }
    return static_cast<uint8_t>(std::min<uint32_t>(chip, limit));
}

void AsicSetEdcaParm(AdapterContext* adapter, PortContext* port, const EdcaParm* edca, bool enable) {
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "AsicSetEdcaParm: no port");
        return;
    }
    // Missing or invalid parameters turn WMM off: the port flag, the flag of each MAC entry on the
    // port and the stored values are reset, and no command goes to the firmware. The read lock
    // covers the walk of the entry list.
    if (edca == nullptr || (edca->Valid & 0xFF) == 0) {
        port->PortFlags &= ~PORT_FLAG_EDCA_VALID;
        if (adapter != nullptr) {
            LOCK_STATE_EX state{};
            NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
            for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
                e->Flags &= ~MAC_FLAG_WMM;
            }
            NdisReleaseRWLock(&adapter->MacTabLock, &state);
        }
        port->Edca = EdcaParm{};
        return;
    }
    if (enable) port->PortFlags |= PORT_FLAG_EDCA_VALID;
    // A connected port must have its AP entry; without one the function returns before the new
    // parameters are stored or sent.
    if (adapter->AdapterModeWord == 0 && MlmeCntlPortConnected(port)) {
        MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
        if (ap == nullptr) {
            DBGPRINT(DBG_MLME, DBG_LVL_ERROR, "AsicSetEdcaParm: no AP entry on port %u",
                     port->PortNumber);
            return;
        }
        ap->Flags |= MAC_FLAG_WMM;
    }
    port->Edca = *edca;
    ZqCmdSetEdcaParm(adapter, port, port->Edca);
}

uint32_t AsicUpdateProtect(AdapterContext*, PortContext* port, const uint8_t* htOperation,
                           uint8_t rtsRequest, uint8_t clearRts) {
    if (port == nullptr) return 0;
    uint8_t protection = 0, rifsByte = 0;
    if (htOperation != nullptr) {
        // Byte 2 of the HT operation body holds the protection mode in bits 0-1, and byte 1 the
        // RIFS permission in bit 3. Mode 3 (mixed) sets MixedProtection, which is not cleared
        // here. Without a body both values are written to the peer as 0.
        protection = htOperation[2] & 3;
        rifsByte = htOperation[1];
        if (protection == 3) port->MixedProtection = 1;
    }
    MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (peer == nullptr) return 0;
    // Clearing wins over a request made in the same call; with neither, the peer's RTS flag keeps
    // its value.
    if (clearRts != 0) {
        peer->RtsFlag = 0;
    } else if (rtsRequest & 1) {
        peer->RtsFlag = 1;
    }
    uint8_t rifs = 0;
    if (!PhyModeIsHt(port->PhyMode)) {
        protection = 0;
    } else {
        rifs = (rifsByte >> 3) & 1;
    }
    peer->HtProtection = protection;
    peer->ProtectionSpare = 0;
    peer->Rifs = rifs;
    return 1;
}

uint32_t IotApTableLookup(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->Registry.EnDefaultIotApRule == 0) return 0;
    for (uint32_t i = 0; i < kIotApRows; ++i)
        if (std::memcmp(kIotApTable[i].Address, port->CurrentBssid, 6) == 0)
            return kIotApTable[i].Quirk;
    return 0;
}

/*
 * Keeps the adapter's Wi-Fi Direct tables, which are fixed arrays in its P2pContext, and maps
 * channels to operating classes. Lookups scan linearly by MAC address and hand out a slot index,
 * with P2P_NO_ENTRY for none; an index stays good only until its slot is deleted or flushed. The
 * discovery and group tables also carry an entry count that insert raises, delete lowers and flush
 * zeroes, so a slot has to be freed through these functions. A stored persistent profile is copied
 * from its table into a port.
 */
#include "driver/Common/p2p/p2p_table.h"

#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/clock.h"

namespace {

bool Same(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

bool AllZero(const uint8_t* a) {
    for (int i = 0; i < 6; ++i) {
        if (a[i] != 0) return false;
    }
    return true;
}

P2pContext* Ctx(AdapterContext* adapter) {
    return adapter != nullptr ? adapter->P2pContext : nullptr;
}

// Clears a discovery record except the device name and its length.
void ClearDiscoKeepName(P2pDiscoEntry& e) {
    uint8_t name[P2P_NAME_MAX];
    std::memcpy(name, e.DeviceName, sizeof(name));
    const uint8_t nameLength = e.DeviceNameLength;
    e = P2pDiscoEntry{};
    std::memcpy(e.DeviceName, name, sizeof(name));
    e.DeviceNameLength = nameLength;
}

}  // namespace

bool P2pIsKeyAddress(const uint8_t* address) {
    // Bit 0 of the first byte marks a group address: 0x01 and 0xFF fail, 0x02 passes. Refusing all
    // zeros also keeps a search from matching the cleared address fields of an entry.
    if (address == nullptr || (address[0] & 0x01) != 0 || AllZero(address)) return false;
    // The broadcast address has the group bit, so the test above holds it.
    return true;
}

// ---------------------------------------------------------------- discovery

uint8_t P2pDiscoTabInsert(AdapterContext* adapter, const uint8_t* deviceAddr,
                          const uint8_t* interfaceAddr, const uint8_t* ssid, uint8_t ssidLength) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr || deviceAddr == nullptr || AllZero(deviceAddr) || (deviceAddr[0] & 1) != 0) {
        return P2P_NO_ENTRY;
    }
    uint8_t found = P2P_NO_ENTRY;
    for (uint32_t i = 0; i < P2P_DISCO_TAB_SIZE; ++i) {
        P2pDiscoEntry& e = c->DiscoTab[i];
        if (e.Valid == 1 && Same(e.DeviceAddr, deviceAddr)) {
            if (interfaceAddr != nullptr && !Same(e.InterfaceAddr, interfaceAddr)) {
                std::memcpy(e.InterfaceAddr, interfaceAddr, 6);
            }
            found = static_cast<uint8_t>(i);
            break;
        }
        if (e.Valid == 0) {
            // Valid is not set here: while it is 0 the slot still counts as free and searches pass
            // over it.
            c->DiscoTabCount++;
            std::memcpy(e.DeviceAddr, deviceAddr, 6);
            if (interfaceAddr != nullptr) std::memcpy(e.InterfaceAddr, interfaceAddr, 6);
            found = static_cast<uint8_t>(i);
            break;
        }
    }
    if (found == P2P_NO_ENTRY) return P2P_NO_ENTRY;
    P2pDiscoEntry& e = c->DiscoTab[found];
    // Length 0 leaves the old bytes in the field and only sets SsidLength to 0, so readers must go
    // by the length.
    if (ssidLength != 0 && ssid != nullptr) {
        // The SSID never passes its field, whatever length a caller gives.
        const uint8_t n = ssidLength < P2P_SSID_MAX ? ssidLength : P2P_SSID_MAX;
        std::memset(e.Ssid, 0, sizeof(e.Ssid));
        std::memcpy(e.Ssid, ssid, n);
    }
    e.SsidLength = ssidLength <= P2P_SSID_MAX ? ssidLength : P2P_SSID_MAX;
    return found;
}

uint8_t P2pDiscoTabSearch(AdapterContext* adapter, const uint8_t* deviceAddr,
                          const uint8_t* interfaceAddr, uint8_t* list) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return P2P_NO_ENTRY;
    uint8_t answer = P2P_NO_ENTRY;
    // A device address takes precedence: the interface address and the list are then not looked
    // at. The scan runs to the end, so the highest matching index wins.
    if (deviceAddr != nullptr) {
        if (!P2pIsKeyAddress(deviceAddr)) return P2P_NO_ENTRY;
        for (uint32_t i = 0; i < P2P_DISCO_TAB_SIZE; ++i) {
            const P2pDiscoEntry& e = c->DiscoTab[i];
            if (e.Valid == 1 && Same(e.DeviceAddr, deviceAddr)) answer = static_cast<uint8_t>(i);
        }
        return answer;
    }
    if (interfaceAddr == nullptr || !P2pIsKeyAddress(interfaceAddr)) return P2P_NO_ENTRY;
    // Several devices can share an interface address. Matches at 2 and 5 put 2 and 5 in the list
    // and return 5. The list needs room for seven indexes; an eighth match ends the scan and is
    // returned without being listed. No count is returned, and unused places keep what the caller
    // put there.
    uint32_t listed = 0;
    for (uint32_t i = 0; i < P2P_DISCO_TAB_SIZE; ++i) {
        const P2pDiscoEntry& e = c->DiscoTab[i];
        if (e.Valid != 1 || !Same(e.InterfaceAddr, interfaceAddr)) continue;
        answer = static_cast<uint8_t>(i);
        if (list == nullptr) continue;
        if (listed == 7) break;
        list[listed++] = answer;
    }
    return answer;
}

uint8_t P2pDiscoTabDelete(AdapterContext* adapter, uint8_t index, const uint8_t* deviceAddr) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return P2P_NO_ENTRY;
    // An index outside the table asks for a lookup by device address. Without an address, or with
    // no match, an out-of-range value is returned and nothing changes.
    if (index >= P2P_DISCO_TAB_SIZE && deviceAddr != nullptr) {
        index = P2pDiscoTabSearch(adapter, deviceAddr, nullptr, nullptr);
    }
    if (index >= P2P_DISCO_TAB_SIZE) return index;
    P2pDiscoEntry& e = c->DiscoTab[index];
    // Read before the clear, which resets Valid; deleting a free slot must not lower the count.
    const bool wasValid = e.Valid != 0;
    ClearDiscoKeepName(e);
    if (wasValid && c->DiscoTabCount > 0) c->DiscoTabCount--;
    return index;
}

void P2pDiscoTabDelAll(AdapterContext* adapter) {
    for (uint8_t i = 0; i < P2P_DISCO_TAB_SIZE; ++i) P2pDiscoTabDelete(adapter, i, nullptr);
}

void P2pDiscoTabFlush(AdapterContext* adapter) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return;
    // Unlike deletion one by one, this ends with a count of 0 whatever it was before. The names
    // stay in the slots.
    for (auto& e : c->DiscoTab) ClearDiscoKeepName(e);
    c->DiscoTabCount = 0;
}

void P2pDiscoTabClearIndicated(AdapterContext* adapter) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return;
    for (auto& e : c->DiscoTab) {
        if (e.Valid != 0) e.Reported = 0;
    }
}

// ---------------------------------------------------------------- group

namespace {

void StoreGroupSsid(P2pGroupEntry& e, const uint8_t* ssid, uint8_t ssidLength) {
    if (ssidLength != 0 && ssid != nullptr) {
        const uint8_t n = ssidLength < P2P_SSID_MAX ? ssidLength : P2P_SSID_MAX;
        std::memset(e.Ssid, 0, sizeof(e.Ssid));
        std::memcpy(e.Ssid, ssid, n);
    }
    e.SsidLength = ssidLength <= P2P_SSID_MAX ? ssidLength : P2P_SSID_MAX;
}

}  // namespace

uint8_t P2pGroupTabInsert(AdapterContext* adapter, const uint8_t* deviceAddr, uint32_t state,
                          const uint8_t* ssid, uint8_t ssidLength) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr || deviceAddr == nullptr || AllZero(deviceAddr) || (deviceAddr[0] & 1) != 0) {
        return P2P_NO_ENTRY;
    }
    // A known peer keeps its slot, dialog token and insert time; only the state and SSID change,
    // and P2PSTATE_NONE leaves the state alone. For a new peer the state must be another value,
    // since P2PSTATE_NONE marks a free slot.
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        P2pGroupEntry& e = c->GroupTab[i];
        if (e.State != P2PSTATE_NONE && Same(e.DeviceAddr, deviceAddr)) {
            if (state != P2PSTATE_NONE) e.State = state;
            StoreGroupSsid(e, ssid, ssidLength);
            return static_cast<uint8_t>(i);
        }
    }
    // A full table first lets go of the oldest idle entry past its
    // lifetime: peers that only passed by (a request never followed up)
    // must not keep a real peer out for good.
    const int64_t now = os::Clock::SystemTime();
    uint32_t stale = P2P_GROUP_TAB_SIZE;
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        const P2pGroupEntry& e = c->GroupTab[i];
        if (e.State == P2PSTATE_NONE) {
            // A free slot makes eviction needless, even if an idle entry was picked before it:
            // with slot 0 idle and slot 3 free, the choice of 0 is dropped here.
            stale = P2P_GROUP_TAB_SIZE;
            break;
        }
        // Only entries in plain discovery with no flags set can go. The age counts from the first
        // insert, as an update does not renew InsertTime; of equal ages the lower index goes.
        if (e.State == P2PSTATE_DISCOVERY && e.Flags == 0 &&
            now - e.InsertTime >= P2P_IDLE_ENTRY_LIFETIME &&
            (stale == P2P_GROUP_TAB_SIZE || e.InsertTime < c->GroupTab[stale].InsertTime)) {
            stale = i;
        }
    }
    if (stale < P2P_GROUP_TAB_SIZE) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "group table full: idle entry %u aged out", stale);
        P2pGroupTabDelete(adapter, static_cast<uint8_t>(stale), nullptr);
    }
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        P2pGroupEntry& e = c->GroupTab[i];
        if (e.State != P2PSTATE_NONE) continue;
        c->GroupTabCount++;
        e.InsertTime = now;
        std::memcpy(e.DeviceAddr, deviceAddr, 6);
        e.State = state;
        StoreGroupSsid(e, ssid, ssidLength);
        e.GoIntent = 0;
        e.OwningGoEntry = P2P_NO_ENTRY;
        e.GoConfigTimeout = 0;
        e.ClientConfigTimeout = 0;
        e.OpChannel = 0;
        uint8_t token = NextRandomByte(adapter);
        // The token lies in 1 to 245: 200 stays 200, while 0 and 246 to 255 become 6.
        if (token == 0 || token > 245) token = 6;
        e.DialogToken = token;
        e.Reserved = 0xFFFF;
        e.Flags = 0;
        e.Role = state == P2PSTATE_DISCOVERY_GO ? 1 : 2;
        return static_cast<uint8_t>(i);
    }
    return P2P_NO_ENTRY;
}

uint8_t P2pGroupTabSearch(AdapterContext* adapter, const uint8_t* address) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr || !P2pIsKeyAddress(address)) return P2P_NO_ENTRY;
    uint8_t answer = P2P_NO_ENTRY;
    // An entry answers for three addresses: its device, its interface and the group owner it
    // names. The highest matching index wins, so an owner at 1 is passed over for a client at 4
    // that names it.
    for (uint32_t i = 0; i < P2P_GROUP_TAB_SIZE; ++i) {
        const P2pGroupEntry& e = c->GroupTab[i];
        if (e.State == P2PSTATE_NONE) continue;
        if (Same(e.DeviceAddr, address) || Same(e.InterfaceAddr, address) ||
            Same(e.GoDeviceAddr, address)) {
            answer = static_cast<uint8_t>(i);
        }
    }
    return answer;
}

uint8_t P2pGroupTabDelete(AdapterContext* adapter, uint8_t index, const uint8_t* address) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return P2P_NO_ENTRY;
    if (index >= P2P_GROUP_TAB_SIZE && address != nullptr) {
        index = P2pGroupTabSearch(adapter, address);
    }
    if (index >= P2P_GROUP_TAB_SIZE) return index;
    P2pGroupEntry& e = c->GroupTab[index];
    // The fields are cleared one by one. Flags, DialogToken, GoIntent and InsertTime are not
    // touched; the next insert sets them.
    std::memset(e.DeviceAddr, 0, 6);
    std::memset(e.InterfaceAddr, 0, 6);
    std::memset(e.GoDeviceAddr, 0, 6);
    std::memset(e.PrimaryDevType, 0, sizeof(e.PrimaryDevType));
    std::memset(e.SecondaryDevTypes, 0, sizeof(e.SecondaryDevTypes));
    std::memset(e.DeviceName, 0, sizeof(e.DeviceName));
    e.NumSecondaryDevTypes = 0;
    e.DeviceNameLength = 0;
    e.ConfigMethods = 0;
    e.OpChannel = 0;
    e.GoConfigTimeout = 0;
    e.ClientConfigTimeout = 0;
    e.Reserved = 0xFFFF;
    e.OwningGoEntry = P2P_NO_ENTRY;
    e.Role = 2;
    std::memset(e.Ssid, 0, sizeof(e.Ssid));
    e.SsidLength = 0;
    if (e.State != P2PSTATE_NONE && c->GroupTabCount > 0) c->GroupTabCount--;
    e.State = P2PSTATE_NONE;
    return index;
}

void P2pGroupTabFlush(AdapterContext* adapter) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return;
    for (auto& e : c->GroupTab) {
        // The owning entry, the flags and the dialog token stay until the
        // next insert sets them.
        const uint8_t owning = e.OwningGoEntry;
        const uint8_t flags = e.Flags;
        const uint8_t token = e.DialogToken;
        const uint8_t exchange = e.ExchangeByte;
        const uint16_t reserved = e.Reserved;
        const uint8_t goTimeout = e.GoConfigTimeout;
        const uint8_t clientTimeout = e.ClientConfigTimeout;
        // This resets the whole entry, so a field that has to outlive a flush must be saved above
        // and restored below.
        e = P2pGroupEntry{};
        e.OwningGoEntry = owning;
        e.Flags = flags;
        e.DialogToken = token;
        e.ExchangeByte = exchange;
        e.Reserved = reserved;
        e.GoConfigTimeout = goTimeout;
        e.ClientConfigTimeout = clientTimeout;
        e.Role = 2;
    }
    c->GroupTabCount = 0;
}

// ---------------------------------------------------------------- credentials

bool P2pCrednEntrySearch(AdapterContext* adapter, const uint8_t* macAddr, uint8_t* index) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr || !P2pIsKeyAddress(macAddr)) return false;
    bool found = false;
    for (uint32_t i = 0; i < P2P_CREDN_TAB_SIZE; ++i) {
        const P2pCrednEntry& e = c->CrednTab[i];
        if (e.Valid == 1 && Same(e.MacAddr, macAddr)) {
            // The index is written only on a match and ends as the highest matching slot; without
            // a match it keeps the caller's value.
            found = true;
            if (index != nullptr) *index = static_cast<uint8_t>(i);
        }
    }
    return found;
}

void P2pCrednTabClear(AdapterContext* adapter) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr) return;
    for (auto& e : c->CrednTab) e = P2pCrednEntry{};
}

// ---------------------------------------------------------------- persistent

uint8_t P2pPerstLookup(AdapterContext*, const uint8_t*) { return 0; }

void P2pPerstCopyToPort(AdapterContext* adapter, PortContext* port, uint8_t index) {
    P2pContext* c = Ctx(adapter);
    if (c == nullptr || port == nullptr || index >= P2P_PERST_TAB_SIZE) return;
    const P2pPerstEntry& p = c->PerstTab[index];
    const uint8_t ssidLength = p.SsidLength <= P2P_SSID_MAX ? p.SsidLength : P2P_SSID_MAX;
    const uint8_t passLength =
        p.PassphraseLength <= sizeof(p.Passphrase) ? p.PassphraseLength : sizeof(p.Passphrase);
    std::memcpy(port->GroupSsid, p.Ssid, sizeof(port->GroupSsid));
    port->GroupSsidLength = ssidLength;
    std::memcpy(port->GroupPassphrase, p.Passphrase, sizeof(port->GroupPassphrase));
    port->GroupPassphraseLength = passLength;
    // This raw copy starts at SsidLength and runs across the fields behind it. It depends on the
    // member order of P2pPerstEntry, must fit the 124 bytes of StoredProfile and carries the SSID
    // length as stored, not the capped one.
    const auto* from = reinterpret_cast<const uint8_t*>(&p.SsidLength);
    std::memcpy(port->StoredProfile, from, P2P_PERST_PROFILE_COPY);
    std::memcpy(port->PersistentGoAddr, p.GoInterfaceAddr, 6);
    std::memcpy(port->OwnSsid, p.Ssid, sizeof(port->OwnSsid));
    port->OwnSsidLength = ssidLength;
    if (p.Role == 2) std::memcpy(port->GoDeviceAddr, p.PeerDeviceAddr, 6);
}

// ---------------------------------------------------------------- operating class

uint8_t P2pOpClassOfChannel(uint8_t channel, uint8_t band, uint8_t tableKind) {
    if (tableKind == 4) {
        switch (band) {
        case 1:
            if (channel >= 1 && channel <= 13) return 81;
            return channel == 14 ? 82 : 1;
        case 2:
            // The bounds are tested upward and numbers between channels are not refused: 50 falls
            // under 118 like 52. 149 passes the three bounds and gives 124.
            if (channel <= 48) return 115;
            if (channel <= 64) return 118;
            if (channel <= 144) return 121;
            if (channel == 165 || channel == 169) return 125;
            return 124;
        case 3:
            // On 6 GHz the channel number shows the width: 5 is 20 MHz (131), 11 is 40 MHz (11 % 8
            // = 3, so 132), 23 is 80 MHz (23 % 16 = 7, so 133) and 47 is 160 MHz (47 % 32 = 15, so
            // 134). A number that fits none, such as 2, falls back to 131.
            if (channel % 4 == 1) return 131;
            if (channel % 8 == 3) return 132;
            if (channel % 16 == 7) return 133;
            if (channel % 32 == 15) return 134;
            return 131;
        default:
            return 81;
        }
    }
    if (tableKind == 1) {
        // This kind goes by the channel alone; the band is not read. Class 121 ends at 140 here,
        // so 144 gives 124, where kind 4 gives 121 on band 2.
        if (channel <= 11) return 81;
        if (channel <= 48) return 115;
        if (channel <= 64) return 118;
        if (channel <= 140) return 121;
        if (channel == 165 || channel == 169) return 125;
        return 124;
    }
    return 1;
}

uint8_t P2pOpClassOfChannelBw(uint8_t channel, uint8_t band, uint8_t tableKind,
                              uint8_t bandwidthCode) {
    if (tableKind != 4) return 1;
    if (band == 1) {
        if (bandwidthCode == 0) {
            if (channel <= 13) return 81;
            return channel == 14 ? 82 : 1;
        }
        // For 40 MHz on 2.4 GHz the class tells the side of the second channel: up to 9 it is
        // taken as above (83), from 10 on as below (84).
        if (bandwidthCode == 1) return channel < 10 ? 83 : 84;
        return 1;
    }
    if (band == 2) {
        switch (bandwidthCode) {
        case 0:
            if (channel <= 48) return 115;
            if (channel <= 64) return 118;
            if (channel <= 144) return 121;
            if (channel == 165 || channel == 169 || channel == 173) return 125;
            return 124;
        case 1:
            // The two halves of a 40 MHz pair have their own classes: of 36 and 40, the lower
            // gives 116 and the upper 117. Channels not listed, 153 and 161 among them, give 127.
            switch (channel) {
            case 36: case 44: return 116;
            case 40: case 48: return 117;
            case 52: case 60: return 119;
            case 56: case 64: return 120;
            case 100: case 108: case 116: case 124: case 132: case 140: return 122;
            case 104: case 112: case 120: case 128: case 136: case 144: return 123;
            case 149: case 157: case 165: return 126;
            default: return 127;
            }
        case 2:
            return 128;
        case 3:
            return 129;
        default:
            return 1;
        }
    }
    return 81;
}

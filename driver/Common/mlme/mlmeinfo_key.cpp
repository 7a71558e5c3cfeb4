/*
 * Takes cipher keys from the OS, keeps the driver's copies and has the firmware add or drop them.
 * MlmeInfoAddKey parses the OS record into a ParsedKey, copies it into the port's key slot, the
 * peer's table entry or the adapter's management store, and MlmeInfoSetKeyToHw then picks the WLAN
 * index and sends the slot as the command's key block. The slot must therefore be filled before a
 * command and wiped only after it. Replay counters and the receive path's group key mask change
 * once the firmware call has succeeded. The removal and wipe routines undo this for one key, one
 * peer, one port or the whole adapter.
 */
#include "driver/Common/mlme/mlmeinfo_key.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv_security.h"
#include "driver/Common/zqcmd_link.h"
#include "driver/hal/common/hal_key.h"
#include "driver/platform/ndis6/ndis6common_cert.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

// A key slot is laid out as the key command's key block.
static_assert(offsetof(GroupKeySlot, Cipher) == KEY_BLOCK_CIPHER_AT);
static_assert(offsetof(GroupKeySlot, KeyLength) == KEY_BLOCK_LENGTH_AT);
static_assert(offsetof(GroupKeySlot, Key) == KEY_BLOCK_KEY_AT);
static_assert(offsetof(GroupKeySlot, TxMic) == KEY_BLOCK_TX_MIC_AT);
static_assert(offsetof(GroupKeySlot, RxMic) == KEY_BLOCK_RX_MIC_AT);
// The slot may be longer than the key block but not shorter, so reading KEY_BLOCK_LEN bytes
// through KeyBlock's pointer stays inside the slot.
static_assert(sizeof(GroupKeySlot) >= KEY_BLOCK_LEN);
// Returns a view of the live slot, not a copy: wiping or refilling the slot changes the bytes
// behind the pointer.
const uint8_t* KeyBlock(const GroupKeySlot* slot) {
    return reinterpret_cast<const uint8_t*>(slot);
}

constexpr uint32_t kAuthIbssRsn = 7;
constexpr uint32_t kAuthSha256 = 8;
// Bit 7 of the RSN capabilities field, by which a station or access point says it can protect
// management frames.
constexpr uint16_t kRsnMfpCapable = 0x80;

// A null address counts as zero here, while Broadcast answers false for null. A check that wants a
// real unicast address needs both tests, as in MlmeInfoAddRemoveSharedPairwiseKey.
bool AllZero(const uint8_t* address) {
    if (address == nullptr) return true;
    return std::all_of(address, address + 6, [](uint8_t b) { return b == 0; });
}
bool Broadcast(const uint8_t* address) {
    return address != nullptr &&
           std::all_of(address, address + 6, [](uint8_t b) { return b == 0xFF; });
}

// What the installer reads out of the OS's key record.
struct ParsedKey {
    // CheckKey sets the cipher before it has looked at the key bytes, so a cipher other than
    // CIPHER_ID_NONE does not mean the record was accepted; only its return value does.
    uint8_t Cipher = CIPHER_ID_NONE;
    uint8_t Length = 0;
    uint8_t Key[KEY_MATERIAL_MAX] = {};
    uint8_t TxMic[8] = {};
    uint8_t RxMic[8] = {};
    bool HasMic = false;
    // Clears the stack copy of the key on every way out of MlmeInfoAddKey, refusals included, so
    // an added return needs no wipe of its own.
    ~ParsedKey() { KeyMaterialWipe(this, sizeof(*this)); }
};

// {address (8), u32 key length, key}: a refused record leaves parsed empty.
bool ParseLengthRecord(std::span<const uint8_t> record, uint32_t required, bool remove,
                       ParsedKey* parsed) {
    // A removal carries no key material, so the record is not looked at and may be empty.
    if (remove) {
        parsed->Length = 0;
        return true;
    }
    ByteReader r(record);
    // The length sits behind the 8-byte address field and the key starts at 12. A CCMP record thus
    // needs 12 + 16 = 28 bytes and a GCMP-256 one 12 + 32 = 44.
    const uint32_t keyLength = r.U32(8);
    if (!r.Ok()) return false;
    // The length must match exactly. Callers ask for 16 or 32, so a length taken from the record
    // can neither size the copy below nor be cut by the cast to uint8_t.
    if (keyLength != required) return false;
    std::span<const uint8_t> key = r.Bytes(12, keyLength);
    if (key.size() != keyLength) return false;
    std::memcpy(parsed->Key, key.data(), key.size());
    parsed->Length = static_cast<uint8_t>(keyLength);
    return true;
}

// Checks the key against its cipher; false refuses it.
bool CheckKey(uint32_t osCipher, std::span<const uint8_t> record, bool remove, ParsedKey* parsed) {
    // Translates the OS cipher number into the key command's cipher id and fills the key according
    // to that cipher's own record layout. Unknown ciphers are refused.
    switch (osCipher) {
        case OS_CIPHER_WEP40:
        case OS_CIPHER_WEP104:
        case OS_CIPHER_WEP: {
            // A WEP record is the bare key without a header, so its size is the key length: 5
            // bytes for WEP-40, 13 for WEP-104. The generic WEP cipher takes either and the size
            // decides the id.
            const size_t n = record.size();
            const bool ok = (osCipher == OS_CIPHER_WEP40 && n == 5) ||
                            (osCipher == OS_CIPHER_WEP104 && n == 13) ||
                            (osCipher == OS_CIPHER_WEP && (n == 5 || n == 13));
            if (!ok) return false;
            parsed->Cipher = n == 5 ? CIPHER_ID_WEP40 : CIPHER_ID_WEP104;
            std::memcpy(parsed->Key, record.data(), n);
            parsed->Length = static_cast<uint8_t>(n);
            return true;
        }
        case OS_CIPHER_TKIP: {
            parsed->Cipher = CIPHER_ID_TKIP;
            if (remove) return true;
            ByteReader r(record);
            // TKIP has two lengths in its header: the key length at 8, the MIC length at 12, then
            // the key at 16 to 31 and the MIC keys at 32 to 47, 48 bytes in all. The reads are
            // checked together before anything is copied.
            const uint32_t keyLength = r.U32(8);
            const uint32_t micLength = r.U32(12);
            std::span<const uint8_t> key = r.Bytes(16, 16);
            std::span<const uint8_t> mic = r.Bytes(32, 16);
            if (!r.Ok() || keyLength != 16 || micLength != 16) return false;
            std::memcpy(parsed->Key, key.data(), 16);
            // The first 8 MIC bytes become the transmit key and the last 8 the receive key;
            // swapped, Michael checks would fail in both directions.
            std::memcpy(parsed->TxMic, mic.data(), 8);
            std::memcpy(parsed->RxMic, mic.data() + 8, 8);
            parsed->Length = 16;
            parsed->HasMic = true;
            return true;
        }
        case OS_CIPHER_CCMP:
            parsed->Cipher = CIPHER_ID_CCMP;
            return ParseLengthRecord(record, 16, remove, parsed);
        case OS_CIPHER_GCMP256:
            parsed->Cipher = CIPHER_ID_GCMP256;
            return ParseLengthRecord(record, 32, remove, parsed);
        case OS_CIPHER_BIP:
            parsed->Cipher = CIPHER_ID_BIP;
            return ParseLengthRecord(record, 16, remove, parsed);
        case OS_CIPHER_BIP_GMAC256:
            // The firmware is given the cipher alone; the property keeps the key.
            parsed->Cipher = CIPHER_ID_BIP_GMAC256;
            parsed->Length = 0;
            return true;
        default:
            return false;
    }
}

// Finds the table entry a port uses for a role by way of its WLAN index. The result is null when
// the role has no index or no entry matches it, so callers have to test it.
MacTableEntry* RoleEntry(PortContext* port, uint16_t role) {
    const uint8_t wlan = MlmeSyncMacTabRoleTypeToWlanIdx(port, role);
    return wlan == MAC_NO_WLAN_INDEX ? nullptr : MlmeSyncMacTabMatchedWlanIdx(port, wlan);
}

bool IsWep(uint8_t cipher) {
    return cipher == CIPHER_ID_WEP40 || cipher == CIPHER_ID_WEP104;
}

// Management protection needs the capability bit from both ends, and on top of that either CCMP as
// the unicast cipher or the SHA-256 authentication. MlmeInfoSetKeyToHw sends no management key
// while this is false.
bool MgmtProtectionOn(const PortContext* port) {
    return (port->OwnRsnCapabilities & kRsnMfpCapable) != 0 &&
           (port->ApRsnCapabilities & kRsnMfpCapable) != 0 &&
           (port->Cipher.UnicastCipher == OS_CIPHER_CCMP ||
            port->Cipher.AuthAlgorithm == kAuthSha256);
}

// Clears the key bytes together with the flags that announce them, so no flag is left claiming a
// key that is gone. OsCipher and PairwiseCipher are not touched.
void WipeEntryKey(MacTableEntry* entry) {
    KeyMaterialWipe(entry->Key, sizeof(entry->Key));
    KeyMaterialWipe(entry->TxMicKey, sizeof(entry->TxMicKey));
    KeyMaterialWipe(entry->RxMicKey, sizeof(entry->RxMicKey));
    KeyMaterialWipe(entry->ReplayCounter, sizeof(entry->ReplayCounter));
    entry->KeyLength = 0;
    entry->KeyValid = 0;
    entry->KeyInstalled = 0;
    entry->Ba.PairwiseKeyInstalled = 0;
}

// A new key's packet numbers start afresh: the receive replay counters of
// what it protects start again. Pairwise: the peer's per-TID counters, at 0.
// Group: the counter of that key index in every peer of the port (the
// group sender's entry holds it), or a group key that comes back to an
// index would see its frames refused until it passed the old key's number;
// it starts below the next packet number the OS expects of the key, so that
// group frames sent under it before the station held it (recorded by
// anyone) are refused as replays.
void ResetReplayCounters(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                         uint32_t keyIndex, uint64_t receiveSequence) {
    if (peer != nullptr) {
        // The counters are plain integers, so the stores go through atomic_ref to keep a
        // concurrent atomic reader from seeing a half-written value. Relaxed order promises
        // nothing about other memory.
        for (uint64_t& counter : peer->Ba.UcReplay) {
            std::atomic_ref<uint64_t>(counter).store(0, std::memory_order_relaxed);
        }
        for (uint16_t& seq : peer->Ba.UcReplayAmsduSeq) {
            // An 802.11 sequence number has 12 bits and ends at 4095, so 0xFFFF matches no frame
            // and stands for no A-MSDU seen yet.
            std::atomic_ref<uint16_t>(seq).store(0xFFFF, std::memory_order_relaxed);
        }
        return;
    }
    // Indexes beyond the group replay slots have no counter, and going on would write past
    // GroupReplay.
    if (keyIndex >= RX_GROUP_REPLAY_SLOTS) return;
    // Stores one less than the expected number: next = 101 gives start = 100. Zero stays zero,
    // because subtracting from it would wrap to the largest value and block the key's frames.
    const uint64_t next = receiveSequence & RX_PN_LIMIT;
    const uint64_t start = next == 0 ? 0 : next - 1;
    LOCK_STATE_EX state{};
    // The lock keeps the port's entry list in place during the walk. A read lock is enough because
    // only the counters change, and those by atomic stores.
    NdisAcquireRWLockRead(&adapter->MacTabLock, &state);
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) {
        std::atomic_ref<uint64_t>(e->Ba.GroupReplay[keyIndex]).store(start, std::memory_order_relaxed);
        std::atomic_ref<uint16_t>(e->Ba.GroupReplayAmsduSeq[keyIndex])
            .store(0xFFFF, std::memory_order_relaxed);
    }
    NdisReleaseRWLock(&adapter->MacTabLock, &state);
}

// The receive path's record of the installed group keys.
void MarkGroupKey(PortContext* port, uint32_t keyIndex, bool installed) {
    // Keeps one bit per key index, so index 2 is 0x04. Setting and clearing are atomic
    // read-modify-write steps, which keeps a change to one index from losing another's. Indexes
    // without a replay counter are ignored.
    if (keyIndex >= RX_GROUP_REPLAY_SLOTS) return;
    const uint8_t bit = static_cast<uint8_t>(1u << keyIndex);
    if (installed) {
        port->RxGroupKeys.fetch_or(bit, std::memory_order_relaxed);
    } else {
        port->RxGroupKeys.fetch_and(static_cast<uint8_t>(~bit), std::memory_order_relaxed);
    }
}

// Clears the whole slot, not just the key: the address, key type and cipher go too. Whatever a
// command still needs from the slot must be used before this.
void WipeSlot(GroupKeySlot* slot) {
    KeyMaterialWipe(slot, sizeof(*slot));
}

// The address alone is not enough, since a group key is stored with an address as well and an
// emptied slot may still carry an old one.
bool SlotHoldsPeerKey(const GroupKeySlot& slot, const uint8_t address[6]) {
    return slot.Cipher != CIPHER_ID_NONE && slot.KeyType == KEY_TYPE_PAIRWISE &&
           std::memcmp(slot.Address, address, 6) == 0;
}

void WipeMgmtStore(AdapterContext* adapter) {
    // KeyIndex outlives the wipe because it is not key material: it records the management index
    // in use, or the default key id that MlmeInfoStaOidSetWEPDefaultKeyID puts there.
    const uint8_t index = adapter->MgmtKeys.KeyIndex;
    KeyMaterialWipe(&adapter->MgmtKeys, sizeof(adapter->MgmtKeys));
    adapter->MgmtKeys.KeyIndex = index;
}

}  // namespace

// Writes through a volatile pointer so that the compiler cannot drop the stores as dead, which it
// could for memory about to go out of scope such as a ParsedKey. Null is accepted and does
// nothing.
void KeyMaterialWipe(void* data, size_t length) {
    if (data == nullptr) return;
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) p[i] = 0;
}

// Works in a fixed order: check index and link, find the entry, parse the record, fill the
// driver's copies, send the command, then restart the replay counters and mark the key. Nothing is
// stored before the record has been accepted. The copies come before the command because
// MlmeInfoSetKeyToHw reads the slot, and a failed command does not take them back.
NTSTATUS MlmeInfoAddKey(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                        uint32_t keyIndex, uint32_t osCipher, uint32_t length,
                        const uint8_t* keyRecord, uint8_t removeFlag, uint8_t pairwise,
                        uint64_t receiveSequence) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    static const uint8_t kZero[6] = {};
    // From here on the address has six readable bytes, which the copies and comparisons below rely
    // on.
    if (address == nullptr) address = kZero;
    if (keyIndex > KEY_INDEX_MAX) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "key index %u refused", keyIndex);
        return STATUS_KEY_REFUSED;
    }
    // A station's group key belongs to the link it came over: once that link
    // is down (a rekey the OS finished after the access point left), there is
    // nothing for it to protect and no link down left to remove it again.
    // Static WEP keys are the exception: the OS sets them before it connects.
    const bool stationSide =
        port->PortType == PORT_TYPE_STATION || port->PortType == PORT_TYPE_P2P_CLIENT;
    // An infrastructure connection and a joined ad hoc network both count as a link.
    const bool linked = (port->PortFlags.load() & (PORT_FLAG_CONNECTED | PORT_FLAG_IBSS_JOINED)) != 0;
    const bool wep =
        osCipher == OS_CIPHER_WEP40 || osCipher == OS_CIPHER_WEP104 || osCipher == OS_CIPHER_WEP;
    if (pairwise == 0 && removeFlag == 0 && stationSide && !linked && !wep) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "group key %u refused: port %u has no link", keyIndex,
                 port->PortNumber);
        return STATUS_KEY_REFUSED;
    }
    port->LastKeyIndex = static_cast<uint8_t>(keyIndex);

    // Group keys, and pairwise keys without an address, belong to the port's own default entry.
    // Other pairwise keys need an entry for that peer already in the table.
    MacTableEntry* entry = (pairwise == 0 || AllZero(address))
                               ? RoleEntry(port, MAC_ROLE_DEFAULT0)
                               : MlmeSyncMacTabMatchedBssid(port, address);
    if (entry == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "key for a peer without entry refused");
        return STATUS_KEY_REFUSED;
    }

    ParsedKey key;
    // A null record becomes an empty span whatever length says, so the parser refuses it by size
    // instead of reading through null.
    const std::span<const uint8_t> record(keyRecord, keyRecord == nullptr ? 0 : length);
    if (!CheckKey(osCipher, record, removeFlag != 0, &key)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "key refused: cipher %u, record of %u bytes", osCipher,
                 length);
        return STATUS_KEY_REFUSED;
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "key: cipher %u (id %u), index %u, %u key bytes, %s%s",
             osCipher, key.Cipher, keyIndex, key.Length, pairwise != 0 ? "pairwise" : "group",
             removeFlag != 0 ? ", remove" : "");

    // Indexes 4 and 5 belong to management-frame protection.
    const bool mgmtIndex = keyIndex >= MGMT_KEY_SLOT;
    // The length test tells an add from a removal as well: a removal is parsed with length 0, so
    // it does not count as a whole key.
    const bool wholeMgmtKey = (osCipher == OS_CIPHER_CCMP && key.Length == 16) ||
                              (osCipher == OS_CIPHER_GCMP256 && key.Length == 32);
    if (mgmtIndex && wholeMgmtKey) {
        // These keys are only kept in the adapter's store and no firmware command follows. Index 4
        // lands in Entries[0] and index 5 in Entries[1].
        MgmtKeyEntry& e = adapter->MgmtKeys.Entries[keyIndex - MGMT_KEY_SLOT];
        adapter->MgmtKeys.KeyIndex = static_cast<uint8_t>(keyIndex);
        std::memcpy(e.Key, key.Key, key.Length);
        e.KeyLength = key.Length;
        std::memcpy(e.Address, address, 6);
        return STATUS_SUCCESS;
    }
    if (osCipher == OS_CIPHER_BIP && key.Length == 16) {
        // A BIP key offered under an index below 4 is moved to 4; without that the subtraction on
        // the next line would wrap.
        const uint32_t index = keyIndex < MGMT_KEY_SLOT ? MGMT_KEY_SLOT : keyIndex;
        MgmtKeyEntry& e = adapter->MgmtKeys.Entries[index - MGMT_KEY_SLOT];
        adapter->MgmtKeys.KeyIndex = static_cast<uint8_t>(index);
        std::memcpy(e.Key, key.Key, 16);
        e.KeyLength = 16;
        std::memcpy(e.Address, address, 6);
        // Indexes 4 and 5 share this one slot, so the slot cannot say which of them it holds.
        // MgmtKeys.KeyIndex does, and MlmeInfoRemoveKey compares against it.
        GroupKeySlot& slot = port->GroupKeys[MGMT_KEY_SLOT];
        slot.Cipher = CIPHER_ID_BIP;
        slot.KeyLength = 16;
        std::memcpy(slot.Address, address, 6);
        std::memcpy(slot.Key, key.Key, 16);
        slot.Valid = 1;
        // Returns at once, so the group replay counters and the receive path's key mask, both
        // meant for data frames, are left alone.
        return MlmeInfoSetKeyToHw(adapter, port, address, index, osCipher, 0, removeFlag);
    }
    if (osCipher == OS_CIPHER_BIP_GMAC256) {
        // Only the cipher is noted, with no key bytes. Control goes on to the common firmware call
        // below instead of returning as the BIP branch does.
        port->GroupKeys[MGMT_KEY_SLOT].Cipher = CIPHER_ID_BIP_GMAC256;
        port->GroupKeys[MGMT_KEY_SLOT].KeyLength = 0;
    } else if (mgmtIndex) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "cipher %u with management index %u refused", osCipher,
                 keyIndex);
        return STATUS_KEY_REFUSED;
    }

    if (keyIndex < MGMT_KEY_SLOT) {
        // Indexes 0 to 3 hold pairwise and group keys alike, and KeyType tells them apart. On a
        // port with several clients the slot holds the pairwise key installed last, while each
        // client's own copy sits in its table entry.
        GroupKeySlot& slot = port->GroupKeys[keyIndex];
        std::memcpy(slot.Address, address, 6);
        slot.Cipher = key.Cipher;
        slot.KeyLength = key.Length;
        // A shorter key would otherwise leave the end of a longer one behind: a 16-byte CCMP key
        // after a 32-byte GCMP-256 key overwrites just the first half.
        KeyMaterialWipe(slot.Key, sizeof(slot.Key));
        std::memcpy(slot.Key, key.Key, key.Length);
        if (key.HasMic) {
            std::memcpy(slot.TxMic, key.TxMic, 8);
            std::memcpy(slot.RxMic, key.RxMic, 8);
        }
        slot.Word = 0;
        slot.Valid = 1;
        slot.KeyType = pairwise != 0 ? KEY_TYPE_PAIRWISE : KEY_TYPE_GROUP;
    }
    if (pairwise != 0) {
        // The peer's own copy, which stays when the shared slot is refilled for somebody else.
        KeyMaterialWipe(entry->Key, sizeof(entry->Key));
        entry->KeyLength = key.Length;
        std::memcpy(entry->Key, key.Key, key.Length);
        if (key.HasMic) {
            std::memcpy(entry->TxMicKey, key.TxMic, 8);
            std::memcpy(entry->RxMicKey, key.RxMic, 8);
        }
        entry->KeyValid = 1;
        if (keyIndex < MGMT_KEY_SLOT &&
            (port->PortType == PORT_TYPE_STATION || port->PortType == PORT_TYPE_P2P_GO ||
             port->PortType == PORT_TYPE_P2P_CLIENT)) {
            // Reads back the slot filled just above, which is why the index has to be below the
            // management slot.
            entry->PairwiseCipher = port->GroupKeys[keyIndex].Cipher;
        }
    }
    // Kept for MlmeInfoRemoveKey, which is not told the cipher and passes this value on for a
    // pairwise key.
    entry->OsCipher = osCipher;
    // A certification switch: the transmit path turns the next client key
    // exchange on the test network into a TLS alert.
    if (CertTestScvNetwork(adapter)) adapter->CertTest.ScvArmed.store(1, std::memory_order_relaxed);

    const NTSTATUS status =
        MlmeInfoSetKeyToHw(adapter, port, address, keyIndex, osCipher, pairwise, removeFlag);
    // Leaving here on failure keeps the replay counters and the group key mask as they were, so
    // they still describe the key that was in force before.
    if (status != STATUS_SUCCESS) return status;
    if (removeFlag == 0) {
        // The peer argument selects the mode: an entry restarts that peer's pairwise counters,
        // null restarts the group counter of keyIndex in every peer of the port.
        ResetReplayCounters(adapter, port, pairwise != 0 ? entry : nullptr, keyIndex,
                            receiveSequence);
    }
    if (pairwise == 0) MarkGroupKey(port, keyIndex, removeFlag == 0);

    // A group key gets this far only with WowGroupKeyEnabled set, and is then copied for that use.
    // A pairwise key updates the adapter's installed flag on a station port and the peer's entry
    // on the other port types.
    if (adapter->WowGroupKeyEnabled != 0 || pairwise != 0) {
        if (pairwise == 0) {
            std::memcpy(adapter->WowGroupKey, key.Key, key.Length);
        } else if (port->PortType == PORT_TYPE_STATION) {
            adapter->PairwiseKeyInstalled.store(removeFlag == 0 ? 1 : 0);
        } else {
            // The pairwise command has waited for the firmware in the meantime, so the entry is
            // looked up again by WLAN index and its absence is reported as a refusal.
            MacTableEntry* again = MlmeSyncMacTabMatchedWlanIdx(port, entry->WlanIndex);
            if (again == nullptr) return STATUS_KEY_REFUSED;
            again->PortAuthorised = 1;
        }
    }
    return STATUS_SUCCESS;
}

// Chooses the WLAN index and the pairwise or group form of the firmware command. The key itself is
// not a parameter: it is read from the port's slot, so callers fill the slot before an add and
// wipe it only after a removal.
NTSTATUS MlmeInfoSetKeyToHw(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                            uint32_t keyIndex, uint32_t osCipher, uint8_t pairwise,
                            uint8_t removeFlag) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    static const uint8_t kZero[6] = {};
    if (address == nullptr) address = kZero;
    const uint8_t add = removeFlag == 0 ? 1 : 0;
    const uint8_t portNumber = static_cast<uint8_t>(port->PortNumber);
    const uint8_t index = static_cast<uint8_t>(keyIndex);

    if (keyIndex < MGMT_KEY_SLOT) {
        GroupKeySlot* slot = &port->GroupKeys[keyIndex];
        // This case needs all three: a joined ad hoc network, CCMP and the ad hoc RSN
        // authentication.
        const bool ibss = (port->PortFlags.load() & PORT_FLAG_IBSS_JOINED) != 0 &&
                          osCipher == OS_CIPHER_CCMP && port->Cipher.AuthAlgorithm == kAuthIbssRsn;
        if (ibss && pairwise != 0) {
            MacTableEntry* peer = MacTableLookup(adapter, port, address);
            // The command needs a WLAN index, so an ad hoc peer that is not in the table yet gets
            // an entry first. If none can be made the call fails without a command.
            if (peer == nullptr) peer = MacTableInsertEntry(adapter, port, address, 1);
            if (peer == nullptr) return STATUS_UNSUCCESSFUL;
            peer->PeerState = 2;
            return AsicAddRemoveKey(adapter, add, portNumber, index, peer->WlanIndex, 1, KeyBlock(slot),
                                    peer->Addr);
        }
        if (pairwise != 0) {
            MacTableEntry* peer = MlmeSyncMacTabMatchedBssid(port, address);
            if (peer == nullptr) return STATUS_KEY_REFUSED;
            const NTSTATUS status = AsicAddRemoveKey(adapter, add, portNumber, index,
                                                     peer->WlanIndex, 1, KeyBlock(slot), address);
            // The pairwise key command waits for the firmware's answer: once
            // it succeeded the key is in place, and the receive path lets
            // the peer's protected data through.
            if (status == STATUS_SUCCESS) peer->Ba.PairwiseKeyInstalled = add;
            // After a failed command PairwiseKeyInstalled keeps its former value, for an add and a
            // removal alike.
            return status;
        }
        MacTableEntry* own = RoleEntry(port, MAC_ROLE_DEFAULT0);
        // The slot's cipher decides here, not osCipher: MlmeInfoRemoveKey passes 0 for a group
        // key, and WEP would go unrecognised if that were tested.
        if (!IsWep(slot->Cipher)) {
            if (own == nullptr) return STATUS_KEY_REFUSED;
            return AsicAddRemoveKey(adapter, add, portNumber, index, own->WlanIndex, 0, KeyBlock(slot),
                                    address);
        }
        MacTableEntry* ap = RoleEntry(port, MAC_ROLE_DEFAULT1);
        // With UnicastSeen set the WEP key goes in under the access point's entry alone, in the
        // pairwise form.
        if (slot->UnicastSeen != 0) {
            if (ap == nullptr) return STATUS_KEY_REFUSED;
            return AsicAddRemoveKey(adapter, add, portNumber, index, ap->WlanIndex, 1, KeyBlock(slot),
                                    ap->Addr);
        }
        if (ibss) {
            MacTableEntry* adhoc = RoleEntry(port, WLAN_ROLE_ADHOC);
            if (adhoc == nullptr) return STATUS_KEY_REFUSED;
            return AsicAddRemoveKey(adapter, add, portNumber, index, adhoc->WlanIndex, 0, KeyBlock(slot),
                                    adhoc->Addr);
        }
        if (ap == nullptr || own == nullptr) return STATUS_KEY_REFUSED;
        // A static WEP key protects unicast and group traffic alike, so it is installed twice: as
        // pairwise under the access point's index and as group under the port's own. If the first
        // command fails the second is not sent.
        NTSTATUS status =
            AsicAddRemoveKey(adapter, add, portNumber, index, ap->WlanIndex, 1, KeyBlock(slot), ap->Addr);
        if (status != STATUS_SUCCESS) return status;
        return AsicAddRemoveKey(adapter, add, portNumber, index, own->WlanIndex, 0, KeyBlock(slot), address);
    }

    // A management key is sent only for the two BIP ciphers and with protection in force.
    // Otherwise the call reports success without a command, so success does not prove that the
    // firmware holds the key.
    if (MgmtProtectionOn(port) &&
        (osCipher == OS_CIPHER_BIP || osCipher == OS_CIPHER_BIP_GMAC256)) {
        MacTableEntry* own = RoleEntry(port, MAC_ROLE_DEFAULT0);
        if (own == nullptr) return STATUS_KEY_REFUSED;
        return AsicAddRemoveKey(adapter, add, portNumber, index, own->WlanIndex, 0,
                                KeyBlock(&port->GroupKeys[MGMT_KEY_SLOT]), address);
    }
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "management key %u kept: protection not in force", keyIndex);
    return STATUS_SUCCESS;
}

// Sends the removal first and wipes afterwards, as the command is built from the slot. An empty
// slot counts as success, so removing a key twice does no harm.
NTSTATUS MlmeInfoRemoveKey(AdapterContext* adapter, PortContext* port, const uint8_t address[6],
                           uint32_t keyIndex, uint8_t pairwise) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    static const uint8_t kZero[6] = {};
    if (address == nullptr) address = kZero;
    if (keyIndex > KEY_INDEX_MAX) return STATUS_KEY_REFUSED;
    if (keyIndex >= MGMT_KEY_SLOT) {
        GroupKeySlot& slot = port->GroupKeys[MGMT_KEY_SLOT];
        NTSTATUS status = STATUS_SUCCESS;
        // Only the index the shared slot stands for reaches the firmware. After a key at 4 and a
        // newer one at 5, KeyIndex is 5: removing 4 clears Entries[0] and leaves the slot and the
        // newer key alone.
        if (slot.Cipher != CIPHER_ID_NONE && adapter->MgmtKeys.KeyIndex == keyIndex) {
            // The slot keeps the command's cipher id, while MlmeInfoSetKeyToHw expects the OS
            // cipher, so it is translated back.
            const uint32_t osCipher =
                slot.Cipher == CIPHER_ID_BIP ? OS_CIPHER_BIP : OS_CIPHER_BIP_GMAC256;
            status = MlmeInfoSetKeyToHw(adapter, port, address, keyIndex, osCipher, 0, 1);
            WipeSlot(&slot);
        }
        KeyMaterialWipe(&adapter->MgmtKeys.Entries[keyIndex - MGMT_KEY_SLOT], sizeof(MgmtKeyEntry));
        return status;
    }
    GroupKeySlot& slot = port->GroupKeys[keyIndex];
    if (slot.Cipher == CIPHER_ID_NONE) return STATUS_SUCCESS;
    MacTableEntry* entry = pairwise != 0 ? MlmeSyncMacTabMatchedBssid(port, address) : nullptr;
    if (pairwise != 0 && entry == nullptr && !AllZero(address)) {
        // The peer is gone, and its keys went with it: nothing is left to
        // remove. The slot is wiped only when it still holds that peer's
        // key (on an access point it may hold another client's).
        if (SlotHoldsPeerKey(slot, address)) WipeSlot(&slot);
        return STATUS_SUCCESS;
    }
    // Zero is enough for a group key, because the command path below the management slot takes the
    // WEP decision from the slot.
    const uint32_t osCipher = entry != nullptr ? entry->OsCipher : 0;
    const NTSTATUS status =
        MlmeInfoSetKeyToHw(adapter, port, address, keyIndex, osCipher, pairwise, 1);
    // The mask, the slot and the entry are cleared whatever the firmware answered. The status is
    // only reported, and a failed removal leaves no driver copy behind.
    if (pairwise == 0) MarkGroupKey(port, keyIndex, false);
    WipeSlot(&slot);
    if (entry != nullptr) {
        WipeEntryKey(entry);
        if (port->PortType == PORT_TYPE_STATION) adapter->PairwiseKeyInstalled.store(0);
    }
    return status;
}

// Removes what the driver and the firmware hold for one departing peer. It has to run while the
// entry still carries the peer's address and WLAN index, since the command and the slot search
// depend on them.
void MlmeInfoRemovePeerKeys(AdapterContext* adapter, PortContext* port, MacTableEntry* entry) {
    if (adapter == nullptr || port == nullptr || entry == nullptr) return;
    uint8_t address[6];
    std::memcpy(address, entry->Addr, 6);
    // Any one sign of a key is enough, so a key stored but not confirmed by the firmware is
    // removed too. A peer that had none costs no command.
    const bool keyed = entry->KeyValid != 0 || entry->KeyLength != 0 ||
                       entry->KeyInstalled != 0 || entry->Ba.PairwiseKeyInstalled != 0;
    if (keyed) {
        // A removal names no key material: the WLAN index and key index
        // say what goes. It asks for no answer; above PASSIVE_LEVEL it is
        // queued without waiting for its send (pending). The command queue
        // keeps it ahead of whatever is sent for the next holder of the
        // index.
        KeyCmdRequest request;
        request.Add = 0;
        request.PortNumber = static_cast<uint8_t>(port->PortNumber);
        request.WlanIndex = entry->WlanIndex;
        request.Pairwise = 1;
        request.KeyIndex = 0;
        std::memcpy(request.Address, address, 6);
        const NTSTATUS status = ZqCmdSetAddDeleteKey(adapter, &request);
        if (status != STATUS_SUCCESS && status != STATUS_PENDING) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "peer %u: pairwise key removal 0x%08x",
                     entry->WlanIndex, static_cast<uint32_t>(status));
        }
    }
    WipeEntryKey(entry);
    // The slots are shared by all peers of the port, so only those that still hold this peer's
    // pairwise key are wiped.
    for (uint32_t i = 0; i < MGMT_KEY_SLOT; ++i) {
        if (SlotHoldsPeerKey(port->GroupKeys[i], address)) WipeSlot(&port->GroupKeys[i]);
    }
    // The copy the recovery re-installs from starts with the key's address.
    LastKeyCopy& last = adapter->LastKeys;
    if (std::memcmp(last.PairwiseRecord, address, 6) == 0) {
        KeyMaterialWipe(last.PairwiseRecord, sizeof(last.PairwiseRecord));
    }
}

// Tells whether one of the slots 0 to 3 holds key bytes for this address. The key type is not
// tested, so a group key stored with the address counts too. A zero address is turned down first,
// because keys installed without an address are stored under it and would match.
bool MlmeInfoFindKeyMappingKey(AdapterContext*, PortContext* port, const uint8_t address[6]) {
    if (port == nullptr || AllZero(address)) return false;
    for (uint32_t i = 0; i < MGMT_KEY_SLOT; ++i) {
        const GroupKeySlot& slot = port->GroupKeys[i];
        if (slot.KeyLength != 0 && std::memcmp(slot.Address, address, 6) == 0) return true;
    }
    return false;
}

void MlmeInfoStaOidSetWEPDefaultKeyID(PortContext* port) {
    if (port == nullptr || port->Adapter == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    MacTableEntry* entry = MlmeSyncMacTabMatchedRoleType(port, GetWlanRoleType(port));
    if (entry != nullptr) {
        KeyCmdRequest request;
        request.PortNumber = static_cast<uint8_t>(port->PortNumber);
        request.WlanIndex = entry->WlanIndex;
        // Only an index is sent: the WEP keys are already in the firmware, and this chooses which
        // of them is the default.
        request.KeyIndex = port->DefaultKeyId;
        const NTSTATUS status = ZqCmdSetDefaultKeyId(adapter, &request);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "default key id %u: 0x%08x", port->DefaultKeyId,
                     static_cast<uint32_t>(status));
        }
    } else {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "default key id %u: no entry for port %u",
                 port->DefaultKeyId, port->PortNumber);
    }
    // Recorded even when there was no entry or the command failed. The same field names the
    // management key in use, so its readers must expect a value below 4.
    adapter->MgmtKeys.KeyIndex = port->DefaultKeyId;
}

// Goes through the port's slots, sends an add or delete for each one in use and then empties it.
// With a zero or broadcast address no command is sent, but the slots are emptied all the same.
void MlmeInfoAddRemoveSharedPairwiseKey(AdapterContext* adapter, PortContext* port, uint8_t add,
                                        uint8_t bssIndex, uint8_t wlanIndex,
                                        const uint8_t address[6]) {
    (void)bssIndex;
    if (adapter == nullptr || port == nullptr) return;
    const bool sendable = !AllZero(address) && !Broadcast(address);
    MacTableEntry* own = RoleEntry(port, MAC_ROLE_DEFAULT0);
    const uint8_t ownWlan = own != nullptr ? own->WlanIndex : MAC_NO_WLAN_INDEX;
    auto send = [&](GroupKeySlot& slot, uint8_t index) {
        if (!sendable) return;
        KeyCmdRequest request;
        request.Add = add;
        request.PortNumber = static_cast<uint8_t>(port->PortNumber);
        request.Pairwise = slot.KeyType == KEY_TYPE_PAIRWISE ? 1 : 0;
        // The caller's WLAN index is used for a pairwise key only; a group key sits under the
        // port's own entry, where MlmeInfoSetKeyToHw put it.
        request.WlanIndex = request.Pairwise != 0 ? wlanIndex : ownWlan;
        request.KeyIndex = index;
        request.KeyMaterial = KeyBlock(&slot);
        std::memcpy(request.Address, address, 6);
        const NTSTATUS status = ZqCmdSetAddDeleteKey(adapter, &request);
        if (status != STATUS_SUCCESS) {
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "key %u %s: 0x%08x", index,
                     add != 0 ? "add" : "delete", static_cast<uint32_t>(status));
        }
    };
    for (uint8_t i = 0; i < MGMT_KEY_SLOT; ++i) {
        GroupKeySlot& slot = port->GroupKeys[i];
        if (slot.Cipher == CIPHER_ID_NONE) {
            DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "key slot %u empty", i);
            continue;
        }
        // The request points into the slot, so this has to come before the slot is cleared.
        send(slot, i);
        MarkGroupKey(port, i, false);
        if (add == 0) {
            WipeSlot(&slot);
        } else {
            slot.Cipher = CIPHER_ID_NONE;
            slot.KeyLength = 0;
            slot.UnicastSeen = 0;
        }
    }
    // The management key leaves the firmware with the others.
    GroupKeySlot& mgmt = port->GroupKeys[MGMT_KEY_SLOT];
    if (add == 0 && mgmt.Cipher != CIPHER_ID_NONE) {
        // KeyIndex may hold a default key id instead of a management index. A value of 1, for
        // example, is replaced by 4 so that the delete does not hit a data key.
        const uint8_t index = adapter->MgmtKeys.KeyIndex >= MGMT_KEY_SLOT
                                  ? adapter->MgmtKeys.KeyIndex
                                  : static_cast<uint8_t>(MGMT_KEY_SLOT);
        // Installing a management key does not set KeyType, and send picks the WLAN index by it.
        // Group makes it use the port's own entry, the one the key was installed under.
        mgmt.KeyType = KEY_TYPE_GROUP;
        send(mgmt, index);
        WipeSlot(&mgmt);
    }
    adapter->StaticWepMarks[0] = adapter->StaticWepMarks[1] = 0;
}

// Clears a port's keys at the end of its link: first the firmware and the slots, then the copies
// in the peers' entries and, for port 0, those the adapter holds.
void MlmeInfoWPARemoveAllKeys(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr) return;
    // The AP's entry the pairwise key went in under is the one of the
    // current BSSID; the role's entry stands in when none has it.
    MacTableEntry* ap = AllZero(port->CurrentBssid)
                            ? nullptr
                            : MlmeSyncMacTabMatchedBssid(port, port->CurrentBssid);
    if (ap == nullptr) ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1);
    const uint8_t wlan = ap != nullptr ? ap->WlanIndex : MAC_NO_WLAN_INDEX;
    DBGPRINT(DBG_MLME, DBG_LVL_TRACE,
             "remove all keys: port %u, auth %u, cipher %u, slot ciphers %u %u %u %u %u",
             port->PortNumber, port->Cipher.AuthAlgorithm, port->Cipher.UnicastCipher,
             port->GroupKeys[0].Cipher, port->GroupKeys[1].Cipher, port->GroupKeys[2].Cipher,
             port->GroupKeys[3].Cipher, port->GroupKeys[4].Cipher);
    // Runs before the wipes below because the commands are built from the slots. A zero
    // CurrentBssid suppresses the commands but not the clearing.
    MlmeInfoAddRemoveSharedPairwiseKey(adapter, port, 0, GetPortBssIndex(adapter, port), wlan,
                                       port->CurrentBssid);
    // No copy of a key outlives its link.
    for (MacTableEntry* e = port->MacTabHead; e != nullptr; e = e->Next) WipeEntryKey(e);
    KeyMaterialWipe(port->SavedBipGmac, sizeof(port->SavedBipGmac));
    port->SavedBipGmacLength = 0;
    port->SavedBipGmacFlag = 0;
    // These copies exist once per adapter, not per port, so taking down another port must not
    // clear them under port 0's link.
    if (port->PortNumber == 0) {
        WipeMgmtStore(adapter);
        KeyMaterialWipe(adapter->WowGroupKey, sizeof(adapter->WowGroupKey));
        KeyMaterialWipe(&adapter->LastKeys, sizeof(adapter->LastKeys));
        KeyMaterialWipe(&adapter->DefaultWep, sizeof(adapter->DefaultWep));
        adapter->PairwiseKeyInstalled.store(0);
    }
}

// Wipes the driver's memory only and sends no command, so keys in the firmware are not removed by
// this call.
void MlmeInfoWipeAllKeyMaterial(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    for (PortContext* port : adapter->Ports) {
        if (port == nullptr) continue;
        for (GroupKeySlot& slot : port->GroupKeys) WipeSlot(&slot);
        port->RxGroupKeys.store(0, std::memory_order_relaxed);
        KeyMaterialWipe(port->SavedBipGmac, sizeof(port->SavedBipGmac));
        port->SavedBipGmacLength = 0;
    }
    // Walks the whole table rather than the ports' lists, which also reaches entries that are on
    // no list at the moment.
    for (MacTableEntry& e : adapter->MacTab.Entries) WipeEntryKey(&e);
    // Clears KeyIndex along with the keys, unlike WipeMgmtStore.
    KeyMaterialWipe(&adapter->MgmtKeys, sizeof(adapter->MgmtKeys));
    KeyMaterialWipe(adapter->WowGroupKey, sizeof(adapter->WowGroupKey));
    KeyMaterialWipe(&adapter->LastKeys, sizeof(adapter->LastKeys));
    KeyMaterialWipe(&adapter->DefaultWep, sizeof(adapter->DefaultWep));
    adapter->PairwiseKeyInstalled.store(0);
}

// Follows a group rekey done by the firmware itself. The driver gets the index but no key bytes,
// so the port's slot stays as it was and only the receive state is renewed. Index 0 is ignored
// along with indexes that have no replay counter.
void MlmeInfoGroupKeyRenewedByFw(AdapterContext* adapter, PortContext* port, uint32_t keyIndex) {
    if (adapter == nullptr || port == nullptr || keyIndex == 0 || keyIndex >= RX_GROUP_REPLAY_SLOTS) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "group key renewed by the firmware: index %u ignored",
                 keyIndex);
        return;
    }
    // No packet number comes with the notice, so the counters restart at 0. Left at the old key's
    // last number, they would have the new key's first frames refused as replays.
    ResetReplayCounters(adapter, port, nullptr, keyIndex, 0);
    MarkGroupKey(port, keyIndex, true);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "group key %u renewed by the firmware", keyIndex);
}

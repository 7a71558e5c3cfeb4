// The cipher-key properties: the OS installs, deletes and selects the keys
// of a connection. Each installer builds the key record the station's key
// code expects; a key the installer or the key code refuses fails the
// property with 0xC0010015, so that the OS never believes a link protected
// that is not. Key bytes never reach a trace.
#include "driver/platform/wdi/wdiproperty_key.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/common.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_ctrl.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "os/kernel/irql.h"
#include "os/wdi/tlv_link.h"

namespace {

using os::wdi::TlvArray;
using os::wdi::WdiCipherKeyEntry;

// These sizes go to MlmeInfoAddKey as the record length. For the length records they are the
// 12-byte header plus the largest key the installer accepts: 12 + 16 = 28 here, and 12 + 32 = 44
// for the wide record.
constexpr uint32_t kCcmpRecord = 28;
constexpr uint32_t kWideRecord = 44;
// The TKIP record has a 16-byte header, then 16 bytes of temporal key and 16 bytes of MIC keys: 16
// + 16 + 16 = 48.
constexpr uint32_t kTkipRecord = 48;
constexpr size_t kTkipTemporal = 16;

// A key record on the stack, wiped when it goes.
struct KeyRecord {
    // Zero-filled because the installers write only parts of it: the gap after the address, an
    // address that is left out and the tail behind a short key all read as zero.
    uint8_t Bytes[KEY_RECORD_MAX] = {};
    // Being a destructor, this runs on each return path of an installer that builds a record, also
    // when the key code refuses the key.
    ~KeyRecord() { KeyMaterialWipe(Bytes, sizeof(Bytes)); }
};

// Gives a view of the entry's bytes, not a copy, so it is valid only as long as the OS's entry. A
// null element pointer becomes an empty span whatever the count says, which lets the installers
// catch a missing key with their empty check alone.
std::span<const uint8_t> Key(const TlvArray& a) {
    if (a.Elements == nullptr) return {};
    return {static_cast<const uint8_t*>(a.Elements), a.Count};
}

// A null request is mapped to MAX_PORT_NUM, which fails the range check below, so it ends in a
// null port just like a number out of range.
PortContext* PropertyPort(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    const uint32_t n = request != nullptr ? request->PortNumber : MAX_PORT_NUM;
    PortContext* port = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    if (port == nullptr) return nullptr;
    // Port 0 is accepted even while it is not marked in use; other ports must be in use.
    if (port->InUse == 0 && port->PortNumber != 0) return nullptr;
    return port;
}

// The address a key is bound to: the key address, else the peer's.
const uint8_t* KeyAddress(const WdiCipherKeyEntry& e) {
    // Static because the pointer is returned to the caller; an address on the stack would be gone
    // by then.
    static const uint8_t kZero[6] = {};
    if ((e.Presence & os::wdi::WDI_CIPHER_KEY_ADDRESS_PRESENT) != 0) return e.KeyAddress;
    if ((e.Presence & os::wdi::WDI_CIPHER_KEY_PEER_MAC_PRESENT) != 0) return e.PeerMacAddress;
    return kZero;
}

// {address (6), 2 zero bytes, u32 key length, key}.
uint32_t LengthRecord(KeyRecord* r, const uint8_t* address, std::span<const uint8_t> key) {
    // Without an address the first six bytes keep the zeros of the fresh record.
    if (address != nullptr) std::memcpy(r->Bytes, address, 6);
    const uint32_t n = static_cast<uint32_t>(key.size());
    std::memcpy(r->Bytes + 8, &n, 4);
    // Nothing is bounded here: the caller must already have refused an empty key and one too long
    // for the record. The installers do so before they build it.
    std::memcpy(r->Bytes + 12, key.data(), key.size());
    // The used length depends on the key: 16 bytes give 28, 32 bytes give 44.
    return 12 + n;
}

// Installs the record as a pairwise or a group key and keeps the copy the
// recovery re-installs from.
NTSTATUS InstallPairwiseOrGroup(AdapterContext* adapter, PortContext* port,
                                const WdiCipherKeyEntry& e, const KeyRecord& record,
                                uint32_t length) {
    // The key type decides the slot, the flag given to the key code and which of the two recovery
    // copies is written. A pairwise key goes in at index 0 whatever id the entry carries.
    const bool pairwise = e.KeyType == 1;
    const uint32_t index = pairwise ? 0 : e.KeyId;
    // A group key's receive sequence count: the packet number its frames
    // start at for this station.
    const uint64_t receiveSequence =
        !pairwise && (e.Presence & os::wdi::WDI_CIPHER_KEY_RSC_PRESENT) != 0
            ? e.ReceiveSequenceCount
            : 0;
    // The key code decides first. The copies below are written only after it succeeds, so a
    // refused key leaves the earlier recovery copy untouched.
    const NTSTATUS status = MlmeInfoAddKey(adapter, port, KeyAddress(e), index, e.CipherAlgorithm,
                                           length, record.Bytes, 0, pairwise ? 1 : 0,
                                           receiveSequence);
    if (status != STATUS_SUCCESS) return status;
    LastKeyCopy& last = adapter->LastKeys;
    if (pairwise) {
        // Copies the full size of the destination field, not the used length, so the zero tail
        // goes along and overwrites what a longer earlier key left. The field must not be larger
        // than KEY_RECORD_MAX.
        std::memcpy(last.PairwiseRecord, record.Bytes, sizeof(last.PairwiseRecord));
    } else {
        last.GroupKeyId = static_cast<uint8_t>(e.KeyId);
        std::memcpy(last.GroupRecord, record.Bytes, sizeof(last.GroupRecord));
    }
    last.LastCipher = e.CipherAlgorithm;
    return STATUS_SUCCESS;
}

// Common exit for entries an installer turns down. It takes the key's size and not the key itself,
// so the trace cannot show key bytes.
NTSTATUS Refused(const char* what, uint32_t presence, size_t length) {
    DBGPRINT(DBG_WDI, DBG_LVL_WARN, "%s key refused: presence 0x%x, %zu key bytes", what, presence,
             length);
    return STATUS_KEY_REFUSED;
}

}  // namespace

// Needs both the key address and the CCMP key in the entry. The address is written into the
// record, so it cannot be replaced by the peer's address or by zeros as KeyAddress would do.
NTSTATUS WdiPropertyIntallCcmpKey(AdapterContext* adapter, PortContext* port,
                                  const WdiCipherKeyEntry& e) {
    constexpr uint32_t kNeeded = os::wdi::WDI_CIPHER_KEY_ADDRESS_PRESENT | os::wdi::WDI_CIPHER_KEY_CCMP_PRESENT;
    const auto key = Key(e.CcmpKey);
    // Comparing with the whole mask refuses the entry when either bit is missing; a test against
    // zero would let one of them pass. The upper limit of 16 keeps the key inside the 28-byte
    // record.
    if ((e.Presence & kNeeded) != kNeeded || key.empty() || key.size() > 16) {
        return Refused("CCMP", e.Presence, key.size());
    }
    KeyRecord r;
    LengthRecord(&r, e.KeyAddress, key);
    return InstallPairwiseOrGroup(adapter, port, e, r, kCcmpRecord);
}

// Works as the CCMP installer does, but with keys of up to 32 bytes and the 44-byte record.
NTSTATUS WdiPropertyIntallGCMP256Key(AdapterContext* adapter, PortContext* port,
                                     const WdiCipherKeyEntry& e) {
    constexpr uint32_t kNeeded =
        os::wdi::WDI_CIPHER_KEY_ADDRESS_PRESENT | os::wdi::WDI_CIPHER_KEY_GCMP_256_PRESENT;
    const auto key = Key(e.Gcmp256Key);
    if ((e.Presence & kNeeded) != kNeeded || key.empty() || key.size() > 32) {
        return Refused("GCMP-256", e.Presence, key.size());
    }
    KeyRecord r;
    LengthRecord(&r, e.KeyAddress, key);
    return InstallPairwiseOrGroup(adapter, port, e, r, kWideRecord);
}

// Splits one run of bytes into two keys and lays them out with two length fields, so it fills the
// record itself instead of using LengthRecord.
NTSTATUS WdiPropertyIntallTkipKey(AdapterContext* adapter, PortContext* port,
                                  const WdiCipherKeyEntry& e) {
    // The entry's TKIP bytes: the 16-byte temporal key, then the MIC keys.
    const auto keys = Key(e.TkipKeys);
    // The minimum keeps first() within the span when fewer than 16 bytes came; asking for more
    // than the span holds is undefined.
    const auto temporal = keys.first(std::min<size_t>(keys.size(), kTkipTemporal));
    const auto mic = keys.subspan(temporal.size());
    // A MIC part that is not empty also proves that the temporal key is a full 16 bytes. With 32
    // bytes the split is 16 and 16; with 16 bytes the MIC part is empty and the entry is refused;
    // with 33 it is 17 and refused too.
    if ((e.Presence & os::wdi::WDI_CIPHER_KEY_TKIP_PRESENT) == 0 || mic.empty() ||
        mic.size() > 16) {
        return Refused("TKIP", e.Presence, keys.size());
    }
    KeyRecord r;
    const uint32_t keyLength = static_cast<uint32_t>(temporal.size());
    const uint32_t micLength = static_cast<uint32_t>(mic.size());
    // Layout: temporal length at 8, MIC length at 12, temporal key at 16, MIC keys at 32. The
    // offsets are fixed, so the MIC keys start at 32 even if they are shorter than 16 bytes.
    std::memcpy(r.Bytes + 8, &keyLength, 4);
    std::memcpy(r.Bytes + 12, &micLength, 4);
    std::memcpy(r.Bytes + 16, temporal.data(), temporal.size());
    std::memcpy(r.Bytes + 32, mic.data(), mic.size());
    return InstallPairwiseOrGroup(adapter, port, e, r, kTkipRecord);
}

// Does not go through InstallPairwiseOrGroup: the key is installed under its own id as not
// pairwise, and that id is kept in MgmtKeyId instead of GroupKeyId.
NTSTATUS WdiPropertyIntallBipKey(AdapterContext* adapter, PortContext* port,
                                 const WdiCipherKeyEntry& e) {
    const auto key = Key(e.BipKey);
    if ((e.Presence & os::wdi::WDI_CIPHER_KEY_BIP_PRESENT) == 0 || key.empty() || key.size() > 16) {
        return Refused("BIP", e.Presence, key.size());
    }
    KeyRecord r;
    // No address goes into this record, so its first eight bytes stay zero; the address reaches
    // the key code only as an argument.
    LengthRecord(&r, nullptr, key);
    const NTSTATUS status = MlmeInfoAddKey(adapter, port, KeyAddress(e), e.KeyId, e.CipherAlgorithm,
                                           kCcmpRecord, r.Bytes, 0, 0);
    if (status != STATUS_SUCCESS) return status;
    adapter->LastKeys.MgmtKeyId = static_cast<uint8_t>(e.KeyId);
    std::memcpy(adapter->LastKeys.GroupRecord, r.Bytes, sizeof(adapter->LastKeys.GroupRecord));
    adapter->LastKeys.LastCipher = e.CipherAlgorithm;
    return STATUS_SUCCESS;
}

// Besides installing the key, this keeps the record in the port, with its length and a flag.
NTSTATUS WdiPropertyIntallBipGMACKey(AdapterContext* adapter, PortContext* port,
                                     const WdiCipherKeyEntry& e) {
    const auto key = Key(e.BipGmac256Key);
    if ((e.Presence & os::wdi::WDI_CIPHER_KEY_BIP_GMAC_256_PRESENT) == 0 || key.empty() ||
        key.size() > 32) {
        return Refused("BIP-GMAC-256", e.Presence, key.size());
    }
    KeyRecord r;
    // The returned length is that of the bytes used, so a 32-byte key is saved with 44 and a
    // shorter one with less, while the key code below is given the fixed record size.
    const uint32_t length = LengthRecord(&r, e.KeyAddress, key);
    std::memcpy(port->SavedBipGmac, r.Bytes, sizeof(port->SavedBipGmac));
    port->SavedBipGmacLength = length;
    port->SavedBipGmacFlag = 1;
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "BIP-GMAC-256 key of %zu bytes saved for port %u", key.size(),
             port->PortNumber);
    const NTSTATUS status = MlmeInfoAddKey(adapter, port, KeyAddress(e), e.KeyId, e.CipherAlgorithm,
                                           kWideRecord, r.Bytes, 0, 0);
    if (status != STATUS_SUCCESS) return status;
    adapter->LastKeys.MgmtKeyId = static_cast<uint8_t>(e.KeyId);
    adapter->LastKeys.LastCipher = e.CipherAlgorithm;
    return STATUS_SUCCESS;
}

// A WEP key has no record around it: the raw key bytes and their own count go straight to the key
// code.
NTSTATUS WdiPropertyIntallWepKey(AdapterContext* adapter, PortContext* port,
                                 const WdiCipherKeyEntry& e) {
    const auto key = Key(e.WepKey);
    if ((e.Presence & os::wdi::WDI_CIPHER_KEY_WEP_PRESENT) == 0 || key.empty()) {
        return Refused("WEP", e.Presence, key.size());
    }
    const NTSTATUS status = MlmeInfoAddKey(adapter, port, KeyAddress(e), e.KeyId, e.CipherAlgorithm,
                                           static_cast<uint32_t>(key.size()), key.data(), 0, 0);
    if (status != STATUS_SUCCESS) return status;
    adapter->LastKeys.LastCipher = e.CipherAlgorithm;
    if (e.Direction != 0) {
        // Only 5 and 13 bytes, the WEP-40 and WEP-104 key sizes, are kept as default. Another size
        // is still installed and the property succeeds, but the default copy stays as it was.
        if (key.size() == 5 || key.size() == 13) {
            DefaultWepCopy& copy = adapter->DefaultWep;
            std::memcpy(copy.Mac, KeyAddress(e), 6);
            copy.KeyId = e.KeyId;
            copy.Cipher = e.CipherAlgorithm;
            copy.Length = static_cast<uint32_t>(key.size());
            std::memcpy(copy.Key, key.data(), key.size());
            copy.Marker = WEP_COPY_VALID;
        } else {
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "WEP key of %zu bytes not kept as default", key.size());
        }
    }
    return STATUS_SUCCESS;
}

// Finds the port, checks the list and hands the entry to the installer of its cipher, whose status
// becomes the property's. The installers rely on the port found here and do not check it again.
NTSTATUS WdiPropertySetAddCipherKeys(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                     void* parameters) {
    PortContext* port = PropertyPort(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* p = static_cast<const os::wdi::WdiSetCipherKeysParameters*>(parameters);
    if (p == nullptr || p->Keys.Count == 0 || p->Keys.Elements == nullptr) {
        return STATUS_KEY_REFUSED;
    }
    // Only the first key of a request is installed.
    const auto& e = static_cast<const WdiCipherKeyEntry*>(p->Keys.Elements)[0];
    DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "add key: port %u, cipher %u, id %u, type %u, presence 0x%x",
             port->PortNumber, e.CipherAlgorithm, e.KeyId, e.KeyType, e.Presence);
    switch (e.CipherAlgorithm) {
        // The three WEP ciphers share one installer, which goes by the byte count of the key and
        // not by the cipher.
        case OS_CIPHER_WEP40:
        case OS_CIPHER_WEP104:
        case OS_CIPHER_WEP:
            return WdiPropertyIntallWepKey(adapter, port, e);
        case OS_CIPHER_TKIP:
            return WdiPropertyIntallTkipKey(adapter, port, e);
        case OS_CIPHER_CCMP:
            return WdiPropertyIntallCcmpKey(adapter, port, e);
        case OS_CIPHER_BIP:
            return WdiPropertyIntallBipKey(adapter, port, e);
        case OS_CIPHER_GCMP256:
            return WdiPropertyIntallGCMP256Key(adapter, port, e);
        case OS_CIPHER_BIP_GMAC256:
            return WdiPropertyIntallBipGMACKey(adapter, port, e);
        default:
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "add key: cipher %u not supported", e.CipherAlgorithm);
            return STATUS_KEY_REFUSED;
    }
}

// Unlike adding, this works through the whole list of the request.
NTSTATUS WdiPropertySetDeleteCipherKeys(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                        void* parameters) {
    PortContext* port = PropertyPort(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* p = static_cast<const os::wdi::WdiSetCipherKeysParameters*>(parameters);
    if (p == nullptr || p->Keys.Count == 0 || p->Keys.Elements == nullptr) {
        return STATUS_KEY_REFUSED;
    }
    const auto* entries = static_cast<const WdiCipherKeyEntry*>(p->Keys.Elements);
    NTSTATUS result = STATUS_SUCCESS;
    for (uint32_t i = 0; i < p->Keys.Count; ++i) {
        const auto& e = entries[i];
        static const uint8_t kZero[6] = {};
        const bool pairwise = e.KeyType == os::wdi::WDI_CIPHER_KEY_TYPE_PAIRWISE;
        const uint8_t* address =
            (e.Presence & os::wdi::WDI_CIPHER_KEY_PEER_MAC_PRESENT) != 0 ? e.PeerMacAddress : kZero;
        // A pairwise key is removed at index 0, the slot it was installed in, and its entry's id
        // is ignored.
        const NTSTATUS status =
            MlmeInfoRemoveKey(adapter, port, address, pairwise ? 0 : e.KeyId, pairwise ? 1 : 0);
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "delete key: id %u, type %u: 0x%08x", e.KeyId, e.KeyType,
                 static_cast<uint32_t>(status));
        // A failure does not stop the loop, so the remaining keys are still removed. The first
        // failure is the one reported: success, A, B answers A.
        if (status != STATUS_SUCCESS && result == STATUS_SUCCESS) result = status;
    }
    return result;
}

NTSTATUS WdiPropertySetDefaultKeyId(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                    void* parameters) {
    const uint32_t n = request != nullptr ? request->PortNumber : MAX_PORT_NUM;
    PortContext* port = n < MAX_PORT_NUM ? adapter->Ports[n] : nullptr;
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const auto* p = static_cast<const os::wdi::WdiSetDefaultKeyIdParameters*>(parameters);
    if (p == nullptr || (p->Presence & os::wdi::WDI_DEFAULT_KEY_ID_PRESENT) == 0) {
        return STATUS_KEY_REFUSED;
    }
    // Default keys live in slots 0 to 3; any other id names no key.
    if (p->KeyId > 3) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "default key id %u refused", p->KeyId);
        return STATUS_INVALID_PARAMETER;
    }
    // Must be stored before either path below, since both hand on only the port or its number and
    // not the id itself.
    port->DefaultKeyId = p->KeyId;
    // At DISPATCH_LEVEL or above the work is queued as an internal command instead of being done
    // here, and the answer then tells only whether queueing worked.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        const uint32_t portNumber = port->PortNumber;
        return ZQEnqueueInternalCmd(adapter, port, INTERNAL_CMD_DEFAULT_KEY_ID, &portNumber,
                                    sizeof(portNumber));
    }
    MlmeInfoStaOidSetWEPDefaultKeyID(port);
    return STATUS_SUCCESS;
}

/*
 * Keeps the adapter's tables of wake patterns and protocol offloads in line with the OS's add and
 * remove requests, and moves the device between power states. An add fills slots and updates the
 * counts and enable bits that go with them, inside a WowSnapshot that restores everything if a
 * step is refused. A remove looks a slot up by its id, makes the configuration call its type has,
 * if any, and then clears the slot. A power change takes over the wake settings first and only
 * then touches the registry record and the hardware.
 */
#include "driver/platform/wdi/ndiswdi_power.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/ndis6/ndis6common_registry.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_power.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdigenerator.h"

namespace {

using os::wdi::WdiAddWolPatternParameters;
using os::wdi::WdiWolBitmapPattern;

constexpr uint32_t kPowerRequestMinimum = 16;
// Bits of Registry.WakeUpCapabilities, as tested by Capable: a value of 0x6 allows magic packets
// and bitmap patterns and none of the other kinds.
constexpr uint32_t kCapMagic = 1u << 1;
constexpr uint32_t kCapBitmap = 1u << 2;
constexpr uint32_t kCapIpv4Syn = 1u << 3;
constexpr uint32_t kCapIpv6Syn = 1u << 4;
constexpr uint32_t kCapEapol = 1u << 5;
// Bits collected in Registry.WakeUpFuncEnable as offloads are stored; an add that is refused gets
// the old value back through WowSnapshot.
constexpr uint32_t kWakeFunctionGtk = 0x1;
constexpr uint32_t kWakeFunctionArp = 0x2;
constexpr uint32_t kWakeFunctionNs = 0x4;

bool Capable(const AdapterContext* adapter, uint32_t bit) {
    return (adapter->Registry.WakeUpCapabilities & bit) != 0;
}

// An entry with only a pattern or only a mask is not an error: CheckBitmap lets it pass and the
// storing loop skips it.
bool BitmapComplete(const WdiWolBitmapPattern& p) {
    return (p.Presence & os::wdi::WDI_WOL_PATTERN_BYTES_PRESENT) != 0 &&
           (p.Presence & os::wdi::WDI_WOL_PATTERN_MASK_PRESENT) != 0;
}

// A bitmap pattern must fit its slot, and its mask must not claim bytes
// the pattern does not have: a wake filter the firmware would read past.
NTSTATUS CheckBitmap(const WdiWolBitmapPattern& p) {
    if (!BitmapComplete(p)) return STATUS_SUCCESS;
    // The storing loop copies by these counts without testing them again, so this is where the
    // copies get their bounds.
    if (p.Pattern.Count == 0 || p.Pattern.Count > WOW_PATTERN_MAX || p.Mask.Count == 0 ||
        p.Mask.Count > WOW_MASK_MAX) {
        return STATUS_WDI_INVALID_LENGTH;
    }
    // The mask has one bit per pattern byte, rounded up to whole bytes. A 20-byte pattern allows
    // (20 + 7) / 8 = 3 mask bytes: a 4-byte mask is refused, while a shorter one such as 2 bytes
    // is accepted.
    if (p.Mask.Count > (p.Pattern.Count + 7) / 8) return STATUS_WDI_INVALID_DATA;
    return STATUS_SUCCESS;
}

// Elements is untyped and may be null, so call this only after BitmapsWanted returned true.
const WdiWolBitmapPattern* Bitmaps(const WdiAddWolPatternParameters* request) {
    return static_cast<const WdiWolBitmapPattern*>(request->BitmapPatterns.Elements);
}

// Both the checking pass and the storing pass ask this, so no bitmap can be stored that was not
// checked. When it is false the bitmaps are passed over and the add goes on.
bool BitmapsWanted(const AdapterContext* adapter, const WdiAddWolPatternParameters* request) {
    return (request->Presence & os::wdi::WDI_WOL_BITMAP_PRESENT) != 0 &&
           request->BitmapPatterns.Elements != nullptr && Capable(adapter, kCapBitmap) &&
           adapter->Registry.DisableWakeOnPattern == 0;
}

// Claims a free slot for the kinds that have no fixed one. The index is written only on success,
// and the count grows together with the slot, so callers must not count it again.
NTSTATUS TakeSlot(AdapterContext* adapter, uint32_t type, uint32_t id, uint32_t* index) {
    const uint32_t i = SearchFreePatternID(adapter);
    if (i >= WOW_PATTERN_SLOTS) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN, "wake pattern %u: no free slot", id);
        return STATUS_PM_WOL_PATTERN_LIST_FULL;
    }
    WowPatternSlot& slot = adapter->WowPatterns[i];
    // Reset first, so that no pattern or mask bytes of an earlier user stay behind a shorter new
    // pattern.
    slot = WowPatternSlot{};
    slot.Valid = 1;
    slot.Type = type;
    slot.PatternId = id;
    adapter->WowPatternCount++;
    *index = i;
    return STATUS_SUCCESS;
}

// A TCP SYN filter in its fixed slot; the count grows only when the slot
// becomes used.
void StoreSyn(AdapterContext* adapter, uint32_t index, uint32_t type, uint32_t id,
              const uint8_t* source, const uint8_t* destination, size_t addressBytes,
              uint16_t sourcePort, uint16_t destinationPort) {
    WowPatternSlot& slot = adapter->WowPatterns[index];
    // This has to look at Valid before the slot is rewritten below; afterwards a new filter and a
    // replaced one look the same.
    if (slot.Valid == 0) adapter->WowPatternCount++;
    slot = WowPatternSlot{};
    slot.Valid = 1;
    slot.Type = type;
    slot.PatternId = id;
    // The caller gives 4 bytes for IPv4 and 16 for IPv6; with IPv4 the rest of each address field
    // stays as the reset left it.
    std::memcpy(slot.SourceAddress, source, addressBytes);
    std::memcpy(slot.DestinationAddress, destination, addressBytes);
    slot.SourcePort = sourcePort;
    slot.DestinationPort = destinationPort;
}

// The bitmap kind bit is shared by all bitmap slots, so a remove has to ask this before it may
// clear the bit.
bool AnyBitmapLeft(const AdapterContext* adapter) {
    for (const WowPatternSlot& slot : adapter->WowPatterns) {
        if (slot.Valid != 0 && slot.Type == WOW_TYPE_BITMAP) return true;
    }
    return false;
}

void TraceOffloads(const AdapterContext* adapter) {
    // Only kinds and ids: the rekey slot holds key material.
    for (uint32_t i = 0; i < WOW_PROTOCOL_SLOTS; ++i) {
        const ProtocolOffloadSlot& slot = adapter->WowProtocols[i];
        if (slot.Valid == 0) continue;
        DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "offload slot %u: kind %u, id %u", i, slot.Type,
                 slot.OffloadId);
    }
}

void WipeOffloadSlot(ProtocolOffloadSlot* slot) {
    // The slot may hold rekey keys, so its bytes are wiped before the default state is put back.
    KeyMaterialWipe(slot, sizeof(*slot));
    *slot = ProtocolOffloadSlot{};
}

// On these boards the driver itself turns the LED off before a sleep and sets it up again after
// the wake.
bool OlderLedChip(const AdapterContext* adapter) {
    return ZqCmdIsFirstGenerationChip(adapter->PciDeviceId) && adapter->Registry.OemLedMode == 1;
}

// What an add of wake patterns or protocol offloads may change, kept so
// that an add refused part way puts it all back: the OS never removes what
// it was told was not added. The offload slots hold key material: the copy
// is wiped when it goes.
class WowSnapshot {
  public:
    // The copies are sized by the snapshot's own arrays, which therefore must have the same
    // dimensions as the adapter's tables.
    explicit WowSnapshot(AdapterContext* adapter) : adapter_(adapter) {
        std::memcpy(patterns_, adapter->WowPatterns, sizeof(patterns_));
        std::memcpy(protocols_, adapter->WowProtocols, sizeof(protocols_));
        patternCount_ = adapter->WowPatternCount;
        patternKinds_ = adapter->WowPatternKinds;
        magicId_ = adapter->WowMagicPatternId;
        offloadCount_ = adapter->WowOffloadCount;
        wakeFunctions_ = adapter->Registry.WakeUpFuncEnable;
    }
    // Runs on success as well as on refusal, so the copied keys do not outlive the add. The
    // pattern copy holds no keys and is left as it is.
    ~WowSnapshot() { KeyMaterialWipe(protocols_, sizeof(protocols_)); }
    // A copied snapshot would put the key material in a second place.
    WowSnapshot(const WowSnapshot&) = delete;
    WowSnapshot& operator=(const WowSnapshot&) = delete;

    // The add's status; on a refusal, everything as it was before the add.
    NTSTATUS Keep(NTSTATUS status) {
        if (status == STATUS_SUCCESS) return status;
        std::memcpy(adapter_->WowPatterns, patterns_, sizeof(patterns_));
        KeyMaterialWipe(adapter_->WowProtocols, sizeof(adapter_->WowProtocols));
        std::memcpy(adapter_->WowProtocols, protocols_, sizeof(protocols_));
        // Counts, kind bits and ids go back together with the slots; a count left too high would
        // make later adds report a full list while slots are free.
        adapter_->WowPatternCount = patternCount_;
        adapter_->WowPatternKinds = patternKinds_;
        adapter_->WowMagicPatternId = magicId_;
        adapter_->WowOffloadCount = offloadCount_;
        adapter_->Registry.WakeUpFuncEnable = wakeFunctions_;
        return status;
    }

  private:
    AdapterContext* adapter_;
    // Anything further that an add may change needs a copy here and a line in Keep, or a refused
    // add would leave it changed.
    WowPatternSlot patterns_[WOW_PATTERN_SLOTS];
    ProtocolOffloadSlot protocols_[WOW_PROTOCOL_SLOTS];
    uint8_t patternCount_;
    uint32_t patternKinds_;
    uint32_t magicId_;
    uint8_t offloadCount_;
    uint32_t wakeFunctions_;
};

NTSTATUS SetWolPatternSteps(AdapterContext* adapter, const WdiAddWolPatternParameters* request);
NTSTATUS SetOffloadProtocolSteps(AdapterContext* adapter,
                                 const os::wdi::WdiAddPmOffloadParameters* parameters);

}  // namespace

// Runs the steps directly on the adapter's tables and lets Keep undo them. If an add brings three
// bitmap patterns and two slots are free, the first two are stored, the third is refused, and all
// are gone again when the error is returned.
NTSTATUS NdisWdiSetWolPattern(AdapterContext* adapter, void*,
                              const WdiAddWolPatternParameters* request) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Must be taken after the null check, since the constructor reads the adapter, and before the
    // first step changes anything.
    WowSnapshot before(adapter);
    return before.Keep(SetWolPatternSteps(adapter, request));
}

NTSTATUS NdisWdiSetOffloadProtocol(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                   const os::wdi::WdiAddPmOffloadParameters* parameters) {
    // The port itself is not used further; the lookup only turns away a request that leads to no
    // port.
    if (adapter == nullptr || NdisWdiGetMpPortPtr(adapter, request) == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    WowSnapshot before(adapter);
    return before.Keep(SetOffloadProtocolSteps(adapter, parameters));
}

namespace {

// The patterns of one add, slot by slot; a refusal part way is undone by
// the caller.
NTSTATUS SetWolPatternSteps(AdapterContext* adapter, const WdiAddWolPatternParameters* request) {
    if (adapter->WowPatternCount >= WOW_PATTERN_SLOTS) return STATUS_PM_WOL_PATTERN_LIST_FULL;
    if (request == nullptr) return STATUS_WDI_INVALID_DATA;
    const uint32_t flags = request->Presence;
    // This one switch covers bitmap, TCP SYN and EAPOL patterns; magic packets have a switch of
    // their own.
    const bool patternsAllowed = adapter->Registry.DisableWakeOnPattern == 0;

    // Every bitmap entry is checked before anything is stored.
    if (BitmapsWanted(adapter, request)) {
        for (uint32_t i = 0; i < request->BitmapPatterns.Count; ++i) {
            const NTSTATUS status = CheckBitmap(Bitmaps(request)[i]);
            if (status != STATUS_SUCCESS) {
                DBGPRINT(DBG_WDI, DBG_LVL_WARN, "wake pattern %u refused: 0x%08x",
                         Bitmaps(request)[i].PatternId, static_cast<uint32_t>(status));
                return status;
            }
        }
    }

    // A kind that the capabilities or the registry rule out is passed over without an error, here
    // and below, so an add can succeed without storing anything.
    if ((flags & os::wdi::WDI_WOL_MAGIC_PRESENT) != 0 && Capable(adapter, kCapMagic) &&
        adapter->Registry.DisableWakeOnMagic == 0) {
        uint32_t index = 0;
        const NTSTATUS status = TakeSlot(adapter, WOW_TYPE_MAGIC, request->MagicPacketId, &index);
        if (status != STATUS_SUCCESS) return status;
        adapter->WowPatternKinds |= WOW_KIND_MAGIC;
        adapter->WowMagicPatternId = request->MagicPacketId;
    }
    if (BitmapsWanted(adapter, request)) {
        // The index i counts the request's entries and not the slots: skipped entries take none,
        // and TakeSlot decides where the others go.
        for (uint32_t i = 0; i < request->BitmapPatterns.Count; ++i) {
            const WdiWolBitmapPattern& p = Bitmaps(request)[i];
            if (!BitmapComplete(p)) continue;
            uint32_t index = 0;
            const NTSTATUS status = TakeSlot(adapter, WOW_TYPE_BITMAP, p.PatternId, &index);
            if (status != STATUS_SUCCESS) return status;
            WowPatternSlot& slot = adapter->WowPatterns[index];
            // No length test is needed here, because CheckBitmap has already held every complete
            // entry to WOW_PATTERN_MAX and WOW_MASK_MAX.
            std::memcpy(slot.Pattern, p.Pattern.Elements, p.Pattern.Count);
            slot.PatternLength = p.Pattern.Count;
            std::memcpy(slot.Mask, p.Mask.Elements, p.Mask.Count);
            slot.MaskLength = p.Mask.Count;
            adapter->WowPatternKinds |= WOW_KIND_BITMAP;
            DBGPRINT(DBG_WDI, DBG_LVL_TRACE, "bitmap pattern %u: %u bytes, mask %u, slot %u",
                     p.PatternId, slot.PatternLength, slot.MaskLength, index);
        }
    }
    if ((flags & os::wdi::WDI_WOL_IPV4_SYN_PRESENT) != 0 && request->TcpSynV4.Elements != nullptr &&
        Capable(adapter, kCapIpv4Syn) && patternsAllowed) {
        const auto* list = static_cast<const os::wdi::WdiWolTcpSynV4*>(request->TcpSynV4.Elements);
        for (uint32_t i = 0; i < request->TcpSynV4.Count; ++i) {
            // This kind has one fixed slot, so a new filter replaces the stored one and the
            // pattern count stays as it was.
            StoreSyn(adapter, WOW_IPV4_SYN_SLOT, WOW_TYPE_IPV4_SYN, list[i].PatternId,
                     list[i].Source, list[i].Destination, 4, list[i].SourcePort,
                     list[i].DestinationPort);
            adapter->WowPatternKinds |= WOW_KIND_IPV4_SYN;
        }
    }
    if ((flags & os::wdi::WDI_WOL_IPV6_SYN_PRESENT) != 0 && request->TcpSynV6.Elements != nullptr &&
        Capable(adapter, kCapIpv6Syn) && patternsAllowed) {
        const auto* list = static_cast<const os::wdi::WdiWolTcpSynV6*>(request->TcpSynV6.Elements);
        for (uint32_t i = 0; i < request->TcpSynV6.Count; ++i) {
            // As for IPv4, but with 16 address bytes and a slot of its own, so the two kinds never
            // displace each other.
            StoreSyn(adapter, WOW_IPV6_SYN_SLOT, WOW_TYPE_IPV6_SYN, list[i].PatternId,
                     list[i].Source, list[i].Destination, 16, list[i].SourcePort,
                     list[i].DestinationPort);
            adapter->WowPatternKinds |= WOW_KIND_IPV6_SYN;
        }
    }
    if ((flags & os::wdi::WDI_WOL_EAPOL_PRESENT) != 0 && Capable(adapter, kCapEapol) &&
        patternsAllowed) {
        // The request brings only an id for this kind: the slot records it so that a later remove
        // can find it.
        uint32_t index = 0;
        const NTSTATUS status = TakeSlot(adapter, WOW_TYPE_EAPOL, request->EapolId, &index);
        if (status != STATUS_SUCCESS) return status;
        adapter->WowPatternKinds |= WOW_KIND_EAPOL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Finds the first used slot with the id and makes the firmware call that fits its type. The slot
// and the count change only after that call succeeded, so a pattern whose removal failed can still
// be found and removed again.
NTSTATUS NdisWdiRemoveWolPattern(AdapterContext* adapter, void*, const uint32_t* patternId) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (patternId == nullptr) return STATUS_WDI_INVALID_DATA;
    // The slot count is one past the last index, so it stands for "not found".
    uint32_t index = WOW_PATTERN_SLOTS;
    for (uint32_t i = 0; i < WOW_PATTERN_SLOTS; ++i) {
        const WowPatternSlot& slot = adapter->WowPatterns[i];
        if (slot.Valid != 0 && slot.PatternId == *patternId) {
            index = i;
            break;
        }
    }
    if (index == WOW_PATTERN_SLOTS) return STATUS_UNSUCCESSFUL;
    // A copy, so that the type and the filter values used below do not depend on what the firmware
    // calls do to the table.
    const WowPatternSlot slot = adapter->WowPatterns[index];
    NTSTATUS status = STATUS_SUCCESS;
    switch (slot.Type) {
        case WOW_TYPE_BITMAP:
            // The bitmap kind bit is not touched here; it is settled after the switch, when it is
            // known whether other bitmaps remain.
            status = WowRemoveAllPatterns(adapter, index);
            break;
        case WOW_TYPE_IPV4_SYN:
        case WOW_TYPE_IPV6_SYN: {
            const bool ipv6 = slot.Type == WOW_TYPE_IPV6_SYN;
            adapter->WowPatternKinds &= ~(ipv6 ? WOW_KIND_IPV6_SYN : WOW_KIND_IPV4_SYN);
            // The call needs the filter's addresses and ports, which is one reason why the slot is
            // cleared only afterwards.
            status =
                WowHwPatternConfig(adapter, 0, ipv6 ? 1 : 0, slot.SourceAddress,
                                   slot.DestinationAddress, slot.SourcePort, slot.DestinationPort);
            break;
        }
        case WOW_TYPE_MAGIC:
            status = WowMagicPktConfig(adapter, 0);
            // After a failure the kind bit and the id stay, matching the slot that is kept as
            // well.
            if (status == STATUS_SUCCESS) {
                adapter->WowPatternKinds &= ~WOW_KIND_MAGIC;
                adapter->WowMagicPatternId = 0;
            }
            break;
        case WOW_TYPE_EAPOL:
            // Never programmed into the firmware: the slot only has to go.
            adapter->WowPatternKinds &= ~WOW_KIND_EAPOL;
            break;
        default:
            return STATUS_WDI_INVALID_DATA;
    }
    if (status != STATUS_SUCCESS) return status;
    adapter->WowPatterns[index] = WowPatternSlot{};
    // A count that is already 0 stays 0 instead of wrapping round.
    if (adapter->WowPatternCount != 0) adapter->WowPatternCount--;
    // The bitmap trigger stays while another bitmap pattern is stored.
    if (AnyBitmapLeft(adapter)) {
        adapter->WowPatternKinds |= WOW_KIND_BITMAP;
    } else {
        adapter->WowPatternKinds &= ~WOW_KIND_BITMAP;
    }
    return STATUS_SUCCESS;
}

namespace {

// The offloads of one add; a refusal part way is undone by the caller.
NTSTATUS SetOffloadProtocolSteps(AdapterContext* adapter,
                                 const os::wdi::WdiAddPmOffloadParameters* parameters) {
    if (parameters == nullptr) return STATUS_WDI_INVALID_DATA;
    if (adapter->WowOffloadCount >= WOW_PROTOCOL_SLOTS) return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
    const uint32_t flags = parameters->Presence;

    if ((flags & os::wdi::WDI_PM_GTK_PRESENT) != 0 && adapter->Registry.DisableGTKRekey == 0) {
        const os::wdi::WdiGtkRekeyOffload& gtk = parameters->Gtk;
        // Only one rekey offload can be stored. A second is refused rather than replacing the
        // first, so the OS has to remove the old one before it adds another.
        for (const ProtocolOffloadSlot& slot : adapter->WowProtocols) {
            if (slot.Valid != 0 && slot.Type == WOW_OFFLOAD_GTK) {
                DBGPRINT(DBG_WDI, DBG_LVL_WARN, "a second rekey offload refused");
                return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
            }
        }
        // The counts go straight into the key copies below, so an oversized key must be stopped
        // here; an empty or missing key is refused as well.
        if (gtk.Kck.Count == 0 || gtk.Kck.Count > WOW_KEY_MAX || gtk.Kek.Count == 0 ||
            gtk.Kek.Count > WOW_KEY_MAX || gtk.Kck.Elements == nullptr ||
            gtk.Kek.Elements == nullptr) {
            DBGPRINT(DBG_WDI, DBG_LVL_WARN, "rekey offload: key lengths %u and %u refused",
                     gtk.Kck.Count, gtk.Kek.Count);
            return STATUS_WDI_INVALID_LENGTH;
        }
        const uint32_t i = SearchFreeProtocolID(adapter);
        if (i >= WOW_PROTOCOL_SLOTS) return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        ProtocolOffloadSlot& slot = adapter->WowProtocols[i];
        // A full wipe rather than a plain reset, since this kind of slot carries keys.
        WipeOffloadSlot(&slot);
        slot.Valid = 1;
        slot.Type = WOW_OFFLOAD_GTK;
        slot.OffloadId = gtk.OffloadId;
        std::memcpy(slot.Kck, gtk.Kck.Elements, gtk.Kck.Count);
        std::memcpy(slot.Kek, gtk.Kek.Elements, gtk.Kek.Count);
        std::memcpy(slot.ReplayCounter, gtk.ReplayCounter, sizeof(slot.ReplayCounter));
        adapter->Registry.WakeUpFuncEnable |= kWakeFunctionGtk;
        adapter->WowOffloadCount++;
    }
    if ((flags & os::wdi::WDI_PM_ARP_PRESENT) != 0 && adapter->Registry.DisableARPOffload == 0) {
        // Tested again because the rekey offload of this same add may have taken the last slot.
        // The refusal then also undoes that rekey offload, through the caller's snapshot.
        if (adapter->WowOffloadCount >= WOW_PROTOCOL_SLOTS) {
            return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        }
        // Starts at the "none" value and is overwritten if an ARP offload is already stored.
        uint32_t i = WOW_PROTOCOL_SLOTS;
        for (uint32_t k = 0; k < WOW_PROTOCOL_SLOTS; ++k) {
            if (adapter->WowProtocols[k].Valid != 0 &&
                adapter->WowProtocols[k].Type == WOW_OFFLOAD_ARP) {
                i = k;
            }
        }
        // A stored ARP offload is overwritten in its own slot, and the count then stays the same;
        // otherwise a free slot is taken and counted.
        const bool replace = i < WOW_PROTOCOL_SLOTS;
        if (!replace) i = SearchFreeProtocolID(adapter);
        if (i >= WOW_PROTOCOL_SLOTS) return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        ProtocolOffloadSlot& slot = adapter->WowProtocols[i];
        slot = ProtocolOffloadSlot{};
        slot.Valid = 1;
        slot.Type = WOW_OFFLOAD_ARP;
        slot.OffloadId = parameters->Arp.OffloadId;
        // Remote address first, then host address: the remove passes the two entries on in this
        // same order.
        std::memcpy(slot.Ipv4[0], parameters->Arp.RemoteIpv4, 4);
        std::memcpy(slot.Ipv4[1], parameters->Arp.HostIpv4, 4);
        std::memcpy(slot.MacAddress, parameters->Arp.MacAddress, 6);
        adapter->Registry.WakeUpFuncEnable |= kWakeFunctionArp;
        if (!replace) adapter->WowOffloadCount++;
    }
    if ((flags & os::wdi::WDI_PM_NS_PRESENT) != 0) {
        if (adapter->WowOffloadCount >= WOW_PROTOCOL_SLOTS) {
            return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        }
        // Unlike ARP, a neighbour solicitation offload does not look for an earlier one: each add
        // takes a new slot, found again by its own id.
        const uint32_t i = SearchFreeProtocolID(adapter);
        if (i >= WOW_PROTOCOL_SLOTS) return STATUS_PM_PROTOCOL_OFFLOAD_LIST_FULL;
        ProtocolOffloadSlot& slot = adapter->WowProtocols[i];
        slot = ProtocolOffloadSlot{};
        slot.Valid = 1;
        slot.Type = WOW_OFFLOAD_NS;
        slot.OffloadId = parameters->Ns.OffloadId;
        const os::wdi::WdiNsOffload& ns = parameters->Ns;
        // Entry 0 is the remote address, 1 the solicited-node address, 2 and 3 the targets. The
        // remove relies on 0 and 1 being in these places.
        std::memcpy(slot.Ipv6[0], ns.RemoteIpv6, 16);
        std::memcpy(slot.Ipv6[1], ns.SolicitedNodeIpv6, 16);
        std::memcpy(slot.Ipv6[2], ns.TargetIpv6[0], 16);
        std::memcpy(slot.Ipv6[3], ns.TargetIpv6[1], 16);
        std::memcpy(slot.MacAddress, ns.MacAddress, 6);
        adapter->Registry.WakeUpFuncEnable |= kWakeFunctionNs;
        adapter->WowOffloadCount++;
    }
    TraceOffloads(adapter);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NdisWdiRemoveOffloadProtocol(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                      const uint32_t* offloadId) {
    // The null test comes first so that the lookup is made only with a valid adapter; both cases
    // then end in the same error.
    PortContext* port = adapter != nullptr ? NdisWdiGetMpPortPtr(adapter, request) : nullptr;
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (offloadId == nullptr) return STATUS_WDI_INVALID_DATA;
    for (ProtocolOffloadSlot& slot : adapter->WowProtocols) {
        if (slot.Valid == 0 || slot.OffloadId != *offloadId) continue;
        const uint8_t bss = GetPortBssIndex(adapter, port);
        static const uint8_t kNone[16] = {};
        // ARP and neighbour solicitation offloads are configured off with the addresses from the
        // slot, so this has to come before the wipe. For a rekey offload the wipe is the whole
        // removal.
        if (slot.Type == WOW_OFFLOAD_ARP) {
            WowARPOffloadConfig(adapter, 0, bss, slot.Ipv4[0], slot.Ipv4[1]);
        } else if (slot.Type == WOW_OFFLOAD_NS) {
            WowProtocolOffloadConfig(adapter, 0, bss, slot.Ipv6[0], slot.Ipv6[1], kNone);
        }
        WipeOffloadSlot(&slot);
        if (adapter->WowOffloadCount != 0) adapter->WowOffloadCount--;
        TraceOffloads(adapter);
        // Only the first match is removed; an id that matches no used slot ends in
        // STATUS_INVALID_PARAMETER below.
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS NdisWdiSetPowerState(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                              const os::wdi::WdiSetPowerStateParameters* parameters) {
    if (adapter == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
    PortContext* port = NdisWdiGetMpPortPtr(adapter, request);
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    const uint32_t length = request->Method.InputBufferLength;
    // Filled in even when the request is refused as too short: a length of 8 reports 16 as needed,
    // while a length of 40 reports 40.
    request->Method.BytesNeeded = std::max(kPowerRequestMinimum, length);
    if (length < kPowerRequestMinimum) return STATUS_WDI_INVALID_LENGTH;
    if (parameters == nullptr || parameters->PowerState < DEVICE_STATE_D0 ||
        parameters->PowerState > DEVICE_STATE_D3) {
        return STATUS_WDI_INVALID_DATA;
    }
    const uint32_t state = parameters->PowerState;
    // The wake settings are taken before the states are compared, so a request for the sleep state
    // the device is already in still updates them.
    if (state != DEVICE_STATE_D0) {
        if ((parameters->Presence & os::wdi::WDI_POWER_PM_PARAMETERS_PRESENT) != 0) {
            WoWLANSetPmParameters(adapter, parameters->PmParameters);
        } else {
            // A sleep without wake settings wakes for nothing: an arming
            // left from an earlier sleep does not carry over.
            adapter->WowArmed.store(0);
        }
    }
    // Nothing to switch: the registry, the LED and the hardware are left alone.
    if (state == adapter->DevicePowerState.load()) return STATUS_SUCCESS;

    NTSTATUS status = STATUS_SUCCESS;
    if (state == DEVICE_STATE_D0) {
        // On a wake the hardware goes first and the registry record follows the result: D0 if it
        // came up, D3 if it did not.
        const NTSTATUS hif = NdisCommonHifSetPowerbyPortWOWLan(port, DEVICE_STATE_D0);
        if (hif != STATUS_SUCCESS) {
            ClearAdapterFlagLocked(adapter, AF_POWER_RESUME, __func__);
            Ndis6CommonSetRegistryPowerState(adapter, DEVICE_STATE_D3);
        } else {
            Ndis6CommonSetRegistryPowerState(adapter, DEVICE_STATE_D0);
        }
        // The response is built even if the hardware did not wake, but the hardware's error then
        // takes the place of the response's status.
        status = WdiGeneratorSetPowerStateResponse(adapter, request);
        if (hif != STATUS_SUCCESS) status = hif;
        if (OlderLedChip(adapter)) {
            // LED control is set up again before the LED is given the radio's software state.
            ZqCmdLedCtrlInit(adapter, 1);
            ZqCmdLedCtrl(adapter, adapter->Radio.Software);
        }
    } else {
        Ndis6CommonSetRegistryPowerState(adapter, state);
        // The state values start at 1 for D0, so 4 is traced as D3.
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "device power state D%u", state - 1);
        // The LED command has to go out before the next call, while the device is still awake to
        // take it.
        if (OlderLedChip(adapter)) ZqCmdLedCtrl(adapter, 0);
        status = NdisCommonHifSetPowerbyPortWOWLan(port, state);
        // A sleep that failed brought the adapter back to D0: the record says so.
        if (status != STATUS_SUCCESS && adapter->DevicePowerState.load() == DEVICE_STATE_D0) {
            Ndis6CommonSetRegistryPowerState(adapter, DEVICE_STATE_D0);
        }
    }
    // The input counts as read only when the whole change succeeded.
    if (status == STATUS_SUCCESS) request->Method.BytesRead = length;
    return status;
}

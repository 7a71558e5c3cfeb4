/*
 * Collects the kinds of wake-up wanted and hands them, with the patterns, addresses and keys they
 * need, to the nicUniCmd calls that build the firmware's records. The magic-packet, bitmap and
 * TCP-connection routines note their kind as a bit in the adapter's WowPatternKinds, and
 * WowEnableVarna3x turns those bits into triggers and filters. They therefore have to run before
 * it; a bit changed later counts only from its next call. The ARP, neighbour-solicitation and
 * rekey offloads leave these bits alone and send records of their own. After a resume,
 * Varna3xWoWLANWakePacketCheck takes the wake reason from a frame's descriptor words.
 */
#include "driver/hal/common/hal_wow.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmeinfo_key.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/nic_uni_cmd_direct.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr NTSTATUS kInvalidLength = MakeStatus(0xC0010014);
constexpr NTSTATUS kInvalidData = MakeStatus(0xC0010015);
constexpr uint16_t kFilterBase = 8;
constexpr uint16_t kFilterIpv4 = 2;
constexpr uint16_t kFilterIpv6 = 4;
constexpr uint8_t kRekeyInstall = 2;
constexpr uint8_t kRekeyRemove = 1;
constexpr uint32_t kAuthRsna = 6;
constexpr uint32_t kAuthRsnaPsk = 7;

// Cipher bits the firmware's rekey record names a cipher by.
uint32_t CipherBits(uint32_t cipher) {
    switch (cipher) {
        case 1:
            return 2;
        case 5:
            return 4;
        case 2:
            return 8;
        case 4:
            return 16;
        default:
            DBGPRINT(DBG_MLME, DBG_LVL_WARN, "rekey offload: cipher %u taken as none", cipher);
            return 1;
    }
}

}  // namespace

bool HalWowWantedForSuspend(AdapterContext* adapter) {
    // The armed test gates both alternatives below: network-list offload does not count while
    // WowArmed is 0.
    if (adapter == nullptr || adapter->WowArmed.load() == 0) return false;
    PortContext* sta = GetConnectedStaPort(adapter);
    return (sta != nullptr && MlmeCntlPortConnected(sta)) || adapter->NloOn != 0;
}

NTSTATUS WowEnableVarna3x(AdapterContext* adapter, uint8_t enable) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const uint32_t kinds = adapter->WowPatternKinds;
    // Magic and bitmap kinds together, without NLO, give 0x18 | 0x01 | 0x40 = 0x59. The NLO
    // trigger follows the registry setting, not a bit of WowPatternKinds.
    uint8_t triggers = WOW_TRIGGER_ALWAYS;
    if ((kinds & WOW_KIND_MAGIC) != 0) triggers |= WOW_TRIGGER_MAGIC;
    if ((kinds & WOW_KIND_EXTRA_TRIGGER) != 0) triggers |= WOW_TRIGGER_EXTRA;
    if (adapter->Registry.NLOEnable != 0) triggers |= WOW_TRIGGER_NLO;
    if ((kinds & WOW_KIND_BITMAP) != 0) triggers |= WOW_TRIGGER_BITMAP;
    // The filter value starts at 8 and grows by 2 for IPv4 and 4 for IPv6, so both together give
    // 14. Each is added at most once, so the sums act as separate bits.
    uint16_t filters = kFilterBase;
    if ((kinds & WOW_KIND_IPV4_SYN) != 0) filters += kFilterIpv4;
    if ((kinds & WOW_KIND_IPV6_SYN) != 0) filters += kFilterIpv6;
    const NTSTATUS status =
        nicUniCmdSuspendWowCtrl(adapter->Ports[0], adapter, enable, triggers, filters);
    DBGPRINT(DBG_MLME, DBG_LVL_INFO, "wake on WLAN %s: triggers 0x%02x, filters %u: 0x%08x",
             enable != 0 ? "on" : "off", triggers, filters, static_cast<uint32_t>(status));
    return status;
}

NTSTATUS WowMagicPktConfigVarna3x(AdapterContext* adapter, uint8_t enable) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    if (enable != 0) {
        adapter->WowPatternKinds |= WOW_KIND_MAGIC;
    } else {
        adapter->WowPatternKinds &= ~WOW_KIND_MAGIC;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WowBitmapConfigVarna3x(AdapterContext* adapter, uint32_t patternIndex) {
    if (adapter == nullptr || patternIndex >= WOW_PATTERN_SLOTS) return STATUS_UNSUCCESSFUL;
    adapter->WowPatternKinds |= WOW_KIND_BITMAP;
    WowPatternSlot& slot = adapter->WowPatterns[patternIndex];
    uint32_t offset = 0;
    WoWLANVarna3xHwFilterOffset(adapter, patternIndex, &offset);
    uint8_t mask[WOW_MASK_MAX] = {};
    // Lengths are cut to the buffer sizes, so a slot naming a longer mask cannot overrun the local
    // copy. The slot itself keeps its full mask, since only the copy is trimmed below.
    const uint32_t maskLength = std::min(slot.MaskLength, WOW_MASK_MAX);
    std::memcpy(mask, slot.Mask, maskLength);
    // A firmware that filters on the first bytes only: the rest of the mask
    // is not given.
    if (adapter->Registry.SkipBmpPortChk != 0) {
        // The length sent stays the same: of a 16-byte mask, bytes 0 to 2 are kept and bytes 3 to
        // 15 go out as zero.
        for (uint32_t i = 3; i < maskLength; ++i) mask[i] = 0;
    }
    const uint32_t patternLength = std::min(slot.PatternLength, WOW_PATTERN_MAX);
    return nicUniCmdSuspendWowPattern(
        adapter->Ports[0], adapter, static_cast<uint8_t>(patternIndex), 1,
        static_cast<uint8_t>(offset), {mask, maskLength}, {slot.Pattern, patternLength});
}

NTSTATUS WowRemoveBitmapVarna3x(AdapterContext* adapter, uint32_t patternIndex) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    adapter->WowPatternKinds &= ~WOW_KIND_BITMAP;
    return nicUniCmdSuspendWowPattern(adapter->Ports[0], adapter,
                                      static_cast<uint8_t>(patternIndex), 0, 0, {}, {});
}

NTSTATUS WowIpConfigVarna3x(AdapterContext* adapter, uint8_t enable, uint8_t ipVersion,
                            const uint8_t* first, const uint8_t* second, uint16_t firstPort,
                            uint16_t secondPort) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Other IP versions are accepted without touching the kinds or sending anything.
    if (ipVersion > 1) return STATUS_SUCCESS;
    const uint32_t bit = ipVersion == 1 ? WOW_KIND_IPV6_SYN : WOW_KIND_IPV4_SYN;
    if (enable == 0) {
        adapter->WowPatternKinds &= ~bit;
        return STATUS_SUCCESS;
    }
    adapter->WowPatternKinds |= bit;
    const size_t n = ipVersion == 1 ? 16 : 4;
    // A null address goes out as zeros. Both buffers hold the longer IPv6 form, and n limits the
    // copy and the spans to 4 bytes for IPv4.
    uint8_t a[16] = {};
    uint8_t b[16] = {};
    if (first != nullptr) std::memcpy(a, first, n);
    if (second != nullptr) std::memcpy(b, second, n);
    return nicUniCmdSuspendWowClsFilter(adapter->Ports[0], adapter, enable, ipVersion, {a, n},
                                        {b, n}, firstPort, secondPort);
}

NTSTATUS WowARPOffloadConfigVarna3x(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                                    const uint8_t ipv4[4]) {
    // Unlike the TCP filter, the record is sent when disabling too, and a null address then
    // travels as four zero bytes.
    uint8_t address[4] = {};
    if (ipv4 != nullptr) std::memcpy(address, ipv4, 4);
    return nicUniCmdOffloadArp(adapter, bssIndex, enable, std::span<const uint8_t, 4>(address));
}

NTSTATUS WowNSOffloadConfigVarna3x(AdapterContext* adapter, uint8_t enable, uint8_t bssIndex,
                                   const void*, const uint8_t ipv6[16]) {
    uint8_t address[16] = {};
    if (ipv6 != nullptr) std::memcpy(address, ipv6, 16);
    return nicUniCmdOffloadNs(adapter, bssIndex, enable, std::span<const uint8_t, 16>(address));
}

NTSTATUS WowSecuritySettingVarna3x(AdapterContext* adapter, uint8_t install, PortContext* port,
                                   std::span<const uint8_t> kck, std::span<const uint8_t> kek,
                                   const uint8_t replayCounter[8]) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    // This must precede the copies below, which trust the key sizes to fit the fixed blocks.
    // Shorter keys are padded with zeros at the end.
    if (kck.size() > WOW_KEY_MAX || kek.size() > WOW_KEY_MAX) return kInvalidLength;
    if (MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1) == nullptr) return kInvalidData;
    const uint32_t algorithm = port->Cipher.AuthAlgorithm;
    const uint32_t version = algorithm == kAuthRsna || algorithm == kAuthRsnaPsk ? 2 : 1;
    const uint32_t pairwise = CipherBits(port->Cipher.UnicastCipher);
    // A port without a multicast cipher of its own (0) uses the unicast cipher for the group key
    // as well.
    const uint32_t group =
        CipherBits(port->Cipher.MulticastCipher != 0 ? port->Cipher.MulticastCipher
                                                     : port->Cipher.UnicastCipher);
    uint8_t kckBlock[WOW_KEY_MAX] = {};
    uint8_t kekBlock[WOW_KEY_MAX] = {};
    uint8_t counter[8] = {};
    std::copy(kck.begin(), kck.end(), kckBlock);
    std::copy(kek.begin(), kek.end(), kekBlock);
    // The firmware takes the counter most significant byte first.
    if (replayCounter != nullptr) std::reverse_copy(replayCounter, replayCounter + 8, counter);
    const NTSTATUS status = nicUniCmdOffloadGtkRekey(
        adapter, GetPortBssIndex(adapter, port), install != 0 ? kRekeyInstall : kRekeyRemove,
        version, pairwise, group, std::span<const uint8_t, 16>(kckBlock),
        std::span<const uint8_t, 16>(kekBlock), std::span<const uint8_t, 8>(counter));
    // The stack copies of the keys are wiped whether or not the command succeeded, so no return
    // may be placed between the copying and this point.
    KeyMaterialWipe(kckBlock, sizeof(kckBlock));
    KeyMaterialWipe(kekBlock, sizeof(kekBlock));
    return status;
}

bool Varna3xWoWLANWakePacketCheck(AdapterContext* adapter, uint32_t word6, uint32_t word7) {
    // Set by the OS's power request while frames arrive.
    if (adapter == nullptr || (std::atomic_ref<uint32_t>(adapter->WowWakeEventFlags).load() & 1) == 0) {
        return false;
    }
    // The values are passed by position. The second tests bits 24 to 28 of word 7, while the third
    // takes only bits 25 to 28 as a number: 0x01000000 gives true and 0, 0x06000000 gives true and
    // 3.
    return WoWLANRecordPacketWake(
        adapter, {(word7 & (1u << 23)) != 0, (word7 & (0x1Fu << 24)) != 0, (word7 >> 25) & 0xF,
                  (word6 & (1u << 4)) != 0, (word6 & (1u << 5)) != 0});
}

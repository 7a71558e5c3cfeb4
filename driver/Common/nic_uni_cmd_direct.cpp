/*
 * Builds fixed-size firmware requests in a zeroed heap block and sends them through the adapter's
 * first port. Each builder writes a single tagged element at byte 4, whose length runs to the end
 * of the payload; offload and suspend records also put the BSS index in byte 0. The clock and log
 * requests send from the helper that builds them, while the offload and suspend builders pass
 * their block to a public send function that also accepts a ready-made payload. No state is kept
 * between calls, so each request stands alone.
 */
#include "driver/Common/nic_uni_cmd_direct.h"

#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"

namespace {

constexpr uint32_t kDirectTag = os::PoolTag("54ZQ");
constexpr size_t kTlvAt = 4;
constexpr uint8_t kUniCmdPowerCtrl = 0x0F;
constexpr uint8_t kUniCmdWsysConfig = 0x0B;

// The tag sits in the low half and the length in the high half. The length counts this 4-byte word
// itself, so it equals the payload size minus the 4 bytes before the element: TlvWord(4, 8) gives
// 0x00080004 for a 12-byte payload.
uint32_t TlvWord(uint16_t tag, uint32_t length) { return (length << 16) | tag; }

// Allocates the zeroed payload, lets fill write it and sends it on port 0;
// the payload is freed after the send whatever its result.
template <typename Fill>
NTSTATUS SendDirect(AdapterContext* adapter, const char* name, uint8_t uniId, uint32_t length,
                    Fill&& fill) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t* block = nullptr;
    if (ALLOC_MEM(adapter, &block, length, kDirectTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no payload of %u bytes", name, length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The fill callbacks write only the fields they need, so gaps, padding and skipped options
    // depend on this clearing to go out as zero.
    std::memset(block, 0, length);
    ByteWriter out({block, length});
    fill(out);
    const NTSTATUS status =
        ZqCmdSendSetQueryUniCmdAdv(adapter->Ports[0], uniId, FW_CMD_SET, 0,
                                   FW_CMD_OPTION_NO_WAIT_16, {}, {block, length}, nullptr, 0,
                                   UNI_QUERY_TAG_NONE);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: unified 0x%02x, %u bytes: 0x%08x", name, uniId,
             length, static_cast<uint32_t>(status));
    FreeMemoryWithMetaData(block, length);
    return status;
}

// Offload and suspend records are built first and handed to their send step.
template <typename Fill>
NTSTATUS BuildAndSend(AdapterContext* adapter, const char* name, uint32_t length,
                      NTSTATUS (*send)(AdapterContext*, std::span<const uint8_t>), Fill&& fill) {
    // The adapter is needed both for the allocation and for the send, so it is checked before
    // either.
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t* block = nullptr;
    if (ALLOC_MEM(adapter, &block, length, kDirectTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: no payload of %u bytes", name, length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(block, 0, length);
    ByteWriter out({block, length});
    // The callback runs before this function returns, which is why callers can capture their
    // arguments by reference. It cannot report failure: whatever it has written when it returns is
    // sent.
    fill(out);
    const NTSTATUS status = send(adapter, {block, length});
    // The block is released as soon as the send step returns, so a send function passed in here
    // must not keep the span.
    FreeMemoryWithMetaData(block, length);
    return status;
}

NTSTATUS SendOn(AdapterContext* adapter, const char* name, uint8_t uniId,
                std::span<const uint8_t> payload) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Only the size is traced, because a rekey payload passing through here holds key material.
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: %zu bytes", name, payload.size());
    const NTSTATUS status =
        ZqCmdSendSetQueryUniCmdAdv(adapter->Ports[0], uniId, FW_CMD_SET, 0,
                                   FW_CMD_OPTION_NO_WAIT_16, {}, payload, nullptr, 0,
                                   UNI_QUERY_TAG_NONE);
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: 0x%08x", name, static_cast<uint32_t>(status));
    return status;
}

}  // namespace

NTSTATUS nicUniCmdBandGapClockReq(AdapterContext* adapter, uint8_t on) {
    return SendDirect(adapter, __func__, kUniCmdPowerCtrl, 12, [on](ByteWriter& u) {
        u.U32(kTlvAt, TlvWord(4, 8));
        u.U8(8, on);
    });
}

NTSTATUS nicUniCmdFwLogUpdateRead(AdapterContext* adapter, uint8_t region, uint32_t readPointer) {
    // The range check also protects the layout: region 0 would put the pointer at byte 4, over the
    // element word, and region 5 at byte 24, over the region mask.
    if (region < 1 || region > 4) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: log region %u unknown", __func__, region);
        return STATUS_UNSUCCESSFUL;
    }
    return SendDirect(adapter, __func__, kUniCmdWsysConfig, 28, [=](ByteWriter& u) {
        u.U32(kTlvAt, TlvWord(5, 24));
        // Each region has its own 4-byte slot from byte 8, and the word at 24 marks which slot is
        // filled. Region 3 writes its pointer at byte 16 and sets the mask to 0x08.
        u.U32(8 + 4 * (region - 1), readPointer);
        u.U32(24, 1u << region);
    });
}

NTSTATUS nicUniCmdOffloadSend(AdapterContext* adapter, std::span<const uint8_t> payload) {
    return SendOn(adapter, __func__, UNI_CMD_OFFLOAD, payload);
}

NTSTATUS nicUniCmdSuspendSend(AdapterContext* adapter, std::span<const uint8_t> payload) {
    return SendOn(adapter, __func__, UNI_CMD_SUSPEND, payload);
}

NTSTATUS nicUniCmdOffloadArp(AdapterContext* adapter, uint8_t bssIndex, uint8_t enable,
                             std::span<const uint8_t, 4> ipv4) {
    return BuildAndSend(adapter, __func__, 20, nicUniCmdOffloadSend, [&](ByteWriter& u) {
        u.U8(0, bssIndex);
        u.U32(kTlvAt, TlvWord(0, 16));
        // Disabling still sends the full-size record, with the BSS index and element word set and
        // the rest zero.
        if (enable == 0) return;
        u.U8(8, 1);
        u.U8(9, 1);
        u.Bytes(12, ipv4);
    });
}

NTSTATUS nicUniCmdOffloadNs(AdapterContext* adapter, uint8_t bssIndex, uint8_t enable,
                            std::span<const uint8_t, 16> ipv6) {
    return BuildAndSend(adapter, __func__, 28, nicUniCmdOffloadSend, [&](ByteWriter& u) {
        u.U8(0, bssIndex);
        u.U32(kTlvAt, TlvWord(1, 24));
        if (enable == 0) return;
        u.U8(8, 1);
        u.U8(9, 1);
        // The address fills bytes 12 to 27, exactly to the end of the 28-byte payload.
        u.Bytes(12, ipv6);
    });
}

NTSTATUS nicUniCmdOffloadGtkRekey(AdapterContext* adapter, uint8_t bssIndex, uint8_t mode,
                                  uint32_t p1, uint32_t p2, uint32_t p3,
                                  std::span<const uint8_t, 16> firstKey,
                                  std::span<const uint8_t, 16> secondKey,
                                  std::span<const uint8_t, 8> replayCounter) {
    // The parameters and the mode are traced; the key blocks and the replay
    // counter never are.
    DBGPRINT(DBG_FWCMD, DBG_LVL_TRACE, "%s: BSS %u mode %u parameters %u %u %u", __func__,
             bssIndex, mode, p1, p2, p3);
    return BuildAndSend(adapter, __func__, 76, nicUniCmdOffloadSend, [&](ByteWriter& u) {
        u.U8(0, bssIndex);
        u.U32(kTlvAt, TlvWord(2, 72));
        u.U8(48, mode);
        // Other modes send only the BSS index and the mode; the parameters, keys and counter stay
        // zero even if the caller supplied them.
        if (mode != 2) return;
        u.U32(52, p1);
        u.U32(56, p2);
        u.U32(60, p3);
        // The key blocks lie in the reverse of the argument order: secondKey takes bytes 8 to 23,
        // firstKey 24 to 39, and the replay counter 40 to 47, just ahead of the mode.
        u.Bytes(24, firstKey);
        u.Bytes(8, secondKey);
        u.Bytes(40, replayCounter);
    });
}

NTSTATUS nicUniCmdSuspendWowCtrl(PortContext* port, AdapterContext* adapter, uint8_t enable,
                                 uint8_t wakeFlags, uint16_t value) {
    // Checked here as well as in BuildAndSend, because the BSS lookup uses the adapter first.
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    const uint8_t bssIndex = GetPortBssIndex(adapter, port);
    return BuildAndSend(adapter, __func__, 18, nicUniCmdSuspendSend, [&](ByteWriter& u) {
        u.U8(0, bssIndex);
        u.U32(kTlvAt, TlvWord(1, 14));
        // Byte 8 is 4 to disable and 3 to enable; wakeFlags and value are ignored when disabling.
        if (enable == 0) {
            u.U8(8, 4);
            return;
        }
        u.U8(8, 3);
        u.U8(9, wakeFlags);
        u.U8(10, 2);
        u.U16(12, value);
    });
}

NTSTATUS nicUniCmdSuspendWowPattern(PortContext* port, AdapterContext* adapter,
                                    uint8_t patternIndex, uint8_t add, uint8_t offset,
                                    std::span<const uint8_t> mask,
                                    std::span<const uint8_t> pattern) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // The record has room for a 16-byte mask and a 128-byte pattern; a cut
    // pattern would wake the host on frames it never asked for.
    if (mask.size() > UNI_WOW_MASK_MAX || pattern.size() > UNI_WOW_PATTERN_MAX) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_ERROR, "%s: mask %zu, pattern %zu bytes refused", __func__,
                 mask.size(), pattern.size());
        return STATUS_INVALID_PARAMETER;
    }
    const uint8_t bssIndex = GetPortBssIndex(adapter, port);
    return BuildAndSend(adapter, __func__, 162, nicUniCmdSuspendSend, [&](ByteWriter& u) {
        u.U8(0, bssIndex);
        u.U32(kTlvAt, TlvWord(4, 158));
        u.U8(8, 15);
        u.U8(9, patternIndex);
        u.U8(10, add);
        // The 128-byte limit above keeps this cast lossless. The mask has no length field; a
        // shorter one is followed by zeros.
        u.U8(11, static_cast<uint8_t>(pattern.size()));
        u.U8(12, offset);
        u.Bytes(13, mask);
        u.Bytes(29, pattern);
    });
}

NTSTATUS nicUniCmdSuspendWowClsFilter(PortContext* port, AdapterContext* adapter, uint8_t enable,
                                      uint8_t ipVersion, std::span<const uint8_t> address,
                                      std::span<const uint8_t> mask, uint32_t firstPort,
                                      uint32_t secondPort) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    // Zero stands for an unknown version: the record is still sent with its enable and port
    // fields, but without the address type, address or mask.
    const size_t addressBytes = ipVersion == 0 ? 4 : ipVersion == 1 ? 16 : 0;
    // Must precede the first(addressBytes) calls below, which require spans at least that long.
    // Longer spans are accepted and cut to 4 or 16 bytes.
    if (addressBytes != 0 && (address.size() < addressBytes || mask.size() < addressBytes)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (addressBytes == 0) {
        DBGPRINT(DBG_FWCMD, DBG_LVL_WARN, "%s: IP version %u unknown", __func__, ipVersion);
    }
    const uint8_t bssIndex = GetPortBssIndex(adapter, port);
    return BuildAndSend(adapter, __func__, 252, nicUniCmdSuspendSend, [&](ByteWriter& u) {
        u.U8(0, bssIndex);
        u.U32(kTlvAt, TlvWord(5, 248));
        u.U8(9, enable);
        u.U16(10, 0x010F);
        u.U8(12, enable != 0 ? 1 : 0);
        u.U32(24, firstPort);
        u.U32(28, secondPort);
        if (addressBytes == 0) return;
        u.U8(8, ipVersion == 0 ? 4 : 5);
        // Address and mask each have a 16-byte slot, at 32 and 48; an IPv4 entry uses the first 4
        // bytes and leaves 12 zero.
        u.Bytes(32, address.first(addressBytes));
        u.Bytes(48, mask.first(addressBytes));
    });
}

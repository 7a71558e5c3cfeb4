/*
 * Carries the firmware's capability reports into the adapter. They come as one fixed block read by
 * offset, or as a list of tagged elements, legacy or unified; both lists end in the same dispatch,
 * which looks the tag up in one table and runs its handler on the bare element data. The block and
 * the handlers write the same adapter fields for MAC address and factory calibration, so the
 * report processed last decides them. Lengths are checked before anything from a block or element
 * is stored.
 */
#include "driver/Common/nic_capability.h"

#include <atomic>
#include <cstring>

#include "driver/Common/bytes.h"
#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/recv.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "os/kernel/clock.h"

namespace {

constexpr size_t kMacAt = 8;
constexpr size_t kSingleBandAt = 6;
constexpr size_t kFactoryCalAt = 60;
constexpr size_t kTlvListAt = 4;
// Two 32-bit words, tag and length, stand before the data of a legacy element.
constexpr size_t kTlvHead = 8;

// Rejects a group address (lowest bit of the first byte set) and the all-zero address. The span
// must not be empty, as the first byte is read at once.
bool UsableMac(std::span<const uint8_t> mac) {
    if ((mac[0] & 0x01) != 0) return false;
    for (uint8_t b : mac) {
        if (b != 0) return true;
    }
    return false;
}

// Permanent and current address change together, so a different current address set earlier is
// replaced.
void SetMac(AdapterContext* adapter, const uint8_t (&mac)[6]) {
    std::memcpy(adapter->PermanentAddress, mac, 6);
    std::memcpy(adapter->CurrentAddress, mac, 6);
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "MAC address %02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1],
             mac[2], mac[3], mac[4], mac[5]);
}

// The tags have gaps, so rows are searched by value and not indexed; a new element needs a handler
// and a row here.
constexpr ChipCapTagRow kChipCapTagTable[] = {
    {0x00, nicCfgChipCapTag0},        {0x01, nicCfgChipCapTag1},
    {0x02, nicCfgChipCapTag2},        {0x03, nicCfgChipCapTag3},
    {0x07, nicCmdEventMACAddrFromFW}, {0x08, nicCfgChipCapPhyCap},
    {0x18, nicCfgChipCap6GCap},       {0x1E, nicCfgChipCapFactoryCalCap},
};

}  // namespace

std::span<const ChipCapTagRow> ChipCapTagTable() { return kChipCapTagTable; }

void ProcessNicCapabilityEvent(AdapterContext* adapter, std::span<const uint8_t> payload) {
    if (adapter == nullptr) return;
    ByteReader r(payload);
    // This one check covers the fixed offsets below, including the six address bytes from 8 to 13
    // and the calibration byte at 60.
    if (!r.Has(0, NIC_CAP_BLOCK_MIN)) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "capability block of %zu bytes dropped", payload.size());
        return;
    }
    DBGPRINT(DBG_INIT, DBG_LVL_INFO, "firmware capability versions %u %u %u", r.U16(0), r.U16(2),
             r.U16(4));
    adapter->SingleBand = r.U8(kSingleBandAt);
    uint8_t mac[6];
    std::memcpy(mac, payload.data() + kMacAt, 6);
    if (!UsableMac(mac)) {
        int64_t frequency = 0;
        const uint64_t counter = static_cast<uint64_t>(os::Clock::PerformanceCounter(&frequency));
        // Unicast and locally administered: a made-up address can never
        // collide with one a vendor assigned.
        const uint8_t x = static_cast<uint8_t>(((counter ^ (counter >> 32)) & 0xFC) | 0x02);
        const uint8_t fallback[6] = {x, 0x7C, 0x19, 0x33, 0x44, 0x55};
        std::memcpy(mac, fallback, 6);
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "firmware MAC address unusable: a fallback is taken");
    }
    SetMac(adapter, mac);
    // The start-up command's answer brings this block while the start-up
    // configuration already reads the byte.
    std::atomic_ref<uint8_t>(adapter->FactoryCalCap).store(r.U8(kFactoryCalAt));
}

void ProcessNicCapabilityTlvEvent(AdapterContext* adapter, std::span<const uint8_t> payload) {
    if (adapter == nullptr) return;
    ByteReader r(payload);
    const uint16_t count = r.U16(0);
    if (!r.Ok()) return;
    size_t at = kTlvListAt;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t tag = r.U32(at);
        const uint32_t length = r.U32(at + 4);
        // Header and data must both fit. Elements before the bad one have already been applied and
        // stay so.
        if (!r.Ok() || !r.Has(at + kTlvHead, length)) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "capability element %u runs past the event", i);
            return;
        }
        nicUniEventCapabilityDispatch(adapter, tag, r.Bytes(at + kTlvHead, length));
        // Elements follow each other without padding: 6 data bytes in the element at offset 4 put
        // the next one at 4 + 8 + 6 = 18.
        at += kTlvHead + length;
    }
}

bool nicUniEventCapabilityDispatch(AdapterContext* adapter, uint32_t tag,
                                   std::span<const uint8_t> data) {
    for (const ChipCapTagRow& row : kChipCapTagTable) {
        if (row.Tag != tag) continue;
        row.Handler(adapter, data);
        return true;
    }
    // An unlisted tag is not an error, so unknown elements pass without stopping the list.
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "capability element 0x%x skipped", tag);
    return false;
}

void nicUniCmdEventQueryNicCapabilityV2(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (event.size() <= sizeof(UniEventHeader)) {
        DBGPRINT(DBG_INIT, DBG_LVL_WARN, "capability answer without elements");
        return;
    }
    // An element arrives with its header, which is cut off so the handlers see the same data as on
    // the legacy path.
    nicUniEventForEachTlv(event, [&](uint16_t tag, std::span<const uint8_t> tlv) {
        nicUniEventCapabilityDispatch(adapter, tag, tlv.subspan(sizeof(UniTlv)));
    });
}

void nicCfgChipCapTag0(AdapterContext*, std::span<const uint8_t> data) {
    ByteReader r(data);
    const uint32_t a = r.U32(0), b = r.U32(4), c = r.U32(8), d = r.U32(12);
    // The check follows the reads because the reader remembers a failed one.
    if (r.Ok()) DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "capability 0: %x %x %x %x", a, b, c, d);
}

void nicCfgChipCapTag1(AdapterContext*, std::span<const uint8_t> data) {
    ByteReader r(data);
    const uint32_t a = r.U32(0), b = r.U32(4);
    if (r.Ok()) DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "capability 1: %x %x", a, b);
}

void nicCfgChipCapTag2(AdapterContext*, std::span<const uint8_t> data) {
    ByteReader r(data);
    const uint32_t a = r.U32(0);
    if (r.Ok()) DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "capability 2: %x", a);
}

// Its presence alone switches DomainCmdForm2 on; the two values are only logged, but all five
// bytes must be there first.
void nicCfgChipCapTag3(AdapterContext* adapter, std::span<const uint8_t> data) {
    ByteReader r(data);
    const uint32_t value = r.U32(0);
    const uint8_t extra = r.U8(4);
    if (!r.Ok()) return;
    adapter->DomainCmdForm2 = 1;
    DBGPRINT(DBG_INIT, DBG_LVL_TRACE, "capability 3: %x %u", value, extra);
}

void nicCmdEventMACAddrFromFW(AdapterContext* adapter, std::span<const uint8_t> data) {
    if (data.size() < 6) return;
    uint8_t mac[6];
    std::memcpy(mac, data.data(), 6);
    SetMac(adapter, mac);
}

// All fields are read before the first store, so data shorter than 13 bytes changes nothing.
void nicCfgChipCapPhyCap(AdapterContext* adapter, std::span<const uint8_t> data) {
    ByteReader r(data);
    const uint8_t streams = r.U8(4);
    const uint8_t vhtA = r.U8(6);
    const uint8_t vhtB = r.U8(7);
    const uint8_t tx = r.U8(10);
    const uint8_t phy = r.U8(12);
    if (!r.Ok()) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "PHY capability of %zu bytes dropped", data.size());
        return;
    }
    adapter->VhtFeatureA = vhtA;
    adapter->VhtFeatureB = vhtB;
    DBGPRINT(DBG_INIT, streams > 2 ? DBG_LVL_ERROR : DBG_LVL_TRACE,
             "PHY capability: %u streams, transmit features 0x%02x", streams, tx);
    // The low four bits of the stream count fill both halves of the low byte: with 2 streams,
    // 0x1233 becomes 0x1222, the high byte kept.
    const uint16_t nibble = streams & 0x0F;
    adapter->StreamConfig =
        static_cast<uint16_t>((adapter->StreamConfig & ~0xFFu) | (nibble << 4) | nibble);
    adapter->TxFeature = tx;
    adapter->PhyFeature = phy;
}

void nicCfgChipCap6GCap(AdapterContext* adapter, std::span<const uint8_t> data) {
    if (data.empty()) return;
    adapter->FwCap6Ghz = data[0];
}

// Stored atomically for the same reason as in the capability block, which writes the same byte.
void nicCfgChipCapFactoryCalCap(AdapterContext* adapter, std::span<const uint8_t> data) {
    if (data.empty()) return;
    std::atomic_ref<uint8_t>(adapter->FactoryCalCap).store(data[0]);
}

void RecvNicCapabilityEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (event.size() < sizeof(LegacyEventHeader)) return;
    ProcessNicCapabilityEvent(adapter, event.subspan(sizeof(LegacyEventHeader)));
}

void RecvNicCapabilityTlvEvent(AdapterContext* adapter, std::span<const uint8_t> event) {
    if (event.size() < sizeof(LegacyEventHeader)) return;
    ProcessNicCapabilityTlvEvent(adapter, event.subspan(sizeof(LegacyEventHeader)));
}

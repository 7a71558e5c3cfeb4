#include "driver/hal/common/hal_rx.h"

#include <atomic>
#include <bit>
#include <algorithm>
#include <cstring>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/mlme/mlmeinfo_pwr.h"
#include "driver/Common/ap/ap_recv.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/bytes.h"
#include "driver/Common/diagcapture.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/mlme/mlmesync_mactab_rx.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_run.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"

const RxdLayout kRxdLayoutVarna2x{2, 24, 11, {16, 8, 8, 16, 72}, 14, 0x3, 13, 2, 16, 1,
                                  16, 1,  27, 8, 1, 24};
const RxdLayout kRxdLayoutVarna3x{3, 32, 16, {16, 16, 16, 16, 96}, 13, 0x7, 7, 4, 3, 2,
                                  16, 3,  24, 16, 3, 25};

const RxdLayout& RxdLayoutOf(const AdapterContext* adapter) {
    return IsKestrelDeviceId(adapter->PciDeviceId) ? kRxdLayoutVarna3x : kRxdLayoutVarna2x;
}

namespace {

constexpr uint8_t kFcTypeData = 2;
constexpr uint8_t kFcTypeMgmt = 0;
constexpr uint8_t kSubtypeBeacon = 8;
constexpr uint8_t kSubtypeAssocReq = 0;
constexpr uint8_t kSubtypeAssocRsp = 1;
constexpr uint32_t kSubStateApMin = 2;
constexpr uint32_t kSubStateApMax = 3;
constexpr uint8_t kMaxPeerWlanIndex = 20;
// The receive hook needs address 1 of every frame.
constexpr uint32_t kMinFrameForAddress1 = 10;

constexpr uint32_t kRxdBaseWords = 5;

// A little-endian descriptor word the caller knows to be in the buffer: one
// load, inlined even into the large per-generation receive hook.
static_assert(std::endian::native == std::endian::little);
[[gnu::always_inline]] inline uint32_t LeWord(const uint8_t* b, uint32_t index) {
    uint32_t word;
    std::memcpy(&word, b + 4 * index, sizeof(word));
    return word;
}

void ClearParse(RxDmaqPacket* packet) {
    packet->RxDescriptor = nullptr;
    packet->RxdFieldsFrom = nullptr;
    packet->RxPeer = nullptr;
    packet->RxPeerPort = nullptr;
    packet->RxPeerSection = 0;
    packet->Header = nullptr;
    packet->FrameLength = 0;
    for (uint8_t*& g : packet->RxDescriptorGroup) g = nullptr;
}

void DropPacket(AdapterContext* adapter, RxDmaqPacket* packet, RxDropReason reason) {
    adapter->RxPathContext->Dropped[reason].fetch_add(1, std::memory_order_relaxed);
    RxDmaqFree(adapter, packet);
}

// The port's rate vector of the last received frame, in the layout the
// link-speed query reads for the generation: the rate and streams of group
// 3, the PHY mode, bandwidth and guard interval of the receive vector
// (group 5) when the chip sent one; without it they read 0, which is right
// for the legacy CCK rates and leaves the other modes' speed unknown.
void KeepRxRateVector(const RxdLayout& layout, PortContext* port, uint32_t rateWord,
                      const uint8_t* g5) {
    const bool varna3x = layout.Generation == 3;
    uint32_t mode = 0;
    uint32_t bandwidth = 0;
    uint32_t gi = 0;
    if (g5 != nullptr) {
        // The parse placed group 5 whole inside what was received.
        const uint32_t v0 = LeWord(g5, 0);
        mode = (v0 >> 4) & 0xF;
        bandwidth = (v0 >> (varna3x ? 11 : 8)) & 0x7;
        gi = (v0 >> (varna3x ? 16 : 13)) & 0x3;
    }
    uint32_t w0 = rateWord & 0x7F;
    uint32_t w1 = 0;
    if (varna3x) {
        w0 |= ((rateWord >> 7) & 0xF) << 7;
        w1 = bandwidth | (gi << 3) | (mode << 11);
    } else {
        w0 |= (((rateWord >> 7) & 0x7) << 7) | (bandwidth << 12) | (gi << 15) | (mode << 24);
    }
    // The MLME's periodic work reads it on the control thread.
    std::atomic_ref<uint32_t>(port->RxRateVector[0]).store(w0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(port->RxRateVector[1]).store(w1, std::memory_order_relaxed);
}

// An all-zero address 1 (the caller knows the frame holds it).
bool ZeroAddress1(const uint8_t* frame) {
    static constexpr uint8_t kZero[6] = {};
    return std::memcmp(frame + 4, kZero, sizeof(kZero)) == 0;
}

}  // namespace

namespace {

// The parse and the receive hook are written once for both generations and
// expanded for each: with the generation's layout a constant, its shifts,
// sizes and generation tests fold away instead of being loaded per frame.
[[gnu::always_inline]] inline bool ReadFields(const RxdLayout& layout,
                                              std::span<const uint8_t> buffer, RxdFields* out) {
    // The base holds the five words read here: once it is there, they are
    // read without a check each.
    if (buffer.size() < layout.BaseSize || layout.BaseSize < kRxdBaseWords * 4) return false;
    const uint32_t w0 = LeWord(buffer.data(), 0);
    const uint32_t w1 = LeWord(buffer.data(), 1);
    const uint32_t w2 = LeWord(buffer.data(), 2);
    const uint32_t w3 = LeWord(buffer.data(), 3);
    const uint32_t w4 = LeWord(buffer.data(), 4);
    const uint32_t words[5] = {w0, w1, w2, w3, w4};
    // Each field goes straight to its place: fields built on the stack and
    // copied out whole would load them back wider than they were stored,
    // a stall on every frame.
    RxdFields& f = *out;
    f.ByteCount = w0 & 0xFFFF;
    f.PacketType = static_cast<uint8_t>(w0 >> 27);
    f.WlanIndex = static_cast<uint8_t>(w1);
    f.GroupFlags = static_cast<uint8_t>((w1 >> layout.GroupFlagShift) & 0x1F);
    f.KeyIndex = static_cast<uint8_t>((w1 >> 21) & 0x3);
    f.CipherMode = static_cast<uint8_t>((words[layout.CipherWord] >> layout.CipherShift) & 0x1F);
    f.BssField = static_cast<uint8_t>(w2 & 0x3F);
    f.HeaderTranslated = ((w2 >> layout.HdrTransBit) & 1) != 0;
    f.Tid = static_cast<uint8_t>((words[layout.TidWord] >> layout.TidShift) & 0x7);
    f.Fragment = ((w2 >> 27) & 1) != 0;
    f.Ampdu = ((w2 >> 30) & 1) == 0;
    f.FcsError = ((words[layout.FcsWord] >> layout.FcsBit) & 1) != 0;
    f.CipherErrors = static_cast<uint8_t>((words[layout.ErrorWord] >> layout.ErrorShift) & 0x7);
    f.Channel = static_cast<uint8_t>(w3 >> 8);
    f.AddressType = static_cast<uint8_t>((w3 >> 16) & 0x3);
    f.ToStation = layout.Generation == 2 ? f.AddressType == RXD_ADDR_UNICAST
                                         : (f.AddressType & RXD_ADDR_UNICAST) != 0;
    f.NloMatch = ((w3 >> 19) & 1) != 0;
    f.AmsduPart = static_cast<uint8_t>(w4 & 0x3);
    return true;
}

[[gnu::always_inline]] inline bool MacHdrParse(const RxdLayout& layout, RxDmaqPacket* packet) {
    ClearParse(packet);
    if (packet->DmaBuffer == nullptr) return false;
    const uint32_t received = std::min(packet->ReceivedBytes, packet->DmaBufferSize);
    const std::span<const uint8_t> buffer(packet->DmaBuffer, received);
    // Read into the packet's own copy: it counts only once the parse below
    // names the descriptor it came from.
    RxdFields& f = packet->RxdCached;
    if (!ReadFields(layout, buffer, &f)) return false;
    // Every length the descriptor states is checked against what the buffer
    // holds before anything behind the base is read.
    if (f.ByteCount > received || f.ByteCount > RXD_BUFFER_LIMIT) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX descriptor: byte count %u of %u received",
                 f.ByteCount, received);
        return false;
    }
    // The groups follow the base in the order 4, 1, 2, 3, 5, each present
    // or not: their places are worked out in registers, without a table of
    // them on the stack to be stored and loaded back per frame.
    uint32_t offset = layout.BaseSize;
    uint8_t* const base = packet->DmaBuffer;
    const auto take = [&](uint32_t g) -> uint8_t* {
        const uint32_t present = (f.GroupFlags >> g) & 1;
        uint8_t* at = present != 0 ? base + offset : nullptr;
        offset += present * layout.GroupSize[g];
        return at;
    };
    take(3);  // group 4: present or not, only its size counts here
    uint8_t* const group1 = take(0);
    uint8_t* const group2 = take(1);
    uint8_t* const group3 = take(2);
    uint8_t* const group5 = take(4);
    const uint32_t w2 = LeWord(buffer.data(), 2);  // inside the base checked above
    offset += 2 * ((w2 >> layout.HdrOffsetShift) & layout.HdrOffsetMask);
    if (offset > f.ByteCount) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "RX descriptor: header at %u past byte count %u",
                 offset, f.ByteCount);
        return false;
    }
    packet->RxDescriptor = packet->DmaBuffer;
    packet->RxdFieldsFrom = packet->DmaBuffer;
    packet->RxdFieldsLayout = &layout;
    packet->RxDescriptorGroup[RXD_GROUP_1] = group1;
    packet->RxDescriptorGroup[RXD_GROUP_2] = group2;
    packet->RxDescriptorGroup[RXD_GROUP_3] = group3;
    packet->RxDescriptorGroup[RXD_GROUP_5] = group5;
    packet->Header = packet->DmaBuffer + offset;
    packet->FrameLength = f.ByteCount - offset;
    return true;
}

}  // namespace

bool RxdReadFields(const RxdLayout& layout, std::span<const uint8_t> buffer, RxdFields* out) {
    return ReadFields(layout, buffer, out);
}

bool RxdMacHdrParser(const RxdLayout& layout, RxDmaqPacket* packet) {
    return MacHdrParse(layout, packet);
}

bool OspreyRxdMacHdrParser(AdapterContext*, RxDmaqPacket* packet) {
    return MacHdrParse(kRxdLayoutVarna2x, packet);
}

bool AsicVarna3xRxdMacHdrParser(AdapterContext*, RxDmaqPacket* packet) {
    return MacHdrParse(kRxdLayoutVarna3x, packet);
}

void RxdDecodeChannel(uint8_t channelByte, uint8_t* band, uint8_t* channel) {
    if (channelByte <= 14) {
        *band = 1;
        *channel = channelByte;
    } else if (channelByte <= 180) {
        *band = 2;
        *channel = channelByte;
    } else {
        *band = 3;
        *channel = static_cast<uint8_t>((channelByte * 4 + 45) % 256);
    }
}

uint64_t RxdPacketNumber(const RxDmaqPacket* packet) {
    const uint8_t* g1 = packet->RxDescriptorGroup[RXD_GROUP_1];
    if (g1 == nullptr) return 0;
    ByteReader r({g1, 16});
    return static_cast<uint64_t>(r.U32(0)) | (static_cast<uint64_t>(r.U16(4)) << 32);
}

namespace {

[[gnu::always_inline]] inline void ProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet,
                                                   const RxdLayout& layout) {
    AdapterContext* adapter = hif->Adapter;
    RxPathContext* rx = adapter->RxPathContext;
    if (!MacHdrParse(layout, packet)) {
        DropPacket(adapter, packet, RX_DROP_PARSE);
        return;
    }
    const RxdFields& f = packet->RxdCached;
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    if (frame.size() < kMinFrameForAddress1) {
        DropPacket(adapter, packet, RX_DROP_SHORT);
        return;
    }
    ByteReader h(frame);
    const uint8_t fc0 = h.U8(0);
    const uint8_t type = (fc0 >> 2) & 0x3;
    const uint8_t subtype = fc0 >> 4;
    if (layout.Generation == 3 && ZeroAddress1(frame.data())) {
        DropPacket(adapter, packet, RX_DROP_NO_PORT);
        return;
    }
    // The frame's steps use the peer they find without the table's lock:
    // a pass over the ring is one receive section, and a frame handed in on
    // its own gets one here.
    MacTabRxSection peers(adapter);
    PortContext* port = nullptr;
    if (f.WlanIndex >= 1 && f.WlanIndex <= kMaxPeerWlanIndex) {
        // The peer found here is the one every later step of the frame uses;
        // a run of frames from one peer finds it once per section.
        PortContext* list = nullptr;
        MacTableEntry* peer = MacTabRxPeerOfWlanIdxAnyPort(adapter, f.WlanIndex, &list);
        if (peer != nullptr) {
            port = peer->Port;
            RxPacketKeepPeer(packet, list, peer, MacTabRxSectionSerial());
        }
    }
    if (port == nullptr) port = RecvGetMacContext(adapter, frame);
    // After a packet wake the firmware hands the wake packet up first,
    // marked in its descriptor.
    if (adapter->WowWakePending.load(std::memory_order_relaxed) != 0 &&
        packet->RxDescriptor != nullptr) {
        WoWLANCheckWakeFrame(adapter, {packet->RxDescriptor, packet->ReceivedBytes},
                             layout.Generation == 3, frame);
    }
    if (port == nullptr || port->PortNumber >= MAX_PORT_NUM) {
        DropPacket(adapter, packet, RX_DROP_NO_PORT);
        return;
    }
    uint8_t band = 0;
    uint8_t channel = 0;
    RxdDecodeChannel(f.Channel, &band, &channel);
    rx->LastRxChannel = channel;
    rx->LastRxBand = band;
    // The MLME files management frames under the channel they came on.
    // Written only when it changes: a store per frame would order every
    // frame's memory traffic behind it. The queue the MLME takes management
    // frames from publishes it to that thread.
    if (adapter->RecvChannel.load(std::memory_order_relaxed) != channel) {
        adapter->RecvChannel.store(channel, std::memory_order_release);
    }
    if (adapter->RecvBand.load(std::memory_order_relaxed) != band) {
        adapter->RecvBand.store(band, std::memory_order_release);
    }

    int8_t signal[3] = {0, 0, 0};
    const uint8_t* g3 = packet->RxDescriptorGroup[RXD_GROUP_3];
    if (g3 != nullptr) {
        // The parse placed group 3 whole before the header, inside what was
        // received: its words are read without a check each.
        RxPathContext::PortSignal& s = rx->Signal[port->PortNumber];
        if (layout.Generation == 3) {
            s.LastRxRateField = static_cast<uint16_t>(LeWord(g3, 2));
        }
        const uint32_t rateWord = LeWord(g3, 0);
        const uint32_t powerWord = LeWord(g3, 1);
        signal[0] = RxdRcpiToRssi(static_cast<uint8_t>(powerWord));
        signal[1] = RxdRcpiToRssi(static_cast<uint8_t>(powerWord >> 8));
        const bool groupAddressed = (h.U8(4) & 1) != 0;
        if (type == kFcTypeData && f.ToStation && !groupAddressed) {
            s.LastRxRateWord = rateWord;
            s.LastRxPowerWord = powerWord;
            KeepRxRateVector(layout, port, rateWord, packet->RxDescriptorGroup[RXD_GROUP_5]);
        }
        const bool fromBss = h.Has(10, 6) && std::memcmp(frame.data() + 10, port->CurrentBssid, 6) == 0;
        const bool tracked = ((type == kFcTypeData || (type == kFcTypeMgmt && subtype == kSubtypeBeacon)) && fromBss) ||
                             (type == kFcTypeMgmt && (subtype == kSubtypeAssocReq || subtype == kSubtypeAssocRsp));
        if ((adapter->AdapterFlags.load(std::memory_order_relaxed) & AF_SCAN_RUNNING) == 0 && tracked) {
            // The four chains' bytes as the word holds them, low byte first.
            const uint8_t rcpi[4] = {static_cast<uint8_t>(powerWord), static_cast<uint8_t>(powerWord >> 8),
                                     static_cast<uint8_t>(powerWord >> 16),
                                     static_cast<uint8_t>(powerWord >> 24)};
            std::memcpy(s.Rcpi, rcpi, sizeof(rcpi));
            UpdateRssiSampleAvg(port, signal[0], signal[1], signal[2]);
            s.LastSignal = signal[0];
        }
    }
    // The signal the OS gets with this frame is the one stored now, however
    // late the frame is handed over.
    packet->RxSignal = rx->Signal[port->PortNumber].LastSignal;
    packet->RxSignalKept = true;
    if (port->PortSubState >= kSubStateApMin && port->PortSubState <= kSubStateApMax) {
        // A client's data frames join the pass's run as a station's do (the
        // access point's path plays the run out itself before a data frame
        // that takes another way); anything else lets the run go first.
        if (type != kFcTypeData) RxRunFlush(adapter);
        if (layout.Generation == 3) {
            Varna3xApDataCommonRxPacket(adapter, port, packet, signal);
        } else {
            OspreyApDataCommonRxPacket(adapter, port, packet, signal);
        }
        return;
    }
    if (layout.Generation == 3) {
        Varna3xRecvProcessPacket(adapter, port, packet, signal);
    } else {
        OspreyRecvProcessPacket(adapter, port, packet, signal);
    }
}

}  // namespace

void HalPciProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet, const RxdLayout& layout) {
    ProcessRxPacket(hif, packet, layout);
}

uint32_t ospreyGetRxPktType(std::span<const uint8_t> descriptor) {
    ByteReader r(descriptor);
    const uint32_t w0 = r.U32(0);
    return r.Ok() ? w0 >> 27 : RX_PKT_TYPE_NONE;
}

namespace {
void RecvProcessIcsLog(AdapterContext* adapter, RxDmaqPacket* packet) {
    if (packet == nullptr || packet->DmaBuffer == nullptr) return;
    const uint32_t received = std::min(packet->ReceivedBytes, packet->DmaBufferSize);
    const NTSTATUS status = ProcessIcsLogData(adapter, {packet->DmaBuffer, received});
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_WARN, "ICS log data refused: 0x%08x",
                 static_cast<uint32_t>(status));
    }
}
}  // namespace

void AsicVarna2xRecvProcessIcsLog(AdapterContext* adapter, PortContext*, RxDmaqPacket* packet) {
    RecvProcessIcsLog(adapter, packet);
}

void AsicVarna3xRecvProcessIcsLog(AdapterContext* adapter, PortContext*, RxDmaqPacket* packet) {
    RecvProcessIcsLog(adapter, packet);
}

void AsicVarna2xPciProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    ProcessRxPacket(hif, packet, kRxdLayoutVarna2x);
}

void AsicVarna3xPciProcessRxPacket(HifPciContext* hif, RxDmaqPacket* packet) {
    ProcessRxPacket(hif, packet, kRxdLayoutVarna3x);
}

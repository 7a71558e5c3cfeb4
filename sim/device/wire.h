// The device's own view of the formats it shares with the host: the ring
// descriptor in host memory and the chip addresses of its registers. Written
// from the device's side with explicit offsets; nothing here is shared with
// the driver, so a layout mistake on either side shows up as a test failure.
#pragma once
#include <cstdint>
#include <span>

#include "sim/common/bytes.h"

namespace sim {

// ---- ring descriptor: 16 bytes, little-endian ----
inline constexpr uint32_t kDescriptorSize = 16;
inline constexpr uint32_t kDescSdp0Offset = 0;     // buffer bus address, bits 0-31
inline constexpr uint32_t kDescControlOffset = 4;  // control word
inline constexpr uint32_t kDescSdp1Offset = 8;     // second buffer pointer (unused: 0)
inline constexpr uint32_t kDescHighOffset = 12;    // u16: buffer bus address bits 32-47
inline constexpr uint32_t kCtrlLengthShift = 16;   // segment length, bits 16-29
inline constexpr uint32_t kCtrlLengthMask = 0x3FFF;
inline constexpr uint32_t kCtrlLastSegment = 1u << 30;
inline constexpr uint32_t kCtrlDmaDone = 1u << 31;
inline constexpr uint32_t kCtrlReserved = 0xFFFF;  // control bits 0-15
// Ring bases are descriptor aligned; receive buffers take whole words.
inline constexpr uint32_t kRingAlign = kDescriptorSize;
inline constexpr uint32_t kRxBufferAlign = 4;

struct RingDescriptor {
    uint32_t sdp0 = 0;
    uint32_t control = 0;
    uint32_t sdp1 = 0;
    uint16_t high = 0;
    uint16_t word3High = 0;  // bits 16-31 of word 3: reserved

    uint64_t BufferAddress() const { return uint64_t{sdp0} | uint64_t{high} << 32; }
    uint32_t Length() const { return (control >> kCtrlLengthShift) & kCtrlLengthMask; }
    bool LastSegment() const { return (control & kCtrlLastSegment) != 0; }
    bool DmaDone() const { return (control & kCtrlDmaDone) != 0; }

    static RingDescriptor Decode(std::span<const uint8_t, kDescriptorSize> bytes) {
        ByteReader r(bytes);
        RingDescriptor d;
        d.sdp0 = r.U32(kDescSdp0Offset);
        d.control = r.U32(kDescControlOffset);
        d.sdp1 = r.U32(kDescSdp1Offset);
        d.high = r.U16(kDescHighOffset);
        d.word3High = r.U16(kDescHighOffset + 2);
        return d;
    }
    // The fields the host must leave zero: control bits 0-15, the second
    // buffer pointer, the upper half of word 3.
    bool ReservedClear() const {
        return (control & kCtrlReserved) == 0 && sdp1 == 0 && word3High == 0;
    }
};

// ---- chip addresses of the registers the device model implements ----
namespace reg {
// DMA engine and host interrupt block
inline constexpr uint32_t kHostIntStatus = 0x7C024200;
inline constexpr uint32_t kGlobalConfig = 0x7C024208;  // bit0 TX en, bit1 TX busy, bit2 RX en, bit3 RX busy
inline constexpr uint32_t kTxIndexReset = 0x7C02420C;  // bit n: DMA index of TX ring n to 0
inline constexpr uint32_t kRxIndexReset = 0x7C024280;  // bit n: DMA index of RX ring n to 0
inline constexpr uint32_t kIdleStatus = 0x7C024000;    // older generation: busy bits 1 and 3
inline constexpr uint32_t kTxRingBase = 0x7C024300;    // + 16 n: BASE, CNT, CIDX, DIDX
inline constexpr uint32_t kRxRingBase = 0x7C024500;
inline constexpr uint32_t kRingStride = 16;
inline constexpr uint32_t kRingBaseReg = 0;
inline constexpr uint32_t kRingCountReg = 4;
inline constexpr uint32_t kRingCpuIndexReg = 8;
inline constexpr uint32_t kRingDmaIndexReg = 12;
inline constexpr uint32_t kTxPrefetchBase = 0x7C024600;  // + 4 n
inline constexpr uint32_t kRxPrefetchBase = 0x7C024680;  // + 4 n
inline constexpr uint32_t kGlobalConfigTxEnable = 1u << 0;
inline constexpr uint32_t kGlobalConfigTxBusy = 1u << 1;
inline constexpr uint32_t kGlobalConfigRxEnable = 1u << 2;
inline constexpr uint32_t kGlobalConfigRxBusy = 1u << 3;
// DMA scheduler
inline constexpr uint32_t kSchedControl = 0x7C02600C;
inline constexpr uint32_t kSchedRefill = 0x7C026010;
inline constexpr uint32_t kSchedOptions12 = 0x7C02601C;
inline constexpr uint32_t kSchedQuotaBase = 0x7C026020;     // + 4 g, g < 16
inline constexpr uint32_t kSchedQueueMapBase = 0x7C026060;  // + 4 (q / 8), q < 32
inline constexpr uint32_t kSchedPriorityMapBase = 0x7C026070;  // + 4 (p / 8), p < 16
inline constexpr uint32_t kSchedOptions34 = 0x7C026018;     // newer generation
// ownership and host state
inline constexpr uint32_t kOwnership = 0x7C060010;  // write 1 firmware own, 2 driver own; bit 2 = firmware owns
inline constexpr uint32_t kOwnershipFwOwnsBit = 1u << 2;
inline constexpr uint32_t kDmaReadyMark = 0x54000120;  // bit 1 set by the host after ring set-up
inline constexpr uint32_t kDmaReadyBit = 1u << 1;
// address remapping
inline constexpr uint32_t kWindowRemap = 0x80000504;      // older: 512 KB window base
inline constexpr uint32_t kPcieToChipRemap = 0x7C00E260;  // older: bits 0-15 page at BAR 0xE0000
inline constexpr uint32_t kL1RemapControl = 0x7C095000;   // newer: bits 16-31 page at BAR 0x10000
inline constexpr uint32_t kL2Address = 0x7C095004;        // newer: target of the L2 data window
inline constexpr uint32_t kL2DataWindow = 0x64010000;     // newer: 64 KB data window
// PCIe MAC
inline constexpr uint32_t kPcieMacL1Blocks = 0x74030194;
inline constexpr uint32_t kPcieMacLtrValue = 0x740301A4;
inline constexpr uint32_t kPcieMacL1ssStatusA = 0x74030150;  // bits 12, 13
inline constexpr uint32_t kPcieMacL1ssStatusB = 0x74031118;  // bits 2, 3
inline constexpr uint32_t kPcieMacIntEnable = 0x74030188;
inline constexpr uint32_t kPcieMacIntStatus = 0x7403018C;  // write 1 to clear
inline constexpr uint32_t kPcieErrorOlder = 1u << 8;        // PCIe error bit, older generation
inline constexpr uint32_t kPcieErrorNewer = 1u << 16;       // PCIe error bit, newer generation
// host interrupt block
inline constexpr uint32_t kHostIntEnable = 0x7C024204;     // older: the enable mask; newer: reads it
inline constexpr uint32_t kHostIntEnableSet = 0x7C024228;  // newer: write 1 sets enable bits
inline constexpr uint32_t kHostIntEnableClr = 0x7C02422C;  // newer: write 1 clears enable bits
inline constexpr uint32_t kFwToHostStatus = 0x7C0241F0;    // write 1 to clear; bit 15 firmware error
inline constexpr uint32_t kFwToHostEnable = 0x7C0241F4;
// Host interrupt status bits (0x7C024200, write 1 to clear).
inline constexpr uint32_t kIntRxRing0 = 1u << 0;     // hardware RX ring n done: bit n, n < 3
inline constexpr uint32_t kIntRxRing4 = 1u << 22;    // older: hardware RX ring 4 done
inline constexpr uint32_t kIntTxRing0 = 1u << 4;     // hardware TX rings 0 and 1: bits 4, 5
inline constexpr uint32_t kIntCmdRingNewer = 1u << 25;
inline constexpr uint32_t kIntDownloadRing = 1u << 26;
inline constexpr uint32_t kIntCmdRingOlder = 1u << 27;
inline constexpr uint32_t kIntSoftware = 1u << 29;  // firmware-to-host software interrupt
inline constexpr uint32_t kDownloadTxRing = 16;
}  // namespace reg

}  // namespace sim

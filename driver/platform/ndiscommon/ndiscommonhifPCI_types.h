// The PCIe host-interface block of the adapter: identity, register window,
// DMA adapter, descriptor rings and the adapter's packet pools.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/platform/ndiscommon/dmaq_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"
#include "os/ndis/ndis_pci.h"

inline constexpr uint32_t HIF_TX_RING_COUNT = 4;
inline constexpr uint32_t HIF_RX_RING_COUNT = 3;

// A ring index is a 12-bit hardware value.
inline constexpr uint32_t HIF_RING_INDEX_MASK = 0xFFF;

// Ring sizes and roles.
inline constexpr uint32_t TX_RING0_SIZE = 4094;  // data frames
inline constexpr uint32_t TX_RING1_SIZE = 1024;  // data frames of the other queues
inline constexpr uint32_t TX_RING2_SIZE = 256;   // firmware commands, management frames
inline constexpr uint32_t TX_RING3_SIZE = 128;   // firmware download data
inline constexpr uint32_t RX_RING0_SIZE = 4095;  // received frames, ICS data
inline constexpr uint32_t RX_RING1_SIZE = 64;    // firmware events
inline constexpr uint32_t RX_RING2_SIZE = 768;   // transmit-done reports (older generation)
inline constexpr uint32_t TX_RING_CMD = 2;
inline constexpr uint32_t TX_RING_FWDL = 3;

inline constexpr uint32_t RX_RING0_BUFFER_SIZE = 4096;
inline constexpr uint32_t RX_RING12_BUFFER_SIZE = 3840;
inline constexpr uint32_t RX_RING1_DESC_LENGTH_WREN = 2352;

// Pools built when the interface starts.
inline constexpr uint32_t TX_POOL0_COUNT = 16376;
// Room for the 32-byte descriptor, the 32-byte pointer block and a QoS data
// header with its padding (92 bytes), rounded to keep buffers aligned.
inline constexpr uint32_t TX_POOL0_BUFFER_SIZE = 96;
inline constexpr uint32_t TX_POOL1_COUNT = 1024;
inline constexpr uint32_t TX_POOL1_BUFFER_SIZE = 4096;
inline constexpr uint32_t RX_POOL0_COUNT = 16380;
inline constexpr uint32_t RX_POOL1_COUNT = 256;
inline constexpr uint32_t RX_POOL2_COUNT = 3072;

// The descriptor shared with the DMA engine: 16 bytes, little-endian.
struct DmaRingDescriptor {
    uint32_t Sdp0;     // bus address of the buffer, bits 0-31
    uint32_t Control;  // bits 16-29 SDL0, bit 30 LS0, bit 31 DDONE; bits 0-15 zero
    uint32_t Sdp1;     // second buffer (0)
    uint16_t SdpHigh;  // bus address bits 32-47
    uint16_t Reserved;
};
static_assert(sizeof(DmaRingDescriptor) == 16);
static_assert(offsetof(DmaRingDescriptor, Control) == 4);
static_assert(offsetof(DmaRingDescriptor, Sdp1) == 8);
static_assert(offsetof(DmaRingDescriptor, SdpHigh) == 12);

inline constexpr uint32_t DMA_DESC_SDL0_SHIFT = 16;
inline constexpr uint32_t DMA_DESC_SDL0_MASK = 0x3FFF;
inline constexpr uint32_t DMA_DESC_LS0 = 1u << 30;
inline constexpr uint32_t DMA_DESC_DDONE = 1u << 31;

// No firmware-command slot waits on a TX descriptor.
inline constexpr uint32_t HIF_NO_CMD_SLOT = 20;

struct HifTxSlot {
    DmaRingDescriptor* Descriptor = nullptr;
    uint64_t DescriptorBus = 0;
    uint32_t DescriptorSize = 0;
    uint32_t Length = 0;
    uint8_t* DmaBuffer = nullptr;
    uint32_t CmdSlot = HIF_NO_CMD_SLOT;
    // A data packet placed here, until the ring reclaims the slot.
    TxDmaqPacket* Packet = nullptr;
};

struct HifRxSlot {
    DmaRingDescriptor* Descriptor = nullptr;
    uint64_t DescriptorBus = 0;
    uint32_t DescriptorSize = 0;
    uint32_t BufferSize = 0;
    uint8_t* Buffer = nullptr;
    uint64_t BufferBus = 0;
    RxDmaqPacket* Packet = nullptr;
};

// The chip addresses of one ring's register block.
struct HifRingRegs {
    uint32_t Base = 0;
    uint32_t CpuIndex = 0;
    uint32_t DmaIndex = 0;
    uint32_t Count = 0;
};

struct HifTxRing {
    HifTxSlot* Slots = nullptr;
    uint32_t BlockSize = 0;
    DmaRingDescriptor* Block = nullptr;
    uint64_t BlockBus = 0;
    uint32_t CpuIndex = 0;
    uint32_t DmaIndex = 0;
    uint32_t DoneIndex = 0;  // first descriptor not yet reclaimed
    uint32_t Size = 0;
    uint32_t InUse = 0;
    uint32_t PendingCount = 0;  // the further per-ring counter the programming clears
    // Descriptors placed since the CPU index last went to the device (under
    // the ring lock): the end of a drain pass writes it when this is not 0.
    uint32_t Unrung = 0;
    HifRingRegs Regs;
};

struct HifRxRing {
    HifRxSlot* Slots = nullptr;
    uint32_t CpuIndex = 0;  // last slot handed back to the device
    uint32_t DmaIndex = 0;
    uint32_t ReadIndex = 0;  // next slot to take
    uint32_t BufferSize = 0;
    uint32_t DescriptorLength = 0;  // SDL0 the descriptors carry
    uint32_t Size = 0;
    HifRingRegs Regs;
    uint32_t BlockSize = 0;
    DmaRingDescriptor* Block = nullptr;
    uint64_t BlockBus = 0;
    // Software interrupt coalescing: interrupts deferred in a row, and the
    // done count seen at the last deferral.
    uint32_t DelayIntCount = 0;
    uint32_t DelayIntDoneCount = 0;
    ThreadRecord RxThread;
};

struct HifPciContext {
    AdapterContext* Adapter = nullptr;
    uint8_t RevisionId = 0;
    uint16_t VendorId = 0;
    uint16_t DeviceId = 0;
    uint16_t SubsystemVendorId = 0;
    uint16_t SubsystemId = 0;
    uint32_t InterruptLevel = 0;
    uint64_t RegisterPhysical = 0;
    uint32_t RegisterLength = 0;
    NDIS_REGISTER_WINDOW* RegisterWindow = nullptr;  // null: not mapped
    NDIS_HANDLE InterruptHandle = nullptr;
    NDIS_HANDLE DmaAdapter = nullptr;
    NDIS_HANDLE SgDmaHandle = nullptr;
    uint32_t SgListSize = 0;
    void* PhysicalDeviceObject = nullptr;
    void* FunctionalDeviceObject = nullptr;
    void* NextDeviceObject = nullptr;
    std::atomic<uint32_t> LastIntStatus{0};  // host interrupt status of the last pass
    uint8_t FwDlRingNumber = 0;   // transmit ring of firmware download data
    uint8_t CmdRingNumber = 0;    // transmit ring of firmware commands
    uint8_t RxRingNumber0 = 0;
    uint8_t RxRingNumber1 = 1;
    NDIS_SPIN_LOCK HifStateLock;
    HifTxRing TxRing[HIF_TX_RING_COUNT];
    NDIS_SPIN_LOCK TxRingLock[HIF_TX_RING_COUNT];
    HifRxRing RxRing[HIF_RX_RING_COUNT];
    NDIS_SPIN_LOCK RxRingLock[HIF_RX_RING_COUNT];
    NDIS_SPIN_LOCK RemapLock;
    // Consecutive register reads that found the device gone.
    std::atomic<uint32_t> IoErrCount{0};
    // Indexes and descriptors the device reported that could not be followed.
    std::atomic<uint32_t> DeviceFaultCount{0};
    // Transmit-done reports: ids completed, ids that matched no waiting packet.
    std::atomic<uint32_t> MsduReportCompleted{0};
    std::atomic<uint32_t> MsduReportUnknownIds{0};
    DmaqContext Dmaq;
    // Received packets by RxPacketType that went to a handler which does not
    // act on them yet, and packets the receive dispatch dropped (bad pool,
    // size, byte count or type).
    std::atomic<uint32_t> RxUnhandledByType[32] = {};
    std::atomic<uint32_t> RxDroppedCount{0};
    // Buffers taken from each RX ring for processing (diagnostics).
    std::atomic<uint32_t> RxTakenCount[HIF_RX_RING_COUNT] = {};
    // Set while ring-0 frames of one batch are still to come.
    std::atomic<uint8_t> RxIndicatePending{0};
    void* HifBuffer = nullptr;  // owned buffer released with the block
    uint32_t HifBufferSize = 0;
    // Management frames of the MLME: the adapter's management sequence.
    std::atomic<uint32_t> MgmtSequence{0};
};

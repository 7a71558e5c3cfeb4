// Management frames of the MLME on the PCIe host interface: the frame goes
// behind its transmit descriptor (no pointer block) on TX ring 2, and its
// packet of TX pool 1 comes back when the ring's DMA is done.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t HIF_MGMT_RING = 2;
inline constexpr uint32_t HIF_MGMT_MAX_FRAME = 4064;

// What the MLME hands to the hard transmit: the frame and its length.
struct MlmeFrameBlock {
    uint8_t Valid = 0;
    uint8_t NdpaMark = 0;  // a control frame of subtype 5
    uint64_t Reserved = 0;
    const uint8_t* Frame = nullptr;
    uint32_t Length = 0;
};

// The frame block stays the caller's. The bus-neutral name forwards to the
// PCIe body.
NTSTATUS NdisCommonHifMlmeHardTransmit(HifPciContext* hif, const MlmeFrameBlock* block,
                                       uint8_t packetId);
NTSTATUS NdisCommonHifPciMlmeHardTransmit(HifPciContext* hif, const MlmeFrameBlock* block,
                                          uint8_t packetId);
// Sends a frame built in an MLME memory block and always frees the block.
NTSTATUS NdisCommonHifPciMiniportMMRequest(HifPciContext* hif, uint8_t* frame, uint32_t length,
                                           uint8_t packetId);

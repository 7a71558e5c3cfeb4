// Register and state dumps of the older chips for the engineers: host
// control registers with the debug history, the DMA engines' rings and
// probes, the packet-buffer and packet-switch queues with the chip's copy of
// their head descriptors, the debug probes, low power and temperature. They
// only read registers (and write debug-select registers) and trace what they
// read; none changes the driver's state.
#pragma once
#include <cstdint>
#include <span>

#include "os/status.h"

struct AdapterContext;

// The firmware command time-out's dump: the host control registers, the DMA
// rings, the packet buffer (descriptors on) and the packet switch; an empty
// slot is traced and skipped.
void HalShowHostCsrInfo(AdapterContext* adapter);
// The private request: DMA rings, packet buffer (descriptors on), packet switch.
NTSTATUS FuncGetPbmPsmHdmaInfo(AdapterContext* adapter);

void AsicVarna2xShowHostCsrInfo(AdapterContext* adapter);
void osprey_show_hdma_info(AdapterContext* adapter);
void wren_show_hdma_info(AdapterContext* adapter);
void osprey_show_pbm_info(AdapterContext* adapter, uint8_t dumpDescriptors);
void osprey_show_psm_info(AdapterContext* adapter);
bool osprey_show_debug_sop_info(AdapterContext* adapter, uint8_t mode);
bool heron_show_debug_sop_info(AdapterContext* adapter, uint8_t mode);
bool wren_show_debug_sop_info(AdapterContext* adapter, uint8_t mode);
void osprey_show_lowpower_info(AdapterContext* adapter);
// Also returns the temperature it traced, in degrees Celsius.
int32_t osprey_show_thermal_temperature(AdapterContext* adapter);

// Asks the firmware for its copy of one transmit descriptor (packet ids up
// to 4094) and traces it when the answer comes.
void varna2x_show_txd_Info(AdapterContext* adapter, uint32_t packetId);
// The answer's 64 descriptor bytes (behind its 4-byte head), decoded.
void varna2x_event_dump_txd_mem(const uint8_t* answer, uint32_t length);
void varna2x_dump_txd(std::span<const uint8_t, 64> txd);

// Frames received in monitor mode: the chip layer reads what the capture
// wants to know of each frame from its descriptor (PHY format and rate,
// bandwidth, guard interval, the VHT or HE signal fields, channel, signal,
// time stamp, FCS, fragment and A-MPDU marks), hands the frame to the
// capture log and gives the buffer back.
#pragma once
#include <cstdint>

#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndiscommon/ndiscommon_sniffer.h"

// The capture's record of a parsed frame; false (record untouched) when
// the descriptor lacks the time stamp, rate or receive-vector group.
bool RxdSnifferFrameInfo(const RxdLayout& layout, const RxDmaqPacket* packet,
                         SnifferFrameInfo* info);

// The chip hook for a frame of ring 0 in monitor mode: parse, count by
// 802.11 type, capture. Consumes the packet.
void HalPciProcessRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet,
                                  const RxdLayout& layout);
void AsicVarna2xPciProcessRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet);
void AsicVarna3xPciProcessRxSnifferPacket(HifPciContext* hif, RxDmaqPacket* packet);

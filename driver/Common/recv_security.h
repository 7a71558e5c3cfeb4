// Checks the data branch applies to a received data frame before it is
// handed on: the A-MSDU check (a first subframe that does not match the link
// condemns the whole A-MSDU), frames that must not pass before the link is
// protected, the OS's privacy exemption list with the exclude-unencrypted
// rule, and the packet-number replay check. Each returns a verdict; the
// caller drops the frame on a refusal.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t RECV_EXEMPTION_REFUSE = 0x00010003;
inline constexpr uint64_t RX_PN_LIMIT = (1ull << 48) - 1;

// subframeOffset: where the first subframe header (destination, source)
// starts behind the 24-byte header.
bool OspreyAmsduAttackDetection(AdapterContext* adapter, PortContext* port,
                                const RxDmaqPacket* packet, uint8_t subframeOffset);
bool Varna3xAmsduAttackDetection(AdapterContext* adapter, PortContext* port,
                                 const RxDmaqPacket* packet, uint8_t subframeOffset);
// payload: the bytes behind the 24-byte header (after the shrink).
bool OspreyDetectRxInvalidEAPOL(AdapterContext* adapter, PortContext* port,
                                const RxDmaqPacket* packet, std::span<const uint8_t> payload);
bool Varna3xDetectRxInvalidEAPOL(AdapterContext* adapter, PortContext* port,
                                 const RxDmaqPacket* packet, std::span<const uint8_t> payload);
// 0 to pass, RECV_EXEMPTION_REFUSE to refuse; frame: the 802.11 frame with
// its 24-byte header in front of the LLC/SNAP header.
uint32_t RecvCheckExemptionList(AdapterContext* adapter, PortContext* port,
                                std::span<const uint8_t> frame, uint8_t extraOffset);
// Every protected frame, unicast or group, whatever the link's key
// management: a packet number below the next expected one is a replay
// (further parts of the A-MSDU just accepted share its number).
bool OspreyRecvCheckRxPktPnAllowed(AdapterContext* adapter, PortContext* port,
                                   const RxDmaqPacket* packet, uint64_t packetNumber, uint8_t tid);
bool Varna3xRecvCheckRxPktPnAllowed(AdapterContext* adapter, PortContext* port,
                                    const RxDmaqPacket* packet, uint64_t packetNumber,
                                    uint8_t tid);

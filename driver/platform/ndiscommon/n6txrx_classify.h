// Byte-level classification of transmitted data frames (DHCP and ARP,
// EAPOL, ICMP echo, RTP) and the per-port batch budgets by channel width.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/txinfo_types.h"

inline constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
inline constexpr uint16_t ETHERTYPE_EAPOL = 0x888E;
inline constexpr uint8_t EAPOL_TYPE_START = 1;
inline constexpr uint8_t EAPOL_TYPE_KEY = 3;
inline constexpr uint8_t EAPOL_TYPE_NONE = 5;

void DecideMaxTxRxProcessNumber(PortContext* port);
// 1 for a DHCP or ARP frame. etherType gets the frame's EtherType (0xFFFF
// when not classified).
uint8_t N6XmitCheckDHCPFrame(TxDmaqPacket* packet, uint16_t* etherType, uint8_t* groupKey,
                             uint8_t* ipv6Control);
uint8_t XmitCheckDHCPFrame(TxDmaqPacket* packet, uint16_t* etherType, uint8_t* groupKey,
                           uint8_t* ipv6Control);
bool N6XmitCheckEAPFrame(AdapterContext* adapter, TxDmaqPacket* packet, uint8_t* eapolType);
void N6XmitCheckAndTagSpecificFrame(AdapterContext* adapter, TxDmaqPacket* packet, TxInfo* info);
void XmitCheckAndTagSpecificFrame(AdapterContext* adapter, TxDmaqPacket* packet, TxInfo* info);
void N6XmitCheckRTPFrame(AdapterContext* adapter, TxDmaqPacket* packet);
void XmitCheckRTPFrame(AdapterContext* adapter, TxDmaqPacket* packet);

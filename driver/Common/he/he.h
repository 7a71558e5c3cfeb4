// HE capabilities of a port: its own elements, the parse of an AP's HE
// elements, the 6 GHz width and centre decisions, spatial reuse and MU EDCA.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// Bytes of HeCapBlock: MAC capabilities, PHY capabilities, 80 MHz maps.
inline constexpr uint32_t HE_MAC_CAP_LEN = 6;
inline constexpr uint32_t HE_PHY_CAP_LEN = 11;
inline constexpr uint32_t HE_CAP_BLOCK_LEN = 21;
inline constexpr uint8_t ELEM_EXTENSION = 255;
inline constexpr uint8_t EXT_HE_CAPABILITIES = 35;
inline constexpr uint8_t EXT_HE_OPERATION = 36;
inline constexpr uint8_t EXT_MU_EDCA = 38;
inline constexpr uint8_t EXT_SPATIAL_REUSE = 39;
inline constexpr uint8_t EXT_BSS_COLOR_CHANGE = 42;
inline constexpr uint8_t EXT_HE_6G_BAND_CAP = 59;
// Longest HE capabilities element this port builds: header, 22 bytes, two
// map pairs, 7 PPE bytes.
inline constexpr uint32_t HE_CAP_IE_MAX = 2 + 22 + 8 + 7;

// What HeParsePeerCapIE keeps of an AP's HE capabilities: MAC (0-5), PHY
// (6-16), 80 MHz receive and transmit maps (17-20), the 160 MHz pair (21-24)
// and the 80+80 MHz pair (25-28); absent maps read 0xFFFF.
inline constexpr uint32_t HE_PEER_CAP_LEN = 29;

// Whether 6 GHz operation is allowed on this adapter.
bool He6gAllowed(AdapterContext* adapter);

NTSTATUS HeInitCtrl(AdapterContext* adapter, PortContext* port);
void HeInitCapIE(AdapterContext* adapter, PortContext* port, bool clear);
uint16_t HeFillMcsMap(AdapterContext* adapter);
// Each builder writes the whole element; the length is 0 when it does not fit.
void HeBuildCapIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out, uint32_t* length);
void HeBuildOperationIE(std::span<uint8_t> out, uint32_t* length);
void HeBuild6gBandCapIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out,
                        uint32_t* length);

// Element parsers: `element` starts at the element id. A parse that the
// element's length cannot hold takes nothing and answers false.
bool HeParsePeerCapIE(AdapterContext* adapter, PortContext* port, uint8_t* peerCap,
                      std::span<const uint8_t> element);
bool HeParseOperationIE(AdapterContext* adapter, uint8_t* heOperation, uint8_t* he6gOperation,
                        std::span<const uint8_t> element);
bool HeParseSrParamSet(PortContext* port, std::span<const uint8_t> element);
bool HeParseMuEdcaParamSet(PortContext* port, std::span<const uint8_t> element, bool force);
bool HeMuEdcaParamSetEqual(std::span<const uint8_t> element, const PortContext* port);

// The AP's HE elements at join and association. peerCap is the parse of
// HeParsePeerCapIE, heOperation its 6 bytes, he6gInfo the 5-byte 6 GHz
// operation information, he6gBandCap the AP's 6 GHz band capabilities; each
// may be absent. False for a WLAN index of 20 or more or HE off on the port.
bool ZQCheckHe(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
               const uint8_t* peerCap, const uint8_t* heOperation, uint8_t copy,
               const uint8_t* he6gInfo, const uint16_t* he6gBandCap);
// The negotiated HE data into the peer's entry.
void HeUpdateMacTable(AdapterContext* adapter, PortContext* port, MacTableEntry* entry);
// Spatial reuse on or off in the firmware.
inline constexpr uint32_t HE_SR_ENABLE_CMD_LEN = 20;
NTSTATUS HeSetSrEnableToFw(PortContext* port, uint8_t enable);

void HeBwSecondaryChDecision(uint8_t primary, uint8_t control, uint8_t maxBw, uint8_t* width,
                             uint8_t* segment0, uint8_t* segment1, uint8_t* secondaryOffset);
void He160CenterFromSegments(uint8_t* width, uint8_t* segment0, uint8_t* segment1);
void He6gCentralChannelDecision(uint8_t primary, uint8_t width, uint8_t defaultCentre,
                                uint8_t* centre);

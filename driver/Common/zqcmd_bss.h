// Firmware commands that describe networks and peers: network activation,
// the BSS information record with its radio-link part, the station record,
// station-record removal, the power-management view of a BSS, the beacon
// template, and the 802.11ax MU EDCA and spatial-reuse parameters.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// ---------------------------------------------------------------- wire formats

// Radio-link record: the payload of command 0x19 and bytes 68-89 of the BSS
// information record.
struct BssRlmParam {
    uint8_t BssIndex;
    uint8_t Band;  // 1 = 2.4 GHz, 2 = 5 GHz, 3 = 6 GHz
    uint8_t PrimaryChannel;
    uint8_t SecondaryOffset;
    uint8_t ErpProtection;
    uint8_t HtProtection;
    uint8_t Reserved6;
    uint8_t RifsMode;
    uint16_t HtOpInfo3;
    uint16_t HtOpInfo2;
    uint8_t HtOpInfo1;
    uint8_t Reserved13;
    uint8_t Fixed14;  // 1
    uint8_t WideWidth;  // 0 = 20/40, 1 = 80, 2 = 160, 3 = 80+80 MHz
    uint8_t CentreSeg0;
    uint8_t CentreSeg1;
    uint16_t PeerRateSet;
    uint8_t TxStreams;
    uint8_t RxStreams;
};
static_assert(sizeof(BssRlmParam) == 22);
static_assert(offsetof(BssRlmParam, HtOpInfo3) == 8);
static_assert(offsetof(BssRlmParam, HtOpInfo1) == 12);
static_assert(offsetof(BssRlmParam, WideWidth) == 15);
static_assert(offsetof(BssRlmParam, PeerRateSet) == 18);
static_assert(offsetof(BssRlmParam, RxStreams) == 21);

inline constexpr uint32_t BSS_RLM_CMD_LEN = sizeof(BssRlmParam);
inline constexpr uint32_t BSS_INFO_CMD_LEN = 116;
inline constexpr uint32_t BSS_INFO_RLM_AT = 68;
static_assert(BSS_INFO_RLM_AT + BSS_RLM_CMD_LEN == 90);
inline constexpr uint32_t STA_REC_CMD_LEN = 200;
inline constexpr uint32_t STA_REC_CALLER_BLOCK_AT = 96;
inline constexpr uint32_t STA_REC_CALLER_BLOCK_LEN = 32;
static_assert(STA_REC_CALLER_BLOCK_AT + STA_REC_CALLER_BLOCK_LEN == 128);
inline constexpr uint32_t NETWORK_ACTIVATE_CMD_LEN = 12;
inline constexpr uint32_t STA_REC_REMOVE_CMD_LEN = 4;
inline constexpr uint32_t PM_BSS_CREATED_CMD_LEN = 8;
inline constexpr uint32_t PM_BSS_CONNECTED_CMD_LEN = 12;
inline constexpr uint32_t PM_BSS_DISABLE_CMD_LEN = 4;
inline constexpr uint32_t BEACON_CMD_LEN = 608;
inline constexpr uint32_t BEACON_TEMPLATE_MAX = 600;
static_assert(8 + BEACON_TEMPLATE_MAX == BEACON_CMD_LEN);
inline constexpr uint32_t MU_EDCA_CMD_LEN = 72;
inline constexpr uint32_t SR_PARAMS_CMD_LEN = 60;

// The station-record index that asks for every record of a BSS.
inline constexpr uint8_t STA_REC_INDEX_ALL = 20;

// Command ids.
inline constexpr uint8_t FW_CMD_ID_NETWORK_ACTIVATE = 0x11;
inline constexpr uint8_t FW_CMD_ID_BSS_INFO = 0x12;
inline constexpr uint8_t FW_CMD_ID_STA_REC_UPDATE = 0x13;
inline constexpr uint8_t FW_CMD_ID_STA_REC_REMOVE = 0x14;
inline constexpr uint8_t FW_CMD_ID_PM_BSS_CREATED = 0x15;
inline constexpr uint8_t FW_CMD_ID_PM_BSS_CONNECTED = 0x16;
inline constexpr uint8_t FW_CMD_ID_PM_BSS_DISABLE = 0x17;
inline constexpr uint8_t FW_CMD_ID_BEACON = 0x18;
inline constexpr uint8_t FW_CMD_ID_BSS_RLM = 0x19;
inline constexpr uint8_t FW_CMD_ID_MU_EDCA = 0xB0;
inline constexpr uint8_t FW_CMD_ID_SR_PARAMS = 0xB1;
inline constexpr uint8_t FW_EXT_ID_SR_PARAMS = 168;

// The peer name whose station record goes out without its two capability
// bytes: the device mishandles them.
inline constexpr char STA_REC_IOT_TV_NAME[] = "[LG] webOS TV UK6320PWE";

// ---------------------------------------------------------------- record fills

// Fills the radio-link record from the port and its access-point peer (with
// useStationPeer, the peer of the station port when there is one). Without
// a peer the record is left as it was.
void FillBssRlmParam(AdapterContext* adapter, PortContext* port, BssRlmParam* record,
                     uint8_t useStationPeer);
// Streams the peer supports, capped by the adapter's stream word: high
// nibble the transmit cap, low nibble the receive cap.
void BssRlmStreams(const AdapterContext* adapter, const MacTableEntry* peer, uint8_t* tx,
                   uint8_t* rx);
// The whole BSS information record; STATUS_UNSUCCESSFUL without the port's
// BSS slot in use or the peer entries it needs (the record is then zero).
NTSTATUS ZqCmdBuildBssInfo(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer,
                           std::span<uint8_t, BSS_INFO_CMD_LEN> out);
// The station record of a peer; block is the caller's 32 bytes or none.
// wait: the command waits for the firmware's answer.
void ZqCmdBuildStaRec(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                      const uint8_t* block, bool wait, std::span<uint8_t, STA_REC_CMD_LEN> out);
// The PHY-class byte of a peer: bit 0 CCK, 1 OFDM, 2 HT rates, 4 HT, 5 VHT,
// 6 HE.
uint8_t StaRecPhyClass(const MacTableEntry* peer);

// ---------------------------------------------------------------- commands

// All return the status of the command path, or STATUS_UNSUCCESSFUL when a
// required port or peer is missing (nothing sent).
NTSTATUS ZqCmdSetBssInfo(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer);
// A BSS index of 4 or more sends nothing and answers success.
NTSTATUS ZqCmdSetBssRlmParam(AdapterContext* adapter, PortContext* port, uint8_t useStationPeer);
// The peer defaults to the port's access-point entry. On the first chip
// generation a peer in state 3 waits for the firmware's answer.
NTSTATUS ZqCmdSendStaRecUpdate(AdapterContext* adapter, PortContext* port, MacTableEntry* peer,
                               const uint8_t* block);
// removeAll: every record of the BSS (index STA_REC_INDEX_ALL). Clears the
// receive reassembly slots first.
NTSTATUS ZqCmdSendStaRecRemove(AdapterContext* adapter, uint8_t removeAll, uint8_t staRecIndex,
                               uint8_t bssIndex);
NTSTATUS ZqCmdPmIndicateBssCreated(AdapterContext* adapter, PortContext* port);
NTSTATUS ZqCmdSetPmIndicateBssConnected(AdapterContext* adapter, PortContext* port);
NTSTATUS ZqCmdPmDisableBss(AdapterContext* adapter, PortContext* port);
// A template longer than BEACON_TEMPLATE_MAX is refused.
NTSTATUS ZqCmdUpdateBeacon(AdapterContext* adapter, PortContext* port, const uint8_t* beacon,
                           uint32_t length, uint16_t value, uint8_t byteValue);
NTSTATUS ZQcmdnicQmUpdateMUEdcaParams(PortContext* port);
NTSTATUS ZQcmdnicRlmUpdateSRParams(PortContext* port);

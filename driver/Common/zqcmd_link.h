// Small firmware commands of the data path and of power: key installation
// and removal, the default WEP key, the receive packet filter and multicast
// list, power-save profile and U-APSD test parameters, NIC power, radio on
// and off, PCIe power-management control and the link-state counters. The
// EDCA command is in zqcmd.h; the LED and Bluetooth commands too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

// ---------------------------------------------------------------- keys

// The caller's key block (the layout of the MLME's key slots): the address,
// the driver's cipher id, the key length, the key bytes and, for TKIP, the
// two MIC keys.
inline constexpr size_t KEY_BLOCK_CIPHER_AT = 6;
inline constexpr size_t KEY_BLOCK_LENGTH_AT = 7;
inline constexpr size_t KEY_BLOCK_KEY_AT = 8;
inline constexpr size_t KEY_BLOCK_TX_MIC_AT = 40;
inline constexpr size_t KEY_BLOCK_RX_MIC_AT = 48;
inline constexpr size_t KEY_BLOCK_LEN = 56;
inline constexpr size_t KEY_MAX_LEN = 32;  // GCMP-256
static_assert(KEY_BLOCK_KEY_AT + KEY_MAX_LEN == KEY_BLOCK_TX_MIC_AT);

// Driver cipher ids of the key block.
inline constexpr uint8_t KEY_CIPHER_TKIP = 3;

// What the chip layer hands to the key command.
struct KeyCmdRequest {
    uint8_t Add = 0;  // 1 install, 0 remove
    uint8_t PortNumber = 0;
    uint8_t WlanIndex = 0;
    uint32_t Pairwise = 0;  // 1 pairwise, 0 group
    uint8_t KeyIndex = 0;
    const uint8_t* KeyMaterial = nullptr;  // KEY_BLOCK_LEN bytes
    uint8_t Address[6] = {};
};

// The 64-byte key record of command 0x07.
struct KeyCmdRecord {
    uint8_t Add;
    uint8_t Pairwise;
    uint8_t Pairwise2;
    uint8_t Reserved3;
    uint8_t PeerAddress[6];
    uint8_t BssIndex;
    uint8_t FwCipher;
    uint8_t KeyIndex;
    uint8_t KeyLength;
    uint8_t WlanIndex;
    uint8_t Reserved15;
    uint8_t Key[32];  // TKIP: key, transmit MIC at 16, receive MIC at 24
    uint8_t Reserved48[16];
};
static_assert(sizeof(KeyCmdRecord) == 64);
static_assert(offsetof(KeyCmdRecord, BssIndex) == 10);
static_assert(offsetof(KeyCmdRecord, WlanIndex) == 14);
static_assert(offsetof(KeyCmdRecord, Key) == 16);

inline constexpr uint8_t FW_CMD_ID_KEY = 0x07;
inline constexpr uint8_t FW_CMD_ID_DEFAULT_KEY = 0x08;
inline constexpr uint8_t FW_CMD_ID_PACKET_FILTER = 0x0A;
inline constexpr uint8_t FW_CMD_ID_MULTICAST_LIST = 0xC1;
inline constexpr uint8_t FW_CMD_ID_POWER_CTRL = 0x05;
inline constexpr uint8_t FW_CMD_ID_WMM_PS_TEST = 0x1E;
inline constexpr uint8_t FW_CMD_ID_NIC_POWER = 0x04;
inline constexpr uint8_t FW_CMD_ID_PCIE_PM = 0xDB;
inline constexpr uint8_t FW_CMD_ID_PCIE_LINK_COUNTER = 0xDA;
inline constexpr uint8_t FW_EXT_ID_LED = 5;
inline constexpr uint8_t FW_EXT_ID_RADIO = 7;
inline constexpr uint8_t FW_EXT_ID_BT = 191;

inline constexpr uint32_t PACKET_FILTER_CMD_LEN = 68;
inline constexpr uint32_t PACKET_FILTER_ALWAYS = 0x2 | 0x8;  // multicast, broadcast
inline constexpr uint32_t MULTICAST_CMD_LEN_V1 = 200;
inline constexpr uint32_t MULTICAST_CMD_LEN_V2 = 204;
inline constexpr uint32_t MULTICAST_MAX_ADDRESSES = 32;
static_assert(8 + 6 * MULTICAST_MAX_ADDRESSES == MULTICAST_CMD_LEN_V1);

// The firmware cipher id and key length the record carries for a driver
// cipher id; 0 and 0 for one the firmware does not know.
struct FwKeyCipher {
    uint8_t FwCipher;
    uint8_t LengthAdd;  // added to the key length (TKIP's MIC keys)
    bool CopyKey;
};
FwKeyCipher ZqCmdKeyCipher(uint8_t driverCipher);

// Fills the key record; STATUS_INVALID_PARAMETER for a key longer than 32
// bytes or a TKIP key that is not 16 (the record is then zero).
NTSTATUS ZqCmdBuildKeyRecord(AdapterContext* adapter, const KeyCmdRequest* request,
                             KeyCmdRecord* record);
// Adding a pairwise key clears the reassembly slots and waits for the
// firmware's key-done answer; a time-out is reported as such and the key is
// not taken as installed. The record's key bytes are wiped once sent.
NTSTATUS ZqCmdSetAddDeleteKey(AdapterContext* adapter, const KeyCmdRequest* request);
NTSTATUS ZqCmdSetDefaultKeyId(AdapterContext* adapter, const KeyCmdRequest* request);

// ---------------------------------------------------------------- filter, power, radio

// More than MULTICAST_MAX_ADDRESSES addresses are refused
// (STATUS_INVALID_PARAMETER, nothing sent), so that the caller can fall back
// to all-multicast instead of losing addresses.
NTSTATUS ZqCmdSetMulticastList(AdapterContext* adapter, PortContext* port, const uint8_t* addresses,
                               uint32_t lengthBytes);
NTSTATUS ZqCmdSetPowerCtrl(AdapterContext* adapter, PortContext* port, uint8_t profile);
NTSTATUS ZqCmdSetWmMPSTest(AdapterContext* adapter, PortContext* port);
NTSTATUS ZqCmdSendNicPowerCtrl(AdapterContext* adapter, uint8_t value);
NTSTATUS ZqCmdSetRadioOnOff(AdapterContext* adapter, uint8_t on);
NTSTATUS ZqCmdSetPciePmCtrl(AdapterContext* adapter, uint32_t value);
NTSTATUS ZqCmdQueryPcieLinkStateCounter(AdapterContext* adapter, uint32_t value);

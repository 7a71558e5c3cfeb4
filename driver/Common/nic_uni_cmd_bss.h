// The legacy network and peer commands in the unified format: network
// activation as a device-information command and a BSS command, the BSS
// information and radio-link updates as BSS commands of tag tables, the
// station record and its removal as station-record commands, and the
// beamforming actions.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/nic_uni_cmd_event.h"
#include "driver/Common/nic_uni_cmd_scan.h"

inline constexpr uint8_t UNI_CMD_ID_DEV_INFO = 0x01;
inline constexpr uint8_t UNI_CMD_ID_BSS_INFO = 0x02;
inline constexpr uint8_t UNI_CMD_ID_STA_REC = 0x03;
inline constexpr uint8_t UNI_CMD_ID_BF = 0x33;
inline constexpr NTSTATUS UNI_CMD_NO_SUCH_PEER = MakeStatus(0xC0010015);

// Connection types of the BSS and station elements.
uint32_t nicUniCmdBssInfoConnType(const PortContext* port);
uint32_t nicUniCmdStaRecConnType(uint8_t legacyCode);
// The 9-bit PHY-type bitmap of a peer's PHY-class byte; 0x010 without one.
uint16_t nicUniCmdPhyTypeBitmap(const MacTableEntry* peer);

std::span<const UniCmdTagTable> nicUniCmdBssInfoTagTable();
std::span<const UniCmdTagTable> nicUniCmdStaRecTagTable();

NTSTATUS nicUniCmdBssActivateCtrl(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetBssInfo(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetBssRlm(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdUpdateStaRec(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdRemoveStaRec(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdBFAction(PortContext* port, UniCmdRequest* request);

// The legacy scan commands in the unified format: the scan request and the
// scheduled-scan configuration assembled from tag tables, the scan cancel
// and the scheduled-scan enable, all as unified command 0x16.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/nic_uni_cmd_event.h"

inline constexpr uint8_t UNI_CMD_ID_SCAN = 0x16;

// A tag builder reads the legacy record and writes at most one kind of
// element at out; it returns the bytes written (0: the element is absent).
using UniCmdTagBuilder = uint32_t (*)(PortContext* port, std::span<uint8_t> out,
                                      std::span<const uint8_t> legacy);
struct UniCmdTagTable {
    uint32_t MaxLength;  // the most its builder writes
    UniCmdTagBuilder Builder;
    const char* Name;
};
// Builds one unified command uniId of a tag table: the fixed part, then
// each row's element in table order; a row that writes 0 bytes adds none.
NTSTATUS nicUniCmdAssembleTags(PortContext* port, UniCmdRequest* request,
                               std::span<const UniCmdTagTable> table, uint8_t uniId,
                               std::span<const uint8_t> fixed);
std::span<const UniCmdTagTable> nicUniCmdScanTagTable();
std::span<const UniCmdTagTable> nicUniCmdSchedScanTagTable();

NTSTATUS nicUniCmdScanReqV2(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdScanCancel(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSchedScanEnable(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSchedScanReq(PortContext* port, UniCmdRequest* request);

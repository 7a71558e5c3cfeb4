// Builders of the command map that turn one legacy command payload into the
// unified command that carries the same request. Each checks the legacy id
// and length it reads (UNI_CMD_BUILDER_MISMATCH, nothing appended), allocates
// its entries and never sends anything itself.
#pragma once
#include <cstdint>

#include "driver/Common/nic_uni_cmd_event.h"

// Legacy commands of the newer generation without a unified form: nothing
// is appended and the translation answers success without sending.
NTSTATUS nicUniCmdNotSupport(PortContext* port, UniCmdRequest* request);

// Configuration family (unified 0x0E).
NTSTATUS nicUniCmdCustomerCfg(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSwDbgCtrl(PortContext* port, UniCmdRequest* request);

// Host and power family.
NTSTATUS nicUniCmdSetRxFilter(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetMbmc(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdPowerCtrl(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdPmDisable(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdPmEnable(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdPowerSaveMode(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetWmmPsTestParams(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetSuspendMode(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdWsysFwLog2Host(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSerAction(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdBtCtrl(PortContext* port, UniCmdRequest* request);

// Channel and regulatory family.
NTSTATUS nicUniCmdSetDomainV2(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetCountryPwrLimitPerRate(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdChPrivilege(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdChAbortPrivilege(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdChReqPrivilege(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdGetTsf(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdTwtArgtUpdate(PortContext* port, UniCmdRequest* request);

// Beacon, addresses, statistics, link parameters.
NTSTATUS nicUniCmdBcnContent(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetMultiAddr(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdGetStaStatistics(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdGetLinkQuality(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdUpdateEdcaSet(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdUpdateMuEdca(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdUpdateSrParams(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSR(PortContext* port, UniCmdRequest* request);

// Sniffer, in-chip sniffer and channel-state capture.
NTSTATUS nicUniCmdSetMonitor(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetIcsSniffer(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdSetCSI(PortContext* port, UniCmdRequest* request);

// Keys.
NTSTATUS nicUniCmdInstallKey(PortContext* port, UniCmdRequest* request);
NTSTATUS nicUniCmdInstallDefaultKey(PortContext* port, UniCmdRequest* request);

// E-fuse.
NTSTATUS nicUniCmdEfuseFreeBlock(PortContext* port, UniCmdRequest* request);

// Factory calibration (legacy 0xED/190) as unified 0x7C: one element of tag
// 0 that carries the legacy record as it stands (a query only its 24-byte
// head); the firmware answers a query with calibration events 0x7C.
inline constexpr uint8_t UNI_CMD_FACTCAL = 0x7C;
NTSTATUS nicUniCmdFactCal(PortContext* port, UniCmdRequest* request);

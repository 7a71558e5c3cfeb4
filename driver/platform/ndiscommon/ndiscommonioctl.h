// The private control device: the one device object vendor tools open, its
// dispatch of private request codes through four handler tables, the
// requests parked until a firmware event answers them, and the shared
// routines of the register, recovery-test and device-state requests.
//
// A request carries its private code in the first four input bytes and uses
// the output buffer both for its parameters and for its answer. Handlers
// check every length they use: a fixed-size handler answers a short buffer
// with STATUS_BUFFER_OVERFLOW and the length it needs.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/io.h"

inline constexpr uint32_t IOCTL_QVO_PRIVATE =
    CTL_CODE(FILE_DEVICE_PHYSICAL_NETCARD, 0, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
static_assert(IOCTL_QVO_PRIVATE == 0x00170002);
inline constexpr char16_t QVO_DEVICE_NAME[] = u"\\Device\\QVOWLAN";
inline constexpr char16_t QVO_LINK_NAME[] = u"\\DosDevices\\QVOWLAN";
inline constexpr uint32_t PRIVATE_DEVICE_SIGNATURE = 0x51564F2B;  // "+OVQ" in memory

// The device's reserved extension.
struct PrivateDeviceExtension {
    uint32_t Signature;
    NDIS_HANDLE DeviceHandle;
    DEVICE_OBJECT* DeviceObject;
    AdapterContext* Adapter;
};
static_assert(sizeof(PrivateDeviceExtension) == 32);

using PrivateOidHandler = NTSTATUS (*)(AdapterContext* adapter, IRP* irp, uint8_t* buffer,
                                       uint32_t length, uint32_t* written, uint32_t* needed);
#pragma pack(push, 1)
struct PrivateOidEntry {
    uint32_t Code;
    PrivateOidHandler Handler;
};
#pragma pack(pop)
static_assert(sizeof(PrivateOidEntry) == 12);

// The four tables in the order the scan walks them.
std::span<const PrivateOidEntry> PrivateOidTableA();
std::span<const PrivateOidEntry> PrivateOidTableB();
std::span<const PrivateOidEntry> PrivateOidTableC();
std::span<const PrivateOidEntry> PrivateOidTableD();

// Registers the driver's private device for this adapter (one device per
// driver: an adapter that finds it taken by another goes on without one).
NTSTATUS NdisCommonRegisterDevice(AdapterContext* adapter);
// Removes the device when this adapter registered it (no request reaches
// the adapter afterwards, and none is still inside a handler), then
// cancels every request still parked. Called by the halt of either kind.
void NdisCommonDeregisterDevice(AdapterContext* adapter);
NTSTATUS NdisCommonDeviceIoDispatch(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS NdisCommonProcessIOCTL(AdapterContext* adapter, IRP* irp, uint32_t code,
                                uint8_t* buffer, uint32_t length, uint32_t* written,
                                uint32_t* needed);
bool NdisCommonAdapterSanity(AdapterContext* adapter);

// ---------------------------------------------------------------- parked requests

// Parks the request until an answer of the expected event (PENDING_ANSWER_*)
// arrives; for register answers, only the answer for that address.
// STATUS_PENDING, or STATUS_CANCELLED for a request cancelled already.
NTSTATUS NdisCommonPendIrp(AdapterContext* adapter, IRP* irp, uint8_t expectedEvent,
                           uint32_t address = 0);
void NdisCommonCancelIrpRoutine(DEVICE_OBJECT* device, IRP* irp);
// Completes the oldest parked request with STATUS_CANCELLED.
void NdisCommonCancelPendingIrp(AdapterContext* adapter);
// Completes every parked request with STATUS_CANCELLED.
void NdisCommonCancelAllPendingIrps(AdapterContext* adapter);
// The firmware's answers (legacy events 0x05, 0x44 and 0x7C, whole with
// their header).
void ProcessAccessReg(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessGetChipReq(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessCoexCtrl(AdapterContext* adapter, std::span<const uint8_t> event);

// ---------------------------------------------------------------- shared routines

// Removes a file of the driver's directory (the file sandbox: a path that
// leaves it is refused and nothing is removed). No result.
void DeleteFile(const char16_t* path);
// True when no port is connected and none runs its own BSS.
bool IsAllPortIdle(AdapterContext* adapter);
// The 68-byte scan query record moved between the tool and the driver.
inline constexpr uint32_t SCAN_QUERY_RECORD_LENGTH = 68;
void CopyScanQueryInput(const uint8_t* source, uint8_t* destination);
void FillScanQueryOutput(uint8_t* destination, const uint8_t* source);

// A numeric system-error-recovery test mode becomes one SER control command
// for the firmware; an unknown mode sends nothing. Always 0.
NTSTATUS QvoOidSetSer(AdapterContext* adapter, uint32_t mode);

// ---------------------------------------------------------------- handlers

#define QVO_PRIVATE_HANDLER(name)                                                          \
    NTSTATUS name(AdapterContext* adapter, IRP* irp, uint8_t* buffer, uint32_t length, \
                  uint32_t* written, uint32_t* needed)
QVO_PRIVATE_HANDLER(FuncGetCr);
QVO_PRIVATE_HANDLER(FuncSetCr);
QVO_PRIVATE_HANDLER(FuncSetIoMode);
QVO_PRIVATE_HANDLER(FuncRefreshStaStat);
QVO_PRIVATE_HANDLER(FuncGetCoexInfo);
QVO_PRIVATE_HANDLER(FuncGetChip);
QVO_PRIVATE_HANDLER(FuncWaitFwAnswer);
QVO_PRIVATE_HANDLER(FuncGenSwitchChk);
QVO_PRIVATE_HANDLER(FuncVerifSysRcvy);
QVO_PRIVATE_HANDLER(FuncGetD3Cfg);
QVO_PRIVATE_HANDLER(FuncSetD3Cfg);
QVO_PRIVATE_HANDLER(FuncSetBtL0p4RecoverState);
QVO_PRIVATE_HANDLER(FuncSetBtL0p4Recovery);
QVO_PRIVATE_HANDLER(FuncSetTestYBFlag);
QVO_PRIVATE_HANDLER(FuncSetScanNoAP);
// Statistics, status texts, beam forming, MBO and SER.
QVO_PRIVATE_HANDLER(FuncGetTxStat);
QVO_PRIVATE_HANDLER(FuncGetLinkRecord);
QVO_PRIVATE_HANDLER(FuncGetTxRateRecord);
QVO_PRIVATE_HANDLER(FuncGetValueTable);
QVO_PRIVATE_HANDLER(FuncShowStaStat);
QVO_PRIVATE_HANDLER(FuncGetWfdInfo);
QVO_PRIVATE_HANDLER(FuncGetBfReportText);
QVO_PRIVATE_HANDLER(FuncGetBfTagText);
QVO_PRIVATE_HANDLER(FuncBFProfile);
QVO_PRIVATE_HANDLER(FuncSetCsi);
QVO_PRIVATE_HANDLER(FuncSetMbo);
QVO_PRIVATE_HANDLER(FuncSetSer);

// The fixed-size rule: true when the buffer holds n bytes (written and
// needed become n); else written 0, needed n.
bool PrivateFixedSize(uint32_t length, uint32_t n, uint32_t* written, uint32_t* needed);
// The exact-size rule: the same, for a length of exactly n.
bool PrivateExactSize(uint32_t length, uint32_t n, uint32_t* written, uint32_t* needed);

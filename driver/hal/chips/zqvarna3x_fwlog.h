// Kestrel's firmware log read from device memory: the ring's control block,
// the hardware semaphore the host and the firmware share while the host
// copies (semaphore 19), the wrap-around copy into the host buffer, and the
// new read position reported back (unified command or CCIF register).
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t FW_LOG_SEMAPHORE = 19;
inline constexpr uint32_t FW_LOG_SEMAPHORE_TRIES = 100;
inline constexpr uint32_t CONSYS_SEMA_ACQUIRE_BASE = 0x7C070000;
inline constexpr uint32_t CONSYS_SEMA_RELEASE_BASE = 0x7C070200;
inline constexpr uint32_t CONSYS_SEMA_COUNT = 32;
inline constexpr uint32_t FW_LOG_CTRL_BLOCK_BYTES = 32;
inline constexpr uint32_t FW_LOG_SOURCE_MAIN = 0;
inline constexpr uint32_t FW_LOG_SOURCE_CPU = 1;

struct FwLogSource {
    uint32_t SourceId = 0;
    uint32_t CtrlAddr = 0;
    uint32_t RingBase = 0;
    uint32_t RingSize = 0;
    uint32_t CtrlWord0 = 0;
    uint32_t ReadOffset = 0;
    uint32_t WriteOffset = 0;
    uint32_t CtrlWord2 = 0;
    uint8_t* HostBuffer = nullptr;  // at least RingSize bytes
};

struct FwLogCtrl {
    uint32_t ReadPointerMode = 0;  // 1: CCIF register, else the unified command
    uint8_t Initialised = 0;
    uint8_t Enabled = 0;
    uint8_t CalledWhileDisabled = 0;
    FwLogSource Source;
    AdapterContext* Adapter = nullptr;
    uint32_t CallCount = 0;
    uint32_t SkipCount = 0;
    uint32_t DoneCount = 0;
    uint32_t BytesRead[2] = {};
    // The bytes of the last drain in HostBuffer (what a consumer takes).
    uint32_t LastDrainBytes = 0;
};

// The driver-wide reader.
extern FwLogCtrl gFwLogCtrl;

// What a set-up gives the reader: the adapter, the ring, where its bytes go
// and how the read position goes back to the firmware.
struct FwLogSetUp {
    uint32_t SourceId = FW_LOG_SOURCE_MAIN;
    uint32_t CtrlAddr = 0;
    uint32_t RingSize = 0;
    uint8_t* HostBuffer = nullptr;
    uint32_t ReadPointerMode = 0;
    uint32_t CcifRegister = 0;
};
// Sets the reader up for the adapter (its mutex too) and switches it on;
// refuses a ring without size or buffer.
NTSTATUS FwLogCtrlSetUp(AdapterContext* adapter, const FwLogSetUp& setUp);
// The reader forgets the adapter (when the adapter goes).
void FwLogCtrlTearDown(AdapterContext* adapter);

// The entry: one drain of the source, under the adapter's mutex and driver
// ownership; 0 always.
uint32_t fwLogMmioHandler();
void fwLogCtrlSubHandler(AdapterContext* adapter, FwLogCtrl* ctrl, FwLogSource* source);
void fwLogCtrlReadHeader(AdapterContext* adapter, FwLogCtrl* ctrl, FwLogSource* source);
void fwLogCtrlUpdateRp(AdapterContext* adapter, FwLogCtrl* ctrl, FwLogSource* source,
                       uint32_t readOffset);

// 0 acquired, 1 not (index 32 or more: not, without touching a register).
uint32_t consys_sema_acquire(AdapterContext* adapter, uint32_t index);
uint32_t consys_sema_acquire_timeout(AdapterContext* adapter, uint32_t index, uint32_t tries);
void consys_sema_release(AdapterContext* adapter, uint32_t index);

// `ChipOps` slot 62 on Kestrel.
void kestrel_ccif_set_fw_log_read_pointer(AdapterContext* adapter, uint32_t sourceId,
                                          uint32_t readOffset);

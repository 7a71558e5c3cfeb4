// Records of the adapter core: the adapter header region, threads and timers.
#pragma once
#include <atomic>
#include <cstdint>

#include "os/kernel/clock.h"
#include "os/kernel/dispatcher.h"
#include "os/kernel/thread.h"
#include "os/ndis/ndis.h"

struct AdapterContext;
struct PortContext;
struct PlatformTimer;

// AdapterFlags bits; no other bit is ever set.
inline constexpr uint32_t AF_MLME_RESTART = 0x2;
inline constexpr uint32_t AF_POWER_RESUME = 0x4;
inline constexpr uint32_t AF_SG_DMA_REGISTERED = 0x8;
inline constexpr uint32_t AF_TX_HOLD = 0x20;
inline constexpr uint32_t AF_HALTING = 0x40;
inline constexpr uint32_t AF_REMOVED = 0x100;
inline constexpr uint32_t AF_FW_RECOVERY = 0x800;
inline constexpr uint32_t AF_CH_PRIVILEGE_PENDING = 0x1000;
inline constexpr uint32_t AF_SCAN_RUNNING = 0x4000;
inline constexpr uint32_t AF_RADIO_OFF = 0x20000;
inline constexpr uint32_t AF_OS_SCAN_PENDING = 0x1000000;
inline constexpr uint32_t AF_SURPRISE_REMOVED = 0x10000000;
inline constexpr uint32_t AF_SUSPENDED = 0x40000000;
inline constexpr uint32_t AF_STOP_MASK = AF_HALTING | AF_SURPRISE_REMOVED;

inline constexpr uint32_t ADAPTER_SIGNATURE = 0xAABBCCDD;
inline constexpr uint32_t MAX_PORT_NUM = 5;
inline constexpr uint32_t ADAPTER_TIME_STAMP_COUNT = 8;

// The adapter record's header region.
struct AdapterCoreRegion {
    NDIS_HANDLE MiniportAdapterHandle = nullptr;
    uint32_t Signature = 0;
    std::atomic<uint32_t> AdapterFlags{0};
    uint32_t NdisState = 0;
    NDIS_SPIN_LOCK NdisStateLock;
    uint32_t AdapterRunning = 0;
    uint32_t PortCount = 0;
    PortContext* Ports[MAX_PORT_NUM] = {};
    uint16_t PciDeviceId = 0;
    char SmbiosStrings[4][64] = {};
    uint8_t PlatformQuirk0 = 0;
    uint8_t PlatformQuirk1 = 0;
    uint8_t PlatformQuirk2 = 0;
    uint32_t PlatformQuirkWord = 0;
    struct SettingsBlock* SettingsBlock = nullptr;
    struct HifPciContext* HifPciContext = nullptr;
    struct P2pContext* P2pContext = nullptr;
    struct TxPathContext* TxPathContext = nullptr;
    struct RxPathContext* RxPathContext = nullptr;
    uint32_t* SupportedPhyTypeList = nullptr;
    uint32_t SupportedPhyTypeListSize = 0;
    std::atomic<uint8_t> LowPowerMode{0};  // read by every thread that brackets ownership
    NDIS_SPIN_LOCK AdapterFlagLock;
    uint32_t CpuVendor = 0;
    uint32_t HvciEnabled = 0;
    os::TimeFields TimeStamps[ADAPTER_TIME_STAMP_COUNT] = {};
    uint32_t EventLogSequence = 0;
    // Firmware and recovery state read by the firmware command channel.
    std::atomic<uint8_t> FwRunningFlag{0};       // 1 once the RAM firmware runs
    std::atomic<uint8_t> FwJustStarted{0};       // RAM firmware started within the last 10 s
    int64_t FwStartTime = 0;                     // system time of that start
    std::atomic<uint8_t> RecoveryInProgress{0};  // set by error recovery
    // The thread running that recovery: its own download commands pass.
    std::atomic<uint64_t> RecoveryThreadId{0};
    std::atomic<uint32_t> FwRecoveryState{0};    // 1 or 2 while a firmware recovery runs
    // Capabilities the running firmware reports.
    // Nonzero: 2.4 GHz only. The start-up answer writes it on the receive
    // thread while the open may already read it.
    std::atomic<uint8_t> SingleBand{0};
    uint8_t FwCap6Ghz = 0;        // nonzero: 6 GHz supported
    uint8_t FactoryCalCap = 0;    // nonzero: factory calibration can be exchanged
    uint8_t DomainCmdForm2 = 0;   // 1: domain information always in its second form
    uint16_t StreamConfig = 0x22; // TX stream count bits 0-3, RX bits 4-7
    uint8_t VhtFeatureA = 0;
    uint8_t VhtFeatureB = 0;
    uint8_t TxFeature = 0;
    uint8_t PhyFeature = 0;
    uint8_t FwAntennaMask = 0;    // as the firmware reported it
    uint8_t TxAntennaMask = 0;    // operating mask
    uint8_t TxStreamCount = 0;
    uint8_t RxStreamCount = 0;
};

// The common settings block, allocated beside the adapter record.
inline constexpr uint32_t STORED_FRAME_BUFFER_SIZE = 1024;
struct SettingsBlock {
    uint32_t NdisVersion = 0;  // major << 16 | minor
    uint8_t* StoredFrameBuffer = nullptr;
    uint32_t StoredFrameLength = 0;  // 0: no frame stored
};

inline constexpr uint32_t SUPPORTED_PHY_TYPE_LIST_SIZE = 32;

// One driver system thread.
using ThreadBody = void (*)(void* context);
inline constexpr uint8_t THREAD_STATE_NONE = 0;
inline constexpr uint8_t THREAD_STATE_PREPARED = 1;
inline constexpr uint8_t THREAD_STATE_RUNNING = 2;
inline constexpr uint8_t THREAD_STATE_STOP_SIGNALLED = 4;
inline constexpr uint32_t THREAD_NAME_SIZE = 64;

struct ThreadRecord {
    void* ThreadHandle = nullptr;
    std::atomic<uint8_t> State{THREAD_STATE_NONE};
    uint8_t PrepareCount = 0;
    ThreadBody Body = nullptr;
    void* Context = nullptr;
    char Name[THREAD_NAME_SIZE] = {};
    os::ThreadObject* ThreadObject = nullptr;
    KEVENT ExitEvent;
    KEVENT WorkEvent;
};

// One named one-shot timer; its callback re-arms it.
using PlatformTimerCallback = void (*)(void* systemSpecific1, PortContext* owner,
                                       PlatformTimer* timer, void* systemSpecific3);
inline constexpr uint32_t TIMER_NAME_SIZE = 40;

struct PlatformTimer {
    uint8_t Created = 0;
    NDIS_HANDLE TimerObject = nullptr;
    uint32_t PeriodMs = 0;
    std::atomic<uint8_t> Pending{0};
    uint8_t Periodic = 0;
    PlatformTimerCallback Callback = nullptr;
    PortContext* Owner = nullptr;
    char Name[TIMER_NAME_SIZE] = {};
    uint8_t Released = 0;
    std::atomic<uint8_t> Arming{0};
};

// Threads of the adapter core and the halt byte that stops them.
struct ThreadRegion {
    ThreadRecord FwCmdThread;
    ThreadRecord IntHandlerThread;
    ThreadRecord FwIdxLogThread;
    ThreadRecord ControlCmdThread;
    ThreadRecord IcsCmdThread;
    ThreadRecord CsiCmdThread;
    std::atomic<uint8_t> HaltByte{0};
    std::atomic<uint16_t> TimerCount{0};
    // The millisecond delay on a timer (PollingDriverOwnTimer): its callback
    // only sets the event the delay waits on.
    PlatformTimer PollingDriverOwnTimer;
    KEVENT PollingDriverOwnEvent;
};

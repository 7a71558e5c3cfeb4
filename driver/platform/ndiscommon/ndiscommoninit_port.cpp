/*
 * Builds, configures and tears down the driver's per-port records, which live in the adapter's
 * port table indexed by port number. A record is allocated, given its number by the caller, then
 * brought up with locks, packet parking, a send thread and a work item. Two further functions fill
 * its settings, one with fixed start values and the other from the adapter's registry values and
 * derived defaults. Teardown runs the other way: threads are stopped and joined before the locks
 * and parking they use go, and the record's memory is released last. The send threads share the
 * adapter's halt flag and the port's stop flag with the code that ends them.
 */
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"

#include "driver/Common/p2p/p2pms.h"

#include <atomic>
#include <cstring>
#include <new>

#include "driver/Common/mlme/mlmeauth.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/hal/common/phycfg.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "os/ndis/workitem.h"

namespace {

constexpr int kThreadPriority = 16;
// The major version sits in the high 16 bits and the minor in the low 16, so 0x6001E is 6 and 0x1E
// = 30, that is NDIS 6.30. This layout lets versions be compared with a plain >=.
constexpr uint32_t kNdisVersion630 = 0x6001E;

const char* const kSendThreadNames[MAX_PORT_NUM] = {
    "WdiSendDataThread0", "WdiSendDataThread1", "WdiSendDataThread2", "WdiSendDataThread3",
    "WdiSendDataThread4"};

// Waits for work and sends until the adapter halts or the port's send
// threads are told to stop.
template <typename Work>
void SendLoop(AdapterContext* adapter, PortContext* port, ThreadRecord* record, Work work) {
    os::SetThreadPriority(os::CurrentThread(), kThreadPriority);
    while (adapter->HaltByte.load() == 0 && port->SendThreadStop.load() == 0) {
        PlatformWaitEventMs(&record->WorkEvent, 0);
        // Both flags are read again after the wait because a stop request also wakes the thread.
        // Without this check it would run one more send pass during teardown.
        if (adapter->HaltByte.load() != 0 || port->SendThreadStop.load() != 0) break;
        work();
    }
}

// The thread receives only the adapter, so the port number is fixed at compile time and the port
// is looked up in the table. NdisCommonInitPort must therefore store the port in its slot before
// launching; with an empty slot the thread ends at once.
template <uint32_t N>
void WdiSendDataThread(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PortContext* port = adapter->Ports[N];
    if (port == nullptr) return;
    SendLoop(adapter, port, &port->SendThread, [port] { WdiSendDataProcess(port); });
}

// Runs on port 0's stop flag although its thread record belongs to the transmit path context, so
// stopping port 0 ends this thread as well as that port's own send thread.
void WdiSendDataThreadAfterSER(void* context) {
    auto* adapter = static_cast<AdapterContext*>(context);
    PortContext* port = adapter->Ports[0];
    if (port == nullptr || adapter->TxPathContext == nullptr) return;
    SendLoop(adapter, port, &adapter->TxPathContext->SendDataThreadAfterSER,
             [adapter] { WdiSendDataAfterSERProcess(adapter); });
}

// Indexed by port number, in step with kSendThreadNames. If MAX_PORT_NUM grows, both tables need a
// new entry, because missing ones would be null pointers.
constexpr ThreadBody kSendThreadBodies[MAX_PORT_NUM] = {
    WdiSendDataThread<0>, WdiSendDataThread<1>, WdiSendDataThread<2>, WdiSendDataThread<3>,
    WdiSendDataThread<4>};

void StopThread(AdapterContext* adapter, ThreadRecord* record) {
    PlatformSignalThreadStop(adapter, record);
    PlatformJoinThread(adapter, record);
}

}  // namespace

// The adapter's own settings block takes precedence; the global version answers only while the
// adapter has none.
uint32_t AdapterNdisVersion(const AdapterContext* adapter) {
    return adapter->SettingsBlock != nullptr ? adapter->SettingsBlock->NdisVersion : gNdisVersion;
}

// Sets *out to null before anything can fail, so a caller never sees a stale pointer. PortNumber
// is not assigned here: the caller sets it before NdisCommonInitPort, which uses it to pick the
// table slot, thread body and thread name.
NTSTATUS NdisCommonInitAllocPort(AdapterContext* adapter, uint32_t portType, uint32_t subState,
                                 PortContext** out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, sizeof(PortContext), kPortTag) != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "NdisCommonInitAllocPort: no memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(mem, 0, sizeof(PortContext));
    // The object is built in pool memory by placement new, so N6FreePortRecord has to run the
    // destructor itself and then free the same size.
    auto* port = new (mem) PortContext();
    port->Adapter = adapter;
    port->MiniportAdapterHandle = adapter != nullptr ? adapter->MiniportAdapterHandle : nullptr;
    port->PortType = portType;
    port->PortSubState = subState;
    *out = port;
    return STATUS_SUCCESS;
}

NTSTATUS NdisCommonInitPort(PortContext* port) {
    if (port == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "NdisCommonInitPort: no port");
        return STATUS_SUCCESS;
    }
    AdapterContext* adapter = port->Adapter;
    uint32_t number = port->PortNumber;
    // The slot must be empty or already hold this port; a port is never stored over another one.
    if (adapter == nullptr || number >= MAX_PORT_NUM ||
        (adapter->Ports[number] != nullptr && adapter->Ports[number] != port)) {
        return STATUS_INVALID_PARAMETER;
    }

    // The flag keeps a second call from initialising live locks again, and tells N6TermPort
    // whether there are locks to free.
    if (port->LocksInitialised == 0) {
        for (auto& lock : port->DataLocks) MemAllocateSpinLockCounted(&lock);
        for (auto& lock : port->BaLocks) MemAllocateSpinLockCounted(&lock);
        for (auto& lock : port->ReorderQueueLocks) MemAllocateSpinLockCounted(&lock);
        for (auto& event : port->DataEvents) {
            KeInitializeEvent(&event, os::EventType::Synchronization, false);
        }
        port->LocksInitialised = 1;
    }

    // Parking exists before the send thread that drains it.
    if (port->ParkingReady == 0) NBLsParkingInit(port);
    // Cleared before the launch, since N6TermPort leaves it at 1 and a new thread would otherwise
    // leave its loop immediately.
    port->SendThreadStop.store(0);
    PlatformPrepareThread(adapter, adapter, &port->SendThread, kSendThreadBodies[number],
                          kSendThreadNames[number]);
    // The receive thread walks the table and wakes the send threads of the
    // ports it finds: a port appears there only once its locks, events,
    // parking and send-thread record exist. Its send thread, launched next,
    // finds it there.
    std::atomic_ref<PortContext*>(adapter->Ports[number]).store(port, std::memory_order_release);
    // From here on a failure return undoes nothing: the port stays in the table and threads
    // already started keep running. The caller has to tear the port down, and N6FreePortMemory can
    // still find it through its slot.
    if (PlatformLaunchThread(adapter, &port->SendThread) != STATUS_SUCCESS) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "%s: launch failed", kSendThreadNames[number]);
        return STATUS_UNSUCCESSFUL;
    }
    if (number == 0 && adapter->TxPathContext != nullptr) {
        ThreadRecord* afterSer = &adapter->TxPathContext->SendDataThreadAfterSER;
        PlatformPrepareThread(adapter, adapter, afterSer, WdiSendDataThreadAfterSER,
                              "WdiSendDataThreadAfterSER");
        if (PlatformLaunchThread(adapter, afterSer) != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "WdiSendDataThreadAfterSER: launch failed");
            return STATUS_UNSUCCESSFUL;
        }
    }

    port->IoWorkItem = NdisAllocateIoWorkItem(adapter->MiniportAdapterHandle);
    if (port->IoWorkItem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    port->ApTimeStamp = 0;
    return STATUS_SUCCESS;
}

void NdisCommonInitPortUserCfg(PortContext* port) {
    AdapterContext* adapter = port->Adapter;
    PortUserConfig& u = port->UserCfg;
    std::memset(u.LinkCounters, 0, sizeof(u.LinkCounters));
    u.FragThreshold = 2346;
    u.RxPacketFilter = RX_PACKET_FILTER_DEFAULT;
    u.OsRxPacketFilter = RX_PACKET_FILTER_DEFAULT;
    // Clears bits 0x1, 0x2 and 0x10, sets 0x20 and keeps the rest; for example 0x113 becomes
    // 0x120.
    u.ConnectionFlags = (u.ConnectionFlags & ~(0x1u | 0x2u | 0x10u)) | 0x20u;
    u.ModeWord = 2;
    u.SecondModeWord = 1;
    u.Mask16 = 0xFF00;
    port->PortActive = 1;
    u.ModeByte = 1;
    u.SupportedOpModes = OP_MODE_AP | OP_MODE_STATION | OP_MODE_MONITOR;
    if (AdapterNdisVersion(adapter) >= kNdisVersion630) {
        u.SupportedOpModes |= OP_MODE_P2P_DEVICE | OP_MODE_P2P_GO | OP_MODE_P2P_CLIENT;
    }
    u.FfBytes[0] = u.FfBytes[1] = 0xFF;
    u.Word4 = 4;
    u.Value0B0B = 0x0B0B;
    std::memset(u.ElementBuffer26, 0, sizeof(u.ElementBuffer26));
    std::memset(u.ElementBuffer22, 0, sizeof(u.ElementBuffer22));
    std::memset(u.RateBuffer, 0, sizeof(u.RateBuffer));
    // Clears bits 18 to 21, then sets bits 0 to 15 and bit 17. Bit 16 and bits 22 to 31 keep their
    // values, so 0 becomes 0x0002FFFF and 0xFFFFFFFF becomes 0xFFC3FFFF.
    u.RateControlWord = (u.RateControlWord & 0xFFC3FFFFu) | 0x2FFFFu;
    // Zeroed first because the writes below each fill in one field of the word.
    u.TxRateWord = 0;
    WRITE_PHY_CFG_BW(adapter, &u.TxRateWord, 0);
    WRITE_PHY_CFG_MCS(adapter, &u.TxRateWord, 15);
    WRITE_PHY_CFG_SHORT_GI(adapter, &u.TxRateWord, 0);
    WRITE_PHY_CFG_STBC(adapter, &u.TxRateWord, 0);
    u.FeatureFlags &= ~(0x20u | 0x400u | 0x8000u);
    u.SmallSettings[0] = 1;
    u.SmallSettings[1] = 0;
    u.SmallSettings[2] = 0;
    u.SecondWord4 = 4;
    port->PhyMode = 11;
    NdisCommonSetStaDefaults(adapter, port->PortNumber);
    u.ConnectionFlags = (u.ConnectionFlags & ~(0x1u | 0x2u | 0x10u)) | 0x20u;
}

// These fields belong to the adapter, not the port, so setting up any port resets them for all.
// PmMode is the exception: only port 0 resets it, and setting up another port leaves the current
// mode alone.
void NdisCommonSetStaDefaults(AdapterContext* adapter, uint32_t portNumber) {
    if (adapter == nullptr) return;
    adapter->StaConnectionByte = 1;
    adapter->StaConnectAttempts = 0;
    if (portNumber == 0) adapter->PmMode = 0;
    adapter->PmWord = 0x0100;
    adapter->PowerSaveByte = 0;
}

void NdisCommonInitUpdatePortDefaultSetting(PortContext* port) {
    AdapterContext* adapter = port->Adapter;
    const RegistrySettings& r = adapter->Registry;
    const DriverDefaultSettings& d = adapter->Defaults;
    PortRegistryConfig& c = port->Cfg;

    // NdisCommonInitPortUserCfg also writes PhyMode, with a fixed 11, so whichever of the two runs
    // last decides the value.
    port->PhyMode = d.PhyMode;
    c.Channel = r.Channel;
    c.CentralChannel = r.Channel;
    c.RtsThresh = r.RtsThresh;
    c.FragThresh = r.FragThresh;
    c.BGProtection = r.BGProtection;
    c.ShortSlot = r.ShortSlot;
    c.IEEE80211H = r.IEEE80211H;
    c.CarrierDetect = r.CarrierDetect;
    c.TXBurst = r.TXBurst;
    c.TransmitSetting = d.CurrentTransmitSetting;
    c.HtConfigWord = d.CurrentTransmitSetting;
    c.DLSCapable = r.DLSCapable;
    c.DirectMode = r.DirectMode;
    c.PSPXlink = r.PSPXlink;
    c.CalibrationOption = r.CalibrationOption;
    c.DynamicTxEnhanceSwitching = r.DynamicTxEnhanceSwitching;
    c.PMEnable = r.PMEnable;
    c.EDCCAEnable = r.EDCCAEnable;
    c.EDCCADebug = r.EDCCADebug;
    c.Auth360 = r.Auth360;
    c.FixAPBW20 = r.FixAPBW20;
    c.G256QAM = r.r2G256QAM;
    c.DisableVirtualPort = r.DisableVirtualPort;
    c.SWChannel = r.SWChannel;
    c.SWChannel5G = r.SWChannel5G;
    c.APTGN = r.APTGN;
    c.HotspotMCCTputOptimization = r.HotspotMCCTputOptimization;
    c.MccStayTimeEnable = d.MccStayTimeEnable;
    c.BssidRepositTime = r.BssidRepositTime;
    c.ProhibitTKIPonHT = r.ProhibitTKIPonHT;
    c.Ch14BOnly = r.Ch14BOnly;
    c.TxPowerDefault = r.TxPowerDefault;
    c.WepConnectCheckEncry = r.WepConnectCheckEncry;
    c.MPolicy = r.MPolicy;
    c.EnablePPAD = r.EnablePPAD;
    c.RxCheckDupFrame = r.RxCheckDupFrame;
    c.EnduranceTest = r.EnduranceTest;
    c.WmmEnable = d.WMMCapable;

    // Registry values apply to every port but 0, and to port 0 when UAPSDSupport is 0. Otherwise
    // port 0 gets APSD forced on for all four access categories, whatever the per-category values
    // say, and a bit is set in the adapter-wide registry settings. The array order is BE, BK, VI,
    // VO.
    if (r.UAPSDSupport == 0 || port->PortNumber != 0) {
        c.APSDCapable = r.APSDCapable;
        c.APSDAC[0] = r.APSDAC_BE;
        c.APSDAC[1] = r.APSDAC_BK;
        c.APSDAC[2] = r.APSDAC_VI;
        c.APSDAC[3] = r.APSDAC_VO;
    } else {
        c.APSDCapable = 1;
        for (auto& ac : c.APSDAC) ac = 1;
        adapter->Registry.Hlk_feature_optional |= 0x80;
    }

    c.WfdGOOperatingChannel = d.WfdGOOperatingChannel;
    port->WifiDirectControl = d.WifiDirectControl;
    port->WfdListenChannel = static_cast<uint8_t>(d.WfdListenChannel);
    c.WfdBandMode = d.AutoWfdBandEnable;
    c.WfdGO6G = 0;
    if (c.WfdBandMode != 1 && c.WfdGOOperatingChannel == 0) {
        adapter->Defaults.WfdGOOperatingChannel = 11;
    }
    // d refers to the same defaults that were just written, so the test sees the new channel. With
    // band mode 0 and channel 0, the default becomes 11 and WfdPhyMode is then set to 2. The
    // port's own copy, taken earlier, stays 0.
    if (d.WfdGOOperatingChannel != 0 || c.WfdBandMode == 1) adapter->Defaults.WfdPhyMode = 2;
}

void N6TermPort(PortContext* port) {
    if (port == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    // Set before the threads are signalled, so that a woken thread finds the flag and leaves its
    // loop. The joins must finish before the locks are freed and the parking queue is flushed, as
    // the send thread drains that queue.
    port->SendThreadStop.store(1);
    if (adapter != nullptr) {
        StopThread(adapter, &port->SendThread);
        if (port->PortNumber == 0 && adapter->TxPathContext != nullptr) {
            StopThread(adapter, &adapter->TxPathContext->SendDataThreadAfterSER);
        }
    }
    if (port->LocksInitialised != 0) {
        for (auto& lock : port->DataLocks) MemFreeSpinLockCounted(&lock);
        for (auto& lock : port->BaLocks) MemFreeSpinLockCounted(&lock);
        for (auto& lock : port->ReorderQueueLocks) MemFreeSpinLockCounted(&lock);
        port->LocksInitialised = 0;
    }
    if (port->IoWorkItem != nullptr) {
        NdisFreeIoWorkItem(port->IoWorkItem);
        port->IoWorkItem = nullptr;
    }
    NBLsParkingQueueFlush(port);
    NBLsParkingFree(port);
}

void N6FreePortRecord(PortContext* port) {
    if (port == nullptr) return;
    AdapterContext* adapter = port->Adapter;
    // The slot is cleared only if it holds this very record. A port that NdisCommonInitPort
    // rejected because its slot was taken can thus be freed without removing the slot's real
    // owner.
    if (adapter != nullptr && port->PortNumber < MAX_PORT_NUM &&
        adapter->Ports[port->PortNumber] == port) {
        adapter->Ports[port->PortNumber] = nullptr;
    }
    port->~PortContext();
    FreeMemoryWithMetaData(port, sizeof(PortContext));
}

void N6FreePortMemory(AdapterContext* adapter) {
    if (adapter == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "N6FreePortMemory: no adapter");
        return;
    }
    // Walks every slot rather than PortCount entries, so gaps in the table do matter to nobody and
    // no port is skipped. The elements hanging off a port are freed first, because they are
    // reached through the record that goes last.
    for (uint32_t i = 0; i < MAX_PORT_NUM; ++i) {
        PortContext* port = adapter->Ports[i];
        if (port == nullptr) continue;
        MlmeScanFreePortElements(adapter, port);
        MlmeAuthFreePortBlobs(port);
        P2pMsFreeBuffer(adapter, port);
        WdiConnectFreePortElements(port);
        N6TermPort(port);
        N6FreePortRecord(port);
    }
    adapter->PortCount = 0;
}

// Fills words 1 to 10 and leaves word 0 to the caller. A short record takes only what fits: with 4
// words, just words 1 to 3 are written, as 4, 1, 1. An empty one is left alone, and the result is
// 0 in each case.
uint32_t N6InitStaAttributes(std::span<uint32_t> record) {
    static constexpr uint32_t kValues[] = {4, 1, 1, 4, 32, 12, 4, 13, 8, 12};
    for (size_t i = 0; i < std::size(kValues) && i + 1 < record.size(); ++i) record[i + 1] = kValues[i];
    return 0;
}

// Same scheme as the station record but with seven values, so 8 words are needed to hold them all.
uint32_t N6InitApAttributes(std::span<uint32_t> record) {
    static constexpr uint32_t kValues[] = {4, 1, 32, 64, 4, 13, 0};
    for (size_t i = 0; i < std::size(kValues) && i + 1 < record.size(); ++i) record[i + 1] = kValues[i];
    return 0;
}

void N6ClearPortBssWord(PortContext* port) {
    if (port != nullptr) port->BssWord = 0;
}

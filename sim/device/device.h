// The simulated adapter: one PCI function of a chosen chip model, plugged into
// a stand-in PCI slot. It answers configuration space, decodes BAR0 through
// the model's address map and remap windows into a register file, keeps an
// access log, plays the ownership handshake, and runs the DMA engine that
// walks the host's descriptor rings through bus addresses only.
//
// The DMA engine runs on the device's own thread, woken by CPU-index
// (doorbell) writes, global-configuration writes and injected receive data;
// StepUntilIdle runs it on the caller's thread instead, for deterministic
// tests (construct with engineThread = false to have no thread at all).
//
// Everything read from host memory is outside input: an index outside its
// ring, a count the 12-bit field cannot hold, or a descriptor the host did not
// hand over is recorded as a device fault and the ring stops until the host
// programs it again; it is never followed.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/pci/pci.h"
#include "sim/device/antennas.h"
#include "sim/device/chip_models.h"
#include "sim/device/link_keys.h"
#include "sim/air/air_frame.h"
#include "sim/device/pci_config.h"
#include "sim/device/radio_rx.h"
#include "sim/device/station_stats.h"
#include "sim/device/wire.h"

namespace sim {

inline constexpr uint32_t kTxRingCount = 18;  // hardware TX rings 0..17
inline constexpr uint32_t kRxRingCount = 6;   // hardware RX rings 0..5
inline constexpr uint32_t kIndexMask = 0xFFF;
// A frame longer than this without a last-segment mark is a host fault.
inline constexpr size_t kMaxTxFrame = 0x10000;

struct RegisterAccess {
    uint64_t sequence = 0;
    bool write = false;
    uint32_t barOffset = 0;
    uint32_t address = 0;  // chip address the access reached (the offset for Local)
    uint32_t value = 0;    // value written, or value returned
    AccessPath path = AccessPath::Local;
    bool refused = false;
};

struct TxFrame {
    uint32_t ring = 0;        // hardware TX ring
    uint32_t firstIndex = 0;  // descriptor index of the first segment
    std::vector<uint8_t> bytes;
    // Stand-in clock time of the doorbell that handed the frame over, which
    // is when a chip puts it on the air (0: not known).
    int64_t postedAt = 0;
};

enum class FaultKind : uint8_t {
    RingIndex,       // CPU or DMA index outside the ring
    RingCount,       // count register holds bits the count field cannot
    DescriptorState, // descriptor still marked done, or with no buffer length
    DescriptorField, // a reserved descriptor field is not zero
    Alignment,       // ring base or receive buffer not aligned
    FrameTooLong,    // TX segments without a last-segment mark past kMaxTxFrame
    DmaAccess,       // descriptor or buffer address outside host common buffers
    WindowRefused,   // a remap window pointed where it cannot reach
    FrameLayout,     // a data frame's descriptor and pointer block do not add up
    DmaControl,      // rings reprogrammed or indexes reset while the engine runs, or the
                     // DMA-ready mark set while the engine is off
};
const char* FaultKindName(FaultKind kind);

struct DeviceFault {
    FaultKind kind;
    bool tx = false;
    uint32_t ring = 0;
    uint32_t value = 0;
    std::string text;
};

struct DeviceOptions {
    bool engineThread = true;
    // Every BAR access is kept in the access log (AccessLog). A rig that
    // measures the host's own cost turns it off: a register access then
    // costs what the register does, as on a chip, not a store into a log of
    // 64k accesses that is cold by the time it comes round again.
    bool accessLog = true;
};

class Device final : public os::PciDevice, public AirListener {
public:
    Device(os::PciFunction& function, const ChipModel& model, DeviceOptions options = {});
    ~Device();  // stops the engine and unplugs from the slot
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const ChipModel& Model() const { return model_; }

    // os::PciDevice
    void ConfigRead(uint32_t offset, std::span<uint8_t> out) override;
    void ConfigWrite(uint32_t offset, std::span<const uint8_t> in) override;
    uint32_t Bar0Length() const override { return model_.bar0Length; }
    uint32_t Bar0Read32(uint32_t offset) override;
    void Bar0Write32(uint32_t offset, uint32_t value) override;

    // ---- register file, from the device's side (no log, no read side effects) ----
    uint32_t PeekRegister(uint32_t chipAddress) const;
    // A write by the device itself (firmware model, tests); doorbell semantics apply.
    void PokeRegister(uint32_t chipAddress, uint32_t value);

    // A register whose value a model behind the device supplies (the
    // firmware's state register): reads return hook() instead of the stored
    // value. The hook runs under the device's lock and must not call back
    // into the device. An empty hook removes it.
    void SetRegisterReadHook(uint32_t chipAddress, std::function<uint32_t()> hook);
    // A register whose writes a model behind the device takes (a release
    // register): the value goes to hook(value) and is not stored. Same rules
    // as the read hook.
    void SetRegisterWriteHook(uint32_t chipAddress, std::function<void(uint32_t)> hook);

    // Empty for a device made without the log (DeviceOptions::accessLog).
    std::vector<RegisterAccess> AccessLog() const;
    void ClearAccessLog();

    // ---- ownership handshake (0x7C060010) ----
    // Driver-own requests are granted this long (100 ns units, bus time) after
    // the first request; never, while neverAnswers is set.
    void SetOwnershipLatency(int64_t ticks);
    void SetOwnershipNeverAnswers(bool neverAnswers);
    bool FirmwareOwns() const;
    // Hand-overs so far: to the driver (the chip woke for it) and back to
    // the firmware (the chip may sleep).
    struct OwnershipCounts {
        uint64_t toDriver = 0;
        uint64_t toFirmware = 0;
    };
    OwnershipCounts Ownership() const;

    // ---- interrupt block ----
    // The host status (0x7C024200), the firmware-to-host status (0x7C0241F0)
    // and the PCIe MAC status (0x7403018C) are write-1-to-clear. The device
    // raises its interrupt (an MSI message while MSI is enabled in
    // configuration space, else the line) when it becomes asserted: a host
    // status bit under the host enable mask, or a PCIe MAC status bit under
    // the PCIe MAC enable. A bit set while masked stays in its status
    // register and raises the interrupt once the host unmasks it. The DMA
    // engine sets the ring-done bits itself and raises once, at the end of
    // its pass.
    void SetHostIntStatus(uint32_t bits);
    // The firmware posts firmware-to-host bits with the software interrupt.
    void RaiseFirmwareToHost(uint32_t bits);
    void RaisePcieError();
    bool InterruptAsserted() const;
    uint64_t InterruptsRaised() const;

    // Platform answers of the PCIe MAC's L1-substate detection registers.
    void SetPlatformL1ssStatus(uint32_t statusA, uint32_t statusB);

    // ---- lifecycle ----
    // Chip reset: every register back to its reset value (ring registers
    // cleared, DMA-ready mark clear, firmware owns), engine state and queued
    // receive data dropped. Configuration space is kept.
    void Reset();
    // Wi-Fi subsystem reset. Older generation: the reset register is chip
    // address 0x70002600 (BAR 0xE2600 while 0x7C00E260 shows page 0x7000);
    // newer: 0x70028600. Bit 0 asserts; its release brings the subsystem back
    // (init-done: 0x7C000140 bit 4, or 0x81021604 = 0x1D1E) and tells the
    // listener (the firmware goes back to its boot ROM), whoever wrote the
    // register: the host or the firmware (PokeRegister). Kestrel's whole-chip
    // reset (configuration dword 0x494 bit 0) resets every register as well.
    // The listener runs outside the device's locks. Setting a listener waits
    // for a call of the old one in progress on another thread, so the old one
    // is not called once this returns.
    void SetWfsysResetListener(std::function<void(bool wholeChip)> listener);
    // The subsystem never reports init done after a reset.
    void SetWfsysInitStuck(bool stuck);
    uint32_t WfsysResetCount() const;
    uint32_t WholeChipResetCount() const;

    // Device gone: every register and configuration read answers all ones,
    // writes vanish, the engine stops; each touch is counted.
    void SetGone(bool gone);
    uint64_t GoneAccessCount() const;

    // ---- DMA engine ----
    // Queues bytes for the hardware RX ring; they land in the next free
    // descriptors (split over several when longer than a descriptor's buffer).
    void InjectRx(uint32_t hwRing, std::span<const uint8_t> bytes);
    size_t PendingRx(uint32_t hwRing) const;
    // Completed TX frames go to the sink (called on the engine's thread,
    // outside the device's locks; the sink must not step the engine) or, with
    // no sink, into a list TakeTxFrames empties. Setting a sink waits for an
    // engine pass in progress, so the old sink is not called once this
    // returns (and must not be set from inside a sink).
    void SetTxSink(std::function<void(TxFrame&&)> sink);
    std::vector<TxFrame> TakeTxFrames();
    // Called on the engine's thread after each pass that serviced a TX ring
    // (outside the device's locks), before the receive rings are served.
    void SetTxPassListener(std::function<void()> listener);
    // A model behind the device put frames on the air outside an engine
    // pass (frames its firmware held back): the pass listener runs now, on
    // the caller's thread, as at the end of a pass.
    void EndTxPassOutside();
    // Runs the engine on this thread until no ring can make progress; returns
    // the number of descriptors processed.
    size_t StepUntilIdle();
    // Waits (bounded real time) until the engine thread has caught up with
    // every wake-up so far; without a thread it steps the engine instead.
    bool WaitIdle();
    // The busy bits of the global configuration stay set (idle polls time out).
    void SetBusyStuck(bool stuck);
    // The descriptor write-back (the control word with the done bit) reaches
    // host memory this many engine passes after the DMA index moved past the
    // descriptor; the busy bits stay set until it has. 0: at once.
    void SetWritebackLag(uint32_t passes);
    // Receive data the host gives no descriptors for waits in a queue of at
    // most this many packets per ring; what comes beyond is dropped and
    // counted, as a chip's buffer overflows.
    void SetRxQueueLimit(size_t packets);
    uint64_t RxDropped(uint32_t hwRing) const;

    std::vector<DeviceFault> Faults() const;
    void ClearFaults();
    // A fault found by a part of the device outside the engine (the radio).
    void RecordFault(FaultKind kind, bool tx, uint32_t ring, uint32_t value, std::string text);
    // Host memory as the device reaches it: by bus address only.
    os::DmaSpace& HostMemory() { return function_.Dma(); }

    // ---- radio, receive side (radio_rx.cpp) ----
    // A heard frame becomes a receive buffer on the data RX ring.
    void Hear(const AirFrame& frame) override;
    // The firmware's own look at what the radio hears, ahead of the host: a
    // frame the hook takes (returns true for) never reaches the data ring.
    // Called outside the device's locks; setting a hook waits for calls in
    // progress (and must not be done from inside the hook).
    void SetHearHook(std::function<bool(const AirFrame&)> hook);
    RadioRx& Radio() { return radioRx_; }
    // The two receive antennas: their offsets, and the one the firmware
    // selected, which decodes.
    Antennas& RxAntennas() { return antennas_; }
    // The key table the firmware's key commands fill; the radio encrypts
    // and decrypts with it (link_keys).
    LinkKeyTable& LinkKeys() { return linkKeys_; }
    // What the radio counted per station (station_stats); the transmit side
    // counts in RadioTx, the receive side here as frames are heard.
    StationStats& Stations() { return stationStats_; }

private:
    struct Ring {
        uint32_t base = 0;
        uint32_t count = 0;  // the CNT register as written
        uint32_t cpuIndex = 0;
        uint32_t dmaIndex = 0;
        uint32_t epoch = 0;  // bumped whenever the host reprograms or resets the ring
        bool halted = false;
    };
    struct RingSnapshot {
        uint64_t base;
        uint32_t size;
        uint32_t cpuIndex;
        uint32_t dmaIndex;
        uint32_t epoch;
    };
    struct TxProgress {
        uint32_t epoch = ~0u;
        uint32_t firstIndex = 0;
        std::vector<uint8_t> partial;
    };
    struct RxPending {
        std::deque<std::vector<uint8_t>> frames;
        size_t offset = 0;  // bytes of the front frame already delivered
        uint64_t dropped = 0;
    };
    struct WriteBack {
        bool tx;
        uint32_t ring;
        uint32_t epoch;
        uint64_t at;  // bus address of the control word
        uint32_t control;
        uint32_t passes;  // passes still to wait
    };

    // All of these run with mutex_ held.
    uint32_t ReadLocked(uint32_t address);
    // The global configuration has transmit or receive DMA switched on.
    bool DmaEnabledLocked() const;
    // Enabled, and marked ready by the host: the rings are in use.
    bool DmaRunningLocked() const;
    bool WriteLocked(uint32_t address, uint32_t value);  // true: wake the engine
    Ring* RingAt(uint32_t address, bool* tx, uint32_t* index, uint32_t* reg);
    RemapState Remap() const;
    // Decodes a BAR offset; a refused access is recorded as a fault.
    Decoded DecodeLocked(bool write, uint32_t offset);
    void Log(bool write, uint32_t offset, const Decoded& d, uint32_t value);
    void FaultLocked(FaultKind kind, bool tx, uint32_t ring, uint32_t value, std::string text);
    void ResetLocked();
    // Validates a ring for the engine; false (and a fault for a bad ring) when
    // it cannot run.
    bool SnapshotLocked(bool tx, uint32_t index, RingSnapshot* out);
    // A transmit ring the engine would still fetch from: enabled, running, and
    // its CPU index ahead of its DMA index.
    bool TxWorkPendingLocked() const;
    bool IsDmaBusyRegister(uint32_t address) const;
    // Waits (briefly, real time) for the engine thread to handle every
    // wake-up so far.
    void WaitEngineCaughtUp();

    // Interrupt block: true when the interrupt just became asserted; the
    // caller raises it (RaiseOutside) once mutex_ is released.
    bool UpdateAssertLocked();
    bool SetHostIntStatusLocked(uint32_t bits);
    bool InterruptWriteLocked(uint32_t address, uint32_t value, bool* handled);
    bool InterruptReadLocked(uint32_t address, uint32_t* value) const;
    uint32_t CmdRingDoneBit(uint32_t txRing) const;
    void RaiseOutside();
    // Register side of a Wi-Fi subsystem reset (mutex_ held).
    bool WfsysWriteLocked(uint32_t address, uint32_t value);
    void WfsysReleasedLocked();
    void InitDoneLocked(bool done);
    void NotifyResetsOutside();

    // DMA engine (dma_engine.cpp).
    size_t RunPass();
    size_t ServiceTx(uint32_t ring);
    size_t ServiceRx(uint32_t ring);
    // Reads descriptor `index` and checks what the host must have written;
    // on failure the ring is halted and false returned.
    bool ReadDescriptor(bool tx, uint32_t ring, const RingSnapshot& s, uint32_t index,
                        RingDescriptor* out);
    // Writes a descriptor's control word now, or after the write-back lag.
    bool WriteBackControl(bool tx, uint32_t ring, uint32_t epoch, uint64_t at, uint32_t control);
    // Writes the lagged write-backs that are due; true while any is left.
    bool FlushWriteBacks();
    // Commits a new DMA index unless the ring was reprogrammed meanwhile.
    bool CommitDmaIndex(bool tx, uint32_t ring, uint32_t epoch, uint32_t dmaIndex);
    void HaltRing(bool tx, uint32_t ring, uint32_t epoch, FaultKind kind, uint32_t value,
                  std::string text);
    void Kick();
    void EngineThread();

    os::PciFunction& function_;
    const ChipModel& model_;

    mutable std::mutex mutex_;  // registers, config space, log, faults, RX queues, listener
    ConfigSpace config_;
    std::unordered_map<uint32_t, uint32_t> registers_;
    // The remap registers' values, read again after a write that may change them.
    mutable RemapState remap_{};
    mutable bool remapStale_ = true;
    std::unordered_map<uint32_t, std::function<uint32_t()>> readHooks_;
    std::unordered_map<uint32_t, std::function<void(uint32_t)>> writeHooks_;
    Ring tx_[kTxRingCount];
    Ring rx_[kRxRingCount];
    // Doorbell time of each TX descriptor handed over, by ring and index
    // (grown to the ring's size at its doorbell; 0: never posted).
    std::vector<int64_t> txPostedAt_[kTxRingCount];
    RxPending rxPending_[kRxRingCount];
    bool firmwareOwns_ = true;
    bool driverOwnPending_ = false;
    int64_t driverOwnRequestedAt_ = 0;
    int64_t ownershipLatency_ = 0;
    bool ownershipNeverAnswers_ = false;
    OwnershipCounts ownership_;
    uint32_t hostStatus_ = 0;
    uint32_t hostEnable_ = 0;
    uint32_t fwStatus_ = 0;
    uint32_t fwEnable_ = 0;
    uint32_t pcieStatus_ = 0;
    uint32_t pcieEnable_ = 0;
    bool asserted_ = false;
    uint32_t raisesDue_ = 0;  // counted under mutex_, delivered by RaiseOutside
    os::InterruptRaise raise_{};
    uint64_t raised_ = 0;
    uint32_t l1ssStatusA_ = 0;
    uint32_t l1ssStatusB_ = 0;
    bool gone_ = false;
    bool wfsysAsserted_ = false;
    bool wfsysInitStuck_ = false;
    uint32_t wfsysResets_ = 0;

    uint32_t wholeChipResets_ = 0;
    uint32_t resetsDue_ = 0;   // listener calls owed, delivered outside the lock
    bool wholeChipDue_ = false;
    std::function<void(bool)> resetListener_;
    uint32_t listenerCalls_ = 0;  // calls in progress
    std::thread::id listenerThread_;  // of the one call in progress, if one
    std::condition_variable listenerDone_;  // with mutex_
    size_t rxQueueLimit_ = 1024;
    uint32_t writebackLag_ = 0;
    bool writeBacksPending_ = false;
    uint64_t goneAccesses_ = 0;
    bool busyStuck_ = false;
    bool engineBusy_ = false;
    // The newest accesses, as a ring once full (from logHead_, oldest first),
    // so that logging allocates nothing after warm-up.
    std::vector<RegisterAccess> log_;
    size_t logHead_ = 0;
    bool logAccesses_ = true;
    uint64_t logSequence_ = 0;
    std::vector<DeviceFault> faults_;
    std::function<void(TxFrame&&)> txSink_;
    std::function<void()> txPassListener_;
    std::vector<TxFrame> txFrames_;

    std::mutex engineMutex_;  // one engine pass at a time; taken before mutex_
    TxProgress txProgress_[kTxRingCount];
    std::vector<WriteBack> writeBacks_;  // engine side

    std::mutex wakeMutex_;  // leaf lock
    std::condition_variable wake_;
    std::condition_variable idle_;
    uint64_t kicks_ = 0;
    uint64_t handled_ = 0;
    uint64_t gaveUpAt_ = 0;
    bool stop_ = false;
    std::thread thread_;
    Antennas antennas_;
    RadioRx radioRx_;
    LinkKeyTable linkKeys_;
    StationStats stationStats_;

    std::mutex hearHookMutex_;  // leaf lock
    std::condition_variable hearHookIdle_;
    std::function<bool(const AirFrame&)> hearHook_;
    uint32_t hearHookCalls_ = 0;
};

}  // namespace sim

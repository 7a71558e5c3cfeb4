/*
 * Plays the adapter as the host meets it: configuration space, BAR0 registers, DMA ring registers,
 * the ownership handshake, resets and interrupts, with a record of the host's mistakes. A BAR0
 * access is decoded to a chip address and then handled by a read or write routine that tries the
 * special registers before the plain register map. State sits behind mutex_, and the methods
 * ending in Locked expect it held. Raising interrupts, telling the reset listener and waking the
 * engine are noted under the lock and carried out after it is released.
 */
#include "sim/device/device.h"

#include <algorithm>
#include <cstdio>

#include "os/kernel/clock.h"
#include "sim/device/wire.h"

namespace sim {
namespace {

// Once this many accesses are held, Log overwrites the oldest one.
constexpr size_t kLogCapacity = 1 << 16;
constexpr uint32_t kBusyBits = reg::kGlobalConfigTxBusy | reg::kGlobalConfigRxBusy;
// The PCIe-to-chip remap register of the older generation comes out of reset
// showing its normal operating page.
constexpr uint32_t kPcieToChipResetValue = 0x18001806;

constexpr uint32_t kOlderWfsysReset = 0x70002600;
constexpr uint32_t kNewerWfsysReset = 0x70028600;
constexpr uint32_t kOlderInitStatus = 0x7C000140;
constexpr uint32_t kOlderInitDone = 1u << 4;
constexpr uint32_t kNewerInitStatus = 0x81021604;
constexpr uint32_t kNewerInitDone = 0x1D1E;
constexpr uint32_t kSysinfraVersion = 0x7C001000;
constexpr uint32_t kCfgChipReset = 0x494;
constexpr uint32_t kCfgCbInfraStatus = 0x488;
constexpr uint32_t kCbInfraHealthy = 1u << 19;
// The older models' connectivity infrastructure: the off-domain bus clock
// answers a request (bit 0) with its two ready bits, and the bus-hang
// status reads bit 0 set while the bus answers (a test clears it).
constexpr uint32_t kSysinfraBusClock = 0x7C060000;
constexpr uint32_t kSysinfraClockReady = 0x6;
constexpr uint32_t kSysinfraBusAlive = 0x7C0602D4;

// The sysinfra IP version each older model reports.
uint32_t SysinfraVersion(uint16_t deviceId) {
    switch (deviceId) {
        case 0x3A42: case 0x3A52: return 0x02060001;
        case 0x3A43: return 0x02060003;
        default: return 0x20020100;
    }
}

// Registers with fields: only these bits hold what the host writes.
uint32_t WritableMask(uint32_t address) {
    if (address == reg::kSchedRefill) return 0xFFFF0000;
    // Two 12-bit fields, bits 0-11 and 16-27: writing 0xFFFFFFFF reads back as 0x0FFF0FFF. The
    // sixteen quota registers below have the same layout.
    if (address == reg::kSchedOptions12) return 0x0FFF0FFF;
    if (address >= reg::kSchedQuotaBase && address < reg::kSchedQuotaBase + 16 * 4) {
        return 0x0FFF0FFF;
    }
    return 0xFFFFFFFF;
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::RingIndex: return "ring index";
        case FaultKind::RingCount: return "ring count";
        case FaultKind::DescriptorState: return "descriptor state";
        case FaultKind::DescriptorField: return "descriptor field";
        case FaultKind::Alignment: return "alignment";
        case FaultKind::FrameTooLong: return "frame too long";
        case FaultKind::DmaAccess: return "DMA access";
        case FaultKind::WindowRefused: return "window refused";
        case FaultKind::FrameLayout: return "frame layout";
        case FaultKind::DmaControl: return "DMA control";
    }
    return "?";
}

Device::Device(os::PciFunction& function, const ChipModel& model, DeviceOptions options)
    : function_(function),
      model_(model),
      config_(model, os::PciFunction::kBar0PhysicalAddress),
      radioRx_(model.generation) {
    // The register state is filled in before the engine thread starts and before the function is
    // attached, which is why ResetLocked may run here without the mutex. Attaching stays last so
    // that the host meets a finished device.
    logAccesses_ = options.accessLog;
    radioRx_.SetAntennas(&antennas_);
    ResetLocked();
    // ResetLocked does not touch configuration space, so this bit is set once here and outlasts
    // later resets.
    const uint32_t healthy = kCbInfraHealthy;
    config_.Write(kCfgCbInfraStatus, {reinterpret_cast<const uint8_t*>(&healthy), 4});
    if (options.engineThread) thread_ = std::thread([this] { EngineThread(); });
    function_.Attach(this);
}

Device::~Device() {
    // Detaching comes first so that the host side lets go of the device before it is torn down.
    // The stop flag is set under wakeMutex_ so that a thread about to sleep on wake_ cannot miss
    // it, and the join keeps the members alive until the thread has ended.
    function_.Detach();
    {
        std::lock_guard lock(wakeMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Device::ConfigRead(uint32_t offset, std::span<uint8_t> out) {
    std::lock_guard lock(mutex_);
    if (gone_) {
        ++goneAccesses_;
        // A read from a PCI device that is no longer there returns all ones.
        for (auto& b : out) b = 0xFF;
        return;
    }
    config_.Read(offset, out);
}

void Device::ConfigWrite(uint32_t offset, std::span<const uint8_t> in) {
    {
        std::lock_guard lock(mutex_);
        if (gone_) {
            ++goneAccesses_;
            return;
        }
        config_.Write(offset, in);
        // The reset bit clears itself: the host's byte is stored, then written back with bit 0
        // off, so 0x01 reads as 0x00 afterwards. The write has to start at this offset for the
        // reset to happen.
        if (model_.generation == Generation::Newer && offset == kCfgChipReset && !in.empty() &&
            (in[0] & 1) != 0) {
            const uint8_t cleared = in[0] & ~1u;
            config_.Write(offset, {&cleared, 1});
            ++wholeChipResets_;
            ResetLocked();
            // ResetLocked has just marked initialization as done; this takes the mark back when a
            // test wants initialization to hang.
            InitDoneLocked(!wfsysInitStuck_);
            ++resetsDue_;
            wholeChipDue_ = true;
        }
    }
    NotifyResetsOutside();
}

// Returns the cached remap registers, rebuilding them first when they are stale; a register not
// yet written counts as 0. The caller must hold mutex_, since this const method writes the cache.
RemapState Device::Remap() const {
    // Every access decodes through the remap registers; they change only
    // through the generic write path and a reset, which mark the copy stale.
    if (remapStale_) {
        auto get = [this](uint32_t a) {
            auto it = registers_.find(a);
            return it == registers_.end() ? 0u : it->second;
        };
        remap_ = {get(reg::kWindowRemap), get(reg::kPcieToChipRemap), get(reg::kL1RemapControl),
                  get(reg::kL2Address)};
        remapStale_ = false;
    }
    return remap_;
}

void Device::Log(bool write, uint32_t offset, const Decoded& d, uint32_t value) {
    if (!logAccesses_) return;
    const RegisterAccess access{++logSequence_, write, offset, d.address, value, d.path, d.refused};
    if (log_.size() < kLogCapacity) {
        log_.push_back(access);
        return;
    }
    // With the log full, logHead_ is the oldest entry. The first access past the capacity replaces
    // slot 0 and moves the head to 1; the sequence number keeps counting.
    log_[logHead_] = access;
    logHead_ = (logHead_ + 1) % log_.size();
}

void Device::FaultLocked(FaultKind kind, bool tx, uint32_t ring, uint32_t value,
                         std::string text) {
    faults_.push_back({kind, tx, ring, value, std::move(text)});
}

// Decodes a host access and records a fault when the window points where it cannot reach. The
// callers still log such an access: a read gives 0 and a write is dropped.
Decoded Device::DecodeLocked(bool write, uint32_t offset) {
    const Decoded d = DecodeBarOffset(model_, Remap(), offset);
    if (d.refused) {
        char text[96];
        snprintf(text, sizeof(text), "%s %s at offset 0x%x reaches unmapped 0x%08x",
                 AccessPathName(d.path), write ? "write" : "read", offset, d.address);
        FaultLocked(FaultKind::WindowRefused, false, 0, d.address, text);
    }
    return d;
}

uint32_t Device::Bar0Read32(uint32_t offset) {
    // The engine's own thread (an interrupt its pass raised) cannot wait for
    // itself.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) {
        bool wait = false;
        {
            std::lock_guard lock(mutex_);
            // This first look only settles whether to wait. It calls the plain decoder instead of
            // DecodeLocked, so a refused window is not recorded as a fault twice for one read.
            const Decoded d = DecodeBarOffset(model_, Remap(), offset);
            wait = !gone_ && !d.refused && IsDmaBusyRegister(d.address) &&
                   (TxWorkPendingLocked() || engineBusy_ || writeBacksPending_);
        }
        // On a chip the engine takes a posted descriptor, and ends a pass,
        // well within one poll interval. Here the host's stalls run on the
        // virtual clock while the engine runs in real time, on a thread a
        // loaded machine may not schedule for a while: a read of the busy
        // bits gives the engine the real time it needs to take what was
        // posted and end the pass under way.
        if (wait) WaitEngineCaughtUp();
    }
    // The mutex was free during the wait, so the device may have gone or a window may have moved.
    // Both are looked at again here.
    std::lock_guard lock(mutex_);
    if (gone_) {
        ++goneAccesses_;
        return 0xFFFFFFFF;
    }
    const Decoded d = DecodeLocked(false, offset);
    const uint32_t value = d.refused ? 0 : ReadLocked(d.address);
    Log(false, offset, d, value);
    return value;
}

void Device::Bar0Write32(uint32_t offset, uint32_t value) {
    // These flags are filled under the lock and acted on after it, because the calls at the end
    // take mutex_ themselves.
    bool wake = false;
    bool resets = false;
    bool raises = false;
    {
        std::lock_guard lock(mutex_);
        if (gone_) {
            ++goneAccesses_;
            return;
        }
        const Decoded d = DecodeLocked(true, offset);
        if (!d.refused) wake = WriteLocked(d.address, value);
        Log(true, offset, d, value);
        // Whoever counts a reset or a raise delivers it after its own
        // section: a write that found none owed has nothing to deliver.
        resets = resetsDue_ != 0;
        raises = raisesDue_ != 0;
    }
    if (resets) NotifyResetsOutside();
    // After a reset notice the raise count is looked at again even if this write raised nothing,
    // which picks up what was counted during the listener's call. With nothing due the call raises
    // nothing.
    if (resets || raises) RaiseOutside();
    if (wake) Kick();
}

// Splits a chip address into direction, ring number and register within the ring. An address two
// strides plus 4 above the transmit base gives ring 2, register 4. For an address outside both
// blocks the result is null and the outputs keep their old values.
Device::Ring* Device::RingAt(uint32_t address, bool* tx, uint32_t* index, uint32_t* reg) {
    if (address >= reg::kTxRingBase && address < reg::kTxRingBase + kTxRingCount * reg::kRingStride) {
        *tx = true;
        *index = (address - reg::kTxRingBase) / reg::kRingStride;
        *reg = (address - reg::kTxRingBase) % reg::kRingStride;
        return &tx_[*index];
    }
    if (address >= reg::kRxRingBase && address < reg::kRxRingBase + kRxRingCount * reg::kRingStride) {
        *tx = false;
        *index = (address - reg::kRxRingBase) / reg::kRingStride;
        *reg = (address - reg::kRxRingBase) % reg::kRingStride;
        return &rx_[*index];
    }
    return nullptr;
}

// Must match the cases of ReadLocked that show the busy bits, since Bar0Read32 waits for the
// engine on these registers. On the newer generation the idle status is a plain register.
bool Device::IsDmaBusyRegister(uint32_t address) const {
    return address == reg::kGlobalConfig ||
           (address == reg::kIdleStatus && model_.generation == Generation::Older);
}

bool Device::TxWorkPendingLocked() const {
    auto it = registers_.find(reg::kGlobalConfig);
    const uint32_t global = it == registers_.end() ? 0 : it->second;
    if (gone_ || (global & reg::kGlobalConfigTxEnable) == 0) return false;
    for (const Ring& ring : tx_) {
        // The engine has work when the host's index differs from its own: with cpuIndex 5 and
        // dmaIndex 3, slots 3 and 4 are waiting. A halted ring is left out, or the busy bits would
        // stay on for descriptors that are not being taken.
        if (!ring.halted && (ring.count & kIndexMask) != 0 && ring.cpuIndex != ring.dmaIndex) {
            return true;
        }
    }
    return false;
}

// Looks in turn at the rings, the interrupt registers, the registers with a computed value, the
// read hooks and the register map; an address found nowhere reads as 0. Because of this order a
// read hook cannot replace a ring or interrupt register. A read can also change state, as the
// ownership case shows.
uint32_t Device::ReadLocked(uint32_t address) {
    bool tx = false;
    uint32_t index = 0;
    uint32_t r = 0;
    if (Ring* ring = RingAt(address, &tx, &index, &r)) {
        switch (r) {
            case reg::kRingBaseReg: return ring->base;
            case reg::kRingCountReg: return ring->count;
            case reg::kRingCpuIndexReg: return ring->cpuIndex;
            case reg::kRingDmaIndexReg: return ring->dmaIndex;
            default: return 0;  // unaligned inside the block cannot happen
        }
    }
    uint32_t value = 0;
    if (InterruptReadLocked(address, &value)) return value;
    // As on a chip, descriptors the host posted and the engine has not taken
    // yet keep the transmit DMA busy, not only a pass under way.
    const bool busy = busyStuck_ || engineBusy_ || writeBacksPending_ || TxWorkPendingLocked();
    switch (address) {
        case reg::kGlobalConfig: {
            auto it = registers_.find(address);
            const uint32_t stored = it == registers_.end() ? 0 : it->second;
            // The busy bits are worked out at each read and are not kept in the map; WriteLocked
            // strips them from what the host stores.
            return (stored & ~kBusyBits) | (busy ? kBusyBits : 0);
        }
        case reg::kIdleStatus:
            if (model_.generation == Generation::Older) return busy ? kBusyBits : 0;
            break;
        case reg::kTxIndexReset:
        case reg::kRxIndexReset: return 0;
        case reg::kOwnership:
            // No timer ends the handover: the first read after the latency has passed does it.
            // With a request at 1000 and a latency of 500, a read at 1499 still shows the firmware
            // as owner and a read at 1500 shows the driver. While the never-answers switch is on,
            // the request stays pending.
            if (driverOwnPending_ && !ownershipNeverAnswers_ &&
                os::PciFunction::Now() - driverOwnRequestedAt_ >= ownershipLatency_) {
                firmwareOwns_ = false;
                driverOwnPending_ = false;
                ++ownership_.toDriver;
            }
            return firmwareOwns_ ? reg::kOwnershipFwOwnsBit : 0;
        case reg::kPcieMacL1ssStatusA: return l1ssStatusA_;
        case reg::kPcieMacL1ssStatusB: return l1ssStatusB_;
        default: break;
    }
    // The hook runs with mutex_ held, so it must not wait for another thread that needs the mutex.
    if (auto hook = readHooks_.find(address); hook != readHooks_.end()) return hook->second();
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

bool Device::DmaEnabledLocked() const {
    auto it = registers_.find(reg::kGlobalConfig);
    const uint32_t global = it == registers_.end() ? 0 : it->second;
    return (global & (reg::kGlobalConfigTxEnable | reg::kGlobalConfigRxEnable)) != 0;
}

// The mark alone does not count as running: a host that has switched both directions off may move
// its rings while the mark is still set.
bool Device::DmaRunningLocked() const {
    auto it = registers_.find(reg::kDmaReadyMark);
    const bool marked = it != registers_.end() && (it->second & reg::kDmaReadyBit) != 0;
    return marked && DmaEnabledLocked();
}

// Carries out a write to a chip address and returns true when the engine should be woken for it.
// Interrupts and resets that the write causes are not in the return value; they are counted in
// raisesDue_ and resetsDue_ for the caller to deliver after unlocking.
bool Device::WriteLocked(uint32_t address, uint32_t value) {
    // A write hook takes the place of the register: nothing is stored and the engine is not woken.
    // It is looked up first, so it can also catch ring and interrupt registers, and it runs with
    // mutex_ held.
    if (auto hook = writeHooks_.empty() ? writeHooks_.end() : writeHooks_.find(address);
        hook != writeHooks_.end()) {
        hook->second(value);
        return false;
    }
    bool tx = false;
    uint32_t index = 0;
    uint32_t r = 0;
    if (Ring* ring = RingAt(address, &tx, &index, &r)) {
        if (r == reg::kRingBaseReg || r == reg::kRingCountReg) {
            // A ring moved under a running engine would be walked half old,
            // half new: once the host has set the engine up (ready mark), it
            // switches the engine off and waits before it moves a ring.
            if (DmaRunningLocked()) {
                char text[96];
                snprintf(text, sizeof(text), "%s ring %u %s written while the DMA engine runs",
                         tx ? "TX" : "RX", index, r == reg::kRingBaseReg ? "base" : "count");
                FaultLocked(FaultKind::DmaControl, tx, index, value, text);
            }
        }
        switch (r) {
            case reg::kRingBaseReg: ring->base = value; break;
            case reg::kRingCountReg: ring->count = value; break;
            case reg::kRingCpuIndexReg: {
                const uint32_t size = ring->count & kIndexMask;
                const uint32_t next = value & kIndexMask;
                // An empty ring is excluded before the modulo below would divide by zero. An index
                // outside the ring is still stored, but no posting time is noted for it.
                if (tx && size != 0 && next < size) {
                    const int64_t now = os::Clock::SystemTime();
                    std::vector<int64_t>& postedAt = txPostedAt_[index];
                    if (postedAt.size() < size) postedAt.resize(size);
                    // The slots from the old index up to the new one, in at
                    // most two stretches (no division per slot).
                    const uint32_t from = ring->cpuIndex % size;
                    auto at = [&](uint32_t i) { return postedAt.begin() + i; };
                    // On a ring of 8, moving the index from 6 to 2 stamps slots 6 and 7, then 0
                    // and 1. An unchanged index stamps nothing.
                    if (from < next) {
                        std::fill(at(from), at(next), now);
                    } else if (from > next) {
                        std::fill(at(from), at(size), now);
                        std::fill(at(0), at(next), now);
                    }
                }
                ring->cpuIndex = next;
                // The doorbell gives a halted ring another try.
                ring->halted = false;
                // A transmit ring's doorbell always has work for the engine; a
                // receive ring's handed-back buffers only when data waits for
                // them (the engine runs while the data it has not placed
                // fits, so an idle ring's refill would wake it for nothing).
                return tx || !rxPending_[index].frames.empty();
            }
            case reg::kRingDmaIndexReg: ring->dmaIndex = value & kIndexMask; break;
            default: return false;
        }
        // Base, count and DMA index writes arrive here; the doorbell has returned above. A new
        // epoch therefore marks a ring that was moved or rewound, not one that was merely fed.
        ++ring->epoch;
        ring->halted = false;
        // The frames waiting for this ring are kept, but placing them starts again from the
        // beginning.
        if (!tx) rxPending_[index].offset = 0;
        return true;
    }
    if (WfsysWriteLocked(address, value)) return false;
    bool handled = false;
    const bool wake = InterruptWriteLocked(address, value, &handled);
    if (handled) return wake;
    switch (address) {
        case reg::kGlobalConfig:
            registers_[address] = value & ~kBusyBits;
            return true;
        case reg::kIdleStatus:
            if (model_.generation == Generation::Older) return false;
            break;
        case reg::kTxIndexReset:
        case reg::kRxIndexReset: {
            const bool txReset = address == reg::kTxIndexReset;
            if (DmaRunningLocked()) {
                FaultLocked(FaultKind::DmaControl, txReset, 0, value,
                            txReset ? "TX indexes reset while the DMA engine runs"
                                    : "RX indexes reset while the DMA engine runs");
            }
            Ring* rings = txReset ? tx_ : rx_;
            const uint32_t n = txReset ? kTxRingCount : kRxRingCount;
            for (uint32_t i = 0; i < n; ++i) {
                // Bit i stands for ring i, so the value 0x5 rewinds rings 0 and 2. The engine's
                // index goes back to 0 while the host's index keeps its value.
                if ((value & (1u << i)) == 0) continue;
                rings[i].dmaIndex = 0;
                ++rings[i].epoch;
                rings[i].halted = false;
                if (!txReset) rxPending_[i].offset = 0;
            }
            return true;
        }
        case reg::kOwnership:
            // Writing 1 hands ownership to the firmware at once and cancels a pending request.
            // Writing 2 starts a request that a later read completes. Repeating the 2 while it is
            // pending keeps the first request time, so a host that retries does not lengthen its
            // own wait.
            if (value == 1) {
                if (!firmwareOwns_) ++ownership_.toFirmware;
                firmwareOwns_ = true;
                driverOwnPending_ = false;
            } else if (value == 2 && firmwareOwns_ && !driverOwnPending_) {
                driverOwnPending_ = true;
                driverOwnRequestedAt_ = os::PciFunction::Now();
            }
            return false;
        case reg::kPcieMacL1ssStatusA:
        case reg::kPcieMacL1ssStatusB: return false;
        case kSysinfraBusClock:
            if (model_.generation != Generation::Older) break;
            // Writing 1 stores 7, the request together with both ready bits; without bit 0 the
            // value is stored as written.
            registers_[address] = (value & 1) != 0 ? value | kSysinfraClockReady : value;
            return false;
        case reg::kDmaReadyMark: {
            // The mark tells the firmware (and the host after a wake) that the
            // rings are in place and the engine runs: the host sets it after
            // switching the engine on, never before.
            auto it = registers_.find(address);
            const uint32_t before = it == registers_.end() ? 0 : it->second;
            // True when the ready bit goes from 0 to 1. Writing it again while it is set is not
            // judged a second time.
            const bool marking = (value & ~before & reg::kDmaReadyBit) != 0;
            if (marking && !DmaEnabledLocked()) {
                FaultLocked(FaultKind::DmaControl, false, 0, value,
                            "DMA marked ready while the engine is off");
            }
            break;
        }
        default: break;
    }
    const uint32_t mask = WritableMask(address);
    uint32_t& slot = registers_[address];
    // Bits outside the mask keep what they had. For the refill register, a write of 0x12345678 to
    // a fresh slot stores 0x12340000.
    slot = (slot & ~mask) | (value & mask);
    // Any plain register write marks the remap copy stale, without checking whether it was a remap
    // register; the next decode then rebuilds it.
    remapStale_ = true;
    return false;
}

// Runs the subsystem reset on the edges of bit 0. Setting it withdraws the init-done status, and
// clearing it afterwards performs the reset. Writing the same level again changes nothing beyond
// the stored value. The result tells WriteLocked whether the address was this register.
bool Device::WfsysWriteLocked(uint32_t address, uint32_t value) {
    const uint32_t reset =
        model_.generation == Generation::Older ? kOlderWfsysReset : kNewerWfsysReset;
    if (address != reset) return false;
    registers_[address] = value;
    const bool assert = (value & 1) != 0;
    if (assert && !wfsysAsserted_) {
        wfsysAsserted_ = true;
        InitDoneLocked(false);
    } else if (!assert && wfsysAsserted_) {
        wfsysAsserted_ = false;
        WfsysReleasedLocked();
    }
    return true;
}

// The older generation reports completion in one bit of a status word and keeps the other bits,
// while the newer one uses the whole word. The version register is filled in here too, because
// ResetLocked empties the map just before calling this.
void Device::InitDoneLocked(bool done) {
    if (model_.generation == Generation::Older) {
        uint32_t& status = registers_[kOlderInitStatus];
        status = done ? (status | kOlderInitDone) : (status & ~kOlderInitDone);
        registers_[kSysinfraVersion] = SysinfraVersion(model_.deviceId);
    } else {
        registers_[kNewerInitStatus] = done ? kNewerInitDone : 0;
    }
}

// Resets what belongs to the subsystem. Ownership, interrupt masks and the other registers
// survive, unlike in ResetLocked.
void Device::WfsysReleasedLocked() {
    ++wfsysResets_;
    // The DMA engine belongs to the subsystem: its rings and enables go back
    // to their reset values.
    for (auto& ring : tx_) ring = Ring{0, 0, 0, 0, ring.epoch + 1, false};
    // The epoch goes on from its old value instead of returning to 0, so the cleared ring cannot
    // pass for the one before it.
    for (auto& ring : rx_) ring = Ring{0, 0, 0, 0, ring.epoch + 1, false};
    // Replacing the whole entry discards the waiting frames together with the ring's drop count.
    for (auto& pending : rxPending_) pending = RxPending{};
    registers_.erase(reg::kGlobalConfig);
    // The host's ready mark lives in the DMA engine too: a reset clears it,
    // which is how the host learns that its rings are gone.
    registers_.erase(reg::kDmaReadyMark);
    InitDoneLocked(!wfsysInitStuck_);
    ++resetsDue_;
}

// Delivers the resets counted so far. Taking the count under the lock gives each reset to one
// caller, and the listener then runs without mutex_, so it may use the device. It works on a copy,
// so replacing the listener does not destroy the function while it runs.
void Device::NotifyResetsOutside() {
    uint32_t due = 0;
    bool whole = false;
    std::function<void(bool)> listener;
    {
        std::lock_guard lock(mutex_);
        due = resetsDue_;
        whole = wholeChipDue_;
        // The count is cleared before the listener is looked for, so resets that happen with no
        // listener set are not saved up for a later one.
        resetsDue_ = 0;
        wholeChipDue_ = false;
        if (due == 0 || !resetListener_) return;
        listener = resetListener_;
        ++listenerCalls_;
        // Lets SetWfsysResetListener notice that it is being called from inside the listener.
        listenerThread_ = std::this_thread::get_id();
    }
    for (uint32_t i = 0; i < due; ++i) listener(whole);
    std::lock_guard lock(mutex_);
    if (--listenerCalls_ == 0) listenerThread_ = {};
    listenerDone_.notify_all();
}

// Waits until no listener call is under way, so on return the owner of the old listener may free
// what it captured. Called from within the listener it returns at once, and the old call is then
// still running.
void Device::SetWfsysResetListener(std::function<void(bool)> listener) {
    std::unique_lock lock(mutex_);
    resetListener_ = std::move(listener);
    // A listener that replaces itself from inside its own call cannot wait
    // for that call.
    if (listenerThread_ == std::this_thread::get_id()) return;
    listenerDone_.wait(lock, [this] { return listenerCalls_ == 0; });
}

void Device::SetWfsysInitStuck(bool stuck) {
    std::lock_guard lock(mutex_);
    // Takes effect at the next reset; the status shown now does not change.
    wfsysInitStuck_ = stuck;
}

uint32_t Device::WfsysResetCount() const {
    std::lock_guard lock(mutex_);
    return wfsysResets_;
}

uint32_t Device::WholeChipResetCount() const {
    std::lock_guard lock(mutex_);
    return wholeChipResets_;
}

// Puts registers, rings, ownership and interrupt state back to their power-on values.
// Configuration space, hooks, faults, the access log, the counters and the test switches are left
// as they are.
void Device::ResetLocked() {
    registers_.clear();
    remapStale_ = true;
    wfsysAsserted_ = false;
    InitDoneLocked(true);
    if (model_.generation == Generation::Older) {
        registers_[reg::kPcieToChipRemap] = kPcieToChipResetValue;
        registers_[kSysinfraBusAlive] = 1;
    }
    registers_[kHwVersionRegister] = model_.profile.hwVersion;
    registers_[kChipRevisionRegister] = model_.profile.revisionWord;
    for (auto& ring : tx_) ring = Ring{0, 0, 0, 0, ring.epoch + 1, false};
    for (auto& ring : rx_) ring = Ring{0, 0, 0, 0, ring.epoch + 1, false};
    for (auto& pending : rxPending_) pending = RxPending{};
    // The firmware owns the device after a reset, so the host has to ask for it again.
    firmwareOwns_ = true;
    driverOwnPending_ = false;
    hostStatus_ = 0;
    hostEnable_ = 0;
    fwStatus_ = 0;
    fwEnable_ = 0;
    pcieStatus_ = 0;
    // The newer generation reports PCIe errors until the host turns that off.
    pcieEnable_ = model_.generation == Generation::Newer ? reg::kPcieErrorNewer : 0;
    asserted_ = false;
}

// ---------------------------------------------------------------- interrupts

bool Device::UpdateAssertLocked() {
    // The interrupt is asserted while an enabled cause is pending, and only the step from off to
    // on counts a raise. A status bit set under a zero mask raises nothing until the host enables
    // it. A second cause arriving while the first is still pending adds no raise, so the host must
    // clear or mask what it saw before another can come.
    const bool now = !gone_ && ((hostStatus_ & hostEnable_) != 0 || (pcieStatus_ & pcieEnable_) != 0);
    const bool rising = now && !asserted_;
    asserted_ = now;
    if (!rising) return false;
    uint8_t msiControl = 0;
    // Bit 0 of the MSI capability's control word is its enable bit. It is read at each raise, so
    // the interrupt kind follows what the host has configured by then.
    config_.Read(cfg::kMsiCap + 2, {&msiControl, 1});
    raise_ = (msiControl & 1) != 0 ? os::InterruptRaise{os::InterruptKind::Message, 0}
                                   : os::InterruptRaise{os::InterruptKind::Line, 0};
    ++raisesDue_;
    return true;
}

// Delivers the counted raises with mutex_ released, because the host's handler may run inside the
// call and read registers. If several are due, they all use the kind of the latest one.
void Device::RaiseOutside() {
    uint32_t due = 0;
    os::InterruptRaise raise{};
    {
        std::lock_guard lock(mutex_);
        due = raisesDue_;
        raisesDue_ = 0;
        raise = raise_;
        raised_ += due;
    }
    for (uint32_t i = 0; i < due; ++i) function_.RaiseInterrupt(raise);
}

bool Device::SetHostIntStatusLocked(uint32_t bits) {
    hostStatus_ |= bits;
    return UpdateAssertLocked();
}

// Gives the completion bit for a transmit ring, or 0 for a ring that has none. The download ring
// is tested first, then rings 0 and 1 take neighbouring bits. The command ring is 15 on the newer
// generation and on model 0x3A43, and 17 on the other older models.
uint32_t Device::CmdRingDoneBit(uint32_t txRing) const {
    if (txRing == reg::kDownloadTxRing) return reg::kIntDownloadRing;
    if (txRing < 2) return reg::kIntTxRing0 << txRing;
    if (model_.generation == Generation::Newer) return txRing == 15 ? reg::kIntCmdRingNewer : 0;
    const uint32_t cmdRing = model_.deviceId == 0x3A43 ? 15 : 17;
    return txRing == cmdRing ? reg::kIntCmdRingOlder : 0;
}

// Returns false for an address that is not an interrupt register here. On the older generation
// that includes the set and clear registers, which then behave like plain ones.
bool Device::InterruptReadLocked(uint32_t address, uint32_t* value) const {
    switch (address) {
        case reg::kHostIntStatus: *value = hostStatus_; return true;
        case reg::kHostIntEnable: *value = hostEnable_; return true;
        case reg::kFwToHostStatus: *value = fwStatus_; return true;
        case reg::kFwToHostEnable: *value = fwEnable_; return true;
        case reg::kPcieMacIntStatus: *value = pcieStatus_; return true;
        case reg::kPcieMacIntEnable: *value = pcieEnable_; return true;
        case reg::kHostIntEnableSet:
        case reg::kHostIntEnableClr:
            if (model_.generation == Generation::Newer) {
                *value = 0;
                return true;
            }
            return false;
        default: return false;
    }
}

bool Device::InterruptWriteLocked(uint32_t address, uint32_t value, bool* handled) {
    *handled = true;
    const bool newer = model_.generation == Generation::Newer;
    switch (address) {
        // Writing a 1 clears that bit: status 0x7 written with 0x5 leaves 0x2, so a cause the host
        // has not named stays pending.
        case reg::kHostIntStatus: hostStatus_ &= ~value; break;
        case reg::kFwToHostStatus: fwStatus_ &= ~value; break;
        case reg::kPcieMacIntStatus: pcieStatus_ &= ~value; break;
        case reg::kFwToHostEnable: fwEnable_ = value; break;
        case reg::kPcieMacIntEnable: pcieEnable_ = value; break;
        case reg::kHostIntEnable:
            // The newer generation only shows its mask here.
            if (!newer) hostEnable_ = value;
            break;
        case reg::kHostIntEnableSet:
            if (!newer) {
                *handled = false;
                return false;
            }
            // Set and clear change single bits without a read first: mask 0x3 with 0x4 set becomes
            // 0x7, and clearing 0x1 then leaves 0x6.
            hostEnable_ |= value;
            break;
        case reg::kHostIntEnableClr:
            if (!newer) {
                *handled = false;
                return false;
            }
            hostEnable_ &= ~value;
            break;
        default:
            *handled = false;
            return false;
    }
    // A new mask can raise an interrupt for a cause that was already pending. The raise is counted
    // inside this call, so its result is not needed, and the false below means that the engine has
    // nothing to do.
    UpdateAssertLocked();
    return false;
}

void Device::SetHostIntStatus(uint32_t bits) {
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        SetHostIntStatusLocked(bits);
    }
    RaiseOutside();
}

void Device::RaiseFirmwareToHost(uint32_t bits) {
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        // The detailed reason goes into fwStatus_, and the software bit in the host status tells
        // the host to look there.
        fwStatus_ |= bits;
        SetHostIntStatusLocked(reg::kIntSoftware);
    }
    RaiseOutside();
}

void Device::RaisePcieError() {
    {
        std::lock_guard lock(mutex_);
        if (gone_) return;
        // After a reset the older generation has this source masked, so the error waits in
        // pcieStatus_ until the host enables it. The newer one raises at once.
        pcieStatus_ |= model_.generation == Generation::Newer ? reg::kPcieErrorNewer
                                                               : reg::kPcieErrorOlder;
        UpdateAssertLocked();
    }
    RaiseOutside();
}

bool Device::InterruptAsserted() const {
    std::lock_guard lock(mutex_);
    return asserted_;
}

uint64_t Device::InterruptsRaised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

uint32_t Device::PeekRegister(uint32_t chipAddress) const {
    std::lock_guard lock(mutex_);
    // The cast is needed because a read may complete a pending ownership request, so peeking moves
    // the handshake on just as a host read does. Window decoding, the access log and the gone
    // check are bypassed.
    return const_cast<Device*>(this)->ReadLocked(chipAddress);
}

void Device::PokeRegister(uint32_t chipAddress, uint32_t value) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Takes the same path as a host write, write hooks and fault checks included, but starts
        // from a chip address and leaves no entry in the access log.
        wake = WriteLocked(chipAddress, value);
    }
    RaiseOutside();
    NotifyResetsOutside();
    if (wake) Kick();
}

std::vector<RegisterAccess> Device::AccessLog() const {
    std::lock_guard lock(mutex_);
    // Returns the entries oldest first. If the head is at 1 in a full log, the copy starts with
    // entry 1, runs to the end and finishes with entry 0. Before the log is full the head is 0 and
    // the second part is empty.
    std::vector<RegisterAccess> ordered(log_.begin() + static_cast<std::ptrdiff_t>(logHead_),
                                        log_.end());
    ordered.insert(ordered.end(), log_.begin(),
                   log_.begin() + static_cast<std::ptrdiff_t>(logHead_));
    return ordered;
}

void Device::ClearAccessLog() {
    std::lock_guard lock(mutex_);
    // The sequence number is not reset, so entries logged later still sort after those read
    // before.
    log_.clear();
    logHead_ = 0;
}

void Device::SetOwnershipLatency(int64_t ticks) {
    std::lock_guard lock(mutex_);
    // The latency is compared when the register is read, so a change also applies to a request
    // already pending.
    ownershipLatency_ = ticks;
}

void Device::SetOwnershipNeverAnswers(bool neverAnswers) {
    std::lock_guard lock(mutex_);
    ownershipNeverAnswers_ = neverAnswers;
}

Device::OwnershipCounts Device::Ownership() const {
    std::lock_guard lock(mutex_);
    return ownership_;
}

bool Device::FirmwareOwns() const {
    // Going through the register lets a handover that is already due complete first.
    return PeekRegister(reg::kOwnership) & reg::kOwnershipFwOwnsBit;
}

void Device::SetPlatformL1ssStatus(uint32_t statusA, uint32_t statusB) {
    std::lock_guard lock(mutex_);
    l1ssStatusA_ = statusA;
    l1ssStatusB_ = statusB;
}

void Device::Reset() {
    // The engine's mutex is taken before mutex_, here and in SetTxSink. Taking them in the
    // opposite order elsewhere could deadlock the two threads.
    std::lock_guard engine(engineMutex_);
    std::lock_guard lock(mutex_);
    ResetLocked();
    // Frame progress and owed write-backs refer to the rings that were just cleared, so they must
    // go as well. No reset is counted here, so the listener is not told.
    for (auto& p : txProgress_) p = TxProgress{};
    writeBacks_.clear();
    writeBacksPending_ = false;
}

void Device::SetGone(bool gone) {
    {
        std::lock_guard lock(mutex_);
        gone_ = gone;
        UpdateAssertLocked();
    }
    Kick();
}

uint64_t Device::GoneAccessCount() const {
    std::lock_guard lock(mutex_);
    return goneAccesses_;
}

void Device::InjectRx(uint32_t hwRing, std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        if (hwRing >= kRxRingCount) {
            FaultLocked(FaultKind::RingIndex, false, hwRing, hwRing, "injection for a ring the device does not have");
            return;
        }
        RxPending& q = rxPending_[hwRing];
        // A full queue drops the new packet and counts it, without recording a fault. An accepted
        // packet is copied, so the caller may reuse its buffer at once.
        if (q.frames.size() >= rxQueueLimit_) {
            ++q.dropped;
            return;
        }
        q.frames.emplace_back(bytes.begin(), bytes.end());
    }
    Kick();
}

void Device::SetRxQueueLimit(size_t packets) {
    std::lock_guard lock(mutex_);
    // Lowering the limit keeps the packets already queued; new ones are dropped until the queue
    // falls below it.
    rxQueueLimit_ = packets;
}

uint64_t Device::RxDropped(uint32_t hwRing) const {
    std::lock_guard lock(mutex_);
    return hwRing < kRxRingCount ? rxPending_[hwRing].dropped : 0;
}

void Device::SetWritebackLag(uint32_t passes) {
    std::lock_guard lock(mutex_);
    writebackLag_ = passes;
}

size_t Device::PendingRx(uint32_t hwRing) const {
    std::lock_guard lock(mutex_);
    return hwRing < kRxRingCount ? rxPending_[hwRing].frames.size() : 0;
}

void Device::SetTxSink(std::function<void(TxFrame&&)> sink) {
    std::lock_guard engine(engineMutex_);
    std::lock_guard lock(mutex_);
    txSink_ = std::move(sink);
}

void Device::SetRegisterReadHook(uint32_t chipAddress, std::function<uint32_t()> hook) {
    std::lock_guard lock(mutex_);
    // An empty function removes the hook.
    if (hook) {
        readHooks_[chipAddress] = std::move(hook);
    } else {
        readHooks_.erase(chipAddress);
    }
}

void Device::SetRegisterWriteHook(uint32_t chipAddress, std::function<void(uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    if (hook) {
        // While the hook is set, reads keep showing the value last stored, unless a read hook
        // supplies another.
        writeHooks_[chipAddress] = std::move(hook);
    } else {
        writeHooks_.erase(chipAddress);
    }
}

std::vector<TxFrame> Device::TakeTxFrames() {
    std::lock_guard lock(mutex_);
    std::vector<TxFrame> out;
    // The swap empties the list under the lock, so each collected frame is handed out once.
    out.swap(txFrames_);
    return out;
}

void Device::SetBusyStuck(bool stuck) {
    std::lock_guard lock(mutex_);
    // Reads then show the busy bits whatever the engine does. The wait in Bar0Read32 does not look
    // at this flag, so such a read is not held up by it.
    busyStuck_ = stuck;
}

std::vector<DeviceFault> Device::Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

void Device::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

}  // namespace sim

namespace sim {
// For callers that do not hold mutex_; code already inside the lock uses FaultLocked directly.
void Device::RecordFault(FaultKind kind, bool tx, uint32_t ring, uint32_t value, std::string text) {
    std::lock_guard lock(mutex_);
    FaultLocked(kind, tx, ring, value, std::move(text));
}
}  // namespace sim

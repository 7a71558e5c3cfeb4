// The device's DMA engine: walks TX rings from the DMA index to the CPU index
// the host wrote, and fills RX rings with queued receive data. Host memory is
// reached only through the bus's DMA API, by the bus addresses the ring
// registers and descriptors carry.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "sim/device/device.h"
#include "sim/device/wire.h"

namespace sim {
namespace {

std::string Describe(const char* what, bool tx, uint32_t ring, uint32_t index, uint64_t addr) {
    char text[128];
    snprintf(text, sizeof(text), "%s ring %u descriptor %u: %s at bus 0x%llx", tx ? "TX" : "RX",
             ring, index, what, static_cast<unsigned long long>(addr));
    return text;
}

}  // namespace

// Caller holds mutex_. Copies the ring registers into a snapshot so that the rest of the pass can
// work without the lock; the epoch in it lets later steps notice a ring set up anew. A disabled or
// halted ring is declined silently, while bad registers halt the ring first, so that the same
// fault is not raised again on the next pass.
bool Device::SnapshotLocked(bool tx, uint32_t index, RingSnapshot* out) {
    Ring& ring = tx ? tx_[index] : rx_[index];
    auto it = registers_.find(reg::kGlobalConfig);
    const uint32_t global = it == registers_.end() ? 0 : it->second;
    const uint32_t enable = tx ? reg::kGlobalConfigTxEnable : reg::kGlobalConfigRxEnable;
    if (gone_ || (global & enable) == 0 || ring.halted) return false;
    // The count field is 12 bits; the newer generation carries bits 32-47 of
    // the ring's bus address in the count register's upper half.
    const uint32_t size = ring.count & kIndexMask;
    // For example, 0x00010200 on the newer generation gives 0x200 descriptors and address bits
    // 32-47 of 1, with no stray bits; on the older one the same value leaves 0x10000 stray and
    // faults.
    uint32_t stray = ring.count & ~kIndexMask;
    uint64_t high = 0;
    if (model_.generation == Generation::Newer) {
        high = ring.count >> 16;
        stray &= 0xFFFF;
    }
    if (stray != 0) {
        ring.halted = true;
        char text[96];
        snprintf(text, sizeof(text), "%s ring %u count register 0x%08x beyond the count field",
                 tx ? "TX" : "RX", index, ring.count);
        FaultLocked(FaultKind::RingCount, tx, index, ring.count, text);
        return false;
    }
    // A count of zero is a ring not set up, not a fault. This has to come before the index check,
    // where even index 0 would count as outside.
    if (size == 0) return false;
    if (ring.base % kRingAlign != 0) {
        ring.halted = true;
        char text[96];
        snprintf(text, sizeof(text), "%s ring %u base 0x%08x not %u-byte aligned",
                 tx ? "TX" : "RX", index, ring.base, kRingAlign);
        FaultLocked(FaultKind::Alignment, tx, index, ring.base, text);
        return false;
    }
    // The service loops step modulo the size until they meet the CPU index, so an index at or past
    // the size could never be met, or would address memory beyond the ring.
    if (ring.cpuIndex >= size || ring.dmaIndex >= size) {
        ring.halted = true;
        char text[96];
        snprintf(text, sizeof(text), "%s ring %u CPU index %u / DMA index %u outside %u descriptors",
                 tx ? "TX" : "RX", index, ring.cpuIndex, ring.dmaIndex, size);
        FaultLocked(FaultKind::RingIndex, tx, index,
                    ring.cpuIndex >= size ? ring.cpuIndex : ring.dmaIndex, text);
        return false;
    }
    *out = {uint64_t{ring.base} | high << 32, size, ring.cpuIndex, ring.dmaIndex, ring.epoch};
    return true;
}

// Fetches and checks one descriptor with mutex_ released, since HaltRing takes it. On false the
// ring has been halted with the fault and *out is untouched, so callers just leave their loop.
bool Device::ReadDescriptor(bool tx, uint32_t ring, const RingSnapshot& s, uint32_t index,
                            RingDescriptor* out) {
    const uint64_t at = s.base + uint64_t{index} * kDescriptorSize;
    std::array<uint8_t, kDescriptorSize> raw{};
    if (!function_.Dma().Read(at, raw)) {
        HaltRing(tx, ring, s.epoch, FaultKind::DmaAccess, index,
                 Describe("descriptor outside host memory", tx, ring, index, at));
        return false;
    }
    const RingDescriptor d = RingDescriptor::Decode(raw);
    // What the host hands over: not yet done, a segment with bytes in it,
    // nothing in the reserved fields, and for receive a word-aligned buffer.
    // A chip would fetch from (or write to) whatever these say.
    FaultKind kind = FaultKind::DescriptorState;
    const char* what = nullptr;
    // The first match decides the fault reported: a descriptor both marked done and of zero length
    // is reported as marked done.
    if (d.DmaDone()) {
        what = tx ? "still marked done" : "handed back still marked done";
    } else if (d.Length() == 0) {
        what = tx ? "zero-length segment" : "no buffer length";
    } else if (!d.ReservedClear()) {
        kind = FaultKind::DescriptorField;
        what = "reserved field not zero";
    } else if (!tx && d.BufferAddress() % kRxBufferAlign != 0) {
        kind = FaultKind::Alignment;
        what = "buffer not word aligned";
    }
    if (what != nullptr) {
        HaltRing(tx, ring, s.epoch, kind, index, Describe(what, tx, ring, index, at));
        return false;
    }
    *out = d;
    return true;
}

// Hands a finished descriptor back by rewriting only its control word, at once or after a lag of
// some passes. With a lag it returns true before anything has reached host memory, and the caller
// moves the DMA index on meanwhile, so the host can see the index ahead of the done mark.
bool Device::WriteBackControl(bool tx, uint32_t ring, uint32_t epoch, uint64_t at,
                              uint32_t control) {
    uint32_t lag = 0;
    {
        std::lock_guard lock(mutex_);
        lag = writebackLag_;
        if (lag != 0) writeBacksPending_ = true;
    }
    if (lag == 0) {
        std::array<uint8_t, 4> bytes{};
        ByteWriter(bytes).U32(0, control);
        return function_.Dma().Write(at, bytes);
    }
    // The lag counts passes: 1 lands at the start of the next pass, 2 at the start of the one
    // after.
    writeBacks_.push_back({tx, ring, epoch, at, control, lag});
    return true;
}

// Ages the queued write-backs by one pass and writes those that come due, in the order they were
// queued. Returns true whenever something was queued, even if nothing landed, so that
// StepUntilIdle keeps running passes until the countdowns end.
bool Device::FlushWriteBacks() {
    if (writeBacks_.empty()) return false;
    std::vector<WriteBack> due;
    for (auto it = writeBacks_.begin(); it != writeBacks_.end();) {
        if (--it->passes == 0) {
            due.push_back(*it);
            it = writeBacks_.erase(it);
        } else {
            ++it;
        }
    }
    for (const WriteBack& w : due) {
        {
            // A ring the host reprogrammed meanwhile has no descriptor there.
            std::lock_guard lock(mutex_);
            const Ring& r = w.tx ? tx_[w.ring] : rx_[w.ring];
            if (r.epoch != w.epoch) continue;
        }
        std::array<uint8_t, 4> bytes{};
        ByteWriter(bytes).U32(0, w.control);
        function_.Dma().Write(w.at, bytes);
    }
    std::lock_guard lock(mutex_);
    writeBacksPending_ = !writeBacks_.empty();
    return true;
}

// Publishes the new DMA index unless the ring's epoch has changed since the snapshot. False tells
// the caller to stop, because its index belongs to the old ring and would corrupt the new one's
// position.
bool Device::CommitDmaIndex(bool tx, uint32_t ring, uint32_t epoch, uint32_t dmaIndex) {
    std::lock_guard lock(mutex_);
    Ring& r = tx ? tx_[ring] : rx_[ring];
    if (r.epoch != epoch) return false;
    r.dmaIndex = dmaIndex;
    return true;
}

// The fault is reported in any case, but the ring is halted only if it is still the one the caller
// was working on; a ring reprogrammed meanwhile keeps running.
void Device::HaltRing(bool tx, uint32_t ring, uint32_t epoch, FaultKind kind, uint32_t value,
                      std::string text) {
    std::lock_guard lock(mutex_);
    Ring& r = tx ? tx_[ring] : rx_[ring];
    if (r.epoch == epoch) r.halted = true;
    FaultLocked(kind, tx, ring, value, std::move(text));
}

// Consumes descriptors from the DMA index up to the CPU index, joining segments into frames. A
// frame whose last segment has not been posted yet stays in txProgress_ and is continued by a
// later pass. Frames are handed on only after the loop.
size_t Device::ServiceTx(uint32_t ring) {
    RingSnapshot s{};
    {
        std::lock_guard lock(mutex_);
        if (!SnapshotLocked(true, ring, &s)) return 0;
    }
    os::DmaSpace& dma = function_.Dma();
    TxProgress& p = txProgress_[ring];
    // Segments gathered before the ring was reprogrammed must not become the start of the new
    // ring's first frame.
    if (p.epoch != s.epoch) p = TxProgress{s.epoch, 0, {}};

    std::vector<TxFrame> frames;
    size_t done = 0;
    uint32_t index = s.dmaIndex;
    // With 8 descriptors, DMA index 6 and CPU index 1, this visits 6, 7 and 0.
    while (index != s.cpuIndex && done < s.size) {
        const uint64_t at = s.base + uint64_t{index} * kDescriptorSize;
        RingDescriptor d;
        if (!ReadDescriptor(true, ring, s, index, &d)) break;
        // An empty buffer marks the start of a frame. That holds because ReadDescriptor refuses
        // zero-length segments, so one segment is enough to make it non-empty.
        if (p.partial.empty()) p.firstIndex = index;
        const size_t have = p.partial.size();
        // Checked before growing the buffer, so a host that never marks a last segment cannot make
        // it grow without limit.
        if (have + d.Length() > kMaxTxFrame) {
            p.partial.clear();
            HaltRing(true, ring, s.epoch, FaultKind::FrameTooLong, index,
                     Describe("segments without a last-segment mark", true, ring, index, at));
            break;
        }
        p.partial.resize(have + d.Length());
        if (d.Length() > 0 && !dma.Read(d.BufferAddress(), std::span(p.partial).subspan(have))) {
            p.partial.resize(have);
            HaltRing(true, ring, s.epoch, FaultKind::DmaAccess, index,
                     Describe("buffer outside host memory", true, ring, index, d.BufferAddress()));
            break;
        }
        // The done mark goes out before the index is committed, so without a lag a host that sees
        // the index move finds the descriptor already marked. The other control bits stay as the
        // host wrote them.
        if (!WriteBackControl(true, ring, s.epoch, at + kDescControlOffset,
                              d.control | kCtrlDmaDone)) {
            break;  // read a moment ago: freed under us
        }
        if (d.LastSegment()) {
            int64_t postedAt = 0;
            {
                std::lock_guard lock(mutex_);
                const std::vector<int64_t>& posted = txPostedAt_[ring];
                if (p.firstIndex < posted.size()) postedAt = posted[p.firstIndex];
            }
            frames.push_back({ring, p.firstIndex, std::move(p.partial), postedAt});
            // A moved-from vector has no guaranteed content; clearing it makes the first-segment
            // test above reliable for the next frame.
            p.partial.clear();
        }
        index = (index + 1) % s.size;
        ++done;
        if (!CommitDmaIndex(true, ring, s.epoch, index)) break;
    }

    // Consumed descriptors count here, not completed frames. This only sets the status bit;
    // RunPass raises the interrupt at its end.
    if (done > 0) {
        std::lock_guard lock(mutex_);
        if (const uint32_t bit = CmdRingDoneBit(ring)) SetHostIntStatusLocked(bit);
    }
    // The sink is copied under the lock but called without it, so its code does not run with
    // mutex_ held. With no sink the frames wait in txFrames_.
    if (!frames.empty()) {
        std::function<void(TxFrame&&)> sink;
        {
            std::lock_guard lock(mutex_);
            sink = txSink_;
            if (!sink) {
                for (auto& f : frames) txFrames_.push_back(std::move(f));
            }
        }
        if (sink) {
            for (auto& f : frames) sink(std::move(f));
        }
    }
    return done;
}

size_t Device::ServiceRx(uint32_t ring) {
    RingSnapshot s{};
    {
        std::lock_guard lock(mutex_);
        if (rxPending_[ring].frames.empty()) return 0;
        if (!SnapshotLocked(false, ring, &s)) return 0;
    }
    os::DmaSpace& dma = function_.Dma();
    size_t done = 0;
    uint32_t index = s.dmaIndex;
    std::vector<uint8_t> chunk;
    // The device may fill up to, not including, the CPU index: the slot there
    // is the last one the host handed back and still owns.
    while (index != s.cpuIndex && done < s.size) {
        const uint64_t at = s.base + uint64_t{index} * kDescriptorSize;
        RingDescriptor d;
        if (!ReadDescriptor(false, ring, s, index, &d)) break;
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            RxPending& q = rxPending_[ring];
            if (q.frames.empty()) break;
            const auto& front = q.frames.front();
            // A 5000-byte frame over 2048-byte buffers goes out as 2048, 2048 and 904 bytes, and
            // only the third chunk is marked last. The chunk is copied so that the DMA write can
            // run without the lock.
            const size_t n = std::min<size_t>(d.Length(), front.size() - q.offset);
            chunk.assign(front.begin() + q.offset, front.begin() + q.offset + n);
            last = q.offset + n == front.size();
        }
        if (!chunk.empty() && !dma.Write(d.BufferAddress(), chunk)) {
            HaltRing(false, ring, s.epoch, FaultKind::DmaAccess, index,
                     Describe("buffer outside host memory", false, ring, index, d.BufferAddress()));
            break;
        }
        // The control word is built afresh: the length field, which held the buffer size, now
        // tells the host how many bytes arrived.
        if (!WriteBackControl(false, ring, s.epoch, at + kDescControlOffset,
                              static_cast<uint32_t>(chunk.size()) << kCtrlLengthShift |
                                  (last ? kCtrlLastSegment : 0) | kCtrlDmaDone)) {
            break;
        }
        index = (index + 1) % s.size;
        ++done;
        std::lock_guard lock(mutex_);
        Ring& r = rx_[ring];
        // Tested before the queue moves on: if the ring was reprogrammed, these bytes stay queued
        // instead of being lost with the old ring.
        if (r.epoch != s.epoch) break;
        r.dmaIndex = index;
        RxPending& q = rxPending_[ring];
        q.offset += chunk.size();
        if (last) {
            q.frames.pop_front();
            q.offset = 0;
            // Stops here rather than fetching one more descriptor, which could raise a fault
            // although there is no data for it.
            if (q.frames.empty()) break;
        }
    }
    if (done > 0) {
        {
            std::lock_guard lock(mutex_);
            // Rings 0 to 2 use consecutive bits, so ring 2 is the ring 0 bit shifted by two. Ring
            // 4 has a bit only on the older generation; other rings set no status.
            const uint32_t bit = ring < 3 ? reg::kIntRxRing0 << ring
                                 : ring == 4 && model_.generation == Generation::Older
                                     ? reg::kIntRxRing4
                                     : 0;
            if (bit != 0) SetHostIntStatusLocked(bit);
        }
    }
    return done;
}

// One pass under engineMutex_, which StepUntilIdle holds: lagged write-backs, all transmit rings,
// the listener, then the receive rings. Transmit goes first so that an answer queued while a
// command is handled can be delivered in the same pass. The result is zero only when there was
// nothing to do.
size_t Device::RunPass() {
    {
        std::lock_guard lock(mutex_);
        engineBusy_ = true;
    }
    // Lagged write-backs still to land keep the engine going.
    size_t done = FlushWriteBacks() ? 1 : 0;
    size_t tx = 0;
    for (uint32_t r = 0; r < kTxRingCount; ++r) tx += ServiceTx(r);
    done += tx;
    if (tx != 0) {
        std::function<void()> listener;
        {
            std::lock_guard lock(mutex_);
            listener = txPassListener_;
        }
        if (listener) listener();
    }
    for (uint32_t r = 0; r < kRxRingCount; ++r) done += ServiceRx(r);
    {
        std::lock_guard lock(mutex_);
        engineBusy_ = false;
    }
    // The pass raises its interrupt once, when it is over, as a chip
    // moderates its interrupts: a command's transmit-done and the answer the
    // firmware put on a receive ring in the same pass reach the host
    // together, and one service routine and one DPC take both.
    RaiseOutside();
    return done;
}

// Runs the same listener outside RunPass, again copied under mutex_ and called after releasing it.
void Device::EndTxPassOutside() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = txPassListener_;
    }
    if (listener) listener();
}

void Device::SetTxPassListener(std::function<void()> listener) {
    std::lock_guard engine(engineMutex_);  // no pass runs the old one once this returns
    std::lock_guard lock(mutex_);
    txPassListener_ = std::move(listener);
}

// Repeats passes until one finds no work, since one pass can create work for the next.
// engineMutex_ keeps the engine thread and direct callers from running passes at once, which
// matters because writeBacks_ and txProgress_ are used without mutex_.
size_t Device::StepUntilIdle() {
    std::lock_guard engine(engineMutex_);
    size_t total = 0;
    while (size_t n = RunPass()) total += n;
    return total;
}

// Counts wake-ups rather than setting a flag, so that one arriving during a pass is not lost.
void Device::Kick() {
    {
        std::lock_guard lock(wakeMutex_);
        ++kicks_;
    }
    wake_.notify_one();
}

void Device::EngineThread() {
    std::unique_lock lock(wakeMutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || kicks_ != handled_; });
        if (stop_) return;
        // Taken before the lock is dropped. If 5 is seen and a sixth kick arrives during the work,
        // handled_ becomes 5, still differs from 6, and the loop runs again without sleeping.
        const uint64_t seen = kicks_;
        lock.unlock();
        StepUntilIdle();
        lock.lock();
        handled_ = seen;
        idle_.notify_all();
    }
}

// Waits only for the kicks made before the call; later ones do not prolong it.
void Device::WaitEngineCaughtUp() {
    std::unique_lock lock(wakeMutex_);
    const uint64_t target = kicks_;
    // A pass held by a test's listener must not hold every poll for long:
    // once a wait for one wake-up ran out, later reads do not wait for it.
    if (target <= gaveUpAt_) return;
    // If the wait for kick 12 runs out, gaveUpAt_ becomes 12 and further calls return at once
    // until kick 13 is made.
    if (!idle_.wait_for(lock, std::chrono::milliseconds(500),
                        [&] { return handled_ >= target; })) {
        gaveUpAt_ = target;
    }
}

// Without an engine thread the caller does the work itself and always gets true. With one, false
// means that the kicks made so far were not handled within ten seconds.
bool Device::WaitIdle() {
    if (!thread_.joinable()) {
        StepUntilIdle();
        return true;
    }
    std::unique_lock lock(wakeMutex_);
    const uint64_t target = kicks_;
    return idle_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= target; });
}

}  // namespace sim

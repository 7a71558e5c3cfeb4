/*
 * Keeps the log's bytes in image_ and copies each change into device registers, where the host
 * reads them. The constructor fills the control block and hooks the two semaphore registers, so
 * the host's own reads and writes move holder_. Write claims the semaphore, fills image_, mirrors
 * the changed words, then moves the positions and lets go. Device registers are accessed with
 * mutex_ released, because the hooks take that mutex from inside the device.
 */
#include "sim/firmware/fw_log.h"

namespace sim::fw {
namespace {

constexpr uint32_t kHostNowHolds = 1;
constexpr uint32_t kHostHeldAlready = 3;
constexpr uint32_t kOtherHolds = 2;

uint32_t Acquire(uint32_t index) { return kSemaphoreAcquire + 4 * index; }
uint32_t Release(uint32_t index) { return kSemaphoreRelease + 4 * index; }

}  // namespace

FwLogRing::FwLogRing(Device& device, uint32_t ctrlAddress, uint32_t ringSize, uint32_t ccifRegister)
    : device_(device), ctrl_(ctrlAddress), size_(ringSize), ccif_(ccifRegister), image_(ringSize) {
    device_.PokeRegister(ctrl_, kFwLogMarker);
    device_.PokeRegister(ctrl_ + 4, RingBase());
    device_.PokeRegister(ctrl_ + 8, RingBase());
    // A read pointer equal to the write offset means an empty ring, which leaves size_ - 1 bytes
    // free for the first record.
    device_.PokeRegister(ccif_, 0);
    Mirror(0, size_);
    device_.SetRegisterReadHook(Acquire(kFwLogSemaphore), [this] {
        std::lock_guard lock(mutex_);
        switch (holder_) {
            case Holder::None:
                holder_ = Holder::Host;
                ++hostAcquires_;
                return kHostNowHolds;
            case Holder::Host: return kHostHeldAlready;
            case Holder::Firmware: break;
        }
        return kOtherHolds;
    });
    // A write counts as a release only if the value is 1 and the host is the holder, so it cannot
    // end the firmware's hold.
    device_.SetRegisterWriteHook(Release(kFwLogSemaphore), [this](uint32_t value) {
        std::lock_guard lock(mutex_);
        if (value == 1 && holder_ == Holder::Host) {
            holder_ = Holder::None;
            ++hostReleases_;
        }
    });
}

FwLogRing::~FwLogRing() {
    // The hooks capture this, so they have to go before the object does.
    device_.SetRegisterReadHook(Acquire(kFwLogSemaphore), nullptr);
    device_.SetRegisterWriteHook(Release(kFwLogSemaphore), nullptr);
}

void FwLogRing::Mirror(uint32_t offset, uint32_t count) {
    // Registers are poked as whole words, so the start rounds down and the end up: offset 6 with
    // count 3 gives first 4 and 2 words, bytes 4 to 11.
    const uint32_t first = offset & ~3u;
    const uint32_t words = (offset - first + count + 3) / 4;
    for (uint32_t w = 0; w < words && w < size_ / 4; ++w) {
        const uint32_t at = (first + 4 * w) % size_;
        uint32_t value = 0;
        for (uint32_t k = 0; k < 4; ++k) value |= uint32_t{image_[(at + k) % size_]} << (8 * k);
        device_.PokeRegister(RingBase() + at, value);
    }
}

bool FwLogRing::Write(std::span<const uint8_t> record) {
    // The host's read position, before the model's lock (the device's lock
    // is taken first everywhere).
    const uint32_t read = device_.PeekRegister(ccif_) % size_;
    uint32_t from = 0;
    {
        std::lock_guard lock(mutex_);
        if (holder_ != Holder::None) return false;
        // One byte stays unused so that a full ring never looks empty: size 64, read 0 and write
        // offset 60 leave 3 bytes.
        const uint32_t free = (read + size_ - writeOffset_ - 1) % size_;
        if (record.size() > free) return false;
        // This hold outlasts the lock, so the host's attempts read 2 until the pokes below are
        // done.
        holder_ = Holder::Firmware;
        from = writeOffset_;
        for (size_t i = 0; i < record.size(); ++i) image_[(from + i) % size_] = record[i];
        writeOffset_ = static_cast<uint32_t>((from + record.size()) % size_);
        written_.insert(written_.end(), record.begin(), record.end());
    }
    Mirror(from, static_cast<uint32_t>(record.size()));
    // The positions move after the bytes are in place, so a host that follows them finds the whole
    // record.
    device_.PokeRegister(ctrl_ + 4, RingBase() + writeOffset_);
    device_.PokeRegister(ctrl_ + 8, RingBase() + writeOffset_);
    std::lock_guard lock(mutex_);
    holder_ = Holder::None;
    return true;
}

std::vector<uint8_t> FwLogRing::Written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void FwLogRing::HoldSemaphore(bool hold) {
    std::lock_guard lock(mutex_);
    if (hold && holder_ == Holder::None) holder_ = Holder::Firmware;
    if (!hold && holder_ == Holder::Firmware) holder_ = Holder::None;
}

uint32_t FwLogRing::WritePosition() const { return device_.PeekRegister(ctrl_ + 4); }

void FwLogRing::SetPositions(uint32_t write, uint32_t second) {
    device_.PokeRegister(ctrl_ + 4, write);
    device_.PokeRegister(ctrl_ + 8, second);
}

uint32_t FwLogRing::HostAcquires() const {
    std::lock_guard lock(mutex_);
    return hostAcquires_;
}

uint32_t FwLogRing::HostReleases() const {
    std::lock_guard lock(mutex_);
    return hostReleases_;
}

bool FwLogRing::HostHolds() const {
    std::lock_guard lock(mutex_);
    return holder_ == Holder::Host;
}

}  // namespace sim::fw

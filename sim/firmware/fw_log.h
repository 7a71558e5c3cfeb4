// The firmware's log ring in device memory, as the newer chip keeps it: a
// 32-byte control block (word 0 a marker, word 1 the write position and
// word 2 a second position, both as chip addresses) with the ring right
// behind it, and the hardware semaphore the firmware and the host share
// while either touches them (semaphore 19: a read of its acquire register
// is the host's attempt, 1 when the host now holds it, 3 when it already
// did, 2 while the firmware holds it; writing 1 to its release register
// gives it back). The firmware learns how far the host has read from the
// CCIF read-pointer register and never writes over what is unread.
#pragma once
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "sim/device/device.h"

namespace sim::fw {

inline constexpr uint32_t kFwLogSemaphore = 19;
inline constexpr uint32_t kSemaphoreAcquire = 0x7C070000;
inline constexpr uint32_t kSemaphoreRelease = 0x7C070200;
inline constexpr uint32_t kFwLogCtrlBytes = 32;
inline constexpr uint32_t kFwLogMarker = 0x4C4F4721;

class FwLogRing {
public:
    // ringSize a multiple of 4.
    FwLogRing(Device& device, uint32_t ctrlAddress, uint32_t ringSize, uint32_t ccifRegister);
    ~FwLogRing();
    FwLogRing(const FwLogRing&) = delete;
    FwLogRing& operator=(const FwLogRing&) = delete;

    uint32_t RingBase() const { return ctrl_ + kFwLogCtrlBytes; }
    uint32_t RingSize() const { return size_; }
    // The firmware writes a log record: under the semaphore, at its write
    // position, wrapping at the ring's end. Returns false (nothing written)
    // while the host holds the semaphore or when the record does not fit
    // in front of what the host has not read.
    bool Write(std::span<const uint8_t> record);
    // Every byte written so far, in order (what the host must end up with).
    std::vector<uint8_t> Written() const;
    // The firmware holds the semaphore (the host's attempts fail) or lets go.
    void HoldSemaphore(bool hold);
    // Control-block positions as they stand (chip addresses), or set raw
    // (a ring a broken firmware left).
    uint32_t WritePosition() const;
    void SetPositions(uint32_t write, uint32_t second);
    // How the host used the semaphore.
    uint32_t HostAcquires() const;
    uint32_t HostReleases() const;
    bool HostHolds() const;

private:
    enum class Holder : uint8_t { None, Host, Firmware };
    // Pokes the ring words of image_ from offset on, count bytes (wrapping).
    void Mirror(uint32_t offset, uint32_t count);

    Device& device_;
    const uint32_t ctrl_;
    const uint32_t size_;
    const uint32_t ccif_;
    mutable std::mutex mutex_;  // leaf: taken inside the device's register hooks
    Holder holder_ = Holder::None;
    uint32_t writeOffset_ = 0;
    std::vector<uint8_t> image_;  // the ring's bytes, mirrored into the device
    std::vector<uint8_t> written_;
    uint32_t hostAcquires_ = 0;
    uint32_t hostReleases_ = 0;
};

}  // namespace sim::fw

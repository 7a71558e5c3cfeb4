// Simulated Wi-Fi Direct devices on the air, built from the Wi-Fi Direct
// standard with the simulator's own element writers (never the driver's):
//  - a device that listens on a social channel and answers P2P probe
//    requests (those naming the wildcard "DIRECT-" with a P2P element,
//    from a sender that is not 802.11b-only) with a P2P probe response;
//  - a device that searches: it sends P2P probe requests on its channel and
//    keeps the probe responses addressed to it;
//  - an existing group owner that beacons its "DIRECT-" group every beacon
//    interval and answers P2P probe requests like a listening device;
//  - a device that discovers as the standard describes: it listens on its
//    listen channel (answering there like a listening device), then
//    searches the social channels 1, 6 and 11 with a P2P probe request on
//    each, and again, for as long as it runs.
// A legacy "DIRECT-" access point is a plain sim::AccessPoint with such an
// SSID and no P2P element.
//
// Threads: beacons come from a timer DPC, answers from the sender's thread;
// one mutex guards the device's counters and logs, never held while a frame
// goes on the air.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "os/kernel/timer.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"

namespace sim {

// P2P attribute ids.
inline constexpr uint8_t kP2pAttrCapability = 2;
inline constexpr uint8_t kP2pAttrDeviceId = 3;
inline constexpr uint8_t kP2pAttrListenChannel = 6;
inline constexpr uint8_t kP2pAttrDeviceInfo = 13;
inline constexpr uint8_t kP2pAttrOpChannel = 17;

using DeviceType = std::array<uint8_t, 8>;  // category, OUI, sub-category (big-endian)

struct P2pDeviceDescription {
    Mac deviceAddress{};
    std::string name;
    DeviceType primaryType{0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
    std::vector<DeviceType> secondaryTypes;
    uint8_t deviceCapability = 0x25;  // service discovery, concurrent, invitation
    uint8_t groupCapability = 0;
    uint16_t configMethods = 0x0188;  // display, push button, keypad
    AirChannel channel;               // listen channel (group owner: operating channel)
    // Probe responses carry the P2P attributes over two P2P elements.
    bool splitP2pElement = false;
    // Group owner: the group's SSID ("DIRECT-" and two characters at
    // least) and its beacon interval.
    std::string groupSsid;
    uint16_t beaconIntervalTu = 100;
    // Discovering device: the listen phase and the dwell on each social
    // channel of the search.
    uint16_t listenMs = 300;
    uint16_t searchDwellMs = 40;
};

// The P2P element(s) carrying attribute bytes: one element, or split over
// two at the given attribute offset (each element repeats OUI and type).
std::vector<uint8_t> P2pElements(std::span<const uint8_t> attributes, size_t splitAt = 0);
// One attribute: id, 16-bit little-endian length, body.
void AppendP2pAttribute(std::vector<uint8_t>& out, uint8_t id, std::span<const uint8_t> body);
// The Device Info attribute's body of a device.
std::vector<uint8_t> P2pDeviceInfoBody(const P2pDeviceDescription& device);
// A WSC element with a requested device type (what a searching OS sends).
std::vector<uint8_t> WscRequestedTypeElement(const DeviceType& type);
// A P2P probe request: SSID, rates (802.11b rates only when asked), and the
// P2P element with the sender's capability and listen channel (none when
// p2pElement is false).
std::vector<uint8_t> P2pProbeRequestFrame(const P2pDeviceDescription& from, std::string_view ssid,
                                          bool only11b, bool p2pElement, uint16_t seq);

class P2pDevice final : public AirListener {
  public:
    enum class Role : uint8_t { Listen, Search, GroupOwner, Discover };

    P2pDevice(Air& air, P2pDeviceDescription description, Role role);
    ~P2pDevice() override;
    P2pDevice(const P2pDevice&) = delete;
    P2pDevice& operator=(const P2pDevice&) = delete;

    // A group owner beacons from now on (the first beacon at once); a
    // discovering device starts with its listen phase.
    void Start();
    void Stop();

    // Sends one P2P probe request on the device's channel.
    void SendProbeRequest(std::string_view ssid = "DIRECT-", bool only11b = false,
                          bool p2pElement = true);
    // Probe responses addressed to the device.
    std::vector<AirFrame> ProbeResponsesHeard() const;
    uint64_t ProbeResponsesSent() const { return responses_.load(); }
    uint64_t BeaconsSent() const { return beacons_.load(); }
    const P2pDeviceDescription& Description() const { return device_; }
    // The address frames of the device carry (a group owner's is its
    // interface address, here the device address with the local bit set).
    Mac Transmitter() const;

    void Hear(const AirFrame& frame) override;

  private:
    static void OnTimer(void* context);
    // The discovering device's next phase: listen, then each social channel.
    void NextDiscoveryPhase();
    void Put(std::vector<uint8_t> mpdu);
    uint16_t NextSequence();
    std::vector<uint8_t> ProbeResponse(const Mac& to);
    std::vector<uint8_t> Beacon();
    // The frame body up to the elements (timestamp, interval, capability).
    void FixedFields(std::vector<uint8_t>& body, uint64_t tsfUs) const;

    Air& air_;
    const P2pDeviceDescription device_;
    const Role role_;
    mutable std::mutex mutex_;
    os::KTimer timer_;
    bool running_ = false;
    bool timerUsed_ = false;
    int64_t next_ = 0;
    // Where the device is now (a discovering device moves), and its phase:
    // 0 listening, 1 to 3 searching on 1, 6, 11.
    AirChannel current_;
    uint8_t phase_ = 0;
    uint16_t sequence_ = 0;
    std::vector<AirFrame> heard_;
    std::atomic<uint64_t> responses_{0};
    std::atomic<uint64_t> beacons_{0};
};

}  // namespace sim

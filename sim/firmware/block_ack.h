// Block-ack sessions as the chip's firmware runs them by itself: it answers
// a peer's ADDBA request on the air, asks a peer for a transmit session when
// told to, takes the peer's ADDBA response and DELBA, and tells the host the
// outcome with its agreement events: receive session up (legacy 0x0A) and
// down (0x0B), transmit session up (0x2E), or on the newer generation the
// one unified event with a tag per kind. The action frames are built and
// read from the standard's layouts (category 3), never from the driver's.
//
// Threads: frames arrive on whatever thread puts them on the air; one lock
// guards the session state and is never held while a frame goes out, an
// event is handed to the device or the firmware is asked anything.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/air/air_frame.h"
#include "sim/device/chip_models.h"
#include "sim/device/radio_rx.h"
#include "sim/firmware/rom.h"

namespace sim {
class Air;
class Device;
}  // namespace sim

namespace sim::fw {

inline constexpr uint8_t kCategoryBlockAck = 3;
inline constexpr uint8_t kAddBaRequest = 0;
inline constexpr uint8_t kAddBaResponse = 1;
inline constexpr uint8_t kDelBa = 2;
inline constexpr uint8_t kLegacyTxAddBaEvent = 0x2E;
inline constexpr uint8_t kLegacyRxAddBaEvent = 0x0A;
inline constexpr uint8_t kLegacyRxDelBaEvent = 0x0B;
inline constexpr uint8_t kUniBaEvent = 0x0C;
inline constexpr uint16_t kStatusSuccess = 0;
inline constexpr uint16_t kStatusRequestDeclined = 37;
// The largest window the firmware grants as a recipient.
inline constexpr uint16_t kMaxRxWindow = 256;

// One block-ack action frame: the 24-byte management header, category 3,
// the action code and the fields of that action.
struct BaAction {
    uint8_t action = kAddBaRequest;
    MacAddress receiver{};
    MacAddress transmitter{};
    MacAddress bssid{};
    uint8_t dialogToken = 0;      // request, response
    uint16_t status = 0;          // response
    uint16_t parameters = 0;      // request, response: bit 1 policy, bits 2-5 TID, 6-15 buffer
    uint16_t timeout = 0;         // request, response
    uint16_t startSequence = 0;   // request: starting sequence control, number in bits 4-15
    uint16_t delbaParameters = 0; // DELBA: bit 11 initiator, bits 12-15 TID
    uint16_t reason = 0;          // DELBA

    uint8_t Tid() const {
        return static_cast<uint8_t>(action == kDelBa ? delbaParameters >> 12
                                                     : (parameters >> 2) & 0xF);
    }
    uint16_t BufferSize() const { return static_cast<uint16_t>(parameters >> 6); }
    bool Initiator() const { return (delbaParameters & 0x0800) != 0; }
};

// The frame of an action (header and body, no FCS).
std::vector<uint8_t> BuildBaAction(const BaAction& a);
// Reads a block-ack action frame; none for anything else or a body too
// short for its action's fields.
std::optional<BaAction> ParseBaAction(std::span<const uint8_t> mpdu);

// The agreement events, framed later by the firmware for its chip.
Answer RxAddBaEvent(Generation generation, uint8_t staRec, uint8_t tid, uint16_t ssn,
                    uint16_t bufferSize, uint16_t timeout);
Answer RxDelBaEvent(Generation generation, uint8_t staRec, uint8_t tid);
Answer TxAddBaEvent(Generation generation, uint8_t staRec, uint8_t tid, uint16_t bufferSize);

class BlockAckAgent {
  public:
    struct Hooks {
        std::function<bool()> running;                         // the RAM code runs
        std::function<uint8_t(uint8_t)> staRecOf;              // WLAN index -> record index
        std::function<void(const Answer&)> sendEvent;          // to the host
    };
    BlockAckAgent(Device& device, Generation generation, Hooks hooks);

    void AttachAir(Air* air);
    // A heard frame: true when it was a block-ack action frame for this
    // radio, which the firmware keeps to itself.
    bool OnHeard(const AirFrame& frame);
    // A block-ack action frame the host sends through the firmware: its
    // ADDBA request waits for the peer's answer as the firmware's own would
    // (the answer then raises the transmit event), and its DELBA ends the
    // session it names here too, with no event (the host knows).
    void OnHostSent(std::span<const uint8_t> mpdu);
    // The firmware decides to ask a peer for a transmit session of a TID;
    // false when the peer is unknown or nothing is on the air.
    bool RequestTxSession(const MacAddress& peer, uint8_t tid, uint16_t bufferSize = 64);
    // The RAM code stopped: every session and request is gone.
    void Reset();
    // The receive sessions open now, as (WLAN index, TID).
    std::vector<std::pair<uint8_t, uint8_t>> RxSessions() const;
    // The transmit sessions up now, as (WLAN index, TID).
    std::vector<std::pair<uint8_t, uint8_t>> TxSessions() const;
    // The block-ack frames the firmware put on the air.
    std::vector<BaAction> Sent() const;

  private:
    void Transmit(const BaAction& a);

    Device& device_;
    const Generation generation_;
    const Hooks hooks_;
    mutable std::mutex mutex_;  // everything below
    Air* air_ = nullptr;
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> rx_;        // (WLAN, TID) -> window
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> txPending_;  // (WLAN, TID) -> token
    std::map<std::pair<uint8_t, uint8_t>, bool> tx_;            // (WLAN, TID) up
    uint8_t nextToken_ = 1;
    std::vector<BaAction> sent_;
};

}  // namespace sim::fw

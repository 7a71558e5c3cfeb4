// What the adapter and each port keep of multi-channel operation (one radio
// shared in time between a station link and a Wi-Fi Direct link on another
// channel) and of the 2.4 GHz traffic mode with its Bluetooth hints.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/Common/mlme/mlme_periodic_types.h"

// The Wi-Fi Direct block's multi-channel word: a connection waits for the
// deferred switch that decides whether the radio is shared.
inline constexpr uint32_t MCC_WAIT_STA_CONNECTION = 0x80;
inline constexpr uint32_t MCC_WAIT_CLIENT_CONNECTION = 0x20;

// Roles of the per-role centre-channel slots.
inline constexpr uint32_t MCC_ROLE_STATION = 0;
inline constexpr uint32_t MCC_ROLE_CLIENT = 1;
inline constexpr uint32_t MCC_ROLE_GO = 2;
inline constexpr uint32_t MCC_ROLE_COUNT = 3;
inline constexpr uint32_t MCC_ROLE_NONE = 0xFF;

// The role whose byte counters a port's traffic adds to: a station port
// (type 1), a Wi-Fi Direct client (5), a group owner (4) or an access
// point (2, the owner's role); none for the others.
constexpr uint32_t MccRoleOfPortType(uint32_t portType) {
    switch (portType) {
        case 1: return MCC_ROLE_STATION;
        case 5: return MCC_ROLE_CLIENT;
        case 2:
        case 4: return MCC_ROLE_GO;
        default: return MCC_ROLE_NONE;
    }
}

// Scenario stay times in the table order of the configuration: the
// no-client pair first, then (station, peer) per peer and station class.
inline constexpr uint32_t MCC_SCEN_NO_CLIENT = 0;

// The pause bits of the device's transmit-ring pause register: the
// station's ring and the Wi-Fi Direct ring.
inline constexpr uint32_t MCC_TX_RING_PAUSE_REG = 0x4224;
inline constexpr uint32_t MCC_TX_RING_PAUSE_STA = 1u << 16;
inline constexpr uint32_t MCC_TX_RING_PAUSE_P2P = 1u << 17;

struct MccAdapterRegion {
    // Multi-channel operation is in force. Set by the deferred switch and
    // the group-owner start on the control and MLME threads, cleared by
    // link down; the transmit path and the event handlers read it.
    std::atomic<uint8_t> MccActive{0};
    // What the stay-time decisions last chose (control thread).
    uint32_t MccCurrScenario = 0;
    uint32_t MccCurrMiraMode = 0;
    // Throughputs of the last second per role, measured by the one-second
    // work; the station's also in Mbit/s.
    std::atomic<uint32_t> MccCurrStaTputKbps{0};
    std::atomic<uint32_t> MccCurrGOTputKbps{0};
    std::atomic<uint32_t> MccCurrGCTputKbps{0};
    std::atomic<uint32_t> MccCurrStaTputMbps{0};
    // Per role, its own byte counters, added to by the data path while
    // HotspotMCCTputOptimization is set (the receive side counts the
    // station and the client only); the readings of the previous second;
    // and the role's statistics of the last second, as the adapter's.
    std::atomic<uint64_t> MccRoleTxBytes[MCC_ROLE_COUNT] = {};
    std::atomic<uint64_t> MccRoleRxBytes[MCC_ROLE_COUNT] = {};
    uint64_t MccPrevRoleTxBytes[MCC_ROLE_COUNT] = {};
    uint64_t MccPrevRoleRxBytes[MCC_ROLE_COUNT] = {};
    ThroughputStats MccRoleThroughput[MCC_ROLE_COUNT];
    // Pre-calibration on channels of the 6 GHz band is under way.
    uint8_t PreCal6g = 0;
};

struct MccPortRegion {
    // The deferred switch of this station port is pending (the design keeps
    // it in bit 16 of the port's flag word, which this driver gives to the
    // 20/40 MHz coexistence mark).
    std::atomic<uint8_t> MccSwitchDeferred{0};
    // Centre channel and secondary offset per role, as the join saw them.
    uint8_t MccCentralCh[3] = {};
    uint8_t MccSecondaryOffset[3] = {};
    // The firmware reports it is away from the port's channel. Written by
    // its absence and presence event; it, the two waiting bytes and the
    // events (DataEvents[0] absence, DataEvents[1] presence) go together
    // under the port's first data lock.
    uint8_t BssAbsent = 0;
    uint8_t PresenceWaiting = 0;
    uint8_t AbsenceWaiting = 0;
    // Group owner: a hotspot (not a Wi-Fi Direct group), the two phases of
    // multicast concurrency after a peer authenticated, and whether a
    // client is associated.
    uint8_t GoHotspot = 0;
    uint8_t McastPhaseA = 0;
    uint8_t McastPhaseB = 0;
    uint8_t GoClientAssociated = 0;
    // The group owner's peers, its two default entries included.
    uint32_t GoPeerEntries = 2;
};

// The 2.4 GHz traffic mode and the Bluetooth hints; the control thread's
// one-second work is their only writer.
struct CoexAdapterRegion {
    // A private request froze the traffic-mode selection.
    uint8_t CoexTputModeFrozen = 0;
    uint32_t CoexIdleSeconds = 0;
    uint32_t CoexPrevTxMbps = 0;
    uint32_t CoexPrevRxMbps = 0;
    // The advertising decision's own state.
    uint32_t CoexAdvIdleSeconds = 0;
    uint32_t CoexAdvPrevTxMbps = 0;
    uint32_t CoexAdvPrevRxMbps = 0;
    uint64_t CoexPrevPacketCount = 0;
    uint32_t BtAdvSwitch = 0;
    uint32_t BtAdvInterval = 100;
    uint32_t BtPageScanInterval = 640;
    uint32_t BtPageScanType = 1;
    // What was written last: the Bluetooth side starts from the idle
    // settings, so nothing is written before they change.
    uint32_t BtAdvSwitchWritten = 0;
    uint32_t BtAdvIntervalWritten = 100;
    uint32_t BtPageScanIntervalWritten = 640;
    uint32_t BtPageScanTypeWritten = 1;
};

struct CoexPortRegion {
    uint8_t TrafficMode = 0;  // 0 neutral, 1 transmit-heavy, 2 receive-heavy
    uint8_t TrafficModeChanged = 0;
};

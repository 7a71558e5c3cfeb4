// What a running Wi-Fi Direct group keeps per port: the group owner's HT
// and VHT choice, its start and channel-switch progress, and on a client
// port the notice of absence and channel switch its owner announced. Kept
// in the adapter's Wi-Fi Direct block, one record per port number.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr uint32_t P2P_GROUP_PORTS = 5;
inline constexpr uint32_t P2P_GROUP_CLIENT_SLOTS = 32;

// The HT and VHT fields the owner's beacon carries.
struct P2pGoHtSettings {
    uint8_t HtMode = 0;         // 0 no HT, 1 HT at 20 MHz, 2 HT at 40 MHz
    uint16_t HtCapInfo = 0;
    uint8_t AmpduParams = 0;
    uint8_t Mcs[3] = {};
    uint16_t HtExtCap = 0;
    uint8_t HtOpPrimary = 0;
    uint8_t HtOpByte1 = 0;      // bits 0-1 secondary offset (1 above, 3 below), bit 2 width
    uint8_t VhtInBeacon = 0;
    uint8_t VhtOpWidth = 0;
    uint8_t VhtSeg0 = 0;
    uint8_t VhtSeg1 = 0;
    uint8_t GoBand = 0;         // the group width asked for: 0 20, 1 40, 2 80, 3 160 MHz
};

// A notice-of-absence schedule as the owner announced it.
struct P2pNoaSchedule {
    uint8_t Index = 0;
    uint8_t CtWindowOppPs = 0;  // bit 7 opportunistic power save, bits 0-6 CTWindow (TU)
    uint8_t Count = 0;
    uint32_t DurationUs = 0;
    uint32_t IntervalUs = 0;
    uint32_t StartTime = 0;
};

struct P2pGroupState {
    // Group owner: the HT/VHT choice, saved copy for the stop-and-restart.
    P2pGoHtSettings Ht{};
    P2pGoHtSettings HtBackup{};
    uint8_t HtBackupValid = 0;
    uint8_t BackupChannel = 0;
    uint8_t BackupCentre = 0;

    // Held while the owner's beacon template is rebuilt and loaded: the
    // command thread, the OS's property requests and the firmware's events
    // all rebuild it.
    std::atomic<uint8_t> BeaconBusy{0};
    // 1 from the channel request of a start until its grant, its failure
    // or its time-out: whichever comes first ends the OS's task.
    std::atomic<uint8_t> StartPending{0};
    // A grant-time command's failure, for the command thread to end the
    // start with.
    int32_t StartFailure = 0;  // an NTSTATUS
    // The channel switch the owner announces in its beacons (count in
    // beacon periods) and the channel it moves to.
    uint8_t SwitchPending = 0;
    uint8_t SwitchCount = 0;
    uint8_t SwitchChannel = 0;
    uint8_t SwitchTimeoutCount = 0;
    uint8_t EcsaDone = 0;

    // Owner: what it knows of each client by WLAN index: a Wi-Fi Direct
    // client or a legacy station, and its state (P2PSTATE_CLIENT_* or
    // P2PSTATE_NONP2P_*); whether a WPS registration runs; whether the
    // group has clients.
    uint8_t ClientIsP2p[P2P_GROUP_CLIENT_SLOTS] = {};
    uint32_t ClientState[P2P_GROUP_CLIENT_SLOTS] = {};
    uint8_t WpsInProgress = 0;
    uint8_t HasClients = 0;
    // A group the driver runs itself: a client's association is pending
    // with the OS's connection handling, the group shares the radio with
    // the station link, and the passphrase (with its length) a legacy
    // client with a key falls back to.
    uint8_t ConnectPending = 0;
    uint8_t ConcurrentConnection = 0;
    uint8_t SavedPassphrase[64] = {};
    uint8_t SavedPassphraseLength = 0;

    // Client: its owner's schedule, whether it is in force and whether
    // the owner is absent now; the channel switch it announced.
    P2pNoaSchedule Noa{};
    uint8_t NoaValid = 0;        // a schedule was taken (an index seen)
    uint8_t NoaActive = 0;
    uint8_t OppPsActive = 0;
    std::atomic<uint8_t> Absent{0};
    uint8_t NoaPeerWlanIndex = 20;
    std::atomic<uint8_t> ClientSwitchPending{0};
    uint8_t ClientSwitchChannel = 0;
    uint8_t ClientSwitchCentre = 0;

    // Client: the software copy of the owner's schedule (kept only with
    // bit 31 of WifiDirectControl): the next absence's end, the start and
    // period copies, the periods armed so far and the two timers' spans
    // (0: not armed; nothing of the system fires them).
    uint32_t NoaNextAbsenceEnd = 0;
    uint32_t NoaStartCopy = 0;
    uint32_t NoaPeriodCopy = 0;
    uint32_t NoaPeriodCounter = 0;
    uint32_t NoaAbsenceTimerMs = 0;
    uint32_t NoaPreAbsenceTimerMs = 0;
    uint8_t NoaScheduleInactive = 1;
    uint8_t NoaAbsencePending = 0;

    // Owner: the channel-switch-done event's mark and the safety net's
    // count of 300 ms periods.
    uint8_t SwitchRetryCount = 0;

    // Station side: what an infrastructure access point said of Wi-Fi
    // Direct beside it (its P2P Manageability attribute; 0xFF: none seen),
    // the number of P2P attributes its beacon carried, and its country
    // element's first 6 body bytes.
    uint8_t ManagedBssid[6] = {};
    uint8_t Manageability = 0xFF;
    uint8_t ManagedAttributeCount = 0;
    uint8_t ManagedCountry[6] = {};
};

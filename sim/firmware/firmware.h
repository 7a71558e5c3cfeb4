// The firmware model of the simulated adapter, attached to a sim::Device with
// one constructor call. It takes the device's transmit sink: frames of the
// command ring are decoded as commands (boot ROM before the RAM code runs,
// the running firmware afterwards), frames of the firmware-download ring are
// download data for the boot ROM, and frames of every other ring go on to a
// data sink. Answers are event packets injected into hardware receive ring 0
// (the host's event ring). The firmware state register (0x7C0600F0) reads
// 0 (no code) until the ROM is ready, 1 (ROM ready) while it waits for its
// download, and 3 once the RAM code runs.
//
// Time is the stand-in clock: the ROM-ready and start delays and the late
// answer fault follow the virtual clock (os::Clock::AdvanceMs).
//
// Threads: commands are handled on the device's engine thread (or on the
// thread that steps the engine), late answers on the timer's DPC thread,
// queries from any thread. One lock guards the model; it is never held while
// the device is told to receive, and the device never calls in while holding
// its own lock except for the state register, which reads atomics only.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "os/kernel/timer.h"
#include "sim/device/device.h"
#include "sim/firmware/beacon_tx.h"
#include "sim/firmware/beacon_watch.h"
#include "sim/firmware/owner_absence.h"
#include "sim/firmware/block_ack.h"
#include "sim/firmware/firmware_mcc.h"
#include "sim/firmware/fw_wire.h"
#include "sim/firmware/nlo.h"
#include "sim/firmware/images.h"
#include "sim/firmware/ram.h"
#include "sim/firmware/rom.h"
#include "sim/firmware/scan.h"
#include "sim/firmware/sta_stats.h"
#include "sim/firmware/twt.h"
#include "sim/firmware/wow.h"

namespace sim::fw {

inline constexpr uint32_t kFwStateRegister = 0x7C0600F0;
inline constexpr uint32_t kDownloadRing = 16;  // hardware TX ring of download data
inline constexpr uint32_t kEventRing = 0;      // hardware RX ring of events

enum class FwState : uint32_t { NoCode = 0, RomReady = 1, Running = 3 };

// What happens to the answer of one command id (in either mode).
enum class Fault : uint8_t {
    None,
    NoAnswer,       // logged, never answered
    Late,           // answered after a delay on the virtual clock
    Duplicate,      // answered twice
    StaleSequence,  // answered with the previous sequence number
    Truncated,      // the packet ends halfway through the event it announces
};
const char* FaultName(Fault fault);

struct FirmwareConfig {
    ImageOptions images;
    int64_t romReadyDelayMs = 0;  // the state reads "no code" this long after attach
    bool romNeverReady = false;
    int64_t startDelayMs = 2;   // from the accepted start command to "running"
    bool patchPresent = false;  // the ROM holds its patch already
    bool btPatchPresent = false;
    bool running = false;  // attach with the RAM code already running
    // The chip model's own profile answers the capability query and holds
    // its calibration groups; the variant narrows it.
    ProfileVariant variant;
};

struct CommandRecord {
    Framing framing = Framing::Download;
    uint16_t id = 0;
    uint8_t extendedId = 0;
    uint8_t setQuery = 0;
    uint8_t option = 0;
    uint8_t sequence = 0;
    std::vector<uint8_t> payload;
    std::optional<uint8_t> answerId;  // the event the firmware answered with, before faults
    bool refused = false;  // a legacy command the running firmware turned away
};

// The result a running firmware of the newer generation puts in the
// command-result event that turns a legacy command away: it speaks the
// unified format only once its RAM code runs.
inline constexpr uint32_t kLegacyRefusedResult = 0xE0000BAD;

// The firmware's cipher ids of the key command, and the cipher of the
// chip's link engine each stands for (none: the engine does not run it).
inline constexpr uint8_t kFwCipherCcmp = 4;
inline constexpr uint8_t kFwCipherBipCmac = 6;
inline constexpr uint8_t kFwCipherGcmp256 = 12;
inline constexpr uint8_t kFwCipherBipGmac256 = 17;
std::optional<LinkCipher> LinkCipherOfFirmware(uint8_t fwCipher);

// The hardware TX ring of the command ring of a chip model.
uint32_t CommandRingFor(uint16_t deviceId);

class Firmware {
  public:
    Firmware(Device& device, FirmwareConfig config = {});
    ~Firmware();  // detaches from the device
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    const FirmwareImages& Images() const { return images_; }
    FwState State() const;
    uint32_t CommandRing() const { return commandRing_; }

    DownloadReport Download() const;
    EepromReport Eeprom() const;
    std::vector<CommandRecord> Commands() const;  // download data chunks are not listed
    void ClearCommands();
    std::vector<FirmwareError> Errors() const;
    void ClearErrors();
    // Legacy commands refused since attach: on the newer generation, once
    // the RAM code runs, each is logged (refused), reported as an error and
    // answered with the command-result event carrying kLegacyRefusedResult
    // and the legacy command id in place of a unified one.
    uint32_t LegacyRefused() const { return legacyRefused_.load(); }

    // Answer bytes for a command id: legacy payload or unified elements.
    void SetAnswer(uint16_t commandId, std::vector<uint8_t> bytes);
    // One 16-byte block of the chip's efuse, as efuse reads answer it.
    void SetEfuseBlock(uint32_t address, std::array<uint8_t, kEfuseBlockBytes> bytes);
    std::array<uint8_t, kEfuseBlockBytes> EfuseBlock(uint32_t address) const;
    // The radio as the host's radio-off and radio-on commands left it.
    bool RadioOn() const;
    uint32_t RadioSwitches() const;
    // The blocks the host burnt, in order (a copy).
    std::vector<EfuseModel::Write> EfuseWrites() const;
    // lateMs: the delay of Fault::Late.
    void SetFault(uint16_t commandId, Fault fault, int64_t lateMs = 0);
    // Delivers every held late answer now; returns how many.
    size_t ReleaseLate();
    size_t HeldCount() const;

    // A hung firmware: every command is still logged, none is answered,
    // until the stall is lifted (or the firmware is reset).
    void SetStalled(bool stalled);
    bool Stalled() const;

    // An event the firmware sends on its own (framed for this chip).
    void Send(const Answer& event);
    // The adapter's hardware radio switch moved: the firmware reports its
    // state (the legacy extended event 0x9A, on the newer generation the
    // unified radio-status event 0x5A).
    void ReportRadioSwitch(bool on);

    // Frames of the data rings. Setting a sink (or none) returns once no
    // call of the one before is under way, so its owner may go.
    void SetDataSink(std::function<void(TxFrame&&)> sink);
    std::vector<TxFrame> TakeDataFrames();
    // Management frames the host puts on the command ring behind their
    // transmit descriptor (a descriptor word 0 with a queue, which no
    // command has): they go to the management sink, or are kept.
    void SetManagementSink(std::function<void(TxFrame&&)> sink);
    std::vector<TxFrame> TakeManagementFrames();
    // A management frame whose descriptor asks for its transmit status
    // (a packet id with the status bits) is reported done once it went on
    // the air through the sink: the legacy event 0x0F, on the newer
    // generation the unified status event 0x0D, with the packet id, status
    // 0 and the receiver's WLAN index. The next `count` such reports are
    // lost on request (the frame still goes out).
    void LoseTxDone(uint32_t count);
    uint64_t TxDoneReported() const { return txDoneReported_.load(); }
    uint64_t TxDoneLost() const { return txDoneLost_.load(); }
    static bool IsFrameDescriptor(std::span<const uint8_t> bytes);

    // The start-up model (capabilities, calibration, text settings,
    // suspend and resume), used under the model's lock.
    template <typename Fn>
    auto WithStartup(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(ram_.Startup());
    }

    // What the firmware keeps of the host's network, BSS, station-record
    // and key commands (a copy), and one key of its table. Its CCMP, GCMP
    // and BIP keys are the device's link keys (Device::LinkKeys): the radio
    // protects and unprotects frames with them; a firmware reset clears both.
    FwTables Tables() const;
    std::optional<FwKey> Key(uint8_t wlanIndex, uint8_t keyIndex) const;
    // The transmit-power limits the firmware holds (a copy).
    PowerLimitStore PowerLimits() const;

    // The medium the device's radio is on: scans and channel grants tune it.
    void AttachAir(Air* air) {
        scan_.AttachAir(air);
        blockAck_.AttachAir(air);
        beacons_.AttachAir(air);
        mcc_.AttachAir(air);
        std::lock_guard lock(mutex_);
        air_ = air;
    }
    // Wake on WLAN (sim/firmware/firmware_wow.cpp): the set-up the host's
    // commands left, those commands in order, whether the host sleeps with
    // the firmware watching, the wakes raised, the ARP requests answered for
    // the host and the suspends that took the chip's power.
    WowConfig WowSetUp() const;
    std::vector<Command> WowCommands() const;
    void ClearWowCommands();
    bool Asleep() const { return asleep_.load(); }
    uint32_t Wakes() const { return wakes_.load(); }
    uint32_t ArpAnswers() const { return arpAnswers_.load(); }
    uint32_t NeighbourAdvertisements() const { return nsAnswers_.load(); }
    // Group-key handshakes answered while the host slept, the key id the
    // last one installed, and group-key messages refused (a replayed
    // counter, a MIC or key data that did not check).
    uint32_t GroupRekeys() const { return groupRekeys_.load(); }
    uint8_t LastRekeyKeyId() const { return lastRekeyId_.load(); }
    uint32_t GroupRekeysRefused() const { return rekeysRefused_.load(); }
    // Wakes because the connected access point fell silent while the host
    // slept (counted among the wakes too).
    uint32_t ApLostWakes() const { return apLostWakes_.load(); }
    uint32_t PowerLosses() const { return powerLosses_.load(); }
    // Network-list offload (sim/firmware/firmware_nlo.cpp): the list the
    // host gave and whether it runs, the channel visits of the sweeps while
    // the host slept, and the wakes for a listed network found.
    std::optional<NloList> NloSetUp() const;
    bool NloRunning() const;
    uint32_t NloListsRefused() const;
    uint32_t NloVisits() const { return nloVisits_.load(); }
    uint32_t NloWakes() const { return nloWakes_.load(); }
    // Probe requests the sweep sent for hidden listed networks.
    uint32_t NloProbes() const { return nloProbes_.load(); }
    uint32_t Suspends() const { return suspends_.load(); }
    // A suspend without wake on WLAN switched on takes the chip's power (the
    // RAM code is gone at the resume); off by default, where the chip stays
    // powered through every suspend.
    void SetPowerLossWithoutWow(bool lose) { loseWithoutWow_.store(lose); }
    // Downloads that started the RAM code since attach.
    uint32_t RamStarts() const { return ramStarts_.load(); }
    // The multi-channel schedule (sim/firmware/firmware_mcc.cpp): whether
    // the radio alternates between two links' channels, its stays, the
    // stay times the host gave and the frames that waited for a channel.
    MccSchedule& Mcc() { return mcc_; }
    // A group owner's notice of absence read from its beacons, for the
    // client connected to it (sim/firmware/owner_absence.cpp).
    OwnerAbsenceKeeper& OwnerAbsences() { return absence_; }
    // Beacons sent so far for the BSSs the firmware runs as access point.
    uint64_t BeaconsSent() const { return beacons_.Sent(); }
    // The block-ack sessions the firmware runs with peers on the air.
    BlockAckAgent& BlockAck() { return blockAck_; }
    // Beacon losses reported so far (the watch over the connected BSSs).
    uint64_t BeaconLossesReported() const { return watch_.Reported(); }
    // The scans run so far (and the one running), for tests.
    std::vector<ScanRecord> Scans() const { return scan_.Log(); }
    void ClearScans() { scan_.ClearLog(); }
    bool Scanning() const { return scan_.Running(); }
    // Every regulatory domain the running firmware took, in order
    // (sim/firmware/firmware_domain.cpp).
    std::vector<DomainRecord> Domains() const;
    // The station power-save switches the host asked for, in order
    // (sim/firmware/firmware_power.cpp): when, for which BSS, which mode
    // (0 active, 2 power save).
    struct PowerSaveSwitch {
        int64_t timeMs;  // on the virtual clock
        uint8_t bssIndex;
        uint8_t mode;
    };
    std::vector<PowerSaveSwitch> PowerSaveSwitches() const;
    void ClearPowerSaveSwitches();
    void ClearDomains();
    // Target wake time (sim/firmware/firmware_twt.cpp): every agreement
    // command the host sent, in order, and the agreements they leave.
    std::vector<TwtAgreementCommand> TwtCommands() const;
    std::map<uint8_t, TwtAgreementCommand> TwtTable() const;
    void ClearTwtCommands();
    // The next `count` management frames with this packet id that ask for
    // a transmit status are reported not sent (status 1); they still go
    // on the air.
    void FailTxStatus(uint8_t packetId, uint32_t count);

    // Back to the boot ROM, as after a Wi-Fi subsystem reset: the RAM code
    // stops, the state reads "ROM ready"; the patch survives with keepPatch.
    void Reset(bool keepPatch = false);

  private:
    enum class Mode : uint8_t { Rom, Booting, Running };
    // Calls the sink outside the lock (held on entry and on return),
    // counted so that replacing it can wait for the calls under way.
    void CallSink(std::unique_lock<std::mutex>& lock,
                  const std::function<void(TxFrame&&)>& current, TxFrame&& frame);
    struct Held {
        int64_t due;
        std::vector<uint8_t> packet;
    };
    struct FaultSetting {
        Fault fault = Fault::None;
        int64_t lateMs = 0;
    };

    void OnFrame(TxFrame&& frame);
    // A well-formed legacy command on the newer generation's running
    // firmware: counted, logged and answered with a refusal.
    std::optional<Answer> RefuseLegacyLocked(std::span<const uint8_t> frame);
    // Scan commands run outside the model's lock: they put frames on the air.
    void RunScanCommand(const Command& c);
    // The band and channel a channel-privilege answer grants, if it is one.
    static std::optional<std::pair<uint8_t, uint8_t>> GrantedChannel(const Command& c,
                                                                     const Answer& answer);
    // The device follows what a command changed in the firmware's tables:
    // the radio's station table and own BSS slots, and the link keys.
    void SyncDeviceLocked(const FwTables& before);
    // The device's subsystem reset, from the host or from the firmware's own
    // register write while it handles a command (then applied once the
    // command is done, and the command gets no answer).
    void OnWfsysReset();
    Mode ModeLocked() const;
    // The station-record index the firmware's events name a peer by.
    uint8_t StaRecIndexOf(uint8_t wlanIndex) const;
    uint8_t StaRecIndexOfLocked(uint8_t wlanIndex) const;
    // The station statistics query: its answer carries what the radio
    // counted for the station, and the counting interval ends.
    void AnswerStaStatisticsLocked(const StaStatisticsQuery& query, Answer* answer);
    std::vector<uint8_t> Frame(const Answer& answer) const;
    // The packets to deliver now for an answer to commandId; a late answer is held.
    std::vector<std::vector<uint8_t>> ApplyFault(uint16_t commandId, std::vector<uint8_t> packet);
    void ArmLocked();
    static void OnTimer(void* context);
    void Deliver(const std::vector<std::vector<uint8_t>>& packets);
    void ResetLocked(bool keepPatch);
    // A domain command: kept, and its channels become the scan engine's own.
    void TakeDomainLocked(const Command& c);
    // A power-save mode command: logged.
    void TakePowerSaveLocked(const Command& c);
    // The TSF query's answer and the agreement commands (firmware_twt.cpp).
    void TakeTwtLocked(const Command& c, std::optional<Answer>* answer);
    // The beacon-loss event of a watched BSS (nothing while stalled or
    // before the RAM code runs).
    void ReportBeaconLoss(uint8_t bssIndex);
    // The channel switch a BSS's beacons announced is done: legacy event
    // 0x61, on the newer generation the unified countdown event 0x1B.
    void ReportCountdownDone(uint8_t bssIndex);
    // Wake on WLAN: a command's effect on the set-up and the sleep; what
    // follows the answer to a suspend or resume; a heard frame while asleep
    // (always taken).
    void TakeWowLocked(const Command& c);
    void AfterAnswerLocked();
    void AfterAnswer();
    bool OnHeardAsleep(const AirFrame& frame);
    void MarkWakePacket(std::vector<uint8_t>* buffer, const WakeMatch& match) const;
    // The offload's sweep over the listed channels while the host sleeps:
    // started at the suspend when the offload runs, stopped at the resume
    // or once a listed network was heard (then the beacon or probe
    // response, marked as the offload's match, is the wake packet).
    void StartNloSweepLocked();
    void StopNloSweepLocked(bool goHome);
    static void OnNloTimer(void* context);
    bool HearForNlo(const AirFrame& frame);
    // The probe requests of a visit to `channel`, one per hidden listed
    // network; sent by the caller once the lock is released.
    std::vector<AirFrame> NloProbesLocked(const AirChannel& channel);
    void AnswerArp(Air* air, const AirFrame& heard, const std::vector<uint8_t>& ethernet,
                   const std::array<uint8_t, 4>& host);
    // A neighbour solicitation for the offloaded target answered with an
    // advertisement; false when the frame is not one (it may still wake).
    bool AnswerNeighbourSolicitation(Air* air, const AirFrame& heard,
                                     const std::vector<uint8_t>& ethernet,
                                     const std::array<uint8_t, 16>& target);
    // The access point's group-key message 1 (the EAPOL frame from its
    // header on), answered with the offloaded rekey material.
    void AnswerGroupRekey(Air* air, const AirFrame& heard, std::span<const uint8_t> eapol,
                          const WowRekey& rekey);
    // The lost access point's wake: the older generation's event 0x71, the
    // newer one's wake reason.
    void WakeForLostAccessPoint();
    // The wake-reason event of either framing: code, a reserved byte, a u16.
    void SendWakeReason(std::span<const uint8_t, 4> value);
    // A data frame of the firmware's own to the BSS the heard frame came
    // from, under the link's pairwise key; false when it could not go.
    bool SendToAccessPoint(Air* air, const AirFrame& heard, const MacAddress& destination,
                           uint16_t etherType, std::span<const uint8_t> body);
    // A radio-link record naming another primary channel moves the radio
    // there (a channel switch the host followed).
    static std::optional<std::pair<uint8_t, uint8_t>> RadioLinkChannel(const Command& c);
    // The monitor-mode command: entering puts the radio in monitor mode and
    // moves it to the channel asked (returned), leaving takes it out.
    std::optional<std::pair<uint8_t, uint8_t>> MonitorMode(const Command& c);
    uint32_t ReadRegister(uint32_t address) { return device_.PeekRegister(address); }
    // The antenna controls are the firmware's own: it selects the antenna
    // the radio decodes with.
    void WriteRegister(uint32_t address, uint32_t value) {
        device_.RxAntennas().Write(address, value);
        device_.PokeRegister(address, value);
    }

    Device& device_;
    const FirmwareConfig config_;
    const FirmwareImages images_;
    const Generation generation_;
    const uint32_t commandRing_;

    static constexpr int64_t kNever = INT64_MAX;
    std::atomic<int64_t> romReadyAt_;
    std::atomic<int64_t> runningAt_{kNever};
    std::atomic<uint32_t> legacyRefused_{0};
    std::atomic<uint32_t> txDoneToLose_{0};
    std::atomic<uint64_t> txDoneReported_{0};
    std::atomic<uint64_t> txDoneLost_{0};
    // The transmit-done report of a management frame that asked for one.
    void ReportTxDone(std::span<const uint8_t> frame);
    // Multi-channel (firmware_mcc.cpp): a data frame to the data sink; the
    // BSS a data frame is for; the absence or presence report; what a
    // command changes of the schedule (channel held or let go, stay times).
    void DeliverData(TxFrame&& frame);
    uint8_t DataFrameBssLocked(std::span<const uint8_t> bytes) const;
    void ReportAbsence(uint8_t bssIndex, bool absent, uint8_t count);
    void TakeMccLocked(const Command& c, bool answered);
    size_t mccTextsSeen_ = 0;  // under mutex_

    mutable std::mutex mutex_;  // everything below
    std::vector<DomainRecord> domains_;
    std::vector<PowerSaveSwitch> powerSaveSwitches_;
    TwtFirmware twt_;
    std::map<uint8_t, uint32_t> txStatusFailures_;
    ErrorLog errors_;
    BootRom rom_;
    RamFirmware ram_;
    std::vector<CommandRecord> commands_;
    std::map<uint16_t, FaultSetting> faults_;
    std::vector<Held> held_;
    std::function<void(TxFrame&&)> dataSink_;
    std::vector<TxFrame> dataFrames_;
    std::function<void(TxFrame&&)> managementSink_;
    std::vector<TxFrame> managementFrames_;
    // Sink calls under way (made outside the lock) and their end.
    uint32_t sinkCalls_ = 0;
    std::condition_variable sinkIdle_;
    bool timerUsed_ = false;
    std::atomic<std::thread::id> handlingThread_{};
    bool resetWhileHandling_ = false;
    bool stalled_ = false;
    // The host stopped the running firmware (NIC power control): what was
    // still on its way to it is dropped, until the boot ROM takes a command.
    bool stopped_ = false;
    os::KTimer timer_;
    ScanEngine scan_;  // its own lock, taken after mutex_ and never before it
    BlockAckAgent blockAck_;  // its own lock, taken after mutex_ and never before it
    BeaconWatch watch_;       // its own lock, taken after mutex_ and never before it
    // Its state lock is taken after mutex_; its air lock before mutex_.
    MccSchedule mcc_;
    OwnerAbsenceKeeper absence_;  // its own locks, taken after mutex_ and never before it
    BeaconTx beacons_;        // its own lock, taken after mutex_ and never before it
    WowModel wow_;
    NloModel nlo_{generation_};
    struct NloSweep {
        bool on = false;
        size_t next = 0;   // the next channel of the sweep
        std::vector<ScanChannelEntry> channels;
        std::optional<AirChannel> home;  // where the radio was, gone back to between sweeps
        bool homeKnown = false;
    };
    NloSweep nloSweep_;
    os::KTimer nloTimer_;
    bool nloTimerUsed_ = false;
    std::atomic<uint32_t> nloVisits_{0};
    std::atomic<uint32_t> nloProbes_{0};
    uint16_t nloProbeSequence_ = 0;
    std::atomic<uint32_t> nloWakes_{0};
    Air* air_ = nullptr;
    std::vector<std::vector<uint8_t>> wakeBuffers_;  // the wake packet, kept for the resume
    std::atomic<bool> asleep_{false};
    std::atomic<bool> powerLossPending_{false};
    std::atomic<bool> wakeDeliveryPending_{false};
    std::atomic<uint32_t> wakes_{0};
    std::atomic<uint32_t> arpAnswers_{0};
    std::atomic<uint32_t> groupRekeys_{0};
    std::atomic<uint32_t> nsAnswers_{0};
    std::atomic<uint8_t> lastRekeyId_{0};
    std::atomic<uint32_t> rekeysRefused_{0};
    std::atomic<uint16_t> sentAsleep_{1};
    std::atomic<uint32_t> apLostWakes_{0};
    std::atomic<bool> apLostWake_{false};  // sent in this sleep  // sequence numbers of the frames it sends
    std::atomic<uint32_t> powerLosses_{0};
    std::atomic<uint32_t> suspends_{0};
    std::atomic<uint32_t> ramStarts_{0};
    std::atomic<bool> loseWithoutWow_{false};
};

}  // namespace sim::fw

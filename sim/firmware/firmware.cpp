/*
 * Plays the adapter's firmware against a simulated device: it takes the frames the host sends,
 * keeps what commands set up and puts events on the receive ring. OnFrame sorts frames into
 * management, data, download and command; commands go to the ROM or RAM model by a state worked
 * out from the clock, and SyncDeviceLocked then carries the tables to the radio, key table and
 * schedulers. mutex_ guards the models and logs, and methods ending in Locked expect it held.
 * Packets are built under the lock and injected after its release. ResetLocked returns everything
 * to the ROM stage.
 */
#include "sim/firmware/firmware.h"

#include "sim/air/mgmt_frames.h"

#include <algorithm>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "sim/common/bytes.h"
#include "sim/device/radio_tx.h"
#include "sim/common/text.h"
#include "sim/firmware/sta_stats.h"

namespace sim::fw {
namespace {

constexpr uint32_t kCommandRingOlder = 17;
constexpr uint32_t kCommandRingWrenNewer = 15;
constexpr uint16_t kWrenDeviceId = 0x3A43;

// Registers the boot ROM leaves behind: the ROM version (ROM-mode register
// read and the newer generation's direct read), bit 7 of the chip revision
// word when the images ask for a revision-A chip, and the software-init-done
// marks that subsystem resets poll.
constexpr uint32_t kRomVersionMark = 0x8A00;
constexpr uint32_t kOlderInitStatus = 0x7C000140;
constexpr uint32_t kOlderInitDone = 1u << 4;
constexpr uint32_t kNewerInitStatus = 0x81021604;
constexpr uint32_t kNewerInitDone = 0x1D1E;

// Tells the devices of one run apart in their addresses.
std::atomic<uint32_t> gDeviceSerial{0};

int64_t Now() {
    return os::Clock::SystemTime();
}
// Deadlines such as romReadyAt_ and the due time of a held answer are in clock ticks, so a setting
// in milliseconds passes through here before it is added to Now().
int64_t Ms(int64_t ms) {
    return ms * os::Clock::kTicksPerMs;
}

// The NIC power-control command (legacy id 4) with its first byte 1: the
// host stops the running firmware before it downloads a new one.
bool IsNicPowerOff(const Command& c) {
    constexpr uint16_t kLegacyNicPower = 0x04;
    return c.framing == Framing::Legacy && c.id == kLegacyNicPower && !c.payload.empty() &&
           c.payload[0] == 1;
}

}  // namespace

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::NoAnswer:
            return "no answer";
        case Fault::Late:
            return "late";
        case Fault::Duplicate:
            return "duplicate";
        case Fault::StaleSequence:
            return "stale sequence";
        case Fault::Truncated:
            return "truncated";
    }
    // A value outside the cases above ends here.
    return "?";
}

// No value means the key table of the chip has no such cipher; SyncDeviceLocked then leaves the
// key out of it.
std::optional<LinkCipher> LinkCipherOfFirmware(uint8_t fwCipher) {
    switch (fwCipher) {
        case kFwCipherCcmp: return LinkCipher::Ccmp128;
        case kFwCipherBipCmac: return LinkCipher::BipCmac128;
        case kFwCipherGcmp256: return LinkCipher::Gcmp256;
        case kFwCipherBipGmac256: return LinkCipher::BipGmac256;
        default: return std::nullopt;
    }
}

// One device id takes the newer ring whatever generation its model has. An id without a model
// falls through to the older ring.
uint32_t CommandRingFor(uint16_t deviceId) {
    const ChipModel* model = FindChipModel(deviceId);
    if (deviceId == kWrenDeviceId || (model != nullptr && model->generation == Generation::Newer)) {
        return kCommandRingWrenNewer;
    }
    return kCommandRingOlder;
}

// Sets up the models first, then the registers, and hooks into the device last, because frames and
// register reads can arrive as soon as a hook is in place. The callbacks capture this, so the
// object must stay where it was built.
Firmware::Firmware(Device& device, FirmwareConfig config)
    : device_(device),
      config_(config),
      images_(GenerateImages(device.Model().deviceId, config.images)),
      generation_(device.Model().generation),
      commandRing_(CommandRingFor(device.Model().deviceId)),
      romReadyAt_(config.romNeverReady ? kNever : Now() + Ms(config.romReadyDelayMs)),
      rom_(
          images_, RomOptions{config.patchPresent || config.running, config.btPatchPresent},
          [this](uint32_t a) { return ReadRegister(a); }, errors_),
      ram_(
          images_, [this](uint32_t a) { return ReadRegister(a); },
          [this](uint32_t a, uint32_t v) { WriteRegister(a, v); }, errors_),
      scan_(device, device.Model().generation),
      blockAck_(device, device.Model().generation,
                {[this] { return State() == FwState::Running; },
                 [this](uint8_t wlan) { return StaRecIndexOf(wlan); },
                 [this](const Answer& event) { Send(event); }}),
      watch_([this](uint8_t bss) { ReportBeaconLoss(bss); }),
      mcc_(
          device, [this](uint8_t bss, bool absent, uint8_t count) { ReportAbsence(bss, absent, count); },
          [this](TxFrame&& f) { DeliverData(std::move(f)); }),
      absence_(
          device, [this](uint8_t bss, bool absent, uint8_t count) { ReportAbsence(bss, absent, count); },
          [this](TxFrame&& f) { DeliverData(std::move(f)); }),
      beacons_(&device) {
    // The schedulers consult each other through these callbacks: channel sharing asks whether a
    // scan runs, and beaconing asks channel sharing whether the radio is on the beacon's channel.
    mcc_.SetScanning([this] { return scan_.Running(); });
    beacons_.SetGate([this](const AirChannel& channel) { return mcc_.OnChannel(channel); });
    beacons_.SetCountdownDone([this](uint8_t bss) { ReportCountdownDone(bss); });
    // A configuration that starts out running skips the download: State compares the clock with
    // runningAt_, so the present time makes it Running at once.
    if (config.running) runningAt_ = Now();
    StartupModel& startup = ram_.Startup();
    // The serial is incremented atomically before use, so the first device of a run gets 1 and
    // devices built on several threads still get different numbers.
    startup.capabilities = ChipCapabilities(device.Model(), config.variant, ++gDeviceSerial);
    if (startup.capabilities.factoryCal != 0) {
        for (uint32_t group : device.Model().profile.calibrationGroups) {
            startup.calibration[CalibrationKey(group)] = CalibrationRecord(group);
        }
    }
    timer_.Initialize(&Firmware::OnTimer, this);
    nloTimer_.Initialize(&Firmware::OnNloTimer, this);
    // The radio answers to the address the firmware reports.
    device_.Radio().SetOwnAddress(startup.capabilities.mac);
    scan_.SetWith6G(startup.capabilities.support6G != 0);

    const ImageSelect& select = config.images.select;
    // The index is merged into the low bits of the mark: index 2 makes the register read 0x8A02.
    device_.PokeRegister(kRomVersionAddress, kRomVersionMark | select.romVersionIndex);
    if (select.revisionA) {
        device_.PokeRegister(kChipRevisionRegister,
                             device_.PeekRegister(kChipRevisionRegister) | kRevisionABit);
    }
    if (generation_ == Generation::Newer) {
        device_.PokeRegister(kNewerInitStatus, kNewerInitDone);
    } else {
        // The older register keeps its other bits and gains bit 4, while the newer one above is
        // replaced whole.
        device_.PokeRegister(kOlderInitStatus,
                             device_.PeekRegister(kOlderInitStatus) | kOlderInitDone);
    }
    // The state is worked out at each read, so the host sees it change as soon as the clock passes
    // romReadyAt_ or runningAt_, without a timer.
    device_.SetRegisterReadHook(kFwStateRegister,
                                [this] { return static_cast<uint32_t>(State()); });
    device_.SetTxSink([this](TxFrame&& frame) { OnFrame(std::move(frame)); });
    device_.SetWfsysResetListener([this](bool) { OnWfsysReset(); });
    device_.SetHearHook([this](const AirFrame& frame) {
        // While the host sleeps the firmware keeps every frame to itself.
        watch_.OnHeard(frame);
        absence_.OnHeard(frame);
        // The two watchers above hear the frame before this test because beacon loss matters to a
        // sleeping host too: ReportBeaconLoss then wakes it. OnHeardAsleep gets the frame only if
        // HearForNlo returned false.
        if (asleep_.load()) return HearForNlo(frame) || OnHeardAsleep(frame);
        return blockAck_.OnHeard(frame);
    });
}

// The order matters. The hear hook and the transmit sink wait for calls in progress, so once both
// are out no frame is being handled here. The timers are cancelled after that, because a frame
// handled until then could still have armed one.
Firmware::~Firmware() {
    device_.SetHearHook(nullptr);  // waits for a frame being looked at
    device_.SetWfsysResetListener(nullptr);
    device_.SetTxSink(nullptr);  // waits for a frame being handled
    device_.SetRegisterReadHook(kFwStateRegister, nullptr);
    timer_.Cancel();
    nloTimer_.Cancel();
    bool flush;
    {
        std::lock_guard lock(mutex_);
        flush = timerUsed_ || nloTimerUsed_;
    }
    // A cancelled timer's routine may already be queued with this object as its context, and the
    // flush lets it finish before the members go. On the DPC thread the flush would wait for the
    // routine that called it, and timers that were never set need none.
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

// Running is tested first, because the ROM's time has normally passed as well by then. With the
// ROM ready at 100 and the RAM code running at 300, time 50 gives NoCode, 200 gives RomReady and
// 300 gives Running. No lock is taken, so callbacks can ask with or without mutex_ held.
FwState Firmware::State() const {
    const int64_t now = Now();
    if (now >= runningAt_.load()) return FwState::Running;
    return now >= romReadyAt_.load() ? FwState::RomReady : FwState::NoCode;
}

// Splits the time before running by whether the start command was taken, which State does not
// show. It says Rom even while the ROM is not ready yet, so OnFrame asks State as well.
Firmware::Mode Firmware::ModeLocked() const {
    if (Now() >= runningAt_.load()) return Mode::Running;
    return rom_.Started() ? Mode::Booting : Mode::Rom;
}

bool Firmware::IsFrameDescriptor(std::span<const uint8_t> bytes) {
    // Word 0 of a frame's descriptor names its queue (bits 25-31); a
    // command's word 0 has none of those bits but the newer generation's 30.
    constexpr uint32_t kQueueBits = 0xBE000000;
    // Bytes too short to hold word 0 count as a command, which leaves it to DecodeCommand to judge
    // them.
    if (bytes.size() < 4) return false;
    const uint32_t dw0 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 |
                         static_cast<uint32_t>(bytes[3]) << 24;
    return (dw0 & kQueueBits) != 0;
}

// Handles one frame from the host, on whichever ring it came. The tests run in order: management
// frames share the command ring and are picked out by their descriptor, other rings carry data,
// and what remains is download data or a command. Command answers are gathered in out under the
// lock and delivered once it is released.
void Firmware::OnFrame(TxFrame&& frame) {
    if (frame.ring == commandRing_ && IsFrameDescriptor(frame.bytes)) {
        std::unique_lock lock(mutex_);
        if (ModeLocked() != Mode::Running) {
            // A firmware the host stopped takes nothing that was still on
            // its way; before any firmware ran, a frame is out of order.
            if (stopped_) return;
            errors_.Add(ErrorKind::OutOfOrder, 0, "management frame before the RAM code runs");
            return;
        }
        const std::function<void(TxFrame &&)> sink = managementSink_;
        // The lock must be free here: the block-ack sessions call back into Send and
        // StaRecIndexOf, which both take mutex_.
        lock.unlock();
        // The firmware runs the block-ack sessions: it sees the host's own
        // ADDBA and DELBA frames pass.
        if (frame.bytes.size() > kTxdLength) {
            blockAck_.OnHostSent(std::span<const uint8_t>(frame.bytes).subspan(kTxdLength));
        }
        lock.lock();
        // The member is tested after the lock is retaken, as SetManagementSink may have changed it
        // meanwhile. Without a sink the frame waits for TakeManagementFrames and no transmit
        // status is reported.
        if (!managementSink_) {
            managementFrames_.push_back(std::move(frame));
            return;
        }
        // Copied first because the sink takes the frame by move and ReportTxDone needs the
        // descriptor afterwards. The minimum covers a frame shorter than a descriptor, which
        // ReportTxDone then ignores.
        const std::vector<uint8_t> descriptor(
            frame.bytes.begin(),
            frame.bytes.begin() + static_cast<long>(std::min(frame.bytes.size(), kTxdLength)));
        CallSink(lock, managementSink_, std::move(frame));
        lock.unlock();
        ReportTxDone(descriptor);
        return;
    }
    if (frame.ring != commandRing_ && frame.ring != kDownloadRing) {
        // Stays 0xFF when neither channel sharing nor a notice of absence is active; only then is
        // the BSS looked up, which needs the lock.
        uint8_t bss = 0xFF;
        const bool keeping = absence_.Keeping();
        if (mcc_.Running() || keeping) {
            std::lock_guard lock(mutex_);
            bss = DataFrameBssLocked(frame.bytes);
        }
        // A frame for a group owner away under its notice of absence waits.
        if (keeping && absence_.Transmit(frame, bss)) return;
        mcc_.Transmit(std::move(frame), bss);
        return;
    }
    std::vector<std::vector<uint8_t>> out;
    std::optional<std::pair<uint8_t, uint8_t>> grant;
    {
        std::unique_lock lock(mutex_);
        const Mode mode = ModeLocked();
        if (frame.ring == kDownloadRing) {
            if (mode == Mode::Rom) {
                rom_.OnData(frame.bytes);
            } else {
                errors_.Add(ErrorKind::OutOfOrder, 0, "download data after the start command");
            }
            return;
        }
        // Both tests are needed: ModeLocked gives Rom before the ROM is ready, and State still
        // gives RomReady while the RAM code boots.
        if (State() == FwState::NoCode || mode == Mode::Booting) {
            if (stopped_) return;
            errors_.Add(ErrorKind::OutOfOrder, 0,
                        mode == Mode::Booting ? "command while the RAM code starts"
                                              : "command before the ROM is ready");
            return;
        }
        Command c;
        std::string why;
        const Expect expect = mode == Mode::Rom ? Expect::Download : Expect::Running;
        // Bytes that do not decode may still be a legacy command sent to a running firmware of the
        // newer generation. That earns a refusal event; anything else is logged as malformed.
        if (!DecodeCommand(frame.bytes, generation_, expect, &c, &why)) {
            std::optional<Answer> refusal;
            if (mode == Mode::Running) refusal = RefuseLegacyLocked(frame.bytes);
            if (!refusal.has_value()) {
                if (stopped_) return;  // a running firmware's command, late
                errors_.Add(ErrorKind::Malformed, 0, why);
                return;
            }
            if (stalled_) return;
            // RefuseLegacyLocked has just appended the command, so the last record gives the id
            // under which a fault may be set.
            out = ApplyFault(commands_.back().id, Frame(*refusal));
            lock.unlock();
            Deliver(out);
            return;
        }
        // The boot ROM takes a command of its own: a new download begins.
        if (mode == Mode::Rom) stopped_ = false;
        // A scan command is recorded here but runs without the lock, because RunScanCommand takes
        // mutex_ itself to log a refusal.
        if (mode == Mode::Running && ScanEngine::IsScanCommand(c, generation_)) {
            commands_.push_back({c.framing, c.id, c.extendedId, c.setQuery, c.option, c.sequence,
                                 c.payload, std::nullopt});
            if (stalled_) return;
            lock.unlock();
            RunScanCommand(c);
            return;
        }
        // Worked out now, because the payload is moved into the command log before powerOff is
        // acted on.
        const bool powerOff = mode == Mode::Running && IsNicPowerOff(c);
        // Handling the command can reset the subsystem, which calls OnWfsysReset on this same
        // thread. The id lets it put the reset off instead of locking mutex_ a second time.
        handlingThread_ = std::this_thread::get_id();
        // A full copy from before the command, against which SyncDeviceLocked finds the peers,
        // BSSIDs and keys that changed.
        const FwTables before = mode == Mode::Running ? ram_.Tables() : FwTables{};
        std::optional<Answer> answer = mode == Mode::Rom ? rom_.OnCommand(c) : ram_.OnCommand(c);
        if (mode == Mode::Running) TakeTwtLocked(c, &answer);
        // The statistics record is filled in here, unless ram_.HasAnswer says that the id has an
        // answer of its own.
        if (mode == Mode::Running && answer.has_value() && !ram_.HasAnswer(c.id)) {
            if (const auto query = StaStatisticsQueryOf(c); query.has_value()) {
                AnswerStaStatisticsLocked(*query, &*answer);
            }
        }
        handlingThread_ = std::thread::id{};
        if (mode == Mode::Running) {
            TakeDomainLocked(c);
            TakePowerSaveLocked(c);
            TakeWowLocked(c);
            SyncDeviceLocked(before);
            TakeMccLocked(c, answer.has_value());
            // A channel found here goes before the one in the answer, since GrantedChannel is
            // asked only while grant is empty. A stalled firmware moves to no channel.
            if (!stalled_) grant = RadioLinkChannel(c);
            if (!stalled_ && !grant.has_value()) grant = MonitorMode(c);
        }
        // The reset that was put off runs once the models are done with the command, which is then
        // neither recorded nor answered.
        if (resetWhileHandling_) {
            resetWhileHandling_ = false;
            ResetLocked(false);
            return;
        }
        // mode was taken before the command was handled, so this holds just for the command that
        // made Started true. Until the delay has passed ModeLocked gives Booting.
        if (mode == Mode::Rom && rom_.Started()) {
            runningAt_ = Now() + Ms(config_.startDelayMs);
            ramStarts_.fetch_add(1);
        }
        commands_.push_back({c.framing, c.id, c.extendedId, c.setQuery, c.option, c.sequence,
                             std::move(c.payload), std::nullopt});
        if (mode == Mode::Running && ram_.TakeLostState()) ResetLocked(false);
        if (powerOff) {
            // The RAM code stops: the state register reads "no code" until
            // the boot ROM is ready again, and the next open downloads anew.
            ResetLocked(false);
            stopped_ = true;
            // ResetLocked has made the ROM ready at once; this moves it at least 1 ms ahead, so
            // that even a delay of 0 leaves a moment in which the host can read "no code". With
            // romNeverReady it stays at never.
            if (!config_.romNeverReady) {
                romReadyAt_ = Now() + Ms(std::max<int64_t>(1, config_.romReadyDelayMs));
            }
            return;
        }
        // Packets that go with the answer go, or are lost, with it: never
        // with a later command's.
        const std::vector<Answer> extras = ram_.TakeExtra();
        // A stall silences only the running firmware; the boot ROM goes on answering.
        if (answer.has_value() && !(stalled_ && mode == Mode::Running)) {
            commands_.back().answerId = answer->id;
            if (!grant.has_value()) grant = GrantedChannel(c, *answer);
            // Only the answer itself passes through ApplyFault. With one packet ahead, one after
            // and a NoAnswer fault, out still holds those two in order.
            std::vector<std::vector<uint8_t>> ahead;
            std::vector<std::vector<uint8_t>> after;
            for (const Answer& more : extras) {
                (more.ahead ? ahead : after).push_back(Frame(more));
            }
            out = std::move(ahead);
            for (auto& packet : ApplyFault(c.id, Frame(*answer))) out.push_back(std::move(packet));
            for (auto& packet : after) out.push_back(std::move(packet));
        }
    }
    // The radio changes channel before the answer goes out, so a host that acts on the answer at
    // once finds it there. The beacon watch starts afresh, as the beacons heard depend on the
    // channel.
    if (grant.has_value()) {
        scan_.Grant(grant->first, grant->second);
        watch_.Restart();
    }
    Deliver(out);
    AfterAnswer();
}

// Returns band and channel, in that order. The ranges are checked before the values are narrowed
// to a byte: band 3 with primary 37 gives {3, 37}, while a primary of 0 or 256 gives nothing and
// the radio stays where it is.
std::optional<std::pair<uint8_t, uint8_t>> Firmware::RadioLinkChannel(const Command& c) {
    const std::optional<CommandFields> f = DecodeCommandFields(c);
    if (!f.has_value() || f->kind != "radio link") return std::nullopt;
    const auto primary = f->values.find("primary");
    const auto band = f->values.find("band");
    if (primary == f->values.end() || band == f->values.end() || primary->second == 0 ||
        primary->second > 255 || band->second == 0 || band->second > 3) {
        return std::nullopt;
    }
    return std::pair{static_cast<uint8_t>(band->second), static_cast<uint8_t>(primary->second)};
}

// Unlike RadioLinkChannel this also acts: the monitor option is set on the radio before the
// channel is checked, so a command without a usable channel still switches the mode. Turning
// monitoring off returns no channel.
std::optional<std::pair<uint8_t, uint8_t>> Firmware::MonitorMode(const Command& c) {
    const std::optional<CommandFields> f = DecodeCommandFields(c);
    if (!f.has_value() || f->kind != "monitor") return std::nullopt;
    const auto value = [&f](const char* name) -> uint64_t {
        const auto it = f->values.find(name);
        return it == f->values.end() ? 0 : it->second;
    };
    // The present options are read and written back whole, so that only the monitor flag changes.
    RadioRxOptions options = device_.Radio().Options();
    options.monitor = value("enable") != 0;
    device_.Radio().SetOptions(options);
    const uint64_t band = value("band");
    const uint64_t channel = value("channel");
    if (!options.monitor || band == 0 || band > 3 || channel == 0 || channel > 255) {
        return std::nullopt;
    }
    return std::pair{static_cast<uint8_t>(band), static_cast<uint8_t>(channel)};
}

void Firmware::ReportBeaconLoss(uint8_t bssIndex) {
    // Asleep, the lost access point wakes the host instead, once.
    if (asleep_.load()) {
        // The exchange tests and sets the flag in one step, so two losses reported at the same
        // time wake the host once.
        if (!apLostWake_.exchange(true)) WakeForLostAccessPoint();
        return;
    }
    Answer a;
    const uint8_t body[4] = {kBeaconLossReasonMissed, 0, 0, 0};
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniBeaconTimeout;
        a.common = {bssIndex, 0, 0, 0};
        AppendTlv(a.body, 0, body);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyBeaconTimeout;
        a.body = {bssIndex, kBeaconLossReasonMissed, 0, 0};
    }
    std::vector<uint8_t> packet;
    {
        std::lock_guard lock(mutex_);
        // The callback can come after a stall or a reset, so the state is checked here under the
        // lock, and no event goes out unless the firmware still runs.
        if (stalled_ || ModeLocked() != Mode::Running) return;
        packet = Frame(a);
    }
    device_.InjectRx(kEventRing, packet);
}

// Called by beacons_ when a countdown has ended. It works like ReportBeaconLoss, but the unified
// event has the BSS index in its element as well as in the common part.
void Firmware::ReportCountdownDone(uint8_t bssIndex) {
    constexpr uint8_t kLegacyCsaDone = 0x61;
    constexpr uint8_t kUniCountdown = 0x1B;
    Answer a;
    const uint8_t body[4] = {bssIndex, 0, 0, 0};
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniCountdown;
        a.common = {bssIndex, 0, 0, 0};
        AppendTlv(a.body, 0, body);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyCsaDone;
        a.body = {bssIndex, 0, 0, 0};
    }
    std::vector<uint8_t> packet;
    {
        std::lock_guard lock(mutex_);
        if (stalled_ || ModeLocked() != Mode::Running) return;
        packet = Frame(a);
    }
    device_.InjectRx(kEventRing, packet);
}

// Tries the bytes in the format the boot ROM takes. No value means they are not that either, or
// that the chip is of the older generation, and the caller then logs them as malformed. On a match
// it logs the refusal, records the command and returns the result event for the host.
std::optional<Answer> Firmware::RefuseLegacyLocked(std::span<const uint8_t> frame) {
    Command c;
    std::string why;
    if (generation_ != Generation::Newer ||
        !DecodeCommand(frame, generation_, Expect::Download, &c, &why)) {
        return std::nullopt;
    }
    const uint32_t count = ++legacyRefused_;
    errors_.Add(ErrorKind::Refused, c.id,
                Format("legacy command 0x%02x (number %u) to the running firmware, which speaks "
                       "the unified format",
                       c.id, count));
    Answer a;
    a.form = Answer::Form::Unified;
    a.id = kUniEventCommandResult;
    a.sequence = c.sequence;
    // The refused id goes back low byte first: 0x00ED becomes 0xED, 0x00.
    a.common = {static_cast<uint8_t>(c.id), static_cast<uint8_t>(c.id >> 8), 0, 0};
    a.body.assign(4, 0);
    ByteWriter(a.body).U32(0, kLegacyRefusedResult);
    commands_.push_back({c.framing, c.id, c.extendedId, c.setQuery, c.option, c.sequence,
                         std::move(c.payload), a.id, true});
    return a;
}

// Call without mutex_ held. scan_ runs the command, and the lock is taken only to log the text it
// returns for a command it refuses.
void Firmware::RunScanCommand(const Command& c) {
    const std::optional<std::string> refused = scan_.OnCommand(c, device_.Model().deviceId);
    if (!refused.has_value()) return;
    std::lock_guard lock(mutex_);
    errors_.Add(ErrorKind::Malformed, c.id, *refused);
}

std::optional<std::pair<uint8_t, uint8_t>> Firmware::GrantedChannel(const Command& c,
                                                                    const Answer& answer) {
    // The grant answers carry the channel the radio now holds: the legacy
    // grant at bytes 3 (channel) and 5 (band), the unified one in its
    // element at the same places behind the 4-byte head.
    if (c.framing == Framing::Legacy && c.id == kLegacyChannelPrivilege &&
        answer.id == kLegacyGrantEvent && answer.body.size() >= 6) {
        return std::pair{answer.body[5], answer.body[3]};
    }
    // The element's first two bytes must be zero. Its head moves the channel from 3 to 7 and the
    // band from 5 to 9, so ten bytes are the least that will do.
    if (c.framing == Framing::Unified && c.id == kUniChannelPrivilege &&
        answer.id == kUniChannelPrivilege && answer.body.size() >= 10 && answer.body[0] == 0 &&
        answer.body[1] == 0) {
        return std::pair{answer.body[9], answer.body[7]};
    }
    return std::nullopt;
}

// The answer's form picks the event layout. The generation goes along because the length of the
// receive descriptor in front of the event depends on it.
std::vector<uint8_t> Firmware::Frame(const Answer& a) const {
    switch (a.form) {
        case Answer::Form::Rom:
            return RomEventPacket(generation_, a.id, a.sequence, a.body);
        case Answer::Form::Legacy:
            return LegacyEventPacket(generation_, a.id, a.sequence, a.extendedId, a.body);
        case Answer::Form::Unified:
            return UnifiedEventPacket(generation_, a.id, a.sequence, a.common, a.body);
    }
    return {};
}

// Turns one packet into what the host gets of it: nothing, the packet, a changed packet or two of
// them. mutex_ must be held, as faults_ is read and held_ may grow. A setting is not used up: it
// works on each later answer to that id until SetFault changes it, even across a reset.
std::vector<std::vector<uint8_t>> Firmware::ApplyFault(uint16_t commandId,
                                                       std::vector<uint8_t> packet) {
    const auto it = faults_.find(commandId);
    const FaultSetting setting = it == faults_.end() ? FaultSetting{} : it->second;
    const size_t d = RxDescriptorLength(generation_);
    switch (setting.fault) {
        case Fault::None:
            break;
        case Fault::NoAnswer:
            return {};
        case Fault::Late:
            // The packet waits until OnTimer finds it due or ReleaseLate takes it; a reset drops
            // it.
            held_.push_back({Now() + Ms(setting.lateMs), std::move(packet)});
            ArmLocked();
            return {};
        case Fault::Duplicate:
            return {packet, packet};
        case Fault::StaleSequence: {
            uint8_t& sequence = packet[d + kEvtSequence];
            // Steps back by one within 1 to kMaxSequence: 5 becomes 4, and 1 becomes kMaxSequence,
            // so 0 is not produced.
            sequence = sequence <= 1 ? kMaxSequence : static_cast<uint8_t>(sequence - 1);
            break;
        }
        // Halves what follows the descriptor, rounding down: of 41 bytes 20 stay, and the
        // descriptor is kept whole.
        case Fault::Truncated:
            // The descriptor's byte count and the event's length still
            // announce the whole event.
            packet.resize(d + (packet.size() - d) / 2);
            break;
    }
    return {packet};
}

// One timer serves all held packets, so it is set for the earliest of them, after a packet is
// added and again after due ones were taken. With none held it is left alone.
void Firmware::ArmLocked() {
    if (held_.empty()) return;
    const auto earliest = std::min_element(
        held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.due < b.due; });
    // Stays set from here on, which tells the destructor that a timer routine may be queued.
    timerUsed_ = true;
    timer_.Set(earliest->due, 0);
}

// Takes out what is due under the lock, arms the timer for the rest and delivers afterwards.
// Packets due in the same run leave in the order in which they were held.
void Firmware::OnTimer(void* context) {
    auto* self = static_cast<Firmware*>(context);
    std::vector<std::vector<uint8_t>> due;
    {
        std::lock_guard lock(self->mutex_);
        const int64_t now = Now();
        auto& held = self->held_;
        for (auto it = held.begin(); it != held.end();) {
            if (it->due <= now) {
                due.push_back(std::move(it->packet));
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        self->ArmLocked();
    }
    self->Deliver(due);
}

// Injects in the order given. Callers release mutex_ first.
void Firmware::Deliver(const std::vector<std::vector<uint8_t>>& packets) {
    for (const auto& p : packets) device_.InjectRx(kEventRing, p);
}

// Delivers the held answers now, whatever their due time, and returns how many there were. They
// leave held_ under the lock, so a timer routine that runs later finds none of them and no packet
// goes out twice.
size_t Firmware::ReleaseLate() {
    std::vector<std::vector<uint8_t>> packets;
    {
        std::lock_guard lock(mutex_);
        for (auto& h : held_) packets.push_back(std::move(h.packet));
        held_.clear();
        timer_.Cancel();
    }
    Deliver(packets);
    return packets.size();
}

size_t Firmware::HeldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

// For callers without the lock, such as the block-ack callback. Code that holds mutex_ must use
// StaRecIndexOfLocked, or it would lock twice.
uint8_t Firmware::StaRecIndexOf(uint8_t wlanIndex) const {
    std::lock_guard lock(mutex_);
    return StaRecIndexOfLocked(wlanIndex);
}

uint8_t Firmware::StaRecIndexOfLocked(uint8_t wlanIndex) const {
    // The legacy station record names its record index; the host keeps the
    // two equal otherwise.
    for (const auto& [record, wlan] : ram_.Tables().staRecIndexToWlan) {
        if (wlan == wlanIndex) return record;
    }
    // With record 2 mapped to WLAN index 5, asking for 5 gives 2, while an unmapped 7 gives 7.
    return wlanIndex;
}

// Station reports are kept by WLAN index, so a query by record index is translated first; a record
// that is not in the map is taken as the WLAN index itself. The record sent back is then labelled
// with the record index again.
void Firmware::AnswerStaStatisticsLocked(const StaStatisticsQuery& query, Answer* answer) {
    uint8_t wlan = query.index;
    if (query.byRecordIndex) {
        const auto& map = ram_.Tables().staRecIndexToWlan;
        if (const auto it = map.find(query.index); it != map.end()) wlan = it->second;
    }
    const std::vector<uint8_t> record =
        StaStatisticsRecord(generation_, StaRecIndexOfLocked(wlan), device_.Stations().TakeReport(wlan));
    // Only the body is replaced; the id and sequence number the RAM model gave the answer stay.
    answer->body.clear();
    if (answer->form == Answer::Form::Unified) {
        AppendTlv(answer->body, kUniStaStatisticsTag, record);
    } else {
        answer->body = record;
    }
}

// Sets the number of coming reports to drop and does not add to an earlier one.
void Firmware::LoseTxDone(uint32_t count) { txDoneToLose_.store(count); }

// Reports the transmit status of a management frame, provided its descriptor asks for one and has
// a nonzero packet id. Call without mutex_ held: it is taken here for the failure counts and again
// in Send.
void Firmware::ReportTxDone(std::span<const uint8_t> descriptor) {
    constexpr uint8_t kLegacyTxDone = 0x0F;
    constexpr uint8_t kUniStatusToHost = 0x0D;
    constexpr uint8_t kTxStatusAcknowledged = 0;
    constexpr uint8_t kTxStatusNotSent = 1;
    if (descriptor.size() < kTxdLength || State() != FwState::Running) return;
    const DecodedTxd txd = DecodeTxd(generation_, descriptor);
    if (!txd.statusWanted || txd.packetId == 0) return;
    uint32_t lose = txDoneToLose_.load();
    // Takes one off the counter unless it is 0. A failed exchange reloads lose, so callers on
    // several threads neither drop too many reports nor wrap the counter. Afterwards lose holds
    // the value before the decrement: 2 means that this report is lost and 1 is left.
    while (lose != 0 && !txDoneToLose_.compare_exchange_weak(lose, lose - 1)) {
    }
    if (lose != 0) {
        txDoneLost_.fetch_add(1);
        return;
    }
    // Acknowledged, unless a test asked this packet id to report "not sent".
    uint8_t status = kTxStatusAcknowledged;
    {
        std::lock_guard lock(mutex_);
        if (stalled_) return;
        const auto packetId = static_cast<uint8_t>(txd.packetId);
        // Each report uses up one count of its packet id: a count of 2 makes the next two say "not
        // sent" and the third "acknowledged".
        if (auto it = txStatusFailures_.find(packetId); it != txStatusFailures_.end() && it->second) {
            --it->second;
            status = kTxStatusNotSent;
        }
    }
    // Packet id, status, two spare bytes, the receiver's WLAN index; the
    // rest of the record is not used here.
    const std::vector<uint8_t> report = TxStatusPayload(
        static_cast<uint8_t>(txd.packetId), status, static_cast<uint8_t>(txd.wlanIndex));
    Answer a;
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniStatusToHost;
        AppendTlv(a.body, 0, report);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyTxDone;
        a.body = report;
    }
    // Counted before the event goes out, so whoever sees the event finds it counted already.
    txDoneReported_.fetch_add(1);
    Send(a);
}

// Builds the packet under the lock and injects it after. It tests neither for a stall nor for the
// running state, and faults set by SetFault do not touch it, so a caller to whom these matter must
// check first.
void Firmware::Send(const Answer& event) {
    std::vector<uint8_t> packet;
    {
        std::lock_guard lock(mutex_);
        packet = Frame(event);
    }
    device_.InjectRx(kEventRing, packet);
}

// The new state is the first of four bytes, 1 for on. It goes out through Send, so a stalled
// firmware still reports the switch.
void Firmware::ReportRadioSwitch(bool on) {
    constexpr uint8_t kLegacyExtEvent = 0xED;
    constexpr uint8_t kExtRadioSwitch = 0x9A;
    constexpr uint8_t kUniRadioStatus = 0x5A;
    const uint8_t state[4] = {static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0};
    Answer a;
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniRadioStatus;
        AppendTlv(a.body, 0, state);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyExtEvent;
        a.extendedId = kExtRadioSwitch;
        a.body.assign(state, state + sizeof(state));
    }
    Send(a);
}

DownloadReport Firmware::Download() const {
    std::lock_guard lock(mutex_);
    return rom_.Report();
}

EepromReport Firmware::Eeprom() const {
    std::lock_guard lock(mutex_);
    return ram_.Eeprom();
}

// Returns a copy made under the lock, so a test can walk through it while further commands arrive.
std::vector<CommandRecord> Firmware::Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void Firmware::ClearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

std::vector<FirmwareError> Firmware::Errors() const {
    std::lock_guard lock(mutex_);
    return errors_.All();
}

void Firmware::ClearErrors() {
    std::lock_guard lock(mutex_);
    errors_.Clear();
}

void Firmware::SetAnswer(uint16_t commandId, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    ram_.SetAnswer(commandId, std::move(bytes));
}

// Replaces the block whole and so can clear bits, unlike a burn by the host, and it does not show
// up in EfuseWrites.
void Firmware::SetEfuseBlock(uint32_t address, std::array<uint8_t, kEfuseBlockBytes> bytes) {
    std::lock_guard lock(mutex_);
    ram_.Efuse().SetBlock(address, bytes);
}

std::array<uint8_t, kEfuseBlockBytes> Firmware::EfuseBlock(uint32_t address) const {
    std::lock_guard lock(mutex_);
    return ram_.Efuse().Block(address);
}

bool Firmware::RadioOn() const {
    std::lock_guard lock(mutex_);
    return ram_.RadioOn();
}

uint32_t Firmware::RadioSwitches() const {
    std::lock_guard lock(mutex_);
    return ram_.RadioSwitches();
}

std::vector<EfuseModel::Write> Firmware::EfuseWrites() const {
    std::lock_guard lock(mutex_);
    return ram_.Efuse().Writes();
}

// None removes the entry rather than storing it. lateMs counts only for Fault::Late.
void Firmware::SetFault(uint16_t commandId, Fault fault, int64_t lateMs) {
    std::lock_guard lock(mutex_);
    if (fault == Fault::None) {
        faults_.erase(commandId);
    } else {
        faults_[commandId] = {fault, lateMs};
    }
}

// Runs a sink without the lock, so that the sink may call back into this object; the lock is held
// on entry and again on return. The copy keeps the function alive if the member is replaced during
// the call. sinkCalls_ counts calls in progress, and the last one to finish wakes a setter that
// waits.
void Firmware::CallSink(std::unique_lock<std::mutex>& lock,
                        const std::function<void(TxFrame&&)>& current, TxFrame&& frame) {
    const std::function<void(TxFrame &&)> sink = current;
    ++sinkCalls_;
    lock.unlock();
    sink(std::move(frame));
    lock.lock();
    if (--sinkCalls_ == 0) sinkIdle_.notify_all();
}

// Returns only when no sink call is in progress, so the caller may then destroy what the old sink
// used. It must not be called from inside a sink, because it would wait for that very call.
void Firmware::SetDataSink(std::function<void(TxFrame&&)> sink) {
    std::unique_lock lock(mutex_);
    dataSink_ = std::move(sink);
    sinkIdle_.wait(lock, [&] { return sinkCalls_ == 0; });
}

// Waits on the same counter as SetDataSink, and the same rule holds.
void Firmware::SetManagementSink(std::function<void(TxFrame&&)> sink) {
    std::unique_lock lock(mutex_);
    managementSink_ = std::move(sink);
    sinkIdle_.wait(lock, [&] { return sinkCalls_ == 0; });
}

std::vector<TxFrame> Firmware::TakeManagementFrames() {
    std::lock_guard lock(mutex_);
    std::vector<TxFrame> out;
    // The swap leaves the list empty, so each frame is handed out once.
    out.swap(managementFrames_);
    return out;
}

std::vector<TxFrame> Firmware::TakeDataFrames() {
    std::lock_guard lock(mutex_);
    std::vector<TxFrame> out;
    out.swap(dataFrames_);
    return out;
}

void Firmware::SetStalled(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
}

bool Firmware::Stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

void Firmware::OnWfsysReset() {
    // Tells a reset caused by the command being handled from one made by another thread. Only the
    // latter may wait for the lock; the former is left for OnFrame to carry out.
    if (handlingThread_.load() == std::this_thread::get_id()) {
        resetWhileHandling_ = true;  // the lock is ours already
        return;
    }
    Reset();
}

void Firmware::Reset(bool keepPatch) {
    std::lock_guard lock(mutex_);
    ResetLocked(keepPatch);
}

FwTables Firmware::Tables() const {
    std::lock_guard lock(mutex_);
    return ram_.Tables();
}

PowerLimitStore Firmware::PowerLimits() const {
    std::lock_guard lock(mutex_);
    return ram_.PowerLimits();
}

std::optional<FwKey> Firmware::Key(uint8_t wlanIndex, uint8_t keyIndex) const {
    std::lock_guard lock(mutex_);
    return ram_.Tables().Key(wlanIndex, keyIndex);
}

namespace {

using Address = std::array<uint8_t, 6>;

// Station addresses by WLAN index. Records without a six-byte address are left out, so a command
// that adds such a record does not count as a change of peers.
std::map<uint8_t, Address> PeersOf(const FwTables& t) {
    std::map<uint8_t, Address> peers;
    for (const auto& [wlan, rec] : t.staRecs) {
        const auto it = rec.blobs.find("address");
        if (it == rec.blobs.end() || it->second.size() != 6) continue;
        std::copy_n(it->second.begin(), 6, peers[wlan].begin());
    }
    return peers;
}

// The same for BSSIDs by BSS index. Being an ordered map, its last key is the highest index, which
// SyncDeviceLocked uses to size the radio's slots.
std::map<uint8_t, Address> BssidsOf(const FwTables& t) {
    std::map<uint8_t, Address> bssids;
    for (const auto& [bss, info] : t.bssInfo) {
        const auto it = info.blobs.find("bssid");
        if (it == info.blobs.end() || it->second.size() != 6) continue;
        std::copy_n(it->second.begin(), 6, bssids[bss].begin());
    }
    return bssids;
}

}  // namespace

// Carries the tables as a command left them to the radio, the watchers, the schedulers and the key
// table. Peers, BSSIDs and keys are passed on only where they differ from before; the rest is
// worked out and set anew after each command.
void Firmware::SyncDeviceLocked(const FwTables& before) {
    const FwTables& after = ram_.Tables();
    // The radio's station table and own BSS slots: the peers of the station
    // records and the BSSIDs of the BSS information, when a command changed
    // them (tests that set the radio up by hand send neither).
    const auto peers = PeersOf(after);
    if (peers != PeersOf(before)) {
        // The table is built again from nothing, so a station that was removed or got another
        // address leaves no old entry.
        device_.Radio().ClearPeers();
        for (const auto& [wlan, address] : peers) device_.Radio().SetPeer(address, wlan);
    }
    std::map<uint8_t, Mac> own;
    for (const auto& [mac, network] : after.networks) {
        if (network.active && network.bssIndex != 0xFF) own[network.bssIndex] = network.address;
    }
    scan_.SetBssAddresses(std::move(own));
    const auto bssids = BssidsOf(after);
    if (bssids != BssidsOf(before)) {
        // Slots are found by BSS index, so the vector reaches up to the highest one: BSSIDs at 0
        // and 3 make four slots, of which 1 and 2 keep an empty address.
        std::vector<MacAddress> slots(bssids.empty() ? 0 : bssids.rbegin()->first + 1u);
        for (const auto& [bss, bssid] : bssids) slots[bss] = bssid;
        device_.Radio().SetOwnBss(slots);
    }
    // The BSSs a station is connected to: an active network, its BSS
    // information and a station record for the BSSID.
    std::map<uint8_t, std::array<uint8_t, 6>> connected;
    for (const auto& [bss, bssid] : bssids) {
        bool active = false;
        for (const auto& [mac, network] : after.networks) {
            if (network.active && network.bssIndex == bss) active = true;
        }
        for (const auto& [wlan, address] : peers) {
            if (active && address == bssid) connected[bss] = bssid;
        }
    }
    watch_.SetWatched(connected);
    absence_.SetWatched(connected);

    // The BSSs it beacons for: an active network, BSS information that
    // names the channel, and a template.
    std::map<uint8_t, BeaconingBss> beaconing;
    std::vector<MacAddress> apAddresses;
    for (const auto& [bss, frame] : after.beacons) {
        const auto info = after.bssInfo.find(bss);
        const std::optional<FwNetwork> network = after.Network(bss);
        if (info == after.bssInfo.end() || !network.has_value() || !network->active) continue;
        // A name that is absent reads as 0, which the range test below rejects, so a BSS without a
        // channel is not beaconed for.
        const auto value = [&info](const char* name) -> uint64_t {
            const auto it = info->second.values.find(name);
            return it == info->second.values.end() ? 0 : it->second;
        };
        const uint64_t band = value("band");
        const uint64_t primary = value("primary");
        if (primary == 0 || primary > 233 || band == 0 || band > 3) continue;
        const AirBand airBand = band == 3 ? AirBand::Band6G : band == 2 ? AirBand::Band5G
                                                                          : AirBand::Band2G4;
        beaconing[bss] = BeaconingBss{MakeChannel(airBand, static_cast<uint8_t>(primary)), frame};
        if (const auto b = bssids.find(bss); b != bssids.end()) apAddresses.push_back(b->second);
    }
    device_.Radio().SetApAddresses(apAddresses);
    // The links the radio may have to share: the connected BSSs on the
    // channel of their BSS information, and the BSSs it beacons for.
    std::map<uint8_t, MccLink> links;
    for (const auto& [bss, bssid] : connected) {
        const auto info = after.bssInfo.find(bss);
        if (info == after.bssInfo.end()) continue;
        const auto band = info->second.values.find("band");
        const auto primary = info->second.values.find("primary");
        if (band == info->second.values.end() || primary == info->second.values.end() ||
            primary->second == 0 || primary->second > 233 || band->second == 0 ||
            band->second > 3) {
            continue;
        }
        const AirBand airBand = band->second == 3   ? AirBand::Band6G
                                : band->second == 2 ? AirBand::Band5G
                                                    : AirBand::Band2G4;
        links[bss] = MccLink{MakeChannel(airBand, static_cast<uint8_t>(primary->second)),
                             MccRole::Station};
    }
    // Done after the station links, so a BSS found in both maps ends up as group owner.
    for (const auto& [bss, b] : beaconing) links[bss] = MccLink{b.channel, MccRole::GroupOwner};
    mcc_.SetLinks(std::move(links));
    // Every network the host created answers to its own address (a
    // Wi-Fi Direct device port's public action frames come to it).
    std::vector<MacAddress> portAddresses;
    for (const auto& [index, network] : after.networks) {
        if (network.address != std::array<uint8_t, 6>{}) portAddresses.push_back(network.address);
    }
    device_.Radio().SetPortAddresses(portAddresses);
    // beaconing is given away only here, as the links above were built from it. By now mcc_ also
    // has the new links, which the beacon gate asks about.
    beacons_.Set(std::move(beaconing));

    // The key table: what a command added or changed is set, what it
    // removed (a key removal, a station-record removal of the whole BSS)
    // is removed.
    LinkKeyTable& chip = device_.LinkKeys();
    // Removals come before additions: a group key that moved to another entry under the same key
    // index would otherwise be set and then removed.
    for (const auto& [at, k] : before.keys) {
        if (after.keys.count(at) != 0) continue;
        // The chip finds a pairwise key by its station's WLAN index and a group key by its key
        // index alone.
        if (k.pairwise) {
            chip.RemovePairwise(k.wlanIndex);
        } else {
            chip.RemoveGroup(k.keyIndex);
        }
    }
    for (const auto& [at, k] : after.keys) {
        const auto was = before.keys.find(at);
        if (was != before.keys.end() && was->second.cipher == k.cipher &&
            was->second.pairwise == k.pairwise && was->second.key == k.key) {
            continue;
        }
        // The chip's engine does CCMP, GCMP-256 and BIP; other ciphers (and
        // a key command that names the cipher without its bytes) stay in the
        // firmware's table only.
        const std::optional<LinkCipher> cipher = LinkCipherOfFirmware(k.cipher);
        if (!cipher.has_value() || k.key.size() != LinkKeyLength(*cipher)) continue;
        if (k.pairwise) {
            chip.SetPairwise(k.wlanIndex, *cipher, k.key);
        } else {
            chip.SetGroup(k.keyIndex, *cipher, k.key);
        }
    }
}

// Puts the firmware back to the boot ROM with empty tables. keepPatch reaches only the ROM model;
// the rest is cleared either way. The command log, the errors, the fault settings and the sinks
// stay, so a test can still look at what led to the reset. mutex_ must be held.
void Firmware::ResetLocked(bool keepPatch) {
    stopped_ = false;
    ram_.Tables().Clear();
    twt_.Clear();
    device_.LinkKeys().Clear();
    stalled_ = false;
    // With this at never, State falls back to RomReady at once, or to NoCode if the ROM is set
    // never to be ready.
    runningAt_ = kNever;
    romReadyAt_ = config_.romNeverReady ? kNever : Now();
    rom_.Reset(keepPatch);
    ram_.Reset();
    device_.Stations().Clear();
    scan_.Stop();
    scan_.SetDomain(std::nullopt);
    blockAck_.Reset();
    watch_.Clear();
    absence_.Clear();
    beacons_.Clear();
    mcc_.Reset();
    mccTextsSeen_ = 0;
    // Held answers belong to the run that ended; dropping them here keeps them from reaching the
    // host during the next download.
    held_.clear();
    timer_.Cancel();
    wow_.Reset();
    nlo_.Reset();
    StopNloSweepLocked(false);
    asleep_.store(false);
    wakeBuffers_.clear();
}

}  // namespace sim::fw

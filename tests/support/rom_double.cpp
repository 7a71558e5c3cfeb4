/*
 * Plays the device's boot ROM during a firmware download, so that the driver's side can be run and
 * checked in a test. OnCommand answers each command and OnDownloadData fills the section that the
 * last address command opened. Steps out of order are collected as text in Errors rather than
 * stopping the exchange. FwState moves the boot forward as it is read. Once the state is kRunning,
 * commands go to the inner firmware double instead. One mutex guards the state shared by these
 * calls.
 */
#include "tests/support/rom_double.h"

namespace romdouble {
namespace {

// Command layout as the ROM reads it.
constexpr size_t kHeaderLengthAt = 32;
// Offsets count from the start of the framed buffer. The header starts at 32 and its length field
// includes its own 32 bytes, so the payload starts at 64.
constexpr size_t kCommandIdAt = 36;
constexpr size_t kSequenceAt = 39;
constexpr size_t kPayloadAt = 64;
constexpr size_t kHeaderLength = 32;
constexpr uint32_t kRomVersionRegister = 0x88000004;

// ROM-mode events.
constexpr uint8_t kEventDone = 1;
constexpr uint8_t kEventRegister = 2;
constexpr uint8_t kEventSemaphore = 4;
constexpr uint8_t kEventBtStatus = 6;

uint32_t Get(std::span<const uint8_t> b, size_t at, size_t width) {
    return fwdouble::GetLe(b, at, width);
}

// Lays the words out low byte first: 0x00020001 becomes 01 00 02 00.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return out;
}

}  // namespace

RomDouble::RomDouble(uint16_t deviceId) : firmware_(deviceId, [](const fwdouble::Packet&) {}) {}

// Reading has a side effect: each read counts a pending transition down. With pendingReads_ at 2,
// two reads still return the old state and the third returns the new one; at 0 the next read
// switches.
uint32_t RomDouble::FwState() {
    std::lock_guard lock(mutex_);
    if (pendingState_ != 0) {
        if (pendingReads_ == 0) {
            state_ = pendingState_;
            pendingState_ = 0;
            if (state_ == kRunning) firmware_.SetFirmwareRunning(true);
        } else if (pendingReads_ != UINT32_MAX) {
            // A count of UINT32_MAX is never lowered, so the transition stays pending for good and
            // a test can play a boot that hangs.
            --pendingReads_;
        }
    }
    return state_;
}

// Takes effect at once, but a transition already pending is kept, and later reads can still
// replace the state set here.
void RomDouble::SetFwState(uint32_t state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    firmware_.SetFirmwareRunning(state == kRunning);
}

void RomDouble::SetSemaphoreAnswer(uint8_t answer) {
    std::lock_guard lock(mutex_);
    semaphoreAnswer_ = answer;
}

void RomDouble::SetBtPatchStatus(uint8_t status) {
    std::lock_guard lock(mutex_);
    btStatus_ = status;
}

void RomDouble::SetRomVersion(uint32_t value) {
    std::lock_guard lock(mutex_);
    romVersion_ = value;
}

// The count is copied when the start command is handled, so set it before then.
void RomDouble::SetReadsUntilRunning(uint32_t reads) {
    std::lock_guard lock(mutex_);
    readsUntilRunning_ = reads;
}

void RomDouble::SetReadsUntilRomReady(uint32_t reads) {
    std::lock_guard lock(mutex_);
    readsUntilRomReady_ = reads;
}

// The index is zero-based and runs over the chunks of all sections together, not within one
// section.
void RomDouble::FailDataChunk(size_t index) {
    std::lock_guard lock(mutex_);
    failChunk_ = index;
}

// Every wake is counted, but only kNoCode begins a transition. Waking again before the ROM is
// ready restarts the countdown.
void RomDouble::Wake() {
    std::lock_guard lock(mutex_);
    ++wakeups_;
    if (state_ == kNoCode) {
        pendingState_ = kRomReady;
        pendingReads_ = readsUntilRomReady_;
    }
}

fwdouble::Packet RomDouble::Answer(uint8_t event, uint8_t sequence, std::vector<uint8_t> payload) {
    return firmware_.RomEvent(event, sequence, payload);
}

// True with no section at all, and at once for a section of length 0.
bool RomDouble::OpenSectionComplete() const {
    return sections_.empty() || sections_.back().data.size() == sections_.back().length;
}

// Callers already hold mutex_, so no lock is taken here.
void RomDouble::Error(std::string text) { errors_.push_back(std::move(text)); }

std::vector<fwdouble::Packet> RomDouble::OnCommand(std::span<const uint8_t> framed) {
    std::lock_guard lock(mutex_);
    if (state_ == kRunning) return firmware_.Fetch(framed);
    if (state_ != kRomReady) {
        Error("command while the ROM is not ready");
        return {};
    }
    Command c;
    c.id = static_cast<uint8_t>(Get(framed, kCommandIdAt, 1));
    c.sequence = static_cast<uint8_t>(Get(framed, kSequenceAt, 1));
    const uint32_t headerLength = Get(framed, kHeaderLengthAt, 2);
    // A header length of 44 gives a 12-byte payload and needs a frame of at least 76 bytes; a
    // length below 32 counts as no payload.
    const size_t n = headerLength >= kHeaderLength ? headerLength - kHeaderLength : 0;
    if (framed.size() >= kPayloadAt + n) {
        c.payload.assign(framed.begin() + kPayloadAt, framed.begin() + kPayloadAt + n);
    } else {
        // The command is still recorded and answered, with an empty payload.
        Error("command shorter than its header says");
    }
    commands_.push_back(c);
    const std::span<const uint8_t> p = c.payload;
    switch (c.id) {
        case 0x10: {  // patch semaphore
            if (Get(p, 0, 1) != 1) Error("semaphore operation other than get");
            // 0 stands for a ROM that does not say: the driver downloads.
            if (semaphoreAnswer_ == 2 || semaphoreAnswer_ == 0) semaphoreTaken_ = true;
            // Stands in for the patch finish, so RAM regions are accepted without a patch
            // download.
            if (semaphoreAnswer_ == 1) patchPresent_ = true;
            return {Answer(kEventSemaphore, c.sequence, {semaphoreAnswer_, 0, 0, 0})};
        }
        case 0x05:
        case 0x01: {  // target address and length
            Phase phase = Phase::Patch;
            // The same command id serves two phases: it belongs to Bluetooth only between the
            // status query and the Bluetooth finish, and to RAM otherwise.
            if (c.id == 0x01) phase = (btQueried_ && !btFinished_) ? Phase::Bluetooth : Phase::Ram;
            // Must be checked before the push below, which makes the new section the last one.
            if (!OpenSectionComplete()) Error("target address before the last section was complete");
            if (phase == Phase::Patch && (!semaphoreTaken_ || patchFinished_)) {
                Error("patch section without the semaphore or after the finish");
            }
            if (phase == Phase::Ram && !patchFinished_ && !patchPresent_) {
                Error("RAM region before the patch was finished");
            }
            if (started_) Error("section after the start");
            // The section is opened even after an error, so the data that follows has somewhere to
            // go.
            sections_.push_back({phase, c.id, Get(p, 0, 4), Get(p, 4, 4), Get(p, 8, 4), {}, {}});
            return {Answer(kEventDone, c.sequence, {0, 0, 0, 0})};
        }
        case 0x07: {  // patch or Bluetooth patch finish
            const bool bluetooth = Get(p, 1, 1) == 1;
            if (!OpenSectionComplete()) Error("finish before the last section was complete");
            if (bluetooth) {
                if (!btQueried_ || btFinished_) Error("Bluetooth finish out of order");
                btFinished_ = true;
            } else {
                if (!semaphoreTaken_ || patchFinished_) Error("patch finish out of order");
                patchFinished_ = true;
            }
            return {Answer(kEventDone, c.sequence, {0, 0, 0, 0})};
        }
        case 0x11: {  // Bluetooth patch status
            if (Get(p, 0, 1) != 1 || Get(p, 4, 4) != 2) Error("Bluetooth status query malformed");
            btQueried_ = true;
            // Status 1 needs no Bluetooth finish command: the next 0x01 sections count as RAM.
            if (btStatus_ == 1) btFinished_ = true;
            std::vector<uint8_t> answer{btStatus_, 0, 0, 0};
            const std::vector<uint8_t> word = Le({0x00020001});
            answer.insert(answer.end(), word.begin(), word.end());
            return {Answer(kEventBtStatus, c.sequence, answer)};
        }
        case 0x02: {  // firmware start
            bool ram = false;
            for (const Section& s : sections_) ram = ram || s.phase == Phase::Ram;
            // Checking the last section is enough here, as each earlier one was checked when its
            // successor was opened.
            if (!ram || !OpenSectionComplete()) Error("start without complete RAM regions");
            if (started_) Error("second start");
            started_ = true;
            startOptions_ = Get(p, 0, 4);
            startAddress_ = Get(p, 4, 4);
            // The answer goes out at once while the state stays kRomReady until FwState has been
            // read often enough.
            pendingState_ = kRunning;
            pendingReads_ = readsUntilRunning_;
            return {Answer(kEventDone, c.sequence, {0, 0, 0, 0})};
        }
        case 0x03: {  // register read {0, address, 0}
            const uint32_t address = Get(p, 4, 4);
            const uint32_t value = address == kRomVersionRegister ? romVersion_ : 0;
            return {Answer(kEventRegister, c.sequence, Le({address, value}))};
        }
        default:
            Error("unknown ROM command " + std::to_string(c.id));
            return {};
    }
}

bool RomDouble::OnDownloadData(std::span<const uint8_t> payload) {
    std::lock_guard lock(mutex_);
    // The chosen chunk is counted but not stored. This is the only false return; protocol errors
    // still return true.
    if (chunksSeen_++ == failChunk_) return false;
    if (sections_.empty() || OpenSectionComplete()) {
        Error("data without an open section");
        return true;
    }
    Section& s = sections_.back();
    // The excess is stored all the same, so the section's size no longer equals its length and the
    // next section or finish reports it as incomplete.
    if (payload.size() > s.length - s.data.size()) Error("data past the announced length");
    if (payload.size() > 2048) Error("chunk longer than 2048 bytes");
    s.data.insert(s.data.end(), payload.begin(), payload.end());
    s.chunks.push_back(payload.size());
    return true;
}

std::vector<Section> RomDouble::Sections() {
    std::lock_guard lock(mutex_);
    return sections_;
}

std::vector<Section> RomDouble::Sections(Phase phase) {
    std::lock_guard lock(mutex_);
    std::vector<Section> out;
    for (const Section& s : sections_) {
        if (s.phase == phase) out.push_back(s);
    }
    return out;
}

std::vector<Command> RomDouble::Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

// Counts ROM-mode commands only; those sent once the firmware runs are in RunningCommands.
size_t RomDouble::CommandCount(uint8_t id) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const Command& c : commands_) n += c.id == id ? 1 : 0;
    return n;
}

std::vector<std::string> RomDouble::Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool RomDouble::PatchFinished() {
    std::lock_guard lock(mutex_);
    return patchFinished_;
}

bool RomDouble::BtFinished() {
    std::lock_guard lock(mutex_);
    return btFinished_;
}

uint32_t RomDouble::StartOptions() {
    std::lock_guard lock(mutex_);
    return startOptions_;
}

uint32_t RomDouble::StartAddress() {
    std::lock_guard lock(mutex_);
    return startAddress_;
}

size_t RomDouble::Wakeups() {
    std::lock_guard lock(mutex_);
    return wakeups_;
}

std::vector<fwdouble::CommandRecord> RomDouble::RunningCommands() { return firmware_.Log(); }

}  // namespace romdouble

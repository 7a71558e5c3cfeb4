/*
 * Time-shares one radio between links on different channels and ties that schedule to the
 * firmware's commands, frames and events. SetLinks and SetHostHold only record state and arm a
 * timer; Step, run by that timer, makes the switch and arms the next one. Transmit and Step both
 * hold airMutex_ throughout, so a frame is either handed on or queued for a later Step to release.
 * The Firmware methods at the end find a frame's BSS, feed in the channel hold and stay times, and
 * build the absence events.
 */
#include "sim/firmware/firmware_mcc.h"

#include <cstdlib>

#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "sim/common/bytes.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {
namespace {

constexpr uint32_t kDefaultStayUs = 50'000;
constexpr int64_t kScanRetryTicks = 5 * 10'000;  // 5 ms in 100 ns units

// Compares the band as well, because channel numbers repeat between bands: 2.4 GHz and 6 GHz both
// have a channel 1.
bool SameChannel(const AirChannel& a, const AirChannel& b) {
    return a.band == b.band && a.number == b.number;
}

// The system clock counts 100 ns ticks, so 25,000 ticks past the epoch give 2,500 µs. Stay bounds
// use this scale, while the timer is set in raw ticks.
int64_t NowUs() { return (os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10; }

}  // namespace

MccSchedule::MccSchedule(Device& device, std::function<void(uint8_t, bool, uint8_t)> report,
                         std::function<void(TxFrame&&)> deliver)
    : device_(device), report_(std::move(report)), deliver_(std::move(deliver)) {
    timer_.Initialize(&MccSchedule::OnTimer, this);
}

MccSchedule::~MccSchedule() {
    bool flush;
    {
        std::lock_guard lock(mutex_);
        // With no links left ShouldRunLocked is false, so a Step already queued takes its stopping
        // branch and does not arm the timer again.
        links_.clear();
        timer_.Cancel();
        flush = timerUsed_;
    }
    // Flushed after the state lock is released, since a pending Step needs that lock to finish. On
    // the DPC thread itself the flush is skipped, as it would wait for its own caller.
    if (flush && !os::IsDpcThread()) os::FlushQueuedDpcs();
}

void MccSchedule::AttachAir(Air* air) {
    std::lock_guard lock(mutex_);
    air_ = air;
    if (air_ == nullptr) timer_.Cancel();
}

// Two links on one channel need no switching: channels 36 and 36 give false, while 36, 36 and 149
// give true. Comparing with the first link is enough to find any difference.
bool MccSchedule::ShouldRunLocked() const {
    if (hostHold_ || air_ == nullptr || links_.size() < 2) return false;
    const AirChannel& first = links_.begin()->second.channel;
    for (const auto& [bss, link] : links_) {
        if (!SameChannel(link.channel, first)) return true;
    }
    return false;
}

void MccSchedule::ArmLocked(int64_t at) {
    if (air_ == nullptr) return;
    timerUsed_ = true;
    // A time already past is raised to now. Period 0 makes the timer fire once, so Step has to arm
    // it again for each further stay.
    timer_.Set(std::max<int64_t>(at, os::Clock::SystemTime()), 0);
}

void MccSchedule::SetLinks(std::map<uint8_t, MccLink> links) {
    std::lock_guard lock(mutex_);
    if (links == links_) return;
    // Worked out before the new map is moved into links_. A lost link needs a Step even if the
    // schedule keeps running or stays stopped, because the radio may sit on its channel or the
    // host may still hold it absent.
    bool gone = current_.has_value() && links.count(*current_) == 0;
    for (const auto& [bss, absent] : absent_) gone = gone || (absent && links.count(bss) == 0);
    links_ = std::move(links);
    // The switch is left to the timer because the caller holds the firmware's lock, and airMutex_
    // must be taken before that one. Other changes, such as a third link while running, are picked
    // up at the end of the current stay.
    if (ShouldRunLocked() != running_.load() || gone) ArmLocked(os::Clock::SystemTime());
}

void MccSchedule::SetHostHold(bool held) {
    std::lock_guard lock(mutex_);
    if (held == hostHold_) return;
    hostHold_ = held;
    if (ShouldRunLocked() != running_.load()) ArmLocked(os::Clock::SystemTime());
}

void MccSchedule::TakeText(const std::string& line) {
    static const std::pair<const char*, MccRole> kNames[] = {
        {"MccStaQuotaTimeInUs ", MccRole::Station},
        {"MccP2pGoQuotaTimeInUs ", MccRole::GroupOwner},
        {"MccP2pGcQuotaTimeInUs ", MccRole::Client},
    };
    for (const auto& [name, role] : kNames) {
        const std::string prefix = name;
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        char* end = nullptr;
        const unsigned long us = std::strtoul(line.c_str() + prefix.size(), &end, 10);
        // Refuses a line with no digits, a zero stay and anything above 10 s, leaving the earlier
        // value in force. "MccStaQuotaTimeInUs 30000" sets 30 ms, which applies from the next stay
        // of that role.
        if (end == line.c_str() + prefix.size() || us == 0 || us > 10'000'000) return;
        std::lock_guard lock(mutex_);
        stayUs_[role] = static_cast<uint32_t>(us);
        return;
    }
}

void MccSchedule::SetScanning(std::function<bool()> scanning) {
    std::lock_guard lock(mutex_);
    // Step calls this function with the state lock held, so it must not call back into methods
    // here that take that lock.
    scanning_ = std::move(scanning);
}

uint32_t MccSchedule::StayTimeUs(MccRole role) const {
    std::lock_guard lock(mutex_);
    const auto it = stayUs_.find(role);
    return it == stayUs_.end() ? kDefaultStayUs : it->second;
}

bool MccSchedule::OnChannel(const AirChannel& channel) const {
    std::lock_guard lock(mutex_);
    return !running_.load() || SameChannel(channel, currentChannel_);
}

std::vector<MccDwell> MccSchedule::Dwells() const {
    std::lock_guard lock(mutex_);
    return dwells_;
}

void MccSchedule::ClearDwells() {
    std::lock_guard lock(mutex_);
    dwells_.clear();
}

// Empties the links and restores the hold, so the Step armed below stops the schedule, reports
// absent links as present and releases the waiting frames. The event counts and recorded dwells
// carry on.
void MccSchedule::Reset() {
    std::lock_guard lock(mutex_);
    links_.clear();
    hostHold_ = true;
    stayUs_.clear();
    if (running_.load() || current_.has_value()) ArmLocked(os::Clock::SystemTime());
}

std::optional<uint64_t> MccSchedule::FitsStayLocked(const TxFrame& frame, uint64_t freeUs) const {
    if (air_ == nullptr || !air_->Airtime()) return freeUs;
    const uint64_t end = freeUs + DataFrameAirtimeUs(device_.Model().generation, frame.bytes);
    // With a stay from 0 to 50,000 µs, a 2,000 µs frame starting at 49,000 would end at 51,000 and
    // waits. A 60,000 µs frame starting at 0 passes by the second test; without it, that frame
    // would never fit any stay.
    if (end <= static_cast<uint64_t>(stayEndUs_) || freeUs <= static_cast<uint64_t>(stayStartUs_)) {
        return end;
    }
    return std::nullopt;
}

void MccSchedule::Transmit(TxFrame&& frame, uint8_t bssIndex) {
    std::lock_guard air(airMutex_);
    bool wait = false;
    {
        std::lock_guard lock(mutex_);
        const auto link = links_.find(bssIndex);
        // A BSS without a link, such as 0xFF, never waits on this test, and neither does any frame
        // while the schedule is stopped.
        wait = running_.load() && link != links_.end() &&
               (!SameChannel(link->second.channel, currentChannel_) ||
                (air_ != nullptr &&
                 !FitsStayLocked(frame, air_->ChannelFreeUs(currentChannel_)).has_value()));
    }
    auto queued = waiting_.find(bssIndex);
    // A frame that could go now still queues behind older ones of its BSS, otherwise it would
    // overtake them.
    if (wait || (queued != waiting_.end() && !queued->second.empty())) {
        waiting_[bssIndex].push_back(std::move(frame));
        held_.fetch_add(1);
        return;
    }
    // The state lock is already released here, because delivery may take the firmware's lock,
    // which has to come first. airMutex_ is still held, so Step cannot retune before the hand-over
    // ends.
    deliver_(std::move(frame));
}

void MccSchedule::OnTimer(void* context) { static_cast<MccSchedule*>(context)->Step(); }

// Decides everything under the state lock, collecting the reports, frames and channel in locals,
// then acts on them once that lock is released.
void MccSchedule::Step() {
    std::lock_guard air(airMutex_);
    std::vector<std::pair<uint8_t, bool>> reports;
    std::vector<TxFrame> release;
    std::optional<AirChannel> tuneTo;
    Air* medium = nullptr;
    {
        std::lock_guard lock(mutex_);
        medium = air_;
        const int64_t now = os::Clock::SystemTime();
        // A link the host took away while the radio was off its channel is
        // reported back: the radio no longer leaves it, and the host would
        // otherwise keep it absent past its end.
        for (auto it = absent_.begin(); it != absent_.end();) {
            if (links_.count(it->first) != 0) {
                ++it;
                continue;
            }
            // An entry that is false needs no event, since the host already counts that link as
            // present.
            if (it->second) reports.emplace_back(it->first, false);
            it = absent_.erase(it);
        }
        if (!ShouldRunLocked()) {
            // One channel again: every link the radio left is back, and
            // what waited goes out.
            running_.store(false);
            for (auto& [bss, absent] : absent_) {
                if (absent) reports.emplace_back(bss, false);
                absent = false;
            }
            // The radio stays with the links left, unless the host holds
            // a channel of its own.
            if (current_.has_value() && !hostHold_ && !links_.empty()) {
                // Any links left share one channel at this point, so the first one's channel
                // serves them all.
                tuneTo = links_.begin()->second.channel;
            }
            current_.reset();
            for (auto& [bss, frames] : waiting_) {
                for (auto& f : frames) release.push_back(std::move(f));
                frames.clear();
            }
        } else if (scanning_ && scanning_()) {
            // Looks again in 5 ms rather than waiting for a notice that the scan has ended.
            // running_ and the current channel stay as they were.
            ArmLocked(now + kScanRetryTicks);
            return;
        } else {
            running_.store(true);
            // The next link on another channel: at the start the one the
            // radio is on (the channel the host let go).
            std::optional<uint8_t> next;
            if (!current_.has_value() || links_.count(*current_) == 0) {
                const std::optional<AirChannel> tuned = medium->ChannelOf(&device_);
                for (const auto& [bss, link] : links_) {
                    // There is no break, so if several links share the tuned channel the highest
                    // BSS index is chosen.
                    if (tuned.has_value() && SameChannel(link.channel, *tuned)) next = bss;
                }
                if (!next.has_value()) next = links_.begin()->first;
            } else {
                // Goes round the links by BSS index, passing over those on the present channel.
                // With 0 and 1 on channel 36 and 2 on 149, the step from 0 skips 1 and reaches 2,
                // and from 2 it wraps to 0. ShouldRunLocked has ensured two different channels, so
                // the search always finds one.
                auto it = links_.upper_bound(*current_);
                for (size_t i = 0; i < links_.size(); ++i, ++it) {
                    if (it == links_.end()) it = links_.begin();
                    if (!SameChannel(it->second.channel, currentChannel_)) break;
                }
                next = it->first;
            }
            const MccLink& link = links_.at(*next);
            if (current_.has_value() && *current_ != *next && links_.count(*current_) != 0) {
                absent_[*current_] = true;
                reports.emplace_back(*current_, true);
            }
            // False on a link's first stay, so no presence event goes out for a link that was
            // never reported absent.
            if (absent_[*next]) {
                absent_[*next] = false;
                reports.emplace_back(*next, false);
            }
            // Every other link on another channel is away from now on.
            for (const auto& [bss, other] : links_) {
                // The link just left is already marked absent above, so it is not reported twice.
                // If the schedule starts on link 0, this is where link 1 gets its first absence
                // event.
                if (bss == *next || SameChannel(other.channel, link.channel) || absent_[bss]) {
                    continue;
                }
                absent_[bss] = true;
                if (!current_.has_value() || bss != *current_) reports.emplace_back(bss, true);
            }
            current_ = next;
            currentChannel_ = link.channel;
            tuneTo = link.channel;
            dwells_.push_back({NowUs(), *next, link.channel.number});
            const auto stay = stayUs_.find(link.role);
            const int64_t stayUs = stay == stayUs_.end() ? kDefaultStayUs : stay->second;
            // The bounds must be set before the release loop below, because FitsStayLocked
            // measures each waiting frame against them.
            stayStartUs_ = NowUs();
            stayEndUs_ = stayStartUs_ + stayUs;
            // What waited for this channel goes, in order, as far as the
            // stay has room for it.
            uint64_t freeUs = medium->ChannelFreeUs(link.channel);
            // freeUs runs on across all queues of this channel, as the chosen frames are not on
            // the air yet. With the channel free at 10,000, the stay ending at 50,000 and frames
            // of 15,000 µs, two end at 25,000 and 40,000; the third would end at 55,000 and stays
            // queued.
            for (const auto& [bss, other] : links_) {
                if (!SameChannel(other.channel, link.channel)) continue;
                auto w = waiting_.find(bss);
                if (w == waiting_.end()) continue;
                while (!w->second.empty()) {
                    const std::optional<uint64_t> end = FitsStayLocked(w->second.front(), freeUs);
                    if (!end.has_value()) break;
                    freeUs = *end;
                    release.push_back(std::move(w->second.front()));
                    w->second.pop_front();
                }
            }
            // Microseconds to 100 ns ticks: the default 50,000 µs becomes 500,000 ticks.
            ArmLocked(now + stayUs * 10);
        }
    }
    // Tuning comes before the frames are delivered, or they would go out on the old channel.
    if (tuneTo.has_value() && medium != nullptr) medium->Tune(&device_, *tuneTo);
    for (const auto& [bss, absent] : reports) {
        uint8_t count;
        {
            std::lock_guard lock(mutex_);
            // One count per BSS covers both absence and presence events and wraps from 255 to 0.
            // The lock is dropped before report_, since ReportAbsence takes the firmware's lock.
            count = ++counts_[bss];
        }
        reports_.fetch_add(1);
        report_(bss, absent, count);
    }
    if (release.empty()) return;
    for (auto& f : release) deliver_(std::move(f));
    // Their transmit-done reports go as at the end of an engine pass.
    device_.EndTxPassOutside();
}

}  // namespace sim::fw

// ---------------------------------------------------------------- firmware

namespace sim::fw {
namespace {

constexpr uint8_t kLegacyAbsence = 0x11;
constexpr uint8_t kUniAbsence = 0x0A;
constexpr size_t kTxdBytes = 32;

}  // namespace

void Firmware::DeliverData(TxFrame&& frame) {
    // A unique_lock because CallSink is handed the lock object itself. Without a sink, frames
    // collect in dataFrames_.
    std::unique_lock lock(mutex_);
    if (!dataSink_) {
        dataFrames_.push_back(std::move(frame));
        return;
    }
    CallSink(lock, dataSink_, std::move(frame));
}

// Follows the descriptor's station index to its station record and reads the BSS there. A short
// frame, an unknown station or a record without a BSS gives 0xFF.
uint8_t Firmware::DataFrameBssLocked(std::span<const uint8_t> bytes) const {
    if (bytes.size() < kTxdBytes) return 0xFF;
    const DecodedTxd txd = DecodeTxd(generation_, bytes.first(kTxdBytes));
    const FwTables& t = ram_.Tables();
    const auto rec = t.staRecs.find(static_cast<uint8_t>(txd.wlanIndex));
    if (rec == t.staRecs.end()) return 0xFF;
    const auto bss = rec->second.values.find("bss");
    // The range check comes before the cast, which would otherwise turn 0x100 into BSS 0.
    return bss == rec->second.values.end() || bss->second > 0xFE ? 0xFF
                                                                  : static_cast<uint8_t>(bss->second);
}

// For BSS 1 going absent with count 3, the legacy body is 1, 1, 3, 0. The unified form puts the
// BSS in the common part and 1, 3, 0, 0 in the TLV.
void Firmware::ReportAbsence(uint8_t bssIndex, bool absent, uint8_t count) {
    Answer a;
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniAbsence;
        a.common = {bssIndex, 0, 0, 0};
        const uint8_t body[4] = {static_cast<uint8_t>(absent ? 1 : 0), count, 0, 0};
        AppendTlv(a.body, 0, body);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyAbsence;
        a.body = {bssIndex, static_cast<uint8_t>(absent ? 1 : 0), count, 0};
    }
    std::vector<uint8_t> packet;
    {
        std::lock_guard lock(mutex_);
        // The event is dropped if the firmware is stalled or not running, though Step has already
        // advanced the count.
        if (stalled_ || ModeLocked() != Mode::Running) return;
        packet = Frame(a);
    }
    device_.InjectRx(kEventRing, packet);
}

void Firmware::TakeMccLocked(const Command& c, bool answered) {
    const std::vector<std::string>& texts = ram_.Startup().TextSettings();
    // The index persists between commands, so each text line is taken once, in order, and a later
    // valid line for a role replaces the earlier one.
    for (; mccTextsSeen_ < texts.size(); ++mccTextsSeen_) mcc_.TakeText(texts[mccTextsSeen_]);
    const std::optional<CommandFields> f = DecodeCommandFields(c);
    if (!f.has_value()) return;
    // Only an answered request sets the hold, while a release lifts it whether answered or not.
    if (f->kind == "channel request" && answered) mcc_.SetHostHold(true);
    if (f->kind == "channel release") mcc_.SetHostHold(false);
}

}  // namespace sim::fw

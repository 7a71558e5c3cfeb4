// The firmware while the host sleeps: it keeps the host's wake-on-WLAN set-up
// (sim/firmware/wow), and between the host's suspend and resume
// notifications it takes every frame the radio hears. An ARP request for the
// offloaded address is answered on the air under the link's keys; a magic
// packet or a frame a bitmap pattern matches wakes the host: the wake-reason
// event goes up at once and the frame itself, marked as the wake packet in
// its receive descriptor, right after the resume. Without wake on WLAN
// switched on, a chip set up so loses its power at the suspend: the RAM code
// is gone.
#include <algorithm>

#include "os/kernel/clock.h"
#include "sim/device/link_keys.h"
#include "sim/firmware/firmware.h"

namespace sim::fw {

namespace {

constexpr uint8_t kLegacyHifControl = 0xF6;
constexpr uint16_t kUniHifControl = 0x07;
constexpr uint8_t kLegacyWakeReason = 0x62;
constexpr uint8_t kUniWakeReason = 0x11;
constexpr uint8_t kCodeMagic = 1;
constexpr uint8_t kCodePattern = 0;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint32_t kDataRing = 2;

// The suspend byte of a host-interface control command: 1 suspend, 0
// resume; none for another command.
std::optional<bool> HifSuspend(const Command& c) {
    if (c.framing == Framing::Legacy && c.id == kLegacyHifControl && c.payload.size() >= 4) {
        return c.payload[3] != 0;
    }
    if (c.framing == Framing::Unified && c.id == kUniHifControl && c.payload.size() >= 9) {
        return c.payload[8] != 0;
    }
    return std::nullopt;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The Ethernet image (destination, source, type, payload) of a data frame
// from the access point, its security header skipped; empty for anything
// else.
std::vector<uint8_t> ToEthernet(const std::vector<uint8_t>& mpdu) {
    if (mpdu.size() < 24) return {};
    const uint8_t fc0 = mpdu[0];
    const uint8_t fc1 = mpdu[1];
    if (((fc0 >> 2) & 3) != 2 || (fc1 & 0x03) != 0x02) return {};  // data, from the DS only
    size_t at = 24 + ((fc0 & 0x80) != 0 ? 2 : 0);
    if ((fc1 & 0x40) != 0) at += 8;
    static const uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
    if (mpdu.size() < at + 8 || !std::equal(kSnap, kSnap + 6, mpdu.begin() + at)) return {};
    std::vector<uint8_t> e;
    e.insert(e.end(), mpdu.begin() + 4, mpdu.begin() + 10);   // destination
    e.insert(e.end(), mpdu.begin() + 16, mpdu.begin() + 22);  // source
    e.insert(e.end(), mpdu.begin() + at + 6, mpdu.end());     // type and payload
    return e;
}

}  // namespace

WowConfig Firmware::WowSetUp() const {
    std::lock_guard lock(mutex_);
    return wow_.Config();
}

std::vector<Command> Firmware::WowCommands() const {
    std::lock_guard lock(mutex_);
    return wow_.Log();
}

void Firmware::ClearWowCommands() {
    std::lock_guard lock(mutex_);
    wow_.ClearLog();
}

void Firmware::TakeWowLocked(const Command& c) {
    wow_.OnCommand(c);
    const std::optional<bool> suspend = HifSuspend(c);
    if (!suspend.has_value()) return;
    if (*suspend) {
        ++suspends_;
        if (wow_.Config().enabled) {
            asleep_.store(true);
        } else if (loseWithoutWow_.load()) {
            // Nothing to watch for: the chip loses its power once the
            // suspend is acknowledged.
            powerLossPending_.store(true);
        }
        return;
    }
    asleep_.store(false);
    if (!wakeBuffers_.empty()) wakeDeliveryPending_.store(true);
}

void Firmware::AfterAnswerLocked() {
    if (powerLossPending_.exchange(false)) {
        ++powerLosses_;
        ResetLocked(false);
    }
}

void Firmware::AfterAnswer() {
    if (powerLossPending_.load()) {
        std::lock_guard lock(mutex_);
        AfterAnswerLocked();
    }
    if (wakeDeliveryPending_.exchange(false)) {
        std::vector<std::vector<uint8_t>> buffers;
        {
            std::lock_guard lock(mutex_);
            buffers.swap(wakeBuffers_);
        }
        for (const auto& b : buffers) device_.InjectRx(kDataRing, b);
    }
}

bool Firmware::OnHeardAsleep(const AirFrame& frame) {
    const MacAddress own = device_.Radio().OwnAddress();
    const std::vector<uint8_t>& m = frame.mpdu;
    if (m.size() < 24 || ((m[0] >> 2) & 3) != 2) return true;
    const std::span<const uint8_t> a1(m.data() + 4, 6);
    if (!Equal(a1, own) && (a1[0] & 1) == 0) return true;
    const std::optional<AirFrame> heard =
        ApplyReceiveKeys(device_.LinkKeys(), device_.Radio(), frame);
    if (!heard.has_value()) return true;
    const std::vector<uint8_t> ethernet = ToEthernet(heard->mpdu);
    if (ethernet.size() < 14) return true;
    WowConfig config;
    Air* air = nullptr;
    {
        std::lock_guard lock(mutex_);
        config = wow_.Config();
        air = air_;
    }
    const uint16_t type = static_cast<uint16_t>((ethernet[12] << 8) | ethernet[13]);
    if (type == kEtherTypeArp && config.arpIpv4.has_value()) {
        AnswerArp(air, *heard, ethernet, *config.arpIpv4);
        return true;
    }
    const std::optional<WakeMatch> match = [&] {
        std::lock_guard lock(mutex_);
        return wow_.Match(ethernet, own);
    }();
    if (!match.has_value()) return true;
    std::vector<std::vector<uint8_t>> buffers = device_.Radio().BuildAll(*heard);
    for (auto& b : buffers) MarkWakePacket(&b, *match);
    {
        std::lock_guard lock(mutex_);
        if (!wakeBuffers_.empty()) return true;  // one wake at a time
        wakeBuffers_ = std::move(buffers);
        ++wakes_;
    }
    const uint8_t code = match->kind == WakeKind::Magic ? kCodeMagic : kCodePattern;
    Answer a;
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniWakeReason;
        const uint8_t value[4] = {code, 0, 0, 0};
        AppendTlv(a.body, 0, value);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyWakeReason;
        a.body = {code, 0, 0, 0};
    }
    Send(a);
    return true;
}

void Firmware::MarkWakePacket(std::vector<uint8_t>* buffer, const WakeMatch& match) const {
    auto orWord = [buffer](size_t at, uint32_t bits) {
        if (buffer->size() < at + 4) return;
        for (size_t i = 0; i < 4; ++i) (*buffer)[at + i] |= static_cast<uint8_t>(bits >> (8 * i));
    };
    if (generation_ == Generation::Newer) {
        // Word 7: bit 23 magic packet, bit 24 a pattern with its index in 25-28.
        orWord(28, match.kind == WakeKind::Magic
                       ? 1u << 23
                       : (1u << 24) | (static_cast<uint32_t>(match.patternIndex & 0xF) << 25));
    } else {
        // Word 4: bit 13 magic packet, bit 14 a pattern with its index in 15-18.
        orWord(16, match.kind == WakeKind::Magic
                       ? 1u << 13
                       : (1u << 14) | (static_cast<uint32_t>(match.patternIndex & 0xF) << 15));
    }
}

void Firmware::AnswerArp(Air* air, const AirFrame& heard, const std::vector<uint8_t>& ethernet,
                         const std::array<uint8_t, 4>& host) {
    // ARP over Ethernet: hardware 1, protocol IPv4, op at 6, sender
    // hardware and protocol address at 8 and 14, target ones at 18 and 24.
    const std::span<const uint8_t> arp(ethernet.data() + 14, ethernet.size() - 14);
    if (arp.size() < 28 || arp[6] != 0 || arp[7] != 1) return;
    if (!Equal(arp.subspan(24, 4), host)) return;
    if (air == nullptr) return;
    const std::optional<AirChannel> channel = air->ChannelOf(&device_);
    if (!channel.has_value()) return;
    const MacAddress own = device_.Radio().OwnAddress();
    const std::vector<uint8_t>& in = heard.mpdu;
    const MacAddress bssid{in[10], in[11], in[12], in[13], in[14], in[15]};
    const std::optional<uint8_t> wlan = device_.Radio().WlanIndexOf(bssid);
    if (!wlan.has_value()) return;
    std::vector<uint8_t> mpdu = {0x08, 0x41, 0, 0};  // data, to the DS, protected
    mpdu.insert(mpdu.end(), bssid.begin(), bssid.end());
    mpdu.insert(mpdu.end(), own.begin(), own.end());
    mpdu.insert(mpdu.end(), arp.begin() + 8, arp.begin() + 14);  // the asker
    const uint16_t seq = static_cast<uint16_t>((arpAnswers_.load() + 1) << 4);
    mpdu.push_back(static_cast<uint8_t>(seq));
    mpdu.push_back(static_cast<uint8_t>(seq >> 8));
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06};
    mpdu.insert(mpdu.end(), snap, snap + 8);
    const uint8_t head[8] = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    mpdu.insert(mpdu.end(), head, head + 8);
    mpdu.insert(mpdu.end(), own.begin(), own.end());
    mpdu.insert(mpdu.end(), host.begin(), host.end());
    mpdu.insert(mpdu.end(), arp.begin() + 8, arp.begin() + 18);  // the asker's addresses
    std::optional<std::vector<uint8_t>> sealed = device_.LinkKeys().Protect(*wlan, mpdu);
    if (!sealed.has_value()) return;
    AirFrame f;
    f.channel = *channel;
    f.rate = heard.rate;
    f.mpdu = std::move(*sealed);
    air->Send(std::move(f), static_cast<const AirListener*>(&device_));
    arpAnswers_.fetch_add(1);
}

}  // namespace sim::fw

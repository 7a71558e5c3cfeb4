// The firmware while the host sleeps: it keeps the host's wake-on-WLAN set-up
// (sim/firmware/wow), and between the host's suspend and resume
// notifications it takes every frame the radio hears. An ARP request for the
// offloaded address is answered on the air under the link's keys; a magic
// packet or a frame a bitmap pattern matches wakes the host: the wake-reason
// event goes up at once and the frame itself, marked as the wake packet in
// its receive descriptor, right after the resume. The access point's group
// rekey is answered with the offloaded KCK, KEK and replay counter: the new
// group key goes into the chip's key table, the host is not woken. Only the
// link's access point is heard, and on a protected link only frames that
// decrypt under the link's keys. Without wake on WLAN switched on, a chip
// set up so loses its power at the suspend: the RAM code is gone.
#include <algorithm>

#include "os/crypto/eapol_key.h"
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
constexpr uint8_t kCodeGroupKeyRenewed = 10;  // no wake: the u16 after it is the key index
constexpr uint8_t kCodeApLost = 13;
// The older generation's single-purpose wake: the access point is lost.
constexpr uint8_t kLegacyWakeApLost = 0x71;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kIcmpv6 = 58;
constexpr uint8_t kNeighbourSolicitation = 135;
constexpr uint8_t kNeighbourAdvertisement = 136;

// The ICMPv6 checksum over the pseudo-header (source, destination, length,
// next header) and the message, its checksum field zero.
uint16_t Icmpv6Checksum(std::span<const uint8_t> source, std::span<const uint8_t> destination,
                        std::span<const uint8_t> message) {
    uint32_t sum = 0;
    auto add = [&sum](std::span<const uint8_t> b) {
        for (size_t i = 0; i < b.size(); i += 2) {
            sum += static_cast<uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
        }
    };
    add(source);
    add(destination);
    const uint32_t length = static_cast<uint32_t>(message.size());
    const uint8_t tail[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length),
                             0, 0, 0, kIcmpv6};
    add(tail);
    add(message);
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}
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
    nlo_.OnCommand(c);
    const std::optional<bool> suspend = HifSuspend(c);
    if (!suspend.has_value()) return;
    if (*suspend) {
        ++suspends_;
        apLostWake_.store(false);
        if (wow_.Config().enabled) {
            asleep_.store(true);
            StartNloSweepLocked();
        } else if (loseWithoutWow_.load()) {
            // Nothing to watch for: the chip loses its power once the
            // suspend is acknowledged.
            powerLossPending_.store(true);
        }
        return;
    }
    asleep_.store(false);
    StopNloSweepLocked(true);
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
    // Only the link's own access point is listened to, and on a protected
    // link only frames that decrypt under its keys: a frame in the clear
    // (from another BSS, or claiming to be the access point) is dropped as
    // the awake chip would drop it.
    const MacAddress transmitter{m[10], m[11], m[12], m[13], m[14], m[15]};
    const std::optional<uint8_t> wlan = device_.Radio().WlanIndexOf(transmitter);
    if (!wlan.has_value()) return true;
    RxCipherOutcome outcome = RxCipherOutcome::Decrypted;
    const std::optional<AirFrame> heard =
        ApplyReceiveKeys(device_.LinkKeys(), device_.Radio(), frame, &outcome);
    if (!heard.has_value()) return true;
    const bool wasProtected = (m[1] & 0x40) != 0;
    if (device_.LinkKeys().HasPairwise(*wlan) &&
        (!wasProtected || outcome != RxCipherOutcome::Decrypted)) {
        return true;
    }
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
    if (type == kEtherTypeIpv6 && config.nsIpv6.has_value() &&
        AnswerNeighbourSolicitation(air, *heard, ethernet, *config.nsIpv6)) {
        return true;
    }
    if (type == kEtherTypeEapol && config.rekey.has_value()) {
        AnswerGroupRekey(air, *heard, std::span(ethernet).subspan(14), *config.rekey);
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
    const uint8_t value[4] = {code, 0, 0, 0};
    SendWakeReason(value);
    return true;
}

void Firmware::MarkWakePacket(std::vector<uint8_t>* buffer, const WakeMatch& match) const {
    auto orWord = [buffer](size_t at, uint32_t bits) {
        if (buffer->size() < at + 4) return;
        for (size_t i = 0; i < 4; ++i) (*buffer)[at + i] |= static_cast<uint8_t>(bits >> (8 * i));
    };
    const uint32_t index = static_cast<uint32_t>(match.patternIndex & 0xF);
    if (generation_ == Generation::Newer) {
        // Word 7: bit 23 magic packet, bit 24 a pattern with its index in
        // 25-28; word 6: bit 4 the IPv4 SYN filter, bit 5 the IPv6 one.
        switch (match.kind) {
            case WakeKind::Magic: orWord(28, 1u << 23); break;
            case WakeKind::Pattern: orWord(28, (1u << 24) | (index << 25)); break;
            case WakeKind::Ipv4Syn: orWord(24, 1u << 4); break;
            case WakeKind::Ipv6Syn: orWord(24, 1u << 5); break;
        }
    } else {
        // Word 4: bit 13 magic packet, bit 14 a pattern with its index in
        // 15-18, bit 21 the IPv4 SYN filter, bit 22 the IPv6 one.
        switch (match.kind) {
            case WakeKind::Magic: orWord(16, 1u << 13); break;
            case WakeKind::Pattern: orWord(16, (1u << 14) | (index << 15)); break;
            case WakeKind::Ipv4Syn: orWord(16, 1u << 21); break;
            case WakeKind::Ipv6Syn: orWord(16, 1u << 22); break;
        }
    }
}

void Firmware::AnswerArp(Air* air, const AirFrame& heard, const std::vector<uint8_t>& ethernet,
                         const std::array<uint8_t, 4>& host) {
    // ARP over Ethernet: hardware 1, protocol IPv4, op at 6, sender
    // hardware and protocol address at 8 and 14, target ones at 18 and 24.
    const std::span<const uint8_t> arp(ethernet.data() + 14, ethernet.size() - 14);
    if (arp.size() < 28 || arp[6] != 0 || arp[7] != 1) return;
    if (!Equal(arp.subspan(24, 4), host)) return;
    const MacAddress own = device_.Radio().OwnAddress();
    std::vector<uint8_t> reply = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    reply.insert(reply.end(), own.begin(), own.end());
    reply.insert(reply.end(), host.begin(), host.end());
    reply.insert(reply.end(), arp.begin() + 8, arp.begin() + 18);  // the asker's addresses
    const std::span<const uint8_t> asker = arp.subspan(8, 6);
    if (!SendToAccessPoint(air, heard, {asker[0], asker[1], asker[2], asker[3], asker[4], asker[5]},
                           kEtherTypeArp, reply)) {
        return;
    }
    arpAnswers_.fetch_add(1);
}

bool Firmware::SendToAccessPoint(Air* air, const AirFrame& heard, const MacAddress& destination,
                                 uint16_t etherType, std::span<const uint8_t> body) {
    if (air == nullptr || heard.mpdu.size() < 24) return false;
    const std::optional<AirChannel> channel = air->ChannelOf(&device_);
    if (!channel.has_value()) return false;
    const MacAddress own = device_.Radio().OwnAddress();
    const std::vector<uint8_t>& in = heard.mpdu;
    const MacAddress bssid{in[10], in[11], in[12], in[13], in[14], in[15]};
    const std::optional<uint8_t> wlan = device_.Radio().WlanIndexOf(bssid);
    if (!wlan.has_value()) return false;
    std::vector<uint8_t> mpdu = {0x08, 0x41, 0, 0};  // data, to the DS, protected
    mpdu.insert(mpdu.end(), bssid.begin(), bssid.end());
    mpdu.insert(mpdu.end(), own.begin(), own.end());
    mpdu.insert(mpdu.end(), destination.begin(), destination.end());
    const uint16_t seq = static_cast<uint16_t>(sentAsleep_.fetch_add(1) << 4);
    mpdu.push_back(static_cast<uint8_t>(seq));
    mpdu.push_back(static_cast<uint8_t>(seq >> 8));
    const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(etherType >> 8),
                             static_cast<uint8_t>(etherType)};
    mpdu.insert(mpdu.end(), snap, snap + 8);
    mpdu.insert(mpdu.end(), body.begin(), body.end());
    std::optional<std::vector<uint8_t>> sealed = device_.LinkKeys().Protect(*wlan, mpdu);
    if (!sealed.has_value()) return false;
    AirFrame f;
    f.channel = *channel;
    f.rate = heard.rate;
    f.mpdu = std::move(*sealed);
    air->Send(std::move(f), static_cast<const AirListener*>(&device_));
    return true;
}

void Firmware::AnswerGroupRekey(Air* air, const AirFrame& heard, std::span<const uint8_t> eapol,
                                const WowRekey& rekey) {
    using namespace os::crypto;
    // The frame as its EAPOL header sizes it; whatever follows is padding.
    if (eapol.size() < kEapolHeaderBytes) return;
    const size_t whole = kEapolHeaderBytes + ((eapol[2] << 8) | eapol[3]);
    if (whole > eapol.size()) return;
    eapol = eapol.first(whole);
    const std::optional<EapolKeyFrame> f = ParseEapolKey(eapol);
    auto refuse = [this] { rekeysRefused_.fetch_add(1); };
    if (!f.has_value()) return refuse();
    // Only the group-key handshake's first message: a request for an
    // answer, signed, secure, its key data wrapped; no pairwise key.
    const uint16_t info = f->keyInfo;
    constexpr uint16_t kNeeded = kKeyInfoAck | kKeyInfoMic | kKeyInfoSecure | kKeyInfoEncryptedData;
    if ((info & kNeeded) != kNeeded ||
        (info & (kKeyInfoPairwise | kKeyInfoInstall | kKeyInfoRequest | kKeyInfoError)) != 0) {
        return refuse();
    }
    const uint16_t version = info & kKeyInfoVersionMask;
    Akm akm = Akm::Psk;
    if (version == KeyDescriptorVersion(Akm::PskSha256)) {
        akm = Akm::PskSha256;
    } else if (version != KeyDescriptorVersion(Akm::Psk)) {
        return refuse();
    }
    uint64_t held = 0;
    for (uint8_t b : rekey.replayCounter) held = (held << 8) | b;
    if (f->replayCounter <= held) return refuse();  // a replay
    if (!VerifyEapolKey(akm, rekey.kck, eapol)) return refuse();
    const std::optional<SecretBytes> plain = UnwrapKeyData(rekey.kek, f->keyData);
    if (!plain.has_value()) return refuse();
    const auto kde = FindKde(plain->View(), kKdeGtk);
    if (!kde.has_value()) return refuse();
    const std::optional<GroupKey> gtk = ReadGtkKde(*kde);
    if (!gtk.has_value()) return refuse();
    const LinkCipher cipher = gtk->key.size() == 32 ? LinkCipher::Gcmp256 : LinkCipher::Ccmp128;
    if (!device_.LinkKeys().SetGroup(gtk->keyId, cipher, gtk->key.View())) return refuse();
    {
        std::lock_guard lock(mutex_);
        wow_.AdvanceReplayCounter(f->replayCounter);
    }
    // Message 2: the counter echoed, signed with the KCK, no key data.
    EapolKeyFrame answer;
    answer.keyInfo = static_cast<uint16_t>(version | kKeyInfoMic | kKeyInfoSecure);
    answer.replayCounter = f->replayCounter;
    std::vector<uint8_t> bytes = BuildEapolKey(answer);
    if (!SignEapolKey(akm, rekey.kck, bytes)) return refuse();
    const std::vector<uint8_t>& in = heard.mpdu;
    const MacAddress bssid{in[10], in[11], in[12], in[13], in[14], in[15]};
    if (!SendToAccessPoint(air, heard, bssid, kEtherTypeEapol, bytes)) return refuse();
    lastRekeyId_.store(gtk->keyId);
    groupRekeys_.fetch_add(1);
    // The host learns of the new key index when it resumes.
    const uint8_t report[4] = {kCodeGroupKeyRenewed, 0, gtk->keyId, 0};
    SendWakeReason(report);
}

void Firmware::SendWakeReason(std::span<const uint8_t, 4> value) {
    Answer a;
    if (generation_ == Generation::Newer) {
        a.form = Answer::Form::Unified;
        a.id = kUniWakeReason;
        AppendTlv(a.body, 0, value);
    } else {
        a.form = Answer::Form::Legacy;
        a.id = kLegacyWakeReason;
        a.body.assign(value.begin(), value.end());
    }
    Send(a);
}

void Firmware::WakeForLostAccessPoint() {
    wakes_.fetch_add(1);
    apLostWakes_.fetch_add(1);
    if (generation_ == Generation::Newer) {
        const uint8_t value[4] = {kCodeApLost, 0, 0, 0};
        SendWakeReason(value);
        return;
    }
    Answer a;
    a.form = Answer::Form::Legacy;
    a.id = kLegacyWakeApLost;
    Send(a);
}

bool Firmware::AnswerNeighbourSolicitation(Air* air, const AirFrame& heard,
                                           const std::vector<uint8_t>& ethernet,
                                           const std::array<uint8_t, 16>& target) {
    // IPv6 header (40 bytes: next header at 6, hop limit at 7, source at 8,
    // destination at 24), then the solicitation: type, code, checksum, four
    // reserved bytes, the target address.
    const std::span<const uint8_t> ip = std::span(ethernet).subspan(14);
    if (ip.size() < 40 + 24 || (ip[0] >> 4) != 6 || ip[6] != kIcmpv6 || ip[7] != 255) return false;
    const std::span<const uint8_t> icmp = ip.subspan(40);
    if (icmp[0] != kNeighbourSolicitation || icmp[1] != 0) return false;
    if (!Equal(icmp.subspan(8, 16), target)) return false;
    const MacAddress own = device_.Radio().OwnAddress();
    const std::span<const uint8_t> asker = ip.subspan(8, 16);
    const bool unspecified = std::all_of(asker.begin(), asker.end(), [](uint8_t b) { return b == 0; });
    // An answer to an address-less asker goes to all nodes, unsolicited.
    static const uint8_t kAllNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::span<const uint8_t> to = unspecified ? std::span<const uint8_t>(kAllNodes) : asker;
    std::vector<uint8_t> advert = {kNeighbourAdvertisement, 0, 0, 0,
                                   static_cast<uint8_t>(unspecified ? 0x20 : 0x60), 0, 0, 0};
    advert.insert(advert.end(), target.begin(), target.end());
    advert.insert(advert.end(), {2, 1});  // the target's link-layer address
    advert.insert(advert.end(), own.begin(), own.end());
    const uint16_t checksum = Icmpv6Checksum(target, to, advert);
    advert[2] = static_cast<uint8_t>(checksum >> 8);
    advert[3] = static_cast<uint8_t>(checksum);
    std::vector<uint8_t> packet = {0x60, 0, 0, 0, 0, static_cast<uint8_t>(advert.size()), kIcmpv6,
                                   255};
    packet.insert(packet.end(), target.begin(), target.end());
    packet.insert(packet.end(), to.begin(), to.end());
    packet.insert(packet.end(), advert.begin(), advert.end());
    MacAddress destination{};
    std::copy_n(ethernet.begin() + 6, 6, destination.begin());  // the asker's link address
    if (unspecified) destination = {0x33, 0x33, 0, 0, 0, 1};
    if (!SendToAccessPoint(air, heard, destination, kEtherTypeIpv6, packet)) return false;
    nsAnswers_.fetch_add(1);
    return true;
}

}  // namespace sim::fw

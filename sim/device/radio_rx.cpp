#include "sim/device/radio_rx.h"

#include <algorithm>
#include <cstring>

#include "sim/crypto/frame_crypto.h"
#include "sim/device/device.h"

namespace sim {

namespace {

// Descriptor words and groups as each generation lays them out.
struct Layout {
    uint32_t base;
    uint32_t flagShift;  // word 1: groups 1..5
    uint32_t g1, g2, g3, g4, g5;
    uint32_t hdrOffsetShift;  // word 2, 2-byte units
    uint32_t tidWord, tidShift;
};
constexpr Layout kOlder{24, 11, 16, 8, 8, 16, 72, 14, 2, 16};
constexpr Layout kNewer{32, 16, 16, 16, 16, 16, 96, 13, 4, 3};

constexpr uint32_t kPacketTypeFrame = 2;

// The security engine's error bits, MIC failure, ICV failure and key miss in
// this order: word 1 bits 24-26 on the older generation (beside the FCS bit
// 27), word 3 bits 25-27 on the newer (beside its FCS bit 24).
constexpr uint32_t kOlderErrorShift = 24;
constexpr uint32_t kNewerErrorShift = 25;
constexpr uint32_t kErrorMic = 0x1;
constexpr uint32_t kErrorKeyMiss = 0x4;
// The header-translated bit of word 2.
constexpr uint32_t kOlderTranslatedBit = 13;
constexpr uint32_t kNewerTranslatedBit = 7;

// Where the security header of a protected frame starts: behind the whole
// MAC header (four addresses, QoS and HT control counted).
size_t SecurityHeaderAt(const std::vector<uint8_t>& mpdu, bool qos) {
    const auto length = MacHeaderLength(mpdu);
    return length.has_value() ? *length : 24 + (qos ? 2 : 0);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}
void Or32(std::vector<uint8_t>& b, size_t at, uint32_t v) { Put32(b, at, Get32(b, at) | v); }

MacAddress AddressAt(const std::vector<uint8_t>& mpdu, size_t at) {
    MacAddress a{};
    if (mpdu.size() >= at + 6) std::memcpy(a.data(), mpdu.data() + at, 6);
    return a;
}

// The rate codes of the legacy rates: CCK by its long-preamble code, OFDM
// by the SIGNAL field's rate bits.
uint32_t LegacyRateCode(const AirRate& rate) {
    if (rate.mode == AirRateMode::Cck) {
        switch (rate.legacyKbps) {
            case 2000: return 1;
            case 5500: return 2;
            case 11000: return 3;
            default: return 0;
        }
    }
    switch (rate.legacyKbps) {
        case 9000: return 0xF;
        case 12000: return 0xA;
        case 18000: return 0xE;
        case 24000: return 0x9;
        case 36000: return 0xD;
        case 48000: return 0x8;
        case 54000: return 0xC;
        default: return 0xB;  // 6 Mbit/s
    }
}

uint32_t RateWord(const AirRate& rate, Generation g) {
    const uint32_t nssShift = 7;
    uint32_t code = rate.mcs;
    if (rate.mode == AirRateMode::Cck || rate.mode == AirRateMode::Ofdm) code = LegacyRateCode(rate);
    const uint32_t nss = rate.nss > 0 ? rate.nss - 1u : 0u;
    const uint32_t mask = g == Generation::Older ? 0x7u : 0xFu;
    return (code & 0x7F) | ((nss & mask) << nssShift);
}

// Receive vector word 0: PHY mode in bits 4-7, then the guard interval and
// bandwidth codes where each generation keeps them.
uint32_t ReceiveVectorWord0(const AirRate& rate, Generation g) {
    uint32_t mode = 0;
    switch (rate.mode) {
        case AirRateMode::Cck: mode = 0; break;
        case AirRateMode::Ofdm: mode = 1; break;
        case AirRateMode::Ht: mode = 2; break;    // mixed format
        case AirRateMode::Vht: mode = 4; break;
        case AirRateMode::He: mode = 8; break;    // single user
        case AirRateMode::Eht: mode = 13; break;
    }
    const bool he = rate.mode == AirRateMode::He || rate.mode == AirRateMode::Eht;
    // HE: 0 is 0.8 us, 1 is 1.6 us; before HE: 1 is the short guard interval.
    const uint32_t gi = he ? (rate.shortGi ? 0u : 1u) : (rate.shortGi ? 1u : 0u);
    uint32_t bandwidth = 0;
    switch (rate.bandwidthMhz) {
        case 40: bandwidth = 1; break;
        case 80: bandwidth = 2; break;
        case 160: bandwidth = 3; break;
        case 320: bandwidth = 4; break;
        default: bandwidth = 0; break;
    }
    const bool older = g == Generation::Older;
    return (mode << 4) | (gi << (older ? 13 : 16)) | ((bandwidth & 0x7) << (older ? 8 : 11));
}

}  // namespace

void RadioRx::SetAntennas(const Antennas* antennas) {
    std::lock_guard lock(mutex_);
    antennas_ = antennas;
}

void RadioRx::SetOwnAddress(const MacAddress& address) {
    std::lock_guard lock(mutex_);
    own_ = address;
}
MacAddress RadioRx::OwnAddress() const {
    std::lock_guard lock(mutex_);
    return own_;
}
void RadioRx::SetScanAddress(std::optional<MacAddress> address) {
    std::lock_guard lock(mutex_);
    scanAddress_ = address;
}
void RadioRx::SetPeer(const MacAddress& address, uint8_t wlanIndex) {
    std::lock_guard lock(mutex_);
    peers_[address] = wlanIndex;
}
std::optional<uint8_t> RadioRx::WlanIndexOf(const MacAddress& address) const {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(address);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}
void RadioRx::ClearPeers() {
    std::lock_guard lock(mutex_);
    peers_.clear();
}
void RadioRx::SetOwnBss(const std::vector<MacAddress>& bssids) {
    std::lock_guard lock(mutex_);
    ownBss_ = bssids;
}
void RadioRx::SetApAddresses(const std::vector<MacAddress>& bssids) {
    std::lock_guard lock(mutex_);
    apAddresses_ = bssids;
}
void RadioRx::SetPortAddresses(const std::vector<MacAddress>& addresses) {
    std::lock_guard lock(mutex_);
    portAddresses_ = addresses;
}
bool RadioRx::IsPortAddress(const MacAddress& address) const {
    std::lock_guard lock(mutex_);
    return std::find(portAddresses_.begin(), portAddresses_.end(), address) !=
           portAddresses_.end();
}
bool RadioRx::IsApAddress(const MacAddress& address) const {
    std::lock_guard lock(mutex_);
    return std::find(apAddresses_.begin(), apAddresses_.end(), address) != apAddresses_.end();
}
void RadioRx::SetOptions(const RadioRxOptions& options) {
    std::lock_guard lock(mutex_);
    options_ = options;
}
RadioRxOptions RadioRx::Options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

uint8_t RadioRx::ChannelByte(const AirChannel& channel) {
    if (channel.band != AirBand::Band6G) return channel.number;
    return static_cast<uint8_t>(181 + (channel.number - 1) / 4);
}

uint8_t RadioRx::Rcpi(int8_t signalDbm) {
    return static_cast<uint8_t>(std::clamp((signalDbm + 110) * 2, 0, 220));
}

std::vector<uint8_t> RadioRx::Build(const AirFrame& frame, RxCipherOutcome security) const {
    std::lock_guard lock(mutex_);
    return BuildLocked(frame, 0, security);
}

std::vector<std::vector<uint8_t>> RadioRx::BuildAll(const AirFrame& frame,
                                                    RxCipherOutcome security) const {
    std::lock_guard lock(mutex_);
    const std::vector<uint8_t>& mpdu = frame.mpdu;
    const uint16_t fc = mpdu.size() >= 2 ? static_cast<uint16_t>(mpdu[0] | (mpdu[1] << 8)) : 0;
    const bool qos = ((fc >> 2) & 3) == 2 && (fc & 0x80) != 0;
    const bool isProtected = (fc & 0x4000) != 0;
    // A frame the engine could not decrypt is handed up whole: its body is
    // not readable, so neither are its subframes.
    if (isProtected && security != RxCipherOutcome::Decrypted) {
        return {BuildLocked(frame, 0, security)};
    }
    const size_t bodyAt = SecurityHeaderAt(mpdu, qos) + (isProtected ? 8 : 0);
    if (options_.monitor || !qos || mpdu.size() < bodyAt || (mpdu[24] & 0x80) == 0) {
        return {BuildLocked(frame, 0, security)};
    }
    // An A-MSDU: subframes of destination, source, length and body, each
    // but the last padded to four bytes.
    std::vector<std::pair<size_t, size_t>> subframes;
    size_t at = bodyAt;
    while (at + 14 <= mpdu.size()) {
        const size_t length = static_cast<size_t>(mpdu[at + 12] << 8 | mpdu[at + 13]);
        if (at + 14 + length > mpdu.size()) break;
        subframes.emplace_back(at, 14 + length);
        at += (14 + length + 3) & ~size_t{3};
    }
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < subframes.size(); ++i) {
        AirFrame one = frame;
        one.mpdu.assign(mpdu.begin(), mpdu.begin() + static_cast<std::ptrdiff_t>(bodyAt));
        one.mpdu.insert(one.mpdu.end(), {0, 0});
        const auto [from, length] = subframes[i];
        one.mpdu.insert(one.mpdu.end(), mpdu.begin() + static_cast<std::ptrdiff_t>(from),
                        mpdu.begin() + static_cast<std::ptrdiff_t>(from + length));
        const uint8_t part = i == 0 ? 3 : i + 1 == subframes.size() ? 1 : 2;
        std::vector<uint8_t> b = BuildLocked(one, part, security);
        if (!b.empty()) out.push_back(std::move(b));
    }
    return out;
}

std::vector<uint8_t> RadioRx::BuildLocked(const AirFrame& frame, uint8_t amsduPart,
                                          RxCipherOutcome security) const {
    const std::vector<uint8_t>& mpdu = frame.mpdu;
    if (mpdu.size() < 10) return {};
    const Layout& l = generation_ == Generation::Older ? kOlder : kNewer;
    const MacAddress a1 = AddressAt(mpdu, 4);
    const bool group = (a1[0] & 1) != 0;
    const bool broadcast = std::all_of(a1.begin(), a1.end(), [](uint8_t v) { return v == 0xFF; });
    const bool own = a1 == own_ || (scanAddress_.has_value() && a1 == *scanAddress_) ||
                     std::find(apAddresses_.begin(), apAddresses_.end(), a1) != apAddresses_.end() ||
                     std::find(portAddresses_.begin(), portAddresses_.end(), a1) !=
                         portAddresses_.end();
    if (!group && !own && !options_.promiscuous && !options_.monitor) return {};
    const uint16_t fc = static_cast<uint16_t>(mpdu[0] | (mpdu[1] << 8));
    const uint8_t type = (fc >> 2) & 3;
    const bool qos = type == 2 && (fc & 0x80) != 0;
    const bool isProtected = (fc & 0x4000) != 0;
    const uint16_t seqCtl = mpdu.size() >= 24 ? static_cast<uint16_t>(mpdu[22] | (mpdu[23] << 8)) : 0;
    const bool fragment = (fc & 0x0400) != 0 || (seqCtl & 0xF) != 0;

    const size_t securityAt = SecurityHeaderAt(mpdu, qos);
    const bool g1 =
        isProtected && security == RxCipherOutcome::Decrypted && mpdu.size() >= securityAt + 8;
    const bool g4 = options_.extraGroups;
    const bool g5 = options_.extraGroups || options_.monitor;
    uint32_t groupFlags = (g1 ? 0x1u : 0u) | 0x2u | 0x4u | (g4 ? 0x8u : 0u) | (g5 ? 0x10u : 0u);
    const uint32_t groupBytes = (g4 ? l.g4 : 0) + (g1 ? l.g1 : 0) + l.g2 + l.g3 + (g5 ? l.g5 : 0);
    const uint32_t padding = options_.headerPadding & ~1u;
    const size_t headerAt = l.base + groupBytes + padding;
    // A decrypted frame loses its 8-byte security header.
    const size_t mpduBytes = mpdu.size() - (g1 ? 8 : 0);
    const size_t total = headerAt + mpduBytes;
    std::vector<uint8_t> b(total, 0);

    // Base words.
    Put32(b, 0, static_cast<uint32_t>(total & 0xFFFF) | (kPacketTypeFrame << 27));
    const MacAddress a2 = AddressAt(mpdu, 10);
    const auto peer = peers_.find(a2);
    const uint8_t wlanIndex = peer == peers_.end() ? kNoWlanIndex : peer->second;
    const uint32_t keyIndex = g1 ? (mpdu[securityAt + 3] >> 6) & 0x3u : 0u;
    Put32(b, 4, wlanIndex | (groupFlags << l.flagShift) | (keyIndex << 21));
    const bool older = generation_ == Generation::Older;
    // The FCS check: word 1 bit 27 on the older generation, word 3 bit 24
    // on the newer (written below).
    if (frame.badFcs && older) Or32(b, 4, 1u << 27);
    uint32_t errors = 0;
    if (isProtected && security == RxCipherOutcome::MicFailure) errors = kErrorMic;
    if (isProtected && security == RxCipherOutcome::KeyMiss) errors = kErrorKeyMiss;
    if (older) Or32(b, 4, errors << kOlderErrorShift);
    if (amsduPart != 0) Or32(b, 16, amsduPart & 0x3u);
    uint8_t bss = kNotOwnBss;
    const MacAddress a3 = AddressAt(mpdu, 16);
    for (size_t i = 0; i < ownBss_.size() && i < kNotOwnBss; ++i) {
        if (ownBss_[i] == a2 || ownBss_[i] == a3) {
            bss = static_cast<uint8_t>(i);
            break;
        }
    }
    // Bit 30: the frame came on its own, not inside an A-MPDU.
    const uint32_t translated =
        options_.claimHeaderTranslated ? 1u << (older ? kOlderTranslatedBit : kNewerTranslatedBit) : 0u;
    Put32(b, 8, bss | ((padding / 2) << l.hdrOffsetShift) | (fragment ? 1u << 27 : 0u) |
                    (frame.inAmpdu ? 0u : 1u << 30) | translated);
    // Cipher mode of a decrypted frame (CCMP): byte 6 on the older
    // generation, byte 10 on the newer.
    if (g1) b[generation_ == Generation::Older ? 6 : 10] |= 4;
    const uint8_t addressType = own ? 1 : broadcast ? 3 : group ? 2 : 0;
    Put32(b, 12, (static_cast<uint32_t>(ChannelByte(frame.channel)) << 8) |
                     (static_cast<uint32_t>(addressType) << 16) |
                     (options_.nloMatch ? 1u << 19 : 0u) |
                     (frame.badFcs && !older ? 1u << 24 : 0u) |
                     (older ? 0u : errors << kNewerErrorShift));
    if (qos && mpdu.size() >= 26) Or32(b, 4 * l.tidWord, (mpdu[24] & 0x7u) << l.tidShift);

    // Groups in buffer order: 4, 1, 2, 3, 5.
    size_t at = l.base;
    if (g4) at += l.g4;
    if (g1) {
        // The packet number from the CCMP header behind the MAC header.
        const uint8_t* ccmp = mpdu.data() + securityAt;
        const uint32_t low = ccmp[0] | (ccmp[1] << 8) | (static_cast<uint32_t>(ccmp[4]) << 16) |
                             (static_cast<uint32_t>(ccmp[5]) << 24);
        const uint16_t high = static_cast<uint16_t>(ccmp[6] | (ccmp[7] << 8));
        Put32(b, at, low);
        b[at + 4] = static_cast<uint8_t>(high);
        b[at + 5] = static_cast<uint8_t>(high >> 8);
        at += l.g1;
    }
    Put32(b, at, static_cast<uint32_t>(frame.timeUs));
    at += l.g2;
    // Each chain is an antenna and hears with that antenna's offset.
    const auto chainRcpi = [&](uint32_t chain) {
        const int offset = antennas_ != nullptr ? antennas_->Offset(chain) : 0;
        return Rcpi(static_cast<int8_t>(std::clamp(frame.signalDbm + offset, -127, 0)));
    };
    const uint8_t rcpi0 = chainRcpi(0);
    const uint8_t rcpi1 = chainRcpi(1);
    Put32(b, at, RateWord(frame.rate, generation_));
    Put32(b, at + 4, rcpi0 | (static_cast<uint32_t>(rcpi1) << 8));
    at += l.g3;
    if (g5) {
        // The receive vector: PHY mode, guard interval, bandwidth, and the
        // received power of chains 0 and 1 at bytes 24 and 25.
        Put32(b, at, ReceiveVectorWord0(frame.rate, generation_));
        b[at + 24] = rcpi0;
        b[at + 25] = rcpi1;
        at += l.g5;
    }
    at += padding;
    if (g1) {
        std::memcpy(b.data() + at, mpdu.data(), securityAt);
        std::memcpy(b.data() + at + securityAt, mpdu.data() + securityAt + 8,
                    mpdu.size() - securityAt - 8);
    } else {
        std::memcpy(b.data() + at, mpdu.data(), mpdu.size());
    }
    return b;
}

void Device::SetHearHook(std::function<bool(const AirFrame&)> hook) {
    std::unique_lock lock(hearHookMutex_);
    hearHookIdle_.wait(lock, [&] { return hearHookCalls_ == 0; });
    hearHook_ = std::move(hook);
}

namespace {

// Counts what the radio heard from a station it knows: data frames
// addressed to it (broken ones too) and the beacons of a peer's BSS.
void CountHeard(const RadioRx& radio, StationStats& stats, const AirFrame& frame) {
    const std::vector<uint8_t>& m = frame.mpdu;
    if (m.size() < 16) return;
    MacAddress transmitter;
    std::copy(m.begin() + 10, m.begin() + 16, transmitter.begin());
    const std::optional<uint8_t> wlan = radio.WlanIndexOf(transmitter);
    if (!wlan.has_value()) return;
    if (m[0] == 0x80) {
        if (!frame.badFcs) stats.OnBeacon(*wlan, frame.signalDbm);
        return;
    }
    const MacAddress own = radio.OwnAddress();
    if ((m[0] & 0x0C) == 0x08 && std::equal(own.begin(), own.end(), m.begin() + 4)) {
        stats.OnReceive(*wlan, frame.signalDbm, frame.badFcs);
    }
}

}  // namespace

void Device::Hear(const AirFrame& frame) {
    CountHeard(radioRx_, stationStats_, frame);
    std::function<bool(const AirFrame&)> hook;
    {
        std::lock_guard lock(hearHookMutex_);
        hook = hearHook_;
        if (hook) ++hearHookCalls_;
    }
    if (hook) {
        const bool taken = hook(frame);
        {
            std::lock_guard lock(hearHookMutex_);
            --hearHookCalls_;
        }
        hearHookIdle_.notify_all();
        if (taken) return;
    }
    // The security engine sees the frame first: a frame for this radio under
    // an installed key arrives decrypted (or is dropped on a bad MIC); a
    // protected one without its key goes up marked as a key miss.
    RxCipherOutcome security = RxCipherOutcome::Decrypted;
    const std::optional<AirFrame> heard = ApplyReceiveKeys(linkKeys_, radioRx_, frame, &security);
    if (!heard.has_value()) return;
    for (const std::vector<uint8_t>& buffer : radioRx_.BuildAll(*heard, security)) {
        if (!buffer.empty()) InjectRx(kDataRxRing, buffer);
    }
}

}  // namespace sim

/*
 * Keeps the wake-on-WLAN state the host configures and decides whether a received Ethernet frame
 * would wake it. OnCommand sorts commands by framing into Legacy or Unified, and both log what
 * they accept and write the same config_, so matching does not depend on which format set it up.
 * Match then tries the magic packet, the byte patterns and the TCP SYN filters, in that order.
 * Rekey material from either format passes through TakeRekey, which guards the replay counter that
 * AdvanceReplayCounter moves on.
 */
#include "sim/firmware/wow.h"

#include <algorithm>

#include "sim/common/bytes.h"

namespace sim::fw {

namespace {

constexpr uint16_t kLegacyExtended = 0xED;
constexpr uint8_t kLegacyWow = 0x18;
constexpr size_t kLegacyRecord = 176;
constexpr uint16_t kUniSuspend = 0x05;
constexpr uint16_t kUniOffload = 0x06;
constexpr size_t kUniHead = 4;  // BSS index and three reserved bytes

// Returns n bytes from at, or an empty vector with the reader marked bad when the range does not
// fit. Comparing n with the space left, rather than adding at and n, avoids wrap-around.
std::vector<uint8_t> Copy(ByteReader& r, std::span<const uint8_t> all, size_t at, size_t n) {
    if (at > all.size() || n > all.size() - at) {
        r.U8(all.size());  // marks the reader bad
        return {};
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(at),
            all.begin() + static_cast<std::ptrdiff_t>(at + n)};
}

// Returns zeros rather than a partial copy when fewer than N bytes remain at that position.
template <size_t N>
std::array<uint8_t, N> Fixed(std::span<const uint8_t> all, size_t at) {
    std::array<uint8_t, N> out{};
    if (at <= all.size() && N <= all.size() - at) std::copy_n(all.begin() + at, N, out.begin());
    return out;
}

}  // namespace

bool WowModel::OnCommand(const Command& c) {
    if (c.framing == Framing::Legacy) return Legacy(c);
    if (c.framing == Framing::Unified) return Unified(c);
    return false;
}

bool WowModel::Legacy(const Command& c) {
    if (c.id != kLegacyExtended || c.extendedId != kLegacyWow) return false;
    log_.push_back(c);
    const std::span<const uint8_t> p(c.payload);
    // A record of the wrong size is still logged and claimed, but leaves the configuration
    // untouched. Past this check the fixed offsets below all lie within the 176 bytes.
    if (p.size() != kLegacyRecord) return true;
    ByteReader r(p);
    switch (r.U32(0)) {
        case 0:
            config_.magic = r.U32(4) != 0;
            break;
        case 1: {
            const uint8_t index = static_cast<uint8_t>(r.U32(4));
            if (r.U32(8) == 0) {
                config_.patterns.erase(index);
                break;
            }
            // The cap makes the layout fit exactly: 128 pattern bytes need (128 + 7) / 8 = 16 mask
            // bytes, which fill 32 to 47, and the pattern then runs from 48 to the record's end at
            // 176.
            const uint32_t length = std::min<uint32_t>(r.U32(28), 128);
            WowPattern pattern;
            pattern.offset = static_cast<uint8_t>(r.U32(16));
            pattern.mask = Copy(r, p, 32, (length + 7) / 8);
            pattern.pattern = Copy(r, p, 48, length);
            config_.patterns[index] = std::move(pattern);
            break;
        }
        case 2: {
            const bool ns = r.U32(4) == 1;
            const bool on = r.U32(8) != 0;
            if (ns) {
                config_.nsIpv6 = on ? std::optional(Fixed<16>(p, 32)) : std::nullopt;
            } else {
                config_.arpIpv4 = on ? std::optional(Fixed<4>(p, 32)) : std::nullopt;
            }
            break;
        }
        case 3: {
            // In this format the KCK comes before the KEK; the unified command has them the other
            // way round.
            WowRekey k;
            k.kck = Fixed<16>(p, 8);
            k.kek = Fixed<16>(p, 24);
            k.replayCounter = Fixed<8>(p, 72);
            TakeRekey(k);
            break;
        }
        case 5:
            config_.enabled = r.U32(8) != 0;
            break;
        case 6: {
            const bool ipv6 = r.U32(4) == 1;
            // Binding a reference to the chosen slot lets the clear and the store below serve both
            // IP versions.
            std::optional<WowSynFilter>& slot = ipv6 ? config_.syn6 : config_.syn4;
            if (r.U32(8) == 0) {
                slot.reset();
                break;
            }
            const size_t n = ipv6 ? 16 : 4;
            WowSynFilter f;
            f.sourcePort = static_cast<uint16_t>(r.U32(24));
            f.destinationPort = static_cast<uint16_t>(r.U32(28));
            f.source = Copy(r, p, 32, n);
            f.destination = Copy(r, p, 48, n);
            slot = std::move(f);
            break;
        }
        default:
            break;
    }
    return true;
}

bool WowModel::Unified(const Command& c) {
    if (c.id != kUniSuspend && c.id != kUniOffload) return false;
    const std::span<const uint8_t> p(c.payload);
    ByteReader r(p);
    const uint16_t tag = r.U16(kUniHead);
    // A payload too short to hold a tag is neither logged nor claimed.
    if (!r.ok()) return false;
    // Tag 0 of the suspend command is the power-save suspend mode, not ours.
    if (c.id == kUniSuspend && tag != 1 && tag != 4 && tag != 5) return false;
    log_.push_back(c);
    constexpr size_t v = kUniHead + 4;  // the element's value
    if (c.id == kUniSuspend) {
        if (tag == 1) {
            const uint8_t control = r.U8(v);
            // Only control value 3 enables wake-up, and only then is the magic-packet setting
            // taken from trigger bit 0. Any other value disables it and clears the triggers but
            // leaves config_.magic as it was.
            config_.enabled = control == 3;
            config_.triggers = control == 3 ? r.U8(v + 1) : 0;
            if (control == 3) config_.magic = (config_.triggers & 0x01) != 0;
        } else if (tag == 4) {
            const uint8_t index = r.U8(v + 1);
            if (r.U8(v + 2) == 0) {
                config_.patterns.erase(index);
            } else {
                const uint8_t length = std::min<uint8_t>(r.U8(v + 3), 128);
                WowPattern pattern;
                pattern.offset = r.U8(v + 4);
                // With v at 8, the mask takes bytes 13 to 28 and the pattern starts at 29,
                // whatever the pattern's length. A length of 20, for example, uses 3 mask bytes.
                pattern.mask = Copy(r, p, v + 5, std::min<size_t>((length + 7) / 8, 16));
                pattern.pattern = Copy(r, p, v + 21, length);
                config_.patterns[index] = std::move(pattern);
            }
        } else if (tag == 5) {
            const uint8_t kind = r.U8(v);  // 4 IPv4, 5 IPv6
            if (kind != 4 && kind != 5) return true;
            std::optional<WowSynFilter>& slot = kind == 5 ? config_.syn6 : config_.syn4;
            // Only the value 1 installs a filter; anything else clears the slot for that IP
            // version.
            if (r.U8(v + 4) != 1) {
                slot.reset();
                return true;
            }
            const size_t n = kind == 5 ? 16 : 4;
            WowSynFilter f;
            // These offsets count from the command's start, not from the element's value, and
            // equal those of the legacy record; the ports are read as 16 bits here instead of 32.
            f.sourcePort = r.U16(24);
            f.destinationPort = r.U16(28);
            f.source = Copy(r, p, 32, n);
            f.destination = Copy(r, p, 48, n);
            slot = std::move(f);
        }
        return true;
    }
    const bool on = r.U8(v) != 0;
    if (tag == 0) {
        config_.arpIpv4 = on ? std::optional(Fixed<4>(p, v + 4)) : std::nullopt;
    } else if (tag == 1) {
        config_.nsIpv6 = on ? std::optional(Fixed<16>(p, v + 4)) : std::nullopt;
    } else if (tag == 2) {
        // Offsets from the command's start: KEK, KCK, counter, mode, version.
        if (r.U8(48) == 2) {
            WowRekey k;
            k.kek = Fixed<16>(p, 8);
            k.kck = Fixed<16>(p, 24);
            k.replayCounter = Fixed<8>(p, 40);
            k.keyVersion = r.U32(52);
            TakeRekey(k);
        } else {
            config_.rekey.reset();
        }
    }
    return true;
}

// Stores new rekey data without letting the replay counter go back under the same KCK. If the
// stored counter ends in 05 and the host sends one ending in 03, 05 stays; a different KCK brings
// its own counter in unchanged. The array comparison is lexicographic, which equals numeric order
// only because the most significant byte comes first.
void WowModel::TakeRekey(WowRekey k) {
    if (config_.rekey.has_value() && config_.rekey->kck == k.kck &&
        config_.rekey->replayCounter > k.replayCounter) {  // most significant byte first
        k.replayCounter = config_.rekey->replayCounter;
    }
    config_.rekey = k;
}

// Writes the counter big-endian, the order TakeRekey compares in: 0x0102 leaves 01 in byte 6 and
// 02 in byte 7. Without rekey data it does nothing.
void WowModel::AdvanceReplayCounter(uint64_t counter) {
    if (!config_.rekey.has_value()) return;
    for (size_t i = 0; i < 8; ++i) {
        config_.rekey->replayCounter[i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
    }
}

// Returns the first reason to wake, or nothing. It does not consult config_.enabled, so the answer
// only says what the stored filters match.
std::optional<WakeMatch> WowModel::Match(const std::vector<uint8_t>& ethernet,
                                         const std::array<uint8_t, 6>& own) const {
    if (config_.magic) {
        // Six bytes of 0xFF, then the station's address sixteen times,
        // anywhere in the payload.
        std::vector<uint8_t> magic(6, 0xFF);
        for (int i = 0; i < 16; ++i) magic.insert(magic.end(), own.begin(), own.end());
        if (ethernet.size() > 14 && std::search(ethernet.begin() + 14, ethernet.end(),
                                                magic.begin(), magic.end()) != ethernet.end()) {
            return WakeMatch{WakeKind::Magic, 0};
        }
    }
    for (const auto& [index, p] : config_.patterns) {
        if (p.pattern.empty()) continue;
        bool all = true;
        bool any = false;
        for (size_t i = 0; i < p.pattern.size() && all; ++i) {
            // Mask bits run from the least significant up, so byte 12 is governed by bit 4 of mask
            // byte 1. Bytes whose bit is clear, or that lie beyond the mask, are not compared.
            if (i / 8 >= p.mask.size() || ((p.mask[i / 8] >> (i % 8)) & 1) == 0) continue;
            any = true;
            // A selected byte beyond the end of the frame counts as a mismatch.
            all = i < ethernet.size() && ethernet[i] == p.pattern[i];
        }
        // Requiring at least one compared byte stops an all-zero mask from matching every frame.
        if (any && all) return WakeMatch{WakeKind::Pattern, index};
    }
    return MatchSyn(ethernet);
}

// Checks the frame against the SYN filter of its IP version. The length tests come first because
// the address and port reads rely on them.
std::optional<WakeMatch> WowModel::MatchSyn(const std::vector<uint8_t>& ethernet) const {
    if (ethernet.size() < 14) return std::nullopt;
    const std::span<const uint8_t> ip = std::span(ethernet).subspan(14);
    const uint16_t type = static_cast<uint16_t>((ethernet[12] << 8) | ethernet[13]);
    const WowSynFilter* filter = nullptr;
    WakeKind kind = WakeKind::Ipv4Syn;
    std::span<const uint8_t> source, destination, tcp;
    if (type == 0x0800 && config_.syn4.has_value() && ip.size() >= 20 && (ip[0] >> 4) == 4 &&
        ip[9] == 6) {
        // The low nibble counts 32-bit words, so 5 means 20 bytes; larger values skip the IPv4
        // options to reach the TCP header.
        const size_t headerLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
        if (headerLength < 20 || ip.size() < headerLength) return std::nullopt;
        filter = &*config_.syn4;
        source = ip.subspan(12, 4);
        destination = ip.subspan(16, 4);
        tcp = ip.subspan(headerLength);
    } else if (type == 0x86DD && config_.syn6.has_value() && ip.size() >= 40 &&
               (ip[0] >> 4) == 6 && ip[6] == 6) {
        filter = &*config_.syn6;
        kind = WakeKind::Ipv6Syn;
        source = ip.subspan(8, 16);
        destination = ip.subspan(24, 16);
        tcp = ip.subspan(40);
    } else {
        return std::nullopt;
    }
    // A connection request: SYN without ACK.
    if (tcp.size() < 20 || (tcp[13] & 0x12) != 0x02) return std::nullopt;
    // An empty or all-zero wanted address accepts any address, just as port 0 in the filter
    // accepts any port.
    auto sameOrAny = [](const std::vector<uint8_t>& want, std::span<const uint8_t> got) {
        return std::all_of(want.begin(), want.end(), [](uint8_t b) { return b == 0; }) ||
               std::equal(want.begin(), want.end(), got.begin(), got.end());
    };
    const uint16_t sourcePort = static_cast<uint16_t>((tcp[0] << 8) | tcp[1]);
    const uint16_t destinationPort = static_cast<uint16_t>((tcp[2] << 8) | tcp[3]);
    if (!sameOrAny(filter->source, source) || !sameOrAny(filter->destination, destination) ||
        (filter->sourcePort != 0 && filter->sourcePort != sourcePort) ||
        (filter->destinationPort != 0 && filter->destinationPort != destinationPort)) {
        return std::nullopt;
    }
    return WakeMatch{kind, 0};
}

}  // namespace sim::fw

// Information elements of management and action frames: the element ids
// the driver reads and writes, and the one walk over a run of elements
// (id, length, body) that every reader goes through, so that no reader
// keeps its own length check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

inline constexpr uint8_t kEidSsid = 0;
inline constexpr uint8_t kEidSupportedRates = 1;
inline constexpr uint8_t kEidDsssParameterSet = 3;
inline constexpr uint8_t kEidTim = 5;
inline constexpr uint8_t kEidIbssParameterSet = 6;
inline constexpr uint8_t kEidCountry = 7;
inline constexpr uint8_t kEidChallengeText = 16;
inline constexpr uint8_t kEidPowerCapability = 33;
inline constexpr uint8_t kEidChannelSwitchAnnouncement = 37;
inline constexpr uint8_t kEidMeasurementRequest = 38;
inline constexpr uint8_t kEidErp = 42;
inline constexpr uint8_t kEidHtCapabilities = 45;
inline constexpr uint8_t kEidRsn = 48;
inline constexpr uint8_t kEidExtendedSupportedRates = 50;
inline constexpr uint8_t kEidNeighborReport = 52;
inline constexpr uint8_t kEidTimeoutInterval = 56;
inline constexpr uint8_t kEidSupportedOperatingClasses = 59;
inline constexpr uint8_t kEidExtendedChannelSwitchAnnouncement = 60;
inline constexpr uint8_t kEidHtOperation = 61;
inline constexpr uint8_t kEidSecondaryChannelOffset = 62;
inline constexpr uint8_t kEidRmEnabledCapabilities = 70;
inline constexpr uint8_t kEid2040BssCoexistence = 72;
inline constexpr uint8_t kEid2040BssIntolerantChannelReport = 73;
inline constexpr uint8_t kEidOverlappingBssScanParameters = 74;
inline constexpr uint8_t kEidMultipleBssidIndex = 85;
inline constexpr uint8_t kEidBssMaxIdlePeriod = 90;
inline constexpr uint8_t kEidInterworking = 107;
inline constexpr uint8_t kEidExtendedCapabilities = 127;
inline constexpr uint8_t kEidVhtCapabilities = 191;
inline constexpr uint8_t kEidVhtOperation = 192;
inline constexpr uint8_t kEidWideBandwidthChannelSwitch = 194;
inline constexpr uint8_t kEidChannelSwitchWrapper = 196;
inline constexpr uint8_t kEidOperatingModeNotification = 199;
inline constexpr uint8_t kEidReducedNeighborReport = 201;
inline constexpr uint8_t kEidTwt = 216;
inline constexpr uint8_t kEidVendorSpecific = 221;
inline constexpr uint8_t kEidRsnExtension = 244;
// An element of this id carries a second id, its extension id, as the
// first byte of its body.
inline constexpr uint8_t kEidExtension = 255;

// Extension ids (the first body byte of a kEidExtension element).
inline constexpr uint8_t kEidExtHeCapabilities = 35;
inline constexpr uint8_t kEidExtHeOperation = 36;
inline constexpr uint8_t kEidExtMuEdcaParameterSet = 38;
inline constexpr uint8_t kEidExtSpatialReuseParameterSet = 39;
inline constexpr uint8_t kEidExtShortSsidList = 58;
inline constexpr uint8_t kEidExtAntiCloggingTokenContainer = 93;

// Calls visit for each element of `bytes` from offset `at` on, in order:
// visit(id, body), or visit(id, body, offset) when it takes the offset of
// the element's id byte in `bytes` (the whole element is then
// bytes.subspan(offset, 2 + body.size())). A visit may return bool: false
// ends the walk there, which is no failure of the walk.
//
// Returns false when an element runs past the end of `bytes`, its two
// header bytes or its body: the walk stops there, after the elements before
// it. A start at or past the end walks nothing and succeeds.
template <typename Visit>
bool WalkElements(std::span<const uint8_t> bytes, size_t at, Visit&& visit) {
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return false;
        const size_t length = bytes[at + 1];
        if (bytes.size() - at - 2 < length) return false;
        const uint8_t id = bytes[at];
        const std::span<const uint8_t> body = bytes.subspan(at + 2, length);
        const auto call = [&]() -> decltype(auto) {
            if constexpr (std::is_invocable_v<Visit&, uint8_t, std::span<const uint8_t>, size_t>) {
                return visit(id, body, at);
            } else {
                return visit(id, body);
            }
        };
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
        } else if (!call()) {
            return true;
        }
        at += 2 + length;
    }
    return true;
}

// Where the run of whole elements of `bytes` from `at` on ends: the offset
// just past the last element before the first one that runs past the end
// (`at` itself when there is none). A buffer is cut there when only whole
// elements may be kept.
inline size_t WholeElementsEnd(std::span<const uint8_t> bytes, size_t at) {
    size_t end = at;
    WalkElements(bytes, at, [&](uint8_t, std::span<const uint8_t> body, size_t offset) {
        end = offset + 2 + body.size();
    });
    return end;
}

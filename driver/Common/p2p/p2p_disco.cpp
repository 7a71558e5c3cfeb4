/*
 * Keeps the table of Wi-Fi Direct devices heard on the air and tells the OS about them. A scan
 * frame is reduced to its WSC and Wi-Fi Direct elements, parsed, and folded into an entry for the
 * sender; a second step stores the raw elements, without which the entry is not reported. Reports
 * go out for entries not yet reported and once more when discovery ends, both through the OS's
 * filter, while a periodic tick ages entries out. Table and scratch buffer are guarded by one lock
 * word that does not nest, so code already holding it must use the Locked update.
 */
#include "driver/Common/p2p/p2p_disco.h"

#include <algorithm>
#include <cstring>

#include "driver/Common/dot11_elements.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_ie.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/n6txrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wditask.h"
#include "os/kernel/clock.h"

namespace {

// 100 tries of 100 us each: a taker gives up after about 10 ms.
constexpr uint32_t kLockTries = 100;
constexpr uint32_t kLockWaitUs = 100;
constexpr size_t kHeader = 24;
constexpr size_t kFixed = 12;  // timestamp, interval, capability
constexpr uint16_t kEss = 0x0001;
constexpr uint8_t kGroupOwnerBit = 0x01;
constexpr uint32_t kNdisVersion630 = 0x6001E;
constexpr uint32_t kStuckTicks = 300;
constexpr uint8_t kWildcard[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// Expects the whole element, id and length included, which is why the OUI and type are compared at
// offset 2 and at least 6 bytes are needed.
bool Vendor(std::span<const uint8_t> e, const uint8_t (&oui)[4]) {
    return e.size() >= 6 && e[0] == kEidVendorSpecific && std::memcmp(e.data() + 2, oui, 4) == 0;
}

bool DirectSsid(const uint8_t* ssid, uint8_t length) {
    return length >= sizeof kWildcard && std::memcmp(ssid, kWildcard, sizeof kWildcard) == 0;
}

bool SocialChannel(uint8_t channel) { return channel == 1 || channel == 6 || channel == 11; }

uint32_t PortCount(const AdapterContext* adapter) {
    uint32_t n = 0;
    for (const PortContext* p : adapter->Ports) n += p != nullptr ? 1 : 0;
    return n;
}

// An entry the OS may be told of: valid, with elements, a Wi-Fi Direct
// SSID or none.
bool Reportable(const P2pDiscoEntry& e) {
    if (e.Valid == 0 || (e.BeaconLength == 0 && e.ProbeRspLength == 0)) return false;
    return e.SsidLength == 0 || DirectSsid(e.Ssid, e.SsidLength);
}

// No flags means no filter. A list whose flag is clear is passed as null or with a zero count,
// which makes the matcher skip that stage.
bool FilterPasses(AdapterContext* adapter, PortContext* port, const P2pDiscoEntry& e) {
    if (port->DiscoverFilterFlags == 0) return true;
    const bool devices = (port->DiscoverFilterFlags & P2P_FILTER_DEVICES) != 0;
    const bool types = (port->DiscoverFilterFlags & P2P_FILTER_TYPES) != 0;
    return P2pMsDeviceAddrAndTypeMatch(
        adapter, port, devices ? port->DiscoverFilter : nullptr,
        devices ? port->DiscoverFilterCount : 0, types ? port->RequestedTypeCount : 0,
        types ? port->RequestedTypes : nullptr, e.DeviceAddr, e.Ssid, e.SsidLength,
        e.PrimaryDevType, e.NumSecondaryDevTypes, e.SecondaryDevTypes);
}

bool TypeEqual(const uint8_t* requested, const uint8_t* candidate, bool categoryOnly) {
    return std::memcmp(requested, candidate, categoryOnly ? 2 : 8) == 0;
}

}  // namespace

// On false the caller does not own the table and must neither touch it nor call P2pDiscoUnlock.
// The lock knows no owner: a thread that takes it twice waits the full 10 ms and gets false. The
// acquire pairs with the release in the unlock, so the last holder's writes are visible.
bool P2pDiscoLock(AdapterContext* adapter) {
    auto& word = adapter->P2pContext->DiscoLockWord;
    for (uint32_t tries = 0; tries < kLockTries; ++tries) {
        uint32_t expected = 0;
        if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return true;
        NdisCommonDelayUs(kLockWaitUs);
    }
    DBGPRINT(DBG_P2P, DBG_LVL_WARN, "discovery table lock still held after %u tries", kLockTries);
    return false;
}

void P2pDiscoUnlock(AdapterContext* adapter) {
    adapter->P2pContext->DiscoLockWord.store(0, std::memory_order_release);
}

// Copies WSC elements unchanged into the buffer and merges the Wi-Fi Direct ones into a single
// element with a 16-bit length. Returns 1 only if that merged element was built; with WSC elements
// alone, elementLength is nonzero and the return is 0. An element that does not fit is dropped
// whole.
uint8_t PeerP2pScanRspSanity(AdapterContext*, PortContext*, std::span<const uint8_t> frame,
                             uint8_t* transmitter, uint8_t* ssid, uint8_t* ssidLength,
                             uint32_t* elementLength, std::span<uint8_t> buffer) {
    if (elementLength != nullptr) *elementLength = 0;
    if (ssidLength != nullptr) *ssidLength = 0;
    if (frame.size() < kHeader) return 0;
    if (transmitter != nullptr) std::memcpy(transmitter, frame.data() + 10, 6);
    size_t written = 0;
    size_t p2pAt = SIZE_MAX;  // where the merged element starts
    size_t p2pBody = 0;       // its length so far (OUI and type included)
    WalkElements(
        frame, kHeader + kFixed, [&](uint8_t id, std::span<const uint8_t> body, size_t at) {
            const size_t size = 2 + body.size();
            const std::span<const uint8_t> e = frame.subspan(at, size);
            if (id == kEidSsid && body.size() <= P2P_SSID_MAX && ssid != nullptr &&
                ssidLength != nullptr) {
                std::memcpy(ssid, body.data(), body.size());
                *ssidLength = static_cast<uint8_t>(body.size());
            } else if (Vendor(e, WSC_OUI)) {
                if (written + size <= buffer.size()) {
                    std::memcpy(buffer.data() + written, e.data(), size);
                    written += size;
                }
            } else if (Vendor(e, P2P_OUI)) {
                if (p2pAt == SIZE_MAX) {
                    // The merged element: id, a 16-bit length, the first body.
                    if (written + 3 + body.size() <= buffer.size()) {
                        // The two length bytes are left open until the walk ends, since later
                        // elements may still add to the body.
                        p2pAt = written;
                        buffer[written] = kEidVendorSpecific;
                        std::memcpy(buffer.data() + written + 3, body.data(), body.size());
                        written += 3 + body.size();
                        p2pBody = body.size();
                    }
                } else if (size > 6) {
                    // Only the attributes of a later element; it must follow
                    // the merged element directly to extend it.
                    const size_t attributes = size - 6;
                    // The length covers one unbroken run. If a WSC element was copied in between,
                    // written has moved on and the attributes are left out, since counting them in
                    // would take foreign bytes into the merged element.
                    if (p2pAt + 3 + p2pBody == written && written + attributes <= buffer.size()) {
                        std::memcpy(buffer.data() + written, e.data() + 6, attributes);
                        written += attributes;
                        p2pBody += attributes;
                    }
                }
            }
        });
    // Low byte first. Bodies of 204 and 104 bytes merge to 204 + 100 = 304, or 0x130, stored as
    // 0x30 0x01; the second body's 4 bytes of OUI and type are not repeated.
    if (p2pAt != SIZE_MAX) {
        buffer[p2pAt + 1] = static_cast<uint8_t>(p2pBody);
        buffer[p2pAt + 2] = static_cast<uint8_t>(p2pBody >> 8);
    }
    if (elementLength != nullptr) *elementLength = static_cast<uint32_t>(written);
    return p2pAt != SIZE_MAX ? 1 : 0;
}

// The caller holds the discovery lock, because the shared DiscoScratch is used and the entry is
// changed in place. Returns 1 for a frame with a Wi-Fi Direct element even when nothing could be
// stored, and 0 for a legacy network even when it was stored. Only *entry tells whether there is a
// record, and it is left alone when there is none, so the caller sets it to null first.
uint8_t P2pDiscoUpdateLocked(AdapterContext* adapter, PortContext* port,
                             const MlmeQueueElement* element, uint16_t capability,
                             uint8_t channel, P2pDiscoEntry** entry) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr ||
        element == nullptr) {
        return 0;
    }
    P2pContext* ctx = adapter->P2pContext;
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    if (frame.size() < kHeader) return 0;
    const bool beacon = (frame[0] & 0xF0) == 0x80;
    uint8_t transmitter[6] = {};
    uint8_t ssid[P2P_SSID_MAX] = {};
    uint8_t ssidLength = 0;
    uint32_t length = 0;
    const std::span<uint8_t> work(ctx->DiscoScratch, sizeof ctx->DiscoScratch);
    const uint8_t p2p =
        PeerP2pScanRspSanity(adapter, port, frame, transmitter, ssid, &ssidLength, &length, work);
    const PortContext* device = ctx->DevicePort;
    const uint8_t filterFlags = device != nullptr ? device->DiscoverFilterFlags : 0;

    // The length counts WSC elements too, so a legacy network that carries one is also turned
    // away.
    if (p2p == 0) {
        // A network without a Wi-Fi Direct element is kept only when the OS
        // asked for legacy networks, and never a "DIRECT-" one.
        if (AdapterNdisVersion(adapter) < kNdisVersion630 ||
            (filterFlags & P2P_FILTER_LEGACY) == 0 || ssidLength == 0 ||
            DirectSsid(ssid, ssidLength) || length != 0 || PortCount(adapter) <= 1) {
            return 0;
        }
        // A legacy network gives no device address, so the transmitter's serves as the search key
        // and as both addresses of a new entry.
        uint8_t index = P2pDiscoTabSearch(adapter, transmitter, nullptr, nullptr);
        if (index >= P2P_DISCO_TAB_SIZE) {
            index = P2pDiscoTabInsert(adapter, transmitter, transmitter, ssid, ssidLength);
        }
        if (index >= P2P_DISCO_TAB_SIZE) return 0;
        P2pDiscoEntry& e = ctx->DiscoTab[index];
        e.LegacyOnly = 1;
        std::memcpy(e.Ssid, ssid, ssidLength);
        e.SsidLength = ssidLength;
        std::memcpy(e.Bssid, transmitter, 6);
        e.ListenChannel = e.OpChannel = channel;
        e.Age = P2P_DISCO_LIFETIME;
        e.Valid = 1;
        if (entry != nullptr) *entry = &e;
        return 0;
    }

    P2pParsedAttributes a{};
    P2pParseSubElmt(adapter, work.first(length), 0, &a);
    if (PortCount(adapter) <= 1) return 1;
    uint8_t index = P2pDiscoTabSearch(adapter, a.DeviceAddr, nullptr, nullptr);
    if (index >= P2P_DISCO_TAB_SIZE) {
        index = P2pDiscoTabInsert(adapter, a.DeviceAddr, transmitter, ssid, ssidLength);
    }
    if (index >= P2P_DISCO_TAB_SIZE) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "discovery table full: frame ignored");
        return 1;
    }
    P2pDiscoEntry& e = ctx->DiscoTab[index];
    e.LegacyOnly = 0;
    const bool groupOwner = (a.GroupCapability & kGroupOwnerBit) != 0;
    // What a frame may change here depends on its kind. A beacon sets SSID, BSSID and operating
    // channel. A probe response from a device that owns no group can change just the BSSID, and
    // only with its ESS bit clear. One from an owner may fill in a missing channel and, with ESS
    // set, also replaces BSSID and SSID.
    if (beacon) {
        std::memset(e.Ssid, 0, sizeof e.Ssid);
        std::memcpy(e.Ssid, ssid, ssidLength);
        e.SsidLength = ssidLength;
        std::memcpy(e.Bssid, transmitter, 6);
        e.OpChannel = channel;
    } else if (!groupOwner) {
        if ((capability & kEss) == 0) std::memcpy(e.Bssid, transmitter, 6);
    } else {
        // A social channel is not taken as the group's channel from a probe response: with
        // OpChannel 0, channel 36 is stored, while channel 6 leaves it 0 until a beacon sets it.
        if (e.OpChannel == 0 && channel != 0xFF && !SocialChannel(channel)) e.OpChannel = channel;
        if ((capability & kEss) != 0) {
            std::memcpy(e.Bssid, transmitter, 6);
            std::memset(e.Ssid, 0, sizeof e.Ssid);
            std::memcpy(e.Ssid, ssid, ssidLength);
            e.SsidLength = ssidLength;
        }
    }
    // A missing or overlong name leaves the earlier one in place.
    if (a.DeviceNameLength >= 1 && a.DeviceNameLength <= P2P_NAME_MAX) {
        std::memcpy(e.DeviceName, a.DeviceName, a.DeviceNameLength);
        e.DeviceNameLength = a.DeviceNameLength;
    }
    std::memcpy(e.PrimaryDevType, a.PrimaryDevType, 8);
    if (a.NumSecondaryDevTypes != 0) {
        e.NumSecondaryDevTypes = std::min<uint8_t>(a.NumSecondaryDevTypes, P2P_SECONDARY_TYPES_MAX);
        std::memcpy(e.SecondaryDevTypes, a.SecondaryDevTypes, 8u * e.NumSecondaryDevTypes);
    }
    // 0xFF means no channel was announced, and the one the frame was received on is used.
    // Otherwise the announced channel wins: announced 1 but heard on 6 stores 1.
    const uint8_t listen = channel != 0xFF ? channel : element->RecvChannel;
    if (channel != 0xFF && channel != element->RecvChannel) {
        DBGPRINT(DBG_P2P, DBG_LVL_TRACE, "announced channel %u heard on %u", channel,
                 element->RecvChannel);
    }
    e.ListenChannel = listen;
    e.DevCapability = a.DevCapability;
    e.GroupCapability = a.GroupCapability;
    e.Age = P2P_DISCO_LIFETIME;
    e.Valid = 1;
    if (entry != nullptr) *entry = &e;
    return 1;
}

uint8_t PeerP2pBeaconProbeRspAtScan(AdapterContext* adapter, PortContext* port,
                                    const MlmeQueueElement* element, uint16_t capability,
                                    uint8_t channel, P2pDiscoEntry** entry) {
    // Cleared first, so null after the call means no record, whether the lock, the frame or a full
    // table was the cause. The pointer leads into the table and outlives the lock, so the slot may
    // be freed meanwhile; P2pStoreScanElements tests Valid again for that reason.
    if (entry != nullptr) *entry = nullptr;
    if (adapter == nullptr || adapter->P2pContext == nullptr || !P2pDiscoLock(adapter)) return 0;
    const uint8_t result = P2pDiscoUpdateLocked(adapter, port, element, capability, channel, entry);
    P2pDiscoUnlock(adapter);
    return result;
}

void P2pStoreScanElements(AdapterContext* adapter, P2pDiscoEntry* entry,
                          const MlmeQueueElement* element, int8_t rssi) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || entry == nullptr ||
        element == nullptr || !P2pDiscoLock(adapter)) {
        return;
    }
    const uint32_t frameLength = std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN);
    // The record may have aged out since the frame was read.
    if (frameLength >= kHeader && entry->Valid != 0) {
        const bool beacon = (element->Body[0] & 0xF0) == 0x80;
        const uint16_t body =
            static_cast<uint16_t>(std::min<uint32_t>(frameLength - kHeader, P2P_ELEMENT_BUFFER_SIZE));
        uint16_t& stored = beacon ? entry->BeaconLength : entry->ProbeRspLength;
        uint8_t* copy = beacon ? entry->Beacon : entry->ProbeRsp;
        // A change of length is what makes the entry due for another report; a refreshed copy of
        // the same length leaves Reported alone. The test has to come before stored is
        // overwritten.
        if (stored != body) entry->Reported = 0;
        std::memcpy(copy, element->Body + kHeader, body);
        stored = body;
        (beacon ? entry->BeaconTime : entry->ProbeRspTime) =
            static_cast<uint64_t>(os::Clock::SystemTime());
        entry->Rssi = rssi;
    }
    P2pDiscoUnlock(adapter);
}

// Two stages, and a device has to pass both: the device list and the requested types. A stage that
// is not asked for passes. A device list that is asked for but holds no entries matches nothing.
bool P2pMsDeviceAddrAndTypeMatch(AdapterContext*, PortContext* devicePort,
                                 const P2pDeviceFilterEntry* deviceList, uint32_t deviceCount,
                                 uint8_t requestedTypeCount, const uint8_t (*requestedTypes)[8],
                                 const uint8_t* deviceAddr, const uint8_t* ssid,
                                 uint8_t ssidLength, const uint8_t* primaryType,
                                 uint8_t secondaryCount, const uint8_t* secondaryTypes) {
    if (devicePort == nullptr || devicePort->InUse == 0 || deviceAddr == nullptr) return false;
    const bool listStage =
        deviceList != nullptr && (devicePort->DiscoverFilterFlags & P2P_FILTER_DEVICES) != 0;
    bool listed = false;
    if (listStage) {
        const uint32_t n = std::min<uint32_t>(deviceCount, P2P_DEVICE_FILTER_MAX);
        for (uint32_t i = 0; i < n && !listed; ++i) {
            const P2pDeviceFilterEntry& f = deviceList[i];
            const uint8_t mask = f.TypeMask & 0xF;
            const bool sameAddress = std::memcmp(f.DeviceAddr, deviceAddr, 6) == 0;
            if ((mask == 0xF || (mask & P2P_FILTER_TYPE_DEVICE) != 0) && sameAddress) {
                listed = true;
            } else if (mask == 0xF || (mask & P2P_FILTER_TYPE_GO) != 0) {
                // A listed SSID of just "DIRECT-" stands for any group, so the address decides.
                // Any other SSID has to match in length and bytes as well as the address.
                if (f.SsidLength == sizeof kWildcard &&
                    std::memcmp(f.Ssid, kWildcard, sizeof kWildcard) == 0) {
                    listed = sameAddress;
                } else {
                    listed = ssidLength != 0 && sameAddress && f.SsidLength == ssidLength &&
                             ssid != nullptr && std::memcmp(f.Ssid, ssid, ssidLength) == 0;
                }
            }
        }
    }
    if (requestedTypeCount > 0 && requestedTypes != nullptr) {
        static constexpr uint8_t kZero[8] = {};
        const uint8_t secondary = std::min<uint8_t>(secondaryCount, P2P_SECONDARY_TYPES_MAX);
        bool typed = false;
        const uint32_t n = std::min<uint32_t>(requestedTypeCount, P2P_REQUESTED_TYPES_MAX);
        for (uint32_t i = 0; i < n && !typed; ++i) {
            const uint8_t* r = requestedTypes[i];
            if (std::memcmp(r, kZero, 8) == 0) continue;
            // Six zero bytes after the first two ask for a category only: a request of 00 0A and
            // six zeros matches 00 0A 00 50 F2 04 00 05. An all-zero request was skipped above and
            // does not count as a match.
            const bool categoryOnly = std::memcmp(r + 2, kZero, 6) == 0;
            if (primaryType != nullptr && TypeEqual(r, primaryType, categoryOnly)) typed = true;
            for (uint32_t k = 0; k < secondary && !typed && secondaryTypes != nullptr; ++k) {
                typed = TypeEqual(r, secondaryTypes + 8 * k, categoryOnly);
            }
        }
        if (!typed) return false;
    }
    return listStage ? listed : true;
}

void P2pMsIndicateWfdDeviceDiscoveryList(AdapterContext* adapter, PortContext* port,
                                         const P2pDiscoEntry* keyEntry) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || port == nullptr ||
        keyEntry == nullptr || !P2pDiscoLock(adapter)) {
        return;
    }
    uint8_t key[6];
    // The key is copied under the lock, and entries that share this interface address are reported
    // together.
    std::memcpy(key, keyEntry->InterfaceAddr, 6);
    uint32_t count = 0;
    for (P2pDiscoEntry& e : adapter->P2pContext->DiscoTab) {
        if (e.Reported != 0 || !Reportable(e) || std::memcmp(e.InterfaceAddr, key, 6) != 0) continue;
        if (!FilterPasses(adapter, port, e)) continue;
        // Runs with the discovery lock held, so nothing it calls may take that lock. Reported is
        // set afterwards and keeps this function from repeating the entry until
        // P2pStoreScanElements clears it.
        WdiGeneratorP2pBssEntry(adapter, port, &e);
        e.Reported = 1;
        ++count;
    }
    P2pDiscoUnlock(adapter);
    if (count != 0) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: %u device(s) reported", port->PortNumber, count);
    }
}

void P2pMsIndicateDiscoverComplete(AdapterContext* adapter, PortContext* port) {
    if (adapter == nullptr || port == nullptr || adapter->P2pContext == nullptr) return;
    // These flags are cleared even by a caller that finds the discovery already completed.
    ClearAdapterFlagLocked(adapter, AF_SCAN_RUNNING | AF_OS_SCAN_PENDING, __func__);
    // The scan's end, a reset and the time-out may all come: one completes.
    if (adapter->P2pContext->DiscoverPending.exchange(0) == 0) return;
    // Only the caller that took the nonzero DiscoverPending gets here, so the timer, the send
    // thread and the completion event are handled once per discovery.
    PlatformCancelTimer(&adapter->ScanRequestTimeoutTimer, nullptr);
    adapter->ScanCompletionOwed = 0;
    XmitKickPortSendThread(port);
    uint32_t count = 0;
    // If the lock cannot be had, the entries are not repeated, but the filter is still cleared and
    // the completion still sent.
    if (P2pDiscoLock(adapter)) {
        // The end reports what passes the OS's filter once more (the OS
        // asked for those devices only), newest index first; the filter
        // is cleared afterwards.
        for (int i = static_cast<int>(P2P_DISCO_TAB_SIZE) - 1; i >= 0; --i) {
            P2pDiscoEntry& e = adapter->P2pContext->DiscoTab[i];
            if (!Reportable(e) || !FilterPasses(adapter, port, e)) continue;
            WdiGeneratorP2pBssEntry(adapter, port, &e);
            e.Reported = 1;
            ++count;
        }
        P2pDiscoUnlock(adapter);
    }
    port->DiscoverFilterFlags = 0;
    port->P2pScanMark = 0;
    DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: discovery ends with %u device(s)",
             port->PortNumber, count);
    WdiP2pDiscoverComplete(adapter, port);
}

void P2pMsTimeoutAction(AdapterContext* adapter, PortContext* devicePort) {
    if (adapter == nullptr || adapter->P2pContext == nullptr || devicePort == nullptr) return;
    devicePort->SendRequestTicks++;
    // Trips at tick 301, about 30 s at 100 ms a tick. The count is not reset here, so an exchange
    // that starts with an old count above 300 goes back to idle at the next tick.
    if (devicePort->P2pTaskState > P2PMS_STATE_IDLE && devicePort->SendRequestTicks > kStuckTicks) {
        DBGPRINT(DBG_P2P, DBG_LVL_INFO, "port %u: exchange idle for 30 s, back to idle",
                 devicePort->PortNumber);
        devicePort->P2pTaskState = P2PMS_STATE_IDLE;
    }
    // A missed lock skips aging for one tick, so an entry may live slightly longer than
    // P2P_DISCO_LIFETIME ticks.
    if (!P2pDiscoLock(adapter)) return;
    P2pContext* ctx = adapter->P2pContext;
    for (uint8_t i = 0; i < P2P_DISCO_TAB_SIZE; ++i) {
        P2pDiscoEntry& e = ctx->DiscoTab[i];
        if (e.Valid == 0) continue;
        // The guard keeps an Age of 0 from wrapping around; an entry that reaches 0 is deleted in
        // the same tick.
        if (e.Age > 0) e.Age--;
        if (e.Age == 0) P2pDiscoTabDelete(adapter, i, nullptr);
    }
    P2pDiscoUnlock(adapter);
}

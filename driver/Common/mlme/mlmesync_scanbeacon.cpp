/*
 * Turns beacons and probe responses heard during a scan into entries of the adapter's scan table
 * and lets the repository follow. A queued frame is parsed, given a name if its network is hidden
 * or an OWE partner, shown to the Wi-Fi Direct discovery, and only then stored, so the later steps
 * see the completed name. Parsing, storing and merging run under the repository lock, which also
 * covers use of the adapter's one scratch buffer. A Wi-Fi Direct device's own discovery frame
 * leaves the path before the tables.
 */
#include "driver/Common/mlme/mlmesync_scanbeacon.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_beacon.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/p2p/p2pms.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "os/wdi/oids.h"

namespace {

constexpr uint32_t kCertRegOweTest = 0x2;

// An empty range counts as all zero, so a caller that cares about the length must test it first,
// as the HiddenSsid step does.
bool AllZero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Names a hidden or OWE-transition network from what is already known of
// it; the repository's hidden-by-beacon mark is set here too.
void NameHiddenAndOwe(AdapterContext* adapter, BeaconParseResult& p, bool beacon) {
    // The test name applies only to a nameless beacon from the configured BSSID. Once it gives a
    // length above zero, the hidden branch below is skipped and the frame is treated as a named
    // one.
    if ((adapter->Registry.CertReg & kCertRegOweTest) != 0 && beacon && p.SsidLen == 0 &&
        std::memcmp(p.Bssid, adapter->OweTestBssid, 6) == 0) {
        p.SsidLen = std::min<uint8_t>(adapter->OweTestSsidLen, MAX_LEN_OF_SSID);
        std::memcpy(p.Ssid, adapter->OweTestSsid, p.SsidLen);
    }
    const bool oweLink = !AllZero(p.OweBssid, 6);
    BssTable& scan = adapter->ScanTab;
    if (p.SsidLen == 0) {
        const int ri = MlmeRepositSearchByBandClass(adapter, p.Bssid, p.Channel);
        if (ri >= 0 && beacon) adapter->BssRepositTab.Entries[ri].HiddenBeaconSeen = 1;
        if (oweLink) {
            // The open partner came first and named this hidden network.
            const int si = BssTableSearchByBssidOnly(&scan, p.OweBssid);
            // The partner's entry must point back at this BSSID; otherwise the frame would take
            // its name from a network that is not its pair.
            if (si >= 0 && std::memcmp(scan.Entries[si].OweBssid, p.Bssid, 6) == 0 &&
                scan.Entries[si].OweSsidLen <= MAX_LEN_OF_SSID) {
                p.SsidLen = scan.Entries[si].OweSsidLen;
                std::memcpy(p.Ssid, scan.Entries[si].OweSsid, p.SsidLen);
            }
        }
    } else if (oweLink && p.OweSsidLen <= MAX_LEN_OF_SSID) {
        // The hidden partner came first: its entry takes the name announced.
        const int si = BssTableSearchByBssidOnly(&scan, p.OweBssid);
        // Only a nameless entry is filled, so a name already stored is kept. The clearing removes
        // old bytes beyond the new length.
        if (si >= 0 && scan.Entries[si].SsidLen == 0) {
            BssEntry& e = scan.Entries[si];
            std::memset(e.Ssid, 0, sizeof e.Ssid);
            std::memcpy(e.Ssid, p.OweSsid, p.OweSsidLen);
            e.SsidLen = p.OweSsidLen;
        }
    }
}

// 20/40 MHz coexistence: a BSS heard on a marked 2.4/5 GHz channel.
void RecordObss(AdapterContext* adapter, PortContext* port, const BeaconParseResult& p,
                std::span<const uint8_t> frame) {
    bool marked = false;
    // The lock covers just the list lookup; the result leaves in a local, so the parsing and table
    // work below run without it.
    NdisAcquireSpinLock(&adapter->ChannelListLock);
    for (uint32_t i = 0; i < std::min<uint32_t>(adapter->ChannelListNum, CHANNEL_LIST_MAX); ++i) {
        const ChannelListEntry& c = adapter->ChannelList[i];
        // Channel numbers repeat between bands: channel 1 exists at 2.4 GHz and at 6 GHz, so a 6
        // GHz row must not answer for it.
        if (c.Band != BAND_6G && c.ChannelNum == p.Channel) {
            marked = c.Coexistence2040 != 0;
            break;
        }
    }
    NdisReleaseSpinLock(&adapter->ChannelListLock);
    if (!marked) return;
    uint8_t obss[14] = {};
    uint8_t operatingClass = 0;
    MlmeSyncPeerBeaconAndProbeRspSanity2(adapter, frame, obss, &operatingClass);
    // The element is little-endian: bytes 0x6E 0x01 give 0x016E.
    const uint16_t htCapInfo = static_cast<uint16_t>(p.HtCapabilities[0] | (p.HtCapabilities[1] << 8));
    TriEventTableSetEntry(adapter, port, &port->TriEvents, p.Bssid, htCapInfo, p.HtCapLen,
                          operatingClass, p.Channel);
}

// Seven characters without a terminator, so sizeof is the exact SSID length to compare.
constexpr uint8_t kP2pWildcardSsid[7] = {'D', 'I', 'R', 'E', 'C', 'T', '-'};

// The Wi-Fi Direct discovery's look at a frame heard during a scan, while
// the device port is up: its verdict (non-zero for a device or group owner
// it recorded), and the OS's discovery task told of what is new.
uint8_t P2pLookAtScanFrame(AdapterContext* adapter, PortContext* port,
                           const MlmeQueueElement* element, const BeaconParseResult& p,
                           int8_t rssi) {
    const PortContext* device = GetPortByType(adapter, PORT_TYPE_P2P_DEVICE);
    if (device == nullptr || device->InUse == 0) return 0;
    P2pDiscoEntry* entry = nullptr;
    const uint8_t verdict =
        PeerP2pBeaconProbeRspAtScan(adapter, port, element, p.CapabilityInfo, p.Channel, &entry);
    // The record keeps the frame's elements for the OS (a legacy network
    // only when the OS asked for those).
    if (entry != nullptr &&
        (verdict != 0 || (device->DiscoverFilterFlags & P2P_FILTER_LEGACY) != 0)) {
        P2pStoreScanElements(adapter, entry, element, rssi);
    }
    const WdiTaskControlBlock& task = adapter->TaskCb;
    // The list is indicated only while a discovery task is the one pending. The port comes from
    // that task's own header, and an out-of-range id passes a null port.
    if (verdict != 0 && entry != nullptr && task.Pending.load() == 1 &&
        task.CurrentTaskOid == OID_WDI_TASK_P2P_DISCOVER) {
        const uint16_t taskPort = task.HeaderCopy.PortId;
        P2pMsIndicateWfdDeviceDiscoveryList(
            adapter, taskPort < MAX_PORT_NUM ? adapter->Ports[taskPort] : nullptr, entry);
    }
    return verdict;
}

}  // namespace

void MlmeSyncNameHiddenAndOwe(AdapterContext* adapter, BeaconParseResult& parsed, bool beacon) {
    NameHiddenAndOwe(adapter, parsed, beacon);
}

// Runs one frame from parse to merge. Once the lock is held, every way out must release it, as the
// early Wi-Fi Direct return does.
void MlmeSyncPeerBeaconAtScanAction(AdapterContext* adapter, MlmeQueueElement* element) {
    if (adapter == nullptr || element == nullptr) return;
    PortContext* port = element->PortIndex < MAX_PORT_NUM ? adapter->Ports[element->PortIndex] : nullptr;
    if (port == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan beacon: no port %u", element->PortIndex);
        return;
    }
    uint8_t* scratch = adapter->ScanFrameScratch;
    if (scratch == nullptr) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan beacon: no frame buffers, frame dropped");
        return;
    }
    // The readers on other threads (BSS-list query, flush) see the scan
    // table and the repository only between frames.
    if (!MlmeRepositLock(adapter)) {
        DBGPRINT(DBG_MLME, DBG_LVL_WARN, "scan beacon: tables busy, frame dropped");
        return;
    }
    const std::span<const uint8_t> frame(element->Body,
                                         std::min<uint32_t>(element->BodyLength, MAX_MLME_MSG_LEN));
    BeaconParseResult p{};
    uint8_t he6g[5] = {};
    // The parser writes through these pointers: three consecutive areas of the shared scratch and
    // a local array. The contents of p therefore hold only inside this call and under the lock.
    p.WpsBeacon = scratch;
    p.WpsProbeRsp = scratch + BSS_FRAME_COPY_SIZE;
    p.Elements = scratch + 2 * BSS_FRAME_COPY_SIZE;
    p.Elements[1] = 0;
    p.He6gOperation = he6g;
    const BeaconRxInfo rxInfo{element->RecvBand, element->RecvChannel};
    if (MlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, rxInfo, &p)) {
        const bool beacon = p.Subtype == SUBTYPE_BEACON;
        const int8_t rssi =
            RxChainRssiAverage(adapter, element->Rssi[0], element->Rssi[1], element->Rssi[2]);
        NameHiddenAndOwe(adapter, p, beacon);
        const uint8_t p2p = P2pLookAtScanFrame(adapter, port, element, p, rssi);
        // The length must match too: DIRECT- alone stops here, while a group named DIRECT-xy goes
        // on to the tables.
        if (p2p != 0 && p.SsidLen == sizeof kP2pWildcardSsid &&
            std::memcmp(p.Ssid, kP2pWildcardSsid, sizeof kP2pWildcardSsid) == 0) {
            // A device's own discovery frame: the discovery keeps it, the
            // BSS tables do not.
            MlmeRepositUnlock(adapter);
            return;
        }
        // Either form of the HT capability element, standard or vendor, is recorded with the
        // standard body length of 26 bytes.
        if (p.HtCapLen != 0 || p.HtCapVendorLen != 0) p.HtCapLen = 26;
        BssRxData rx;
        rx.Rssi = rssi;
        rx.RssiChain0 = element->Rssi[0];
        rx.RssiChain1 = element->Rssi[1];
        rx.RxChannel = element->RecvChannel;
        rx.Beacon = beacon;
        rx.Frame = frame;
        const int index = BssTableSetEntry(adapter, port, &adapter->ScanTab, p.Bssid, p, rx);
        RecordObss(adapter, port, p, frame);
        if (index >= 0 && index < static_cast<int>(BSS_TABLE_SIZE)) {
            BssEntry& e = adapter->ScanTab.Entries[index];
            e.P2pMark = p2p != 0 ? 1 : 0;
            // A probe response does not touch the mark. In a beacon, length 0 or a run of zero
            // bytes, such as four zeros, gives 1; a name supplied by NameHiddenAndOwe counts as
            // visible.
            if (beacon) {
                e.HiddenSsid = (p.SsidLen >= 1 && p.SsidLen <= MAX_LEN_OF_SSID &&
                                !AllZero(p.Ssid, p.SsidLen))
                                   ? 0
                                   : 1;
            }
            MlmeRepositMarkScanEntry(adapter, index);
        }
    } else {
        DBGPRINT(DBG_MLME, DBG_LVL_TRACE, "scan beacon: frame of %u bytes rejected",
                 element->BodyLength);
    }
    // Runs for a rejected frame as well, and still under the lock; the 6 GHz filter waits until
    // the lock is released.
    const bool merged = MlmeUpdateRepositTabFromFrameLocked(adapter);
    MlmeRepositUnlock(adapter);
    if (merged && adapter->Registry.BandSelection == 3) MlmeRepositKeep6gOnly(adapter);
}

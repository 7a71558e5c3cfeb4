/*
 * Builds the capability record the adapter reports to WDI and answers the capabilities query from
 * it. WdiInitAttrib drives the build: PHY and band lists first, then the fixed members, then the
 * optional power-management part, and last the CapabilitiesBuilt mark that the query tests. The
 * lists under Phys and Bands are owned pool memory, released by FreeBandAndPhyLists; the other
 * lists point at constant tables or adapter fields and must not be freed. The 2.4 GHz channels
 * come from a copy of the regulatory channel list, which the band-channel query and the text dump
 * also read.
 */
#include "driver/platform/wdi/wdicap.h"

#include <cstdio>
#include <cstring>

#include "driver/Common/mlme/mlme_wow.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/memory.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/ndiscommon/ndiscommoninit_port.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdimain.h"
#include "driver/platform/wdi/wdiproperty_nlo.h"

namespace {

using os::wdi::TlvArray;
using os::wdi::WdiAlgorithmPair;
using os::wdi::WdiBandInfo;
using os::wdi::WdiChannelMapping;
using os::wdi::WdiDataRateEntry;
using os::wdi::WdiPhyInfo;

// The major version is in the high 16 bits and the minor in the low ones: 0x0006 and 0x0055 (85)
// make NDIS 6.85.
constexpr uint32_t kNdis685 = 0x00060055;

// PHY types of the OS.
constexpr uint32_t kPhyOfdm = 4;
constexpr uint32_t kPhyHrDsss = 5;
constexpr uint32_t kPhyErp = 6;
constexpr uint32_t kPhyHt = 7;
constexpr uint32_t kPhyVht = 8;
constexpr uint32_t kPhyHe = 10;

// Rates are in units of 500 kbit/s: 2 is 1 Mbit/s, 11 is 5.5 and, in the OFDM list below, 108 is
// 54.
constexpr uint16_t kCckRates[] = {2, 4, 11, 22};
constexpr uint16_t kOfdmRates[] = {12, 18, 24, 36, 48, 72, 96, 108};
constexpr uint32_t kTxPowerLevels[] = {10, 20, 30, 50};
constexpr uint32_t kChannelWidths[] = {10, 20, 40, 80};
constexpr uint8_t kRateFlags = 6;

constexpr uint32_t k5gChannels[] = {32,  34,  36,  38,  40,  42,  44,  46,  48,  52,  56,
                                    60,  64,  68,  96,  100, 104, 108, 112, 116, 120, 124,
                                    128, 132, 136, 140, 144, 149, 151, 153, 155, 157, 159,
                                    161, 163, 165, 167, 169, 171, 173, 175, 177};
static_assert(std::size(k5gChannels) == 42);
// Channels 1, 5, 9 and so on in steps of four; the 59th is 1 + 4 * 58 = 233.
constexpr uint32_t k6gChannelCount = 59;

// Station and access-point algorithm pairs (authentication, cipher).
constexpr WdiAlgorithmPair kStaUnicast[] = {
    {1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {3, 2}, {3, 4}, {9, 4},
    {10, 4}, {4, 2}, {4, 4}, {6, 2},   {6, 4}, {7, 2}, {7, 4},     {11, 4}, {11, 2}, {8, 9}};
// Holds the 20 unicast pairs plus ciphers 1 and 5 for authentications 3, 4, 6 and 7, which makes
// 28. A pair added to the unicast table most likely belongs here too, and the assertion below has
// to follow.
constexpr WdiAlgorithmPair kStaMulticastData[] = {
    {1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {3, 1}, {3, 5}, {3, 2},
    {3, 4}, {9, 4}, {10, 4}, {4, 1},    {4, 5}, {4, 2}, {4, 4},     {6, 1}, {6, 5}, {6, 2},
    {6, 4}, {7, 1}, {7, 5},  {7, 2},    {7, 4}, {11, 4}, {11, 2},   {8, 9}};
constexpr WdiAlgorithmPair kStaMulticastMgmt[] = {{7, 6}, {6, 6}, {11, 6}, {8, 0x0C}};
constexpr WdiAlgorithmPair kApUnicast[] = {{1, 0}, {7, 2}, {7, 4}};
constexpr WdiAlgorithmPair kApMulticastData[] = {{1, 0}, {7, 2}, {7, 4}};
static_assert(std::size(kStaUnicast) == 20 && std::size(kStaMulticastData) == 28);

// Takes the count from the array's type, so it cannot drift from the table. A list made here must
// not reach FreeList, which would hand constant memory to the pool's free routine.
template <typename T, size_t N>
TlvArray StaticList(const T (&items)[N]) {
    // The record never owns these; the library only reads through the pointer.
    return TlvArray{static_cast<uint32_t>(N), const_cast<T*>(items)};
}

// An owned list from pool; an allocation failure leaves it empty.
template <typename T>
TlvArray OwnedList(AdapterContext* adapter, uint32_t count) {
    // Count stays 0 until the memory is there, so callers can loop up to Count without testing
    // Elements first.
    TlvArray a{};
    if (count == 0) return a;
    void* mem = nullptr;
    if (ALLOC_MEM(adapter, &mem, count * sizeof(T), WDI_CAP_POOL_TAG) != STATUS_SUCCESS ||
        mem == nullptr) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "capabilities: no memory for a list of %u", count);
        return a;
    }
    // Zeroed because PHY and band entries hold lists of their own: one that was not filled then
    // has null Elements, and FreeList skips it.
    std::memset(mem, 0, count * sizeof(T));
    a.Count = count;
    a.Elements = mem;
    return a;
}

// The cast is unchecked: T must be the type the list was allocated with.
template <typename T>
T* Items(const TlvArray& a) {
    return static_cast<T*>(a.Elements);
}

// The size given back is worked out from Count, so elementSize must match the allocation and Count
// must not be changed in between. The list is left empty, which makes a second call do nothing.
void FreeList(TlvArray* a, size_t elementSize) {
    if (a->Elements != nullptr) {
        FreeMemoryWithMetaData(a->Elements, static_cast<uint32_t>(a->Count * elementSize));
    }
    *a = TlvArray{};
}

TlvArray U32List(AdapterContext* adapter, std::span<const uint32_t> values) {
    TlvArray a = OwnedList<uint32_t>(adapter, static_cast<uint32_t>(values.size()));
    // Bounded by the list's own Count, not by values.size(), so a failed allocation copies
    // nothing.
    for (uint32_t i = 0; i < a.Count; ++i) Items<uint32_t>(a)[i] = values[i];
    return a;
}

// Joins the two rate spans into one list, first before second. With the 4 CCK and 8 OFDM rates the
// list has 12 entries, and entry 4 takes second[0], which is 12. An empty second span leaves just
// the first.
void FillPhy(AdapterContext* adapter, WdiPhyInfo* phy, uint32_t type,
             std::span<const uint16_t> first, std::span<const uint16_t> second) {
    phy->PhyCapabilities = {type, 1, 2346, 1, 3};
    phy->TxPowerLevels = U32List(adapter, kTxPowerLevels);
    phy->DataRates =
        OwnedList<WdiDataRateEntry>(adapter, static_cast<uint32_t>(first.size() + second.size()));
    for (uint32_t i = 0; i < phy->DataRates.Count; ++i) {
        const uint16_t rate = i < first.size() ? first[i] : second[i - first.size()];
        Items<WdiDataRateEntry>(phy->DataRates)[i] = {kRateFlags, rate};
    }
}

void BuildPhyList(AdapterContext* adapter, os::wdi::WdiAdapterCapabilities* caps) {
    const bool dualBand = adapter->SingleBand == 0;
    const bool he = WdiCapHeDevice(adapter->PciDeviceId);
    // Must equal the number of FillPhy calls below, since phys[n++] is not checked against it. A
    // dual-band HE device gets 4 + 1 + 1 = 6 entries; a new PHY needs its term here as well.
    const uint32_t count = 4 + (dualBand ? 1 : 0) + (he ? 1 : 0);
    caps->Phys = OwnedList<WdiPhyInfo>(adapter, count);
    if (caps->Phys.Elements == nullptr) return;
    WdiPhyInfo* phys = Items<WdiPhyInfo>(caps->Phys);
    uint32_t n = 0;
    FillPhy(adapter, &phys[n++], kPhyHrDsss, kCckRates, {});
    if (dualBand) FillPhy(adapter, &phys[n++], kPhyOfdm, kOfdmRates, {});
    FillPhy(adapter, &phys[n++], kPhyErp, kCckRates, kOfdmRates);
    FillPhy(adapter, &phys[n++], kPhyHt, kCckRates, kOfdmRates);
    FillPhy(adapter, &phys[n++], kPhyVht, kCckRates, kOfdmRates);
    if (he) FillPhy(adapter, &phys[n++], kPhyHe, kCckRates, kOfdmRates);
}

// Sets the parts the bands have in common. Channels is left to the caller, because each band gets
// its channels from a different source.
void FillBand(AdapterContext* adapter, WdiBandInfo* band, uint32_t bandId,
              std::span<const uint32_t> phyTypes) {
    band->BandCapabilities = {bandId, 1};
    band->PhyTypes = U32List(adapter, phyTypes);
    band->ChannelWidths = U32List(adapter, kChannelWidths);
}

void BuildBandList(AdapterContext* adapter, os::wdi::WdiAdapterCapabilities* caps) {
    const bool dualBand = adapter->SingleBand == 0;
    const bool he = WdiCapHeDevice(adapter->PciDeviceId);
    const bool sixGhz = WdiCap6gBandPresent(adapter);
    // One entry for 2.4 GHz and one for each further band, giving 1 to 3. The 6 GHz test itself
    // requires SingleBand to be 0, so a 6 GHz entry comes only together with a 5 GHz one. The
    // count has to match the blocks below.
    const uint32_t count = 1 + (dualBand ? 1 : 0) + (sixGhz ? 1 : 0);
    caps->Bands = OwnedList<WdiBandInfo>(adapter, count);
    if (caps->Bands.Elements == nullptr) return;
    WdiBandInfo* bands = Items<WdiBandInfo>(caps->Bands);
    uint32_t n = 0;

    {
        WdiBandInfo* b = &bands[n++];
        const uint32_t phy[] = {kPhyHrDsss, kPhyErp, kPhyHt, kPhyVht, kPhyHe};
        // HE stands last in the array, so shortening the span from 5 to 4 drops just that type.
        // The 5 GHz block uses the same trick with 4 and 3.
        FillBand(adapter, b, WDI_BAND_ID_2400, std::span<const uint32_t>(phy, he ? 5 : 4));
        // Sized and filled from one copy of the list, so a rebuild in between
        // cannot make the two disagree.
        ChannelListEntry list[CHANNEL_LIST_MAX];
        const uint32_t listed = DomainCopyChannelList(adapter, list);
        // The number of 2.4 GHz channels; inside this block it hides the band count above.
        uint32_t count = 0;
        for (uint32_t i = 0; i < listed; ++i) count += list[i].Band == RLM_BAND_2G4 ? 1 : 0;
        b->Channels = OwnedList<WdiChannelMapping>(adapter, count);
        uint32_t filled = 0;
        // The bound on Count also covers a failed allocation: Count is 0 then and nothing is
        // written.
        for (uint32_t i = 0; i < listed && filled < b->Channels.Count; ++i) {
            if (list[i].Band != RLM_BAND_2G4) continue;
            Items<WdiChannelMapping>(b->Channels)[filled++] = {
                list[i].ChannelNum, WdiChannelFrequency(WDI_BAND_ID_2400, list[i].ChannelNum)};
        }
    }
    if (dualBand) {
        WdiBandInfo* b = &bands[n++];
        const uint32_t phy[] = {kPhyOfdm, kPhyHt, kPhyVht, kPhyHe};
        FillBand(adapter, b, WDI_BAND_ID_5000, std::span<const uint32_t>(phy, he ? 4 : 3));
        // This band reports the fixed table whatever the regulatory channel list holds, unlike 2.4
        // GHz above.
        b->Channels = OwnedList<WdiChannelMapping>(adapter, std::size(k5gChannels));
        for (uint32_t i = 0; i < b->Channels.Count; ++i) {
            Items<WdiChannelMapping>(b->Channels)[i] = {
                k5gChannels[i], WdiChannelFrequency(WDI_BAND_ID_5000, k5gChannels[i])};
        }
    }
    if (sixGhz) {
        WdiBandInfo* b = &bands[n++];
        const uint32_t phy[] = {kPhyOfdm, kPhyHe};
        FillBand(adapter, b, WDI_BAND_ID_6000, phy);
        b->Channels = OwnedList<WdiChannelMapping>(adapter, k6gChannelCount);
        for (uint32_t i = 0; i < b->Channels.Count; ++i) {
            // Index 0 gives channel 1 at 5955 MHz, and the last index, 58, gives channel 233 at
            // 7115 MHz.
            const uint32_t channel = 1 + 4 * i;
            Items<WdiChannelMapping>(b->Channels)[i] = {
                channel, WdiChannelFrequency(WDI_BAND_ID_6000, channel)};
        }
    }
}

// The inner lists go first, because their pointers live in the elements of the outer list and are
// lost once that is freed. All of them end up empty, so the call may be repeated.
void FreeBandAndPhyLists(os::wdi::WdiAdapterCapabilities* caps) {
    if (caps->Bands.Elements != nullptr) {
        for (uint32_t i = 0; i < caps->Bands.Count; ++i) {
            WdiBandInfo& b = Items<WdiBandInfo>(caps->Bands)[i];
            FreeList(&b.PhyTypes, sizeof(uint32_t));
            FreeList(&b.Channels, sizeof(WdiChannelMapping));
            FreeList(&b.ChannelWidths, sizeof(uint32_t));
        }
    }
    FreeList(&caps->Bands, sizeof(WdiBandInfo));
    if (caps->Phys.Elements != nullptr) {
        for (uint32_t i = 0; i < caps->Phys.Count; ++i) {
            WdiPhyInfo& p = Items<WdiPhyInfo>(caps->Phys)[i];
            FreeList(&p.TxPowerLevels, sizeof(uint32_t));
            FreeList(&p.DataRates, sizeof(WdiDataRateEntry));
        }
    }
    FreeList(&caps->Phys, sizeof(WdiPhyInfo));
}

// Fills the members that need no allocation, so it can run again without leaking. The text and
// address lists point into the adapter, which must therefore outlive the record.
void FillFixedMembers(AdapterContext* adapter) {
    os::wdi::WdiAdapterCapabilities& caps = adapter->Capabilities;
    const uint32_t hlk = adapter->Registry.Hlk_feature_optional;
    const bool apP2p = (hlk & HLK_AP_P2P_ATTRIBUTES) != 0;
    caps.Presence = os::wdi::WDI_CAP_COMMUNICATION | os::wdi::WDI_CAP_DATAPATH |
                    os::wdi::WDI_CAP_BAND_INFO | os::wdi::WDI_CAP_PHY_INFO;
    // Presence decides whether these three groups are reported; their members are filled in below
    // either way.
    if (apP2p) {
        caps.Presence |= os::wdi::WDI_CAP_AP | os::wdi::WDI_CAP_VIRTUALIZATION |
                         os::wdi::WDI_CAP_P2P;
    }
    caps.CommunicationAttributes.CommunicationCapabilities = 2048;

    os::wdi::WdiInterfaceCapabilities& ic = caps.InterfaceAttributes.InterfaceCapabilities;
    ic = {};
    ic.MaxMtuSize = 1500;
    ic.MaxMulticastListSize = 32;
    std::memcpy(ic.PermanentMacAddress, adapter->PermanentAddress, 6);
    ic.MaxTxRate = 600'000'000;
    ic.MaxRxRate = 600'000'000;
    ic.InterconnectType = 1;
    ic.SupportsPowerManagement = 1;
    ic.SupportsDot11MibStatistics = 1;
    ic.SupportsWakeOnLan = 1;
    ic.SupportsActionFramesOnLowPower = (hlk & HLK_INTERFACE_BIT2) != 0 ? 1 : 0;
    // The low four bits count transmit streams and the next four receive streams: 0x21 means one
    // transmit and two receive.
    ic.NumTxStreams = static_cast<uint8_t>(adapter->StreamConfig & 0x0F);
    ic.NumRxStreams = static_cast<uint8_t>((adapter->StreamConfig >> 4) & 0x0F);
    ic.NumChannels = 2;
    ic.SupportsLowPower = 0;
    ic.SupportsDynamicSmps = 1;
    ic.SupportsMiracast = 1;
    const uint8_t radioOffMask[6] = {3, 0, 0, 0, 0, 0};
    std::memcpy(ic.HardwareRadioOffMask, radioOffMask, 6);
    ic.SupportsFastTransition = adapter->Registry.FastTransition == 1 ? 1 : 0;
    ic.SupportsMultipleBands = 1;
    ic.SupportsEcsa = 1;
    ic.SupportsDot11Roaming = 1;
    ic.SupportsBeaconReport = 1;

    // The firmware version: the ROM patch's build text when the patch is
    // cached, else the driver's name.
    char* text = adapter->FirmwareVersionText;
    std::memset(text, 0, WDI_FIRMWARE_VERSION_BUFFER);
    std::memcpy(text, "Qvowl6", 6);
    const FwImageCacheEntry& patch = adapter->FwImageCache[FW_IMAGE_ROM_PATCH];
    // The size test keeps the 14-byte copy inside the cached image. Those 14 bytes replace the
    // six-byte default completely, while the reported length is the same constant in both cases.
    if (patch.Loaded != 0 && patch.Buffer != nullptr && patch.Size >= 14) {
        std::memcpy(text, patch.Buffer, 14);
    }
    caps.InterfaceAttributes.FirmwareVersion = TlvArray{WDI_FIRMWARE_VERSION_LENGTH, text};

    os::wdi::WdiStationAttributes& sta = caps.StationAttributes;
    sta.StationCapabilities = {};
    sta.StationCapabilities.ScanSsidListSize = 4;
    sta.StationCapabilities.DesiredBssidListSize = 1;
    sta.StationCapabilities.DesiredSsidListSize = 1;
    sta.StationCapabilities.PrivacyExemptionListSize = 32;
    sta.StationCapabilities.KeyMappingTableSize = 12;
    sta.StationCapabilities.DefaultKeyTableSize = 4;
    sta.StationCapabilities.WepKeyValueMaxLength = 13;
    sta.StationCapabilities.MaxNumPerSta = 12;
    sta.StationCapabilities.SupportedQosFlags = 1;
    sta.StationCapabilities.HostFipsModeImplemented = (hlk & HLK_STATION_BIT0) != 0 ? 1 : 0;
    sta.StationCapabilities.MfpCapable = (hlk & HLK_STATION_BIT1) != 0 ? 1 : 0;
    sta.StationCapabilities.AutoPowerSaveMode = 1;
    sta.StationCapabilities.BssListCachemode = 1;
    sta.StationCapabilities.ConnectBssSelectionOverride = 1;
    sta.StationCapabilities.MaxNetworkOffloadListSize =
        adapter->Registry.NLOEnable != 0 ? NLO_OFFLOAD_LIST_SIZE : 0;
    sta.Presence = 0x7;
    sta.UnicastAlgorithms = StaticList(kStaUnicast);
    sta.MulticastDataAlgorithms = StaticList(kStaMulticastData);
    sta.MulticastMgmtAlgorithms = StaticList(kStaMulticastMgmt);

    caps.ApAttributes.ApCapabilities = {4, 1, 32, 64, 64, 4, 13, 0};
    caps.ApAttributes.UnicastAlgorithms = StaticList(kApUnicast);
    caps.ApAttributes.MulticastDataAlgorithms = StaticList(kApMulticastData);

    caps.VirtualizationAttributes.VirtualizationCapabilities = {1, 3, 1, 1, 2, 2};

    os::wdi::WdiP2pCapabilities& p2p = caps.P2pAttributes.P2pCapabilities;
    p2p = {};
    p2p.ConcurrentGoCount = 1;
    p2p.ConcurrentClientCount = 2;
    p2p.WpsVersionSupport = 2;
    p2p.ServiceDiscoverySupported = 1;
    p2p.ClientDiscoverabilitySupported = 1;
    p2p.DeviceAddressCount = 4;
    Ndis6CommonGetNewMacAddress(adapter, 3, 2, adapter->P2pDeviceAddress);
    std::memcpy(p2p.DeviceAddress, adapter->P2pDeviceAddress, 6);
    p2p.DiscoveryFilterListSize = 2;
    p2p.GroupOwnerTimeToLive = 8;
    p2p.MaxSecondaryAdapterTypeListSize = 2048;
    p2p.InvitationSupported = 1;
    p2p.ProvisionDiscoverySupported = 1;
    // The numbers asked for here start at 3 because the device address above took 2; keep the two
    // ranges apart.
    for (uint32_t i = 0; i < WDI_P2P_INTERFACE_ADDRESS_COUNT; ++i) {
        Ndis6CommonGetNewMacAddress(adapter, 3, 3 + i, adapter->P2pInterfaceAddresses[i].Address);
    }
    // The reported count is a constant of its own and must not exceed
    // WDI_P2P_INTERFACE_ADDRESS_COUNT, the number of entries just filled.
    caps.P2pAttributes.InterfaceAddresses =
        TlvArray{WDI_P2P_INTERFACE_ADDRESSES_REPORTED, adapter->P2pInterfaceAddresses};

    caps.DatapathAttributes.DatapathCapabilities = {0, 0x20, 1, 1, 1, 64, 64, 0, 4804};
}

}  // namespace

// Both the PHY list and the bands' PHY types ask here, so the two agree on whether HE is offered.
bool WdiCapHeDevice(uint16_t id) { return HalFamilyDevice(id); }

// The band list's own 6 GHz test: unlike the channel list's, a ChannelMode
// of 0 (not Win10dis6G) admits an older NDIS.
bool WdiCap6gBandPresent(AdapterContext* adapter) {
    const uint16_t id = adapter->PciDeviceId;
    const bool chip = id == 0x3A51 || id == 0x3A52 || id == 0x3A43 || id == 0x3A42 || id == 0x3A41;
    // The version test is strict: NDIS 6.85 itself passes only with ChannelMode 0, while 6.86
    // (0x00060056) passes in any mode. The chip, dual-band, registry and firmware conditions apply
    // in both cases.
    return chip && adapter->SingleBand == 0 && (adapter->Registry.Config_6G & 1) != 0 &&
           adapter->FwCap6Ghz != 0 &&
           (AdapterNdisVersion(adapter) > kNdis685 || adapter->Registry.ChannelMode == 0);
}

// Gives the centre frequency in MHz, or 0 for an unknown band: channel 36 at 5 GHz is 5000 + 180 =
// 5180. The channel number is not checked, so a number the band does not have still gives a
// frequency.
uint32_t WdiChannelFrequency(uint32_t bandId, uint32_t channel) {
    switch (bandId) {
    case WDI_BAND_ID_2400:
        // Channel 14 lies off the 5 MHz grid: the formula would give 2477 instead of 2484. Channel
        // 1 gives 2412.
        return channel == 14 ? 2484 : 2407 + 5 * channel;
    case WDI_BAND_ID_5000:
        return 5000 + 5 * channel;
    case WDI_BAND_ID_6000:
        return 5950 + 5 * channel;
    default:
        return 0;
    }
}

// Copies one band's channels into the caller's span, in the order of the channel list, and returns
// how many were written. An unknown selector returns 0 and leaves the span untouched. A span that
// is too short cuts the list off without an error, so a result equal to its size may be
// incomplete.
uint32_t WdiInitBandChannelList(AdapterContext* adapter, std::span<WdiChannelMapping> entries,
                                uint32_t selector) {
    uint32_t band = 0;
    switch (selector) {
    case 1:
        band = RLM_BAND_2G4;
        break;
    case 2:
        band = RLM_BAND_5G;
        break;
    case 3:
    case 4:
        band = selector;
        break;
    case 5:
        band = RLM_BAND_6G;
        break;
    default:
        return 0;
    }
    ChannelListEntry list[CHANNEL_LIST_MAX];
    const uint32_t n = DomainCopyChannelList(adapter, list);
    uint32_t filled = 0;
    for (uint32_t i = 0; i < n && filled < entries.size(); ++i) {
        if (list[i].Band != band) continue;
        entries[filled++] = {list[i].ChannelNum, WdiChannelFrequency(band, list[i].ChannelNum)};
    }
    return filled;
}

NTSTATUS WdiInitPhyBandAttrib(AdapterContext* adapter) {
    // The band list reports the plan's 2.4 GHz channels: build the plan if
    // the bring-up has not sent the regulatory domain yet.
    if (adapter->DomainInfo == nullptr) DomainGetDomainInfo(adapter);
    // Releases the lists of an earlier build, whose pointers the two builders below would
    // overwrite.
    FreeBandAndPhyLists(&adapter->Capabilities);
    BuildPhyList(adapter, &adapter->Capabilities);
    BuildBandList(adapter, &adapter->Capabilities);
    // The status is that of the OID parameter buffers alone. The builders return nothing: a list
    // that got no memory is simply empty.
    return WdiAllocateOidParamBuffer(adapter);
}

NTSTATUS WdiInitAttrib(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = WdiInitPhyBandAttrib(adapter);
    if (status != STATUS_SUCCESS) return status;
    // Runs before FillFixedMembers, which copies PermanentAddress into the record.
    NdisCommonInitCheckMacAddress(adapter);
    FillFixedMembers(adapter);
    // Bit 3 of Hlk_feature_optional asks for the wake-on-WLAN capabilities.
    if ((adapter->Registry.Hlk_feature_optional & HLK_PM_CAPABILITIES) != 0) {
        // Added only now because FillFixedMembers assigns Presence afresh and would wipe the bit.
        adapter->Capabilities.Presence |= os::wdi::WDI_CAP_PM;
        WoWLANNdisPmCapabilitiesInitialization(adapter, &adapter->Capabilities.PmCapabilities);
    }
    // Set last, so that the query's first successful test of it comes after a finished build; the
    // early returns above do not reach it.
    adapter->CapabilitiesBuilt = 1;
    return STATUS_SUCCESS;
}

void WdiFreeAttrib(AdapterContext* adapter) {
    if (adapter == nullptr) return;
    // The owned lists must be freed before the record is replaced, since the assignment below
    // drops their pointers. The constant tables and adapter buffers are just forgotten. With the
    // mark cleared, later capability queries fail until the next build.
    FreeBandAndPhyLists(&adapter->Capabilities);
    adapter->Capabilities = os::wdi::WdiAdapterCapabilities{};
    adapter->CapabilitiesBuilt = 0;
    WdiFreeOidParamBuffer(adapter);
}

NTSTATUS WdiGeneratorGetAdapterCapabilities(AdapterContext* adapter, NDIS_OID_REQUEST* request) {
    if (adapter == nullptr || request == nullptr) return STATUS_UNSUCCESSFUL;
    if (adapter->CapabilitiesBuilt == 0) return STATUS_UNSUCCESSFUL;
    // A shallow copy: its lists still point at the adapter's memory, so they must not be freed or
    // rebuilt while the message is being generated.
    const os::wdi::WdiAdapterCapabilities copy = adapter->Capabilities;
    uint8_t* tlvs = nullptr;
    uint32_t length = 0;
    NTSTATUS status = os::wdi::TlvGenerate(os::wdi::kWdiMsgGetAdapterCapabilities, &copy,
                                           &adapter->TlvCtx, &tlvs, &length);
    if (status != STATUS_SUCCESS) {
        DBGPRINT(DBG_WDI, DBG_LVL_ERROR, "capabilities: generate 0x%08x",
                 static_cast<uint32_t>(status));
        return status;
    }
    status = WdiEventFillQueryReply(adapter, request, tlvs, length);
    // Freed whether or not the reply could be filled; the status returned is the fill's.
    os::wdi::TlvFreeGenerated(tlvs);
    return status;
}

// Renders the channel list as one line of text. A single passive channel 36 with band value 2
// reads "channel list (1): 36/5GHz/passive".
std::string WdiFormatChannelList(AdapterContext* adapter) {
    ChannelListEntry list[CHANNEL_LIST_MAX];
    const uint32_t n = DomainCopyChannelList(adapter, list);
    std::string out = "channel list (" + std::to_string(n) + "):";
    static const char* const kBandNames[] = {"?", "2.4", "5", "6"};
    for (uint32_t i = 0; i < n; ++i) {
        // Even a ten-digit channel number with both suffixes takes 32 characters and the
        // terminator, so 40 is enough.
        char item[40];
        std::snprintf(item, sizeof(item), " %u/%sGHz%s%s", list[i].ChannelNum,
                      list[i].Band < 4 ? kBandNames[list[i].Band] : "?",
                      (list[i].Flags & CHANNEL_FLAG_PASSIVE) != 0 ? "/passive" : "",
                      (list[i].Flags & CHANNEL_FLAG_RADAR) != 0 ? "/radar" : "");
        out += item;
    }
    return out;
}

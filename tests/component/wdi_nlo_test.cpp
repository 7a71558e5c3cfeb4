// The OS's network-list offload and its discovery indication: the list as
// the firmware's offload record gets it, the switch of a running offload,
// the requests refused or cut, and the discovery the indication carries for
// each kind of frame.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_nlo.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/wdi/tlv_format.h"
#include "os/wdi/tlv_nlo.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

using namespace os::wdi;

constexpr uint8_t kNloSwitch = 0x61;
constexpr uint8_t kNloList = 0x62;

// An OS request, its records kept alive with it.
struct NloRequest {
    struct Net {
        std::string ssid;
        uint8_t hidden;
        std::vector<WdiNloAlgorithmPair> pairs;
    };
    std::vector<Net> nets;
    std::vector<std::vector<uint32_t>> channels;  // per band: 2.4 GHz, 5 GHz
    WdiNloValues values{1, 2, 3, 4, 5, 6};

    WdiSetNetworkListOffloadParameters Build() {
        records.clear();
        for (Net& n : nets) {
            WdiNloNetwork r{};
            r.Ssid = {static_cast<uint32_t>(n.ssid.size()),
                      reinterpret_cast<uint8_t*>(n.ssid.data())};
            r.Hidden = n.hidden;
            r.Pairs = {static_cast<uint32_t>(n.pairs.size()), n.pairs.data()};
            records.push_back(r);
        }
        bands.clear();
        for (size_t b = 0; b < channels.size(); ++b) {
            WdiBandChannel c{};
            c.BandId = static_cast<uint32_t>(b + 1);
            c.Channels = {static_cast<uint32_t>(channels[b].size()), channels[b].data()};
            bands.push_back(c);
        }
        WdiSetNetworkListOffloadParameters p{};
        p.Presence = WDI_NLO_LIST_PRESENT;
        p.List.Values = values;
        p.List.Networks = {static_cast<uint32_t>(records.size()), records.data()};
        if (!bands.empty()) {
            p.List.Presence = WDI_NLO_CHANNELS_PRESENT;
            p.List.Channels = {static_cast<uint32_t>(bands.size()), bands.data()};
        }
        return p;
    }
    std::vector<WdiNloNetwork> records;
    std::vector<WdiBandChannel> bands;
};

class NetworkListOffload : public WdiAdapterFixture {
  protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        std::lock_guard lock(commandsLock);
        commands.clear();
    }
    NDIS_STATUS Set(const WdiSetNetworkListOffloadParameters& p) {
        return host_.SendMessage(OID_WDI_SET_NETWORK_LIST_OFFLOAD, Header(1),
                                 kWdiMsgSetNetworkListOffload, &p)
            .Status;
    }
    std::vector<SentCommand> Sent(uint8_t id) {
        std::lock_guard lock(commandsLock);
        std::vector<SentCommand> out;
        for (const auto& c : commands) {
            if (c.CommandId == id) out.push_back(c);
        }
        return out;
    }
    PortContext* port_ = nullptr;
};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The offload record: one 44-byte entry per (network, pair) in order, the
// hidden network's SSID also in the hidden table at its entry's index, the
// channels of every band, the port's BSS index and four of the six values.
TEST_F(NetworkListOffload, TheListBecomesTheFirmwaresRecordAndARunningOffloadStopsFirst) {
    NloRequest r;
    r.nets = {{"home", 0, {{7, 4}, {1, 0}}}, {"cafe", 1, {{1, 0}}}};
    r.channels = {{1, 6}, {36}};
    ASSERT_EQ(Set(r.Build()), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NloOn, 1);
    ASSERT_EQ(Sent(kNloList).size(), 1u);
    EXPECT_TRUE(Sent(kNloSwitch).empty());  // started at the sleep, not now
    const std::vector<uint8_t> b = Sent(kNloList)[0].Payload;
    ASSERT_EQ(b.size(), 1288u);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], adapter_->Nlo.Sequence);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[3], 3);
    EXPECT_EQ(b[4], 3);
    struct Entry {
        const char* ssid;
        uint8_t flags;
        uint16_t cipher;
    };
    const Entry entries[] = {{"home", 7, 4}, {"home", 1, 0}, {"cafe", 0x81, 0}};
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = 368 + 44 * i;
        const size_t n = std::strlen(entries[i].ssid);
        EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + n), entries[i].ssid) << i;
        EXPECT_EQ(b[at + n], 0) << i;
        EXPECT_EQ(b[at + 33], n) << i;
        EXPECT_EQ(b[at + 34], entries[i].flags) << i;
        EXPECT_EQ(b[at + 36] | (b[at + 37] << 8), entries[i].cipher) << i;
    }
    EXPECT_EQ(U32(b, 8 + 36 * 2), 4u);
    EXPECT_EQ(std::string(b.begin() + 8 + 36 * 2 + 4, b.begin() + 8 + 36 * 2 + 8), "cafe");
    EXPECT_EQ(U32(b, 8), 0u);  // the visible network's entries
    EXPECT_EQ(b[1072], 4);
    EXPECT_EQ(b[1073], 3);
    const std::vector<uint8_t> channels(b.begin() + 1076, b.begin() + 1082);
    EXPECT_EQ(channels, (std::vector<uint8_t>{1, 1, 1, 6, 2, 36}));
    EXPECT_EQ(b[1224], port_->BssIndex);
    EXPECT_EQ(U32(b, 1228), 3u);
    EXPECT_EQ(U32(b, 1232), 5u);
    EXPECT_EQ(U32(b, 1236), 4u);
    EXPECT_EQ(U32(b, 1240), 6u);

    // A running offload stops before a new list; no list switches it off.
    adapter_->Nlo.Active = 1;
    WdiSetNetworkListOffloadParameters none{};
    ASSERT_EQ(Set(none), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NloOn, 0);
    EXPECT_EQ(adapter_->Nlo.Active, 0);
    ASSERT_EQ(Sent(kNloSwitch).size(), 1u);
    EXPECT_EQ(Sent(kNloSwitch)[0].Payload, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(Sent(kNloList).size(), 1u);

    // With the start word's bit 0 the offload starts with the list.
    adapter_->Nlo.StartWord = NLO_START_AT_ONCE;
    ASSERT_EQ(Set(r.Build()), STATUS_SUCCESS);
    ASSERT_EQ(Sent(kNloSwitch).size(), 2u);
    EXPECT_EQ(Sent(kNloSwitch)[1].Payload, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(adapter_->Nlo.Active, 1);
}

TEST_F(NetworkListOffload, RequestsTheRecordCannotTakeAreRefusedOrCut) {
    // The radio off: accepted, the offload left off, nothing sent.
    adapter_->AdapterFlags.fetch_or(AF_RADIO_OFF);
    NloRequest r;
    r.nets = {{"home", 0, {{1, 0}}}};
    ASSERT_EQ(Set(r.Build()), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->NloOn, 0);
    EXPECT_TRUE(Sent(kNloList).empty());
    adapter_->AdapterFlags.fetch_and(~AF_RADIO_OFF);

    // An SSID longer than 32 bytes: refused; the list set before stays as
    // it was and nothing is sent.
    ASSERT_EQ(Set(r.Build()), STATUS_SUCCESS);
    NloRequest tooLong;
    tooLong.nets = {{"cafe", 0, {{1, 0}}}, {std::string(33, 'x'), 0, {{1, 0}}}};
    EXPECT_EQ(Set(tooLong.Build()), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(adapter_->NloOn, 1);
    EXPECT_EQ(adapter_->Nlo.Request.NetworkCount, 1u);
    EXPECT_EQ(adapter_->Nlo.Request.Networks[0].Ssid[0], 'h');
    EXPECT_EQ(Sent(kNloList).size(), 1u);

    // More networks than the adapter announces: refused as a whole, the
    // list before stays and nothing is sent.
    WdiAdapterCapabilities caps{};
    ASSERT_EQ(QueryAdapterCapabilities(host_, &caps), STATUS_SUCCESS);
    const uint32_t announced = caps.StationAttributes.StationCapabilities.MaxNetworkOffloadListSize;
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
    ASSERT_EQ(announced, 10u);
    NloRequest tooMany;
    for (uint32_t i = 0; i <= announced; ++i) {
        tooMany.nets.push_back({"n" + std::to_string(i), 0, {{7, 4}}});
    }
    EXPECT_EQ(Set(tooMany.Build()), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(adapter_->Nlo.Request.NetworkCount, 1u);
    EXPECT_EQ(Sent(kNloList).size(), 1u);

    // As many networks as announced, of five pairs each: all are taken,
    // and the record holds sixteen entries of four pairs' worth.
    NloRequest many;
    for (uint32_t i = 0; i < announced; ++i) {
        many.nets.push_back({"n" + std::to_string(i), 0, std::vector<WdiNloAlgorithmPair>(5, {7, 4})});
    }
    ASSERT_EQ(Set(many.Build()), STATUS_SUCCESS);
    ASSERT_EQ(Sent(kNloList).size(), 2u);
    EXPECT_EQ(Sent(kNloList)[1].Payload[3], 16);
    EXPECT_EQ(adapter_->Nlo.Request.NetworkCount, announced);
    EXPECT_EQ(adapter_->Nlo.Request.Networks[0].PairCount, 4u);
}

// A sleep that wants the offload gives the firmware the stored list again
// before it starts it: a firmware downloaded since the OS set the list (the
// chip lost its power in an earlier sleep) would otherwise look for nothing.
// Only a sleep armed for the offload's discovery starts it.
TEST_F(NetworkListOffload, TheSleepGivesTheFirmwareTheStoredListAgain_Departure) {
    NloRequest r;
    r.nets = {{"home", 0, {{1, 0}}}};
    ASSERT_EQ(Set(r.Build()), STATUS_SUCCESS);
    adapter_->WowArmed.store(1);
    adapter_->WowWakeFeatures = 0;
    NloSwitchForSleep(adapter_, port_);
    EXPECT_TRUE(Sent(kNloSwitch).empty());
    EXPECT_EQ(adapter_->Nlo.Active, 0);

    adapter_->WowWakeFeatures = 0x100;  // the OS asked to be woken by a discovery
    NloSwitchForSleep(adapter_, port_);
    std::vector<uint8_t> order;
    {
        std::lock_guard lock(commandsLock);
        for (const auto& c : commands) order.push_back(c.CommandId);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{kNloList, kNloList, kNloSwitch}));
    EXPECT_EQ(Sent(kNloList)[1].Payload[368 + 33], 4);
    EXPECT_EQ(Sent(kNloSwitch)[0].Payload[0], 0);
    EXPECT_EQ(adapter_->Nlo.Active, 1);
    NloSwitchAfterWake(adapter_, port_);
    EXPECT_EQ(Sent(kNloSwitch).size(), 2u);
    EXPECT_EQ(adapter_->Nlo.Active, 0);
}

// The discovery of each kind of frame: a beacon and a probe response are
// reported with their body, BSSID, signal, the adapter's channel and device
// context; a data frame, another management frame and a frame shorter than
// its header are not.
TEST_F(NetworkListOffload, TheDiscoveryReportsBeaconsAndProbeResponsesOnly) {
    adapter_->CurrentChannel.store(40);
    adapter_->ChPrivilegeBand = 2;
    adapter_->BssDeviceContext = 0x5A5A0001;
    struct Case {
        const char* name;
        uint8_t fc0;
        size_t length;
        uint32_t presence;  // 0: nothing reported
    };
    const Case cases[] = {
        {"beacon", 0x80, 40, WDI_NLO_DISCOVERY_BEACON_PRESENT},
        {"probe response", 0x50, 40, WDI_NLO_DISCOVERY_PROBE_PRESENT},
        {"data", 0x08, 40, 0},
        {"authentication", 0xB0, 40, 0},
        {"short beacon", 0x80, 23, 0},
    };
    for (const Case& c : cases) {
        host_.ClearIndications();
        std::vector<uint8_t> frame(c.length, 0);
        frame[0] = c.fc0;
        for (size_t i = 16; i < 22 && i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
        for (size_t i = 24; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xB0 + i);
        WdiGeneratorEventIndicateNLODiscovery(adapter_, port_, frame.data(),
                                              static_cast<uint32_t>(frame.size()), -60);
        const auto got = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY);
        if (c.presence == 0) {
            EXPECT_FALSE(got.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name;
        WdiNloDiscovery d{};
        ASSERT_EQ(TlvParse(kWdiMsgNloDiscovery, got->Payload, nullptr, &d, sizeof d),
                  STATUS_SUCCESS)
            << c.name;
        EXPECT_EQ(d.Presence, c.presence | WDI_NLO_DISCOVERY_CONTEXT_PRESENT) << c.name;
        const TlvArray& body = c.presence == WDI_NLO_DISCOVERY_BEACON_PRESENT ? d.Beacon
                                                                               : d.ProbeResponse;
        ASSERT_EQ(body.Count, 16u) << c.name;
        EXPECT_EQ(static_cast<const uint8_t*>(body.Elements)[0], 0xB0 + 24) << c.name;
        EXPECT_EQ(d.Bssid[0], 16) << c.name;
        EXPECT_EQ(d.Bssid[5], 21) << c.name;
        EXPECT_EQ(d.Signal.Rssi, -60) << c.name;
        EXPECT_EQ(d.Signal.LinkQuality, MlmeInfoGetLinkQuality(adapter_, -60)) << c.name;
        EXPECT_EQ(d.Channel.ChannelNumber, 40u) << c.name;
        EXPECT_EQ(d.Channel.BandId, 2u) << c.name;
        EXPECT_EQ(d.DeviceContext, 0x5A5A0001u) << c.name;
        TlvCleanup(kWdiMsgNloDiscovery, &d);
    }
    WdiGeneratorEventIndicateNLODiscovery(adapter_, port_, nullptr, 40, -60);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY), 0u);
}

}  // namespace

// The BSS list the OS sees, end to end: an opened adapter on a simulated
// chip, frames of many access points handed to the MLME classification while
// the synchronisation machine scans, and the OS's BSS-list query over the
// WDI host, decoded there. Ageing runs on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_reposit.h"
#include "driver/Common/mlme/mlmesync_scan.h"
#include "driver/Common/mlme/mlmesync_scanbeacon.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tests/support/bss_frames.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

using bsstest::ApSpec;
using bsstest::Bytes;
using bsstest::MacOf;

// The virtual clock counts in 100 ns units, so one second is ten million of them.
constexpr int64_t kSecond = 10'000'000;

using simtest::WaitFor;

// One BSS entry as the OS decoded it.
struct OsBss {
    // The six raw address bytes, not printable text. They may hold zero bytes, so the string is
    // built with an explicit length of 6 and serves only as a map key.
    std::string bssidKey;
    uint8_t lastByte = 0;
    uint32_t band = 0;
    uint32_t channel = 0;
    int32_t rssi = 0;
    // 0 the first time an entry is reported to the OS, 1 in later reports.
    uint8_t reported = 0;
    // Frame bodies without the MAC header. The one the indication did not carry stays empty.
    Bytes beacon, probe;
    std::string ssid;
};

// Each test runs once per chip id given as the parameter. Hear puts a frame in and returns when it
// is classified, and BssList then reads the result back through the OS side, so a test is a plain
// sequence of the two.
class BssListE2e : public OpenedSimFixture<::testing::TestWithParam<uint16_t>> {
protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before the adapter is plugged.
        if (HasFatalFailure()) return;
        adapter_ = PlugAndOpen(GetParam());
        ASSERT_FALSE(HasFailure());
        port0_ = adapter_->Ports[0];
        ASSERT_NE(port0_, nullptr);
        ASSERT_NE(adapter_->BssRepositTab.Entries, nullptr);
        adapter_->Registry.SP6GDefaultAction = 0;
        adapter_->Registry.VLP6GDefaultAction = 0;
        // The scan itself is started elsewhere: here the machine is put in
        // its scanning state with the scan action in its beacon cells.
        ASSERT_TRUE(MlmeWaitIdle());
        // Beacons and probe responses share one action. The machine is idle at this point, so its
        // table and state are not changed under a running handler.
        StateTableSetAction(&port0_->SyncMachine, SyncStateScan, SyncMsgPeerBeacon, MlmeSyncPeerBeaconAtScanAction);
        StateTableSetAction(&port0_->SyncMachine, SyncStateScan, SyncMsgPeerProbeRsp, MlmeSyncPeerBeaconAtScanAction);
        port0_->SyncMachine.CurrState = SyncStateScan;
    }

    // An empty queue is not enough: a message already taken off it may still be in its handler, so
    // both conditions must hold.
    bool MlmeWaitIdle() {
        return WaitFor([this] {
            return MlmeQueueIsEmpty(&adapter_->Mlme) && adapter_->Mlme.HandlerRunning.load() == 0;
        });
    }

    // The 6 GHz flag is tested first because channel numbers repeat across bands: 37 with the flag
    // is 6 GHz, 36 without it is 5 GHz, and 11 is 2.4 GHz.
    static uint32_t BandOf(const ApSpec& ap) {
        return ap.sixGhz ? BAND_6G : ap.channel > 14 ? BAND_5G : BAND_24G;
    }
    // The frame as the receive path hands it over: band and channel of the
    // receive, the chains' signal.
    void Hear(const ApSpec& ap, int8_t rssi) {
        // Band and channel live in cells shared by the whole adapter, not in the frame, so the
        // frame before must be finished before they change.
        ASSERT_TRUE(MlmeWaitIdle());
        const Bytes f = bsstest::Frame(ap);
        adapter_->RecvBand.store(static_cast<uint8_t>(BandOf(ap)));
        adapter_->RecvChannel.store(ap.channel);
        ASSERT_TRUE(MlmeEnqueueForRecv(adapter_, port0_, 0xFF, rssi, rssi, 0,
                                       static_cast<uint32_t>(f.size()), f.data()));
        // Queuing is followed by an explicit wake-up of the MLME thread. The wait after it makes
        // Hear synchronous: once it returns, the frame has been handled and a query can follow at
        // once.
        KeSetEvent(&adapter_->MlmeThread.WorkEvent);
        ASSERT_TRUE(MlmeWaitIdle());
    }

    // The answer itself needs room for the message header only. The entries travel in separate
    // indications, so the default of 64 bytes is enough for a list of any length.
    os::wdi::OidResult Query(uint32_t outputLength = 64) {
        os::wdi::OidOptions query;  // a method request, as the OS sends it
        query.OutputLength = outputLength;
        WdiMessageHeader header{};
        header.TransactionId = 9;
        return host_.SendOid(OID_WDI_GET_BSS_ENTRY_LIST, header, {}, query);
    }

    // Queries the list and decodes every BSS entry indication it brought.
    std::vector<OsBss> BssList() {
        // Indications pile up in the host, so old ones are dropped first. Otherwise entries of an
        // earlier query would be counted again.
        host_.ClearIndications();
        const auto result = Query();
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        std::vector<OsBss> list;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
            os::wdi::WdiBssEntry r{};
            os::wdi::TlvContext ctx{};
            EXPECT_EQ(os::wdi::TlvParse(os::wdi::kWdiMsgBssEntry, ind.Payload, &ctx, &r, sizeof r),
                      STATUS_SUCCESS);
            OsBss b;
            b.bssidKey = std::string(reinterpret_cast<const char*>(r.Bssid), 6);
            b.lastByte = r.Bssid[5];
            b.band = r.Channel.BandId;
            b.channel = r.Channel.ChannelNumber;
            b.rssi = r.Signal.Rssi;
            b.reported = r.Age.Reported;
            // Copies the bytes out, because the parsed arrays must not be used after TlvCleanup
            // below. A null array becomes an empty vector.
            auto bytes = [](const os::wdi::TlvArray& a) {
                const auto* p = static_cast<const uint8_t*>(a.Elements);
                return p == nullptr ? Bytes{} : Bytes(p, p + a.Count);
            };
            // Presence bit 0 marks a probe response and bit 1 a beacon. A field whose bit is clear
            // is not read.
            if (r.Presence & 0x1) b.probe = bytes(r.ProbeResponse);
            if (r.Presence & 0x2) b.beacon = bytes(r.Beacon);
            // The name comes from the beacon body if there is one, else from the probe response. A
            // hidden network's body does not yield its name.
            b.ssid = bsstest::SsidOfBody(b.beacon.empty() ? b.probe : b.beacon);
            os::wdi::TlvCleanup(os::wdi::kWdiMsgBssEntry, &r);
            list.push_back(std::move(b));
        }
        return list;
    }

    // Puts the port in the connected state by writing its fields, with no association exchange.
    // The flag is added by fetch_or so that the port's other flags survive. The SSID is left to
    // the caller.
    void Connect(const bsstest::Mac& bssid, uint32_t band, uint8_t channel) {
        std::memcpy(port0_->CurrentBssid, bssid.data(), 6);
        port0_->Band = band;
        port0_->Channel = channel;
        port0_->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    }
    // Takes back the connection that Connect only pretended, before the adapter closes. The port
    // is still null if SetUp stopped early.
    void BeforeClose() override {
        if (port0_ != nullptr) port0_->PortFlags.fetch_and(~PORT_FLAG_CONNECTED);
    }

    AdapterContext* adapter_ = nullptr;
    PortContext* port0_ = nullptr;
};

// Skips the 24-byte management frame header, since the list carries only the body that follows it.
Bytes BodyOf(const ApSpec& ap) {
    const Bytes f = bsstest::Frame(ap);
    return Bytes(f.begin() + 24, f.end());
}

// Nine frames must give nine entries. Two of them share a BSSID on different bands, which shows
// that the key is the pair of address and band and not the address alone.
TEST_P(BssListE2e, OneEntryPerBssidAndBandInSignalOrderWithTheFramesAsSent) {
    const auto dual = MacOf(1, 9), open = MacOf(1, 5), owe = MacOf(1, 6);
    struct Heard {
        ApSpec ap;
        int8_t rssi;
    };
    // The rows are deliberately not in signal order, so the sorted list cannot come from insertion
    // order. The two OWE rows point at each other's BSSID, and one row is a probe response instead
    // of a beacon.
    const std::vector<Heard> heard = {
        {{.bssid = MacOf(1, 1), .ssid = "home", .channel = 1, .rsn = true}, -61},
        {{.bssid = MacOf(1, 2), .ssid = "office", .channel = 36, .rsn = true}, -45},
        {{.bssid = MacOf(1, 3), .ssid = "six", .channel = 37, .sixGhz = true, .rsn = true}, -52},
        {{.bssid = MacOf(1, 4), .ssid = "printer", .channel = 11, .wps = true}, -70},
        {{.bssid = open, .ssid = "cafe", .channel = 6, .oweLink = true, .oweBssid = owe,
          .oweSsid = "cafe-owe"},
         -58},
        {{.bssid = owe, .hidden = true, .channel = 6, .rsn = true, .oweLink = true,
          .oweBssid = open},
         -57},
        {{.bssid = dual, .ssid = "both", .channel = 6}, -66},
        {{.bssid = dual, .ssid = "both", .channel = 149}, -48},
        {{.bssid = MacOf(1, 7), .ssid = "secret", .channel = 44, .subtype = bsstest::kProbeResponse},
         -75},
    };
    for (const auto& h : heard) Hear(h.ap, h.rssi);
    Hear(heard[0].ap, -60);  // heard again: one entry, the newer signal

    const auto list = BssList();
    ASSERT_EQ(list.size(), heard.size());
    std::map<std::pair<std::string, uint32_t>, const OsBss*> byKey;
    // Two entries with the same key would fall on one map slot, leaving the map smaller than the
    // list.
    for (const auto& b : list) byKey[{b.bssidKey, b.band}] = &b;
    EXPECT_EQ(byKey.size(), list.size()) << "an entry came twice";
    // Neighbours may be equal, but signal must never rise from one entry to the next.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].rssi, list[i].rssi) << i;
    for (size_t i = 0; i < heard.size(); ++i) {
        const ApSpec& ap = heard[i].ap;
        // The OS numbers the bands 1, 2 and 3 for 2.4, 5 and 6 GHz. The dual-band address
        // therefore gives key band 1 for channel 6 and band 2 for channel 149.
        const auto key = std::make_pair(std::string(reinterpret_cast<const char*>(ap.bssid.data()), 6),
                                        ap.sixGhz ? 3u : ap.channel > 14 ? 2u : 1u);
        ASSERT_TRUE(byKey.count(key)) << i;
        const OsBss& b = *byKey[key];
        EXPECT_EQ(b.channel, ap.channel) << i;
        EXPECT_EQ(b.rssi, i == 0 ? -60 : heard[i].rssi) << i;
        // A beacon must come back in the beacon field and a probe response in the probe field,
        // byte for byte.
        EXPECT_EQ(ap.subtype == bsstest::kBeacon ? b.beacon : b.probe, BodyOf(ap)) << i;
        EXPECT_EQ(b.reported, 0) << i;
        if (!ap.hidden) {
            EXPECT_EQ(b.ssid, ap.ssid) << i;
        }
    }
    // The driver names the hidden OWE half; the frame itself stays as sent.
    const int owei = MlmeRepositSearch(adapter_, owe.data(), BAND_24G);
    ASSERT_GE(owei, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(adapter_->BssRepositTab.Entries[owei].Ssid),
                          adapter_->BssRepositTab.Entries[owei].SsidLen),
              "cafe-owe");
    EXPECT_EQ(adapter_->BssRepositTab.Entries[owei].AuthAlgorithm, AUTH_RSNA_PSK);
    const int wpsi = MlmeRepositSearch(adapter_, MacOf(1, 4).data(), BAND_24G);
    ASSERT_GE(wpsi, 0);
    EXPECT_EQ(adapter_->BssRepositTab.Entries[wpsi].HasWps, 1);

    // A second report lists the same entries, each marked as reported before.
    const auto again = BssList();
    ASSERT_EQ(again.size(), list.size());
    for (const auto& b : again) EXPECT_EQ(b.reported, 1) << b.ssid;
}

// With an age limit of A seconds, the quiet access point is heard at 0. It is still listed at A -
// 1 and gone at A, so an entry is dropped when its age reaches the limit, not only when it passes
// it.
TEST_P(BssListE2e, SilentApAgesOutAndFlushEmptiesTheList) {
    const ApSpec quiet{.bssid = MacOf(2, 1), .ssid = "quiet", .channel = 1};
    const ApSpec loud{.bssid = MacOf(2, 2), .ssid = "loud", .channel = 1};
    Hear(quiet, -50);
    Hear(loud, -50);
    ASSERT_EQ(BssList().size(), 2u);
    // ScanAge is in seconds and is converted to clock units here.
    const int64_t age = adapter_->BssRepositTab.ScanAge * kSecond;
    ASSERT_GT(age, 0);
    os::Clock::Advance(age - kSecond);
    // Only the loud one is refreshed, so at the limit the two differ in nothing but the time they
    // were last heard.
    Hear(loud, -50);
    EXPECT_EQ(BssList().size(), 2u);
    os::Clock::Advance(kSecond);
    Hear(loud, -50);
    auto list = BssList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ssid, "loud");

    WdiMessageHeader header{};
    header.TransactionId = 3;
    EXPECT_EQ(host_.SendOid(OID_WDI_SET_FLUSH_BSS_ENTRY, header).Status, STATUS_SUCCESS);
    // With no connection, a flush leaves nothing to keep: both the reported list and the scan
    // table behind it end up empty.
    EXPECT_TRUE(BssList().empty());
    EXPECT_EQ(adapter_->ScanTab.Count, 0u);
    // The exact comparison works because virtual time has not moved since the flush.
    EXPECT_EQ(port0_->LastBssListFlushTime, static_cast<uint64_t>(os::Clock::SystemTime()));
}

// The list ages while the OS does not scan: an access point heard a scan
// age ago is gone from the next report though nothing was merged since.
// Nor does a scan that never started (its end merges the last scan's table
// again) bring it back as if just heard.
TEST_P(BssListE2e, EntriesAgeWithoutAScanAndAFailedScanDoesNotRefreshThem) {
    const ApSpec quiet{.bssid = MacOf(6, 1), .ssid = "quiet", .channel = 6};
    const ApSpec loud{.bssid = MacOf(6, 2), .ssid = "loud", .channel = 6};
    const int64_t age = adapter_->BssRepositTab.ScanAge * kSecond;
    ASSERT_GT(age, 0);
    Hear(quiet, -50);
    Hear(loud, -50);
    os::Clock::Advance(age - kSecond);
    Hear(loud, -50);
    ASSERT_EQ(BssList().size(), 2u);
    os::Clock::Advance(kSecond);
    auto list = BssList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ssid, "loud");

    // A scan that never started ends as any scan does: the scan table, the
    // last scan's still (the quiet one in it), is merged again.
    ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] {
        // EXPECT is used so that the second merge runs even if the first one fails. Merging waits
        // for an idle MLME because its thread works on the same tables.
        EXPECT_TRUE(MlmeUpdateRepositTabFromScanTab(adapter_, 1, 0));
        EXPECT_TRUE(MlmeUpdateRepositTabFromScanTab(adapter_, 0, 1));
    }));
    // The quiet entry is still in the scan table, but with its old time of hearing, so merging it
    // again must not make it young.
    list = BssList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ssid, "loud");
}

// The access point to be kept is the weaker one, -50 against -40, so it can survive only because
// it is the current BSS and not by its signal.
TEST_P(BssListE2e, FlushWhileConnectedKeepsOnlyTheCurrentBss) {
    const ApSpec mine{.bssid = MacOf(3, 1), .ssid = "mine", .channel = 36};
    Hear(mine, -50);
    Hear({.bssid = MacOf(3, 2), .ssid = "other", .channel = 36}, -40);
    Connect(mine.bssid, BAND_5G, 36);
    // The name is stored as a length and bytes, with no terminator. Connect does not fill it in.
    port0_->SsidLen = 4;
    std::memcpy(port0_->Ssid, "mine", 4);
    WdiMessageHeader header{};
    EXPECT_EQ(host_.SendOid(OID_WDI_SET_FLUSH_BSS_ENTRY, header).Status, STATUS_SUCCESS);
    const auto list = BssList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ssid, "mine");
    EXPECT_EQ(adapter_->ScanTab.Count, 1u);
}

// Three hundred different access points are more than the table holds, so entries must give way.
// The connected one is at -95 while the others lie between -40 and -89, which makes it the first
// to go if signal alone decided.
TEST_P(BssListE2e, ThreeHundredApsKeepTheConnectedBssAndAFullConsistentList) {
    // Port 0 is on the weakest AP of all.
    const ApSpec mine{.bssid = MacOf(4, 0), .ssid = "mine", .channel = 6};
    Hear(mine, -95);
    Connect(mine.bssid, BAND_24G, 6);
    for (int i = 1; i < 300; ++i) {
        // The address stays unique past one byte: 255 gives (5, 255), 256 gives (6, 0) and 299
        // gives (6, 43). Channels run from 1 to 11 and the signal repeats every 50.
        Hear({.bssid = MacOf(static_cast<uint8_t>(5 + i / 256), static_cast<uint8_t>(i)),
              .ssid = "ap" + std::to_string(i), .channel = static_cast<uint8_t>(1 + i % 11)},
             static_cast<int8_t>(-40 - i % 50));
    }
    const auto list = BssList();
    EXPECT_EQ(list.size(), BSS_TABLE_SIZE);
    std::map<std::pair<std::string, uint32_t>, int> seen;
    bool mineListed = false;
    for (const auto& b : list) {
        // The count after the increment is 1 for a new key, so a repeated address and band fails
        // here.
        EXPECT_EQ(++seen[std::make_pair(b.bssidKey, b.band)], 1);
        EXPECT_EQ(b.ssid.empty(), false);
        mineListed |= b.ssid == "mine";
    }
    EXPECT_TRUE(mineListed);
    // Being kept does not move it up: at -95 it still sorts last.
    EXPECT_EQ(list.back().ssid, "mine");
}

// Eight bytes cannot hold the header, so the query fails, names the size it needs and sends no
// indication. A buffer of exactly the header size is enough.
TEST_P(BssListE2e, ShortOutputBufferAnswersTheNeededSize) {
    Hear({.bssid = MacOf(6, 1), .ssid = "x", .channel = 1}, -50);
    host_.ClearIndications();
    const auto shortResult = Query(8);
    EXPECT_EQ(shortResult.Status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(shortResult.BytesNeeded, os::wdi::kWdiMessageHeaderSize);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 0u);
    const auto exact = Query(os::wdi::kWdiMessageHeaderSize);
    EXPECT_EQ(exact.Status, STATUS_SUCCESS);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 1u);
}

TEST_P(BssListE2e, ListHeldByAnotherIsNeverTakenFromIt) {
    Hear({.bssid = MacOf(7, 1), .ssid = "held", .channel = 1}, -50);
    // A lock word of 1 means held. The query must fail without clearing it and without sending
    // entries. Once it is released, the same entry is listed, so the failed query lost nothing.
    adapter_->BssRepositTab.LockWord.store(1);
    host_.ClearIndications();
    EXPECT_NE(Query().Status, STATUS_SUCCESS);
    EXPECT_EQ(adapter_->BssRepositTab.LockWord.load(), 1u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 0u);
    adapter_->BssRepositTab.LockWord.store(0);
    EXPECT_EQ(BssList().size(), 1u);
}

TEST_P(BssListE2e, BandSelectionReportsOnlyThatBand) {
    Hear({.bssid = MacOf(8, 1), .ssid = "two", .channel = 1}, -50);
    Hear({.bssid = MacOf(8, 2), .ssid = "five", .channel = 36}, -50);
    // Set after both frames were heard, so the choice is applied when the list is reported and not
    // when frames come in. The value 2 lets through only the 5 GHz entry on channel 36.
    adapter_->Registry.BandSelection = 2;
    const auto list = BssList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ssid, "five");
}

TEST_P(BssListE2e, DialogTokenCountsUpNeverZeroAndAShortBufferLearnsTheSize) {
    auto next = [this](uint32_t outputLength) {
        os::wdi::OidOptions options;
        options.OutputLength = outputLength;
        WdiMessageHeader header{};
        return host_.SendOid(OID_WDI_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, header, {}, options);
    };
    // Returns -1 if the answer does not parse, which matches no expected token. The span starts
    // after the header and ends at BytesWritten, because the buffer may be longer than the answer.
    auto token = [](const os::wdi::OidResult& r) -> int {
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        os::wdi::WdiNextDialogToken t{};
        const auto tlvs = std::span<const uint8_t>(r.Buffer).subspan(
            os::wdi::kWdiMessageHeaderSize, r.BytesWritten - os::wdi::kWdiMessageHeaderSize);
        if (os::wdi::TlvParse(os::wdi::kWdiMsgNextDialogToken, tlvs, nullptr, &t, sizeof t) !=
            STATUS_SUCCESS)
            return -1;
        return t.Token;
    };
    EXPECT_EQ(token(next(64)), 1);
    EXPECT_EQ(token(next(64)), 2);
    // Starts just below the top of the byte to cover the wrap: 254 leads to 255, and the next
    // token is 1 because 0 is skipped.
    port0_->ActionDialogToken = 254;
    EXPECT_EQ(token(next(64)), 255);
    EXPECT_EQ(token(next(64)), 1);
    // The token takes a 4-byte TLV head and one byte of value, so this buffer is exactly one byte
    // short.
    const auto shortResult = next(os::wdi::kWdiMessageHeaderSize + 4);
    EXPECT_EQ(shortResult.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(shortResult.BytesNeeded, os::wdi::kWdiMessageHeaderSize + 5);
}

// The statistics of the opened adapter: the peer's and the broadcast entry,
// and one PHY entry for each PHY type the chip's own list names, in its
// order, each with the port's counters of that row.
TEST_P(BssListE2e, StatisticsFollowThePeerAndTheChipsPhyTypes) {
    // The first word is the number of PHY types and the types themselves start at the third, which
    // is why they are read below as list[2 + k].
    const uint32_t* list = adapter_->SupportedPhyTypeList;
    ASSERT_NE(list, nullptr);
    const uint32_t phys = list[0];
    ASSERT_GT(phys, 0u);
    // Bounds the loop below, which writes one counter row for each PHY type.
    ASSERT_LE(phys, PORT_PHY_COUNTER_ROWS);
    const uint8_t peer[6] = {0x02, 0x5A, 0, 0, 0, 0x01};
    std::memcpy(port0_->CurrentBssid, peer, 6);
    port0_->MacCounters[0] = 7;
    // Each row gets its own value, 100 + k, so rows in the wrong order would show.
    for (uint32_t k = 0; k < phys; ++k) port0_->PhyCounters[k][10] = 100 + k;

    os::wdi::OidOptions options;
    options.OutputLength = 4096;
    const auto r = host_.SendOid(OID_WDI_GET_STATISTICS, WdiMessageHeader{}, {}, options);
    ASSERT_EQ(r.Status, STATUS_SUCCESS);
    // Each of the two arrays has a 4-byte TLV head, with 112 bytes per MAC entry and 152 per PHY
    // entry. Three PHY types, for example, would give 4 + 224 + 4 + 456 = 688 bytes after the
    // header.
    EXPECT_EQ(r.BytesWritten, os::wdi::kWdiMessageHeaderSize + 4 + 2 * 112 + 4 + phys * 152);
    const auto tlvs = std::span<const uint8_t>(r.Buffer).subspan(
        os::wdi::kWdiMessageHeaderSize, r.BytesWritten - os::wdi::kWdiMessageHeaderSize);
    os::wdi::WdiStatistics stats{};
    ASSERT_EQ(os::wdi::TlvParse(os::wdi::kWdiMsgStatistics, tlvs, nullptr, &stats, sizeof stats),
              STATUS_SUCCESS);
    ASSERT_EQ(stats.MacStatistics.Count, 2u);
    ASSERT_EQ(stats.PhyStatistics.Count, phys);
    const auto* mac = static_cast<const os::wdi::WdiMacStatisticsEntry*>(stats.MacStatistics.Elements);
    const auto* phy = static_cast<const os::wdi::WdiPhyStatisticsEntry*>(stats.PhyStatistics.Elements);
    EXPECT_EQ(std::memcmp(mac[0].PeerMacAddress, peer, 6), 0);
    EXPECT_EQ(mac[0].Counters[0], 7u);
    // The second entry, for broadcast, repeats the same port counter as the peer's.
    EXPECT_EQ(mac[1].Counters[0], 7u);
    for (uint32_t k = 0; k < phys; ++k) {
        EXPECT_EQ(phy[k].PhyType, list[2 + k]) << k;
        EXPECT_EQ(phy[k].Counters[10], 100u + k) << k;
    }
    // Comes last because mac and phy point into the parsed arrays.
    os::wdi::TlvCleanup(os::wdi::kWdiMsgStatistics, &stats);
}

// The BSS entry indication's TLVs, byte for byte.
TEST(BssEntryWire, GoldenBytes) {
    uint8_t beacon[] = {0xAA, 0xBB};
    os::wdi::WdiBssEntry r{};
    // Bit 0 stays clear, so no probe response may appear in the output.
    r.Presence = 0x2 | 0x4 | 0x8;
    const uint8_t bssid[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(r.Bssid, bssid, 6);
    r.Beacon = {2, beacon};
    r.Signal = {-50, 80};
    r.Channel = {36, 2};
    r.DeviceContext = 0x11223344;
    r.Age = {0x0102030405060708ull, 1};
    uint8_t* out = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(os::wdi::TlvGenerate(os::wdi::kWdiMsgBssEntry, &r, nullptr, &out, &len), STATUS_SUCCESS);
    // Each TLV is a 16-bit type and a 16-bit length, low byte first, then the value. The signal
    // -50 is 0xFFFFFFCE and so begins with CE. The last value is 9 bytes long, an 8-byte time
    // stamp and the reported byte with no padding.
    const Bytes golden = {
        0x70, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, 6,                          // BSSID
        0x72, 0x00, 0x02, 0x00, 0xAA, 0xBB,                                // beacon body
        0x73, 0x00, 0x08, 0x00, 0xCE, 0xFF, 0xFF, 0xFF, 80, 0, 0, 0,       // signal
        0x74, 0x00, 0x08, 0x00, 36, 0, 0, 0, 2, 0, 0, 0,                   // channel
        0x75, 0x00, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11,                    // device context
        0x76, 0x00, 0x09, 0x00, 8, 7, 6, 5, 4, 3, 2, 1, 1,                 // time stamp, reported
    };
    EXPECT_EQ(Bytes(out, out + len), golden);
    // TlvGenerate allocated the buffer, so it goes back through the matching free once the
    // comparison has copied it.
    os::wdi::TlvFreeGenerated(out);
}

}  // namespace

// The older generation in the legacy format, Kestrel in the unified one.
INSTANTIATE_TEST_SUITE_P(, BssListE2e, ::testing::Values(uint16_t{0x3A43}, uint16_t{0x3A45}),
                         [](const auto& info) { return info.param == 0x3A45 ? "Kestrel" : "Wren"; });

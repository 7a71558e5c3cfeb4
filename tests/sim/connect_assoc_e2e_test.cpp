// The OS's connect task to a responsive access point, end to end: the
// connect over the WDI host, the scan for the SSID on the simulated
// firmware, the join on the granted channel, authentication and
// association on the simulated air, then what the OS is told: the
// association result with the access point's frames, and the task's one
// completion at link up. Everything runs on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/ndis/config.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_conn.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/mgmt_frames.h"
#include "sim/device/radio_tx.h"
#include "tools/qvosim/settle.h"
#include "tests/support/opened_sim_fixture.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace os::wdi;
using sim::AirBand;

constexpr uint16_t kWren = 0x3A43;
constexpr uint16_t kKestrel = 0x3A45;
constexpr char kSsid[] = "fullnet";
const sim::Mac kAp = {0x02, 0xC0, 0x00, 0x00, 0x00, 0x42};
constexpr uint8_t kSubAuth = 11;
constexpr uint8_t kSubAssocReq = 0;
constexpr uint8_t kSubAssocRsp = 1;

using simtest::WaitFor;

std::vector<uint8_t> BytesOf(const TlvArray& a) {
    const auto* p = static_cast<const uint8_t*>(a.Elements);
    return p == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(p, p + a.Count);
}

using tsharkcheck::Split;

// One way to connect: the network's security and what the OS asks for.
struct Case {
    const char* name;
    sim::ApSecurity security;
    uint32_t auth, unicast, multicast;
    const char* akm;          // in the association request, as tshark shows it
    const char* pairwise;
    const char* pmkidCount;
};

const Case kCases[] = {
    {"Open", sim::ApSecurity::Open, AUTH_OPEN, CIPHER_NONE, CIPHER_NONE, "", "", ""},
    {"Wpa2Psk", sim::ApSecurity::Wpa2Psk, AUTH_RSNA_PSK, CIPHER_CCMP, CIPHER_CCMP, "2", "4", "0"},
};

struct Param {
    uint16_t chip;
    Case c;
};

class ConnectAssocE2e : public OpenedSimFixture<::testing::TestWithParam<Param>> {
  protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        if (HasFatalFailure()) return;
        air_.SetClock([] {
            return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
        });
        adapter_ = Plug(GetParam().chip);
        ASSERT_FALSE(HasFailure());
        os::AdapterConfig(host_.MiniportAdapterHandle()).Set(u"LastChannel", os::ConfigValue::Int(0));
        ASSERT_EQ(host_.OpenAdapter(), STATUS_SUCCESS);
        opened_ = true;
        slot_->Fw().AttachAir(&air_);
        radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_,
                                                sim::MakeChannel(AirBand::Band2G4, 1));
        slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
        // The OS's station port, as the OS creates it after the open.
        WdiCreatePortParameters create{};
        create.OpModeMask = 1;
        host_.SendMessage(OID_WDI_TASK_CREATE_PORT, Header(0x10), kWdiMsgTaskCreatePort, &create);
        os::FlushWorkItems();
        ASSERT_TRUE(RunUntil([&] {
            return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE) > 0;
        }, 2000));
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        host_.ClearIndications();
    }
    void BeforeClose() override {
        if (slot_ == nullptr) return;
        Settle();
        slot_->Fw().SetManagementSink(nullptr);
        slot_->Fw().AttachAir(nullptr);
        air_.Detach(&slot_->Dev());
        ap_.reset();
    }
    void AfterClose() override { radio_.reset(); }

    static WdiMessageHeader Header(uint32_t transactionId) {
        WdiMessageHeader h{};
        h.TransactionId = transactionId;
        return h;
    }
    void Settle() { ASSERT_TRUE(qvosim::SettleDriver(slot_->Dev(), adapter_)); }
    template <typename Pred>
    bool RunUntil(Pred done, int64_t limitMs = 20000, int64_t stepMs = 2) {
        for (int64_t t = 0; t < limitMs; t += stepMs) {
            Settle();
            if (done()) return true;
            os::Clock::AdvanceMs(stepMs);
        }
        Settle();
        return done();
    }

    // The OS scans before it connects: the access point is then in the
    // repository the connect takes its candidates from. (A scan's last
    // answers can still be on their way when its end is reported, so the
    // OS scans again until its BSS list names the access point.)
    void ScanUntilListed() {
        for (uint32_t attempt = 0; attempt < 3; ++attempt) {
            WdiScanParameters p{};
            std::memset(p.Bssid, 0xFF, 6);
            p.ScanMode = {1, 1};
            p.DwellTime = {20, 110, 0};
            host_.ClearIndications();
            host_.SendMessage(OID_WDI_TASK_SCAN, Header(0x20 + attempt), kWdiMsgTaskScan, &p);
            os::FlushWorkItems();
            ASSERT_TRUE(RunUntil([&] {
                return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) != 0;
            }));
            RunUntil([] { return false; }, 20);
            const bool listed = Listed();
            host_.ClearIndications();
            if (listed) return;
        }
        FAIL() << "no scan listed the access point";
    }
    bool Listed() {
        OidOptions query;
        query.OutputLength = 64;
        host_.SendOid(OID_WDI_GET_BSS_ENTRY_LIST, Header(9), {}, query);
        bool found = false;
        for (const auto& ind : host_.Indications()) {
            if (ind.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
            WdiBssEntry r{};
            if (TlvParse(kWdiMsgBssEntry, ind.Payload, nullptr, &r, sizeof r) != STATUS_SUCCESS) {
                continue;
            }
            found = found || std::memcmp(r.Bssid, kAp.data(), 6) == 0;
            TlvCleanup(kWdiMsgBssEntry, &r);
        }
        return found;
    }

    void MakeAp(sim::ApSecurity security) {
        sim::BssDescription bss;
        bss.bssid = kAp;
        bss.ssid = kSsid;
        bss.channel = sim::MakeChannel(AirBand::Band5G, 36);
        bss.ht = true;
        bss.vht = true;
        bss.he = true;
        bss.security = security;
        ap_ = std::make_unique<sim::AccessPoint>(air_, bss);
        ap_->Start();
    }

    OidResult Connect(const Case& c, uint32_t transactionId) {
        std::string ssid = kSsid;
        uint32_t auth = c.auth, unicast = c.unicast, multicast = c.multicast;
        WdiConnectParameters p{};
        p.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
        p.AuthAlgorithms = {1, &auth};
        p.UnicastCiphers = {1, &unicast};
        p.MulticastCiphers = {1, &multicast};
        OidResult r = host_.SendMessage(OID_WDI_TASK_CONNECT, Header(transactionId),
                                        kWdiMsgTaskConnect, &p);
        os::FlushWorkItems();
        return r;
    }

    // The body of the AP's last frame of a subtype on the air; the device's
    // frames when `fromAp` is false.
    std::vector<std::vector<uint8_t>> Bodies(uint8_t subtype, bool fromAp) const {
        std::vector<std::vector<uint8_t>> out;
        for (const sim::AirFrame& f : air_.Captured()) {
            const auto m = sim::ReadMgmt(f.mpdu);
            if (!m.has_value() || m->subtype != subtype) continue;
            if ((m->a2 == kAp) != fromAp) continue;
            out.emplace_back(m->body.begin(), m->body.end());
        }
        return out;
    }

    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
    sim::Air air_;
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<sim::AccessPoint> ap_;
};

}  // namespace

// The OS asks for the SSID; the driver finds the access point, joins,
// authenticates and associates; the OS gets the association result, with
// the AP's association response, the answer the join heard and the
// request's elements, before the task's one successful completion. On the
// air the exchange is clean in tshark and the request carries the security
// the OS asked for.
TEST_P(ConnectAssocE2e, ConnectReachesTheAssociationResultAndCompletesOnce) {
    const Case& c = GetParam().c;
    MakeAp(c.security);
    ScanUntilListed();
    ASSERT_EQ(Connect(c, 0x31).Status, STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
    }));
    // Past the connection time-out (9 s from the start): a second completion
    // (the time-out or a late retry ending the task again) would have
    // arrived by then.
    RunUntil([] { return false; }, 10000, 50);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
    EXPECT_EQ(ap_->AuthLog().lastAuthStatus, 0);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);

    // The association result, then the completion, each once.
    uint64_t resultAt = 0, completeAt = 0;
    for (const auto& ind : host_.Indications()) {
        if (ind.Code == NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT) resultAt = ind.Sequence;
        if (ind.Code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) completeAt = ind.Sequence;
    }
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT), 1u);
    ASSERT_NE(resultAt, 0u);
    EXPECT_LT(resultAt, completeAt);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
    EXPECT_EQ(done->Header.TransactionId, 0x31u);
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 0);

    auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT);
    ASSERT_TRUE(ind.has_value());
    EXPECT_EQ(ind->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
    EXPECT_EQ(ind->Header.PortId, 0);
    WdiAssociationResult r{};
    ASSERT_EQ(TlvParse(kWdiMsgAssociationResult, ind->Payload, nullptr, &r, sizeof r),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(r.Bssid, kAp.data(), 6), 0);
    const WdiAssociationResultBlock block = r.Result;  // packed: copied, not bound
    const uint32_t status = block.AssociationStatus, auth = block.AuthAlgorithm,
                   unicast = block.UnicastCipher, multicast = block.MulticastDataCipher,
                   band = block.BandId;
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(unicast, c.unicast);
    EXPECT_EQ(multicast, c.multicast);
    EXPECT_EQ(band, 2u);
    EXPECT_EQ(block.Reassociation, 0);
    ASSERT_EQ(r.ActivePhyTypes.Count, 1u);
    const auto responses = Bodies(kSubAssocRsp, true);
    const auto requests = Bodies(kSubAssocReq, false);
    ASSERT_EQ(responses.size(), 1u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(BytesOf(r.ResponseFrame), responses[0]);
    EXPECT_EQ(BytesOf(r.RequestElements),
              std::vector<uint8_t>(requests[0].begin() + 4, requests[0].end()));
    // What the join heard from the AP: one of its probe responses or beacons.
    const std::vector<uint8_t> heard = BytesOf(r.BeaconProbeResponse);
    ASSERT_GT(heard.size(), 12u);
    auto answers = Bodies(sim::kSubtypeProbeRsp, true);
    const auto beacons = Bodies(sim::kSubtypeBeacon, true);
    answers.insert(answers.end(), beacons.begin(), beacons.end());
    EXPECT_NE(std::find(answers.begin(), answers.end(), heard), answers.end());
    TlvCleanup(kWdiMsgAssociationResult, &r);

    // The attempt took over what the AP announced.
    const ConnectAttempt& attempt = adapter_->ConnectAttempt;
    EXPECT_GT(attempt.SupRateLen, 0);
    EXPECT_EQ(attempt.HtCapLen, 26);
    EXPECT_EQ(attempt.HePresent, 1);
    // The firmware holds the link: the AP's station record and the BSS.
    const sim::fw::FwTables tables = slot_->Fw().Tables();
    MacTableEntry* peer = MlmeSyncMacTabMatchedRoleType(port_, GetWlanRoleType(port_));
    ASSERT_NE(peer, nullptr);
    // One peer entry stands for the AP: the join, the association and link
    // up all found the one the port's creation made.
    size_t apEntries = 0;
    for (MacTableEntry* e = port_->MacTabHead; e != nullptr; e = e->Next) {
        if (std::memcmp(e->Addr, kAp.data(), 6) == 0) ++apEntries;
    }
    EXPECT_EQ(apEntries, 1u);
    EXPECT_EQ(std::memcmp(peer->Addr, kAp.data(), 6), 0);
    ASSERT_EQ(tables.staRecs.count(peer->WlanIndex), 1u);
    EXPECT_EQ(tables.staRecs.at(peer->WlanIndex).blobs.at("address"),
              std::vector<uint8_t>(kAp.begin(), kAp.end()));
    EXPECT_EQ(tables.bssInfo.count(port_->BssIndex), 1u);

    const auto lines = tsharkcheck::Fields(
        air_, std::string("connassoc_") + c.name,
        {"wlan.fc.type_subtype", "wlan.fixed.auth_seq", "wlan.rsn.akms.type", "wlan.rsn.pcs.type",
         "wlan.rsn.pmkid.count"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    std::vector<std::vector<std::string>> exchange;
    for (const std::string& line : *lines) {
        const auto f = Split(line);
        ASSERT_EQ(f.size(), 6u) << line;
        EXPECT_EQ(f[5], "") << "malformed: " << line;
        const int subtype = std::stoi(f[0], nullptr, 0);
        if (subtype == kSubAuth || subtype == kSubAssocReq || subtype == kSubAssocRsp) {
            exchange.push_back(f);
        }
    }
    // On a loaded machine a step can time out on the virtual clock and be
    // sent again: check the last of each frame, in order.
    ASSERT_GE(exchange.size(), 4u);
    auto lastOf = [&](auto match) {
        for (size_t i = exchange.size(); i-- > 0;) {
            if (match(exchange[i])) return i;
        }
        return exchange.size();
    };
    auto isAuth = [](int seq) {
        return [seq](const std::vector<std::string>& f) {
            return std::stoi(f[0], nullptr, 0) == kSubAuth && f[1] != "" &&
                   std::stoi(f[1], nullptr, 0) == seq;
        };
    };
    auto isSubtype = [](int subtype) {
        return [subtype](const std::vector<std::string>& f) {
            return std::stoi(f[0], nullptr, 0) == subtype;
        };
    };
    const size_t at[4] = {lastOf(isAuth(1)), lastOf(isAuth(2)), lastOf(isSubtype(kSubAssocReq)),
                          lastOf(isSubtype(kSubAssocRsp))};
    for (size_t i = 0; i < 4; ++i) ASSERT_LT(at[i], exchange.size()) << "frame " << i;
    EXPECT_TRUE(at[0] < at[1] && at[1] < at[2] && at[2] < at[3]);
    exchange = {exchange[at[0]], exchange[at[1]], exchange[at[2]], exchange[at[3]]};
    EXPECT_EQ(std::stoi(exchange[0][1], nullptr, 0), 1);
    EXPECT_EQ(std::stoi(exchange[1][1], nullptr, 0), 2);
    EXPECT_EQ(std::stoi(exchange[2][0], nullptr, 0), kSubAssocReq);
    EXPECT_EQ(exchange[2][2], c.akm);
    EXPECT_EQ(exchange[2][3], c.pairwise);
    EXPECT_EQ(exchange[2][4], c.pmkidCount);
    EXPECT_EQ(std::stoi(exchange[3][0], nullptr, 0), kSubAssocRsp);
}

INSTANTIATE_TEST_SUITE_P(, ConnectAssocE2e,
                         ::testing::Values(Param{kWren, kCases[0]}, Param{kWren, kCases[1]},
                                           Param{kKestrel, kCases[0]}, Param{kKestrel, kCases[1]}),
                         [](const auto& info) {
                             return std::string(info.param.chip == kKestrel ? "Kestrel" : "Wren") +
                                    info.param.c.name;
                         });

namespace {

class ConnectRefusalE2e : public ConnectAssocE2e {};

}  // namespace

// An access point that refuses the first association with 30 and a
// comeback time of 500 TU: the driver asks again no sooner than 512 ms
// (500 x 1,024 us) of the virtual clock after the refusal, and the OS's
// connect then completes with success.
TEST_P(ConnectRefusalE2e, TemporaryRefusalIsRetriedAfterTheComebackTime) {
    MakeAp(sim::ApSecurity::Open);
    sim::ApAuthConfig config;
    config.assocStatus = 30;
    config.comebackTu = 500;
    ap_->SetAuthConfig(config);
    ScanUntilListed();
    ASSERT_EQ(Connect(kCases[0], 0x36).Status, STATUS_SUCCESS);
    // Once it has refused, the access point takes the next request.
    bool accepting = false;
    ASSERT_TRUE(RunUntil([&] {
        if (!accepting && ap_->AuthLog().lastAssocStatus == 30) {
            ap_->SetAuthConfig({});
            accepting = true;
        }
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
    }));
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
    EXPECT_EQ(ap_->AuthLog().assocRequests, 2u);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);

    uint64_t refusedAt = 0, retriedAt = 0;
    for (const sim::AirFrame& f : air_.Captured()) {
        const auto m = sim::ReadMgmt(f.mpdu);
        if (!m.has_value() || m->body.size() < 4) continue;
        if (m->subtype == kSubAssocRsp && m->a2 == kAp && refusedAt == 0) {
            EXPECT_EQ(m->body[2] | (m->body[3] << 8), 30);
            refusedAt = f.timeUs;
        } else if (m->subtype == kSubAssocReq && m->a2 != kAp && refusedAt != 0 &&
                   retriedAt == 0) {
            retriedAt = f.timeUs;
        }
    }
    ASSERT_NE(refusedAt, 0u);
    ASSERT_NE(retriedAt, 0u);
    EXPECT_GE(retriedAt - refusedAt, 512'000u);
    EXPECT_LT(retriedAt - refusedAt, 3'000'000u) << "retried by the comeback, not a later time-out";
}

// Two access points of the network, the stronger one refusing every
// association with 17 (too many stations): the driver moves on to the
// weaker one, which takes it, and the OS's connect completes with it.
TEST_P(ConnectRefusalE2e, RefusalWithSeventeenMovesToTheNextCandidate) {
    MakeAp(sim::ApSecurity::Open);
    sim::ApAuthConfig refusing;
    refusing.assocStatus = 17;
    ap_->SetAuthConfig(refusing);
    sim::BssDescription other = ap_->Bss();
    other.bssid = {0x02, 0xC0, 0x00, 0x00, 0x00, 0x43};
    auto second = std::make_unique<sim::AccessPoint>(air_, other);
    second->Start();
    air_.SetSignal(ap_.get(), &slot_->Dev(), -40);
    air_.SetSignal(second.get(), &slot_->Dev(), -65);
    ScanUntilListed();
    ASSERT_EQ(Connect(kCases[0], 0x37).Status, STATUS_SUCCESS);
    ASSERT_TRUE(RunUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
    }));
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
    EXPECT_GE(ap_->AuthLog().assocRequests, 1u);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 17);
    EXPECT_EQ(second->AuthLog().lastAssocStatus, 0);
    EXPECT_EQ(std::memcmp(port_->CurrentBssid, other.bssid.data(), 6), 0);
    Settle();
    second.reset();
}

INSTANTIATE_TEST_SUITE_P(, ConnectRefusalE2e,
                         ::testing::Values(Param{kWren, kCases[0]}, Param{kKestrel, kCases[0]}),
                         [](const auto& info) {
                             return std::string(info.param.chip == kKestrel ? "Kestrel" : "Wren");
                         });

namespace {

class ConnectSaeE2e : public ConnectAssocE2e {};

// The OS's SAE parameters, sent as the OS's WLAN service does.
NDIS_STATUS SendSae(os::wdi::WdiHost& host, const WdiSaeParameters& p) {
    return host.SendMessage(OID_WDI_SET_SAE_AUTH_PARAMS, WdiMessageHeader{},
                            kWdiMsgSetSaeParameters, &p)
        .Status;
}

}  // namespace

// A WPA3 network the OS has no PMKID for: the connect marks the port for
// SAE, the driver asks the OS for a full SAE, frames the OS's commit and
// confirm and relays the AP's, and after the OS's verdict associates with
// the SAE AKM; the OS gets the association result and the completion.
TEST_P(ConnectSaeE2e, SaeConnectFromTheOsReachesTheAssociation) {
    const Case sae{"Sae", sim::ApSecurity::Wpa3Sae, AUTH_WPA3_SAE, CIPHER_CCMP, CIPHER_CCMP,
                   "8", "4", ""};
    MakeAp(sae.security);
    ScanUntilListed();
    ASSERT_EQ(Connect(sae, 0x32).Status, STATUS_SUCCESS);
    EXPECT_EQ(port_->SaeAuth.load(), 1);

    auto saeIndication = [&](uint32_t type) {
        bool seen = false;
        RunUntil([&] {
            auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED);
            if (!ind.has_value()) return false;
            WdiSaeIndication rec{};
            EXPECT_EQ(TlvParse(kWdiMsgSaeIndication, ind->Payload, nullptr, &rec, sizeof rec),
                      STATUS_SUCCESS);
            seen = rec.IndicationType == type && std::memcmp(rec.PeerAddress, kAp.data(), 6) == 0;
            TlvCleanup(kWdiMsgSaeIndication, &rec);
            return true;
        });
        return seen;
    };
    ASSERT_TRUE(saeIndication(WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED));
    std::vector<uint8_t> scalar(32, 0x5C), element(64, 0xE1), confirm(32, 0xCF);
    WdiSaeParameters p{};
    std::copy(kAp.begin(), kAp.end(), p.PeerAddress);
    p.RequestType = SAE_REQUEST_COMMIT;
    p.FiniteCyclicGroup = 19;
    p.Scalar = {static_cast<uint32_t>(scalar.size()), scalar.data()};
    p.Element = {static_cast<uint32_t>(element.size()), element.data()};
    p.Presence = WDI_SAE_GROUP_PRESENT | WDI_SAE_SCALAR_PRESENT | WDI_SAE_ELEMENT_PRESENT;
    ASSERT_EQ(SendSae(host_, p), STATUS_SUCCESS);
    ASSERT_TRUE(saeIndication(WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE));
    p = {};
    std::copy(kAp.begin(), kAp.end(), p.PeerAddress);
    p.RequestType = SAE_REQUEST_CONFIRM;
    p.SendConfirm = 1;
    p.Confirm = {static_cast<uint32_t>(confirm.size()), confirm.data()};
    p.Presence = WDI_SAE_SEND_CONFIRM_PRESENT | WDI_SAE_CONFIRM_PRESENT;
    ASSERT_EQ(SendSae(host_, p), STATUS_SUCCESS);
    ASSERT_TRUE(saeIndication(WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE));
    p = {};
    std::copy(kAp.begin(), kAp.end(), p.PeerAddress);
    p.RequestType = SAE_REQUEST_FAILURE;
    p.Presence = WDI_SAE_STATUS_PRESENT;
    ASSERT_EQ(SendSae(host_, p), STATUS_SUCCESS);

    ASSERT_TRUE(RunUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
    }));
    EXPECT_EQ(ap_->Sae().Log().commits, 1u);
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 0);
    auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT);
    ASSERT_TRUE(ind.has_value());
    EXPECT_EQ(ind->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_SUCCESS));

    const auto lines = tsharkcheck::Fields(
        air_, "connsae", {"wlan.fc.type_subtype", "wlan.fixed.auth.alg", "wlan.rsn.akms.type"});
    if (!lines.has_value()) GTEST_SKIP() << "tshark not installed";
    uint32_t saeFrames = 0;
    std::string akm;
    for (const std::string& line : *lines) {
        const auto f = Split(line);
        ASSERT_EQ(f.size(), 4u) << line;
        EXPECT_EQ(f[3], "") << "malformed: " << line;
        const int subtype = std::stoi(f[0], nullptr, 0);
        if (subtype == kSubAuth) {
            EXPECT_EQ(f[1], "3") << "only SAE authentication: " << line;
            ++saeFrames;
        }
        if (subtype == kSubAssocReq) akm = f[2];
    }
    EXPECT_EQ(saeFrames, 4u);
    EXPECT_EQ(akm, "8");
}

// A WPA3 network the OS holds a PMKID for: the association offers it, the
// access point refuses it with 53, and the driver turns to a full SAE with
// the same access point: the OS is asked for an SAE commit for it, and the
// candidate is not given up.
TEST_P(ConnectSaeE2e, RefusedPmkidTurnsToAFullSaeWithTheSameAp) {
    const Case sae{"Sae", sim::ApSecurity::Wpa3Sae, AUTH_WPA3_SAE, CIPHER_CCMP, CIPHER_CCMP,
                   "8", "4", ""};
    MakeAp(sae.security);
    sim::ApAuthConfig config;
    config.assocStatus = 53;
    ap_->SetAuthConfig(config);
    ScanUntilListed();
    WdiBssidEntryParameters entry{};
    std::copy(kAp.begin(), kAp.end(), entry.Bssid);
    std::fill(std::begin(entry.Pmkid), std::end(entry.Pmkid), 0x3C);
    entry.Presence = WDI_BSSID_ENTRY_PMKID_PRESENT;
    WdiAssociationParameters params{};
    params.Presence = 1;
    params.BssidEntries = {1, &entry};
    ASSERT_EQ(host_.SendMessage(OID_WDI_SET_ASSOCIATION_PARAMETERS, Header(0x40),
                                kWdiMsgSetAssociationParameters, &params)
                  .Status,
              STATUS_SUCCESS);
    ASSERT_EQ(Connect(sae, 0x34).Status, STATUS_SUCCESS);

    bool commitAsked = false;
    ASSERT_TRUE(RunUntil([&] {
        auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED);
        if (!ind.has_value()) return false;
        WdiSaeIndication rec{};
        EXPECT_EQ(TlvParse(kWdiMsgSaeIndication, ind->Payload, nullptr, &rec, sizeof rec),
                  STATUS_SUCCESS);
        commitAsked = rec.IndicationType == WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED &&
                      std::memcmp(rec.PeerAddress, kAp.data(), 6) == 0;
        TlvCleanup(kWdiMsgSaeIndication, &rec);
        return true;
    }));
    EXPECT_TRUE(commitAsked);
    // The PMKID attempt authenticated open: the answer reached the
    // authentication machine and the association followed.
    EXPECT_EQ(ap_->Sae().Log().commits, 0u);
    EXPECT_EQ(ap_->AuthLog().lastAuthStatus, 0);
    EXPECT_EQ(port_->SaeAuth.load(), 1) << "the full SAE's frames go to the SAE machine";
    EXPECT_EQ(ap_->AuthLog().lastAssocStatus, 53);
    EXPECT_EQ(ap_->AuthLog().assocRequests, 1u);
    EXPECT_EQ(port_->FullSae, 1);
    EXPECT_EQ(port_->TryPmkid, 0);
    EXPECT_EQ(adapter_->PmkidValid[0], 0);
    EXPECT_EQ(adapter_->ConnectAttempt.CandidateIndex, 0u);
    // The refused request offered the OS's PMKID with the SAE AKM.
    const auto requests = Bodies(kSubAssocReq, false);
    ASSERT_EQ(requests.size(), 1u);
    const std::span<const uint8_t> elements(requests[0].data() + 4, requests[0].size() - 4);
    const auto rsn = sim::FindElement(elements, 48);
    ASSERT_TRUE(rsn.has_value());
    ASSERT_GE(rsn->size(), 20u + 2 + 16);
    EXPECT_EQ((*rsn)[17], 8);  // AKM
    EXPECT_EQ((*rsn)[20], 1);  // PMKID count
    EXPECT_EQ(std::vector<uint8_t>(rsn->begin() + 22, rsn->begin() + 38),
              std::vector<uint8_t>(16, 0x3C));
}

INSTANTIATE_TEST_SUITE_P(, ConnectSaeE2e,
                         ::testing::Values(Param{kWren, kCases[0]}, Param{kKestrel, kCases[0]}),
                         [](const auto& info) {
                             return std::string(info.param.chip == kKestrel ? "Kestrel" : "Wren");
                         });

namespace {

class ConnectSilentApE2e : public ConnectAssocE2e {
  protected:
    // Like RunUntil, in 1 ms steps, but the clock stands still while a join
    // sends its probes and waits on the control thread: those sleeps move
    // the clock themselves, and steps taken beside them while the thread
    // is not running would stretch the join, on a loaded machine by
    // seconds, past the connect's own time-outs.
    template <typename Pred>
    bool RunJoinsUntil(Pred done, int64_t limitMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (int64_t t = 0; t < limitMs && std::chrono::steady_clock::now() < end;) {
            Settle();
            if (done()) return true;
            if (port_->JoinWait.load() == 1 && port_->BeaconTimer.Pending.load() == 0) {
                std::this_thread::yield();
                continue;
            }
            os::Clock::AdvanceMs(1);
            ++t;
        }
        Settle();
        return done();
    }
};

}  // namespace

// The access point the scan found answers no probe request and its beacons
// are out of hearing: each join sends its three probe requests to the
// target on its channel and times out after about 100 ms of waiting; the
// one candidate was padded to five tries, so five joins go by; after the
// last, the connection-complete time-out (100 ms) ends the OS's task with a
// failure, once, long before the 9 s one would. (The 3 ms spacing of one
// join's probes is pinned where the join runs alone, in JoinE2e: here a
// frame can reach the air after the sleep behind it moved the clock.)
TEST_P(ConnectSilentApE2e, EveryPaddedTryTimesOutThenTheTaskFailsOnce) {
    MakeAp(sim::ApSecurity::Open);
    ScanUntilListed();
    ap_->IgnoreProbes(true);
    ap_->Stop();
    const uint64_t answersBefore = ap_->ProbeResponsesSent();
    const size_t heardBefore = air_.Captured().size();
    const int64_t connectAt = os::Clock::SystemTime();
    ASSERT_EQ(Connect(kCases[0], 0x33).Status, STATUS_SUCCESS);
    ASSERT_TRUE(RunJoinsUntil([&] {
        return host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0;
    }));
    const uint64_t doneUs =
        static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
    const int64_t tookMs = (os::Clock::SystemTime() - connectAt) / os::Clock::kTicksPerMs;

    // The device's probe requests of the joins, each directed to the target.
    std::vector<uint64_t> probes;
    const auto captured = air_.Captured();
    for (size_t i = heardBefore; i < captured.size(); ++i) {
        const sim::AirFrame& f = captured[i];
        const auto m = sim::ReadMgmt(f.mpdu);
        ASSERT_TRUE(m.has_value());
        EXPECT_NE(m->subtype, kSubAuth) << "no join may succeed";
        if (m->subtype != sim::kSubtypeProbeReq || m->a2 == kAp) continue;
        EXPECT_EQ(m->a1, kAp);
        EXPECT_EQ(f.channel, ap_->Bss().channel);
        probes.push_back(f.timeUs);
    }
    EXPECT_EQ(probes.size(), 15u);
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(ap_->ProbeResponsesSent(), answersBefore);
    // Five joins of at least 3 x 3 ms and ten 10 ms waits each, then the
    // 100 ms time-out; well before the 9 s connection time-out.
    EXPECT_GE(tookMs, 5 * 109 + 100) << tookMs;
    EXPECT_LT(tookMs, 9'000) << tookMs;
    EXPECT_GE(doneUs - probes.back(), 100'000u);

    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(done->Header.TransactionId, 0x33u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT), 0u);
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 0);
    // Nothing ends the task a second time, the 9 s time-outs included.
    RunJoinsUntil([] { return false; }, 10'000);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE), 1u);
}

INSTANTIATE_TEST_SUITE_P(, ConnectSilentApE2e,
                         ::testing::Values(Param{kWren, kCases[0]}, Param{kKestrel, kCases[0]}),
                         [](const auto& info) {
                             return std::string(info.param.chip == kKestrel ? "Kestrel" : "Wren");
                         });

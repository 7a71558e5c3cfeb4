// The connection parameters the OS sets, through the property path: the
// PMKID table, extra and fast-transition elements of the connection target,
// the fast-transition result, the privacy exemption list the receive path
// applies, and the connection-quality hint. Also the wire form of the SAE
// indication.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Common/mlme/mlme_sae.h"
#include "driver/Common/mlme/mlmeassoc_types.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "tests/support/sae_rig.h"

namespace {

using os::wdi::TlvArray;
using os::wdi::WdiBssidEntryParameters;

class ConnParams : public saerig::SaeRig {
  protected:
    // Builds an entry whose address is the access point's with the last byte replaced. The same
    // byte fills the PMKID, so one value identifies an entry in both columns of the table.
    WdiBssidEntryParameters Entry(uint8_t last, bool pmkid) {
        WdiBssidEntryParameters e{};
        std::copy(saerig::kApMac.begin(), saerig::kApMac.end(), e.Bssid);
        e.Bssid[5] = last;
        if (pmkid) {
            e.Presence |= os::wdi::WDI_BSSID_ENTRY_PMKID_PRESENT;
            std::fill(std::begin(e.Pmkid), std::end(e.Pmkid), last);
        }
        return e;
    }
    // The parameter record points into the caller's vector and does not copy it, so the entries
    // must stay alive and unmoved until the property call returns.
    NDIS_STATUS SetAssociation(std::vector<WdiBssidEntryParameters>& entries) {
        os::wdi::WdiAssociationParameters p{};
        p.Presence = 1;
        p.BssidEntries = {static_cast<uint32_t>(entries.size()), entries.data()};
        return SetProperty(OID_WDI_SET_ASSOCIATION_PARAMETERS,
                           os::wdi::kWdiMsgSetAssociationParameters, &p)
            .Status;
    }
};

}  // namespace

// The limit of eight applies to the entries looked at, not to the PMKIDs found. Nine entries carry
// eight PMKIDs, but entry 3 uses up one of the eight places, so seven are stored and entry 9 is
// never reached.
TEST_F(ConnParams, NineEntriesWithPmkidsFillEightSlots) {
    std::vector<WdiBssidEntryParameters> entries;
    for (uint8_t i = 1; i <= 9; ++i) entries.push_back(Entry(i, i != 3));
    ASSERT_EQ(SetAssociation(entries), STATUS_SUCCESS);
    // Entries 1..8 are looked at; 3 has no PMKID; the ninth is ignored.
    ASSERT_EQ(adapter_->PmkidCount, 7u);
    const uint8_t expected[] = {1, 2, 4, 5, 6, 7, 8};
    for (uint32_t i = 0; i < adapter_->PmkidCount; ++i) {
        EXPECT_EQ(adapter_->PmkidTable[i].Bssid[5], expected[i]);
        // Entry fills the PMKID with a single value, so its last byte shows that all 16 bytes
        // belong to this address.
        EXPECT_EQ(adapter_->PmkidTable[i].Pmkid[15], expected[i]);
        EXPECT_EQ(adapter_->PmkidValid[i], 1);
    }
    // A new list replaces the old one.
    std::vector<WdiBssidEntryParameters> one = {Entry(9, true)};
    ASSERT_EQ(SetAssociation(one), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->PmkidCount, 1u);
    // Going from seven entries to one must also clear the slots behind the new end. Slot 1 held
    // entry 2 before, so a leftover would show here.
    EXPECT_EQ(adapter_->PmkidValid[1], 0);
    EXPECT_EQ(adapter_->PmkidTable[1].Bssid[5], 0);
}

TEST_F(ConnParams, FastTransitionElementsAreKeptOnlyForTheConnectionTarget) {
    // These are complete 802.11 elements: an id, the length of the body, then the body. The
    // lengths passed below include the two leading bytes, so this one counts 5 and not 3.
    std::vector<uint8_t> ies = {221, 3, 1, 2, 3};
    std::vector<uint8_t> mde = {54, 3, 0x11, 0x22, 0x01};
    std::vector<uint8_t> fte = {55, 2, 0xAA, 0xBB};
    auto entry = Entry(1, true);
    entry.Presence |=
        os::wdi::WDI_BSSID_ENTRY_EXTRA_IES_PRESENT | os::wdi::WDI_BSSID_ENTRY_FT_REASSOC_PRESENT;
    entry.ExtraIes = {static_cast<uint32_t>(ies.size()), ies.data()};
    entry.FtReassoc.Presence = os::wdi::WDI_FT_REASSOC_MDE_PRESENT |
                               os::wdi::WDI_FT_REASSOC_FTE_PRESENT |
                               os::wdi::WDI_FT_REASSOC_PMKR0NAME_PRESENT;
    entry.FtReassoc.Mde = {static_cast<uint32_t>(mde.size()), mde.data()};
    entry.FtReassoc.Fte = {static_cast<uint32_t>(fte.size()), fte.data()};
    std::fill(std::begin(entry.FtReassoc.PmkR0Name), std::end(entry.FtReassoc.PmkR0Name), 0x5A);
    // The vector gets a copy of the entry, but its element lists still point at ies, mde and fte.
    // Those must outlive both calls below.
    std::vector<WdiBssidEntryParameters> entries = {entry};

    ASSERT_EQ(SetAssociation(entries), STATUS_SUCCESS);  // the target is another BSS
    EXPECT_EQ(adapter_->PmkidCount, 1u);
    // The association request builder reads the elements through the port.
    ASSERT_EQ(port0_->ExtraAssocIesLen, ies.size());
    EXPECT_EQ(std::vector<uint8_t>(port0_->ExtraAssocIes, port0_->ExtraAssocIes + ies.size()), ies);
    // The PMKID and the extra elements are taken over for a BSS that is not the target, but the
    // fast-transition elements are not. The presence bits were set, so it is the address that
    // makes the difference.
    EXPECT_EQ(port0_->FtMdie.Data, nullptr);
    EXPECT_EQ(port0_->FtIe.Data, nullptr);

    // For the target they become the elements authentication and
    // association send.
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, entry.Bssid, 6);
    // The same entries are sent again; the target address is the one thing that changed, so it
    // alone explains the elements that now appear.
    ASSERT_EQ(SetAssociation(entries), STATUS_SUCCESS);
    ASSERT_EQ(port0_->FtMdie.Length, mde.size());
    EXPECT_EQ(std::vector<uint8_t>(port0_->FtMdie.Data, port0_->FtMdie.Data + mde.size()), mde);
    ASSERT_EQ(port0_->FtIe.Length, fte.size());
    EXPECT_EQ(std::vector<uint8_t>(port0_->FtIe.Data, port0_->FtIe.Data + fte.size()), fte);
    EXPECT_EQ(port0_->PmkR0Name[15], 0x5A);
}

// One answer from the OS: its status, which of the three elements it marks as present, and the
// result the driver must post. Zero needs a zero status and all the elements; the failing rows
// each spoil one condition and expect 81.
struct FtCase {
    const char* name;
    uint32_t status;
    bool rsn, mde, fte;
    uint16_t result;
};

class FtResult : public ConnParams, public ::testing::WithParamInterface<FtCase> {};

INSTANTIATE_TEST_SUITE_P(Results, FtResult,
                         ::testing::Values(FtCase{"AllThree", 0, true, true, true, 0},
                                           FtCase{"NoRsnElement", 0, false, true, true, 81},
                                           FtCase{"NoFte", 0, true, true, false, 81},
                                           FtCase{"OsFailure", 1, true, true, true, 81}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FtResult, PostsTheAuthenticationResult) {
    const FtCase& c = GetParam();
    port0_->FtEnabled = 1;
    port0_->FtCapability[0] = port0_->FtCapability[1] = 1;
    // An answer is acted on only while the port is waiting for one, so the wait is set up by hand
    // here.
    port0_->FtParamsAwaited = 1;
    std::vector<uint8_t> rsn = {48, 2, 1, 0}, mde = {54, 3, 1, 2, 3}, fte = {55, 1, 9};
    os::wdi::WdiFastBssTransitionParameters p{};
    p.Status = c.status;
    if (c.rsn) p.Presence |= os::wdi::WDI_FT_RSN_PRESENT;
    if (c.mde) p.Presence |= os::wdi::WDI_FT_MDE_PRESENT;
    if (c.fte) p.Presence |= os::wdi::WDI_FT_FTE_PRESENT;
    // Pointers and lengths are filled in for all three elements even when a case leaves one out.
    // The presence bits must decide, not a pointer that is not null.
    p.RsnElement = {4, rsn.data()};
    p.Mde = {5, mde.data()};
    p.Fte = {3, fte.data()};
    ASSERT_EQ(SetProperty(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS,
                          os::wdi::kWdiMsgSetFastBssTransition, &p)
                  .Status,
              STATUS_SUCCESS);
    // The message is inspected while it is still queued, so this has to come before Pump.
    const auto results = Queued(MLME_CNTL_STATE_MACHINE, CntlMsgAuthResult);
    ASSERT_EQ(results.size(), 1u);
    // The message body starts with the 16-bit result, low byte first: 81 arrives as 81, 0.
    EXPECT_EQ(results[0][0] | (results[0][1] << 8), c.result);
    EXPECT_EQ(port0_->FtReady, c.result == 0 ? 1 : 0);
    // The wait ends on failure as well as on success, so a failed answer cannot leave the port
    // waiting.
    EXPECT_EQ(port0_->FtParamsAwaited, 0u);
    Pump();

    // Not awaited any more: a second result is only traced.
    ASSERT_EQ(SetProperty(OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS,
                          os::wdi::kWdiMsgSetFastBssTransition, &p)
                  .Status,
              STATUS_SUCCESS);
    // Pump has already consumed the first result, so an empty queue proves that the second answer
    // posted nothing.
    EXPECT_TRUE(Queued(MLME_CNTL_STATE_MACHINE, CntlMsgAuthResult).empty());
}

TEST_F(ConnParams, ExemptionListReachesTheReceiveTableAnOversizeListKeepsTheOldAndFreeingEmptiesIt) {
    std::vector<os::wdi::WdiPrivacyExemptionEntry> in = {{0x888E, 0, 1, 0, 1, 0},
                                                         {0x88B4, 0, 2, 0, 3, 0}};
    os::wdi::WdiPrivacyExemptionParameters p{1, {2, in.data()}};
    ASSERT_EQ(
        SetProperty(OID_WDI_SET_PRIVACY_EXEMPTION_LIST, os::wdi::kWdiMsgSetPrivacyExemption, &p)
            .Status,
        STATUS_SUCCESS);
    ASSERT_EQ(port0_->ExemptionCount, 2u);
    // The second entry is checked because its action and packet type differ, 2 and 3, which would
    // reveal fields that were swapped or taken from the first entry.
    EXPECT_EQ(port0_->Exemptions[1].EtherType, 0x88B4);
    EXPECT_EQ(port0_->Exemptions[1].Action, 2);
    EXPECT_EQ(port0_->Exemptions[1].PacketType, 3);

    // One entry more than the receive table holds. The list must be refused as a whole and not cut
    // to fit: the count and the first entry checked afterwards are still those of the earlier
    // list.
    std::vector<os::wdi::WdiPrivacyExemptionEntry> many(RX_EXEMPTION_SLOTS + 1,
                                                        {0x0800, 0, 1, 0, 1, 0});
    p.Entries = {static_cast<uint32_t>(many.size()), many.data()};
    EXPECT_EQ(
        SetProperty(OID_WDI_SET_PRIVACY_EXEMPTION_LIST, os::wdi::kWdiMsgSetPrivacyExemption, &p)
            .Status,
        NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(port0_->ExemptionCount, 2u);
    EXPECT_EQ(port0_->Exemptions[0].EtherType, 0x888E);

    // The port's resources given back: nothing of the list is applied any more.
    port0_->InUse = 1;
    Ndis6CommonPortFreePrivacyExemptionList(port0_);
    EXPECT_EQ(port0_->ExemptionCount, 0u);
    // Resetting the count is not enough; the entry itself must be wiped too.
    EXPECT_EQ(port0_->Exemptions[0].EtherType, 0);
}

TEST_F(ConnParams, LowLatencyHintIsRefusedOnAnAccessPointPortAndPowerSavingIsRecorded) {
    os::wdi::WdiConnectionQualityParameters hint{1};
    // Hint 1 is sent first so that the power-save request is really set. Otherwise the 0 expected
    // after hint 3 could be just the initial value.
    SetProperty(OID_WDI_SET_CONNECTION_QUALITY, os::wdi::kWdiMsgSetConnectionQuality, &hint);
    EXPECT_EQ(adapter_->PowerSaveRequest, 1);
    hint.Hint = 3;
    SetProperty(OID_WDI_SET_CONNECTION_QUALITY, os::wdi::kWdiMsgSetConnectionQuality, &hint);
    EXPECT_EQ(adapter_->PowerSaveRequest, 0);

    port0_->PortType = PORT_TYPE_AP;
    hint.Hint = 2;
    EXPECT_EQ(
        SetProperty(OID_WDI_SET_CONNECTION_QUALITY, os::wdi::kWdiMsgSetConnectionQuality, &hint)
            .Status,
        MakeStatus(0xC0010017));
    // The refusal must come before anything is recorded, so the low-latency time is still 0.
    EXPECT_EQ(adapter_->LowLatencyTime, 0);
}

TEST_F(ConnParams, SaeIndicationHasItsWireForm) {
    // A commit response: the peer (frame bytes 10-15), the type and the body
    // after the header, each TLV {u16 type, u16 length, value}.
    std::vector<uint8_t> frame(24, 0);
    std::copy(saerig::kApMac.begin(), saerig::kApMac.end(), frame.begin() + 10);
    // The body follows the 24-byte header: algorithm 3 (SAE), transaction 1, status 0 and group
    // 19, each as 16 bits with the low byte first.
    frame.insert(frame.end(), {3, 0, 1, 0, 0, 0, 19, 0});
    WdiGeneratorEventIndicateSAE(adapter_, port0_, frame.data(),
                                 static_cast<uint32_t>(frame.size()), nullptr,
                                 WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE);
    const auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED);
    ASSERT_TRUE(ind.has_value());
    // Numbers are little-endian, so 00 02 06 00 is type 0x0200 with length 6. The commit body is 8
    // bytes long because the 32-byte frame loses its 24-byte header. With 4 bytes of TLV header
    // each, the payload is 10 + 8 + 12 = 30 bytes.
    const std::vector<uint8_t> golden = {
        0x00, 0x02, 0x06, 0x00, 0x02, 0xAB, 0xCD, 0x00, 0x00, 0x01,         // peer
        0x0A, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,                     // type 1
        0x0B, 0x02, 0x08, 0x00, 3,    0,    1,    0,    0,    0,    19, 0,  // commit body
    };
    EXPECT_EQ(ind->Payload, golden);
    EXPECT_EQ(ind->Header.PortId, 0);
}

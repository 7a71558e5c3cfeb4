// Indications in which the driver asks the OS for something or ends a
// Wi-Fi Direct send: the association-parameters request for each parameter
// type, the fast-transition parameters the driver needs, and the two
// completions of the OS's Wi-Fi Direct send tasks, each as the bytes the
// OS reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect.h"
#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_bss.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/ndis6/n6indicate_conn.h"
#include "driver/Common/mlme/mlmeinfo.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/wdi/wdigenerator_p2p.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/wdi/tlv_conn.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

using namespace os::wdi;

constexpr NDIS_STATUS kAssocParams = NDIS_STATUS_WDI_INDICATION_ASSOCIATION_PARAMETERS_REQUEST;
constexpr NDIS_STATUS kFtNeeded = NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED;
constexpr NDIS_STATUS kP2pRequestDone =
    NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE;
constexpr NDIS_STATUS kP2pResponseDone =
    NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE;

using Bytes = std::vector<uint8_t>;

// A TLV: type and length, little-endian, then the value.
Bytes Tlv(uint16_t type, const Bytes& value) {
    Bytes out = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                 static_cast<uint8_t>(value.size()), static_cast<uint8_t>(value.size() >> 8)};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class RequestGenerators : public WdiAdapterFixture {
  protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        ASSERT_EQ(Open(), STATUS_SUCCESS);
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        host_.ClearIndications();
    }
    // The OS's task of the OID as the pending one.
    void Pend(uint32_t oid, uint32_t transactionId) {
        NdisAcquireSpinLock(&adapter_->TaskLock);
        WdiTaskControlBlock& cb = adapter_->TaskCb;
        cb.CurrentTaskOid = oid;
        cb.RowIndex = static_cast<uint16_t>(WdiFindTaskRow(oid));
        cb.TransactionId = transactionId;
        cb.HeaderCopy.TransactionId = transactionId;
        cb.Active = 1;
        cb.Pending.store(1);
        NdisReleaseSpinLock(&adapter_->TaskLock);
    }
    PortContext* port_ = nullptr;
};

// Each parameter type names its BSS; a PMKID request carries the hint
// pair; other types send nothing.
TEST_F(RequestGenerators, AssociationParametersRequestNamesTheBssOfEachType) {
    const uint8_t current[6] = {2, 0, 0, 0, 0, 0xC1};
    const uint8_t roam[6] = {2, 0, 0, 0, 0, 0xC2};
    const uint8_t target[6] = {2, 0, 0, 0, 0, 0xC3};
    std::memcpy(port_->CurrentBssid, current, 6);
    std::memcpy(port_->RoamTargetBssid, roam, 6);
    std::memcpy(adapter_->ConnectAttempt.TargetBssid, target, 6);
    port_->Band = 2;  // 5 GHz
    port_->RssiAvg[0] = -60;
    const uint8_t quality = MlmeInfoGetLinkQuality(adapter_, -60);
    const Bytes tail = Cat({Tlv(WDI_TLV_BAND_ID, {2, 0, 0, 0}), Tlv(WDI_TLV_LINK_QUALITY, {quality})});
    auto entry = [](const uint8_t* bssid, const Bytes& more) {
        return Tlv(WDI_TLV_ASSOC_PARAMS_REQUEST_ENTRY,
                   Cat({Tlv(WDI_TLV_BSSID, Bytes(bssid, bssid + 6)), more}));
    };
    const Bytes type = Tlv(WDI_TLV_ASSOC_PARAMS_REQUEST_TYPE, {2, 0, 0, 0});
    struct Case {
        uint32_t requested;
        Bytes expected;
    };
    const Case cases[] = {
        {WDI_TLV_EXTRA_ASSOCIATION_REQUEST_IES, Cat({type, entry(current, {}), tail})},
        {WDI_TLV_PMKID,
         Cat({type, entry(roam, Tlv(WDI_TLV_ASSOC_PARAMS_REQUEST_HINT, {10, 1})), tail})},
        {WDI_TLV_FT_INITIAL_ASSOC_PARAMETERS, Cat({type, entry(target, {}), tail})},
        {WDI_TLV_FT_REASSOC_PARAMETERS, Cat({type, entry(target, {}), tail})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        host_.ClearIndications();
        WdiGeneratorAssociationParametersRequest(adapter_, port_, c.requested);
        const auto got = host_.WaitForIndication(kAssocParams);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->Header.PortId, 0);
        EXPECT_EQ(got->Payload, c.expected);
        WdiAssociationParametersRequest back{};
        ASSERT_EQ(TlvParse(kWdiMsgAssociationParametersRequest, got->Payload, nullptr, &back,
                           sizeof back),
                  STATUS_SUCCESS);
        EXPECT_EQ(back.Entries.Count, 1u);
        TlvCleanup(kWdiMsgAssociationParametersRequest, &back);
    }
    host_.ClearIndications();
    WdiGeneratorAssociationParametersRequest(adapter_, port_, WDI_TLV_SSID);
    EXPECT_EQ(host_.IndicationCount(kAssocParams), 0u);
}

// The connection's request for the fast-transition reassociation
// parameters reaches the OS with the target and the stored elements, each
// only when the port holds it.
TEST_F(RequestGenerators, FastTransitionParametersNeededCarryTheStoredElements) {
    const uint8_t target[6] = {2, 0, 0, 0, 0, 0xF7};
    uint8_t mde[] = {54, 3, 0x11, 0x22, 0x01};
    uint8_t fte[] = {55, 2, 0xAA, 0xBB};
    port_->FtMdie = {mde, sizeof mde};
    port_->FtIe = {fte, sizeof fte};
    WdiEventIndicationFtAssocParamsNeeded(adapter_, port_, target);
    auto got = host_.WaitForIndication(kFtNeeded);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Payload, Cat({Tlv(WDI_TLV_BSSID, Bytes(target, target + 6)),
                                 Tlv(WDI_TLV_FT_MDE, Bytes(mde, mde + sizeof mde)),
                                 Tlv(WDI_TLV_FT_FTE, Bytes(fte, fte + sizeof fte))}));

    port_->FtMdie = {};
    WdiGeneratorFtAssocParamsNeeded(adapter_, port_, target);
    got = host_.WaitForIndication(kFtNeeded);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Payload, Cat({Tlv(WDI_TLV_BSSID, Bytes(target, target + 6)),
                                 Tlv(WDI_TLV_FT_FTE, Bytes(fte, fte + sizeof fte))}));
    port_->FtIe = {};  // the blobs are the test's, not the pool's
}

// The completion of a Wi-Fi Direct send task: the peer, its dialog token
// and the sent bytes, with the status, for the pending task of its kind;
// without the frame nothing is sent and the task stays pending.
TEST_F(RequestGenerators, WiFiDirectSendCompletionsNameThePeerTokenAndFrame) {
    P2pSendPeer peer;
    const uint8_t address[6] = {2, 0, 0, 0, 0, 0xD1};
    std::memcpy(peer.Address, address, 6);
    peer.DialogToken = 0x2C;
    const uint8_t frame[] = {0xDD, 4, 0x50, 0x6F, 0x9A, 0x09};

    Pend(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, 0x61);
    WdiGeneratorP2PSendRequestActionComplete(adapter_, port_, peer, nullptr, 0, STATUS_SUCCESS);
    EXPECT_EQ(host_.IndicationCount(kP2pRequestDone), 0u);
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 1);
    WdiGeneratorP2PSendRequestActionComplete(adapter_, port_, peer, frame, sizeof frame,
                                             STATUS_SUCCESS);
    auto got = host_.WaitForIndication(kP2pRequestDone);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Header.TransactionId, 0x61u);
    EXPECT_EQ(got->Header.Status, 0u);
    EXPECT_EQ(got->Payload,
              Cat({Tlv(WDI_TLV_P2P_SENT_FRAME_INFO, {2, 0, 0, 0, 0, 0xD1, 0x2C, 0}),
                   Tlv(WDI_TLV_P2P_ACTION_FRAME_IES, Bytes(frame, frame + sizeof frame))}));
    EXPECT_EQ(adapter_->TaskCb.Pending.load(), 0);

    Pend(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, 0x62);
    WdiGeneratorP2PSendResponseActionComplete(adapter_, port_, peer, frame, 0,
                                              STATUS_UNSUCCESSFUL);
    got = host_.WaitForIndication(kP2pResponseDone);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Header.TransactionId, 0x62u);
    EXPECT_EQ(got->Header.Status, static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(got->Payload, Tlv(WDI_TLV_P2P_SENT_FRAME_INFO, {2, 0, 0, 0, 0, 0xD1, 0x2C, 0}));
}

}  // namespace

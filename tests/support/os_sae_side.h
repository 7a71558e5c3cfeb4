// The OS's side of an SAE authentication, as its WLAN service plays it over
// the SAE indication and the SAE parameters: asked for commit parameters it
// gives group 19 with a fixed scalar and element (hash-to-element when
// asked); told the AP's commit it sends its confirm, or, when the AP asked
// for an anti-clogging token, its commit again with the token (taken from
// the token container in hash-to-element mode); told of any other status it
// gives up (failure); asked for its confirm again it sends it again; told
// the AP's confirm it gives its verdict (success).
// SAE's cryptography is the OS's and is not modelled: the values are the
// test's, and the PMK the link then uses is the one the test fixes.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/Common/mlme/mlme_sae.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_conn.h"
#include "sim/air/air.h"

namespace simtest {

class OsSaeSide {
  public:
    OsSaeSide(os::wdi::WdiHost& host, const sim::Mac& peer) : host_(host), peer_(peer) {}

    std::vector<uint8_t> scalar = std::vector<uint8_t>(32, 0x5C);
    std::vector<uint8_t> element = std::vector<uint8_t>(64, 0xE1);
    std::vector<uint8_t> confirm = std::vector<uint8_t>(32, 0xCF);
    bool h2e = false;

    // Answers every SAE indication that arrived since the last call.
    void Serve() {
        while (auto ind = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SAE_AUTH_PARAMS_NEEDED)) {
            os::wdi::WdiSaeIndication rec{};
            ASSERT_EQ(os::wdi::TlvParse(os::wdi::kWdiMsgSaeIndication, ind->Payload, nullptr, &rec,
                                        sizeof rec),
                      STATUS_SUCCESS);
            const uint32_t type = rec.IndicationType;
            const auto* body = static_cast<const uint8_t*>(rec.CommitResponse.Elements);
            const std::vector<uint8_t> commit =
                body == nullptr ? std::vector<uint8_t>{}
                                : std::vector<uint8_t>(body, body + rec.CommitResponse.Count);
            const bool fromPeer = std::equal(peer_.begin(), peer_.end(), rec.PeerAddress);
            os::wdi::TlvCleanup(os::wdi::kWdiMsgSaeIndication, &rec);
            types_.push_back(type);
            ASSERT_TRUE(fromPeer);
            switch (type) {
                case WDI_SAE_INDICATION_TYPE_COMMIT_REQUEST_PARAMS_NEEDED:
                    SendCommit();
                    break;
                case WDI_SAE_INDICATION_TYPE_COMMIT_RESPONSE: {
                    // Algorithm, sequence, status, group, then the rest.
                    ASSERT_GE(commit.size(), 6u);
                    const uint16_t status = static_cast<uint16_t>(commit[4] | (commit[5] << 8));
                    statuses_.push_back(status);
                    if (status == SAE_STATUS_ANTI_CLOGGING_TOKEN_REQUIRED && commit.size() > 8) {
                        token_ = TokenOf(commit);
                        SendCommit();
                    } else if (status == 0 || (h2e && status == SAE_STATUS_HASH_TO_ELEMENT)) {
                        SendConfirm();
                    } else {
                        SendVerdict(kFailed);
                    }
                    break;
                }
                case WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST:
                    SendConfirm();
                    break;
                case WDI_SAE_INDICATION_TYPE_CONFIRM_RESPONSE:
                    SendVerdict(0);
                    break;
                default:
                    break;
            }
        }
    }

    // The indication types seen, in order, and the statuses of the AP's
    // commits.
    const std::vector<uint32_t>& Types() const { return types_; }
    const std::vector<uint16_t>& CommitStatuses() const { return statuses_; }

  private:
    os::wdi::WdiSaeParameters Base(uint32_t requestType) const {
        os::wdi::WdiSaeParameters p{};
        std::copy(peer_.begin(), peer_.end(), p.PeerAddress);
        p.RequestType = requestType;
        return p;
    }
    void Send(const os::wdi::WdiSaeParameters& p) {
        EXPECT_EQ(host_.SendMessage(OID_WDI_SET_SAE_AUTH_PARAMS, WdiMessageHeader{},
                                    os::wdi::kWdiMsgSetSaeParameters, &p)
                      .Status,
                  STATUS_SUCCESS);
    }
    void SendCommit() {
        auto p = Base(h2e ? SAE_REQUEST_COMMIT_H2E : SAE_REQUEST_COMMIT);
        p.FiniteCyclicGroup = 19;
        p.Scalar = {static_cast<uint32_t>(scalar.size()), scalar.data()};
        p.Element = {static_cast<uint32_t>(element.size()), element.data()};
        p.Presence = os::wdi::WDI_SAE_GROUP_PRESENT | os::wdi::WDI_SAE_SCALAR_PRESENT |
                     os::wdi::WDI_SAE_ELEMENT_PRESENT;
        if (!token_.empty()) {
            p.AntiCloggingToken = {static_cast<uint32_t>(token_.size()), token_.data()};
            p.Presence |= os::wdi::WDI_SAE_TOKEN_PRESENT;
        }
        Send(p);
    }
    void SendConfirm() {
        auto p = Base(SAE_REQUEST_CONFIRM);
        p.SendConfirm = 1;
        p.Confirm = {static_cast<uint32_t>(confirm.size()), confirm.data()};
        p.Presence = os::wdi::WDI_SAE_SEND_CONFIRM_PRESENT | os::wdi::WDI_SAE_CONFIRM_PRESENT;
        Send(p);
    }
    // The verdict: status 0 after the AP's confirm checked, 1 when the OS
    // gives the attempt up.
    static constexpr uint32_t kFailed = 1;
    void SendVerdict(uint32_t status) {
        auto p = Base(SAE_REQUEST_FAILURE);
        p.Presence = os::wdi::WDI_SAE_STATUS_PRESENT;
        p.Status = status;
        Send(p);
    }
    // The anti-clogging token of the AP's status-76 frame: after the group,
    // bare, or in hash-to-element mode in a token container (255, length,
    // 93, token).
    std::vector<uint8_t> TokenOf(const std::vector<uint8_t>& frame) const {
        std::vector<uint8_t> rest(frame.begin() + 8, frame.end());
        if (!h2e) return rest;
        EXPECT_GE(rest.size(), 3u);
        if (rest.size() < 3 || rest[0] != 255 || rest[2] != 93 ||
            rest[1] + 2u != rest.size()) {
            ADD_FAILURE() << "no token container in the AP's frame";
            return {};
        }
        return std::vector<uint8_t>(rest.begin() + 3, rest.end());
    }

    os::wdi::WdiHost& host_;
    sim::Mac peer_;
    std::vector<uint32_t> types_;
    std::vector<uint16_t> statuses_;
    std::vector<uint8_t> token_;
};

}  // namespace simtest

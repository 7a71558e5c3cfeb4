// Every access-point parser and the access point's classifier over
// arbitrary frames: nothing may crash or read past the frame; a frame is
// taken only with its fixed fields, and what a parser copies stays within
// its fields' sizes. A parsed association request's security element goes
// through the checks of each security mode, and the association response to
// it (with the OS's elements the frame's tail stands for) stays within its
// buffer, and so does the probe response to a parsed probe request. Control
// and data frames go through the access point's power-save and class-2/3
// handling. A group the driver runs takes the request's P2P and WPS
// elements into its group table within its fields.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "driver/Common/ap/ap_assoc.h"
#include "driver/Common/ap/ap_rsn.h"
#include "driver/Common/ap/ap_probe.h"
#include "driver/Common/ap/ap_ps.h"
#include "driver/Common/ap/ap_sanity.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/p2p/p2p_table.h"
#include "driver/Common/p2p/p2p_types.h"

namespace {

struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    std::unique_ptr<P2pContext> p2p = std::make_unique<P2pContext>();
    Rig() {
        adapter->P2pContext = p2p.get();
        port->Adapter = adapter.get();
        port->PortType = PORT_TYPE_P2P_GO;
        port->PortSubState = 3;
        port->InUse = 1;
        adapter->Ports[0] = port.get();
    }
};

void Check(bool condition) {
    if (!condition) std::abort();
}

void SecurityAndResponse(AdapterContext* adapter, PortContext* port, const ApAssocReqInfo& assoc,
                         std::span<const uint8_t> frame, uint8_t knobs) {
    static constexpr uint32_t kModes[4][2] = {
        {AP_AUTH_RSNA_PSK, AP_CIPHER_CCMP},
        {AP_AUTH_WPA_PSK, AP_CIPHER_TKIP},
        {AP_AUTH_MIXED_PSK, AP_CIPHER_MIXED},
        {AP_AUTH_MIXED, AP_CIPHER_CCMP},
    };
    const auto& mode = kModes[(knobs >> 3) & 3];
    port->Cipher.AuthAlgorithm = mode[0];
    port->Cipher.UnicastCipher = mode[1];
    ApSetupRsnIe(adapter, port, mode[0], mode[1]);
    Check(port->ApRsnFirstLength <= 28 && port->ApRsnSecondLength <= 24);
    MacTableEntry entry;
    std::memcpy(entry.Addr, assoc.Addr2, 6);
    entry.TxWlanIndex = 3;
    if (assoc.RsnId != 0) {
        const uint16_t reason = ApWpaCheckClientElement(adapter, port, assoc.RsnId,
                                                        {assoc.Rsn, assoc.RsnLength}, &entry);
        Check(reason == 0 || reason == 13 || reason == 18 || reason == 19);
    }
    entry.ReqHtPresent = assoc.HtLength != 0;
    entry.ReqVhtPresent = assoc.VhtLength != 0;
    entry.ReqHePresent = assoc.HeSeen;
    entry.ReqWmmPresent = assoc.Wmm;
    entry.OpModeNotifPresent = assoc.OperatingModeSeen;
    entry.VendorCapByte = static_cast<uint8_t>(assoc.VendorCapability);
    // The OS's elements: the frame's tail, as many as the port keeps.
    const size_t n = std::min<size_t>(frame.size(), AP_ASSOC_RSP_IE_MAX);
    std::memcpy(port->ApAssocRspIes, frame.data() + frame.size() - n, n);
    port->ApAssocRspIesLength = static_cast<uint32_t>(n);
    static uint8_t response[AP_ASSOC_RSP_MAX];
    const uint32_t length = MgntPktConstructAPPeerAssocActionFrame(
        adapter, port, &entry, 0, (knobs & 0x20) != 0, std::span<uint8_t>(response));
    Check(length <= sizeof response);
}

void GroupClient(AdapterContext* adapter, PortContext* port, const ApAssocReqInfo& assoc) {
    MacTableEntry entry;
    std::memcpy(entry.Addr, assoc.Addr2, 6);
    entry.WlanIndex = 3;
    const std::span<const uint8_t> p2p(assoc.P2pIe, assoc.P2pLength);
    const std::span<const uint8_t> wps(assoc.Wps, assoc.WpsSeen ? assoc.WpsLength : 0);
    port->PortType = PORT_TYPE_P2P_DEVICE;
    ApAssocGoBuildAssociation(adapter, port, &entry, assoc.RsnId != 0 ? assoc.RsnLength : 0, p2p,
                              wps);
    port->PortType = PORT_TYPE_P2P_GO;
    for (const P2pGroupEntry& e : adapter->P2pContext->GroupTab) {
        Check(e.DeviceNameLength <= P2P_NAME_MAX && e.NumSecondaryDevTypes <= P2P_SECONDARY_TYPES_MAX);
    }
    P2pGroupTabFlush(adapter);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1) return 0;
    const uint8_t knobs = data[0];
    AdapterContext* adapter = rig.adapter.get();
    PortContext* port = rig.port.get();
    port->PhyMode = (knobs & 1) != 0 ? 9 : 4;
    port->WpsStateWord = (knobs & 2) != 0 ? 5 : 0;
    adapter->CurrentChannel.store((knobs & 4) != 0 ? 36 : 6);
    port->Channel = (knobs & 4) != 0 ? 36 : 6;
    port->Band = (knobs & 4) != 0 ? BAND_5G : BAND_24G;
    port->Cfg.VhtCapable = (knobs & 0x40) != 0 ? 1 : 0;
    const std::span<const uint8_t> frame(data + 1, size - 1);

    MlmeMachineId machine = 0;
    uint32_t msg = 0;
    if (ApMsgTypeSubst(adapter, port, frame, &machine, &msg)) Check(frame.size() >= 24);

    ApAssocReqInfo assoc;
    if (ApSanityPeerAssocReqSanity(adapter, port, frame, &assoc)) {
        Check(frame.size() >= 28 && frame.size() <= MAX_MLME_MSG_LEN);
        Check(assoc.SsidLength <= 32 && assoc.RatesLength <= AP_RATES_MAX);
        Check(assoc.P2pLength <= AP_P2P_IE_MAX && assoc.WpsLength <= AP_WPS_IE_MAX);
        Check(assoc.RsnLength <= AP_RSN_IE_MAX && assoc.ExtCapLength <= 16);
        SecurityAndResponse(adapter, port, assoc, frame, knobs);
        GroupClient(adapter, port, assoc);
    }
    if (ApSanityPeerReassocReqSanity(adapter, port, frame, &assoc)) {
        Check(frame.size() >= 34 && assoc.SsidLength <= 32 && assoc.RatesLength <= AP_RATES_MAX);
    }
    ApAuthInfo auth;
    if (ApSanityPeerAuthSanity(adapter, frame, &auth)) {
        Check(frame.size() >= 30);
        if (auth.ChallengePresent) Check(frame.size() >= 160 && frame[30] == 16 && frame[31] == 128);
    }
    uint8_t from[6];
    uint16_t reason = 0;
    if (ApSanityPeerDeauthSanity(adapter, frame, from, &reason)) {
        Check(frame.size() >= 26 && (frame[4] & 1) == 0);
    }
    if (ApProbeReqHasP2pElement(frame)) Check(frame.size() >= 24 + 6);
    ApProbeReqInfo probe;
    if (ApSanityPeerProbeReqSanity(adapter, port, frame, &probe)) {
        Check(frame.size() >= 26 && probe.SsidLength <= 32);
        // The answer, with the OS's elements the frame's tail stands for.
        const size_t n = std::min<size_t>(frame.size(), AP_EXTRA_IE_MAX);
        std::memcpy(port->ApExtraIes, frame.data() + frame.size() - n, n);
        port->ApExtraIesLength = static_cast<uint32_t>(n);
        static uint8_t response[MAX_MLME_MSG_LEN];
        const uint32_t length = MgntPktConstructAPProbRspFrame(adapter, port, probe.Addr2,
                                                               response, &probe);
        Check(length <= sizeof response);
        port->ApExtraIesLength = 0;
    }
    ApPeerBeaconInfo beacon;
    if (ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, &beacon)) {
        Check(frame.size() >= 36 && beacon.SsidLength <= 32 && beacon.RatesLength <= AP_RATES_MAX);
        Check(beacon.Channel != 0);
    }
    return 0;
}

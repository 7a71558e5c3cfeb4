// Every access-point parser and the access point's classifier over
// arbitrary frames: nothing may crash or read past the frame; a frame is
// taken only with its fixed fields, and what a parser copies stays within
// its fields' sizes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "driver/Common/ap/ap_sanity.h"
#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"

namespace {

struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    Rig() {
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
    ApProbeReqInfo probe;
    if (ApSanityPeerProbeReqSanity(adapter, port, frame, &probe)) {
        Check(frame.size() >= 26 && probe.SsidLength <= 32);
    }
    ApPeerBeaconInfo beacon;
    if (ApSanityMlmeSyncPeerBeaconAndProbeRspSanity(adapter, port, frame, &beacon)) {
        Check(frame.size() >= 36 && beacon.SsidLength <= 32 && beacon.RatesLength <= AP_RATES_MAX);
        Check(beacon.Channel != 0);
    }
    return 0;
}

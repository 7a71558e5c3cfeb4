// Received management frames through the MLME's classification into the
// machine that handles them, and that machine run on the MLME's own handler,
// on an opened adapter (bring-up double, firmware commands answered at once)
// whose port 0 plays the role and sits in the state the input picks: a
// station idle, authenticating, associating or connected (with or without
// protected management frames, SAE, an HE peer for TWT), an access point or a
// group owner whose role runs (open or shared-key WEP), or a Wi-Fi Direct
// device that answers probes. Each input gets a fresh adapter, closed and
// freed after it: nothing may crash, and nothing may be left behind.
//
// Input: a role byte (bits 0-2 the role, bit 3 protected management frames,
// bit 4 SAE, bit 5 the addresses are the rig's, bits 6-7 the band), eight
// bytes of machine states (association, authentication, authentication
// response, sync, SAE, SA Query, TWT, action), then frames, each a length
// byte and that many bytes. A connecting station's exchange is with the
// peer, its algorithm the authentication byte's high nibble (the state its
// low one); a connected HE station with bit 7 of the TWT byte waits for the
// answer to its TWT setup request on flow 0, the byte's low bits its token. With bit 5 each frame's addresses are put right:
// to the port (unless the input's first address is a group address), from
// the peer, in the BSS the role has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/twt_fsm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/rlm/rlm_domain.h"
#include "driver/Common/zqcmd.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdimain.h"
#include "os/kernel/dpc.h"
#include "os/wdi/host.h"
#include "fuzz/wdi_fuzz_host.h"
#include "tests/support/wdi_bringup_double.h"

namespace {

constexpr uint8_t kPeer[6] = {0x02, 0x5A, 0x00, 0x00, 0x00, 0x21};
constexpr char kSsid[] = "wpa2lab";

enum Role : uint8_t {
    kStationIdle,
    kStationConnecting,
    kStationConnected,
    kStationConnectedHe,
    kAccessPoint,
    kAccessPointShared,
    kGroupOwner,
    kP2pDevice,
};

using Host = fuzzhost::WdiFuzzHost;

void SetState(StateMachine& m, uint8_t pick) {
    if (m.NrState != 0) m.CurrState = pick % m.NrState;
}

void PlayRole(AdapterContext* adapter, PortContext* port, uint8_t knobs) {
    const auto role = static_cast<Role>(knobs & 7);
    const bool pmf = (knobs & 0x08) != 0;
    port->OwnRsnCapabilities = port->ApRsnCapabilities = pmf ? 0x80 : 0;
    port->Cipher.UnicastCipher = 4;
    adapter->PairwiseKeyInstalled = pmf ? 1 : 0;
    port->SaeAuth = (knobs >> 4) & 1;
    const uint8_t band = knobs >> 6;
    adapter->RecvBand = band;
    port->Band = band == 0 ? BAND_24G : BAND_5G;
    port->Channel = band == 0 ? 6 : 36;
    adapter->RecvChannel = port->Channel;
    port->CurrSsidLen = sizeof kSsid - 1;
    std::memcpy(port->CurrSsid, kSsid, port->CurrSsidLen);
    switch (role) {
        case kStationIdle:
            break;
        case kStationConnecting:
            std::memcpy(port->CurrentBssid, kPeer, 6);
            break;
        case kStationConnected:
        case kStationConnectedHe: {
            std::memcpy(port->CurrentBssid, kPeer, 6);
            port->PortFlags.store(PORT_FLAG_CONNECTED);
            // The port's own entries, as the port's creation puts them: the
            // second is the access point's once connected.
            if (port->MacTabHead == nullptr) MlmeSyncInitMacTab(adapter, port, 1);
            MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1);
            if (ap != nullptr) {
                std::memcpy(ap->Addr, kPeer, 6);
                if (role == kStationConnectedHe) ap->TypeWord |= 0x40;
            }
            break;
        }
        case kAccessPoint:
        case kAccessPointShared:
            port->PortType = PORT_TYPE_AP;
            port->PortSubState = 2;
            port->ApStarted = 1;
            std::memcpy(port->CurrentBssid, port->MacAddress, 6);
            if (role == kAccessPointShared) port->Cipher.AuthAlgorithm = 2;
            break;
        case kGroupOwner:
            port->PortType = PORT_TYPE_P2P_GO;
            port->PortSubState = 3;
            port->GoStarted = 1;
            port->GoStartState = GO_START_STARTED;
            std::memcpy(port->CurrentBssid, port->MacAddress, 6);
            port->GoSsidLength = 9;
            std::memcpy(port->GoSsid, "DIRECT-qv", 9);
            break;
        case kP2pDevice:
            port->PortType = PORT_TYPE_P2P_DEVICE;
            break;
    }
}

void PutAddresses(const PortContext* port, uint8_t* frame, size_t length, bool apSide) {
    if (length < 24) return;
    if ((frame[4] & 1) == 0) std::memcpy(frame + 4, port->MacAddress, 6);
    std::memcpy(frame + 10, kPeer, 6);
    std::memcpy(frame + 16, apSide ? port->MacAddress : kPeer, 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host* h = new Host();
    constexpr size_t kHead = 9;
    if (size < kHead) return 0;
    os::wdi::WdiHost& host = h->host;
    if (host.AllocateAdapter() != STATUS_SUCCESS) std::abort();
    auto* adapter = static_cast<AdapterContext*>(host.AdapterContext());
    adapter->PciDeviceId = 0x3A45;
    adapter->Radio = RadioStateBytes{1, 1, 1, 0};
    if (host.OpenAdapter() != STATUS_SUCCESS) std::abort();
    PortContext* port = adapter->Ports[0];
    if (port == nullptr) std::abort();
    // The MLME the bring-up brings up: its queue, memory pool, repository
    // and port 0's machines.
    if (MlmeAdapterInit(adapter) != STATUS_SUCCESS) std::abort();

    const uint8_t knobs = data[0];
    PlayRole(adapter, port, knobs);
    SetState(port->AssocStateMachine, data[1]);
    SetState(port->AuthMachine, data[2] & 0x0F);
    if ((knobs & 7) == kStationConnecting) {
        std::memcpy(adapter->ConnectAttempt.TargetBssid, kPeer, 6);
        adapter->ConnectAttempt.AuthAlgorithm = data[2] >> 4;
    }
    SetState(port->AuthRspMachine, data[3]);
    SetState(port->SyncMachine, data[4]);
    SetState(port->SaeMachine, data[5]);
    SetState(port->SaQueryMachine, data[6]);
    SetState(port->TwtMachine, data[7]);
    if ((knobs & 7) == kStationConnectedHe && (data[7] & 0x80) != 0) {
        if (MacTableEntry* ap = MlmeSyncMacTabMatchedRoleType(port, MAC_ROLE_DEFAULT1)) {
            ap->Twt.ReqState = TwtReqWaitSetupRsp;
            ap->Twt.CurrentFlow = 0;
            ap->Twt.DialogToken = data[7] & 0x7F;
        }
    }
    port->ActionMachine.CurrState = data[8] & 1;
    const bool apSide = port->PortSubState == 2 || port->PortSubState == 3;

    uint8_t frame[MAX_MLME_MSG_LEN];
    for (size_t i = kHead; i < size;) {
        const size_t length = std::min<size_t>(data[i], size - i - 1);
        std::memcpy(frame, data + i + 1, length);
        i += 1 + length;
        if ((knobs & 0x20) != 0) PutAddresses(port, frame, length, apSide);
        MlmeEnqueueForRecv(adapter, port, 1, -40, -50, -60, static_cast<uint32_t>(length), frame);
        MlmeHandler(adapter);
        os::FlushWorkItems();
    }

    MlmeHalt(adapter, port);
    host.CloseAdapter();
    // A frame may not leave memory, timers or threads behind.
    if (!host.FreeAdapter()) std::abort();
    return 0;
}

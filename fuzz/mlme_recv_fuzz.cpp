// Received management frames with arbitrary bytes, through the call the
// receive path makes: nothing may crash or read past the frame, a frame is
// queued whole or not at all, and the pair it lands on is one the handler
// knows. The same bytes go through the TIM reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"

namespace {

struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> ports[2] = {std::make_unique<PortContext>(),
                                             std::make_unique<PortContext>()};
    Rig() {
        MlmeQueueReset(&adapter->Mlme);
        for (uint32_t i = 0; i < 2; ++i) {
            ports[i]->Adapter = adapter.get();
            ports[i]->PortNumber = i;
            adapter->Ports[i] = ports[i].get();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1) return 0;
    // The first byte sets the port's state the classifier reads.
    const uint8_t knobs = data[0];
    PortContext* port = rig.ports[knobs & 1].get();
    port->SaeAuth = (knobs >> 1) & 1;
    port->ActionMachine.CurrState = (knobs >> 2) & 1;
    port->PortSubState = (knobs & 0x08) != 0 ? 3 : 0;
    port->GoStarted = (knobs >> 4) & 1;
    const bool pmf = (knobs & 0x20) != 0;
    port->OwnRsnCapabilities = port->ApRsnCapabilities = pmf ? 0x80 : 0;
    port->Cipher.UnicastCipher = 4;
    rig.adapter->PairwiseKeyInstalled = pmf ? 1 : 0;
    port->PortFlags = (knobs >> 6) & 1;
    rig.adapter->RecvBand = (knobs & 0x80) != 0 ? 3 : 1;
    const uint8_t* frame = data + 1;
    const uint32_t length = static_cast<uint32_t>(size - 1);

    MlmeQueue& q = rig.adapter->Mlme;
    const bool queued = MlmeEnqueueForRecv(rig.adapter.get(), port, 0xFF, 0, 0, 0, length, frame);
    if (queued) {
        if (q.Count != 1 || length > MAX_MLME_MSG_LEN) std::abort();
        const MlmeQueueElement& e = q.Entries[0];
        if (e.BodyLength != length || std::memcmp(e.Body, frame, length) != 0) std::abort();
        if (e.PortIndex != port->PortNumber) std::abort();
        // A station's machines and an access point's or group owner's alike;
        // DLS frames and an access point's EAPOL frames are classified too,
        // though no machine runs them: the handler drops what it has no machine
        // for.
        static constexpr MlmeMachineId kKnown[] = {
            ASSOC_STATE_MACHINE,    AUTH_STATE_MACHINE,      AUTH_RSP_STATE_MACHINE,
            SYNC_STATE_MACHINE,     DLS_STATE_MACHINE,       ACTION_STATE_MACHINE,
            AP_ASSOC_STATE_MACHINE, AP_DEAUTH_STATE_MACHINE, AP_AUTH_STATE_MACHINE,
            AP_SYNC_STATE_MACHINE,  AP_WPA_STATE_MACHINE,    P2P_ACTION_STATE_MACHINE,
            SA_QUERY_STATE_MACHINE, TWT_STATE_MACHINE,       SAE_STATE_MACHINE};
        bool known = false;
        for (uint32_t m : kKnown) known |= e.MachineId == m;
        if (!known) std::abort();
    } else if (q.Count != 0) {
        std::abort();
    }
    q.Count = q.ReadIndex = q.WriteIndex = 0;
    q.Entries[0].Valid = 0;

    uint8_t len = 0, group = 0, count = 0, period = 0, own = 0;
    if (ParseTimElement({frame, length}, static_cast<uint16_t>(knobs * 7), &len, &group, &count,
                        &period, &own)) {
        if (len < 4 || size_t{len} + 2 > length || own > 1 || group > 1) std::abort();
    }
    return 0;
}

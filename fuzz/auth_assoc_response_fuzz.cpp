// Authentication and association responses with arbitrary bytes, through
// the two readers the machines use: nothing may crash or read past the
// frame; an authentication frame is taken only with its fixed fields and,
// for an accepted shared-key second frame, a whole 16/128 challenge
// element; an association response only with its fixed fields, and what
// it copies stays within its fields' sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/Common/mlme/mlmeassoc.h"
#include "driver/Common/mlme/mlmeauth.h"

namespace {

struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    Rig() {
        port->Adapter = adapter.get();
        adapter->Ports[0] = port.get();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1) return 0;
    const uint8_t knobs = data[0];
    PortContext* port = rig.port.get();
    port->PhyMode = (knobs & 1) != 0 ? PHY_11HE : PHY_11BG_MIXED;
    port->HeEnable = (knobs >> 1) & 1;
    rig.adapter->ConnectAttempt.TargetBand = (knobs & 4) != 0 ? BAND_24G : BAND_5G;
    const uint8_t* frame = data + 1;
    const auto length = static_cast<uint32_t>(size - 1);

    uint8_t sender[6];
    uint16_t alg = 0, seq = 0, status = 0;
    uint8_t challenge[AUTH_CHALLENGE_LEN];
    if (PeerAuthSanity(rig.adapter.get(), frame, length, sender, &alg, &seq, &status, challenge)) {
        if (length < AUTH_FRAME_MIN_LEN) std::abort();
        if (alg == 1 && (seq == 2 || seq == 3) && status == 0) {
            if (length < AUTH_FRAME_MIN_LEN + 2 + AUTH_CHALLENGE_LEN || frame[30] != 16 ||
                frame[31] != AUTH_CHALLENGE_LEN ||
                std::memcmp(challenge, frame + 32, AUTH_CHALLENGE_LEN) != 0) {
                std::abort();
            }
        }
    }

    AssocRspInfo info;
    if (PeerAssocRspSanity(rig.adapter.get(), port, frame, length, &info)) {
        if (length < ASSOC_RSP_MIN_LEN) std::abort();
        if (info.SupRateLen > MAX_RATE_BYTES || info.ExtRateLen > MAX_RATE_BYTES ||
            info.ExtCapLen > 16 || (info.HtCapLen != 0 && info.HtCapLen != 26)) {
            std::abort();
        }
        if (info.Status != 0 && (info.Aid != 0 || info.SupRateLen != 0)) std::abort();
    } else if (length >= ASSOC_RSP_MIN_LEN) {
        std::abort();
    }
    return 0;
}

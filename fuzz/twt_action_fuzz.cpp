// Arbitrary bytes as a TWT action frame (category 22) heard by a connected
// station from its access point: the frame is read within its length, a
// setup whose element is not a well-formed TWT element changes nothing, and
// whatever the requester waits for, it never leaves its eight states. The
// first byte sets the requester's state and whether the sender is the AP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/Common/he/twt_fsm.h"
#include "tests/support/connected_port_world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static connectedworld::World w;
    if (size < 1 || size - 1 > MAX_MLME_MSG_LEN) return 0;
    const uint8_t knobs = data[0];
    w.Reset();
    MacTableEntry* ap = w.ap;
    if (ap == nullptr) return 0;
    ap->TypeWord |= 0x40;
    ap->Twt = MacTwtPeerState{};
    ap->Twt.ReqState = knobs & 0x7;
    ap->Twt.DialogToken = static_cast<uint8_t>(knobs >> 4);
    std::vector<uint8_t> frame(data + 1, data + size);
    // Most inputs come from the AP and carry the S1G category.
    if ((knobs & 0x08) == 0 && frame.size() >= 25) {
        std::memcpy(&frame[10], connectedworld::kBssid, 6);
        frame[24] = TWT_CATEGORY_S1G;
    }
    const MacTwtPeerState before = ap->Twt;
    twtProcessS1GAction(w.adapter.get(), 0, frame);
    const MacTwtPeerState& after = ap->Twt;
    if (after.ReqState > TwtReqTeardownRcvd) std::abort();
    TwtParams parsed;
    const bool wellFormed =
        frame.size() >= 27 && twtParseTWTElement({frame.data() + 27, frame.size() - 27}, &parsed,
                                                 nullptr);
    if (frame.size() > 25 && frame[25] == TWT_ACTION_SETUP && !wellFormed &&
        (before.ReqState != after.ReqState ||
         std::memcmp(before.Flows, after.Flows, sizeof(before.Flows)) != 0)) {
        std::abort();
    }
    // The messages the frame posted are not run here.
    MlmeQueueReset(&w.adapter->Mlme);
    return 0;
}

// Arbitrary bytes as an authentication frame from the access point: the SAE
// frame checks, then the token-container search over the body after the
// header (the element walk after the group's fields, or the bounded search
// for unknown groups). The same bytes also go through the reader of the SAE
// request message the machine takes from the property. The first byte picks
// hash-to-element mode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_sae.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto port = std::make_unique<PortContext>();
    if (size < 1) return 0;
    port->SaeH2eMode.store(data[0] & 1);
    const std::span<const uint8_t> frame(data + 1, size - 1);
    uint8_t sender[6];
    uint16_t alg = 0, seq = 0, status = 0;
    PeerSAEAuthSanity(nullptr, port.get(), frame.data(), static_cast<uint32_t>(frame.size()),
                      sender, &alg, &seq, &status);
    uint8_t length = 0;
    if (frame.size() >= MGMT_HEADER_LENGTH) {
        SaeFindTokenContainer(frame.subspan(MGMT_HEADER_LENGTH), &length);
    }
    SaeParams params;
    if (SaeReadMessageBody(frame, &params)) {
        for (const SaeByteArray* a : {&params.Scalar, &params.Element, &params.AntiCloggingToken,
                                      &params.RejectedGroups, &params.Confirm}) {
            const auto bytes = SaeMessageBytes(frame, *a);
            if (bytes.size() != a->Length) __builtin_trap();
        }
    }
    return 0;
}

// The block-ack action frames the driver sends itself: the ADDBA request of
// the originator retry pass and the DELBA of a tear-down, built by the
// action-frame machine from the messages the block-ack table posts to it
// (MLME machine 8, messages 8 and 9). The chip's firmware answers the
// peer's requests on its own; these are the frames only the host decides.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/recv_ba.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t BA_ACTION_CATEGORY = 3;
inline constexpr uint8_t BA_ACTION_ADDBA_REQUEST = 0;
inline constexpr uint8_t BA_ACTION_ADDBA_RESPONSE = 1;
inline constexpr uint8_t BA_ACTION_DELBA = 2;
// The session is no longer used (the tear-down's reason on the air).
inline constexpr uint16_t BA_REASON_END_SESSION = 37;
// Block-ack parameter set: bit 1 immediate policy, TID in bits 2-5, the
// buffer size in bits 6-15 (10 bits).
inline constexpr uint16_t BA_PARAM_IMMEDIATE = 0x0002;
inline constexpr uint16_t BA_MAX_BUFFER_FIELD = 0x3FF;
// DELBA parameter set: bit 11 initiator, TID in bits 12-15.
inline constexpr uint16_t BA_DELBA_INITIATOR = 0x0800;

// The frames as they go on the air (no FCS); fields little-endian.
#pragma pack(push, 1)
struct AddBaRequestFrame {
    uint8_t Header[24];
    uint8_t Category;
    uint8_t Action;
    uint8_t DialogToken;
    uint16_t ParameterSet;
    uint16_t Timeout;
    uint16_t StartSeqControl;  // starting sequence number in bits 4-15
};
struct DelBaFrame {
    uint8_t Header[24];
    uint8_t Category;
    uint8_t Action;
    uint16_t ParameterSet;
    uint16_t ReasonCode;
};
#pragma pack(pop)
static_assert(sizeof(AddBaRequestFrame) == 33);
static_assert(offsetof(AddBaRequestFrame, ParameterSet) == 27);
static_assert(offsetof(AddBaRequestFrame, StartSeqControl) == 31);
static_assert(sizeof(DelBaFrame) == 30);
static_assert(offsetof(DelBaFrame, ReasonCode) == 28);

// A 24-byte action header: frame control 0x00D0, address 1, the port's own
// address, address 3, duration and sequence control 0.
void FillActionMacHeader(AdapterContext* adapter, PortContext* port,
                         std::span<uint8_t, MGMT_HEADER_LENGTH> header, const uint8_t addr1[6],
                         const uint8_t addr3[6]);

// Build the frame of a message into `out`; the frame's length, or 0 when
// `out` is too small. The starting sequence number is the peer's next
// transmit sequence number of the TID.
uint32_t MlmeBuildAddBaRequest(AdapterContext* adapter, PortContext* port, const MlmeAddBaMsg& msg,
                               uint16_t startSeq, std::span<uint8_t> out);
uint32_t MlmeBuildDelBa(AdapterContext* adapter, PortContext* port, const MlmeDelBaMsg& msg,
                        std::span<uint8_t> out);

// The block-ack table's ADDBA and DELBA requests to the action-frame
// machine (messages 8 and 9): the frame goes out and true is returned; any
// other message is left to the machine (false).
bool MlmeBaActionRequest(AdapterContext* adapter, PortContext* port, MlmeQueueElement* element);

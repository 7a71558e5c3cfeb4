// The connection-control states that wait for one step of an attempt: the
// join, the authentication (twice), the association and a disassociation
// before a new attempt; the bodies of the requests they post, and the
// fast-transition take-over of the OS's mobility-domain entries.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t ASSOC_REQ_TIMEOUT_MS = 250;
inline constexpr uint16_t ASSOC_CAPABILITY_MASK = 0x1533;
inline constexpr uint32_t FT_ELEMENT_POOL_TAG = os::PoolTag("06ZQ");

void MlmeCntlWaitJoinProc(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlWaitAuthProc(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlWaitAuthProc2(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlWaitAssocProc(AdapterContext* adapter, MlmeQueueElement* element);
void MlmeCntlWaitDisassocProc(AdapterContext* adapter, MlmeQueueElement* element);

void MlmeCntlFTCheckMdId(AdapterContext* adapter, PortContext* port);
void MlmeCntlFT2ndAssocParamRequest(AdapterContext* adapter, PortContext* port);

void MlmeCntAuthParmFill(AdapterContext* adapter, AuthReqBody* out, const uint8_t address[6],
                         uint16_t algorithm);
void MlmeCntDisassocParmFill(AdapterContext* adapter, DisassocReqBody* out,
                             const uint8_t address[6], uint16_t reason);
void MlmeCntSsidParmFill(PortContext* port, StartReqBody* out, const uint8_t* ssid,
                         uint32_t length);

// The association request body of the current candidate.
void MlmeCntAssocParmFill(AdapterContext* adapter, AssocReqBody* out);
// The algorithm a (second) authentication of the port uses.
uint16_t MlmeCntAuthAlgorithm(const PortContext* port);

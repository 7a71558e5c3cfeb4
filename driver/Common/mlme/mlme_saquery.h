// SA Query (machine 18): on a link whose management frames are protected,
// an unprotected teardown only makes the station ask its access point,
// with protected SA Query requests every 201 ms, whether the association
// still stands; a matching protected answer from the access point keeps the
// link and a second of silence ends it. The machine also answers the access
// point's own requests.
#pragma once
#include <cstdint>

#include "driver/Common/mlme/mlme_types.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t SaQueryStateIdle = 0;
inline constexpr uint32_t SaQueryStateWaitRsp = 1;
inline constexpr uint32_t SaQueryMsgStart = 0;
inline constexpr uint32_t SaQueryMsgPeerRequest = 1;
inline constexpr uint32_t SaQueryMsgPeerResponse = 2;
inline constexpr uint32_t SaQueryMsgArmConfirm = 3;

inline constexpr uint32_t SA_QUERY_REQUEST_PERIOD_MS = 201;
inline constexpr uint32_t SA_QUERY_CONFIRM_MS = 1000;
inline constexpr uint8_t SA_QUERY_ACTION_REQUEST = 0;
inline constexpr uint8_t SA_QUERY_ACTION_RESPONSE = 1;
// Header, category, action, transaction id.
inline constexpr uint32_t SA_QUERY_FRAME_LENGTH = 28;

// Sends a request (action 0: the adapter's transaction id, advanced first,
// transactionId unused) or a response (action 1, carrying transactionId) to
// the port's access point. Nonzero when no frame could be sent.
NTSTATUS PmfSendSaQueryFrame(AdapterContext* adapter, PortContext* port, uint8_t action,
                             uint16_t transactionId);
// The first request of the adapter carries a random id.
void PmfSaQuerySeedTransactionId(AdapterContext* adapter);

void PmfSaQueryStartAction(AdapterContext* adapter, MlmeQueueElement* element);
void PmfSaQueryPeerReqAction(AdapterContext* adapter, MlmeQueueElement* element);
void PmfSaQueryPeerRspAction(AdapterContext* adapter, MlmeQueueElement* element);
void PmfSaQueryArmConfirmAction(AdapterContext* adapter, MlmeQueueElement* element);
void PmfReqTimeoutActionTimerCallback(void* context, PortContext* port, PlatformTimer* timer,
                                      void*);
void PmfConfirmTimeoutActionTimerCallback(void* context, PortContext* port, PlatformTimer* timer,
                                          void*);

// True when every byte of b is at least the byte of a at the same place (a
// per-byte test, not an ordering of addresses).
bool MacAddrBytesGreaterOrEqual(const uint8_t a[6], const uint8_t b[6]);

// The beacon or probe response of the join target: recognised by its SSID
// (and BSSID, outside a scan for a connect), it ends the join: its rates,
// HT, VHT, HE, EDCA and mobility domain go into the connection attempt, the
// AP's peer entry and the port, and connection control gets the join
// result 40 with status 0. Frames of other BSSs only resend the stored
// probe request when the port asks for that.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint32_t JOIN_BEACON_POOL_TAG = os::PoolTag("08ZQ");
inline constexpr uint16_t JOIN_CAPABILITY_MASK = 0x1533;

void MlmeSyncPeerBeaconAtJoinAction(AdapterContext* adapter, MlmeQueueElement* element);

// The 6 GHz enhancement value for the power file's 6 GHz mode, the join
// target's bandwidth class and sub-band flag and its centre channel; the
// current value when the table names none.
uint8_t Mlme6gEnhanceValue(uint8_t mode, uint8_t bandwidthClass, uint8_t subBand, uint8_t centre,
                           uint8_t current);

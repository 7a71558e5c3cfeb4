// Default user configuration: the supported PHY types and their rate sets,
// the user-visible defaults of the adapter and port 0, and a port's default
// ciphers for its authentication algorithm.
#pragma once
#include <cstdint>

#include "driver/platform/ndiscommon/adapter.h"

// Authentication algorithms and ciphers in the OS's numbering.
inline constexpr uint32_t DOT11_AUTH_ALGO_80211_OPEN = 1;
inline constexpr uint32_t DOT11_AUTH_ALGO_80211_SHARED_KEY = 2;
inline constexpr uint32_t DOT11_AUTH_ALGO_WPA = 3;
inline constexpr uint32_t DOT11_AUTH_ALGO_WPA_PSK = 4;
inline constexpr uint32_t DOT11_AUTH_ALGO_RSNA = 6;
inline constexpr uint32_t DOT11_AUTH_ALGO_RSNA_PSK = 7;
inline constexpr uint32_t DOT11_AUTH_ALGO_WPA3_ENT_192 = 8;
inline constexpr uint32_t DOT11_AUTH_ALGO_IHV_START = 0x80000000;
inline constexpr uint32_t DOT11_CIPHER_ALGO_NONE = 0;
inline constexpr uint32_t DOT11_CIPHER_ALGO_WEP40 = 1;
inline constexpr uint32_t DOT11_CIPHER_ALGO_TKIP = 2;
inline constexpr uint32_t DOT11_CIPHER_ALGO_CCMP = 4;
inline constexpr uint32_t DOT11_CIPHER_ALGO_WEP104 = 5;
inline constexpr uint32_t WDI_CIPHER_ALGO_GCMP_256 = 9;
inline constexpr uint32_t DOT11_CIPHER_ALGO_WEP = 0x101;

void KVDXInitPhyType(AdapterContext* adapter);
void UserCfgInit(AdapterContext* adapter);
void KVDXSetDefaultCipher(AdapterContext* adapter, PortContext* port);
NTSTATUS InitPortVhtHeCtrl(AdapterContext* adapter, PortContext* port);

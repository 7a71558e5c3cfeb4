// The OS's connect and roam tasks: what they store in the port and the
// adapter (SSID, authentication and ciphers, PMKIDs, fast-transition entries,
// HESSIDs, OWE element, allowed and disallowed BSSIDs) before the connect
// request starts connection control; and the security setters the tasks
// and the access-point start share.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"
#include "os/wdi/tlv.h"

inline constexpr uint32_t CONNECT_ELEMENT_POOL_TAG = os::PoolTag("51ZQ");
inline constexpr uint32_t CONNECT_HESSID_POOL_TAG = os::PoolTag("99ZQ");
inline constexpr uint32_t CONNECT_REG_RESTORE_ADDRESS = 0x820E520C;
inline constexpr uint64_t CONNECT_REG_RESTORE_AGE = 399'999'999;  // 100 ns units

// Both take the parsed WDI message (os::wdi::WdiConnectParameters).
NTSTATUS WdiTaskConnect(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters);
NTSTATUS WdiTaskRoam(AdapterContext* adapter, NDIS_OID_REQUEST* request, void* parameters);

// What a connect stores before the connect request starts: settings, SSID,
// security, elements, BSSID lists, fast-transition entries and PMKIDs.
void WdiConnectStoreRequest(AdapterContext* adapter, PortContext* port,
                            const os::wdi::WdiConnectParameters* parameters);

void WdiSetAuthenticationAlgorithm(AdapterContext* adapter, PortContext* port, uint32_t algorithm);
void WdiSettUnicastCipherAlgorithm(AdapterContext* adapter, PortContext* port, uint32_t cipher);
// The port's list keeps at most its six slots; further values are dropped.
void WdiSetMulticastCipherAlgorithm(AdapterContext* adapter, PortContext* port, uint32_t count,
                                    const uint32_t* values);
void WdiSetDesiredSsidList(AdapterContext* adapter, PortContext* port, const SsidRecord* ssid);
void WdiSetHessidList(AdapterContext* adapter, PortContext* port, const uint8_t* list,
                      uint32_t count);
void WdiSetHotspotIe(PortContext* port, const uint8_t* element, uint32_t length);

// Replaces an element buffer of the port (the OS's extra association
// elements, its OWE element) with a pool copy of the bytes; an empty value
// or one longer than `limit` leaves it empty. Fails on a value too long or
// without memory.
NTSTATUS WdiConnectReplaceElements(AdapterContext* adapter, uint8_t** buffer, uint32_t* length,
                                   std::span<const uint8_t> bytes, uint32_t limit);

// Releases the element copies the tasks keep in the port (port teardown).
void WdiConnectFreePortElements(PortContext* port);

// What the OS's connection parameters leave in the port and the adapter:
// the BSSID of the extra association-request elements and the
// fast-transition result. The PMKID table is connection control's
// (mlmeconnect_types.h); the elements themselves and the fast-transition
// elements are the ones association reads (port_types.h,
// mlmeassoc_types.h).
#pragma once
#include <cstdint>

// An element is at most 257 bytes; the extra association-request elements
// are the OS's own list and get a bounded buffer of their own.
inline constexpr uint32_t CONN_ELEMENT_MAX = 257;
inline constexpr uint32_t CONN_EXTRA_IES_MAX = 1024;
inline constexpr uint32_t FT_RSN_ELEMENT_MAX = 40;

struct ConnParamPortRegion {
    uint8_t ExtraAssocIesBssid[6] = {};  // the BSSID the OS gave the elements for
    uint8_t FtAuthRsn[FT_RSN_ELEMENT_MAX] = {};
    uint32_t FtAuthRsnLength = 0;
    uint8_t FtAuthMde[CONN_ELEMENT_MAX] = {};
    uint32_t FtAuthMdeLength = 0;
    uint8_t FtAuthFte[CONN_ELEMENT_MAX] = {};
    uint32_t FtAuthFteLength = 0;
    uint8_t FtReady = 0;
    uint32_t FtParamsAwaited = 0;
    // FT enabled and the two FT capability bytes of the connection.
    uint8_t FtEnabled = 0;
    uint8_t FtCapability[2] = {};
    // The port's PMKID record, cleared with the table when the AP ends the
    // link.
    uint8_t PmkidRecord[108] = {};
};

struct ConnParamAdapterRegion {
    uint8_t PowerSaveRequest = 0;
    int64_t LowLatencyTime = 0;
};

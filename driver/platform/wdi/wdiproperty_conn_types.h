// What the OS's connection parameters leave in the port and the adapter:
// the extra association-request elements, the fast-transition elements and
// result. The PMKID table is connection control's (mlmeconnect_types.h).
#pragma once
#include <cstdint>

// An element is at most 257 bytes; the extra association-request elements
// are the OS's own list and get a bounded buffer of their own.
inline constexpr uint32_t CONN_ELEMENT_MAX = 257;
inline constexpr uint32_t CONN_EXTRA_IES_MAX = 1024;
inline constexpr uint32_t FT_RSN_ELEMENT_MAX = 40;

struct ConnParamPortRegion {
    // Holds the bytes the port's ExtraAssocIes and ExtraAssocIesLen point
    // at while the OS's list is set.
    uint8_t ExtraAssocIesStore[CONN_EXTRA_IES_MAX] = {};
    uint8_t ExtraAssocIesBssid[6] = {};
    uint8_t FtMde[CONN_ELEMENT_MAX] = {};
    uint32_t FtMdeLength = 0;
    uint8_t FtFte[CONN_ELEMENT_MAX] = {};
    uint32_t FtFteLength = 0;
    uint8_t FtPmkr0Name[16] = {};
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

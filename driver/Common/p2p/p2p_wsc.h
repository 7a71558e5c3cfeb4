// The WSC element that Wi-Fi Direct frames carry beside the P2P element:
// the reader every Wi-Fi Direct parser uses, and the elements of the group
// owner's beacon and of P2P probe requests and responses.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint16_t WSC_ATTR_ASSOC_STATE = 0x1002;
inline constexpr uint16_t WSC_ATTR_CONFIG_METHODS = 0x1008;
inline constexpr uint16_t WSC_ATTR_CONFIG_ERROR = 0x1009;
inline constexpr uint16_t WSC_ATTR_DEV_NAME = 0x1011;
inline constexpr uint16_t WSC_ATTR_DEV_PASS_ID = 0x1012;
inline constexpr uint16_t WSC_ATTR_MANUFACTURER = 0x1021;
inline constexpr uint16_t WSC_ATTR_MODEL_NAME = 0x1023;
inline constexpr uint16_t WSC_ATTR_MODEL_NUMBER = 0x1024;
inline constexpr uint16_t WSC_ATTR_REQUEST_TYPE = 0x103A;
inline constexpr uint16_t WSC_ATTR_RESPONSE_TYPE = 0x103B;
inline constexpr uint16_t WSC_ATTR_RF_BANDS = 0x103C;
inline constexpr uint16_t WSC_ATTR_SELECTED_REGISTRAR = 0x1041;
inline constexpr uint16_t WSC_ATTR_SERIAL_NUMBER = 0x1042;
inline constexpr uint16_t WSC_ATTR_WSC_STATE = 0x1044;
inline constexpr uint16_t WSC_ATTR_UUID_E = 0x1047;
inline constexpr uint16_t WSC_ATTR_VENDOR_EXT = 0x1049;
inline constexpr uint16_t WSC_ATTR_VERSION = 0x104A;
inline constexpr uint16_t WSC_ATTR_SEL_REG_CONFIG_METHODS = 0x1053;
inline constexpr uint16_t WSC_ATTR_PRIMARY_DEV_TYPE = 0x1054;
inline constexpr uint16_t WSC_ATTR_REQUESTED_DEV_TYPE = 0x106A;
inline constexpr uint16_t WSC_ATTR_TEST = 0x10FE;
inline constexpr uint32_t WSC_REQUESTED_TYPES_MAX = 5;

// A WPS device-information record.
struct WscDevInfo {
    uint8_t Version = 0;
    uint8_t UuidE[16] = {};
    uint8_t PrimaryDevType[8] = {};
    char Manufacturer[64] = {};
    char ModelName[32] = {};
    char ModelNumber[32] = {};
    char SerialNumber[32] = {};
    uint8_t RfBands = 0;
    uint8_t AssocState[2] = {};
    uint8_t ConfigError[2] = {};
};

// Fills a record for the port: WSC version 1.0 (2.0 goes in the vendor
// extension), a UUID-E of the port's address, the primary device type the
// OS gave (a computer when it gave none), the driver's identity texts and
// the band of the port's PHY mode.
void WscSetDevInfo(AdapterContext* adapter, PortContext* port, WscDevInfo* record);

inline constexpr uint32_t WSC_SEEN_DEV_PASS_ID = 0x1;
inline constexpr uint32_t WSC_SEEN_CONFIG_METHODS = 0x2;
inline constexpr uint32_t WSC_SEEN_DEVICE_NAME = 0x4;
inline constexpr uint32_t WSC_SEEN_SELECTED_REGISTRAR = 0x8;
inline constexpr uint32_t WSC_SEEN_PRIMARY_DEV_TYPE = 0x10;
inline constexpr uint32_t WSC_SEEN_VERSION = 0x20;
inline constexpr uint32_t WSC_SEEN_STATE = 0x40;
inline constexpr uint32_t WSC_SEEN_UUID_E = 0x80;
inline constexpr uint32_t WSC_SEEN_RF_BANDS = 0x100;
inline constexpr uint32_t WSC_SEEN_VERSION2 = 0x200;
inline constexpr uint32_t WSC_SEEN_SEL_REG_CONFIG = 0x400;
inline constexpr uint32_t WSC_SEEN_RESPONSE_TYPE = 0x800;
inline constexpr uint32_t WSC_SEEN_REQUEST_TYPE = 0x1000;
inline constexpr uint32_t WSC_SEEN_ASSOC_STATE = 0x2000;
inline constexpr uint32_t WSC_SEEN_CONFIG_ERROR = 0x4000;
inline constexpr uint32_t WSC_SEEN_MANUFACTURER = 0x8000;
inline constexpr uint32_t WSC_SEEN_MODEL_NAME = 0x10000;
inline constexpr uint32_t WSC_SEEN_MODEL_NUMBER = 0x20000;
inline constexpr uint32_t WSC_SEEN_SERIAL_NUMBER = 0x40000;
inline constexpr uint32_t WSC_SEEN_TEST = 0x80000;

struct WscParsed {
    uint32_t Seen = 0;
    uint16_t DevPassId = 0;
    uint16_t ConfigMethods = 0;
    uint8_t DeviceName[32] = {};
    uint8_t DeviceNameLength = 0;
    uint8_t SelectedRegistrar = 0;
    uint8_t PrimaryDevType[8] = {};
    uint8_t RequestedTypeCount = 0;
    uint8_t RequestedTypes[WSC_REQUESTED_TYPES_MAX][8] = {};
    uint8_t Version = 0;
    uint8_t Version2 = 0;
    uint8_t State = 0;
    uint8_t UuidE[16] = {};
    uint8_t RfBands = 0;
    uint16_t SelRegConfigMethods = 0;
    uint8_t ResponseType = 0;
    uint8_t RequestType = 0;
    uint16_t AssocState = 0;
    uint16_t ConfigError = 0;
    uint8_t ManufacturerLength = 0;
    uint8_t ModelNameLength = 0;
    uint8_t ModelNumberLength = 0;
    uint8_t SerialNumberLength = 0;
};

// Reads one WSC element (header included) and the WSC elements right
// after it in the span, joined to it as one attribute stream. False when
// the first is not one (too short, another id or OUI). Attributes are read
// only inside the joined data: one whose length passes it ends the walk,
// and a device name longer than 32 bytes is cut to 32.
bool P2PParseWPSIE(std::span<const uint8_t> element, WscParsed* out);

// The group owner's beacon element and the element of a P2P probe response
// (subtype 5) or probe request (other subtypes); *length 0 when it did not
// fit out.
void P2pMakeBeaconWscIE(AdapterContext* adapter, PortContext* port, std::span<uint8_t> out,
                        uint32_t* length);
void P2pMakeWscProbeRspIE(AdapterContext* adapter, PortContext* port, uint8_t subtype,
                          std::span<uint8_t> out, uint32_t* length);

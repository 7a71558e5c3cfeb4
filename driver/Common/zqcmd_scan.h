// Firmware commands that use the air: scan requests in both formats and the
// scan abort, network-list offload, channel privilege (request and release)
// and the regulatory domain in both formats. The builders are separate from
// the senders so that each layout can be checked byte by byte.
#pragma once
#include <cstdint>
#include <span>

#include "driver/Common/zqcmd.h"
#include "driver/platform/ndiscommon/adapter.h"

inline constexpr uint8_t FW_CMD_ID_SCAN_REQ_V2 = 0x03;
inline constexpr uint8_t FW_CMD_ID_DOMAIN = 0x0F;
inline constexpr uint8_t FW_CMD_ID_SCAN_REQ = 0x1A;
inline constexpr uint8_t FW_CMD_ID_SCAN_ABORT = 0x1B;
inline constexpr uint8_t FW_CMD_ID_CH_PRIVILEGE = 0x1C;
inline constexpr uint8_t FW_CMD_ID_NLO_ENABLE = 0x61;
inline constexpr uint8_t FW_CMD_ID_NLO_CONFIG = 0x62;

inline constexpr uint32_t CH_PRIVILEGE_CMD_LEN = 24;
inline constexpr uint32_t SCAN_REQ_CMD_LEN = 714;
inline constexpr uint32_t SCAN_REQ_V2_CMD_LEN_GEN1 = 1188;
inline constexpr uint32_t SCAN_REQ_V2_CMD_LEN = 1208;
inline constexpr uint32_t SCAN_ABORT_CMD_LEN = 4;
inline constexpr uint32_t NLO_CONFIG_CMD_LEN = 1288;
inline constexpr uint32_t NLO_ENABLE_CMD_LEN = 4;
inline constexpr uint32_t DOMAIN_CMD_LEN = 104;
inline constexpr uint32_t DOMAIN_V2_CMD_HEAD = 12;
inline constexpr uint32_t DOMAIN_V2_ENTRY_LEN = 8;

// Channels one command carries.
inline constexpr uint32_t SCAN_REQ_CHANNELS = 32;
inline constexpr uint32_t SCAN_REQ_V2_CHANNELS = 64;

// Offsets in the second scan format that the unified builder reads too.
namespace scanv2 {
inline constexpr size_t kToken = 0;
inline constexpr size_t kBssIndex = 1;
inline constexpr size_t kScanType = 2;
inline constexpr size_t kSsidType = 3;
inline constexpr size_t kSsidCount = 4;
inline constexpr size_t kCountByte = 5;
inline constexpr size_t kFlags = 6;
inline constexpr size_t kMoreChannels = 7;
inline constexpr size_t kSsids = 8;  // four {u32 length, 32 bytes}
inline constexpr size_t kSsidEntryLen = 36;
inline constexpr size_t kDfsDwell = 152;
inline constexpr size_t kChannelDwell = 154;
inline constexpr size_t kMinDwell = 156;
inline constexpr size_t kChannelType = 158;
inline constexpr size_t kChannelCount = 159;
inline constexpr size_t kChannels = 160;  // 32 x {band, channel}
inline constexpr size_t kIeLength = 224;
inline constexpr size_t kIe = 226;
inline constexpr size_t kChannelCount2 = 826;
inline constexpr size_t kSsidCount2 = 827;
inline constexpr size_t kTiming2 = 828;
inline constexpr size_t kChannels2 = 830;
inline constexpr size_t kSsids2 = 896;  // six 36-byte entries
inline constexpr size_t kRandomAddress = 1112;
inline constexpr size_t kAddress2 = 1118;
inline constexpr size_t kBssids = 1124;
inline constexpr size_t kShortSsidCount = 1148;
inline constexpr size_t kBssidChannels = 1149;
inline constexpr size_t kBssidSsidIndexes = 1153;
inline constexpr size_t kShortSsids = 1188;
inline constexpr size_t kV2Extra = 1204;
inline constexpr uint8_t kFlagBssidList = 0x08;
inline constexpr uint8_t kFlagRandomAddress = 0x20;
static_assert(kIe + SCAN_EXTRA_IE_MAX == kChannelCount2);
static_assert(kChannels2 + 2 * 32 <= kSsids2 && kSsids2 + 6 * kSsidEntryLen == kRandomAddress);
static_assert(kBssids + 4 * 6 == kShortSsidCount);
static_assert(kShortSsids + 16 == kV2Extra && kV2Extra + 4 == SCAN_REQ_V2_CMD_LEN);
static_assert(kShortSsids == SCAN_REQ_V2_CMD_LEN_GEN1);
}  // namespace scanv2

// Offsets of the offload record.
namespace nlocfg {
inline constexpr size_t kHidden = 8;        // ten {u32 length, 32 bytes}
inline constexpr size_t kNetworks = 368;    // sixteen 44-byte entries
inline constexpr size_t kNetworkEntryLen = 44;
inline constexpr size_t kChannelType = 1072;
inline constexpr size_t kChannelCount = 1073;
inline constexpr size_t kChannels = 1076;  // 74 x {band, channel}
inline constexpr size_t kBssIndex = 1224;
inline constexpr size_t kValues = 1228;  // four u32
static_assert(kHidden + NLO_MAX_HIDDEN * 36 <= kNetworks);
static_assert(kNetworks + NLO_MAX_NETWORK_ENTRIES * kNetworkEntryLen == kChannelType);
static_assert(kChannels + 2 * NLO_MAX_CHANNELS == kBssIndex);
static_assert(kValues + 16 <= NLO_CONFIG_CMD_LEN);
}  // namespace nlocfg

// ---------------------------------------------------------------- builders

// The first scan format; the channels from the split start on.
void ZqCmdBuildScanReqV1(const ScanReqParams& req, std::span<uint8_t, SCAN_REQ_CMD_LEN> out);
// The second scan format; returns the length the chip takes (1188 on
// Osprey, Heron and Wren, 1208 with the short-SSID list on Finch and
// Kestrel).
uint32_t ZqCmdBuildScanReqV2(AdapterContext* adapter, PortContext* port, const ScanReqParams& req,
                             std::span<uint8_t, SCAN_REQ_V2_CMD_LEN> out);
// The offload record; sequence is the offload sequence number it carries.
// At most 10 hidden SSIDs, 16 network entries and 74 channels are written.
void ZqCmdBuildNLOConfig(const PortContext* port, const NloOffloadRequest& request,
                         uint8_t sequence, std::span<uint8_t, NLO_CONFIG_CMD_LEN> out);
// The first domain format from the adapter's channel plan.
void ZqCmdBuildDomainInfo(AdapterContext* adapter, std::span<uint8_t, DOMAIN_CMD_LEN> out);
// The second domain format from the channel list; returns the length to
// send (12 + 8 x the counted entries).
uint32_t ZqCmdBuildDomainInfoV2(AdapterContext* adapter, uint8_t plainList,
                                std::span<uint8_t, DOMAIN_V2_CMD_HEAD +
                                                       DOMAIN_V2_ENTRY_LEN * CHANNEL_LIST_MAX>
                                    out);

// ---------------------------------------------------------------- senders

// Channel-privilege actions and request types.
inline constexpr uint8_t CH_PRIVILEGE_REQUEST = 0;
inline constexpr uint8_t CH_PRIVILEGE_RELEASE = 1;
inline constexpr uint8_t CH_REQ_TYPE_CONNECT = 0;
NTSTATUS ZqCmdChPrivilage(AdapterContext* adapter, PortContext* port, uint8_t channel, uint8_t band,
                          uint8_t action, uint8_t requestType, FwCmdCallback callback,
                          void* callbackContext, uint32_t callbackArgument, uint8_t flagByte);
NTSTATUS ZqCmdSendScanReqMsg(AdapterContext* adapter, const ScanReqParams* req);
NTSTATUS ZqCmdSendScanReqMsgV2(AdapterContext* adapter, const ScanReqParams* req);
NTSTATUS ZqCmdConfigNLO(AdapterContext* adapter, PortContext* port,
                        const NloOffloadRequest* request);
// Rebuilds the plan and the channel list for the adapter's country and
// sends them, under the adapter's domain lock (the Locked form: the caller
// holds it).
NTSTATUS ZqCmdSendDomainInfoCmd(AdapterContext* adapter, PortContext* port, uint8_t plainList);
NTSTATUS ZqCmdSendDomainInfoCmdLocked(AdapterContext* adapter, PortContext* port,
                                      uint8_t plainList);
NTSTATUS ZqCmdSendDomainInfoCmd_V2(AdapterContext* adapter, PortContext* port, uint8_t plainList);

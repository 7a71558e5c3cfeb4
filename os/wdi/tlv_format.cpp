/*
 * Asks the adapter for its capabilities through the host and turns the decoded record into text.
 * The query sends the OID, checks the reply's length, skips the message header and hands the rest
 * to the TLV parser, which fills the caller's record. The formatter only reads such a record: it
 * goes through the attribute groups, then the PHY and band lists, and appends to one string.
 * Optional groups appear only when their presence bit is set.
 */
#include "os/wdi/tlv_format.h"

#include <cstdio>
#include <vector>

#include "os/wdi/oids.h"

namespace os::wdi {
namespace {

constexpr uint32_t kReplyCapacity = 16 * 1024;

// TlvArray holds an untyped pointer, so T must be the record type the array was decoded as; a
// wrong T still compiles and misreads memory. The index is not checked either, so callers stay
// below Count.
template <typename T>
const T* Items(const TlvArray& a) {
    return static_cast<const T*>(a.Elements);
}

std::string Mac(const uint8_t* a) {
    // Twelve hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
                  a[4], a[5]);
    return text;
}

template <typename... Args>
void Line(std::string& out, const char* format, Args... args) {
    // Text past 255 characters is cut, but the newline is still added. The arguments go through C
    // varargs, so strings must be passed as c_str().
    char text[256];
    std::snprintf(text, sizeof(text), format, args...);
    out += text;
    out += '\n';
}

}  // namespace

NDIS_STATUS QueryAdapterCapabilities(WdiHost& host, WdiAdapterCapabilities* caps) {
    OidOptions options;
    options.OutputLength = kReplyCapacity;
    WdiMessageHeader header;
    OidResult result = host.SendOid(OID_WDI_GET_ADAPTER_CAPABILITIES, header, {}, options);
    if (result.Status != STATUS_SUCCESS) return result.Status;
    // The lower bound keeps the subtraction below from wrapping round to a huge length; the upper
    // one keeps the span inside the buffer. A reply of just the header passes, with an empty span.
    if (result.BytesWritten < kWdiMessageHeaderSize || result.BytesWritten > result.Buffer.size()) {
        return NDIS_STATUS_INVALID_DATA;
    }
    std::span<const uint8_t> tlvs(result.Buffer.data() + kWdiMessageHeaderSize,
                                  result.BytesWritten - kWdiMessageHeaderSize);
    return TlvParse(kWdiMsgGetAdapterCapabilities, tlvs, nullptr, caps, sizeof(*caps));
}

std::string FormatAdapterCapabilities(const WdiAdapterCapabilities& caps) {
    std::string out;
    const WdiInterfaceCapabilities& ic = caps.InterfaceAttributes.InterfaceCapabilities;
    std::string firmware;
    // The firmware text is counted, so it is copied by length; a null pointer leaves the string
    // empty. NULs at its end are then stripped.
    if (caps.InterfaceAttributes.FirmwareVersion.Elements != nullptr) {
        firmware.assign(Items<char>(caps.InterfaceAttributes.FirmwareVersion),
                        caps.InterfaceAttributes.FirmwareVersion.Count);
    }
    while (!firmware.empty() && firmware.back() == '\0') firmware.pop_back();
    Line(out, "interface: address %s mtu %u tx %u rx %u streams %u/%u firmware \"%s\"",
         Mac(ic.PermanentMacAddress).c_str(), ic.MaxMtuSize, ic.MaxTxRate, ic.MaxRxRate,
         ic.NumTxStreams, ic.NumRxStreams, firmware.c_str());
    const WdiStationAttributes& sta = caps.StationAttributes;
    Line(out, "station: unicast %u multicast data %u multicast mgmt %u offload list %u",
         sta.UnicastAlgorithms.Count, sta.MulticastDataAlgorithms.Count,
         sta.MulticastMgmtAlgorithms.Count, sta.StationCapabilities.MaxNetworkOffloadListSize);
    if ((caps.Presence & WDI_CAP_AP) != 0) {
        Line(out, "access point: association table %u",
             caps.ApAttributes.ApCapabilities.AssociationTableSize);
    }
    if ((caps.Presence & WDI_CAP_VIRTUALIZATION) != 0) {
        const auto& v = caps.VirtualizationAttributes.VirtualizationCapabilities;
        Line(out, "virtualization: station ports %u ap ports %u p2p ports %u", v.NumStaPorts,
             v.NumApPorts, v.NumP2pPorts);
    }
    if ((caps.Presence & WDI_CAP_P2P) != 0) {
        Line(out, "wi-fi direct: device %s interface addresses %u",
             Mac(caps.P2pAttributes.P2pCapabilities.DeviceAddress).c_str(),
             caps.P2pAttributes.InterfaceAddresses.Count);
    }
    if ((caps.Presence & WDI_CAP_DATAPATH) != 0) {
        Line(out, "data path: peers %u tx headroom %u",
             caps.DatapathAttributes.DatapathCapabilities.MaxNumPeers,
             caps.DatapathAttributes.DatapathCapabilities.TxHeadroomBytes);
    }
    for (uint32_t i = 0; i < caps.Phys.Count; ++i) {
        const WdiPhyInfo& p = Items<WdiPhyInfo>(caps.Phys)[i];
        std::string rates;
        for (uint32_t r = 0; r < p.DataRates.Count; ++r) {
            rates += ' ' + std::to_string(Items<WdiDataRateEntry>(p.DataRates)[r].RateValue);
        }
        Line(out, "phy %u: rates (500 kbit/s)%s", p.PhyCapabilities.PhyType, rates.c_str());
    }
    for (uint32_t i = 0; i < caps.Bands.Count; ++i) {
        const WdiBandInfo& b = Items<WdiBandInfo>(caps.Bands)[i];
        std::string phys;
        for (uint32_t p = 0; p < b.PhyTypes.Count; ++p) {
            phys += ' ' + std::to_string(Items<uint32_t>(b.PhyTypes)[p]);
        }
        Line(out, "band %u: phys%s, %u channels", b.BandCapabilities.BandId, phys.c_str(),
             b.Channels.Count);
        // Each entry adds its own leading space, so the line is indented by two: channels 1 and 6
        // give "  1/2412 6/2437".
        std::string channels = " ";
        for (uint32_t c = 0; c < b.Channels.Count; ++c) {
            const WdiChannelMapping& m = Items<WdiChannelMapping>(b.Channels)[c];
            channels += ' ' + std::to_string(m.ChannelNumber) + '/' +
                        std::to_string(m.ChannelCenterFrequency);
        }
        // Appended directly because Line would cut a long channel list at 255 characters.
        out += channels + '\n';
    }
    return out;
}

}  // namespace os::wdi

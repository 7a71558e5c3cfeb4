// The OS's network-list offload: the networks the firmware looks for on its
// own, kept in the offload record and handed to the firmware.
#include <algorithm>
#include <cstring>

#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_scan.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/wdi/ndiswdi.h"
#include "driver/platform/wdi/wdiproperty.h"
#include "driver/platform/wdi/wdiproperty_nlo.h"
#include "os/wdi/tlv_nlo.h"

// The announced number is also the limit WdiNloTakeList checks before it fills the request, so
// raising it past NLO_MAX_NETWORKS stops the build.
static_assert(NLO_OFFLOAD_LIST_SIZE <= NLO_MAX_NETWORKS);

namespace {

constexpr NTSTATUS kInvalidData = NDIS_STATUS_INVALID_DATA;
// Bit 7 of an entry's flags byte marks a hidden network; the pair's
// authentication value fills the rest.
constexpr uint32_t kAuthBits = 0x7F;

}  // namespace

// Checks the networks completely before it touches the output, so a refused list leaves the
// earlier request whole. A null network pointer counts as an empty list and is accepted.
bool WdiNloTakeList(const os::wdi::WdiNloList& list, NloOffloadRequest* out) {
    const auto* networks = static_cast<const os::wdi::WdiNloNetwork*>(list.Networks.Elements);
    const uint32_t count = networks != nullptr ? list.Networks.Count : 0;
    if (count > NLO_OFFLOAD_LIST_SIZE) return false;
    for (uint32_t n = 0; n < count; ++n) {
        if (networks[n].Ssid.Count > SCAN_SSID_MAX) return false;
    }
    *out = NloOffloadRequest{};
    // The request was just reset to its defaults, so entries past this count hold nothing from an
    // earlier list.
    out->NetworkCount = count;
    for (uint32_t n = 0; n < out->NetworkCount; ++n) {
        const os::wdi::WdiNloNetwork& in = networks[n];
        NloNetwork& net = out->Networks[n];
        net.SsidLength = static_cast<uint8_t>(in.Ssid.Count);
        // An empty SSID may come without an element pointer, so the copy is skipped; the length
        // check above bounds the others.
        if (in.Ssid.Count != 0) std::memcpy(net.Ssid, in.Ssid.Elements, in.Ssid.Count);
        net.Hidden = in.Hidden != 0 ? 1 : 0;
        const auto* pairs = static_cast<const os::wdi::WdiNloAlgorithmPair*>(in.Pairs.Elements);
        net.PairCount = pairs != nullptr ? std::min(in.Pairs.Count, NLO_MAX_AUTH_PAIRS) : 0;
        for (uint32_t p = 0; p < net.PairCount; ++p) {
            // Masking keeps bit 7 free for the hidden mark: 0x83 becomes 0x03.
            net.Pairs[p].First = static_cast<uint8_t>(pairs[p].AuthAlgorithm & kAuthBits);
            net.Pairs[p].Second = static_cast<uint16_t>(pairs[p].CipherAlgorithm);
        }
    }
    const auto* bands = static_cast<const os::wdi::WdiBandChannel*>(list.Channels.Elements);
    // The channel list is read only if its presence bit is set as well as its pointer.
    const uint32_t bandCount = (list.Presence & os::wdi::WDI_NLO_CHANNELS_PRESENT) != 0 &&
                                       bands != nullptr
                                   ? list.Channels.Count
                                   : 0;
    for (uint32_t b = 0; b < bandCount; ++b) {
        const auto* channels = static_cast<const uint32_t*>(bands[b].Channels.Elements);
        const uint32_t n = channels != nullptr ? bands[b].Channels.Count : 0;
        // The limit counts channels over all bands together; once it is reached, later bands add
        // nothing.
        for (uint32_t i = 0; i < n && out->ChannelCount < SCAN_CHANNEL_MAX; ++i) {
            // Channels are stored in one byte, and 300 would turn into 44. Skipped values take no
            // slot: 1, 0, 300, 36 is kept as 1, 36.
            if (channels[i] == 0 || channels[i] > 0xFF) continue;
            out->Channels[out->ChannelCount++] = {bands[b].BandId,
                                                  static_cast<uint8_t>(channels[i])};
        }
    }
    const os::wdi::WdiNloValues& v = list.Values;
    // The order is the layout of Values, so it must not be changed on its own.
    const uint32_t values[6] = {v.Flags,           v.DelayStartSeconds,    v.FastScanPeriodSeconds,
                                v.FastScanIterations, v.SlowScanPeriodSeconds, v.MaxScanSeconds};
    std::copy(std::begin(values), std::end(values), out->Values);
    return true;
}

NTSTATUS WdiPropertySetNetworkListOffload(AdapterContext* adapter, NDIS_OID_REQUEST* request,
                                          void* parsed) {
    PortContext* port = adapter != nullptr ? NdisWdiGetMpPortPtr(adapter, request) : nullptr;
    if (port == nullptr) return STATUS_UNSUCCESSFUL;
    if (parsed == nullptr) return kInvalidData;
    const auto* p = static_cast<const os::wdi::WdiSetNetworkListOffloadParameters*>(parsed);
    // With the radio off the list is not even read: the offload is marked off, no command is sent
    // and the OS gets success.
    if ((adapter->AdapterFlags.load() & AF_RADIO_OFF) != 0) {
        adapter->NloOn = 0;
        return STATUS_SUCCESS;
    }
    const bool listed = (p->Presence & os::wdi::WDI_NLO_LIST_PRESENT) != 0;
    // A refusal returns before NloOn and the firmware are touched, so the earlier offload stays as
    // it was.
    if (listed && !WdiNloTakeList(p->List, &adapter->Nlo.Request)) {
        DBGPRINT(DBG_WDI, DBG_LVL_WARN,
                 "network-list offload: an SSID too long or more than %u networks, refused",
                 NLO_OFFLOAD_LIST_SIZE);
        return kInvalidData;
    }
    // A request without a list is valid and marks the offload off.
    adapter->NloOn = listed ? 1 : 0;
    // Sent before the new configuration, and also when no list came.
    if (adapter->Nlo.Active != 0) ZqCmdEnableNLO(adapter, port, 1);
    if (adapter->NloOn != 0) {
        DBGPRINT(DBG_WDI, DBG_LVL_INFO, "network-list offload: %u networks, %u channels",
                 adapter->Nlo.Request.NetworkCount, adapter->Nlo.Request.ChannelCount);
        // The list goes out before the enabling call below. Without the start-at-once bit this
        // method only configures.
        ZqCmdConfigNLO(adapter, port, &adapter->Nlo.Request);
        if ((adapter->Nlo.StartWord & NLO_START_AT_ONCE) != 0) ZqCmdEnableNLO(adapter, port, 0);
    }
    return STATUS_SUCCESS;
}

// Arbitrary bytes as a received beacon or probe response: the parser, then
// the entry fill and the security parse over what it kept. The first byte
// picks the receive band and the port's PHY switches.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "driver/Common/mlme/mlme_bss.h"
#include "driver/Common/mlme/mlmesync_beacon.h"

namespace {

// Feeds one input through two beacon parsers, against a single adapter and port that live for the
// whole process. The first byte becomes settings and receive info, the rest is the frame. When the
// first parser accepts the frame, its result goes into the scan table, so entries can build up
// across inputs. The second parser runs whatever the first one returned.
struct World {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    World() {
        adapter->Registry.FWBuildScnChList = 1;
        adapter->Registry.AFCEnable = 1;
        adapter->Registry.FastTransition = 1;
        adapter->ChipInfo.MaxBandwidth = 3;
        adapter->Registry.Config_11AX = 2039;
        port->Adapter = adapter.get();
        port->PhyMode = PHY_11HE;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;
    if (size < 1) return 0;
    // The bit fields overlap: 0x16 gives band 3, channel 11, all three PHY switches on, CertReg 2
    // and MFPM3 0.
    const uint8_t sel = data[0];
    const std::span<const uint8_t> frame(data + 1, size - 1);
    w.port->VhtEnable = w.port->HtEnable = w.port->HeEnable = (sel >> 2) & 1;
    w.adapter->Registry.CertReg = sel & 0x10 ? 2 : 0;
    w.adapter->Registry.MFPM3 = (sel >> 5) & 1;
    static uint8_t elements[BSS_FRAME_COPY_SIZE], wpsB[BSS_FRAME_COPY_SIZE], wpsP[BSS_FRAME_COPY_SIZE];
    uint8_t he6g[5] = {}, tpe[TX_POWER_ENVELOPE_SIZE] = {}, colour[2] = {};
    BeaconParseResult r;
    // The result only borrows these buffers, so they must outlive the BssTableSetEntry call below.
    r.Elements = elements;
    r.WpsBeacon = wpsB;
    r.WpsProbeRsp = wpsP;
    r.He6gOperation = he6g;
    r.TxPowerEnvelope = tpe;
    r.BssColorChange = colour;
    const BeaconRxInfo rx{static_cast<uint32_t>(sel & 3) + 1, static_cast<uint8_t>(sel >> 1)};
    if (MlmeSyncPeerBeaconAndProbeRspSanity(w.adapter.get(), w.port.get(), frame, rx, &r)) {
        BssRxData d;
        d.Rssi = -50;
        d.RxChannel = rx.Channel;
        d.Beacon = r.Subtype == SUBTYPE_BEACON;
        d.Frame = frame;
        BssTableSetEntry(w.adapter.get(), w.port.get(), &w.adapter->ScanTab, r.Bssid, r, d);
        // The table outlives this call, so a full one is started over to leave room for later
        // inputs.
        if (w.adapter->ScanTab.Count >= BSS_TABLE_SIZE) MlmeBssTableInit(&w.adapter->ScanTab);
    }
    uint8_t obss[14];
    uint8_t opClass = 0;
    MlmeSyncPeerBeaconAndProbeRspSanity2(w.adapter.get(), frame, obss, &opClass);
    return 0;
}

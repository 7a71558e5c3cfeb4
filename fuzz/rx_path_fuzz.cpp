// Received buffers with arbitrary bytes, through the descriptor parser of
// both generations and the whole receive path behind the chip hook: nothing
// may crash or read past the buffer, a parsed header lies inside the bytes
// received, and every buffer and receive record is back where it belongs
// once the OS returned what it was handed. Long EAPOL frames meet the
// certificate-test inspection, and half the inputs run with traces on.
// Inputs whose seventh byte from the end is odd go to a port that serves
// clients (an access point whose peers count as associated), through the
// access point's receive path, forwarding between clients included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_data.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "fuzz/fuzz_rx_pool.h"
#include "os/kernel/trace.h"
#include "os/wdi/datapath_rx.h"

namespace {

struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<HifPciContext> hif = std::make_unique<HifPciContext>();
    std::unique_ptr<RxPathContext> rx = std::make_unique<RxPathContext>();
    std::unique_ptr<TxPathContext> tx = std::make_unique<TxPathContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    os::wdi::RxDataPathHost os;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
    RxDmaqPacket packet;
    FuzzRxPool pool;

    Rig() {
        AdapterContext* a = adapter.get();
        a->HifPciContext = hif.get();
        a->RxPathContext = rx.get();
        a->TxPathContext = tx.get();
        // The certificate-test inspection of long EAPOL frames runs too.
        a->Registry.BlockEAPStart = 1;
        hif->Adapter = a;
        MlmeQueueReset(&a->Mlme);
        port->Adapter = a;
        port->InUse = 1;
        port->PortType = 1;
        a->Ports[0] = port.get();
        MlmeSyncInitMacTabPool(a);
        MlmeSyncInitMacTab(a, port.get(), 1);
        if (NdisCommonInitAllocNBLs(a) != STATUS_SUCCESS) std::abort();
        a->NdisState = NDIS_STATE_RUNNING;
        a->Registry.NLOEnable = 1;
        os::wdi::WdiRxHandlers handlers;
        WdiRxDataPathSetup(a, &os.Api(), &handlers);
        os.Attach(a, handlers);
        os.SetAutoReturn(true);
        os.SetKeepBytes(false);
        os.Restart(0);
        packet.DmaBuffer = buffer.data();
        packet.DmaBufferSize = static_cast<uint32_t>(buffer.size());
        pool.Fill(hif.get(), &packet, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1 || size > 4097) return 0;
    const uint8_t knobs = data[0];
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    const RxdLayout& layout = (knobs & 1) != 0 ? kRxdLayoutVarna3x : kRxdLayoutVarna2x;

    // The parser alone: a header it finds lies inside what was received.
    {
        std::vector<uint8_t> copy(bytes, bytes + length);
        RxDmaqPacket p;
        p.DmaBuffer = copy.data();
        p.DmaBufferSize = static_cast<uint32_t>(copy.size());
        p.ReceivedBytes = static_cast<uint32_t>(copy.size());
        if (RxdMacHdrParser(layout, &p)) {
            const size_t at = static_cast<size_t>(p.Header - copy.data());
            if (at > copy.size() || p.FrameLength > copy.size() - at) std::abort();
        } else if (p.Header != nullptr) {
            std::abort();
        }
    }

    // The receive path: the knobs set what the port and the link look like.
    AdapterContext* a = rig.adapter.get();
    PortContext* port = rig.port.get();
    port->UserCfg.ConnectionFlags = ((knobs & 2) != 0 ? CONN_FLAG_MEDIA_CONNECTED : 0) |
                                    ((knobs & 4) != 0 ? CONN_FLAG_INFRA : 0) |
                                    ((knobs & 8) != 0 ? CONN_FLAG_HTC_LENGTH : 0);
    port->Cfg.RxCheckDupFrame = (knobs >> 4) & 1;
    const bool pmf = (knobs & 0x20) != 0;
    port->OwnRsnCapabilities = port->ApRsnCapabilities = pmf ? 0x80 : 0;
    port->Cipher.UnicastCipher = 4;
    a->PairwiseKeyInstalled = pmf ? 1 : 0;
    rig.rx->PortRx[0].HoldMark = (knobs >> 6) & 1;
    rig.os.SetPaused((knobs & 0x80) != 0);
    if (length > 16) std::memcpy(port->CurrentBssid, bytes + length - 6, 6);
    const bool servesClients = length > 16 && (bytes[length - 7] & 1) != 0;
    port->PortType = servesClients ? PORT_TYPE_AP : 1;
    port->PortSubState = servesClients ? 2 + ((bytes[length - 8] & 1) != 0 ? 1 : 0) : 0;
    for (MacTableEntry& e : a->MacTab.Entries) {
        if (e.Port == port) e.AssocState = servesClients ? 2 : 0;
    }
    // Every other input runs with the traces on, so that the trace-only
    // looks at the frame read it too.
    const bool traces = (size & 1) != 0;
    port->Cfg.EnduranceTest = traces ? 1 : 0;
    std::optional<os::TraceCapture> capture;
    if (traces) capture.emplace();

    RxDmaqPacket* packet = RxDmaqAlloc(a, 0);
    if (packet != &rig.packet) std::abort();
    std::memcpy(packet->DmaBuffer, bytes, length);
    packet->ReceivedBytes = static_cast<uint32_t>(length);
    HalPciProcessRxPacket(rig.hif.get(), packet, layout);
    RecvFlushPendingIndication(a);
    rig.os.Flush();  // what a paused OS held goes back too
    rig.os.Resume();

    if (RxDmaqStat(a, 0) != 1) std::abort();
    if (NdisCommonRxRecordsFree(a) != NBL_RX_RECORD_COUNT) std::abort();
    if (rig.rx->HeldByOs.load() != 0) std::abort();
    MlmeQueueReset(&a->Mlme);
    return 0;
}

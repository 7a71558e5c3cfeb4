// Arbitrary bytes as a packet the device put on a receive ring, handed to
// the packet-type dispatch the way the ring walk hands it: the byte count and
// type of the first word decide between frames, transmit-done reports,
// software-defined packets (firmware events, or frames on Kestrel), receive
// reports and ICS log packets, on either register generation. The ICS records
// the dispatch posts are written by the ICS thread's handler here, into the
// stand-in file system. Whatever the packet says, it goes back to the pool it
// came from and the OS returns every frame it was handed.
//
// First byte: bits 0-1 the chip (Osprey, Heron, Wren, Kestrel), bit 2 the
// pool (ring 0's or ring 1's), bit 3 whether the firmware runs, bit 4 the ICS
// log switch, bit 5 whether the ICS log is open already, bit 6 a receive
// report's group values go to a connected port. The rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/Common/diagcapture.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_data.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/n6pcitrx.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "fuzz/fuzz_driver.h"
#include "fuzz/fuzz_rx_pool.h"
#include "os/wdi/datapath_rx.h"

namespace {

constexpr uint16_t kChips[] = {0x3A41, 0x3A42, 0x3A43, 0x3A45};

void RunIcsItem(AdapterContext* adapter, InternalCmdBuffer* item) {
    DiagCaptureControlCmd(adapter, item->CommandId, item->Payload, item->PayloadLength);
}

struct Rig {
    // The adapter block comes with its host-interface, receive and transmit
    // records; the rig uses those.
    FuzzDriver driver;
    HifPciContext* hif = driver.adapter->HifPciContext;
    RxPathContext* rx = driver.adapter->RxPathContext;
    TxPathContext* tx = driver.adapter->TxPathContext;
    os::wdi::RxDataPathHost os;
    // One packet per pool: ring 0's buffer size and ring 1's.
    std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(RX_RING0_BUFFER_SIZE),
                                       std::vector<uint8_t>(RX_RING12_BUFFER_SIZE)};
    RxDmaqPacket packets[2];
    FuzzRxPool pools[2];

    Rig() {
        AdapterContext* a = driver.adapter;
        PortContext* port = &driver.port;
        if (hif == nullptr || rx == nullptr || tx == nullptr) std::abort();
        ZqInitIcsCmdPool(a);
        MlmeQueueReset(&a->Mlme);
        port->InUse = 1;
        port->PortType = PORT_TYPE_STATION;
        MlmeSyncInitMacTabPool(a);
        MlmeSyncInitMacTab(a, port, 1);
        if (NdisCommonInitAllocNBLs(a) != STATUS_SUCCESS) std::abort();
        a->NdisState = NDIS_STATE_RUNNING;
        // A transmit-done report runs no age-out sweep of its own here: no
        // transmit ring stands behind the rig.
        a->Registry.Ageoutreport2 = 0xFFFF;
        DmaqQueueInit(&hif->Dmaq.TxDoneWaitq);
        NdisAllocateSpinLock(&tx->PendingChainLock);
        os::wdi::WdiRxHandlers handlers;
        if (WdiRxDataPathSetup(a, &os.Api(), &handlers) != STATUS_SUCCESS) std::abort();
        os.Attach(a, handlers);
        os.SetAutoReturn(true);
        os.SetKeepBytes(false);
        os.Restart(0);
        for (uint32_t pool = 0; pool < 2; ++pool) {
            packets[pool].DmaBuffer = buffers[pool].data();
            packets[pool].DmaBufferSize = static_cast<uint32_t>(buffers[pool].size());
            pools[pool].Fill(hif, &packets[pool], 1, pool);
        }
    }

    // Everything the rig set up goes back before the driver's adapter does,
    // which then checks that no memory, timer or thread is left.
    ~Rig() {
        AdapterContext* a = driver.adapter;
        CloseIcsLog();
        os.Flush();
        WdiRxDataPathTeardown(a);
        NdisCommonInitFreeNBLs(a);
        MlmeSyncDeInitMacTab(a, &driver.port);
        ZqFreeIcsCmdPool(a);
        MlmeQueueReset(&a->Mlme);
    }

    void CloseIcsLog() {
        AdapterContext* a = driver.adapter;
        const uint8_t off = 0;
        DiagCaptureControlCmd(a, INTERNAL_CMD_ICS_LOG_FILE, &off, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1 || size - 1 > RX_RING12_BUFFER_SIZE) return 0;
    const uint8_t knobs = data[0];
    AdapterContext* a = rig.driver.adapter;
    PortContext* port = &rig.driver.port;
    a->PciDeviceId = kChips[knobs & 3];
    a->ChipOps = ChipOps{};
    HalSelectChipByDeviceId(a);
    const uint32_t pool = (knobs >> 2) & 1;
    a->FwRunningFlag.store((knobs & 0x08) != 0 ? 1 : 0);
    std::memset(a->IcsLogSwitch, 0, sizeof a->IcsLogSwitch);
    a->IcsLogSwitch[0] = (knobs >> 4) & 1;
    if ((knobs & 0x20) != 0) {
        const uint8_t on = 1;
        DiagCaptureControlCmd(a, INTERNAL_CMD_ICS_LOG_FILE, &on, 1);
    }
    port->UserCfg.ConnectionFlags =
        (knobs & 0x40) != 0 ? CONN_FLAG_MEDIA_CONNECTED | CONN_FLAG_INFRA : 0;
    const size_t length = size - 1;

    RxDmaqPacket* packet = RxDmaqAlloc(a, pool);
    if (packet != &rig.packets[pool]) std::abort();
    std::memcpy(packet->DmaBuffer, data + 1, length);
    packet->ReceivedBytes = static_cast<uint32_t>(length);
    N6PciRxPacketHandler(rig.hif, packet);
    RecvFlushPendingIndication(a);
    rig.os.Flush();

    // What the dispatch posted: the ICS records to their thread's handler,
    // the control items (firmware events may post some) nowhere.
    NdisCommonDrainCmdQueue(a, &a->IcsQueue, RunIcsItem, ZqReturnIcsCmdBuffer);
    NdisCommonDrainCmdQueue(a, &a->ControlQueue, [](AdapterContext*, InternalCmdBuffer*) {},
                            ZqReturnInternalCmdBuffer);
    rig.CloseIcsLog();
    MlmeQueueReset(&a->Mlme);

    // Every packet is back in its own pool, every record in its list.
    if (RxDmaqStat(a, 0) != 1 || RxDmaqStat(a, 1) != 1) std::abort();
    if (NdisCommonRxRecordsFree(a) != NBL_RX_RECORD_COUNT) std::abort();
    if (rig.rx->HeldByOs.load() != 0) std::abort();
    return 0;
}

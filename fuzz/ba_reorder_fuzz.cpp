// Block-ack events and random frame sequences through the receive path of
// both generations: agreements opened and torn down by arbitrary event
// payloads, QoS data in any order with gaps, repeats, A-MSDU parts, fragments
// and packet numbers, block-ack requests and age-out timers firing at any
// moment. Nothing may crash, no frame may reach the OS twice, and once the
// agreements are gone every buffer is back in its pool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/Common/recv.h"
#include "driver/Common/recv_ba.h"
#include "driver/Common/recv_data.h"
#include "driver/Common/recv_defrag.h"
#include "driver/Common/recv_reorder.h"
#include "driver/hal/common/hal_rx.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndis6/ndis6common_rx.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "fuzz/fuzz_rx_pool.h"
#include "os/wdi/datapath_rx.h"

namespace {

// This is the size of the whole receive pool. The end of each run expects exactly this many
// packets free again, so both places must use the same constant.
constexpr uint32_t kPackets = 96;
constexpr uint8_t kSta[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kAp[6] = {0x02, 0xAA, 0, 0, 0, 0x01};

// One rig is built on the first input and reused for every later one. A run must therefore hand
// back all packets and clear the peer's agreement state before it returns, or the next input
// starts from leftovers.
struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<HifPciContext> hif = std::make_unique<HifPciContext>();
    std::unique_ptr<RxPathContext> rx = std::make_unique<RxPathContext>();
    std::unique_ptr<TxPathContext> tx = std::make_unique<TxPathContext>();
    std::unique_ptr<PortContext> port = std::make_unique<PortContext>();
    os::wdi::RxDataPathHost os;
    // Owns the bytes that the DmaBuffer pointers in `packets` refer to, so it must not be resized
    // once those pointers are set.
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<RxDmaqPacket> packets = std::vector<RxDmaqPacket>(kPackets);
    // Borrowed from the MAC table that the constructor sets up. Its WlanIndex and StaRecIndex tie
    // the generated frames and events to a real peer.
    MacTableEntry* ap = nullptr;
    FuzzRxPool pool;

    Rig() {
        AdapterContext* a = adapter.get();
        a->HifPciContext = hif.get();
        a->RxPathContext = rx.get();
        a->TxPathContext = tx.get();  // the hand-off's copy records live there
        hif->Adapter = a;
        // The reorder queues live in the HIF context and need initializing before any frame can
        // wait in them. The end of each run checks that they are empty.
        for (auto& q : hif->Dmaq.RxReorderq) DmaqQueueInit(&q);
        MlmeQueueReset(&a->Mlme);
        port->Adapter = a;
        port->InUse = 1;
        port->PortType = 1;
        port->PhyMode = 10;
        std::memcpy(port->MacAddress, kSta, 6);
        std::memcpy(port->CurrentBssid, kAp, 6);
        port->UserCfg.ConnectionFlags = CONN_FLAG_INFRA | CONN_FLAG_MEDIA_CONNECTED;
        port->UserCfg.RxPacketFilter = 0xB;
        a->Ports[0] = port.get();
        MlmeSyncInitMacTabPool(a);
        MlmeSyncInitMacTab(a, port.get(), 1);
        ap = MlmeSyncMacTabMatchedRoleType(port.get(), 1);
        if (ap == nullptr) std::abort();
        // The entry takes the address the generated frames carry as transmitter, so frames and
        // table entry describe the same peer.
        std::memcpy(ap->Addr, kAp, 6);
        if (NdisCommonInitAllocNBLs(a) != STATUS_SUCCESS) std::abort();
        a->NdisState = NDIS_STATE_RUNNING;
        a->Registry.Ageout = 30;
        os::wdi::WdiRxHandlers handlers;
        // Setup fills in the handlers and Attach then gives them to the simulated OS side, so
        // these two calls can't be swapped.
        WdiRxDataPathSetup(a, &os.Api(), &handlers);
        os.Attach(a, handlers);
        os.SetAutoReturn(true);
        os.Restart(0);
        buffers.resize(kPackets, std::vector<uint8_t>(4096));
        // Each packet needs its buffer and size before the pool is filled with it. The largest
        // buffer built below is 388 bytes: 24 of descriptor, 32 of groups and a 332-byte frame,
        // well within 4096.
        for (uint32_t i = 0; i < kPackets; ++i) {
            packets[i].DmaBuffer = buffers[i].data();
            packets[i].DmaBufferSize = 4096;
        }
        pool.Fill(hif.get(), packets.data(), kPackets);
    }
};

// A received buffer of the older generation: 24-byte descriptor, group 1
// (packet number) when protected, groups 2 and 3, then the frame.
std::vector<uint8_t> Buffer(uint8_t wlanIndex, uint8_t tid, uint8_t part, bool isProtected,
                            uint64_t pn, const std::vector<uint8_t>& mpdu, bool fragment) {
    // The groups decide where the frame starts: at 24 + 16 = 40 without protection, at 24 + 32 =
    // 56 with it. The flags in w1 must name the same groups that are laid out here.
    const uint32_t groups = (isProtected ? 16 : 0) + 8 + 8;
    std::vector<uint8_t> b(24 + groups + mpdu.size(), 0);
    const uint32_t total = static_cast<uint32_t>(b.size());
    const uint32_t flags = (isProtected ? 1u : 0u) | 2u | 4u;
    const uint32_t w0 = (total & 0xFFFF) | (2u << 27);
    const uint32_t w1 = wlanIndex | (flags << 11) | (isProtected ? 4u << 16 : 0u);
    const uint32_t w2 = 0u | (static_cast<uint32_t>(tid & 7) << 16) | (fragment ? 1u << 27 : 0u);
    const uint32_t w3 = 1u << 16;
    const uint32_t w4 = part & 3u;
    // The descriptor words are written byte by byte, lowest byte first, whatever the host's byte
    // order.
    for (uint32_t i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(w0 >> (8 * i));
        b[4 + i] = static_cast<uint8_t>(w1 >> (8 * i));
        b[8 + i] = static_cast<uint8_t>(w2 >> (8 * i));
        b[12 + i] = static_cast<uint8_t>(w3 >> (8 * i));
        b[16 + i] = static_cast<uint8_t>(w4 >> (8 * i));
    }
    if (isProtected) {
        for (uint32_t i = 0; i < 6; ++i) b[24 + i] = static_cast<uint8_t>(pn >> (8 * i));
    }
    std::memcpy(b.data() + 24 + groups, mpdu.data(), mpdu.size());
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    AdapterContext* a = rig.adapter.get();
    PortContext* port = rig.port.get();
    // Ids of all frames delivered during this input. It outlives the single steps, so a repeat is
    // caught even when the two deliveries are many operations apart.
    std::set<uint16_t> seen;
    uint16_t nextId = 1;
    size_t at = 0;
    // Past the end of the input this yields zeros, so an operation that starts near the end still
    // completes without reading out of bounds.
    const auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    // Four bytes are the fixed head of an operation: op, two for the sequence number, knobs. The
    // id limit keeps ids unique within their two bytes.
    while (at + 4 <= size && nextId < 2000) {
        const uint8_t op = byte();
        const uint16_t seq = static_cast<uint16_t>((byte() | (byte() << 8)) & 0xFFF);
        const uint8_t knobs = byte();
        const uint8_t tid = knobs & 0x7;
        switch (op % 6) {
            case 0: {  // an agreement event with fuzzed fields
                std::vector<uint8_t> e(12, 0);
                // The top two bits choose the event and bit 5 the real station index. Knobs 0x60
                // gives kind 1, so 0x0B for the real peer; kinds 2 and 3 both give 0x2E.
                const uint8_t kind = knobs >> 6;
                e[4] = kind == 0 ? 0x0A : kind == 1 ? 0x0B : 0x2E;
                e.push_back((knobs & 0x20) != 0 ? rig.ap->StaRecIndex : byte());
                for (int i = 0; i < 9; ++i) e.push_back(byte());
                // The length is set last, once the payload is complete: 12 + 1 + 9 = 22.
                e[0] = static_cast<uint8_t>(e.size());
                if (e[4] == 0x0A) ProcessRxAddBA(a, e);
                if (e[4] == 0x0B) ProcessRxDelBA(a, e);
                if (e[4] == 0x2E) ProcessTxAddBA(a, e);
                break;
            }
            case 1:
            case 2: {  // QoS data, maybe an A-MSDU part, a fragment, protected
                const uint8_t part = (knobs >> 3) & 3;
                const bool isProtected = (knobs & 0x20) != 0;
                // These bits come from the same byte that selects the operation. Op 0x55 is 85, so
                // 85 % 6 = 1 lands here with fragment number 1, more fragments to follow and 5 *
                // 40 = 200 bytes of padding.
                const uint8_t frag = (op >> 4) & 0x3;
                const bool more = (op & 0x40) != 0;
                std::vector<uint8_t> m = {0x88, static_cast<uint8_t>(0x02 | (more ? 0x04 : 0) |
                                                                     (isProtected ? 0x40 : 0)),
                                          0, 0};
                m.insert(m.end(), kSta, kSta + 6);
                m.insert(m.end(), kAp, kAp + 6);
                m.insert(m.end(), kAp, kAp + 6);
                // Sequence 0x123 with fragment 1 becomes 0x1231 and is sent as 0x31, 0x12.
                const uint16_t seqCtl = static_cast<uint16_t>(seq << 4 | frag);
                m.push_back(static_cast<uint8_t>(seqCtl));
                m.push_back(static_cast<uint8_t>(seqCtl >> 8));
                m.push_back(static_cast<uint8_t>(tid | (part != 0 ? 0x80 : 0)));
                m.push_back(0);
                // An A-MSDU part has two bytes of padding after the 26-byte header, then its own
                // destination, source and length. Bit 7 of the knobs addresses it to the access
                // point instead of this station.
                if (part != 0) {
                    m.insert(m.end(), {0, 0});
                    m.insert(m.end(), (knobs & 0x80) != 0 ? kAp : kSta,
                             ((knobs & 0x80) != 0 ? kAp : kSta) + 6);
                    m.insert(m.end(), kAp, kAp + 6);
                    m.insert(m.end(), {0, 12});
                }
                m.insert(m.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
                // The id follows the 8-byte LLC/SNAP header, so it travels with the payload and
                // identifies the frame at delivery. It advances even if the frame is dropped
                // below, so no id is used twice.
                m.push_back(static_cast<uint8_t>(nextId >> 8));
                m.push_back(static_cast<uint8_t>(nextId));
                ++nextId;
                m.resize(m.size() + (op & 0x7) * 40, 0x5A);
                // The packet number is a single input byte, so repeats and steps backwards come up
                // easily. The byte is consumed for unprotected frames too.
                const auto b = Buffer(rig.ap->WlanIndex, tid, part, isProtected, byte(), m,
                                      frag != 0 || more);
                RxDmaqPacket* p = RxDmaqAlloc(a, 0);
                // Frames waiting for reordering or reassembly hold their packets, so the pool can
                // be empty here; the frame then simply counts as lost.
                if (p == nullptr) break;
                std::memcpy(p->DmaBuffer, b.data(), b.size());
                p->ReceivedBytes = static_cast<uint32_t>(b.size());
                HalPciProcessRxPacket(rig.hif.get(), p, kRxdLayoutVarna2x);
                break;
            }
            case 3: {  // a block-ack request
                std::vector<uint8_t> bar = {0x84, 0, 0, 0};
                bar.insert(bar.end(), kSta, kSta + 6);
                bar.insert(bar.end(), kAp, kAp + 6);
                // Bit 3 of the knobs moves up to bit 15 and extends the TID beyond 7: knobs 0x0D
                // gives 0xD004, which is TID 13.
                const uint16_t control = static_cast<uint16_t>(0x4 | (tid << 12) | (knobs & 0x8) << 12);
                const uint16_t ssc = static_cast<uint16_t>(seq << 4);
                bar.insert(bar.end(), {static_cast<uint8_t>(control),
                                       static_cast<uint8_t>(control >> 8),
                                       static_cast<uint8_t>(ssc), static_cast<uint8_t>(ssc >> 8)});
                CntlEnqueueForRecv(a, port, (knobs & 0x10) != 0 ? 255 : rig.ap->WlanIndex,
                                   static_cast<uint32_t>(bar.size()), bar.data());
                break;
            }
            case 4:  // an age-out timer fires
                // The callback is called directly for one of 64 timers, whether or not anything
                // has armed it.
                RxReorderPacketAgeoutTimerCallback(nullptr, port,
                                                   &port->RxReorderAgeoutTimers[knobs & 63],
                                                   nullptr);
                break;
            default:  // time passes (stale fragments)
                // Moves the clock on by 0 to 5100 ms.
                os::Clock::AdvanceMs(static_cast<int64_t>(knobs) * 20);
                break;
        }
        // Flushing after each operation brings out what it released, so a duplicate aborts at the
        // step that caused it.
        RecvFlushPendingIndication(a);
        for (const auto& f : rig.os.Frames()) {
            // The id sits at 24 + 8 = 32, behind a header without the QoS field and the LLC/SNAP
            // bytes. Shorter frames can't hold one and are passed over.
            if (f.Bytes.size() < 34) continue;
            const uint16_t id = static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33]);
            if (!seen.insert(id).second) std::abort();  // delivered twice
        }
        // Without this, the next step would see the same frames again and report them as
        // duplicates.
        rig.os.Clear();
    }
    // Tear every agreement down: what waited goes to the OS, and every
    // buffer is back.
    BATableTearRECEntry(a, port, 0, rig.ap->WlanIndex, 1);
    // Fragments still waiting for the rest of their frame hold packets as well, so they must go
    // before the counts below.
    OspreyClearRxFrag(a, 1, 0);
    RecvFlushPendingIndication(a);
    for (const auto& f : rig.os.Frames()) {
        if (f.Bytes.size() < 34) continue;
        const uint16_t id = static_cast<uint16_t>(f.Bytes[32] << 8 | f.Bytes[33]);
        if (!seen.insert(id).second) std::abort();
    }
    rig.os.Clear();
    // By now nothing may be waiting anywhere, so a smaller number means a packet was lost on some
    // path. The indication records and the reorder queues get the same test.
    if (RxDmaqStat(a, 0) != kPackets) std::abort();
    if (NdisCommonRxRecordsFree(a) != NBL_RX_RECORD_COUNT) std::abort();
    for (uint32_t q = 0; q < BA_REORDER_QUEUES; ++q) {
        if (RxReorderqStat(a, q) != 0) std::abort();
    }
    // The next input starts with no agreement and an empty message queue.
    rig.ap->Ba = MacBaPeerState{};
    MlmeQueueReset(&a->Mlme);
    return 0;
}

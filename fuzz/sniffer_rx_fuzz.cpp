// Received buffers with arbitrary bytes through the monitor-mode receive
// operation of both generations, with the capture enabled: nothing may
// crash or read past the buffer, the buffer always goes back to its pool,
// and a frame either leaves no capture message at all or exactly three
// that hold together: a record header whose lengths are the radiotap
// header's plus the frame's, a radiotap header whose length field is its
// size, and the frame's bytes as they lie in the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/hal/common/hal_rx_sniffer.h"
#include "driver/platform/ndiscommon/dmaq.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "fuzz/fuzz_rx_pool.h"
#include "os/kernel/trace.h"

namespace {

struct Rig {
    std::unique_ptr<AdapterContext> adapter = std::make_unique<AdapterContext>();
    std::unique_ptr<HifPciContext> hif = std::make_unique<HifPciContext>();
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
    RxDmaqPacket packet;
    FuzzRxPool pool;
    os::TraceBinaryConsumer capture{SNIFFER_TRACE_PROVIDER, SNIFFER_TRACE_FLAG,
                                    SNIFFER_TRACE_LEVEL};

    Rig() {
        adapter->HifPciContext = hif.get();
        hif->Adapter = adapter.get();
        packet.DmaBuffer = buffer.data();
        packet.DmaBufferSize = static_cast<uint32_t>(buffer.size());
        pool.Fill(hif.get(), &packet, 1);
    }
};

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    if (size < 1 || size > 4097) return 0;
    const bool newer = (data[0] & 1) != 0;
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;
    AdapterContext* a = rig.adapter.get();

    RxDmaqPacket* packet = RxDmaqAlloc(a, 0);
    if (packet != &rig.packet) std::abort();
    std::memset(packet->DmaBuffer, 0xA5, packet->DmaBufferSize);
    std::memcpy(packet->DmaBuffer, bytes, length);
    packet->ReceivedBytes = static_cast<uint32_t>(length);
    rig.capture.Clear();
    if (newer) {
        AsicVarna3xPciProcessRxSnifferPacket(rig.hif.get(), packet);
    } else {
        AsicVarna2xPciProcessRxSnifferPacket(rig.hif.get(), packet);
    }
    if (RxDmaqStat(a, 0) != 1) std::abort();

    const auto m = rig.capture.Messages();
    if (m.empty()) return 0;
    if (m.size() != 3 || m[0].bytes.size() != 16) std::abort();
    const std::vector<uint8_t>& radiotap = m[1].bytes;
    const std::vector<uint8_t>& frame = m[2].bytes;
    if (radiotap.size() < 4 || static_cast<size_t>(radiotap[2] | radiotap[3] << 8) != radiotap.size()) {
        std::abort();
    }
    const uint32_t recorded = Le32(m[0].bytes, 8);
    if (recorded != Le32(m[0].bytes, 12) || recorded != radiotap.size() + frame.size()) {
        std::abort();
    }
    // The frame ends where the descriptor's byte count does.
    const size_t byteCount = static_cast<size_t>(bytes[0] | bytes[1] << 8);
    if (byteCount > length || frame.size() > byteCount) std::abort();
    if (!frame.empty() &&
        std::memcmp(frame.data(), bytes + (byteCount - frame.size()), frame.size()) != 0) {
        std::abort();
    }
    return 0;
}

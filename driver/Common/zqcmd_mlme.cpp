// Firmware commands of the MLME's link settings: the WMM (EDCA) parameters.
#include <algorithm>

#include "driver/Common/bytes.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal_types.h"
#include "driver/platform/ndiscommon/dbg.h"

namespace {

constexpr uint8_t kCmdEdca = 0x1D;
constexpr uint32_t kAcRecordLen = 10;
constexpr uint32_t kAcCount = 4;
// The four access-category records take bytes 0 to 39, so the port's fields start at 40. The
// assertion ties this to a four-byte tail and a total of 44.
constexpr uint32_t kBssIndexAt = kAcCount * kAcRecordLen;
static_assert(kBssIndexAt + 4 == EDCA_CMD_LEN);

// The newer register generation takes the contention windows as exponents;
// the first one as 2^n - 1.
bool WindowsAsExponents(const AdapterContext* adapter) {
    return adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL ||
           adapter->PciDeviceId == PCI_DEVICE_ID_KESTREL_B;
}

// On first-generation chips an exponent of 4 gives 15 and 10 gives 1023. Exponents above 15 are
// held at 15, giving 32767, so the shift and the 16-bit result stay in range. The newer chips get
// the exponent unchanged.
uint16_t Window(const AdapterContext* adapter, uint8_t exponent) {
    if (WindowsAsExponents(adapter)) return exponent;
    return static_cast<uint16_t>((1u << std::min<uint8_t>(exponent, 15)) - 1);
}

}  // namespace

void ZqCmdBuildEdcaParm(AdapterContext* adapter, PortContext* port, const EdcaParm& edca,
                        std::span<uint8_t, EDCA_CMD_LEN> out) {
    // Needed because the writes below leave gaps: bytes 7 and 9 of each record, the last tail byte
    // and, with bit 0 of EdcaConfigWord clear, the tail byte for EdcaPortByte.
    std::fill(out.begin(), out.end(), uint8_t{0});
    ByteWriter w(out);
    const bool callersTxop = (adapter->EdcaConfigWord & 1) != 0;
    for (uint32_t ac = 0; ac < kAcCount; ++ac) {
        const size_t at = ac * kAcRecordLen;
        uint16_t txop = edca.Txop[ac];
        // With bit 0 of EdcaConfigWord clear, the first category's TXOP is raised to at least
        // EdcaMinTxop: a minimum of 32 turns 0 into 32 and leaves 94 alone. The other categories
        // keep the caller's value.
        if (!callersTxop && ac == 0) txop = std::max(txop, adapter->EdcaMinTxop);
        w.U16(at, Window(adapter, edca.Cwmin[ac]));
        w.U16(at + 2, Window(adapter, edca.Cwmax[ac]));
        w.U16(at + 4, txop);
        w.U8(at + 6, edca.Aifsn[ac]);
        w.U8(at + 8, edca.Acm[ac]);
    }
    w.U8(kBssIndexAt, port->BssIndex);
    w.U8(kBssIndexAt + 1, (port->PortFlags.load() & PORT_FLAG_EDCA_VALID) != 0 ? 1 : 0);
    if (callersTxop) w.U8(kBssIndexAt + 2, port->EdcaPortByte);
}

// The builder tests neither pointer, so the null check must stay ahead of it. The command does not
// wait, so success does not mean that the firmware has taken the parameters.
NTSTATUS ZqCmdSetEdcaParm(AdapterContext* adapter, PortContext* port, const EdcaParm& edca) {
    if (adapter == nullptr || port == nullptr) return STATUS_UNSUCCESSFUL;
    uint8_t payload[EDCA_CMD_LEN];
    ZqCmdBuildEdcaParm(adapter, port, edca, payload);
    return ZqCmdSendSetQueryRequest(port, kCmdEdca, FW_CMD_CLASS_NORMAL, 0, FW_CMD_SET,
                                    FW_CMD_OPTION_NO_WAIT, payload, EDCA_CMD_LEN, nullptr, nullptr,
                                    0);
}

/*
 * Looks for a test CA's name in received EAP frames and tells whether the adapter is joining the
 * test network. The receive path calls Check_For_CAFake_Cert for long EAPOL frames, and the
 * findings stay in the adapter's CertTest; CertTestScvNetwork reads only a registry setting and
 * the current connect attempt.
 */
#include "driver/platform/ndis6/ndis6common_cert.h"

#include <cstring>
#include <span>

#include "driver/Common/bytes.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon_diag.h"

namespace {

// Offsets in the frame as handed over: 24-byte header, 8-byte LLC/SNAP,
// then EAPOL (version, type, length) and EAP (code, identifier, length,
// type) and the TLS flags.
constexpr size_t kEapId = 37;
// EAPOL starts at 24 + 8 = 32 and its header takes 4 bytes, so EAP has its code at 36, identifier
// at 37, length at 38 and 39, type at 40 and the TLS flags at 41.
constexpr size_t kEapType = 40;
constexpr size_t kTlsFlags = 41;
constexpr uint8_t kEapTypePeap = 25;
constexpr size_t kPeapIssuer = 203;
// In a 600-byte frame the 32-byte name takes bytes 564 to 595, with 4 bytes after it.
constexpr size_t kIssuerFromEnd = 36;
constexpr uint8_t kTlsMoreFragments = 0x40;
constexpr uint8_t kTlsLengthIncluded = 0x80;

}  // namespace

void Check_For_CAFake_Cert(AdapterContext* adapter, PortContext*, RxDmaqPacket* packet) {
    if (adapter == nullptr || packet == nullptr || packet->Header == nullptr) return;
    const std::span<const uint8_t> frame(packet->Header, packet->FrameLength);
    ByteReader r(frame);
    // A frame under 42 bytes leaves the earlier state untouched.
    if (!r.Has(0, kTlsFlags + 1)) return;
    CertTestState& s = adapter->CertTest;
    const uint8_t type = r.U8(kEapType);
    const uint8_t flags = r.U8(kTlsFlags);
    s.EapId.store(r.U8(kEapId), std::memory_order_relaxed);
    s.EapType.store(type, std::memory_order_relaxed);
    s.MoreFragments.store(flags & kTlsMoreFragments, std::memory_order_relaxed);
    s.LengthIncluded.store(flags & kTlsLengthIncluded, std::memory_order_relaxed);
    // The size test keeps the unsigned subtraction from wrapping on a short frame.
    const std::span<const uint8_t> name =
        type == kEapTypePeap ? r.Bytes(kPeapIssuer, CERT_TEST_FAKE_CA_NAME_LENGTH)
        : frame.size() >= kIssuerFromEnd
            ? r.Bytes(frame.size() - kIssuerFromEnd, CERT_TEST_FAKE_CA_NAME_LENGTH)
            : std::span<const uint8_t>{};
    // The memcmp below reads 32 bytes, so only a full-length name goes on.
    if (name.size() != CERT_TEST_FAKE_CA_NAME_LENGTH) return;
    DBGDumpHex(DBG_DATAPATH, DBG_LVL_INFO, "Fake CA Cert:", CERT_TEST_FAKE_CA_NAME_LENGTH,
               name.data(), true);
    if (std::memcmp(name.data(), CERT_TEST_FAKE_CA_NAME, CERT_TEST_FAKE_CA_NAME_LENGTH) == 0) {
        DBGPRINT(DBG_DATAPATH, DBG_LVL_INFO, "test CA recognised (EAP id %u, type %u)",
                 r.U8(kEapId), type);
        s.FakeCaSeen.store(1, std::memory_order_relaxed);
    }
}

bool CertTestScvNetwork(const AdapterContext* adapter) {
    if (adapter == nullptr || adapter->Registry.fgCertSCV == 0) return false;
    const ConnectAttempt& attempt = adapter->ConnectAttempt;
    // An SSID equal to the 18-byte prefix passes; one of 17 bytes fails before the memcmp.
    return attempt.DesiredSsidLen >= CERT_TEST_SCV_SSID_PREFIX_LENGTH &&
           attempt.DesiredSsidLen <= sizeof(attempt.DesiredSsid) &&
           std::memcmp(attempt.DesiredSsid, CERT_TEST_SCV_SSID_PREFIX,
                       CERT_TEST_SCV_SSID_PREFIX_LENGTH) == 0;
}

// Arbitrary bytes as what the two ends of a handshake hear: an EAPOL frame
// at the OS's supplicant (fresh, or waiting for message 3) and at the access
// point's authenticator (waiting for message 2), the same bytes as a whole
// MPDU heard by the access point and by the device's key table, and as key
// data for the KDE walk and readers. The first byte picks the AKM and the
// supplicant's state.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "os/crypto/eapol_key.h"
#include "os/wdi/supplicant.h"
#include "sim/air/ap_rsn.h"
#include "sim/crypto/frame_crypto.h"
#include "sim/device/link_keys.h"

namespace {

using namespace os::crypto;

constexpr sim::Mac kBssid = {0x02, 0xAB, 0, 0, 0, 1};
constexpr sim::Mac kSta = {0x02, 0, 0, 0, 0, 0x42};
constexpr Akm kAkms[] = {Akm::Psk, Akm::PskSha256, Akm::Sae, Akm::Owe};

std::vector<uint8_t> FromStation(std::span<const uint8_t> eapol) {
    sim::DataFrameSpec s;
    s.a1 = kBssid;
    s.a2 = kSta;
    s.a3 = kBssid;
    s.etherType = kEtherTypeEapol;
    return sim::BuildDataFrame(s, eapol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    const Akm akm = kAkms[sel & 3];
    const SecretBytes pmk(std::vector<uint8_t>(32, 0x5A));

    std::vector<std::vector<uint8_t>> sent;
    sim::ApRsnConfig ac;
    ac.akm = akm;
    ac.pmk = pmk;
    ac.pmf = (sel & 4) != 0;
    sim::ApRsn ap(kBssid, {}, ac, [&](std::vector<uint8_t> m) { sent.push_back(std::move(m)); });
    os::wdi::SupplicantConfig sc;
    sc.akm = akm;
    sc.pmk = pmk;
    sc.pmf = ac.pmf;
    sc.own = kSta;
    sc.bssid = kBssid;
    os::wdi::Supplicant supplicant(sc);

    ap.StartHandshake(kSta);
    if ((sel & 8) != 0 && !sent.empty()) {
        // The supplicant answers the genuine message 1 and waits for message 3.
        if (const auto v = sim::ReadDataFrame(sent.back())) supplicant.OnEapol(v->payload);
    }
    supplicant.OnEapol(bytes);
    ap.OnData(FromStation(bytes));
    ap.OnData(bytes);

    if (const auto f = ParseEapolKey(bytes)) {
        VerifyEapolKey(akm, std::vector<uint8_t>(16, 1), bytes);
        FindKde(f->keyData, kKdeGtk);
    }
    if (const auto gtk = FindKde(bytes, kKdeGtk)) ReadGtkKde(*gtk);
    if (const auto igtk = FindKde(bytes, kKdeIgtk)) ReadIgtkKde(*igtk);
    FindKeyDataElement(bytes, 48);
    UnwrapKeyData(std::vector<uint8_t>(16, 2), bytes);

    sim::LinkKeyTable keys;
    keys.SetPairwise(1, (sel & 16) ? sim::LinkCipher::Gcmp256 : sim::LinkCipher::Ccmp128,
                     std::vector<uint8_t>((sel & 16) ? 32 : 16, 3));
    keys.SetGroup(1, sim::LinkCipher::Ccmp128, std::vector<uint8_t>(16, 4));
    keys.SetGroup(4, (sel & 32) ? sim::LinkCipher::BipGmac256 : sim::LinkCipher::BipCmac128,
                  std::vector<uint8_t>((sel & 32) ? 32 : 16, 5));
    keys.Unprotect(1, bytes);
    keys.Unprotect(std::nullopt, bytes);
    return 0;
}

/*
 * Fills the adapter's PHY table, copies registry settings into its working fields and gives ports
 * their starting cipher and VHT/HE state. KVDXInitPhyType has to run before UserCfgInit, because
 * the second copies the DefaultPhyIndex chosen by the first into port 0. The cipher defaults
 * follow from the authentication algorithm already stored in the port, so that must be set before
 * KVDXSetDefaultCipher is called. The results live in the adapter and port contexts; nothing is
 * kept here.
 */
#include "driver/Common/common_defaults.h"

#include <cstring>
#include <initializer_list>

#include "driver/Common/mlme/mlme.h"
#include "driver/Common/zqcmd.h"
#include "driver/hal/common/hal.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndis6/n6indicate.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wditask.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "driver/platform/ndiscommon/n6txrx.h"

namespace {

// Rates are in units of 500 kb/s, so 2 is 1 Mb/s, 11 is 5.5 Mb/s and 108 is 54 Mb/s.
constexpr uint8_t kHrDssRates[] = {2, 4, 11, 22};
constexpr uint8_t kErpRates[] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};
constexpr uint8_t kErpBasicRates[] = {2, 4, 11, 22, 12, 24, 48};
constexpr uint8_t kOfdmRates[] = {12, 18, 24, 36, 48, 72, 96, 108};
constexpr uint8_t kOfdmBasicRates[] = {12, 24, 48};

// N is deduced from the table, so the count cannot drift from the contents, and a table too long
// for the list fails to compile.
template <size_t N>
void SetRates(PhyRateList* list, const uint8_t (&rates)[N]) {
    static_assert(N <= PHY_RATE_LIST_SIZE);
    *list = PhyRateList{};
    list->Count = N;
    std::memcpy(list->Rates, rates, N);
}

// Rebuilds the entry from scratch, leaving ThirdRates empty. The copies into the Tx and Rx sets
// need no check of their own: SetRates already limits S to 128, below the 255 bytes those arrays
// hold.
template <size_t S, size_t B>
void FillEntry(PhyAttributeEntry* entry, uint32_t phyType, uint32_t index,
               const uint8_t (&supported)[S], const uint8_t (&basic)[B], uint8_t band) {
    *entry = PhyAttributeEntry{};
    entry->PhyType = phyType;
    entry->Index = index;
    SetRates(&entry->SupportedRates, supported);
    SetRates(&entry->BasicRates, basic);
    entry->BandByte = band;
    std::memcpy(entry->TxRateSet, supported, S);
    std::memcpy(entry->RxRateSet, supported, S);
}

}  // namespace

// Both branches leave DefaultPhyIndex on the ERP entry, and each entry's Index equals its position
// in the table.
void KVDXInitPhyType(AdapterContext* adapter) {
    PhyAttributeEntry* e = adapter->PhyAttributes;
    FillEntry(&e[0], DOT11_PHY_TYPE_HRDSSS, 0, kHrDssRates, kHrDssRates, 0);
    uint32_t types[PHY_ATTRIBUTE_ENTRIES] = {DOT11_PHY_TYPE_HRDSSS, 0, 0};
    if (ZqCmdNicCapOnly24G(adapter) != 0) {
        DBGPRINT(DBG_INIT, DBG_LVL_INFO, "KVDXInitPhyType: 2.4 GHz only");
        FillEntry(&e[1], DOT11_PHY_TYPE_ERP, 1, kErpRates, kErpBasicRates, 0);
        // Clears the third entry so that an earlier three-type fill leaves nothing behind.
        e[2] = PhyAttributeEntry{};
        types[1] = DOT11_PHY_TYPE_ERP;
        adapter->PhyTypeCount = 2;
        adapter->DefaultPhyIndex = 1;
    } else {
        FillEntry(&e[1], DOT11_PHY_TYPE_OFDM, 1, kOfdmRates, kOfdmBasicRates, 36);
        FillEntry(&e[2], DOT11_PHY_TYPE_ERP, 2, kErpRates, kErpBasicRates, 1);
        types[1] = DOT11_PHY_TYPE_OFDM;
        types[2] = DOT11_PHY_TYPE_ERP;
        adapter->PhyTypeCount = 3;
        adapter->DefaultPhyIndex = 2;
    }
    uint32_t* list = adapter->SupportedPhyTypeList;
    uint32_t words = adapter->SupportedPhyTypeListSize / sizeof(uint32_t);
    // The size is in bytes and the types start at word 2, after the count and a word left
    // untouched here. Three types need 5 words, or 20 bytes; a smaller list is left alone rather
    // than filled in part.
    if (list != nullptr && words >= 2 + adapter->PhyTypeCount) {
        list[0] = adapter->PhyTypeCount;
        for (uint32_t i = 0; i < adapter->PhyTypeCount; ++i) list[2 + i] = types[i];
    }
}

// Without port 0 only PreCalDone is reset and the other fields keep their values. The registry
// settings must be loaded before this call.
void UserCfgInit(AdapterContext* adapter) {
    adapter->PreCalDone = 0;
    PortContext* port = adapter->Ports[0];
    if (port == nullptr) {
        DBGPRINT(DBG_INIT, DBG_LVL_ERROR, "UserCfgInit: no port 0");
        return;
    }
    port->Cfg.DefaultPhyIndex = static_cast<uint8_t>(adapter->DefaultPhyIndex);
    ObssScanParameters& obss = port->ObssScan;
    obss.ChannelTransitionDelayFactor = 5;
    obss.TriggerScanIntervalSeconds = 900;
    // The product of the two fields above, 4500 seconds, so the three have to change together.
    obss.ChannelTransitionDelaySeconds = 900u * 5u;
    obss.PassiveDwell = 20;
    obss.ActiveDwell = 10;
    obss.PassiveTotalPerChannel = 200;
    obss.ActiveTotalPerChannel = 20;
    obss.ScanActivityThreshold = 25;

    // Replaces the low byte only: 0x1234 becomes 0x1222.
    adapter->HtCapInfo = static_cast<uint16_t>((adapter->HtCapInfo & 0xFF00) | 0x22);
    const RegistrySettings& r = adapter->Registry;
    adapter->WirelessMode = r.WirelessMode;
    adapter->StaRecAmpduTx = r.AMPDUTx;
    adapter->StaRecAmpduRx = r.AMPDURx;
    adapter->StaRecAmsduTx = r.AMSDUTx;
    adapter->StaRecAmsduRx = r.AMSDURx;
    uint8_t optionMask = 0;
    uint32_t lengthCap = 0;
    // On any other status the flags and the length cap keep their previous values. On success a
    // mask of 0x5 gives the flags 1, 0, 1, 0.
    if (HalChipStaRecCaps(adapter, &optionMask, &lengthCap) == STATUS_SUCCESS) {
        for (int bit = 0; bit < 4; ++bit) {
            adapter->StaRecOptionFlags[bit] = static_cast<uint8_t>((optionMask >> bit) & 1);
        }
        adapter->StaRecLenCap = lengthCap;
    }
    adapter->DefaultIotApRule = r.EnDefaultIotApRule;
    adapter->Defaults.ChannelMode = 1;
    adapter->ScanCtrlEnable[0] = 1;
    adapter->ScanCtrlEnable[1] = 1;
    WdiUpdateCntlBlock(adapter, nullptr, 255);
    adapter->PowerConsumptionCtrlTime = 0;
    adapter->PowerConsumptionCtrlFlag = 0;
    adapter->DomainInfoFlag = 0;
}

void KVDXSetDefaultCipher(AdapterContext* adapter, PortContext* port) {
    PortCipherConfig& c = port->Cipher;
    // Clears the whole array first, so a shorter list leaves no entries of a longer one. Readers
    // need the count, because DOT11_CIPHER_ALGO_NONE is 0 and looks like an unused slot.
    auto setList = [&c](std::initializer_list<uint32_t> ciphers) {
        std::memset(c.MulticastCiphers, 0, sizeof(c.MulticastCiphers));
        uint32_t n = 0;
        for (uint32_t cipher : ciphers) c.MulticastCiphers[n++] = cipher;
        c.MulticastCipherCount = n;
    };
    switch (c.AuthAlgorithm) {
        case DOT11_AUTH_ALGO_80211_OPEN:
            c.UnicastCipher = DOT11_CIPHER_ALGO_WEP;
            setList({DOT11_CIPHER_ALGO_WEP, DOT11_CIPHER_ALGO_WEP104, DOT11_CIPHER_ALGO_WEP40,
                     DOT11_CIPHER_ALGO_NONE});
            break;
        case DOT11_AUTH_ALGO_80211_SHARED_KEY:
            c.UnicastCipher = DOT11_CIPHER_ALGO_WEP;
            setList({DOT11_CIPHER_ALGO_WEP, DOT11_CIPHER_ALGO_WEP104, DOT11_CIPHER_ALGO_WEP40});
            break;
        case DOT11_AUTH_ALGO_WPA:
        case DOT11_AUTH_ALGO_WPA_PSK:
        case DOT11_AUTH_ALGO_RSNA:
        case DOT11_AUTH_ALGO_RSNA_PSK:
        case DOT11_AUTH_ALGO_IHV_START:
        case DOT11_AUTH_ALGO_IHV_START + 1:
            c.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
            // Only BssType 1 accepts the older group ciphers beside CCMP.
            if (adapter->BssType == 1) {
                setList({DOT11_CIPHER_ALGO_CCMP, DOT11_CIPHER_ALGO_TKIP, DOT11_CIPHER_ALGO_WEP104,
                         DOT11_CIPHER_ALGO_WEP40});
            } else {
                setList({DOT11_CIPHER_ALGO_CCMP});
            }
            break;
        case DOT11_AUTH_ALGO_WPA3_ENT_192:
            c.UnicastCipher = WDI_CIPHER_ALGO_GCMP_256;
            setList({WDI_CIPHER_ALGO_GCMP_256});
            break;
        default:
            DBGPRINT(DBG_CONNECT, DBG_LVL_ERROR, "KVDXSetDefaultCipher: algorithm 0x%x unsupported",
                     c.AuthAlgorithm);
            c.MulticastCipherCount = 0;
            break;
    }
    // Only a list of at most one entry settles the multicast cipher here: CCMP alone gives 4,
    // while the four-cipher list for BssType 1 gives 0.
    c.MulticastCipher = c.MulticastCipherCount <= 1 ? c.MulticastCiphers[0] : 0;
    DBGPRINT(DBG_CONNECT, DBG_LVL_TRACE, "default ciphers: unicast 0x%x, %u multicast",
             c.UnicastCipher, c.MulticastCipherCount);
}

// A station port gets the HE setup whatever WfdPhyMode says; other port types get it only for
// modes 2 and 3.
NTSTATUS InitPortVhtHeCtrl(AdapterContext* adapter, PortContext* port) {
    VhtInitCtrl(adapter, port);
    uint32_t wfdPhyMode = adapter->Defaults.WfdPhyMode;
    if (port->PortType == PORT_TYPE_STATION || wfdPhyMode == 2 || wfdPhyMode == 3) {
        HeInitCtrl(adapter, port);
    }
    return STATUS_SUCCESS;
}

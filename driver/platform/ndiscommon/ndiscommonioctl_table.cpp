// The four handler tables of the private request codes, in the order the
// dispatch walks them. Two codes stand in tables A and B and so run twice.
#include "driver/platform/ndiscommon/ndiscommonioctl.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_country.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_dev.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_diag.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_go.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_named.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_scan.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_settings.h"

#include <iterator>

namespace {

// Rows are keyed by the full 32-bit code, drawn from two ranges, 0x0FFFC2xx and 0xFFFCFxxx, and
// they are not sorted. A search has to compare codes row by row; a binary search or an index made
// from the low digits would miss entries. Within this table each code stands once.
constexpr PrivateOidEntry kTableA[] = {
    {0xFFFCF001, FuncGetCr},
    {0xFFFCF002, FuncSetCr},
    {0xFFFCF128, FuncSetIoMode},
    {0xFFFCF005, FuncRefreshStaStat},
    {0xFFFCF003, FuncGetCoexInfo},
    {0xFFFCF007, FuncFWVer},
    {0xFFFCF004, FuncSendCmdC5},
    {0xFFFCF008, FuncGetScratchPair},
    {0xFFFCF009, FuncSetScratchPair},
    {0xFFFCF00A, FuncGetTxStat},
    {0xFFFCF010, FuncSetCoextp},
    {0xFFFCF011, FuncGetCoextp},
    {0xFFFCF101, FuncSwDebug},
    {0xFFFCF00B, FuncGetPCIeCS},
    {0xFFFCF00C, FuncSetPCIeCS},
    {0xFFFCF012, FuncSetChip},
    {0xFFFCF013, FuncGetChip},
    {0xFFFCF015, FuncDynamicDtim},
    {0x0FFFC20F, FuncTpTestMode},
    {0x0FFFC200, FuncResetDefaul},
    {0x0FFFC201, FuncSetBcc},
    {0x0FFFC202, FuncSetTwt},
    {0xFFFCF100, FuncWaitFwAnswer},
    {0x0FFFC204, FuncSetReassociate},
    {0x0FFFC20A, FuncSetAssociate},
    {0x0FFFC205, FuncSetAxBaSize},
    {0x0FFFC206, FuncSetMbo},
    {0xFFFCF103, FuncSetSer},
    {0xFFFCF019, FuncSetSrEnable},
    {0xFFFCF01A, FuncGetSrInfo15},
    {0xFFFCF01B, FuncGetSrInfo18},
    {0x0FFFC207, FuncSetUapsd},
    {0x0FFFC208, FuncSetPwrSave},
    {0x0FFFC209, FuncSetPsMode},
    {0xFFFCF01E, FuncEfuse},
    {0x0FFFC20B, FuncListen6GAP},
    {0xFFFCF10A, FuncReadPsmWindow},
    {0xFFFCF10B, FuncStubByte},
    {0xFFFCF10D, FunSetRadarDetectMode},
    {0xFFFCF10E, FunSetRddReport},
    {0xFFFCF10F, FuncStubQuery8},
    {0xFFFCF112, FuncBFProfile},
    {0xFFFCF113, FuncGetBfReportText},
    {0xFFFCF114, FuncGetBfTagText},
    {0xFFFCF125, FuncSetCsi},
    {0xFFFCF006, FuncShowStaStat},
    {0xFFFCF102, FuncGetWfdInfo},
    {0xFFFCF12C, FuncSetBtL0p4RecoverState},
    {0xFFFCF12D, FuncSetBtL0p4Recovery},
    {0xFFFCF12A, FuncSetTestYBFlag},
    {0xFFFCF12B, FuncSetScanNoAP},
    {0xFFFCF200, FuncSetWFRF},
    {0xFFFCF201, FuncGetWFRF},
};
// The last two rows, 0xFFFCF12A and 0xFFFCF12B, are the ones shared with table A, under the same
// handlers, so those two have to bear being run twice for one request. Neighbouring codes are
// split between the tables: 0xFFFCF00C is in A while 0xFFFCF00D is here. Look through both before
// taking a number as free.
constexpr PrivateOidEntry kTableB[] = {
    {0x0FFFC203, FuncGetPbmPsmHdmaInfo},
    {0xFFFCF014, FuncCountry},
    {0xFFFCF016, FuncScanSsidAntenna},
    {0xFFFCF023, FuncScanTableAntenna},
    {0xFFFCF126, FuncGetAcpiGainTable},
    {0xFFFCF01F, FuncTRx_Setting},
    {0xFFFCF017, FuncGetAcpiTable},
    {0xFFFCF018, FuncGetTxHangCounter},
    {0xFFFCF01C, FuncSniffer},
    {0xFFFCF01D, FuncShowLowPowerInfo},
    {0xFFFCF104, FuncSetIcs},
    {0xFFFCF105, FuncGetMacAdd},
    {0xFFFCF107, FuncNonMS},
    {0xFFFCF108, FuncSetNamedSetting},
    {0xFFFCF109, FuncGetNamedSetting},
    {0x0FFFC20D, FuncGetFwVer},
    {0x0FFFC210, FuncGetBTPowerTable},
    {0xFFFCF116, FuncGenSwitchChk},
    {0xFFFCF117, FuncGetGoSupportCH},
    {0xFFFCF118, FuncSetGoPreferredCH},
    {0xFFFCF119, FuncResetGoPreferredCH},
    {0xFFFCF11A, FuncSetGoOperationCH},
    {0xFFFCF11B, FuncSetScanFilter},
    {0xFFFCF11C, FuncResetScanFilter},
    {0xFFFCF11D, FuncEnableGoShow},
    {0xFFFCF11E, FuncDisableGoShow},
    {0xFFFCF11F, FuncSetGoPreferredCHPhymode},
    {0xFFFCF120, FuncResetGoPreferredCHPhymode},
    {0xFFFCF121, FuncGetGoPreferredCHPhymode},
    {0xFFFCF122, FuncSetLegacyAndP2PScanCH},
    {0xFFFCF123, FuncResetLegacyAndP2PScanCH},
    {0xFFFCF124, FuncSetGoPreferredBand5G},
    {0xFFFCF00D, FuncPciePmControl},
    {0xFFFCF00E, FuncSetRadio},
    {0xFFFCF00F, FuncSetFixedRate},
    {0xFFFCF021, FuncGetD3Cfg},
    {0xFFFCF022, FuncSetD3Cfg},
    {0xFFFCF12A, FuncSetTestYBFlag},
    {0xFFFCF12B, FuncSetScanNoAP},
};
// Holds a single code from a range of its own, 0xFFFCFAxx, so it overlaps none of the other
// tables.
constexpr PrivateOidEntry kTableC[] = {
    {0xFFFCFA00, FuncVerifSysRcvy},
};
// These codes share the range 0xFFFCFCxx. The rows run 00, 02, 01, so the position does not give
// the code.
constexpr PrivateOidEntry kTableD[] = {
    {0xFFFCFC00, FuncGetLinkRecord},
    {0xFFFCFC02, FuncGetTxRateRecord},
    {0xFFFCFC01, FuncGetValueTable},
};
// Stops the build when a row of the two long tables is lost or added by accident; change the
// number together with the table. It counts rows and does not notice a wrong code, a repeated one
// or a swapped handler.
static_assert(std::size(kTableA) == 53 && std::size(kTableB) == 39);

}  // namespace

// The arrays have static storage, so the span stays valid for the whole run and carries the row
// count with it. They are local to this source, which leaves these four functions as the way in.
std::span<const PrivateOidEntry> PrivateOidTableA() { return kTableA; }
std::span<const PrivateOidEntry> PrivateOidTableB() { return kTableB; }
std::span<const PrivateOidEntry> PrivateOidTableC() { return kTableC; }
std::span<const PrivateOidEntry> PrivateOidTableD() { return kTableD; }

// The adapter record, composed of one region per owning subsystem.
#pragma once
#include "driver/Common/ap/ap_types.h"
#include "driver/Common/common_defaults_types.h"
#include "driver/Common/common_types.h"
#include "driver/Common/diagcapture_types.h"
#include "driver/Common/he/twt_fsm_types.h"
#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/Common/mlme/mlme_link_types.h"
#include "driver/Common/mlme/mlme_mcc_types.h"
#include "driver/Common/mlme/mlme_periodic_types.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/mlme/mlme_reposit_types.h"
#include "driver/Common/mlme/mlme_roam_types.h"
#include "driver/Common/mlme/mlme_sae_types.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/mlme/mlme_wow_types.h"
#include "driver/Common/mlme/mlmesync_scan_types.h"
#include "driver/Common/p2p/p2p_action_types.h"
#include "driver/Common/p2p/p2p_types.h"
#include "driver/Common/p2p/p2pms_action_types.h"
#include "driver/Common/rlm/rlm_pwrlimit_types.h"
#include "driver/Common/rlm/rlm_types.h"
#include "driver/Common/skudecrypt_types.h"
#include "driver/Common/zqcmd_types.h"
#include "driver/hal/common/biossar_types.h"
#include "driver/hal/chips/zqvarna3x_fwlog_types.h"
#include "driver/hal/common/hal_stastats_types.h"
#include "driver/hal/common/hal_types.h"
#include "driver/platform/ndiscommon/n6txrx_types.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_types.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI_power_types.h"
#include "driver/platform/ndiscommon/ndiscommoninit_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"
#include "driver/platform/ndiscommon/ndiscommon_sniffer_types.h"
#include "driver/platform/ndiscommon/ndiscommonhif_recovery_types.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_priv_types.h"
#include "driver/platform/ndiscommon/ndiscommonioctl_types.h"
#include "driver/platform/ndiscommon/port_types.h"
#include "driver/platform/wdi/wdi_types.h"
#include "driver/platform/wdi/wdidatapath_types.h"
#include "driver/platform/wdi/wdicap_types.h"
#include "driver/platform/wdi/ndiswdi_opmode_types.h"
#include "driver/platform/wdi/ndiswdi_types.h"
#include "driver/platform/wdi/ndiswdi_scan_types.h"
#include "driver/platform/wdi/wdiproperty_conn_types.h"

// Composes the adapter record by deriving from one region per subsystem, so code that holds an
// AdapterContext pointer reaches the regions' fields by member access and can also pass the record
// where a single region is expected. Fields read by authentication and association sit in the
// body, with a function pointer that is null until something sets it. Two regions that declare a
// member of the same name make an unqualified use of it ambiguous, so new names must be unique
// across the regions. Construction follows the order of the list and destruction the reverse.
struct AdapterContext : AdapterCoreRegion,
                        MlmeRegion,
                        ApRegion,
                        MlmeBssRegion,
                        ThreadRegion,
                        ConfigRegion,
                        CmdQueueRegion,
                        FwCmdRegion,
                        WdiRegion,
                        ChipRegion,
                        PortRegion,
                        DefaultsRegion,
                        ActionFrameAdapterRegion,
                        P2pPublicActionAdapterRegion,
                        RecoveryRegion,
                        DiagCaptureRegion,
                        RlmRegion,
                        SkuFileRegion,
                        PwrLimitRegion,
                        WdiCapRegion,
                        OpModeRegion,
                        BringupRegion,
                        WdiDataPathRegion,
                        MlmeRepositRegion,
                        BaAdapterRegion,
                        ScanRegion,
                        WdiScanRegion,
                        MlmeConnectRegion,
                        MlmeAuthAssocRegion,
                        JoinAdapterRegion,
                        IndicationAdapterRegion,
                        SaeAdapterRegion,
                        ConnParamAdapterRegion,
                        MlmeLinkRegion,
                        MlmeRoamAdapterRegion,
                        SnifferRegion,
                        BiosSarRegion,
                        StaStatsRegion,
                        FwLogRegion,
                        MlmePeriodicAdapterRegion,
                        MccAdapterRegion,
                        CoexAdapterRegion,
                        TwtAdapterRegion,
                        WowRegion,
                        HifPowerRegion,
                        PrivateToolRegion,
                        IoctlRegion {
    // Data-path and indication fields read by authentication and association.
    uint8_t TxFailDisconnect = 0;  // the transmit path left the AP after failures
    uint8_t AssocStartReported = 0;
    CertTestState CertTest;
    // Takes the management frames in place of the ring when a test set it;
    // it owns the block it is given on every path.
    NTSTATUS (*MiniportMMRequestStandIn)(AdapterContext* adapter, uint8_t* block, uint32_t length,
                                         uint8_t token) = nullptr;
};

// Gives a snapshot without taking a lock: one or more bits of AF_STOP_MASK set in the adapter's
// flag word yield true. The flags can change right after the load, so false is no promise that the
// adapter keeps running while the caller works; a long loop needs to ask again. The pointer is
// dereferenced unchecked and must not be null.
inline bool AdapterStopping(const AdapterContext* adapter) {
    // The relaxed load is atomic but orders nothing else: a caller that sees a stop bit cannot
    // infer that it also sees the writes made before the bit was set. Work that depends on those
    // writes needs a lock or a stronger order of its own. The result is compared with zero, so one
    // bit out of the mask is enough.
    return (adapter->AdapterFlags.load(std::memory_order_relaxed) & AF_STOP_MASK) != 0;
}

// The per-port record, and the adapter's port-assignment region.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/Common/ap/ap_types.h"
#include "driver/Common/p2p/p2p_port_types.h"
#include "driver/Common/mlme/mlme_types.h"
#include "driver/Common/p2p/p2p_action_types.h"
#include "driver/Common/p2p/p2pms_action_types.h"
#include "driver/Common/p2p/p2p_formation_types.h"
#include "driver/Common/mlme/mlmeassoc_types.h"
#include "driver/Common/mlme/mlme_bss_types.h"
#include "driver/Common/mlme/mlme_link_types.h"
#include "driver/Common/mlme/mlme_mcc_types.h"
#include "driver/Common/mlme/mlme_periodic_types.h"
#include "driver/Common/mlme/mlmeconnect_types.h"
#include "driver/Common/mlme/mlme_reposit_types.h"
#include "driver/Common/mlme/mlme_roam_types.h"
#include "driver/Common/mlme/mlme_sae_types.h"
#include "driver/Common/mlme/mlmesync_scan_types.h"
#include "driver/Common/mlme/mlmesync_join_types.h"
#include "driver/Common/mlme/mlmesync_peerbeacon_types.h"
#include "driver/platform/wdi/wdievent_platform_types.h"
#include "driver/platform/ndiscommon/n6txrx_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"
#include "driver/platform/wdi/ndiswdi_p2p_types.h"
#include "driver/platform/wdi/wdiproperty_conn_types.h"

struct AdapterContext;

inline constexpr uint32_t PORT_TYPE_NONE = 0;
inline constexpr uint32_t PORT_TYPE_STATION = 1;
inline constexpr uint32_t PORT_TYPE_AP = 2;
inline constexpr uint32_t PORT_TYPE_P2P_DEVICE = 3;
inline constexpr uint32_t PORT_TYPE_P2P_GO = 4;
inline constexpr uint32_t PORT_TYPE_P2P_CLIENT = 5;

// The driver's operation modes, used as bits.
inline constexpr uint32_t OP_MODE_AP = 1;
inline constexpr uint32_t OP_MODE_STATION = 2;
inline constexpr uint32_t OP_MODE_MONITOR = 4;
inline constexpr uint32_t OP_MODE_P2P_DEVICE = 8;
inline constexpr uint32_t OP_MODE_P2P_GO = 16;
inline constexpr uint32_t OP_MODE_P2P_CLIENT = 32;

inline constexpr uint32_t PORT_SUBSTATE_AP_OPMODE = 4;  // set when OpMode is 1
inline constexpr uint32_t PORT_REORDER_LOCK_COUNT = 64;
inline constexpr uint32_t PORT_DATA_LOCK_COUNT = 3;
inline constexpr uint32_t PORT_BA_LOCK_COUNT = 2;
inline constexpr uint32_t MAC_ADDRESS_LENGTH = 6;
inline constexpr uint32_t RX_PACKET_FILTER_DEFAULT = 0x03FF002F;

// Built-in defaults of a port.
struct PortUserConfig {
    uint32_t LinkCounters[6] = {};
    uint16_t FragThreshold = 0;
    uint32_t RxPacketFilter = 0;    // applied to received data
    uint32_t OsRxPacketFilter = 0;  // as the OS set it
    // Also read by the receive path without a lock.
    std::atomic<uint32_t> ConnectionFlags{0};
    uint32_t ModeWord = 0;
    uint32_t SecondModeWord = 0;
    uint16_t Mask16 = 0;
    uint8_t ModeByte = 0;
    uint32_t SupportedOpModes = 0;
    uint8_t FfBytes[2] = {};
    uint32_t Word4 = 0;
    uint16_t Value0B0B = 0;
    uint8_t ElementBuffer26[26] = {};
    uint8_t ElementBuffer22[22] = {};
    uint8_t RateBuffer[48] = {};
    uint32_t RateControlWord = 0;
    uint32_t TxRateWord = 0;  // PhyCfgWord
    uint32_t FeatureFlags = 0;
    uint8_t SmallSettings[3] = {};
    uint32_t SecondWord4 = 0;
};

// What a port takes from the registry configuration.
struct PortRegistryConfig {
    uint8_t Channel = 0;
    uint8_t CentralChannel = 0;
    uint16_t RtsThresh = 0;
    uint16_t FragThresh = 0;
    uint32_t BGProtection = 0;
    uint8_t ShortSlot = 0;
    uint8_t IEEE80211H = 0;
    uint8_t CarrierDetect = 0;
    uint8_t TXBurst = 0;
    uint32_t TransmitSetting = 0;
    uint8_t DLSCapable = 0;
    uint32_t DirectMode = 0;
    uint8_t PSPXlink = 0;
    uint32_t CalibrationOption = 0;
    uint8_t DynamicTxEnhanceSwitching = 0;
    uint8_t PMEnable = 0;
    uint8_t EDCCAEnable = 0;
    uint8_t EDCCADebug = 0;
    uint8_t Auth360 = 0;
    uint8_t FixAPBW20 = 0;
    uint8_t G256QAM = 0;
    uint8_t DisableVirtualPort = 0;
    uint32_t SWChannel = 0;
    uint32_t SWChannel5G = 0;
    uint8_t APTGN = 0;
    uint8_t HotspotMCCTputOptimization = 0;
    uint8_t MccStayTimeEnable = 0;  // stay-time commands are sent for this port
    uint32_t BssidRepositTime = 0;
    uint8_t ProhibitTKIPonHT = 0;
    uint8_t Ch14BOnly = 0;
    uint32_t TxPowerDefault = 0;
    uint8_t WepConnectCheckEncry = 0;
    uint32_t MPolicy = 0;
    uint8_t EnablePPAD = 0;
    uint8_t RxCheckDupFrame = 0;
    uint32_t EnduranceTest = 0;
    uint8_t APSDCapable = 0;
    uint8_t APSDAC[4] = {};  // BE, BK, VI, VO
    uint32_t WfdGOOperatingChannel = 0;
    uint32_t WfdBandMode = 0;
    uint8_t WfdGO6G = 0;
    uint8_t WmmEnable = 0;
    uint8_t HtCapable = 0;
    uint8_t VhtCapable = 0;
    uint32_t HtConfigWord = 0;
    uint16_t HtCapInfo = 0;
    uint16_t HtCapInfoAdvertised = 0;
    uint8_t AmpduParams = 0;
    uint8_t AmpduParamsAdvertised = 0;
    uint8_t AmpduMinStartSpacing = 0;
    uint8_t DefaultPhyIndex = 0;
};

// The port's 20/40 MHz overlapping-BSS scan parameters.
struct ObssScanParameters {
    uint16_t ChannelTransitionDelayFactor = 0;
    uint16_t TriggerScanIntervalSeconds = 0;
    uint32_t ChannelTransitionDelaySeconds = 0;
    uint16_t PassiveDwell = 0;
    uint16_t ActiveDwell = 0;
    uint16_t PassiveTotalPerChannel = 0;
    uint16_t ActiveTotalPerChannel = 0;
    uint16_t ScanActivityThreshold = 0;
};

inline constexpr uint32_t MULTICAST_CIPHER_SLOTS = 6;

// A Wi-Fi Direct port's substate while it runs a group as its owner.
inline constexpr uint8_t P2P_PORT_SUBSTATE_GO = 3;

struct PortCipherConfig {
    uint32_t AuthAlgorithm = 0;
    uint32_t UnicastCipher = 0;
    uint32_t MulticastCiphers[MULTICAST_CIPHER_SLOTS] = {};
    uint32_t MulticastCipherCount = 0;
    uint32_t MulticastCipher = 0;  // 0 when the list holds more than one
};

struct PortContext : MlmePortRegion, ApPortRegion, PortPhyRegion, PortTxRegion,
                     MlmeRepositPortRegion, BaPortRegion,
                     ScanPortRegion, MlmeAuthAssocPortRegion, MlmeConnectPortRegion,
                     JoinPortRegion, IndicationPortRegion, SaePortRegion, ConnParamPortRegion,
                     MlmeLinkPortRegion, PeerBeaconPortRegion, MlmeRoamPortRegion,
                     P2pSettingsPortRegion, MlmePeriodicPortRegion, ActionFramePortRegion,
                     MccPortRegion, CoexPortRegion,
                     P2pPortRegion, P2pPublicActionPortRegion, P2pFormationPortRegion {
    AdapterContext* Adapter = nullptr;
    NDIS_HANDLE MiniportAdapterHandle = nullptr;
    uint32_t PortType = PORT_TYPE_NONE;
    // The receive thread routes frames by it while the OS's tasks change it.
    std::atomic<uint32_t> PortSubState = 0;
    uint32_t PortNumber = 0;
    uint8_t InUse = 0;
    void* PendingOidRequest = nullptr;
    NDIS_HANDLE IoWorkItem = nullptr;
    uint32_t PortActive = 0;
    uint8_t MacAddress[MAC_ADDRESS_LENGTH] = {};
    uint32_t CurrentOpMode = 0;
    uint8_t PhyMode = 0;
    uint16_t BssWord = 0;
    uint64_t ApTimeStamp = 0;

    ThreadRecord SendThread;
    NDIS_SPIN_LOCK DataLocks[PORT_DATA_LOCK_COUNT];
    NDIS_RW_LOCK_EX PeerListLock;
    NDIS_SPIN_LOCK BaLocks[PORT_BA_LOCK_COUNT];
    NDIS_SPIN_LOCK ReorderQueueLocks[PORT_REORDER_LOCK_COUNT];
    KEVENT DataEvents[2];
    uint8_t LocksInitialised = 0;
    std::atomic<uint8_t> SendThreadStop{0};

    PortUserConfig UserCfg{};
    PortRegistryConfig Cfg{};
    ObssScanParameters ObssScan{};
    PortCipherConfig Cipher{};
    uint32_t MccLastStayTimeUs = 0;  // the last stay time sent for this port
    // The BSS as the firmware's BSS and power-management commands describe
    // it: beacon interval and DTIM period, the streams its BSS information
    // announced, the U-APSD service period.
    uint16_t BeaconInterval = 100;
    uint8_t DtimPeriod = 1;
    uint8_t BssInfoNss = 0;
    uint8_t UapsdMaxSp = 0;
    // Connection, key and association-parameter fields read by authentication and association.
    uint8_t FullSae = 0;
    uint8_t TryPmkid = 0;
    uint8_t PreviousBssid[6] = {};
    uint8_t DesiredBssid[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t ApSha256Akm = 0;
    uint8_t WepKeyLengthSelector = 0;  // 1: 40-bit WEP
    uint8_t DefaultKeyIndex = 0;
    struct WepKeySlot {
        uint8_t Key[13] = {};
        uint8_t KeyLength = 0;
    } GroupKeySlots[4];
    // The OS's extra association elements and OWE Diffie-Hellman element,
    // pool copies from the connect task or the association parameters.
    uint8_t* ExtraAssocIes = nullptr;
    uint32_t ExtraAssocIesLen = 0;
    uint8_t* OweDhIe = nullptr;
    uint32_t OweDhIeLen = 0;
    uint8_t FtKeysReady = 0;
};

// One Wi-Fi Direct role slot, or the second-station slot.
struct PortRoleSlot {
    uint8_t Used = 0;
    uint8_t MacAddress[MAC_ADDRESS_LENGTH] = {};
};
inline constexpr uint32_t P2P_ROLE_SLOT_COUNT = 3;

// Which ports the OS holds and which MAC indexes are taken.
struct PortRegion {
    PortRoleSlot P2pRoleSlots[P2P_ROLE_SLOT_COUNT] = {};
    PortRoleSlot SecondStationSlot{};
    uint8_t SecondStationActive = 0;
    uint8_t Port0HandedToOs = 0;
    uint8_t Port0NetworkActive = 0;
    uint8_t PortNetworkActive[MAX_PORT_NUM] = {};
    uint32_t AdapterModeWord = 0;

    // Station connection and power-save defaults.
    uint8_t StaConnectionByte = 0;
    uint32_t StaConnectAttempts = 0;
    uint64_t PmMode = 0;
    uint16_t PmWord = 0;
    uint8_t PowerSaveByte = 0;
};

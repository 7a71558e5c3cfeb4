// MLME area of the adapter and port records: the message ring, the state
// machine records, the work-buffer pool, the MLME timers and the peer table.
#pragma once
#include <atomic>
#include <cstdint>

#include "driver/Common/he/twt_fsm_types.h"
#include "driver/Common/recv_ba_types.h"
#include "driver/platform/ndiscommon/ndiscommon_types.h"

// Machine id carried in every MLME message.
using MlmeMachineId = uint32_t;
inline constexpr MlmeMachineId ASSOC_STATE_MACHINE = 1;
inline constexpr MlmeMachineId AUTH_STATE_MACHINE = 2;
inline constexpr MlmeMachineId AUTH_RSP_STATE_MACHINE = 3;
inline constexpr MlmeMachineId SYNC_STATE_MACHINE = 4;
inline constexpr MlmeMachineId MLME_CNTL_STATE_MACHINE = 5;
inline constexpr MlmeMachineId DLS_STATE_MACHINE = 7;  // classified, but no machine
inline constexpr MlmeMachineId ACTION_STATE_MACHINE = 8;
inline constexpr MlmeMachineId AP_ASSOC_STATE_MACHINE = 10;
inline constexpr MlmeMachineId AP_DEAUTH_STATE_MACHINE = 11;
inline constexpr MlmeMachineId AP_AUTH_STATE_MACHINE = 12;
inline constexpr MlmeMachineId AP_SYNC_STATE_MACHINE = 13;
inline constexpr MlmeMachineId P2P_ACTION_STATE_MACHINE = 17;
inline constexpr MlmeMachineId SA_QUERY_STATE_MACHINE = 18;
inline constexpr MlmeMachineId TWT_STATE_MACHINE = 19;
inline constexpr MlmeMachineId SAE_STATE_MACHINE = 20;

inline constexpr uint32_t MLME_QUEUE_SIZE = 200;
inline constexpr uint32_t MLME_RECV_RESERVED_SLOTS = 3;  // never taken by received frames
inline constexpr uint32_t MAX_MLME_MSG_LEN = 2048;
inline constexpr uint8_t MLME_NO_WLAN_INDEX = 0xFF;

// One slot of the MLME ring. A slot stays valid from posting until the
// handler has finished with it, so an action reads the body in place.
struct MlmeQueueElement {
    MlmeMachineId MachineId = 0;
    uint32_t MsgId = 0;
    uint32_t BodyLength = 0;
    uint32_t PortIndex = 0;
    int8_t Rssi[3] = {};   // per chain, received frames only
    uint8_t RecvBand = 0;  // 1 2.4 GHz, 2 5 GHz, 3 6 GHz
    uint8_t RecvChannel = 0;
    uint8_t SenderWlanIndex = MLME_NO_WLAN_INDEX;
    std::atomic<uint8_t> Valid{0};
    uint32_t TaskTag = 0;  // WDI transaction id, 0 for none
    uint8_t Body[MAX_MLME_MSG_LEN] = {};
};

struct MlmeQueue {
    std::atomic<uint8_t> HandlerRunning{0};  // under HandlerLock
    // The thread (os::CurrentThreadId) that took the handler's mark to work
    // on the machines off the MLME thread, 0 for none; and how many threads
    // wait to take it, so that the handler lets go after its current message.
    std::atomic<uint64_t> HandlerOwner{0};
    std::atomic<uint32_t> HandlerClaimWaiters{0};
    NDIS_SPIN_LOCK HandlerLock;
    NDIS_SPIN_LOCK RingLock;
    uint32_t Count = 0;
    uint32_t ReadIndex = 0;
    uint32_t WriteIndex = 0;
    MlmeQueueElement Entries[MLME_QUEUE_SIZE];
};

using StateMachineFunc = void (*)(AdapterContext* adapter, MlmeQueueElement* element);

// A table-driven machine: cell (state, message) = table[state * NrMsg + msg - Base].
struct StateMachine {
    uint32_t Base = 0;
    uint32_t NrState = 0;
    uint32_t NrMsg = 0;
    // Written on the MLME thread; the event handlers read it on theirs.
    std::atomic<uint32_t> CurrState{0};
    StateMachineFunc* TransFunc = nullptr;
};

using ActionFsmHook = void (*)(AdapterContext* adapter, PortContext* owner);
struct ActionFsmRow {
    uint32_t State;
    ActionFsmHook Entry;
    StateMachineFunc Handler;
    ActionFsmHook Exit;
};

// The action-frame machine of a port; its rows belong to the Wi-Fi Direct
// action-frame code.
struct ActionFsm {
    PortContext* Owner = nullptr;
    uint32_t RowCount = 0;
    std::atomic<uint32_t> CurrState{0};  // also read by the receive classifier
    const ActionFsmRow* Rows = nullptr;
};

// The connection-control record (machine 5); it switches on its state.
// The state is written on the MLME thread and read by the OS's task
// threads; the reset request is set by the task abort and cleared on the
// MLME thread.
struct MlmeCntlMachine {
    std::atomic<uint32_t> CurrState{0};
    std::atomic<uint8_t> ResetRequest{0};
};

inline constexpr uint32_t MLME_MEMORY_MAGIC = 0x3C713C71;
inline constexpr uint32_t MLME_MEMORY_BLOCK_COUNT = 20;

// A pooled work buffer; the data goes to the caller.
struct MlmeMemoryBlock {
    MlmeMemoryBlock* Flink;
    MlmeMemoryBlock* Blink;
    uint32_t Magic;
    uint32_t CallerId;  // source-file number << 16 | line, for tracing
    uint8_t Data[MAX_MLME_MSG_LEN];
};

// Both lists are circular with their head inside the pool.
struct MlmeMemoryPool {
    MlmeMemoryBlock FreeList{};
    MlmeMemoryBlock UsedList{};
    NDIS_SPIN_LOCK Lock;
    uint32_t TotalBlocks = 0;
    uint32_t FreeBlocks = 0;
    uint32_t UsedBlocks = 0;
    std::atomic<uint8_t> Ready{0};
};

// ---------------------------------------------------------------- peer table

inline constexpr uint32_t MAX_LEN_OF_MAC_TABLE = 20;
inline constexpr uint16_t MAC_ROLE_FREE = 99;
inline constexpr uint16_t MAC_ROLE_DEFAULT0 = 0;
inline constexpr uint16_t MAC_ROLE_DEFAULT1 = 1;
inline constexpr uint32_t MAC_TYPE_DEFAULT0 = 33;
inline constexpr uint32_t MAC_TYPE_DEFAULT1 = 65;
inline constexpr uint32_t MAC_RX_SEQ_CACHE = 72;
inline constexpr uint32_t MAC_PER_PEER_SLOTS = 17;

// One peer: the port's access point, an ad hoc peer, a client of an access
// point, or one of a port's two default entries. Entry i is station record i
// in the firmware.
struct MacTableEntry {
    MacTableEntry* Next = nullptr;
    uint8_t WlanIndex = 0;
    uint8_t StaRecIndex = 0;
    uint16_t RoleType = MAC_ROLE_FREE;
    uint16_t InUse = 0;
    uint8_t Reserved = 0;
    uint32_t TypeWord = 0;  // connection type
    uint8_t PortAuthorised = 0;
    uint8_t PairwiseCipher = 0;
    uint8_t KeyLength = 0;
    uint8_t Key[32] = {};
    uint8_t TxMicKey[8] = {};
    uint8_t RxMicKey[8] = {};
    uint32_t KeyValid = 0;
    AdapterContext* Adapter = nullptr;
    uint32_t OsCipher = 0;
    uint8_t Addr[6] = {};
    uint8_t EntryNumber = 0;
    // Operating bandwidth as the channel-switch path last set it.
    uint8_t OpBandwidth = 0;
    uint8_t VhtChannelWidth = 0;
    uint8_t VhtCentreSeg0 = 0;
    uint8_t VhtCentreSeg1 = 0;
    uint8_t He6gWidth = 0;
    uint8_t He6gCentre = 0;
    uint8_t VhtOpWidth = 0;
    uint8_t DatapathPeer = 0;  // 1 while registered with the OS data path
    PortContext* Port = nullptr;
    // The peer's own timer; its record lives in the pool beside the entry
    // and stays with it across resets.
    PlatformTimer* Timer = nullptr;
    // Transmit rate words (PhyCfgWord).
    uint32_t TxRateCurrent = 0;
    uint32_t TxRateMax = 0;
    uint32_t TxRateMin = 0;
    // Frames on the rings for the peer: the send and report paths change it
    // without the table's lock, so every access is atomic (std::atomic_ref).
    uint32_t TxPendingCount = 0;
    // Transmit side: TIDs (0-7) with an originator block-ack agreement and
    // the per-TID sequence numbers of frames sent to the peer.
    uint8_t TxBaOriBitmap = 0;
    uint16_t TxSeq[8] = {};
    // Per-peer state of access-point ports.
    uint32_t AuthMode = 0;
    uint32_t Cipher = 0;
    uint32_t KeyHandshakeState = 0;
    uint32_t Authorised = 0;
    uint8_t KeyIndex = 0;
    uint16_t LastRxSeq = 0xFFF;
    uint16_t RxSeqCache[MAC_RX_SEQ_CACHE] = {};
    uint8_t ReplayCounter[2][18] = {};
    uint16_t ListenInterval = 0;
    uint8_t PsState = 0;
    uint8_t AgeoutCount = 0;  // the firmware's idle reports since the client was last kept
    uint32_t AssocState = 0;
    uint32_t AuthProgress = 0;
    uint8_t Accepted = 0;  // an access point accepted the peer's association
    // What an access point's association took from the client's request:
    // the OS's answer, its security element, its rates and kinds of PHY,
    // the elements it sent, and when it associated.
    uint16_t OsStatus = 0;
    uint8_t RsnIeId = 0;  // 48 RSN, 221 WPA, 0 none
    uint8_t RsnIeLength = 0;
    uint8_t RsnIe[90] = {};
    uint8_t RateFlags[12] = {};
    uint32_t LegacyRateMode = 0;
    uint32_t PeerCapFlags = 0;
    uint8_t VendorCapByte = 0;
    uint8_t PhyKinds = 0;
    uint8_t PhyKindsCopy = 0;
    uint8_t OfdmMark = 0;
    uint8_t OfdmBand = 0;
    uint16_t KindsRateCode = 0;
    uint8_t VhtStreams = 255;
    uint8_t HeMark = 0;
    uint8_t OpModeNotifPresent = 0;
    uint8_t OpModeWidth = 0;
    uint8_t ReqHtPresent = 0;
    uint8_t ReqVhtPresent = 0;
    uint8_t ReqHePresent = 0;
    uint8_t ReqP2pPresent = 0;
    uint8_t ReqWmmPresent = 0;
    uint8_t KeyHandshakeWord2 = 0;
    uint8_t LegacyRetrySeen = 0;  // a retried frame outside an aggregate was heard
    uint8_t BaSessionTids = 0;
    uint64_t AssocTime = 0;
    uint8_t TxWlanIndex = 0;
    uint16_t CapabilityInfo = 0;
    uint8_t MaxLegacyRateIndex = 0;
    uint8_t MaxLegacyRateIndexCopy = 0;
    uint8_t HtCapabilities[26] = {};
    uint8_t SpatialStreams = 0;
    uint32_t PeerState = 0;
    uint16_t PerPeerSlots[MAC_PER_PEER_SLOTS] = {};
    uint8_t PerPeerSlotBytes[MAC_PER_PEER_SLOTS] = {};

    // What the peer offers and what was negotiated with it. Flag bits are
    // the MAC_FLAG_* values below.
    uint32_t Flags = 0;
    uint8_t SupRate[12] = {};
    uint8_t SupRateLen = 0;
    uint16_t RateBitmap = 0;
    uint16_t BasicRateBitmap = 0;
    uint8_t UnlistedBasicRate = 0;
    uint8_t RateClass = 0;  // MAC_RATE_CLASS_* bits
    uint8_t CckRate[4] = {};
    uint8_t OfdmRate[8] = {};
    uint8_t HtMcs[24] = {};
    uint8_t MinMpduStartSpacing = 0;
    uint8_t MaxAmpduKB = 0;
    uint16_t ExtCapWord = 0;
    uint32_t TxBfWord = 0;
    uint8_t VhtPresent = 0;
    uint8_t VhtCapBody[12] = {};
    // HE: the AP's operation parameters, the negotiated MAC, PHY and map
    // bytes, the peer's maps (80, 160, 80+80 MHz, receive then transmit) and
    // its 6 GHz operation.
    uint8_t HeOperation[6] = {};
    uint8_t HeCaps[21] = {};
    uint16_t HePeerMaps[6] = {};
    uint8_t He6gPresent = 0;
    uint8_t He6gSecondaryOffset = 0;
    uint16_t He6gBandCap = 0;
    uint8_t He6gOpWidth = 0;
    uint8_t He6gSegment0 = 0;
    uint8_t He6gSegment1 = 0;
    uint8_t HeMaxNssIdx = 0;
    uint8_t HeMcsMap[2] = {};
    uint8_t HeBw = 0;
    // HT protection as the AP's operation element last set it.
    uint8_t RtsFlag = 0;
    uint8_t HtProtection = 0;
    uint8_t ProtectionSpare = 0;
    uint8_t Rifs = 0;
    // Block-ack agreements, reordering and receive checks of this peer.
    MacBaPeerState Ba;
    // The peer's device name as it announced it (station-record interop rule).
    uint8_t DeviceName[32] = {};
    uint8_t DeviceNameLen = 0;
    // What the join took over from the AP's beacon: PHY mode flags
    // (MAC_MODE_*), their copy, the first rate code and the AP's HT and VHT
    // operation with the VHT bandwidth byte.
    uint8_t ModeFlags = 0;
    uint8_t SupportedModes = 0;
    uint8_t InitialRateCode = 0;
    uint8_t HtOperation[22] = {};
    uint8_t VhtOperation[5] = {};
    uint8_t VhtBandwidth = 0;
    uint8_t VhtBandwidthNext = 0;
    // Link up and keys.
    uint8_t KeyInstalled = 0;  // the firmware reported the key done
    uint8_t BaWindow = 0;
    uint64_t LinkUpTime = 0;
    // Target wake time: the requester's state and the flows' parameters.
    MacTwtPeerState Twt;
};

inline constexpr uint8_t MAC_MODE_CCK = 0x01;
inline constexpr uint8_t MAC_MODE_OFDM_24G = 0x02;
inline constexpr uint8_t MAC_MODE_OFDM_5G = 0x08;
inline constexpr uint8_t MAC_MODE_HT = 0x10;
inline constexpr uint8_t MAC_MODE_VHT = 0x20;
inline constexpr uint8_t MAC_MODE_HE = 0x40;

inline constexpr uint32_t MAC_FLAG_WMM = 0x1;
inline constexpr uint32_t MAC_FLAG_DELAYED_BA = 0x8;
inline constexpr uint32_t MAC_FLAG_SGI20 = 0x10;
inline constexpr uint32_t MAC_FLAG_SGI40 = 0x20;
inline constexpr uint32_t MAC_FLAG_TX_STBC = 0x100;
inline constexpr uint32_t MAC_FLAG_RX_STBC = 0x200;
inline constexpr uint32_t MAC_FLAG_RD_RESPONDER = 0x1000;
inline constexpr uint32_t MAC_FLAG_HE = 0x8000;
inline constexpr uint8_t MAC_RATE_CLASS_CCK = 0x1;
inline constexpr uint8_t MAC_RATE_CLASS_OFDM = 0x2;
inline constexpr uint8_t MAC_RATE_CLASS_HT = 0x4;

// The adapter's pool of peers. Entry 0 is never handed out.
struct MacTablePool {
    MacTableEntry Entries[MAX_LEN_OF_MAC_TABLE];
    MacTableEntry* FreeHead = nullptr;
    MacTableEntry* FreeTail = nullptr;
    uint32_t FreeCount = 0;
    uint8_t FreeCounter = 0;
    PlatformTimer PeerTimers[MAX_LEN_OF_MAC_TABLE];
};

// ---------------------------------------------------------------- regions

inline constexpr uint32_t RX_REORDER_TIMER_COUNT = 64;
inline constexpr uint32_t TRI_EVENT_TABLE_SIZE = 32;

// 20/40 MHz coexistence triggers seen by the scan.
struct TriEventEntry {
    uint8_t Valid = 0;
    uint8_t Addr[6] = {};
    uint8_t Value = 0;
    uint16_t Kind = 0;
};
struct TriEventTable {
    uint8_t Count = 0;
    TriEventEntry Entries[TRI_EVENT_TABLE_SIZE];
    uint32_t ExtraWord = 0;
};

// The port's link-event bits that the receive classifier reads.
inline constexpr uint32_t LINK_EVENT_DISCONNECT_REQUESTED = 0x04;
inline constexpr uint32_t LINK_EVENT_LINK_DOWN_DONE = 0x10;
// Port flag bits.
inline constexpr uint32_t PORT_FLAG_CONNECTED = 0x1;
inline constexpr uint32_t PORT_FLAG_IBSS_JOINED = 0x2;
inline constexpr uint32_t PORT_FLAG_AP_ASSOC_ACCEPTED = 0x80;

struct MlmePortRegion {
    // Machines, each beside its action table.
    StateMachine AssocStateMachine;
    StateMachineFunc AssocFunc[4 * 11] = {};
    StateMachine AuthMachine;
    StateMachineFunc AuthFunc[3 * 3] = {};
    StateMachine AuthRspMachine;
    StateMachineFunc AuthRspFunc[2 * 3] = {};
    StateMachine SyncMachine;
    StateMachineFunc SyncFunc[5 * 11] = {};
    StateMachine ApAssocMachine;
    StateMachineFunc ApAssocFunc[1 * 6] = {};
    StateMachine ApDeauthMachine;
    StateMachineFunc ApDeauthFunc[1 * 2] = {};
    StateMachine ApAuthMachine;
    StateMachineFunc ApAuthFunc[1 * 3] = {};
    StateMachine ApSyncMachine;
    StateMachineFunc ApSyncFunc[1 * 3] = {};
    StateMachine P2pActionMachine;
    StateMachineFunc P2pActionFunc[1 * 12] = {};
    StateMachine SaQueryMachine;
    StateMachineFunc SaQueryFunc[2 * 4] = {};
    StateMachine TwtMachine;
    StateMachineFunc TwtFunc[1 * 10] = {};
    StateMachine SaeMachine;
    StateMachineFunc SaeFunc[5 * 6] = {};
    ActionFsm ActionMachine;
    MlmeCntlMachine CntlMachine;

    // State the receive classifier reads without a lock.
    std::atomic<uint32_t> PortFlags{0};
    std::atomic<uint32_t> LinkEventBits{0};
    std::atomic<uint8_t> SaeAuth{0};  // the connection uses SAE
    std::atomic<uint8_t> ExpectedActionDialogToken{0};
    std::atomic<uint16_t> OwnRsnCapabilities{0};  // as this station announces them
    std::atomic<uint16_t> ApRsnCapabilities{0};   // as the access point announced them

    // The port's peers, in list order.
    MacTableEntry* MacTabHead = nullptr;
    MacTableEntry* MacTabTail = nullptr;
    uint32_t MacTabCount = 0;
    uint32_t PeerCount = 0;
    uint8_t DefaultWlanIndex = 0;

    TriEventTable TriEvents;
    uint32_t ObssScanParmWord = 4500;

    // Per-port timers, in creation order.
    PlatformTimer AssocTimer;
    PlatformTimer ReassocTimer;
    PlatformTimer DisassocTimer;
    PlatformTimer ConnectionCompleteTimer;
    PlatformTimer ConnectionStartTimer;
    PlatformTimer ConnectionReqDelayTimer;
    PlatformTimer AuthTimer;
    PlatformTimer SaeTimer;
    PlatformTimer BeaconTimer;
    PlatformTimer SendBeaconTimer;
    PlatformTimer RxReorderAgeoutTimers[RX_REORDER_TIMER_COUNT];
    PlatformTimer PmfReqTimer;
    PlatformTimer PmfConfirmTimer;
    PlatformTimer ActionFrameTimer;
    PlatformTimer ChannelSwitchTimer;
    PlatformTimer P2pPublicActionFrameSendTaskTimer;
    PlatformTimer P2pListenStaSwitchTimer;
    PlatformTimer SwitchP2pListenTimer;
    PlatformTimer BtmActionFrameTimer;
    PlatformTimer MboAssocDelayTimer;
    PlatformTimer P2pEcsaChSwitchTimer;
    PlatformTimer P2pEcsaChSwitchTimeoutTimer;
    PlatformTimer P2pEcsaGcToTimer;
};

struct MlmeRegion {
    ThreadRecord MlmeThread;
    MlmeQueue Mlme;
    MlmeMemoryPool MlmeMemory;
    MacTablePool MacTab;
    NDIS_RW_LOCK_EX MacTabLock;
    std::atomic<uint32_t> RandomState{0};  // 0: not seeded yet
    std::atomic<uint8_t> PairwiseKeyInstalled{0};
    // Band and channel of the last received frame, kept by the receive path.
    std::atomic<uint8_t> RecvBand{0};
    std::atomic<uint8_t> RecvChannel{0};
    // A hardware switch change recorded while a task held the WDI task block
    // or a scan ran: the control thread applies it once the block is given
    // back or the scan ends (the firmware reports only changes, so nothing
    // else would ever bring it back).
    std::atomic<uint8_t> RadioSwitchDeferred{0};
    uint32_t ScanSequence = 0;

    // Adapter-wide timers, owned by port 0.
    PlatformTimer ScanRequestTimeoutTimer;
    PlatformTimer MlmePeriodicExecTimer;
    PlatformTimer MlmeFwCmdTimeOutRcvyCheckPeriodicTimer;
    PlatformTimer MlmeRadioPeriodicExecTimer;
    PlatformTimer MlmePowerConsumptionCtrlTimer;
    PlatformTimer MultiChannelSwitchTimer;
    PlatformTimer MultiChannelMcastConTimer;
    PlatformTimer P2pListenPhaseTimer;
    PlatformTimer KeepActivePwrTimer;
    std::atomic<uint8_t> FwCmdTimeOutCheckArmed{0};
};

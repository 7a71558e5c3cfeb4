// Block-ack agreements of a port: the recipient agreements whose frames the
// reordering puts back in order (each with a reorder queue of the adapter's
// 64), the originator records behind the ADDBA requests this port makes, and
// the firmware events that report agreements going up and down.
//
// Lock order: the port's reorder lock, then its block-ack table lock, then
// the adapter's reorder-slot lock.
#pragma once
#include <cstdint>
#include <span>

#include "driver/platform/ndiscommon/adapter.h"

inline NDIS_SPIN_LOCK* BaTableLock(PortContext* port) { return &port->BaLocks[0]; }
inline NDIS_SPIN_LOCK* BaReorderLock(PortContext* port) { return &port->BaLocks[1]; }

inline constexpr uint32_t BA_POLICY_KEEP_DECLINED = 1u << 16;
inline constexpr uint32_t BA_MODE_OFF = 2;
inline uint32_t BaMode(const PortContext* port) { return (port->BaPolicy >> 17) & 0x3; }

inline constexpr uint32_t MLME_MSG_ADDBA = 8;
inline constexpr uint32_t MLME_MSG_DELBA = 9;
inline constexpr uint32_t BA_ORI_RETRY_LIMIT = 25;

// The ADDBA and DELBA messages the action machine turns into frames.
#pragma pack(push, 1)
struct MlmeAddBaMsg {
    uint8_t WlanIndex;
    uint8_t PeerAddr[6];
    uint8_t Zero;
    uint16_t BufferSize;
    uint16_t Timeout;
    uint8_t Tid;
    uint8_t DialogToken;
};
struct MlmeDelBaMsg {
    uint8_t WlanIndex;
    uint8_t PeerAddr[6];
    uint8_t Tid;
    uint8_t Initiator;
    uint8_t Zero;
    uint16_t TxSeq;
};
#pragma pack(pop)
static_assert(sizeof(MlmeAddBaMsg) == 14);
static_assert(sizeof(MlmeDelBaMsg) == 12);

void BATableInsertEntry(AdapterContext* adapter, PortContext* port, uint8_t wlanIndex,
                        uint16_t timeout, uint16_t lastSeq, uint8_t tid, uint16_t bufferSize,
                        uint8_t originatorState, uint8_t recipient);
void BATableDeleteRECEntry(AdapterContext* adapter, PortContext* port, BaRecEntry* agreement);
// Every receive agreement of the port, as BATableDeleteRECEntry ends one:
// before the port's peers go, so that no reorder queue stays claimed with
// frames in it.
void BATableDeletePortRECEntries(AdapterContext* adapter, PortContext* port);
void BATableDeleteORIEntry(AdapterContext* adapter, PortContext* port, BaOriEntry* record);
void BATableTearRECEntry(AdapterContext* adapter, PortContext* port, uint8_t tid,
                         uint8_t wlanIndex, uint8_t allTids);
void BATableTearORIEntry(AdapterContext* adapter, PortContext* port, uint8_t tid,
                         uint8_t wlanIndex, uint8_t keepFree, uint8_t allTids);
void ORIBATimerTimeout(AdapterContext* adapter, PortContext* port);

// The agreement a peer names for a TID (slot 0, never valid, when none).
BaRecEntry* BaRecOf(PortContext* port, const MacTableEntry* peer, uint8_t tid);

// Firmware events: transmit agreement up (0x2E), receive agreement up
// (0x0A) and down (0x0B). The span starts at the legacy event header.
void ProcessTxAddBA(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessRxAddBA(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessRxAddBAExtended(AdapterContext* adapter, std::span<const uint8_t> event);
void ProcessRxDelBA(AdapterContext* adapter, std::span<const uint8_t> event);

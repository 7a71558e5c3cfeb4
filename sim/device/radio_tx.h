// The transmit side of the device's radio: for each descriptor of a data
// ring it decodes the transmit descriptor and the pointer block behind it
// (its own offsets, per register generation), gathers the frame from host
// memory through the pointer block's pieces, builds the over-the-air MPDU
// (sequence number per receiver and TID, QoS field kept, padding dropped),
// puts it on the air (again, marked as a retry, while a lossy link loses
// it, up to the retry limit), counts it for its station and reports the MSDU id done in the report version of
// the chip. Frames go out on the channel the device's radio is tuned to
// (a channel grant moves it), else on the channel given at construction.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <mutex>
#include <vector>

#include "sim/air/air.h"
#include "sim/device/device.h"

namespace sim {

// What the device read from one transmit descriptor.
struct DecodedTxd {
    uint32_t byteCount = 0;  // DW0 bits 0-15: frame length + 32
    uint32_t queue = 0;
    uint32_t wlanIndex = 0;
    uint32_t headerLength = 0;  // bytes
    bool headerPad = false;
    uint32_t tid = 0;
    bool data = false;
    bool noAck = false;
    bool isProtected = false;
    bool groupAddressed = false;
    bool fixedRate = false;     // DW2 bits 30-31 = 2 (or DW1 bit 31 on the newer)
    bool basicRate = false;     // DW3 bit 28
    bool echo = false;          // older: DW3 bit 29
    uint32_t rateCode = 0;      // DW6 bits 16-21
    uint32_t phyMode = 0;       // DW6 bits 22-25
    uint32_t packetId = 0;
    bool statusWanted = false;  // DW5 bit 9
    bool baSession = false;     // older DW7 bit 10, newer DW3 bit 5
};
// Decodes the 32 descriptor bytes for the generation.
DecodedTxd DecodeTxd(Generation generation, std::span<const uint8_t> txd);
// The rate a data frame of the descriptor goes at: the fixed or basic rate
// it names, else HT MCS 7.
AirRate TxRate(const DecodedTxd& txd);
// The airtime of the data frame a data ring's descriptor and pointer block
// describe (0: too short to say).
uint64_t DataFrameAirtimeUs(Generation generation, std::span<const uint8_t> bytes);

struct SentFrame {
    uint32_t ring = 0;
    DecodedTxd txd;
    uint16_t msduId = 0;
    uint32_t pieces = 0;  // body pieces the pointer block named
    std::vector<uint8_t> mpdu;
};

// Report version of the chip: 5 on the newer generation, 3 on the older.
uint32_t ChipReportVersion(const ChipModel& model);
// The hardware RX ring the chip's transmit-done reports arrive on.
uint32_t ReportRing(const ChipModel& model);
// One transmit-done report of the version for these MSDU ids.
std::vector<uint8_t> BuildMsduReport(uint32_t version, const std::vector<uint16_t>& ids);

class RadioTx {
public:
    // Reports go out at the end of each engine pass that sent frames.
    RadioTx(Device& device, Air& air, AirChannel channel);
    ~RadioTx();
    RadioTx(const RadioTx&) = delete;
    RadioTx& operator=(const RadioTx&) = delete;

    // One descriptor of a data ring, as the DMA engine hands it over.
    void OnDataFrame(const TxFrame& frame);
    // A management frame of the command ring: the descriptor and the frame
    // right behind it, no pointer block and no transmit-done report (the
    // ring's own DMA completion returns its buffer).
    void OnManagementFrame(const TxFrame& frame);

    void SetChannel(const AirChannel& channel);
    // Attempts per unicast data frame before the chip gives it up (a lost
    // attempt is retried, marked as a retry); 7 unless set.
    void SetRetryLimit(uint32_t attempts);
    uint32_t RetryLimit() const;
    void SetReportVersion(uint32_t version);
    // Held reports are kept (a stalled device) until released.
    void HoldReports(bool hold);
    // A report as soon as this many ids wait (0: only at the end of a pass).
    void SetReportBatch(uint32_t ids);
    void FlushReports();
    // Forgets the held reports, as a chip reset does.
    void DropHeldReports();

    std::vector<SentFrame> Sent() const;
    size_t SentCount() const;
    uint64_t ReportsSent() const;

private:
    AirChannel ChannelLocked() const;
    void FlushLocked(std::vector<std::vector<uint8_t>>* out);
    void Inject(std::vector<std::vector<uint8_t>>& reports);

    Device& device_;
    Air& air_;
    mutable std::mutex mutex_;
    AirChannel channel_;
    uint32_t version_;
    uint32_t batch_ = 0;
    uint32_t retryLimit_ = 7;
    bool hold_ = false;
    std::vector<uint16_t> pending_;
    std::vector<SentFrame> sent_;
    std::map<std::pair<uint64_t, uint32_t>, uint16_t> sequence_;  // (receiver, TID) -> next
    uint64_t reports_ = 0;
};

}  // namespace sim

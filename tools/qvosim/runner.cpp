/*
 * Plays a parsed scenario against the real driver code, with a simulated chip, a simulated air and
 * the operating system's side of the driver interface around it. Run builds the access points,
 * then plays each open-to-close stretch of steps once per chip named at the open. A step usually
 * notes the last indication seen, sends a task and calls RunUntil, which settles the driver, polls
 * and moves virtual time until a completion turns up. Poll is the common path back: it puts new
 * air frames and indications on the timeline and hands received data to the OS role, which answers
 * key handshakes and collects traffic. Step failures, checks and leaks gather in one RunResult,
 * and a failed step inside an open session skips the steps up to its close.
 */
#include "tools/qvosim/runner.h"

#include "tools/qvoctl/qvoctl.h"
#include "tools/qvosim/settle.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "driver/Common/mlme/mlme.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/platform/ndis6/ndis6common.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/wdi/wdicap.h"
#include "driver/platform/wdi/wdidatapath_rx.h"
#include "os/crypto/eapol_key.h"
#include "os/crypto/wpa.h"
#include "os/kernel/clock.h"
#include "os/kernel/dpc.h"
#include "os/kernel/files.h"
#include "os/kernel/pool.h"
#include "os/kernel/thread.h"
#include "os/kernel/timer.h"
#include "os/kernel/verifier.h"
#include "os/ndis/config.h"
#include "os/ndis/interrupt.h"
#include "os/wdi/cipher_keys.h"
#include "os/wdi/datapath_host.h"
#include "os/wdi/datapath_rx.h"
#include "os/wdi/host.h"
#include "os/wdi/oids.h"
#include "os/wdi/softap.h"
#include "os/wdi/supplicant.h"
#include "os/wdi/tlv.h"
#include "os/wdi/tlv_format.h"
#include "os/wdi/tlv_p2p.h"
#include "sim/air/access_point.h"
#include "sim/air/air.h"
#include "sim/air/ap_rsn.h"
#include "sim/air/mgmt_frames.h"
#include "sim/air/p2p_device.h"
#include "sim/air/p2p_peer_actions.h"
#include "sim/air/station.h"
#include "sim/device/chip_models.h"
#include "sim/device/radio_tx.h"
#include "sim/firmware/fw_tables.h"
#include "sim/firmware/slot.h"
#include "tests/support/os_ap_eapol_side.h"
#include "tests/support/os_eapol_side.h"
#include "tests/support/tshark_capture.h"

namespace qvosim {

namespace {

using namespace os::wdi;

// The OS's values in the connect request.
constexpr uint32_t kOsAuthOpen = 1;
constexpr uint32_t kOsAuthRsnaPsk = 7;
constexpr uint32_t kOsCipherNone = 0;
constexpr uint32_t kOsCipherCcmp = 4;
// The EtherType the runner's traffic carries (local experimental).
constexpr uint16_t kEtherTypeTraffic = 0x88B5;
// Stands for a host on the wired side: the final destination of upward frames and the source of
// downward ones. It must differ from the clients' addresses, since OwnerFrame keeps a frame for
// the OS only when its destination is not a client.
constexpr sim::Mac kHostBehindAp = {0x02, 0xCC, 0x00, 0x00, 0x00, 0x03};
// The group a GO negotiation names (the adapter as its owner); a scenario
// starts its owner with this SSID.
constexpr std::string_view kDirectGroupSsid = "DIRECT-qv-group";

// Bounds of the waits. Virtual time: what the driver may take; real time:
// a hang shows up as a failed step instead of a stuck runner.
constexpr int64_t kScanLimitMs = 20'000;
constexpr int64_t kConnectLimitMs = 20'000;
constexpr int64_t kDisconnectLimitMs = 5'000;
constexpr int64_t kHandshakeLimitMs = 5'000;
constexpr int64_t kPortLimitMs = 2'000;
// Counted in calls of IdleClock::Due, so it measures rounds of a spinning loop and not time.
constexpr uint32_t kIdleSpinsBeforeTick = 4096;

// Frames held for a channel a shared radio is away from move on only with
// the clock: when nothing has completed for a while of spinning, a
// millisecond is due to pass.
class IdleClock {
public:
    // Starts from the count at hand, so frames completed before the loop do not look like
    // progress.
    explicit IdleClock(size_t completed) : lastCompleted_(completed) {}
    // True on the 4096th call in a row that sees the same count, after which counting starts
    // again. A call that sees a new count resets the run, so the virtual clock stands still as
    // long as frames keep completing.
    bool Due(size_t completed) {
        if (completed != lastCompleted_) {
            lastCompleted_ = completed;
            idle_ = 0;
        } else if (++idle_ == kIdleSpinsBeforeTick) {
            idle_ = 0;
            return true;
        }
        return false;
    }

private:
    size_t lastCompleted_;
    uint32_t idle_ = 0;
};
// Virtual time allowed for frames to reach their receiver once they have been handed over; also
// the wait after each burst.
constexpr int64_t kDeliveryLimitMs = 2'000;
// Frames sent between two waits for the receiver to catch up, in the directions where simulated
// stations or access points are the senders.
constexpr uint32_t kDownBurst = 100;
// Measured on the machine's steady clock, not the virtual one, so it also ends loops in which
// virtual time does not move.
constexpr auto kRealLimit = std::chrono::seconds(120);

// Eight digits with leading zeros: 0x103 gives "0x00000103". Open relies on the fixed width when
// it cuts off the first six characters.
std::string Hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// Reads six bytes from m, so the caller must have checked that they are there.
std::string MacText(const uint8_t* m) {
    char b[24];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// Channel 36 in the 5 GHz band reads "5G/36".
std::string ChannelText(const sim::AirChannel& c) {
    const char* band = c.band == sim::AirBand::Band2G4  ? "2.4G"
                       : c.band == sim::AirBand::Band5G ? "5G"
                                                        : "6G";
    return std::string(band) + "/" + std::to_string(c.number);
}

// The switch covers the three bands; the return after it serves a value that is none of the
// enumerators.
sim::AirBand AirBandOf(Band band) {
    switch (band) {
        case Band::Band2G4:
            return sim::AirBand::Band2G4;
        case Band::Band5G:
            return sim::AirBand::Band5G;
        case Band::Band6G:
            return sim::AirBand::Band6G;
    }
    return sim::AirBand::Band2G4;
}

// Pairs a status code with the word used for it in scenarios and on the timeline.
struct IndicationName {
    NDIS_STATUS code;
    const char* name;
};
// The scenario's names first, in the order of kIndicationNames.
constexpr IndicationName kIndications[] = {
    {NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, "scan-complete"},
    {NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, "connect-complete"},
    {NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, "disassociation"},
    {NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, "disconnect-complete"},
    {NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE, "link-state"},
    {NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED, "roaming-needed"},
    {NDIS_STATUS_WDI_INDICATION_ASSOCIATION_RESULT, "association-result"},
    {NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED, "firmware-stalled"},
    {NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, "create-port-complete"},
    {NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST, "bss-entry"},
    {NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, "radio-status"},
    {NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE, "roam-complete"},
    {NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE, "start-ap-complete"},
    {NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE, "stop-ap-complete"},
    {NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, "ap-association-request"},
    {NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE,
     "ap-association-response-complete"},
    {NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE, "change-operation-mode-complete"},
    {NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE, "delete-port-complete"},
    {NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, "p2p-discovery-complete"},
    {NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED, "p2p-action-frame"},
    {NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE,
     "p2p-send-request-complete"},
    {NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
     "p2p-send-response-complete"},
};
// A scenario step keeps its indication as an index into kIndicationNames, and Expect uses that
// index on kIndications. The leading entries must therefore match one for one; entries after them
// have no scenario name and may stand in any order.
constexpr bool IndicationNamesAgree() {
    if (std::size(kIndicationNames) > std::size(kIndications)) return false;
    for (size_t i = 0; i < std::size(kIndicationNames); ++i) {
        if (std::string_view(kIndications[i].name) != kIndicationNames[i]) return false;
    }
    return true;
}
static_assert(IndicationNamesAgree(), "the scenario's indication names come first, in order");

// A code without a table entry is still shown, as its number, so nothing on the timeline is lost
// for want of a name.
std::string IndicationText(NDIS_STATUS code) {
    for (const auto& i : kIndications) {
        if (i.code == code) return i.name;
    }
    return "indication " + Hex32(static_cast<uint32_t>(code));
}

// The frame's payload of the traffic: its index, its direction and a
// pattern of both, `size` bytes in all.
std::vector<uint8_t> TrafficPayload(uint32_t index, bool up, uint32_t size) {
    // The size must be at least 5: four bytes of index and one of direction are written whatever
    // the size. Bytes from the sixth on hold the pattern, taken modulo 256: for index 2 going up,
    // byte 5 is 2*31 + 5*7 + 1 = 98, and going down it is 99.
    std::vector<uint8_t> p(size);
    for (uint32_t k = 0; k < size; ++k)
        p[k] = static_cast<uint8_t>(index * 31 + k * 7 + (up ? 1 : 2));
    // Copied in the machine's own byte order, which TrafficCheck::Count reads back the same way.
    std::memcpy(p.data(), &index, 4);
    p[4] = up ? 'U' : 'D';
    return p;
}

// Checks received payloads against a traffic step's: a payload counts as
// delivered when it is one of the step's frames, unchanged, the first time
// its index comes; anything else (changed, foreign or repeated) as other.
class TrafficCheck {
public:
    // One object serves one receiver in one direction. Receivers that each get the full set of
    // indexes need a check of their own, or the second copy of an index would count as a repeat.
    TrafficCheck(uint32_t count, bool up, uint32_t size) : count_(count), up_(up), size_(size) {}
    // Adds one to exactly one of the two counters, which belong to the caller and are not reset
    // here.
    void Count(const std::vector<uint8_t>& p, uint32_t& delivered, uint32_t& other) {
        // A payload too short to hold an index keeps 0 and then fails the comparison, because the
        // expected payload is longer.
        uint32_t index = 0;
        if (p.size() >= 4) std::memcpy(&index, p.data(), 4);
        // The index is marked as seen last, after the payload proved intact. A changed copy
        // therefore does not use up its index, and an unchanged one that comes later still counts
        // as delivered.
        if (index < count_ && p == TrafficPayload(index, up_, size_) && seen_.insert(index).second) {
            ++delivered;
        } else {
            ++other;
        }
    }

private:
    uint32_t count_;
    bool up_;
    uint32_t size_;
    // Indexes that already arrived intact.
    std::set<uint32_t> seen_;
};

// A data frame's payload after its header and LLC/SNAP header, and its
// EtherType; none when it is not one (or protected).
struct Msdu {
    // The payload is a view into the frame given to ReadMsdu and lasts only as long as those
    // bytes.
    uint16_t etherType = 0;
    std::span<const uint8_t> payload;
};
std::optional<Msdu> ReadMsdu(std::span<const uint8_t> frame) {
    // 24 bytes is the data header with three addresses, the shortest accepted here.
    if (frame.size() < 24) return std::nullopt;
    // Bits 2 and 3 of the first byte are the frame type, 2 being data. Bit 0x40 of the second byte
    // marks a protected body, whose LLC header is encrypted and cannot be read here.
    if (((frame[0] >> 2) & 3) != 2 || (frame[1] & 0x40) != 0) return std::nullopt;
    // The header grows with the flags: a QoS frame with three addresses has 26 bytes, one with
    // four addresses 32.
    size_t header = 24;
    if ((frame[0] & 0x80) != 0) header += 2;  // QoS
    if ((frame[1] & 3) == 3) header += 6;     // four addresses
    // Room for the whole 8-byte LLC/SNAP header is checked before it is read; an empty payload
    // behind it is allowed.
    if (frame.size() < header + 8) return std::nullopt;
    static constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
    if (std::memcmp(frame.data() + header, kSnap, 6) != 0) return std::nullopt;
    Msdu m;
    // The EtherType is sent high byte first: 0x88 then 0x8E gives 0x888E.
    m.etherType = static_cast<uint16_t>(frame[header + 6] << 8 | frame[header + 7]);
    m.payload = frame.subspan(header + 8);
    return m;
}

// Counts of one traffic step, shared by the different directions. Frames the owner's clients send
// also use the up counters; the owner counters are for frames towards its clients.
struct TrafficResult {
    bool ran = false;
    uint32_t upSent = 0, upDelivered = 0, upCorrupt = 0;
    uint32_t downSent = 0, downDelivered = 0, downCorrupt = 0;
    uint32_t ownerSent = 0, ownerDelivered = 0, ownerCorrupt = 0;  // to the owner's client
    // A direction that was not used has zero sent and zero delivered and so agrees with itself.
    // The ran flag keeps a scenario without traffic from passing on those zeros. One changed,
    // foreign or repeated frame is enough to fail.
    bool AllDelivered() const {
        return ran && upDelivered == upSent && downDelivered == downSent && upCorrupt == 0 &&
               downCorrupt == 0 && ownerDelivered == ownerSent && ownerCorrupt == 0;
    }
};

// One access point of the scenario on the air, with what receives the
// station's data for it when it has no link ciphers of its own.
struct World {
    // The scenario's own description is kept beside the simulated access point for its name,
    // passphrase and security. With WPA2 dataSide stays null and the received data is read from
    // the access point's Rsn() instead.
    ApSpec spec;
    std::unique_ptr<sim::AccessPoint> ap;
    std::unique_ptr<sim::ReceivingPeer> dataSide;  // open BSS only
};

class Runner {
  public:
    // Scenario, options and timeline are held by reference and must outlive the runner.
    Runner(const Scenario& scenario, const RunOptions& options, Timeline& timeline)
        : scenario_(scenario), options_(options), timeline_(timeline) {}
    RunResult Run();

  private:
    // ------------------------------------------------------------ timeline
    uint64_t NowUs() const {
        // The system clock counts units of 100 ns, so dividing by 10 gives microseconds: 500,000
        // units are 50,000 us, or 50 ms.
        return static_cast<uint64_t>(os::Clock::SystemTime() - os::Clock::kVirtualEpoch) / 10;
    }
    // Times before the start of the run are shown as 0, as the unsigned difference would otherwise
    // wrap to a huge value.
    uint64_t Since(uint64_t us) const { return us >= startUs_ ? us - startUs_ : 0; }
    void Emit(EventKind kind, const std::string& text) { EmitAt(NowUs(), kind, text); }
    // Folded data frames are written out first, so their line stands before the event that
    // followed them. A dash takes the place of the chip outside a session.
    void EmitAt(uint64_t us, EventKind kind, const std::string& text) {
        FlushData();
        timeline_.Add(Since(us), chip_.empty() ? "-" : chip_, kind, text);
    }
    void FlushData();
    void DescribeFrame(const sim::AirFrame& f);
    void Poll();

    // A step failed: reported, and the adapter's other steps are skipped.
    void StepFailed(const Step& step, const std::string& why);
    void Ctl(const Step& step);
    void Check(const Step& step, bool passed, const std::string& what);

    // ------------------------------------------------------------ driving
    AdapterContext* Adapter() const { return static_cast<AdapterContext*>(host_.AdapterContext()); }
    // Lets the driver and the simulated chip finish the work they have at the present virtual
    // time.
    void Settle();
    template <typename Pred>
    bool RunUntil(Pred done, int64_t limitMs, int64_t stepMs = 0);  // 0: the options' step
    void Observe() {
        // The observer gets a null adapter until the open has succeeded and again once the close
        // has begun to report.
        if (options_.onStep) options_.onStep(opened_ ? Adapter() : nullptr);
    }
    // Port 0 is the station port. A step that addresses another port overwrites PortId afterwards
    // and sets the same number in the OID options.
    static WdiMessageHeader Header(uint32_t transactionId) {
        WdiMessageHeader h{};
        h.PortId = 0;
        h.TransactionId = transactionId;
        return h;
    }
    std::optional<RecordedIndication> NewIndication(NDIS_STATUS code, uint64_t after) const;

    bool Open(const Step& step, uint16_t deviceId);
    void Close(const Step& step);
    void Show(const Step& step);
    bool Scan(const Step& step);
    bool Connect(const Step& step);
    bool Disconnect(const Step& step);
    bool Owner(const Step& step);
    bool Client(const Step& step);
    bool Leave(const Step& step);
    bool Stop(const Step& step);
    bool ClientsTraffic(const Step& step);
    bool Discover(const Step& step);
    bool Negotiate(const Step& step);
    bool Traffic(const Step& step);
    bool OwnerTraffic(const Step& step);
    // Also records where each target's received data stood and how many targets there are, which
    // CountOwnerDelivered needs later.
    std::vector<NET_BUFFER_LIST*> QueueOwnerFrames(const Step& step);
    void CountOwnerDelivered(const Step& step);
    size_t OwnerClientsReceived() const;
    bool TrafficVerdict(const Step& step);
    void Fault(const Step& step);
    void Expect(const Step& step);
    void OsService();
    void OwnerFrame(std::span<const uint8_t> frame, uint16_t etherType,
                    std::span<const uint8_t> payload);

    const Scenario& scenario_;
    const RunOptions& options_;
    Timeline& timeline_;
    RunResult result_;
    // Virtual time at which the run began, the zero point of the timeline.
    uint64_t startUs_ = 0;

    // Declared ahead of the access points, radio, clients and peers built on it. Members are
    // destroyed in reverse order, so the air is still there when those go.
    sim::Air air_;
    std::vector<World> world_;

    // The adapter's session.
    std::string chip_;
    WdiHost host_;
    std::unique_ptr<sim::SimSlot> slot_;
    std::unique_ptr<sim::RadioTx> radio_;
    std::unique_ptr<DataPathHost> tx_;
    std::unique_ptr<RxDataPathHost> rx_;
    // Set once OpenAdapter has succeeded. It decides whether Close must close the adapter and
    // whether a failed step skips the rest of the session.
    bool opened_ = false;
    // Set once the adapter is allocated, even if its open then fails, since it must be freed in
    // either case.
    bool allocated_ = false;
    // Ends the session's step loop; cleared by the next Open and by Close.
    bool skipping_ = false;
    // Taken with a post-increment for each task and never set back, so tasks of later sessions go
    // on with new numbers.
    uint32_t transaction_ = 0x100;
    // Sequence numbers at or below this one have been dealt with. Steps copy it before they send a
    // task and then accept only indications with a higher number.
    uint64_t lastIndication_ = 0;  // sequence of the last one on the timeline
    // Where this session's indications begin; an expected indication must be newer than this.
    uint64_t sessionFirstIndication_ = 0;
    // Number of captured frames already described, used as the position to read on from.
    size_t airSeen_ = 0;
    // The BSSIDs of the latest scan in this session.
    std::set<sim::Mac> bssList_;
    // Tells an empty list after a scan from no scan at all.
    bool scanned_ = false;
    // Status of the last connect completion, kept even when it is a failure so that an expect step
    // can judge it.
    std::optional<NDIS_STATUS> connectStatus_;
    // Index into world_, set only after a successful completion and, with WPA2, a finished
    // handshake. connectStatus_ can therefore say success while this is still empty.
    std::optional<size_t> connectedAp_;
    uint64_t connectSequence_ = 0;  // indication sequence of the last connect's completion
    TrafficResult traffic_;
    std::unique_ptr<Supplicant> supplicant_;
    std::unique_ptr<simtest::OsEapolSide> eapol_;  // the OS's side of the handshake
    // Filled by OsService; emptied at the start of a downward traffic run so that older payloads
    // do not count.
    std::vector<std::vector<uint8_t>> receivedTraffic_;  // traffic payloads the OS received
    // The group owner the OS started, and the client that joined it.
    uint8_t ownerChannel_ = 0;
    // The MAC address of the owner's port, which is the BSSID of its group.
    sim::Mac ownerBssid_{};
    struct OwnerClient {
        std::string name;
        std::unique_ptr<sim::Station> station;
        // Frames before this position in the station's received data belong to earlier steps.
        size_t seen = 0;  // its received data before the traffic
    };
    std::vector<OwnerClient> clients_;
    sim::Station* FirstClient() const {
        return clients_.empty() ? nullptr : clients_.front().station.get();
    }
    // The pointer leads into clients_ and is no longer valid once a client is added or removed.
    OwnerClient* FindClient(const std::string& name) {
        for (OwnerClient& c : clients_) {
            if (c.name == name) return &c;
        }
        return nullptr;
    }
    uint16_t ownerPort_ = 1;   // the port the OS created for its group owner
    uint16_t devicePort_ = 0;  // its Wi-Fi Direct device port (0: none yet)
    // Starts at 1 because 0 is the station port. A number is used up even when the creation of its
    // port fails.
    uint16_t nextPort_ = 1;    // the next port the OS creates
    // The world's Wi-Fi Direct devices: each listens for discovery and
    // answers group formation frames.
    struct PeerSide {
        // Two parts with the same address: one to be found by discovery, one to answer negotiation
        // frames. Both go when the peer joins the group as a client.
        std::unique_ptr<sim::P2pDevice> device;
        std::unique_ptr<sim::P2pPeerActions> actions;
    };
    std::vector<PeerSide> peers_;
    std::set<sim::Mac> devicesFound_;
    bool discovered_ = false;
    // A new token for each negotiation ties a response to its request. It is a byte and wraps
    // around to 0 after 255.
    uint8_t dialogToken_ = 0x40;
    bool EnsureDevicePort(const Step& step);
    bool CreateOsPort(const Step& step, uint16_t port, uint32_t opMode, const char* role);
    std::string ownerSsid_;
    std::string ownerPassphrase_;
    bool ownerWpa2_ = false;
    // The OS's authenticator for the owner's WPA2 clients.
    std::unique_ptr<simtest::OsApEapolSide> ownerEapol_;
    // Traffic the OS received on the owner's port: its source and payload.
    std::vector<std::pair<sim::Mac, std::vector<uint8_t>>> ownerReceived_;
    // Counted when the OS hands the frame to the driver, not when the second client gets it.
    uint32_t forwarded_ = 0;  // frames the OS forwarded from one client to another
    size_t ownerTargets_ = 0;  // the clients the owner's last traffic went to

    // Data frames on the air folded into one line.
    uint32_t dataUp_ = 0, dataDown_ = 0, dataProtected_ = 0;
    // Time of the first frame in the fold, under which the whole line is listed.
    uint64_t dataFirstUs_ = 0;
    // Counted even when beacons are not shown; reported with the capture file.
    uint64_t beaconsSeen_ = 0;
};

// -------------------------------------------------------------------- timeline

void Runner::FlushData() {
    // Writes one line for a run of data frames, for instance 12 from the station and 8 to it as
    // "data x20 (station to AP 12, AP to station 8, ...)". It adds to the timeline directly, as
    // EmitAt itself begins by calling this method.
    if (dataUp_ + dataDown_ == 0) return;
    char text[160];
    std::snprintf(text, sizeof text, "data x%u (station to AP %u, AP to station %u, protected %u)",
                  dataUp_ + dataDown_, dataUp_, dataDown_, dataProtected_);
    const uint64_t at = dataFirstUs_;
    // Back to zero, which makes DescribeFrame take the next data frame's time as the start of a
    // new fold.
    dataUp_ = dataDown_ = dataProtected_ = 0;
    timeline_.Add(Since(at), chip_.empty() ? "-" : chip_, EventKind::Air, text);
}

// Gives one captured frame its line on the timeline, except that ordinary data frames are only
// counted for FlushData and beacons are left out unless the scenario asks for them. Frames may be
// cut short, so each field is read only after a length check.
void Runner::DescribeFrame(const sim::AirFrame& f) {
    const auto& m = f.mpdu;
    if (m.size() < 10) {
        EmitAt(f.timeUs, EventKind::Air,
               ChannelText(f.channel) + " runt of " + std::to_string(m.size()) + " bytes");
        return;
    }
    // The first byte holds version, type and subtype from the low bits up: 0xC0 is type 0
    // (management), subtype 12 (deauthentication).
    const uint8_t type = (m[0] >> 2) & 3;
    const uint8_t subtype = m[0] >> 4;
    const bool isProtected = (m[1] & 0x40) != 0;
    // Shown as transmitter > receiver: the second address starts at byte 10, the first at byte 4.
    // Frames shorter than 16 bytes, such as acknowledgements, lack the second address and get no
    // route.
    const std::string route = m.size() >= 16 ? MacText(&m[10]) + " > " + MacText(&m[4]) : "";
    if (type == 2) {
        // An EAPOL frame is recognised only in the clear. One sent protected cannot be read here
        // and is folded in with the data.
        const auto msdu = ReadMsdu(m);
        if (msdu && msdu->etherType == os::crypto::kEtherTypeEapol) {
            EmitAt(f.timeUs, EventKind::Air, ChannelText(f.channel) + " EAPOL " + route);
            return;
        }
        // The next line chooses the counter by the to-DS bit, the lowest bit of the second byte,
        // which frames from a station to its access point carry.
        if (dataUp_ + dataDown_ == 0) dataFirstUs_ = f.timeUs;
        ((m[1] & 1) != 0 ? dataUp_ : dataDown_)++;
        dataProtected_ += isProtected;
        return;
    }
    if (type != 0) {
        EmitAt(f.timeUs, EventKind::Air, ChannelText(f.channel) + " control/other " + route);
        return;
    }
    // The count comes before the decision to hide, so the total at the end covers hidden beacons
    // too.
    if (subtype == sim::kSubtypeBeacon) {
        ++beaconsSeen_;
        if (!scenario_.beacons) return;
    }
    const auto view = sim::ReadMgmt(m);
    std::string text = ChannelText(f.channel) + " ";
    // Reads a little-endian field of the frame body, or gives -1 when the body is too short or the
    // frame did not parse, so a truncated status is shown as -1.
    auto u16 = [&](size_t at) -> int {
        if (!view || view->body.size() < at + 2) return -1;
        return view->body[at] | view->body[at + 1] << 8;
    };
    // The offset skips the fixed fields before the elements: none in a probe request, 12 bytes in
    // a beacon or probe response (timestamp 8, interval 2, capabilities 2). Element 0 is the SSID.
    auto ssid = [&](size_t elementsAt) {
        if (!view || view->body.size() < elementsAt) return std::string();
        const auto e = sim::FindElement(view->body.subspan(elementsAt), 0);
        if (!e) return std::string(" ssid \"\"");
        return " ssid \"" + std::string(e->begin(), e->end()) + "\"";
    };
    switch (subtype) {
        case 0:
            text += "assoc-req " + route;
            break;
        case 1:
            // The body starts with the capabilities, then status at 2 and association ID at 4. The
            // two top bits of the ID are set on the air, so 0xC001 is masked to 1.
            text += "assoc-resp " + route + " status " + std::to_string(u16(2)) + " aid " +
                    std::to_string(u16(4) & 0x3FFF);
            break;
        case 2:
            text += "reassoc-req " + route;
            break;
        case 3:
            text += "reassoc-resp " + route + " status " + std::to_string(u16(2));
            break;
        case 4:
            text += "probe-req " + route + ssid(0);
            break;
        case 5:
            text += "probe-resp " + route + ssid(12);
            break;
        case 8:
            text += "beacon " + route + ssid(12);
            break;
        case 10:
            text += "disassoc " + route + " reason " + std::to_string(u16(0));
            break;
        case 11:
            // Algorithm, sequence number and status follow each other as three 16-bit fields.
            text += "auth " + route + " alg " + std::to_string(u16(0)) + " seq " +
                    std::to_string(u16(2)) + " status " + std::to_string(u16(4));
            break;
        case 12:
            text += "deauth " + route + " reason " + std::to_string(u16(0));
            break;
        case 13:
            text += "action " + route;
            break;
        default:
            text += "mgmt subtype " + std::to_string(subtype) + " " + route;
            break;
    }
    if (isProtected) text += " (protected)";
    EmitAt(f.timeUs, EventKind::Air, text);
}

// Carries what happened since the last call to the timeline and to the OS role. Frames come first,
// then indications, so the air traffic that led to a completion is listed ahead of it. The
// received data is served last and may add lines of its own.
void Runner::Poll() {
    for (const sim::AirFrame& f : air_.CapturedSince(airSeen_)) {
        ++airSeen_;
        DescribeFrame(f);
    }
    for (const RecordedIndication& i : host_.Indications()) {
        if (i.Sequence <= lastIndication_) continue;
        // Moved on before the BSS entries are filtered out, so that these count as seen as well
        // and are not looked at again.
        lastIndication_ = i.Sequence;
        if (i.Code == NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST)
            continue;  // listed by the scan step
        Emit(EventKind::Indication, IndicationText(i.Code) + " status " + Hex32(i.Header.Status) +
                                        " transaction " + Hex32(i.Header.TransactionId));
    }
    // The receive side exists only from the data path's setup in Open until Close, and access
    // points may be on the air outside that span.
    if (rx_ != nullptr) OsService();
}

// A private request through the control device, as qvoctl sends it; the
// clock runs while it waits for a firmware answer or its idle cancel.
void Runner::Ctl(const Step& step) {
    // Joined with single spaces, only for the report; the words themselves go to the control tool
    // separately.
    std::string words;
    for (const std::string& w : step.words) words += (words.empty() ? "" : " ") + w;
    NTSTATUS status = STATUS_SUCCESS;
    const std::string answer = qvoctl::Run(
        step.words, os::CallerToken::Administrator(),
        [this] {
            // The same round as in RunUntil: without it the driver would make no progress and
            // virtual time would stand still while the request waits.
            Settle();
            Poll();
            Observe();
            os::Clock::AdvanceMs(options_.clockStepMs > 0 ? options_.clockStepMs : 5);
        },
        &status);
    // Recorded before any judgement, so the caller of the run sees the last status even when the
    // step has no expectation.
    result_.ctlRan = true;
    result_.lastCtlStatus = status;
    Emit(EventKind::Step, "ctl " + words + ": " + answer + " (line " + std::to_string(step.line) +
                              ")");
    // An answer with this prefix means the request never reached the driver, so the step fails
    // whatever status the scenario expected.
    if (answer.starts_with("open: ")) {
        StepFailed(step, "the private device did not open");
        return;
    }
    // Without an expectation the answer is only reported, and a failing status does not fail the
    // step.
    if (step.ctlExpects) {
        // The scenario either names one exact status or accepts whatever is not a success. A
        // mismatch is a failed check, after which the session goes on.
        const bool passed = step.ctlAnyFailure ? status != STATUS_SUCCESS : status == step.ctlStatus;
        Check(step, passed,
              "ctl status " +
                  (step.ctlAnyFailure ? std::string("failure")
                                      : qvoctl::StatusWord(step.ctlStatus)) +
                  " (got " + qvoctl::StatusWord(status) + ")");
    }
}

// Records a step that could not be carried out. Only the first failure is kept as the summary. In
// an open session skipping_ makes Run leave its step loop; before the open has succeeded it is
// Open's return value that stops the session.
void Runner::StepFailed(const Step& step, const std::string& why) {
    ++result_.stepsFailed;
    const std::string text = "line " + std::to_string(step.line) + ": " + why;
    if (result_.firstFailure.empty())
        result_.firstFailure = (chip_.empty() ? "" : chip_ + ": ") + text;
    Emit(EventKind::Failure, text);
    if (opened_) {
        skipping_ = true;
        Emit(EventKind::Info, "the adapter's steps up to its close are skipped");
    }
}

// A failed expectation is counted apart from failed steps and does not skip anything, so one
// session can report several of them.
void Runner::Check(const Step& step, bool passed, const std::string& what) {
    const std::string text = std::string(passed ? "pass" : "FAIL") + " expect " + what + " (line " +
                             std::to_string(step.line) + ")";
    if (passed) {
        ++result_.checksPassed;
    } else {
        ++result_.checksFailed;
        if (result_.firstFailure.empty())
            result_.firstFailure = (chip_.empty() ? "" : chip_ + ": ") + text;
    }
    Emit(EventKind::Check, text);
}

// -------------------------------------------------------------------- driving

void Runner::Settle() {
    // Without a slot there is no chip or driver to settle, which lets waits between sessions use
    // RunUntil too.
    if (slot_ == nullptr) return;
    SettleDriver(slot_->Dev(), opened_ ? Adapter() : nullptr);
}

// Repeats settle, poll, observe and test, then moves virtual time by one step, until the predicate
// holds or a bound is reached. The predicate runs many times and may store what it found. One that
// always says false makes a plain wait: a limit of 20 with steps of 5 is four advances. The
// machine's clock is a second bound, for work that takes real time.
template <typename Pred>
bool Runner::RunUntil(Pred done, int64_t limitMs, int64_t stepMs) {
    const auto end = std::chrono::steady_clock::now() + kRealLimit;
    // The step falls back to the options' value and then to 5 ms. It must end up positive, or the
    // loop's time would not move.
    if (stepMs <= 0) stepMs = options_.clockStepMs > 0 ? options_.clockStepMs : 5;
    for (int64_t t = 0; t < limitMs && std::chrono::steady_clock::now() < end; t += stepMs) {
        Settle();
        Poll();
        Observe();
        if (done()) return true;
        os::Clock::AdvanceMs(stepMs);
    }
    // One more round after the last advance, so that something due exactly at the limit still
    // counts.
    Settle();
    Poll();
    Observe();
    return done();
}

// Gives the earliest indication of this code with a sequence number above `after`. Callers take
// that mark before they send the task, because the completion can come in before the send returns.
// The recorded list is searched from its start, so Poll having passed an entry already makes no
// difference.
std::optional<RecordedIndication> Runner::NewIndication(NDIS_STATUS code, uint64_t after) const {
    for (const RecordedIndication& i : host_.Indications()) {
        if (i.Code == code && i.Sequence > after) return i;
    }
    return std::nullopt;
}

// Brings up a session in a fixed order: air, chip slot, adapter allocation, adapter open, radio,
// data path, station port. A failure returns false at once, and Run then calls Close, which undoes
// as much as opened_ and allocated_ say was reached.
bool Runner::Open(const Step& step, uint16_t deviceId) {
    // The id must be one the chip table knows, as the model's name is read straight away.
    const sim::ChipModel* model = sim::FindChipModel(deviceId);
    // "Osprey (variant)" is "osprey-v" on the timeline.
    const std::string name = model->name;
    chip_ = name.substr(0, name.find(' ')) + (name.find('(') != std::string::npos ? "-v" : "");
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : chip_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ++result_.sessions;
    // State of the previous session is dropped here, so expect steps cannot pass on results from
    // another chip.
    skipping_ = false;
    scanned_ = false;
    bssList_.clear();
    connectStatus_.reset();
    connectedAp_.reset();
    traffic_ = {};
    // The EAPOL side goes before the supplicant it was built with.
    eapol_.reset();
    supplicant_.reset();
    // Cuts "0x00001234" down to "1234", the four digits of the device id.
    Emit(EventKind::Step, std::string("open ") + model->name + " " + Hex32(deviceId).substr(6) +
                              " (line " + std::to_string(step.line) + ")");
    // Close stops the access points, so each session has to start them again.
    for (World& w : world_) {
        if (w.ap != nullptr) w.ap->Start();
    }
    // A new adapter has no ports yet, so numbering starts afresh behind station port 0.
    ownerPort_ = 1;
    devicePort_ = 0;
    nextPort_ = 1;
    devicesFound_.clear();
    discovered_ = false;
    // Peers are built anew for each session because Close clears them, and because a peer that
    // joined a group gave up its listening side. Their channel is always taken as a 2.4 GHz one.
    for (const PeerSpec& spec : scenario_.peers) {
        PeerSide side;
        sim::P2pDeviceDescription d;
        d.deviceAddress = spec.address;
        d.name = spec.deviceName;
        d.channel = sim::MakeChannel(sim::AirBand::Band2G4, spec.channel);
        side.device = std::make_unique<sim::P2pDevice>(air_, d, sim::P2pDevice::Role::Listen);
        side.device->Start();
        sim::P2pPeerConfig c;
        c.address = spec.address;
        c.channel = d.channel;
        c.intent = spec.intent;
        c.operatingChannel = spec.channel;
        c.name = spec.deviceName;
        side.actions = std::make_unique<sim::P2pPeerActions>(air_, c);
        side.actions->Start();
        peers_.push_back(std::move(side));
    }
    sim::fw::FirmwareConfig config;
    // Shrinks the firmware images to 16 KiB of RAM contents.
    if (options_.smallImages) config.images.ramBytes = 16 * 1024;
    // The chip has to exist and have its images in place before the adapter is opened on it.
    slot_ = std::make_unique<sim::SimSlot>(deviceId, config);
    if (!slot_->ImagesWritten()) {
        StepFailed(step, "the firmware images could not be written");
        return false;
    }
    if (host_.AllocateAdapter() != STATUS_SUCCESS) {
        StepFailed(step, "adapter allocation failed");
        return false;
    }
    allocated_ = true;
    // Ties the simulated chip to the adapter's handle, which exists only after the allocation and
    // is needed before the open.
    slot_->Bind(host_.MiniportAdapterHandle());
    // No last connection on record: the store outlives an earlier session.
    os::AdapterConfig(host_.MiniportAdapterHandle()).Set(u"LastChannel", os::ConfigValue::Int(0));
    // Taken before the open, so that indications raised while opening count as this session's.
    sessionFirstIndication_ = lastIndication_;
    const NTSTATUS status = host_.OpenAdapter();
    AdapterContext* adapter = Adapter();
    char text[200];
    // Written before the status is judged, so that a failed open also shows how far firmware and
    // chip got. The stream byte holds two counts of four bits, the low one printed first: 0x21
    // reads "1x2".
    std::snprintf(text, sizeof text,
                  "open %s: firmware %s, chip %04x rev %02x, 6 GHz %u, streams %ux%u, MAC %s",
                  Hex32(static_cast<uint32_t>(status)).c_str(),
                  slot_->Fw().State() == sim::fw::FwState::Running ? "running" : "not running",
                  adapter->HwVersion, adapter->ChipRevision, adapter->FwCap6Ghz,
                  adapter->StreamConfig & 0xF, (adapter->StreamConfig >> 4) & 0xF,
                  MacText(adapter->PermanentAddress).c_str());
    Emit(EventKind::Info, text);
    if (status != STATUS_SUCCESS) {
        StepFailed(step, "the open failed with " + Hex32(static_cast<uint32_t>(status)));
        return false;
    }
    // From here on a failed step sets skipping_, and Close goes through the full shutdown.
    opened_ = true;
    slot_->Fw().AttachAir(&air_);
    // The radio starts on the first access point's channel, or on 2.4 GHz channel 1 in a scenario
    // without any.
    const sim::AirChannel first =
        world_.empty() ? sim::MakeChannel(sim::AirBand::Band2G4, 1) : world_[0].ap->Bss().channel;
    radio_ = std::make_unique<sim::RadioTx>(slot_->Dev(), air_, first);
    // Both sinks reach through this object to radio_, so Close takes them out of the firmware
    // before the radio is destroyed.
    slot_->Fw().SetManagementSink([this](sim::TxFrame&& f) { radio_->OnManagementFrame(f); });
    slot_->Fw().SetDataSink([this](sim::TxFrame&& f) { radio_->OnDataFrame(f); });

    // The OS's data path, both halves.
    tx_ = std::make_unique<DataPathHost>(host_);
    const NDIS_STATUS dp = tx_->Initialize();
    rx_ = std::make_unique<RxDataPathHost>();
    WdiRxHandlers handlers;
    // The handlers are filled in by this call and may be used only when it succeeded. A failure
    // here is reported on the data path line and does not fail the open.
    const NTSTATUS rxs = WdiRxDataPathSetup(adapter, &rx_->Api(), &handlers);
    if (rxs == STATUS_SUCCESS) {
        rx_->Attach(adapter, handlers);
        // Received frames go back to the driver without the runner having to return each of them.
        rx_->SetAutoReturn(true);
        N6Restart(adapter);
        rx_->Restart(0);
    }
    Emit(EventKind::Info, "data path: transmit " + Hex32(static_cast<uint32_t>(dp)) + ", receive " +
                              Hex32(static_cast<uint32_t>(rxs)));

    // The OS's station port.
    WdiCreatePortParameters create{};
    // A mask of 1 asks for station mode, just as 8 stands for the device and 32 for the group
    // owner in the later steps.
    create.OpModeMask = 1;
    const uint32_t id = transaction_++;
    Emit(EventKind::Task, "create-port (transaction " + Hex32(id) + ")");
    // Marked before the send, since the completion may already be recorded when SendMessage or the
    // work item flush returns.
    const uint64_t before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_CREATE_PORT, Header(id), kWdiMsgTaskCreatePort, &create);
    os::FlushWorkItems();
    if (!RunUntil(
            [&] {
                return NewIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, before)
                    .has_value();
            },
            kPortLimitMs)) {
        StepFailed(step,
                   "no create-port completion within " + std::to_string(kPortLimitMs) + " ms");
        return false;
    }
    return true;
}

// Ends a session at any stage that Open reached, and checks that nothing is left behind. The order
// matters: traffic sources leave, the OS returns its frames, the adapter is closed and freed, and
// only then does the chip go. Run calls it after a failed open too.
void Runner::Close(const Step& step) {
    // The open failed before there was an adapter, so the slot is all there is to take down.
    if (!allocated_) {
        slot_.reset();
        chip_.clear();
        return;
    }
    Emit(EventKind::Step, "close (line " + std::to_string(step.line) + ")");
    // Clients and peers leave the air first, so they send nothing more into an adapter that is
    // going away.
    clients_.clear();
    peers_.clear();
    ownerChannel_ = 0;
    ownerEapol_.reset();  // it sends through tx_
    ownerReceived_.clear();
    if (opened_) {
        Settle();
        Poll();
        // Received frames the OS still holds belong to the driver and must be back before it
        // closes.
        if (rx_ != nullptr) rx_->ReturnAll();
        // Without its sinks the firmware can no longer call into radio_, which is destroyed
        // further down.
        slot_->Fw().SetManagementSink(nullptr);
        slot_->Fw().SetDataSink(nullptr);
        // The transmit side ends while the adapter is still open.
        if (tx_ != nullptr) tx_->Deinitialize();
        const NTSTATUS closed = host_.CloseAdapter();
        // Cleared before the next Poll and before a failure is reported, so the adapter is no
        // longer passed out and StepFailed does not begin to skip steps.
        opened_ = false;
        // Indications raised by the close itself still belong to this session and get their place
        // on the timeline.
        Poll();
        Emit(EventKind::Info,
             "close " + Hex32(static_cast<uint32_t>(closed)) + ", firmware " +
                 (slot_->Fw().State() == sim::fw::FwState::Running ? "running" : "stopped"));
        if (closed != STATUS_SUCCESS) {
            result_.leaked = true;
            StepFailed(step, "the close failed with " + Hex32(static_cast<uint32_t>(closed)));
        }
    }
    eapol_.reset();  // it sends through tx_
    tx_.reset();
    rx_.reset();
    // The access points' beacon timers are the world's, not the driver's:
    // stopped while the adapter's end is checked.
    for (World& w : world_) w.ap->Stop();
    bool clean;
    // Messages are collected only while the adapter is being freed and are copied out of the
    // capture before it ends.
    std::vector<std::string> verifier;
    {
        os::VerifierCapture capture;
        clean = host_.FreeAdapter();
        verifier = capture.Messages();
    }
    allocated_ = false;
    // The firmware's scan engine leaves the air as the slot goes.
    air_.Detach(&slot_->Dev());
    radio_.reset();
    // The findings live in the slot and have to be read before it is destroyed.
    const std::string findings = slot_->Findings();
    slot_.reset();
    for (const std::string& v : verifier) Emit(EventKind::Failure, "left at the free: " + v);
    // One failure line for each line of the text. The last one needs no newline: "a\nb" gives "a"
    // and "b", and a newline at the very end adds no empty entry.
    size_t start = 0;
    while (start < findings.size()) {
        const size_t end = findings.find('\n', start);
        Emit(EventKind::Failure, "the chip found: " + findings.substr(start, end - start));
        start = end == std::string::npos ? findings.size() : end + 1;
    }
    char text[160];
    // These three counts are printed for the reader only; the verdict rests on the result of the
    // free and on the chip's findings.
    std::snprintf(text, sizeof text, "freed: pool blocks %zu, timers armed %zu, driver threads %zu",
                  os::PoolOutstandingBlocks(), os::ArmedTimerCount(), os::LiveSystemThreadCount());
    Emit(EventKind::Info, text);
    // Counted here directly and not through StepFailed. firstFailure takes the chip's name, which
    // is why chip_ is cleared only at the very end.
    if (!clean || !findings.empty()) {
        result_.leaked = true;
        ++result_.stepsFailed;
        const std::string why =
            "line " + std::to_string(step.line) + ": something was left at the close (see above)";
        if (result_.firstFailure.empty()) result_.firstFailure = chip_ + ": " + why;
        Emit(EventKind::Failure, why);
    } else {
        Emit(EventKind::Check, "pass nothing leaked at the close");
    }
    chip_.clear();
    skipping_ = false;
}

// Prints either the driver's channel list or the capabilities as the OS reads them through its own
// query. It has no verdict, so a failed query is an Info line and not a failed step.
void Runner::Show(const Step& step) {
    AdapterContext* adapter = Adapter();
    if (step.show == ShowWhat::Channels) {
        Emit(EventKind::Info, "channel list: " + WdiFormatChannelList(adapter));
        return;
    }
    WdiAdapterCapabilities caps{};
    const NDIS_STATUS queried = QueryAdapterCapabilities(host_, &caps);
    Emit(EventKind::Info, "capabilities the OS saw: " + Hex32(static_cast<uint32_t>(queried)));
    if (queried != NDIS_STATUS_SUCCESS) return;
    const std::string text = FormatAdapterCapabilities(caps);
    // The formatted text is put on the timeline line by line, each with a two-space indent.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        Emit(EventKind::Info, "  " + text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // Releases what the parsed record holds, after its last use and only on the path where the
    // query succeeded.
    TlvCleanup(kWdiMsgGetAdapterCapabilities, &caps);
    if (factCalEnabled(adapter)) {
        Emit(EventKind::Info, "factory calibration: " +
                                  std::to_string(adapter->ChipInfo.CalIdCount) + " groups held");
    }
}

// Runs the scan task to its completion and then asks for the BSS list in a separate query, as the
// entries arrive as indications of their own. The result is bssList_, which the bss and no-bss
// expectations read.
bool Runner::Scan(const Step& step) {
    WdiScanParameters p{};
    // The broadcast address asks for networks of any BSSID.
    std::memset(p.Bssid, 0xFF, 6);
    p.ScanMode = {1, 1};
    p.DwellTime = {20, 110, 0};
    const uint32_t id = transaction_++;
    Emit(EventKind::Step, "scan (line " + std::to_string(step.line) + ")");
    Emit(EventKind::Task, "scan (transaction " + Hex32(id) + ")");
    const uint64_t before = lastIndication_;
    const OidResult sent = host_.SendMessage(OID_WDI_TASK_SCAN, Header(id), kWdiMsgTaskScan, &p);
    os::FlushWorkItems();
    // Pending is as good as success here: the outcome comes with the completion indication.
    if (sent.Status != STATUS_SUCCESS && sent.Status != STATUS_PENDING) {
        StepFailed(step,
                   "the scan task was refused with " + Hex32(static_cast<uint32_t>(sent.Status)));
        return false;
    }
    // Filled by the predicate itself.
    std::optional<RecordedIndication> done;
    if (!RunUntil(
            [&] {
                return (done = NewIndication(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, before))
                    .has_value();
            },
            kScanLimitMs)) {
        StepFailed(step, "no scan completion within " + std::to_string(kScanLimitMs) + " ms");
        return false;
    }
    // The BSS list the OS reads after a scan.
    OidOptions query;
    query.OutputLength = 64;
    // Marks the entries that answer this query; those indicated while the scan was running stay
    // below it.
    const uint64_t listFrom = lastIndication_;
    const OidResult list =
        host_.SendOid(OID_WDI_GET_BSS_ENTRY_LIST, Header(transaction_++), {}, query);
    bssList_.clear();
    std::string names;
    for (const RecordedIndication& ind : host_.Indications()) {
        if (ind.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST || ind.Sequence <= listFrom)
            continue;
        // The entries are handled in this loop, so the mark is moved past them for Poll.
        lastIndication_ = std::max(lastIndication_, ind.Sequence);
        WdiBssEntry r{};
        TlvContext ctx{};
        // An entry that does not parse is put on the timeline and left out of the list; it does
        // not fail the step.
        if (TlvParse(kWdiMsgBssEntry, ind.Payload, &ctx, &r, sizeof r) != STATUS_SUCCESS) {
            Emit(EventKind::Failure, "a BSS entry the OS could not read");
            continue;
        }
        sim::Mac bssid;
        // Copied out before TlvCleanup releases the record.
        std::memcpy(bssid.data(), r.Bssid, 6);
        TlvCleanup(kWdiMsgBssEntry, &r);
        // A set, so a BSSID that is listed twice counts as one entry.
        bssList_.insert(bssid);
        std::string name = MacText(bssid.data());
        // An access point of the scenario is shown by its name, others by their address.
        for (const World& w : world_) {
            if (w.ap->Bss().bssid == bssid) name = w.spec.name;
        }
        names += " " + name;
    }
    // Set only once the list was read, so "no-bss" cannot pass merely because no scan has run.
    scanned_ = true;
    Emit(EventKind::Info, "BSS list " + Hex32(static_cast<uint32_t>(list.Status)) + ": " +
                              std::to_string(bssList_.size()) + " entries:" + names);
    return true;
}

// Sends the connect task, waits for its completion and, for WPA2, runs the 4-way handshake on top.
// A completion with a failure status does not fail the step: it is kept in connectStatus_ for an
// expect step to judge. The step fails when the task is refused, when no completion comes, or when
// a successful connection ends up without keys.
bool Runner::Connect(const Step& step) {
    const World& w = world_[step.ap];
    const bool wpa2 = w.spec.security == ApSecurity::Wpa2;
    Emit(EventKind::Step, "connect " + w.spec.name + " (line " + std::to_string(step.line) + ")");
    WdiConnectParameters record{};
    // The record below only points at these locals, so they must live until SendMessage has
    // returned.
    std::string ssid = w.spec.ssid;
    uint32_t auth = wpa2 ? kOsAuthRsnaPsk : kOsAuthOpen;
    uint32_t cipher = wpa2 ? kOsCipherCcmp : kOsCipherNone;
    uint32_t multicast = cipher;
    record.Ssid = {static_cast<uint32_t>(ssid.size()), ssid.data()};
    record.AuthAlgorithms = {1, &auth};
    record.UnicastCiphers = {1, &cipher};
    record.MulticastCiphers = {1, &multicast};
    AdapterContext* adapter = Adapter();
    PortContext* port = adapter->Ports[0];
    // A new connection must not use keys or state of the last one. The EAPOL side was built with
    // the supplicant and goes first.
    eapol_.reset();
    supplicant_.reset();
    if (wpa2) {
        // The OS's supplicant for this connection, with the PMK of the
        // passphrase it was given for the SSID.
        SupplicantConfig c;
        c.akm = os::crypto::Akm::Psk;
        c.pairwise = os::crypto::Cipher::Ccmp128;
        // The PMK depends on the SSID as well as on the passphrase, so the same passphrase gives a
        // different key for another network.
        auto pmk = os::crypto::PassphraseToPmk(w.spec.passphrase,
                                               std::vector<uint8_t>(ssid.begin(), ssid.end()));
        if (!pmk) {
            StepFailed(step, "no PMK from the passphrase");
            return false;
        }
        c.pmk = std::move(*pmk);
        // The supplicant needs both addresses, its own and the access point's, as the session keys
        // are derived from the pair.
        std::memcpy(c.own.data(), port->MacAddress, 6);
        c.bssid = w.ap->Bss().bssid;
        supplicant_ = std::make_unique<Supplicant>(std::move(c));
        sim::Mac own;
        std::memcpy(own.data(), port->MacAddress, 6);
        // In place before the connect is sent: OsService drops EAPOL frames as long as there is
        // nobody to take them.
        eapol_ = std::make_unique<simtest::OsEapolSide>(host_, *tx_, *supplicant_, own,
                                                        w.ap->Bss().bssid);
    }
    const uint32_t id = transaction_++;
    Emit(EventKind::Task, "connect ssid \"" + ssid + "\" auth " + std::to_string(auth) +
                              " cipher " + std::to_string(cipher) + " (transaction " + Hex32(id) +
                              ")");
    const uint64_t before = lastIndication_;
    // The report at the end looks only at frames sent after this point.
    const size_t airFrom = airSeen_;
    const OidResult sent =
        host_.SendMessage(OID_WDI_TASK_CONNECT, Header(id), kWdiMsgTaskConnect, &record);
    os::FlushWorkItems();
    if (sent.Status != STATUS_SUCCESS && sent.Status != STATUS_PENDING) {
        StepFailed(
            step, "the connect task was refused with " + Hex32(static_cast<uint32_t>(sent.Status)));
        return false;
    }
    std::optional<RecordedIndication> done;
    const bool completed = RunUntil(
        [&] {
            return (done = NewIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, before))
                .has_value();
        },
        kConnectLimitMs);
    // A protected link is up once the AP's 4-way handshake has run with the
    // OS's supplicant and the OS installed the keys; the AP starts it once
    // the station is associated.
    const bool succeeded = completed && done->Header.Status == STATUS_SUCCESS;
    // Starts out true where no handshake is due, on an open network or after a failed connect.
    // Otherwise a refused connection would be reported as one without keys.
    bool handshakeDone = !wpa2 || !succeeded;
    if (wpa2 && succeeded) {
        sim::Mac own;
        std::memcpy(own.data(), port->MacAddress, 6);
        Emit(EventKind::Info, "the AP starts the 4-way handshake");
        // The simulated access point does not begin by itself here; it is told to once the driver
        // has reported success.
        w.ap->Rsn()->StartHandshake(own);
        handshakeDone = RunUntil(
            [&] {
                // Three parties have to be finished: the supplicant has derived the pairwise key,
                // the OS has installed at least two keys, as one pairwise and one group key make
                // up the link, and the access point has closed its side.
                return supplicant_->PairwiseDone() && eapol_->KeysInstalled() >= 2 &&
                       w.ap->Rsn()->HandshakeDone(own);
            },
            kHandshakeLimitMs, 1);
    }
    // How far the connection got on the air, for the report.
    bool authOk = false, assocOk = false;
    // Counted by transmitter from the capture, to be set against the number that reached the OS.
    uint32_t eapolToSta = 0, eapolFromSta = 0;
    const sim::Mac bssid = w.ap->Bss().bssid;
    for (const sim::AirFrame& f : air_.CapturedSince(airFrom)) {
        const auto m = sim::ReadMgmt(f.mpdu);
        // Only frames the access point sent count. Six bytes of body are enough for both places a
        // status can stand in.
        if (m && m->a2 == bssid && m->body.size() >= 6) {
            // Authentication has the status behind algorithm and sequence number, at bytes 4 and
            // 5; an association response has it behind the capabilities, at 2 and 3. For other
            // subtypes the value means nothing and is not used below.
            const uint16_t status = static_cast<uint16_t>(m->subtype == sim::kSubtypeAuth
                                                              ? m->body[4] | m->body[5] << 8
                                                              : m->body[2] | m->body[3] << 8);
            if (m->subtype == sim::kSubtypeAuth && status == 0) authOk = true;
            if ((m->subtype == 1 || m->subtype == 3) && status == 0) assocOk = true;
        }
        // Finds EAPOL only while it is in the clear, so frames of a handshake on an already
        // protected link are not in these counts.
        const auto d = ReadMsdu(f.mpdu);
        if (d && d->etherType == os::crypto::kEtherTypeEapol && f.mpdu.size() >= 16) {
            (std::memcmp(&f.mpdu[10], bssid.data(), 6) == 0 ? eapolToSta : eapolFromSta)++;
        }
    }
    std::string reached = std::string("authentication ") + (authOk ? "accepted" : "not accepted") +
                          ", association " + (assocOk ? "accepted" : "not accepted");
    if (wpa2) {
        // Separates three outcomes: the OS installed keys, the supplicant derived them but they
        // were not installed, or no pairwise key came about.
        reached +=
            ", 4-way handshake: " + std::to_string(eapolToSta) + " EAPOL frames from the AP, " +
            std::to_string(eapolFromSta) + " from the station, " + std::to_string(eapol_ != nullptr ? eapol_->EapolFrames() : 0) +
            " reached the OS, keys " +
            (eapol_ != nullptr && eapol_->KeysInstalled() != 0       ? "installed"
             : supplicant_ != nullptr && supplicant_->PairwiseDone() ? "derived, not installed"
                                                                     : "not derived");
    }
    // Checked before the completion is read: past this point `done` holds a value.
    if (!completed) {
        StepFailed(step, "no connect completion within " + std::to_string(kConnectLimitMs) +
                             " ms; " + reached);
        return false;
    }
    connectStatus_ = static_cast<NDIS_STATUS>(done->Header.Status);
    // The disconnected expectation looks only for a disassociation with a higher number than this.
    connectSequence_ = done->Sequence;
    Emit(EventKind::Info, "connect completed " + Hex32(done->Header.Status) + "; " + reached);
    if (!handshakeDone) {
        StepFailed(step, "the connection completed but the link has no keys after " +
                             std::to_string(kHandshakeLimitMs) + " ms more; " + reached);
        return false;
    }
    // Traffic and Disconnect use this as proof of a usable link, so it is set only after the
    // completion and the keys.
    if (*connectStatus_ == STATUS_SUCCESS) connectedAp_ = step.ap;
    return true;
}

// The OS's part of a protected connection: the EAPOL frames its receive
// side gets go to the supplicant, its answers go out on the transmit side
// and the keys it derives are installed through the key properties.
void Runner::OsService() {
    // Called from Poll, so it runs in each round of a wait, and handshakes and traffic move on
    // while a step waits for something else.
    if (rx_->FrameCount() == 0) return;
    // Taken out as a copy and cleared before any frame is served. Answering sends frames, and
    // whatever arrives meanwhile stays recorded for the next call.
    const std::vector<ReceivedFrame> frames = rx_->Frames();
    rx_->Clear();  // the records only: what the OS holds stays held
    for (const ReceivedFrame& frame : frames) {
        const auto msdu = simtest::ReadReceivedMsdu(frame.Bytes);
        if (!msdu) continue;
        // Frames are told apart by port: ExtendedTid is compared with the owner's port number.
        // ownerPort_ has a value even without an owner, so ownerChannel_ has to be checked as
        // well.
        if (ownerChannel_ != 0 && frame.ExtendedTid == ownerPort_) {
            OwnerFrame(frame.Bytes, msdu->etherType, msdu->payload);
            continue;
        }
        // Traffic is only stored here; the traffic step compares it with what was sent.
        if (msdu->etherType == kEtherTypeTraffic) {
            receivedTraffic_.emplace_back(msdu->payload.begin(), msdu->payload.end());
            continue;
        }
        // On an open network, or before a WPA2 connect, there is no supplicant and the frame is
        // dropped.
        if (eapol_ == nullptr) continue;
        const simtest::OsEapolSide::Served served = eapol_->OnFrame(frame.Bytes);
        if (!served.eapol) continue;
        if (!served.answered) {
            Emit(EventKind::Info, "the supplicant refused an EAPOL frame");
            continue;
        }
        Emit(EventKind::Task, "EAPOL answer of " + std::to_string(served.replyBytes) + " bytes " +
                                  (served.sent ? "sent" : "never completed"));
        // Not each EAPOL answer brings keys, so this line appears only when keys were installed or
        // the installation failed.
        if (served.keys != 0 || served.install != STATUS_SUCCESS) {
            Emit(EventKind::Task, "add-cipher-keys: " + std::to_string(served.keys) + " keys, " +
                                      Hex32(static_cast<uint32_t>(served.install)));
        }
    }
}

// A frame the OS received on its group owner's port: EAPOL for its
// authenticator, traffic for the OS itself, or traffic for another client,
// which the OS sends on to it as a bridge does.
void Runner::OwnerFrame(std::span<const uint8_t> frame, uint16_t etherType,
                        std::span<const uint8_t> payload) {
    // The frame is passed on whole, headers included, because the authenticator needs to know
    // which client sent it.
    if (etherType == os::crypto::kEtherTypeEapol) {
        if (ownerEapol_ != nullptr) ownerEapol_->OnFrame(frame);
        return;
    }
    // The three addresses end at byte 22, and the third one is read below.
    if (etherType != kEtherTypeTraffic || frame.size() < 22) return;
    sim::Mac from;
    sim::Mac to;
    // In a frame sent to an access point the first address is the BSSID, the second (from byte 10)
    // the sender and the third (from byte 16) the final destination.
    std::copy_n(frame.begin() + 10, 6, from.begin());
    std::copy_n(frame.begin() + 16, 6, to.begin());
    const bool toClient = std::any_of(clients_.begin(), clients_.end(), [&](const OwnerClient& c) {
        return c.station->Address() == to;
    });
    // Not for another client, so it ends at the OS. It is stored with its sender, as each client's
    // frames are checked separately.
    if (!toClient) {
        ownerReceived_.emplace_back(from, std::vector<uint8_t>(payload.begin(), payload.end()));
        return;
    }
    // The new frame keeps the first client as its source, with the owner as transmitter and the
    // second client as receiver.
    NET_BUFFER_LIST* f =
        tx_->BuildFrame(simtest::ApMsdu(ownerBssid_, to, from, kEtherTypeTraffic, payload), 0);
    tx_->Queue(ownerPort_, f);
    tx_->Notify(ownerPort_);
    ++forwarded_;
}

// The OS creates a port and gives it its operation mode (the WDI
// create-port and change-operation-mode tasks); false when either failed.
bool Runner::CreateOsPort(const Step& step, uint16_t port, uint32_t opMode, const char* role) {
    // The creation is addressed to port 0, since the new port does not exist yet, and names the
    // new number inside the record. The mode change is then sent to the new port itself, with its
    // number in both the header and the options.
    WdiCreatePortParameters create{};
    create.OpModeMask = opMode;
    create.NdisPortNumber = port;
    uint32_t id = transaction_++;
    Emit(EventKind::Task, std::string("create-port as ") + role + " (transaction " + Hex32(id) +
                              ")");
    uint64_t before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_CREATE_PORT, Header(id), kWdiMsgTaskCreatePort, &create);
    os::FlushWorkItems();
    // Captures `before` by reference, so the same lambda serves both tasks once the mark has been
    // moved. The completion is read for its status only after the wait has found it.
    auto done = [&](uint32_t code) {
        return RunUntil([&] { return NewIndication(code, before).has_value(); }, kPortLimitMs) &&
               NewIndication(code, before)->Header.Status == 0;
    };
    if (!done(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE)) {
        StepFailed(step, std::string("the ") + role + "'s port was not created");
        return false;
    }
    WdiChangeOperationModeParameters mode{opMode};
    WdiMessageHeader h = Header(transaction_++);
    h.PortId = port;
    OidOptions options;
    options.PortNumber = port;
    // Moved past the first task, so that only completions of the second are looked at.
    before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_CHANGE_OPERATION_MODE, h, kWdiMsgTaskChangeOperationMode, &mode,
                      options);
    os::FlushWorkItems();
    if (!done(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE)) {
        StepFailed(step, std::string("the port did not become a ") + role);
        return false;
    }
    return true;
}

// The OS's Wi-Fi Direct device port, created on first use.
bool Runner::EnsureDevicePort(const Step& step) {
    // A second discovery or negotiation in the session uses the same port.
    if (devicePort_ != 0) return true;
    constexpr uint32_t kOpModeDevice = 8;
    const uint16_t port = nextPort_++;
    if (!CreateOsPort(step, port, kOpModeDevice, "Wi-Fi Direct device")) return false;
    // Recorded only after creation and mode change both succeeded, so a nonzero value always means
    // a usable device port.
    devicePort_ = port;
    return true;
}

// The OS's discovery task on its device port: the search of the social
// channels, then the devices the OS was told of.
bool Runner::Discover(const Step& step) {
    Emit(EventKind::Step, "discover (line " + std::to_string(step.line) + ")");
    if (!EnsureDevicePort(step)) return false;
    WdiP2pDiscoverParameters record{};
    record.Mode.DiscoverType = 2;  // search and listen
    record.Mode.ScanType = 1;      // the social channels
    record.DwellTime.MaximumScanTime = 3000;
    const uint32_t id = transaction_++;
    WdiMessageHeader h = Header(id);
    h.PortId = devicePort_;
    OidOptions options;
    options.PortNumber = devicePort_;
    Emit(EventKind::Task, "p2p-discover on the social channels (transaction " + Hex32(id) + ")");
    // Serves twice: to find the completion and, afterwards, to pick out the entries of this
    // discovery.
    const uint64_t before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_P2P_DISCOVER, h, kWdiMsgTaskP2pDiscover, &record, options);
    os::FlushWorkItems();
    if (!RunUntil(
            [&] {
                return NewIndication(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE, before)
                    .has_value();
            },
            kScanLimitMs)) {
        StepFailed(step, "no discovery completion within " + std::to_string(kScanLimitMs) + " ms");
        return false;
    }
    // Set on completion even if no device was found, so an expectation can tell an empty result
    // from a missing discovery.
    discovered_ = true;
    devicesFound_.clear();
    // Poll has already passed these entries without listing them, but they are still in the host's
    // record. The port keeps entries of the station's scans out.
    for (const RecordedIndication& i : host_.Indications()) {
        if (i.Sequence <= before || i.Code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST ||
            i.Header.PortId != devicePort_) {
            continue;
        }
        WdiBssEntry rec{};
        if (TlvParse(kWdiMsgBssEntry, i.Payload, nullptr, &rec, sizeof rec) != STATUS_SUCCESS) {
            continue;
        }
        sim::Mac bssid;
        // Copied before the cleanup below releases the record.
        std::copy_n(rec.Bssid, 6, bssid.begin());
        devicesFound_.insert(bssid);
        TlvCleanup(kWdiMsgBssEntry, &rec);
    }
    std::string text = "discovered " + std::to_string(devicesFound_.size()) + " devices:";
    for (const sim::Mac& m : devicesFound_) {
        std::string name;
        // A device that belongs to no peer of the scenario is listed by its address alone.
        for (const PeerSpec& p : scenario_.peers) {
            if (p.address == m) name = p.name + " ";
        }
        text += " " + name + MacText(m.data());
    }
    Emit(EventKind::Info, text);
    return true;
}

// A P2P attribute's first byte in the frame's P2P elements (the attributes
// of consecutive P2P elements read as one run), if present.
std::optional<uint8_t> P2pAttributeByte(std::span<const uint8_t> elements, uint8_t id) {
    // The payloads of the matching elements are strung together first, because an attribute may
    // begin in one element and end in the next.
    std::vector<uint8_t> run;
    for (size_t at = 0; at + 2 <= elements.size();) {
        const size_t len = elements[at + 1];
        // An element that claims more bytes than are left ends the walk; what was gathered so far
        // is still used.
        if (at + 2 + len > elements.size()) break;
        const uint8_t* body = elements.data() + at + 2;
        // Vendor-specific element 221 with OUI 50-6F-9A and type 9 is the P2P element. The four
        // bytes of OUI and type are not part of the attributes.
        if (elements[at] == 221 && len >= 4 && body[0] == 0x50 && body[1] == 0x6F &&
            body[2] == 0x9A && body[3] == 0x09) {
            run.insert(run.end(), body + 4, body + len);
        }
        at += 2 + len;
    }
    for (size_t at = 0; at + 3 <= run.size();) {
        // An attribute has one byte of id, two of length with the low byte first, then the value:
        // 04 01 00 1E is attribute 4 with the single byte 0x1E.
        const size_t len = run[at + 1] | run[at + 2] << 8;
        if (at + 3 + len > run.size()) break;
        // An attribute without a value is passed over, as it has no first byte to give.
        if (run[at] == id && len >= 1) return run[at + 3];
        at += 3 + len;
    }
    return std::nullopt;
}

// The OS's GO negotiation with a peer: its request (intent 15: the adapter
// means to own the group), the peer's response, the OS's confirmation.
bool Runner::Negotiate(const Step& step) {
    // Three frames under one dialog token: request, response and confirmation. The step needs the
    // response to arrive and to carry status 0 before it sends the confirmation, which names the
    // group that the owner step later starts.
    const PeerSpec& peer = scenario_.peers[step.ap];
    Emit(EventKind::Step, "negotiate with " + peer.name + " (line " + std::to_string(step.line) +
                              ")");
    if (!EnsureDevicePort(step)) return false;
    const uint8_t token = dialogToken_++;
    sim::Mac own;
    // Valid only after EnsureDevicePort, which gives devicePort_ its number.
    std::memcpy(own.data(), Adapter()->Ports[devicePort_]->MacAddress, 6);
    WdiP2pSendActionFrameParameters p{};
    std::memcpy(p.PeerDeviceAddress, peer.address.data(), 6);
    // Kept in p, which both outgoing frames copy, so request and confirmation carry the same
    // token.
    p.DialogToken = token;
    p.SendTimeoutMs = 500;
    p.PostAckDwellTimeMs = 100;
    OidOptions options;
    options.PortNumber = devicePort_;

    WdiP2pSendRequestActionFrame request{};
    request.Parameters = p;
    request.Parameters.FrameType = WDI_P2P_FRAME_GO_NEG_REQUEST;
    // 15 is the highest intent there is, which makes the peer with a lower one the client.
    request.GoNegotiationRequest = {15, 1, 1000, 500, {}, 0x0A};
    std::memcpy(request.GoNegotiationRequest.IntendedInterfaceAddress, own.data(), 6);
    // Tells which optional parts of the record are filled in.
    request.Presence = WDI_P2P_REQ_GO_NEG_PRESENT;
    uint32_t id = transaction_++;
    WdiMessageHeader h = Header(id);
    h.PortId = devicePort_;
    Emit(EventKind::Task, "p2p GO negotiation request to " + MacText(peer.address.data()) +
                              ", intent 15 (transaction " + Hex32(id) + ")");
    uint64_t before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, h,
                      kWdiMsgTaskP2pSendRequestActionFrame, &request, options);
    os::FlushWorkItems();
    std::vector<uint8_t> elements;
    // Looks through the indications since the request for the one response that fits by frame
    // type, token and peer address, so a late answer to another negotiation is passed over. It is
    // the predicate of the wait and fills `elements` when it succeeds.
    auto answered = [&] {
        for (const RecordedIndication& i : host_.Indications()) {
            if (i.Sequence <= before || i.Code != NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED)
                continue;
            WdiP2pActionFrameReceived r{};
            if (TlvParse(kWdiMsgP2pActionFrameReceived, i.Payload, nullptr, &r, sizeof r) !=
                STATUS_SUCCESS) {
                continue;
            }
            const bool ours = r.Info.FrameType == WDI_P2P_FRAME_GO_NEG_RESPONSE &&
                              r.Info.DialogToken == token &&
                              std::memcmp(r.Info.PeerAddress, peer.address.data(), 6) == 0;
            if (ours) {
                // The bytes are reached through the parsed record, so they are copied before the
                // cleanup releases it.
                const auto* b = static_cast<const uint8_t*>(r.Elements.Elements);
                if (b != nullptr) elements.assign(b, b + r.Elements.Count);
            }
            TlvCleanup(kWdiMsgP2pActionFrameReceived, &r);
            if (ours) return true;
        }
        return false;
    };
    if (!RunUntil(answered, kPortLimitMs)) {
        StepFailed(step, "no GO negotiation response from " + peer.name);
        return false;
    }
    // Attribute 0 is the status, attribute 4 the owner intent.
    const std::optional<uint8_t> status = P2pAttributeByte(elements, 0);
    const std::optional<uint8_t> intent = P2pAttributeByte(elements, 4);
    // The lowest bit of the intent byte is the tie breaker, the value sits above it: 0x0F is
    // intent 7 with the bit set.
    Emit(EventKind::Info, "GO negotiation response from " + peer.name + ": status " +
                              (status ? std::to_string(*status) : "absent") + ", intent " +
                              (intent ? std::to_string(*intent >> 1) : "absent"));
    // An absent status compares unequal to 0 as well, so a response without one counts as a
    // refusal.
    if (status != 0) {
        StepFailed(step, "the peer refused the negotiation");
        return false;
    }
    WdiP2pSendResponseActionFrame confirm{};
    confirm.Parameters = p;
    confirm.Parameters.FrameType = WDI_P2P_FRAME_GO_NEG_CONFIRM;
    confirm.GoNegotiationConfirmation = {0, 0x0A};
    // The confirmation also carries the group id, made up of the adapter's address and the group's
    // SSID.
    confirm.Presence = WDI_P2P_RSP_CONFIRM_PRESENT | WDI_P2P_RSP_GROUP_ID_PRESENT;
    std::memcpy(confirm.GroupId.DeviceAddress, own.data(), 6);
    confirm.GroupId.SsidLength = static_cast<uint8_t>(kDirectGroupSsid.size());
    std::memcpy(confirm.GroupId.Ssid, kDirectGroupSsid.data(), kDirectGroupSsid.size());
    id = transaction_++;
    h = Header(id);
    h.PortId = devicePort_;
    Emit(EventKind::Task, "p2p GO negotiation confirmation, group \"" +
                              std::string(kDirectGroupSsid) + "\" (transaction " + Hex32(id) + ")");
    // Moved on, so that only the completion of the confirmation counts.
    before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, h,
                      kWdiMsgTaskP2pSendResponseActionFrame, &confirm, options);
    os::FlushWorkItems();
    const auto confirmDone = [&] {
        return NewIndication(NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                             before);
    };
    // The status is read only after the wait has succeeded, when an indication is sure to exist.
    if (!RunUntil([&] { return confirmDone().has_value(); }, kPortLimitMs) ||
        confirmDone()->Header.Status != 0) {
        StepFailed(step, "the confirmation was not sent");
        return false;
    }
    Emit(EventKind::Info, "negotiated: the adapter owns the group, " + peer.name + " joins it");
    return true;
}

// Asks for the end of the station's link and waits for the completion, whose status is not looked
// at.
bool Runner::Disconnect(const Step& step) {
    Emit(EventKind::Step, "disconnect (line " + std::to_string(step.line) + ")");
    WdiDisconnectParameters p{};
    // Without a known link the broadcast address takes the peer's place, so a scenario may also
    // disconnect when nothing is connected.
    if (connectedAp_) {
        std::memcpy(p.PeerMacAddress, world_[*connectedAp_].ap->Bss().bssid.data(), 6);
    } else {
        std::memset(p.PeerMacAddress, 0xFF, 6);
    }
    p.ReasonCode = 3;
    const uint32_t id = transaction_++;
    Emit(EventKind::Task,
         "disconnect " + MacText(p.PeerMacAddress) + " reason 3 (transaction " + Hex32(id) + ")");
    const uint64_t before = lastIndication_;
    host_.SendMessage(OID_WDI_TASK_DISCONNECT, Header(id), kWdiMsgTaskDisconnect, &p);
    os::FlushWorkItems();
    if (!RunUntil(
            [&] {
                return NewIndication(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, before)
                    .has_value();
            },
            kDisconnectLimitMs)) {
        StepFailed(step,
                   "no disconnect completion within " + std::to_string(kDisconnectLimitMs) + " ms");
        return false;
    }
    // From here on station traffic is refused until the next successful connect.
    connectedAp_.reset();
    // The object stays for now and only drops its state; the next Connect or Open replaces it.
    if (supplicant_ != nullptr) supplicant_->Clear();
    return true;
}

// The OS creates a second port as group owner and starts it on the
// channel (an open group): beside a station link on another channel the
// two share the radio.
bool Runner::Owner(const Step& step) {
    // Creates the port, starts the group on it and sets up the OS's side: receiving on the new
    // port and, for WPA2, an authenticator. The member fields that describe the owner are filled
    // in only after the start has succeeded.
    Emit(EventKind::Step, "owner on channel " + std::to_string(step.channel) + " (line " +
                              std::to_string(step.line) + ")");
    constexpr uint32_t kOpModeGroupOwner = 32;
    ownerPort_ = nextPort_++;
    if (!CreateOsPort(step, ownerPort_, kOpModeGroupOwner, "group owner")) return false;
    ApStartSettings settings;
    settings.ssid = step.ssid;
    settings.channel = step.channel;
    // Channel numbers above 14 are taken as 5 GHz: 36 gives band 2 and 6 gives band 1. Client
    // places its station by the same rule.
    settings.band = step.channel > 14 ? 2 : 1;
    if (step.security == ApSecurity::Wpa2) {
        settings.auth = WDI_AUTH_RSNA_PSK;
        settings.unicastCipher = settings.multicastCipher = WDI_CIPHER_CCMP;
    }
    const uint32_t id = transaction_++;
    Emit(EventKind::Task, "start-ap \"" + settings.ssid + "\" channel " +
                              std::to_string(step.channel) +
                              (step.security == ApSecurity::Wpa2 ? " wpa2" : " open") +
                              " (transaction " + Hex32(id) + ")");
    const uint64_t before = lastIndication_;
    SendStartAp(host_, ownerPort_, id, settings);
    os::FlushWorkItems();
    const auto started = [&] {
        return NewIndication(NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE, before);
    };
    // The completion's status is read only once the wait has found it.
    if (!RunUntil([&] { return started().has_value(); }, kPortLimitMs) ||
        started()->Header.Status != 0) {
        StepFailed(step, "no successful start-AP completion");
        return false;
    }
    // A nonzero channel is the sign that an owner is running. OsService, Client and Stop test it,
    // and Stop and Close set it back to 0.
    ownerChannel_ = step.channel;
    ownerSsid_ = step.ssid;
    ownerPassphrase_ = step.passphrase;
    ownerWpa2_ = step.security == ApSecurity::Wpa2;
    // The port's MAC address is the group's BSSID, which clients address and forwarded frames
    // carry.
    PortContext* port = Adapter()->Ports[ownerPort_];
    std::memcpy(ownerBssid_.data(), port->MacAddress, 6);
    // The OS takes what its clients send on the owner's port.
    rx_->Restart(ownerPort_);
    if (ownerWpa2_) {
        // The OS's authenticator repeats the security element the owner's
        // beacon carries.
        std::vector<uint8_t> rsn = {48, port->ApRsnFirstLength};
        // The driver's field holds the element's body only; id 48 and the length were put in front
        // of it.
        rsn.insert(rsn.end(), port->ApRsnFirst, port->ApRsnFirst + port->ApRsnFirstLength);
        ownerEapol_ = std::make_unique<simtest::OsApEapolSide>(
            host_, *tx_, ownerPort_, ownerBssid_, step.ssid, step.passphrase, std::move(rsn));
    }
    return true;
}

// A client station on the owner's channel authenticates (open system) and
// associates; the runner, as the OS, accepts it. In a WPA2 group the OS's
// authenticator then runs the 4-way handshake with the client's supplicant
// and installs the keys.
bool Runner::Client(const Step& step) {
    // Walks a simulated station through authentication, association and, for WPA2, the handshake.
    // The driver indicates the association request, and the runner has to answer it as the OS;
    // without that answer the station would wait in vain.
    Emit(EventKind::Step, "client " + step.name + " joins the owner (line " +
                              std::to_string(step.line) + ")");
    if (ownerChannel_ == 0 || FindClient(step.name) != nullptr ||
        clients_.size() >= kMaxOwnerClients) {
        StepFailed(step, ownerChannel_ == 0           ? "no group owner to join"
                         : FindClient(step.name) != nullptr ? "that client already joined"
                                                            : "too many clients");
        return false;
    }
    // Static, so numbering goes on over sessions and runs in the same process. The last byte runs
    // from 0x01 to 0xF0 and then starts again: the 240th client gets 0xF0, the 241st 0x01.
    static uint8_t serial = 0;
    sim::Mac address = {0x02, 0xCC, 0x00, 0x00, 0x01,
                        static_cast<uint8_t>(0x01 + (serial++ % 0xF0))};
    // A Wi-Fi Direct peer of the world joins as itself: its address, its
    // P2P element; its listening side leaves the air.
    const PeerSpec* peer = nullptr;
    for (size_t i = 0; i < scenario_.peers.size(); ++i) {
        if (scenario_.peers[i].name != step.name) continue;
        peer = &scenario_.peers[i];
        address = peer->address;
        // The listening parts hold the same address as the station about to be made, so they leave
        // the air before it appears.
        if (i < peers_.size()) {
            peers_[i].device.reset();
            peers_[i].actions.reset();
        }
    }
    OwnerClient c;
    c.name = step.name;
    c.station = std::make_unique<sim::Station>(
        air_, address,
        sim::MakeChannel(ownerChannel_ > 14 ? sim::AirBand::Band5G : sim::AirBand::Band2G4,
                         ownerChannel_));
    // Listed before it joins, so that the frames of its own handshake and traffic find it among
    // the clients. The reference taken next is to the station itself, which stays in place when
    // the vector grows.
    clients_.push_back(std::move(c));
    sim::Station& sta = *clients_.back().station;
    sta.Authenticate(ownerBssid_, sim::Station::AuthAlgorithm::Open);
    if (!RunUntil([&] { return sta.AuthState() == sim::Station::State::Authenticated; },
                  kPortLimitMs)) {
        StepFailed(step, "the client was not authenticated");
        return false;
    }
    // Marked after the authentication and before the association, whose request is the next
    // indication waited for.
    const uint64_t before = lastIndication_;
    sim::StationCapabilities caps;
    caps.ht = true;
    if (peer != nullptr) {
        sim::P2pDeviceDescription d;
        d.deviceAddress = peer->address;
        d.name = peer->deviceName;
        std::vector<uint8_t> attributes;
        // A peer shows itself as a P2P device in its association request: attribute 2 is its
        // capability, attribute 13 its device information.
        const uint8_t capability[] = {d.deviceCapability, 0};
        sim::AppendP2pAttribute(attributes, 2, capability);
        const std::vector<uint8_t> info = sim::P2pDeviceInfoBody(d);
        sim::AppendP2pAttribute(attributes, 13, info);
        caps.extraElements = sim::P2pElements(attributes);
    }
    // The station's supplicant is set up before it associates. The element's length byte of 20 is
    // the sum of version 2, group cipher 4, pairwise count and cipher 6, AKM count and suite 6 and
    // capabilities 2.
    if (ownerWpa2_) {
        sta.EnableRsn(ownerPassphrase_);
        // WPA2-PSK: CCMP group and pairwise, AKM 2.
        caps.securityElement = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                1,  0,  0x00, 0x0F, 0xAC, 2, 0, 0};
    }
    sta.Associate(ownerBssid_, ownerSsid_, caps);
    auto request = [&] {
        return NewIndication(NDIS_STATUS_WDI_INDICATION_AP_ASSOCIATION_REQUEST_RECEIVED, before);
    };
    if (!RunUntil([&] { return request().has_value(); }, kPortLimitMs)) {
        StepFailed(step, "the OS heard of no association request");
        return false;
    }
    // Parsed into the form the response needs, since accepting refers back to the request.
    const auto r = ReadApAssociationRequest(*request());
    if (!r.has_value()) {
        StepFailed(step, "the association request does not parse");
        return false;
    }
    const uint32_t id = transaction_++;
    Emit(EventKind::Task, "association response accepting " + MacText(r->peer.data()) +
                              " (transaction " + Hex32(id) + ")");
    SendApAssociationResponse(host_, ownerPort_, id, *r, true, 0);
    os::FlushWorkItems();
    // Waits for the answer as the station received it over the air, so this covers the driver's
    // sending too.
    if (!RunUntil([&] { return sta.Answer().has_value(); }, kPortLimitMs) ||
        sta.Answer()->status != 0) {
        StepFailed(step, "the client was not associated");
        return false;
    }
    if (!ownerWpa2_) return true;
    // The authenticator's count covers the whole group, so the keys of clients that joined earlier
    // have to be taken off.
    const size_t keysBefore = ownerEapol_->KeysInstalled();
    // The authenticator gets the same security element the station sent in its association, which
    // the handshake repeats.
    if (!ownerEapol_->Start(sta.Address(), caps.securityElement)) {
        StepFailed(step, "the OS's first EAPOL message did not complete");
        return false;
    }
    if (!RunUntil(
            [&] {
                // Both ends must be finished and at least one more key installed, or the first
                // protected frames could meet a side without keys.
                return sta.HandshakeDone() && ownerEapol_->PairwiseDone(sta.Address()) &&
                       ownerEapol_->KeysInstalled() > keysBefore;
            },
            kHandshakeLimitMs, 1)) {
        StepFailed(step, std::string("no 4-way handshake: client ") +
                             (sta.HandshakeDone() ? "done" : "not done") + ", OS " +
                             (ownerEapol_->PairwiseDone(sta.Address()) ? "done" : "not done"));
        return false;
    }
    Emit(EventKind::Info, "client " + step.name + " " + MacText(sta.Address().data()) +
                              ": 4-way handshake done, " +
                              std::to_string(ownerEapol_->KeysInstalled() - keysBefore) +
                              " keys installed");
    return true;
}

// The client deauthenticates; the OS hears its disassociation on the
// owner's port and the firmware forgets it.
bool Runner::Leave(const Step& step) {
    // The client sends a deauthentication by itself, and the step waits until the driver tells the
    // OS which peer has gone. Only then is the station taken off the air and out of the list.
    Emit(EventKind::Step, "client " + step.name + " leaves (line " + std::to_string(step.line) +
                              ")");
    OwnerClient* c = FindClient(step.name);
    if (c == nullptr) {
        StepFailed(step, "no client named " + step.name);
        return false;
    }
    // A copy, because the predicate and the frame both need it independently of the client's
    // entry.
    const sim::Mac address = c->station->Address();
    // Built by hand: frame control and duration, receiver, sender and BSSID, then sequence control
    // and the reason with its low byte first, 26 bytes in all.
    std::vector<uint8_t> f = {0xC0, 0, 0, 0};  // deauthentication
    f.insert(f.end(), ownerBssid_.begin(), ownerBssid_.end());
    f.insert(f.end(), address.begin(), address.end());
    f.insert(f.end(), ownerBssid_.begin(), ownerBssid_.end());
    f.insert(f.end(), {0, 0, 3, 0});  // reason 3: leaving
    const uint64_t before = lastIndication_;
    c->station->SendRaw(f);
    // Port and peer address must both fit, so that the station link's own disassociation or
    // another client's is not taken for this one.
    auto told = [&] {
        for (const RecordedIndication& i : host_.Indications()) {
            if (i.Sequence <= before || i.Code != NDIS_STATUS_WDI_INDICATION_DISASSOCIATION ||
                i.Header.PortId != ownerPort_) {
                continue;
            }
            WdiDisassociation record{};
            if (TlvParse(kWdiMsgDisassociation, i.Payload, nullptr, &record, sizeof record) ==
                    STATUS_SUCCESS &&
                std::memcmp(record.Parameters.PeerMacAddress, address.data(), 6) == 0) {
                return true;
            }
        }
        return false;
    };
    if (!RunUntil(told, kPortLimitMs)) {
        StepFailed(step, "the OS was not told that " + step.name + " left");
        return false;
    }
    // Four more rounds of 5 ms give the firmware time to deal with the departure while the station
    // is still there.
    RunUntil([] { return false; }, 20, 5);
    c->station.reset();
    // The pointer's distance from the start of the vector is the entry's index. After the erase
    // the pointer must not be used again.
    clients_.erase(clients_.begin() + (c - clients_.data()));
    return true;
}

// The OS stops the owner's BSS: its beacons end and the firmware keeps no
// record of its clients.
bool Runner::Stop(const Step& step) {
    Emit(EventKind::Step, "stop the owner (line " + std::to_string(step.line) + ")");
    if (ownerChannel_ == 0) {
        StepFailed(step, "no group owner to stop");
        return false;
    }
    // The stop goes to the owner's port; the port itself is kept, and a later owner step creates
    // another one.
    const uint32_t id = transaction_++;
    Emit(EventKind::Task, "stop-ap (transaction " + Hex32(id) + ")");
    const uint64_t before = lastIndication_;
    SendStopAp(host_, ownerPort_, id);
    os::FlushWorkItems();
    if (!RunUntil(
            [&] {
                return NewIndication(NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE, before)
                    .has_value();
            },
            kPortLimitMs)) {
        StepFailed(step, "no stop-AP completion");
        return false;
    }
    // A further 50 ms in steps of 5 before the firmware's table is read.
    RunUntil([] { return false; }, 50, 5);
    // Reported for the reader and not judged: a remaining record does not fail the step.
    const size_t records = slot_->Fw().Tables().staRecs.size();
    Emit(EventKind::Info, "owner stopped: the firmware keeps " + std::to_string(records) +
                              " station records");
    // The OS forgets the group together with its clients. A channel of 0 makes later client and
    // stop steps fail with a clear reason.
    ownerEapol_.reset();
    clients_.clear();
    ownerChannel_ = 0;
    return true;
}

bool Runner::Traffic(const Step& step) {
    // Sends numbered payloads over the station's link and compares them at the far end, handing
    // over to OwnerTraffic or ClientsTraffic for directions that do not touch that link. Upward
    // frames are checked where the access point received them, downward ones where the OS did.
    Emit(EventKind::Step,
         "traffic " + std::to_string(step.count) + " x " + std::to_string(step.size) + " bytes " +
             DirectionName(step.direction) + " (line " + std::to_string(step.line) + ")");
    // Counters of an earlier traffic step must not leak into this verdict, nor its times into the
    // result.
    traffic_ = {};
    traffic_.ran = true;
    result_.stationTrafficMs = result_.ownerTrafficMs = 0;
    // Owner is the owner's frames alone; Links adds them to the station's own, so that the two
    // links share the radio.
    const bool ownerLink = step.direction == Direction::Owner || step.direction == Direction::Links;
    const bool clientsLink =
        step.direction == Direction::Clients || step.direction == Direction::Between;
    if ((ownerLink || clientsLink) && clients_.empty()) {
        StepFailed(step, "no client of the owner: no traffic can pass");
        return false;
    }
    if (step.direction == Direction::Owner) return OwnerTraffic(step);
    if (clientsLink) return ClientsTraffic(step);
    if (!connectedAp_) {
        StepFailed(step, "not connected: no traffic can pass");
        return false;
    }
    World& w = world_[*connectedAp_];
    const bool wpa2 = w.spec.security == ApSecurity::Wpa2;
    PortContext* port = Adapter()->Ports[0];
    sim::Mac own;
    std::memcpy(own.data(), port->MacAddress, 6);
    const sim::Mac bssid = w.ap->Bss().bssid;
    // Up, Both and Links all send from the station; only Both also runs the downward part, after
    // the upward one has ended.
    const bool up = step.direction != Direction::Down;
    const bool down = step.direction == Direction::Down || step.direction == Direction::Both;

    // Up: the OS's frames through the driver to the AP.
    size_t apSeen = wpa2 ? w.ap->Rsn()->ReceivedCount() : w.dataSide->HeardCount();
    if (up) {
        std::vector<NET_BUFFER_LIST*> frames;
        // Completions are counted over the whole session, so the loop below works with the
        // difference.
        const size_t completedBefore = tx_->CompletedFrames();
        for (uint32_t i = 0; i < step.count; ++i) {
            sim::DataFrameSpec spec;
            // Sent to the access point as receiver, with a host behind it as final destination.
            spec.a1 = bssid;
            spec.a2 = own;
            spec.a3 = kHostBehindAp;
            spec.etherType = kEtherTypeTraffic;
            frames.push_back(
                tx_->BuildFrame(sim::BuildDataFrame(spec, TrafficPayload(i, true, step.size)), 0));
            tx_->Queue(0, frames.back());
        }
        traffic_.upSent = step.count;
        // Beside them, the owner's frames to its client.
        std::vector<NET_BUFFER_LIST*> ownerFrames;
        // Queued before the clock is read, so both links start from the same moment.
        if (ownerLink) ownerFrames = QueueOwnerFrames(step);
        const uint64_t startUs = NowUs();
        // Each link's time: until its peer received its last frame (a
        // frame the driver completed may still wait in the firmware for
        // the radio).
        uint64_t stationDoneUs = 0, ownerDoneUs = 0;
        // A plain count of what came in since the start, without looking at the content; the byte
        // comparison follows later.
        auto apReceived = [&] {
            return (wpa2 ? w.ap->Rsn()->ReceivedCount() : w.dataSide->HeardCount()) -
                   apSeen;
        };
        // Besides answering, it notes the virtual time at which each link first reached its count.
        // A time of 0 means not there yet, so calling it repeatedly keeps the first value.
        auto delivered = [&] {
            if (stationDoneUs == 0 && apReceived() >= frames.size()) stationDoneUs = NowUs();
            if (ownerLink && ownerDoneUs == 0 && OwnerClientsReceived() >= ownerFrames.size()) {
                ownerDoneUs = NowUs();
            }
            return stationDoneUs != 0 && (!ownerLink || ownerDoneUs != 0);
        };
        const auto end = std::chrono::steady_clock::now() + kRealLimit;
        // Completion means the driver gave the frame back, on both links together if the owner
        // sends too.
        auto allCompleted = [&] {
            return tx_->CompletedFrames() - completedBefore >= frames.size() + ownerFrames.size();
        };
        IdleClock idleClock(tx_->CompletedFrames());
        // Spins in real time while the driver's threads work, with virtual time standing still as
        // long as frames complete. The delivery times are looked at every 64 rounds and the
        // timeline is served every 256, which keeps both from slowing the loop.
        for (uint32_t n = 0; !allCompleted() && std::chrono::steady_clock::now() < end; ++n) {
            if ((n & 63) == 0) delivered();
            bool moved = tx_->Notify(0);
            // Notify stands on the left of the "or", so the owner's port is served even when the
            // station's port has already moved.
            if (ownerLink) moved = tx_->Notify(ownerPort_) || moved;
            if (!moved) std::this_thread::yield();
            if ((n & 255) == 0) Poll();
            // A single advance of 1 ms, for frames that can leave only after the radio has changed
            // channel.
            if (idleClock.Due(tx_->CompletedFrames())) RunUntil([] { return false; }, 1, 1);
        }
        // What is left waits for the radio in the firmware, at most the
        // delivery bound.
        if (allCompleted()) RunUntil([&] { return delivered(); }, kDeliveryLimitMs, 1);
        // A frame that never completed is counted as pending below and not as a failure.
        size_t failed = 0;
        for (NET_BUFFER_LIST* f : frames)
            failed += tx_->Completions(f) != 0 && tx_->CompletionStatus(f) != STATUS_SUCCESS;
        const size_t pending = static_cast<size_t>(
            std::count_if(frames.begin(), frames.end(),
                          [&](NET_BUFFER_LIST* f) { return tx_->Completions(f) == 0; }));
        Emit(EventKind::Info, "up: " + std::to_string(step.count - pending) + " completed (" +
                                  std::to_string(failed) + " with a failure), " +
                                  std::to_string(pending) + " never completed");
        // A link that never reached its count is given the time at which the wait ended, so its
        // duration then shows the bound and not a delivery.
        if (stationDoneUs == 0) stationDoneUs = NowUs();
        if (ownerLink && ownerDoneUs == 0) ownerDoneUs = NowUs();
        result_.stationTrafficMs = static_cast<double>(stationDoneUs - startUs) / 1000.0;
        if (ownerLink) {
            result_.ownerTrafficMs = static_cast<double>(ownerDoneUs - startUs) / 1000.0;
            Emit(EventKind::Info, "links: the station's frames took " +
                                      std::to_string(stationDoneUs - startUs) +
                                      " us, the owner's " + std::to_string(ownerDoneUs - startUs) +
                                      " us");
        }
        // A little more time lets repeated frames arrive too, which the check then counts as
        // other.
        RunUntil([] { return false; }, 20, 5);
        // What the AP received, byte for byte.
        std::vector<std::vector<uint8_t>> got;
        if (wpa2) {
            const auto all = w.ap->Rsn()->ReceivedData();
            for (size_t i = apSeen; i < all.size(); ++i) {
                // Data of other stations or other kinds is left out and does not count against
                // this step.
                if (all[i].sta != own || all[i].etherType != kEtherTypeTraffic) continue;
                // On a protected link a frame that came in the clear is not delivered.
                if (all[i].wasProtected) {
                    got.push_back(all[i].payload);
                } else {
                    ++traffic_.upCorrupt;
                }
            }
        } else {
            const auto heard = w.dataSide->Heard();
            for (size_t i = apSeen; i < heard.size(); ++i) {
                const auto d = ReadMsdu(heard[i].mpdu);
                // A frame that parsed as data has at least 32 bytes, so the sender's address at
                // byte 10 can be read.
                if (d && d->etherType == kEtherTypeTraffic &&
                    std::memcmp(&heard[i].mpdu[10], own.data(), 6) == 0) {
                    got.emplace_back(d->payload.begin(), d->payload.end());
                }
            }
        }
        TrafficCheck check(step.count, true, step.size);
        for (const auto& p : got) check.Count(p, traffic_.upDelivered, traffic_.upCorrupt);
        Emit(EventKind::Info, "up: the AP received " + std::to_string(traffic_.upDelivered) +
                                  " of " + std::to_string(step.count) + " unchanged, " +
                                  std::to_string(traffic_.upCorrupt) + " other");
        // The owner's frames of a Links step are checked only after the station's part is
        // finished.
        if (ownerLink) CountOwnerDelivered(step);
    }

    // Down: the AP's frames through the driver to the OS.
    if (down) {
        // Anything stored by now belongs to an earlier step or came unasked.
        receivedTraffic_.clear();
        uint32_t refused = 0;
        for (uint32_t i = 0; i < step.count; ++i) {
            const std::vector<uint8_t> payload = TrafficPayload(i, false, step.size);
            if (wpa2) {
                // Adds one when the access point could not send. Such a frame stays part of
                // downSent and so fails the verdict.
                refused += !w.ap->Rsn()->SendData(own, kEtherTypeTraffic, payload);
            } else {
                // From the access point to the station, with a host behind it as the source.
                sim::DataFrameSpec spec;
                spec.a1 = own;
                spec.a2 = bssid;
                spec.a3 = kHostBehindAp;
                spec.fromDs = true;
                // The sequence number has 12 bits, so frame 4096 starts at 0 again.
                spec.sequence = static_cast<uint16_t>(i & 0xFFF);
                spec.etherType = kEtherTypeTraffic;
                sim::AirFrame f;
                f.channel = w.ap->Bss().channel;
                f.rate = sim::ManagementRate(f.channel.band);
                f.timeUs = NowUs();
                f.mpdu = sim::BuildDataFrame(spec, payload);
                // The access point is named as the sender of the frame.
                air_.Send(std::move(f), w.ap.get());
            }
            // In bursts the OS takes in before the next: the AP's frames all
            // reach the air at one virtual instant, and a burst bigger than
            // the chip's receive ring is lost on a loaded machine.
            if ((i + 1) % kDownBurst == 0) {
                // After the first burst that is 100 less the refused ones. RunUntil polls, and
                // that is how receivedTraffic_ grows.
                const size_t expected = i + 1 - refused;
                RunUntil([&] { return receivedTraffic_.size() >= expected; }, kDeliveryLimitMs, 1);
            }
        }
        traffic_.downSent = step.count;
        // Waits for the whole count; the check afterwards tells whether they are the right frames.
        RunUntil([&] { return receivedTraffic_.size() >= step.count; }, kDeliveryLimitMs, 1);
        TrafficCheck check(step.count, false, step.size);
        for (const auto& p : receivedTraffic_) {
            check.Count(p, traffic_.downDelivered, traffic_.downCorrupt);
        }
        Emit(EventKind::Info,
             "down: the OS received " + std::to_string(traffic_.downDelivered) + " of " +
                 std::to_string(step.count) + " unchanged, " +
                 std::to_string(traffic_.downCorrupt) + " other" +
                 (refused != 0 ? ", the AP could not send " + std::to_string(refused) : ""));
    }
    return TrafficVerdict(step);
}

// Turns the counters into the step's result. Changed, foreign or repeated frames fail it too, even
// when delivered and sent agree in the message.
bool Runner::TrafficVerdict(const Step& step) {
    if (!traffic_.AllDelivered()) {
        StepFailed(step, "traffic not delivered: up " + std::to_string(traffic_.upDelivered) + "/" +
                             std::to_string(traffic_.upSent) + ", down " +
                             std::to_string(traffic_.downDelivered) + "/" +
                             std::to_string(traffic_.downSent) + ", owner " +
                             std::to_string(traffic_.ownerDelivered) + "/" +
                             std::to_string(traffic_.ownerSent));
        return false;
    }
    return true;
}

std::vector<NET_BUFFER_LIST*> Runner::QueueOwnerFrames(const Step& step) {
    std::vector<NET_BUFFER_LIST*> frames;
    // To every client; beside the station's link, to the first.
    ownerTargets_ = step.direction == Direction::Links ? 1 : clients_.size();
    // Where each target's data stands now. OwnerClientsReceived and CountOwnerDelivered count from
    // here, so it must be taken before the first frame is queued.
    for (size_t c = 0; c < ownerTargets_; ++c) {
        clients_[c].seen = clients_[c].station->ReceivedCount();
    }
    for (uint32_t i = 0; i < step.count; ++i) {
        // Each index goes to all targets before the next one, so the clients' frames alternate.
        // Three frames for two clients make six in the queue and an ownerSent of 6.
        for (size_t c = 0; c < ownerTargets_; ++c) {
            sim::DataFrameSpec spec;
            spec.a1 = clients_[c].station->Address();
            // The owner is both transmitter and source, since the OS itself is the sender.
            spec.a2 = ownerBssid_;
            spec.a3 = ownerBssid_;
            spec.fromDs = true;
            spec.etherType = kEtherTypeTraffic;
            frames.push_back(tx_->BuildFrame(
                sim::BuildDataFrame(spec, TrafficPayload(i, false, step.size)), 0));
            tx_->Queue(ownerPort_, frames.back());
        }
    }
    traffic_.ownerSent = static_cast<uint32_t>(step.count * ownerTargets_);
    return frames;
}

// Sums what the targets received since QueueOwnerFrames, whatever the content. The second bound
// keeps the index inside the list if it has become shorter.
size_t Runner::OwnerClientsReceived() const {
    size_t n = 0;
    for (size_t c = 0; c < ownerTargets_ && c < clients_.size(); ++c) {
        n += clients_[c].station->ReceivedCount() - clients_[c].seen;
    }
    return n;
}

// What the owner's clients received since their frames were queued, byte
// for byte, each client's own count.
void Runner::CountOwnerDelivered(const Step& step) {
    // The frames may be completed by the driver and still wait in the firmware, so the clients get
    // time to receive them.
    RunUntil([&] { return OwnerClientsReceived() >= step.count * ownerTargets_; },
             kDeliveryLimitMs, 1);
    for (size_t c = 0; c < ownerTargets_ && c < clients_.size(); ++c) {
        const auto all = clients_[c].station->ReceivedData();
        // One per client, because all of them get the same indexes.
        TrafficCheck check(step.count, false, step.size);
        uint32_t delivered = 0, corrupt = 0;
        for (size_t i = clients_[c].seen; i < all.size(); ++i) {
            if (all[i].etherType != kEtherTypeTraffic) continue;
            if (ownerWpa2_ && !all[i].wasProtected) {
                ++corrupt;  // in the clear on a protected link
                continue;
            }
            check.Count(all[i].payload, delivered, corrupt);
        }
        // Added up over the clients, to be compared with ownerSent, which counts one frame per
        // client and index.
        traffic_.ownerDelivered += delivered;
        traffic_.ownerCorrupt += corrupt;
        Emit(EventKind::Info, "owner: " +
                                  (clients_.size() > 1 ? "client " + clients_[c].name
                                                       : std::string("its client")) +
                                  " received " + std::to_string(delivered) + " of " +
                                  std::to_string(step.count) + " unchanged, " +
                                  std::to_string(corrupt) + " other");
    }
}

// The clients' traffic through the owner: each client's frames to hosts
// behind the OS (Clients), or the first client's to the second, which the
// OS forwards as a bridge does (Between); checked byte for byte where they
// end.
bool Runner::ClientsTraffic(const Step& step) {
    // The stations send by themselves here, so what is tested is the driver's receive path on the
    // owner's port and, between clients, its transmit path as well. The results go into the up
    // counters.
    const bool between = step.direction == Direction::Between;
    if (between && clients_.size() < 2) {
        StepFailed(step, "traffic between clients needs two clients");
        return false;
    }
    // Both are filled by OwnerFrame while the waits below poll.
    ownerReceived_.clear();
    forwarded_ = 0;
    const size_t senders = between ? 1 : clients_.size();
    // Without Between this is merely the first client, and the values taken from it are not used.
    sim::Station& second = *clients_[between ? 1 : 0].station;
    const size_t secondSeen = second.ReceivedCount();
    for (uint32_t i = 0; i < step.count; ++i) {
        for (size_t c = 0; c < senders; ++c) {
            // A client's address makes OwnerFrame forward the frame; the host's address makes it
            // keep the frame for the OS.
            const sim::Mac to = between ? second.Address() : kHostBehindAp;
            clients_[c].station->SendData(to, kEtherTypeTraffic,
                                          TrafficPayload(i, true, step.size));
        }
        // After 100 frames each from two senders the OS must have taken 200, whether kept or
        // forwarded, before more are sent. The bound on the wait lets the step go on if some were
        // lost.
        if ((i + 1) % kDownBurst == 0) {
            RunUntil(
                [&] {
                    // The forwarded frames are sent from within Poll, and their transmission is
                    // pushed on from here.
                    tx_->Notify(ownerPort_);
                    return ownerReceived_.size() + forwarded_ >= (i + 1) * senders;
                },
                kDeliveryLimitMs, 1);
        }
    }
    if (between) {
        RunUntil(
            [&] {
                tx_->Notify(ownerPort_);  // what the OS forwards
                return second.ReceivedCount() - secondSeen >= step.count;
            },
            kDeliveryLimitMs, 1);
        const auto all = second.ReceivedData();
        // The forwarded payload must still be the one the first client built, which was marked as
        // going up.
        TrafficCheck check(step.count, true, step.size);
        uint32_t delivered = 0, corrupt = 0;
        for (size_t i = secondSeen; i < all.size(); ++i) {
            if (all[i].etherType != kEtherTypeTraffic) continue;
            // On a WPA2 group the forwarded frame must have been encrypted again for the second
            // client.
            if (ownerWpa2_ && !all[i].wasProtected) {
                ++corrupt;
                continue;
            }
            check.Count(all[i].payload, delivered, corrupt);
        }
        traffic_.upSent = step.count;
        traffic_.upDelivered = delivered;
        traffic_.upCorrupt = corrupt;
        Emit(EventKind::Info, "between: the OS forwarded " + std::to_string(forwarded_) +
                                  " frames; client " + clients_[1].name + " received " +
                                  std::to_string(delivered) + " of " + std::to_string(step.count) +
                                  " from " + clients_[0].name + " unchanged, " +
                                  std::to_string(corrupt) + " other");
        return TrafficVerdict(step);
    }
    RunUntil([&] { return ownerReceived_.size() >= step.count * senders; }, kDeliveryLimitMs, 1);
    traffic_.upSent = static_cast<uint32_t>(step.count * senders);
    // The stored frames are sorted by sender, since the clients all use the same indexes and a
    // common check would take the second client's frames for repeats.
    for (const OwnerClient& c : clients_) {
        TrafficCheck check(step.count, true, step.size);
        uint32_t delivered = 0, corrupt = 0;
        for (const auto& [from, payload] : ownerReceived_) {
            if (from == c.station->Address()) check.Count(payload, delivered, corrupt);
        }
        traffic_.upDelivered += delivered;
        traffic_.upCorrupt += corrupt;
        Emit(EventKind::Info, "clients: the OS received " + std::to_string(delivered) + " of " +
                                  std::to_string(step.count) + " from " + c.name +
                                  " unchanged, " + std::to_string(corrupt) + " other");
    }
    return TrafficVerdict(step);
}

// The owner's link alone: its frames until the driver completed them all,
// then what the client received.
bool Runner::OwnerTraffic(const Step& step) {
    // Works like the upward part of Traffic, with the owner's port alone: push until the driver
    // has given back all frames, then wait for the last of them to reach the clients.
    const size_t completedBefore = tx_->CompletedFrames();
    const std::vector<NET_BUFFER_LIST*> frames = QueueOwnerFrames(step);
    const uint64_t startUs = NowUs();
    const auto end = std::chrono::steady_clock::now() + kRealLimit;
    IdleClock idleClock(tx_->CompletedFrames());
    uint64_t doneUs = 0;
    // Notes the time once, when the clients' counts together reach the number queued.
    auto delivered = [&] {
        if (doneUs == 0 && OwnerClientsReceived() >= frames.size()) {
            doneUs = NowUs();
        }
        return doneUs != 0;
    };
    // Timeline and received data are served here only through the idle tick, so the air frames of
    // a busy stretch are listed after it.
    for (uint32_t n = 0; tx_->CompletedFrames() - completedBefore < frames.size() &&
                         std::chrono::steady_clock::now() < end;
         ++n) {
        if ((n & 63) == 0) delivered();
        if (!tx_->Notify(ownerPort_)) std::this_thread::yield();
        if (idleClock.Due(tx_->CompletedFrames())) RunUntil([] { return false; }, 1, 1);
    }
    RunUntil([&] { return delivered(); }, kDeliveryLimitMs, 1);
    // If not everything arrived, the time up to the end of the wait is reported.
    result_.ownerTrafficMs =
        static_cast<double>((doneUs != 0 ? doneUs : NowUs()) - startUs) / 1000.0;
    // Time for repeated frames to show up before the count.
    RunUntil([] { return false; }, 20, 5);
    CountOwnerDelivered(step);
    return TrafficVerdict(step);
}

// Changes the behaviour of an access point or of the firmware and returns at once. The change
// lasts until an opposite fault undoes it, so later steps run under it.
void Runner::Fault(const Step& step) {
    std::string text = std::string(FaultName(step.fault));
    switch (step.fault) {
        case FaultKind::ApVanish:
            world_[step.ap].ap->Vanish();
            break;
        case FaultKind::ApReappear:
            world_[step.ap].ap->Reappear();
            break;
        case FaultKind::ApIgnoreProbes:
            world_[step.ap].ap->IgnoreProbes(true);
            break;
        case FaultKind::ApAnswerProbes:
            world_[step.ap].ap->IgnoreProbes(false);
            break;
        case FaultKind::ApRefuse:
            world_[step.ap].ap->Refuse(step.status);
            text += " status " + std::to_string(step.status);
            break;
        case FaultKind::FirmwareStall:
            slot_->Fw().SetStalled(true);
            break;
        case FaultKind::FirmwareResume:
            slot_->Fw().SetStalled(false);
            break;
    }
    // The firmware faults concern no access point, so step.ap is left alone for them.
    if (step.fault != FaultKind::FirmwareStall && step.fault != FaultKind::FirmwareResume) {
        text += " " + world_[step.ap].spec.name;
    }
    Emit(EventKind::Fault, text + " (line " + std::to_string(step.line) + ")");
}

// Judges what earlier steps left in the runner's fields; apart from the capture check, which runs
// tshark, it starts nothing new. Each case ends in one Check or in a skipped one.
void Runner::Expect(const Step& step) {
    // Work that is already due is finished and reported first, so the verdict does not depend on
    // how the previous step ended.
    Settle();
    Poll();
    const std::string ap = step.ofOwner ? " owner"
                           : step.expect == ExpectKind::Bss || step.expect == ExpectKind::NoBss ||
                                   step.expect == ExpectKind::CaptureDecrypts
                               ? " " + world_[step.ap].spec.name
                               : "";
    const std::string what = std::string(ExpectName(step.expect)) + ap;
    switch (step.expect) {
        case ExpectKind::Bss:
        case ExpectKind::NoBss: {
            const bool listed = bssList_.count(world_[step.ap].ap->Bss().bssid) != 0;
            // Without a scan both forms fail, since an empty list would otherwise satisfy the
            // negative one.
            Check(step, scanned_ && listed == (step.expect == ExpectKind::Bss),
                  what + (scanned_ ? "" : " (no scan before it)"));
            return;
        }
        case ExpectKind::Connected:
            // An empty optional equals no status, so this also fails when no connect has
            // completed.
            Check(step, connectStatus_ == STATUS_SUCCESS,
                  what + (connectStatus_ ? " (completion " +
                                               Hex32(static_cast<uint32_t>(*connectStatus_)) + ")"
                                         : " (no connect completed)"));
            return;
        case ExpectKind::ConnectFailed:
            // Needs a completion with a failure status; a connect that never completed is not
            // accepted as one that failed.
            Check(step, connectStatus_.has_value() && *connectStatus_ != STATUS_SUCCESS,
                  what + (connectStatus_ ? " (completion " +
                                               Hex32(static_cast<uint32_t>(*connectStatus_)) + ")"
                                         : " (no connect completed)"));
            return;
        case ExpectKind::Disconnected:
            // Looks for a disassociation newer than the last connect's completion, so that one
            // from before the connection does not count.
            Check(step,
                  NewIndication(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION, connectSequence_)
                      .has_value(),
                  what);
            return;
        case ExpectKind::Delivered:
            Check(step, traffic_.AllDelivered(),
                  what + (traffic_.ran ? "" : " (no traffic before it)"));
            return;
        case ExpectKind::Indication: {
            // The index was given for kIndicationNames; the static_assert above makes it valid
            // here.
            const NDIS_STATUS code = kIndications[step.indication].code;
            Check(step, NewIndication(code, sessionFirstIndication_).has_value(),
                  what + " " + kIndications[step.indication].name);
            return;
        }
        case ExpectKind::Device: {
            const PeerSpec& peer = scenario_.peers[step.ap];
            Check(step, discovered_ && devicesFound_.count(peer.address) != 0,
                  what + " " + peer.name + (discovered_ ? "" : " (no discovery before it)"));
            return;
        }
        case ExpectKind::CaptureDecrypts: {
            // tshark takes a wpa-pwd key as passphrase, colon and SSID. For the owner's group both
            // come from the step, otherwise from the access point's description.
            const std::string key = step.ofOwner
                                        ? step.passphrase + ":" + step.ssid
                                        : world_[step.ap].spec.passphrase + ":" +
                                              world_[step.ap].spec.ssid;
            const auto r = tsharkcheck::DecryptCapture(air_, "qvosim", "wpa-pwd", key);
            // Without the tool nothing can be said, so the check is counted as skipped, neither
            // passed nor failed.
            if (!r) {
                ++result_.checksSkipped;
                Emit(EventKind::Check, "skip expect " + what + ": tshark is not installed");
                return;
            }
            char detail[160];
            std::snprintf(
                detail, sizeof detail,
                " (%zu protected data frames, %zu decrypted, %zu not, %zu malformed, %zu EAPOL)",
                r->protectedData, r->decrypted, r->undecryptable, r->malformed, r->eapol);
            // At least one frame must have been decrypted, or a capture without protected data
            // would pass. Beyond that no frame may be left undecrypted or malformed, and the tool
            // must report no error.
            Check(step,
                  r->toolError.empty() && r->decrypted > 0 && r->undecryptable == 0 &&
                      r->malformed == 0,
                  what + detail + (r->toolError.empty() ? "" : " " + r->toolError));
            return;
        }
    }
}

// Loads the driver, builds the world once, plays the steps and writes the capture at the end.
// Driver and access points last for the whole run, while chip, adapter and clients belong to one
// session each.
RunResult Runner::Run() {
    // The air takes its time stamps from the runner, so frames and events share one scale.
    air_.SetClock([this] { return NowUs(); });
    air_.SetAirtime(options_.airtime);
    startUs_ = NowUs();
    timeline_.Add(0, "-", EventKind::Step,
                  "scenario: " + std::to_string(scenario_.aps.size()) + " access points, " +
                      std::to_string(scenario_.steps.size()) + " steps");
    // Nothing has been built yet at this point, so returning needs no cleaning up.
    if (host_.Load(DriverEntry) != STATUS_SUCCESS) {
        result_.stepsFailed = 1;
        result_.firstFailure = "the driver did not load";
        Emit(EventKind::Failure, result_.firstFailure);
        return result_;
    }
    for (const ApSpec& spec : scenario_.aps) {
        sim::BssDescription bss;
        bss.bssid = spec.bssid;
        bss.ssid = spec.ssid;
        bss.hidden = spec.hidden;
        bss.channel = sim::MakeChannel(AirBandOf(spec.band), spec.channel);
        bss.beaconIntervalTu = spec.beaconTu;
        // The 802.11 generation follows the band: no HT on 6 GHz and VHT on 5 GHz only, with HE
        // everywhere.
        bss.ht = spec.band != Band::Band6G;
        bss.vht = spec.band == Band::Band5G;
        bss.he = true;
        bss.security =
            spec.security == ApSecurity::Wpa2 ? sim::ApSecurity::Wpa2Psk : sim::ApSecurity::Open;
        World w;
        w.spec = spec;
        // Only built here; Open starts it and Close stops it for each session.
        w.ap = std::make_unique<sim::AccessPoint>(air_, bss);
        if (spec.security == ApSecurity::Wpa2) {
            sim::ApRsnConfig rsn;
            rsn.akm = os::crypto::Akm::Psk;
            rsn.passphrase = spec.passphrase;
            w.ap->EnableRsn(std::move(rsn));
        } else {
            // An open network has no cipher side that collects data, so a separate receiver with
            // the access point's address is tuned to its channel.
            uint8_t address[6];
            std::memcpy(address, spec.bssid.data(), 6);
            w.dataSide = std::make_unique<sim::ReceivingPeer>(address);
            air_.Tune(w.dataSide.get(), bss.channel);
        }
        Emit(EventKind::Info, "ap " + spec.name + " \"" + spec.ssid + "\" " +
                                  ChannelText(bss.channel) + " " + MacText(spec.bssid.data()) +
                                  (spec.security == ApSecurity::Wpa2 ? " wpa2" : " open"));
        world_.push_back(std::move(w));
    }

    // Steps, with each open's session repeated for every chip it names.
    const auto& steps = scenario_.steps;
    size_t i = 0;
    // Walks the scenario by sessions: i stands either on a step outside of one or on an open step,
    // from which it jumps past the matching close.
    while (i < steps.size()) {
        const Step& step = steps[i];
        if (step.kind != StepKind::Open) {
            // Outside a session: the world's faults, waits and the capture check.
            if (step.kind == StepKind::Fault) Fault(step);
            // A plain wait, during which virtual time passes without a driver or chip to settle.
            if (step.kind == StepKind::Wait) RunUntil([] { return false; }, step.ms);
            if (step.kind == StepKind::Expect) Expect(step);
            ++i;
            continue;
        }
        // Finds the session's end. Without a close step it ends with the scenario, and the open
        // step lends its line number to the report.
        size_t close = i + 1;
        while (close < steps.size() && steps[close].kind != StepKind::Close) ++close;
        // The same steps are played again in full for each chip. With an open at 0 and a close at
        // 4, steps 1 to 3 run once per chip, and then the walk goes on at 5.
        for (uint16_t chip : step.chips) {
            if (Open(step, chip)) {
                // StepFailed sets skipping_, which ends the loop before the next step; the close
                // below still runs.
                for (size_t k = i + 1; k < close && !skipping_; ++k) {
                    const Step& s = steps[k];
                    // The steps' return values are not needed here, as StepFailed has recorded the
                    // failure and set the flag.
                    switch (s.kind) {
                        case StepKind::Show:
                            Show(s);
                            break;
                        case StepKind::Scan:
                            Scan(s);
                            break;
                        case StepKind::Connect:
                            Connect(s);
                            break;
                        case StepKind::Disconnect:
                            Disconnect(s);
                            break;
                        case StepKind::Traffic:
                            Traffic(s);
                            break;
                        case StepKind::Fault:
                            Fault(s);
                            break;
                        case StepKind::Wait:
                            Emit(EventKind::Step, "wait " + std::to_string(s.ms) + " ms (line " +
                                                      std::to_string(s.line) + ")");
                            RunUntil([] { return false; }, s.ms);
                            break;
                        case StepKind::Expect:
                            Expect(s);
                            break;
                        case StepKind::Ctl:
                            Ctl(s);
                            break;
                        case StepKind::Owner:
                            Owner(s);
                            break;
                        case StepKind::Client:
                            Client(s);
                            break;
                        case StepKind::Leave:
                            Leave(s);
                            break;
                        case StepKind::Stop:
                            Stop(s);
                            break;
                        case StepKind::Discover:
                            Discover(s);
                            break;
                        case StepKind::Negotiate:
                            Negotiate(s);
                            break;
                        case StepKind::Open:
                        case StepKind::Close:
                            break;
                    }
                }
            }
            // Also after a failed open, so that the next chip starts from a released adapter and
            // an empty slot.
            Close(close < steps.size() ? steps[close] : step);
        }
        i = close + 1;
    }
    // The receivers are taken off the air before they are destroyed with world_.
    for (World& w : world_) {
        if (w.dataSide != nullptr) air_.Detach(w.dataSide.get());
        w.ap.reset();
    }
    // A path given in the options goes before the scenario's own; if both are empty no capture is
    // written.
    const std::string capture =
        !options_.capturePath.empty() ? options_.capturePath : scenario_.capture;
    if (!capture.empty()) {
        const bool written = air_.WritePcap(capture);
        timeline_.Add(Since(NowUs()), "-", written ? EventKind::Info : EventKind::Failure,
                      (written ? "capture written to " : "capture could not be written to ") +
                          capture + " (" + std::to_string(air_.CapturedCount()) + " frames, " +
                          std::to_string(beaconsSeen_) + " beacons)");
        // A capture that could not be written makes the run count as failed even if the steps went
        // well.
        if (!written) ++result_.stepsFailed;
    }
    host_.Unload();
    return result_;
}

}  // namespace

RunResult RunScenario(const Scenario& scenario, const RunOptions& options, Timeline& timeline) {
    // Declared before the runner and therefore destroyed after it, so file access of the whole
    // run, including its end, falls within the sandbox.
    os::ScopedFileSandbox sandbox;
    Runner runner(scenario, options, timeline);
    return runner.Run();
}

}  // namespace qvosim

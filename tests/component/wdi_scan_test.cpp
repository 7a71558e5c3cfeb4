// The OS's scan task over the WDI host, on an opened simulated adapter: the
// gates that answer at once, the request handed to connection control, the
// adapter's scan record it becomes on the MLME thread, and the completion
// the OS receives when the scan is reported done. The firmware side of the
// scan (command, channel walk, scan-done event) is not on this road: a test
// ends the scan the way the scan-done event does, through the scan end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmeconnect_scan.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/adapter.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/ndiswdi_scan.h"
#include "driver/platform/wdi/wditask.h"
#include "os/wdi/oids.h"
#include "os/wdi/tlv.h"
#include "tests/support/mlme_idle.h"
#include "tests/support/opened_sim_fixture.h"

namespace {

using namespace os::wdi;

// Checks the scan path from single functions up to whole OS messages. Mapping and buffer tests
// call the translation helpers with no adapter. The ScanTask tests send a ScanBuilder record
// through the host or straight into the translation, read the scan record and flags it leaves,
// then report the scan end and look for the completion. Work passes from the test thread to a work
// item and on to the MLME thread, so the helpers wait for both before a test reads shared adapter
// state. ScanGates covers the requests that are answered without a scan.
constexpr NDIS_STATUS kScanComplete = NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE;

using simtest::WaitFor;

// A scan request as the OS builds it; the record points into the builder.
struct ScanBuilder {
    // These vectors own the storage that Record hands out as raw pointers. The builder must
    // outlive the record, and adding to it after Record can move the storage the record points at.
    std::vector<WdiScanSsid> ssids;
    std::vector<uint8_t> ies;
    // Runs parallel to bands: entry i holds the channels of bands[i]. Band adds to both at once,
    // and Record joins them by index.
    std::vector<std::vector<uint32_t>> channelLists;
    std::vector<WdiBandChannel> bands;
    std::vector<WdiScan6GhzEntry> sixGhz;
    uint32_t scanType = 1;
    uint32_t trigger = 1;

    // A nonzero length replaces the string's own size, so a test can claim more bytes than it
    // supplies: 32 characters with length 33 give Length 33, while the copy stays bounded by the
    // Bytes array. Zero stands for "use the string's size", so an empty SSID comes from an empty
    // string.
    ScanBuilder& Ssid(const std::string& s, uint8_t length = 0) {
        WdiScanSsid e{};
        e.Length = length != 0 ? length : static_cast<uint8_t>(s.size());
        std::memcpy(e.Bytes, s.data(), std::min<size_t>(s.size(), sizeof(e.Bytes)));
        ssids.push_back(e);
        return *this;
    }
    ScanBuilder& Band(uint32_t band, std::vector<uint32_t> channels) {
        channelLists.push_back(std::move(channels));
        // The channel list stays empty here; Record fills it in once no more bands are being
        // added.
        bands.push_back(WdiBandChannel{band, {}});
        return *this;
    }
    // Builds the record from what was added so far. An optional part gets its presence bit only
    // when its vector holds something, so an untouched builder yields a record with the fixed
    // fields alone.
    WdiScanParameters Record() {
        WdiScanParameters p{};
        // All ones is the broadcast address, so the scan is not tied to one BSS; a test that wants
        // a given BSSID overwrites it afterwards.
        std::memset(p.Bssid, 0xFF, 6);
        p.ScanMode = {scanType, trigger};
        p.DwellTime = {20, 110, 0};
        if (!ssids.empty()) {
            p.Presence |= WDI_SCAN_SSID_LIST_PRESENT;
            p.SsidList = {static_cast<uint32_t>(ssids.size()), ssids.data()};
        }
        if (!ies.empty()) {
            p.Presence |= WDI_SCAN_VENDOR_IE_PRESENT;
            p.VendorIes = {static_cast<uint32_t>(ies.size()), ies.data()};
        }
        if (!bands.empty()) {
            for (size_t i = 0; i < bands.size(); ++i) {
                // The array pointers are taken at this late point because growing the vectors
                // earlier would have left them stale.
                bands[i].Channels = {static_cast<uint32_t>(channelLists[i].size()),
                                     channelLists[i].data()};
            }
            p.Presence |= WDI_SCAN_BAND_CHANNEL_PRESENT;
            p.BandChannels = {static_cast<uint32_t>(bands.size()), bands.data()};
        }
        if (!sixGhz.empty()) {
            p.Presence |= WDI_SCAN_6GHZ_PRESENT;
            p.Band6GhzChannels = {static_cast<uint32_t>(sixGhz.size()), sixGhz.data()};
        }
        return p;
    }
};

// ---------------------------------------------------------------- pure mappings

TEST(ScanMappings, BandsAndScanTypesMapAsTheTablesSay) {
    struct Row {
        uint32_t in, toInternal, fromInternal, scanType;
    };
    // Input value: as a WDI band, as an internal band, as a WDI scan type.
    constexpr Row kRows[] = {
        {0, 1, 1, DOT11_SCAN_TYPE_FORCED}, {1, 1, 1, DOT11_SCAN_TYPE_ACTIVE},
        {2, 2, 2, DOT11_SCAN_TYPE_PASSIVE}, {3, 1, 5, DOT11_SCAN_TYPE_AUTO},
        {5, 3, 1, DOT11_SCAN_TYPE_FORCED},  {0xFFFFFFFF, 1, 1, DOT11_SCAN_TYPE_FORCED},
    };
    // The same number is fed to three unrelated mappings. For 5, WDI band 5 becomes internal band
    // 3, while 5 is no known internal band and falls back to WDI band 1, and as a scan type it
    // falls back to forced. The 0xFFFFFFFF row shows the same fallbacks at the top of the range.
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(WdiBandToInternal(nullptr, r.in), r.toInternal);
        EXPECT_EQ(InternalBandToWdi(nullptr, r.in), r.fromInternal);
        EXPECT_EQ(GetWdiDot11ScanType(r.in), r.scanType);
    }
}

// ---------------------------------------------------------------- the request buffer

TEST(ScanRequestBuffer, TwoSsidsAndTenElementBytesGiveTheExactRequest) {
    ScanBuilder b;
    b.Ssid("home").Ssid("cafe-5G");
    b.ies = {0xDD, 0x08, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01};
    b.scanType = 2;
    WdiScanParameters p = b.Record();
    const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(p.Bssid, bssid, 6);
    // 56 fixed bytes, two SSID slots of 36 bytes and 10 element bytes: 56 + 72 + 10 = 138.
    ASSERT_EQ(NdisWdiDot11ScanRequestSize(&p), 138u);
    // The 0xEE fill makes unwritten bytes visible: the comparison with the zero-based golden
    // buffer passes only if padding and the unused tail of each SSID slot are cleared too.
    std::vector<uint8_t> buffer(138, 0xEE);
    ASSERT_EQ(NdisWdiFillDot11ScanRequest(buffer, &p), STATUS_SUCCESS);

    std::vector<uint8_t> golden(138, 0);
    const uint8_t head[] = {
        0x03, 0, 0, 0,                       // BSS type: any
        0x02, 0x11, 0x22, 0x33, 0x44, 0x55,  // BSSID
        0, 0,                                // alignment
        0x02, 0, 0, 0,                       // passive
        0, 0, 0, 0,                          // not restricted
        0, 0, 0, 0,                          // SSIDs at buffer offset 0
        0x02, 0, 0, 0,                       // two SSIDs
    };
    std::memcpy(golden.data(), head, sizeof(head));
    // Offsets in the request count from the end of the 56-byte fixed part, so 72 points at byte 56
    // + 72 = 128, where the elements are placed below.
    golden[48] = 72;  // elements after the SSIDs
    golden[52] = 10;  // element length
    // A slot is a 4-byte length followed by 32 name bytes. Slot 0 starts at 56 with its name at
    // 60; slot 1 starts at 56 + 36 = 92 with its name at 96.
    golden[56] = 4;
    std::memcpy(&golden[60], "home", 4);
    golden[92] = 7;
    std::memcpy(&golden[96], "cafe-5G", 7);
    std::memcpy(&golden[128], b.ies.data(), 10);
    EXPECT_EQ(buffer, golden);
    EXPECT_EQ(MlmeScanRequestCheck(buffer), STATUS_SUCCESS);
}

TEST(ScanRequestBuffer, NoSsidListGivesOneWildcardSlot) {
    ScanBuilder b;
    b.ies = {0x7F, 0x01, 0x04};
    WdiScanParameters p = b.Record();
    // A missing SSID list still takes up one 36-byte slot, so the size function and the fill must
    // both count it; otherwise the elements would land on the wrong offset.
    ASSERT_EQ(NdisWdiDot11ScanRequestSize(&p), 56u + 36u + 3u);
    std::vector<uint8_t> buffer(95);
    ASSERT_EQ(NdisWdiFillDot11ScanRequest(buffer, &p), STATUS_SUCCESS);
    EXPECT_EQ(buffer[24], 1);   // one SSID
    EXPECT_EQ(buffer[48], 36);  // elements after it
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 56, buffer.begin() + 92),
              std::vector<uint8_t>(36, 0));  // length 0: the wildcard
    // The first element byte follows the empty slot directly, at 56 + 36 = 92.
    EXPECT_EQ(buffer[92], 0x7F);
}

TEST(ScanRequestBuffer, AnSsidLongerThanItsSlotIsRefusedWithoutSpilling) {
    ScanBuilder b;
    b.Ssid("first").Ssid(std::string(32, 'x'), 33).Ssid("third");
    WdiScanParameters p = b.Record();
    // The buffer starts zeroed so that the last check means something: byte 56 + 72 = 128 is the
    // low byte of the third slot's length, which would read 5 had "third" been copied.
    std::vector<uint8_t> buffer(NdisWdiDot11ScanRequestSize(&p), 0);
    EXPECT_EQ(NdisWdiFillDot11ScanRequest(buffer, &p), NDIS_STATUS_INVALID_LENGTH);
    // The third slot, after the refused one, was never written.
    EXPECT_EQ(buffer[56 + 2 * 36], 0);
}

// Requests that lie about their own shape are refused before they are queued.
struct CheckCase {
    const char* name;
    // Receives a valid request with two SSIDs and 600 element bytes, and may change single bytes,
    // cut it short or replace it altogether.
    std::function<void(std::vector<uint8_t>&)> edit;
    NTSTATUS expected;
};

class ScanRequestCheck : public ::testing::TestWithParam<CheckCase> {};

// Builds the plainest request the check accepts when the counts are within bounds: any BSS type,
// active scan, elements right behind the SSID slots. The SSID offset and the slot lengths stay 0,
// so every slot is a wildcard. The SSID count is written as one byte.
std::vector<uint8_t> ValidRequest(uint32_t ssids, uint32_t ieLength) {
    std::vector<uint8_t> r(56 + 36 * ssids + ieLength, 0);
    r[0] = 3;
    r[12] = 1;
    r[24] = static_cast<uint8_t>(ssids);
    os::ByteWriter(std::span<uint8_t>(r).subspan(48)).U32(36 * ssids);
    os::ByteWriter(std::span<uint8_t>(r).subspan(52)).U32(ieLength);
    return r;
}

TEST_P(ScanRequestCheck, Refuses) {
    // 600 element bytes is the largest accepted length, so the Valid case also pins the upper
    // bound. The request is 56 + 72 + 600 = 728 bytes long.
    std::vector<uint8_t> r = ValidRequest(2, 600);
    GetParam().edit(r);
    EXPECT_EQ(MlmeScanRequestCheck(r), GetParam().expected);
}

// Each refusal breaks one rule. Three SSIDs claimed in a request with two slots need 56 + 108 =
// 164 bytes where 128 exist, and 0x10 in byte 21 makes the SSID offset 4096. Byte 15 is the top
// byte of the little-endian scan type at 12, so 0x80 there sets the forced bit: refused over base
// type 0, accepted over base type 3.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ScanRequestCheck,
    ::testing::Values(
        CheckCase{"Valid", [](std::vector<uint8_t>&) {}, STATUS_SUCCESS},
        CheckCase{"ShorterThanTheFixedPart", [](std::vector<uint8_t>& r) { r.resize(55); },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"NineSsids", [](std::vector<uint8_t>& r) { r = ValidRequest(9, 0); },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"SsidCountPastTheEnd",
                  [](std::vector<uint8_t>& r) { r = ValidRequest(2, 0); r[24] = 3; },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"SsidOffsetPastTheEnd", [](std::vector<uint8_t>& r) { r[21] = 0x10; },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"SsidLongerThan32", [](std::vector<uint8_t>& r) { r[56 + 36] = 33; },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"ElementsPastTheEnd", [](std::vector<uint8_t>& r) { r.pop_back(); },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"ElementOffsetWraps",
                  [](std::vector<uint8_t>& r) {
                      // In 32 bits, 0xFFFFFFF0 + 600 wraps to 584, and with the fixed 56 bytes
                      // that is 640, inside the 728-byte request. A bounds check that adds offset
                      // and length in 32 bits would therefore let it pass.
                      os::ByteWriter(std::span<uint8_t>(r).subspan(48)).U32(0xFFFFFFF0);
                  },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"ElementsAbove600",
                  [](std::vector<uint8_t>& r) { r = ValidRequest(2, 601); },
                  NDIS_STATUS_INVALID_LENGTH},
        CheckCase{"BssTypeFour", [](std::vector<uint8_t>& r) { r[0] = 4; }, STATUS_NOT_SUPPORTED},
        CheckCase{"ForcedScanTypeWithoutBase",
                  [](std::vector<uint8_t>& r) { r[12] = 0; r[15] = 0x80; },
                  STATUS_NOT_SUPPORTED},
        CheckCase{"ForcedAutoScan", [](std::vector<uint8_t>& r) { r[12] = 3; r[15] = 0x80; },
                  STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- over the WDI host

// Port 0 connected on channel 36 beside the Wi-Fi Direct device port, which
// listens (or not) on the given channel. The device port stands in the last
// port slot; DropDevicePort takes it out again.
PortContext gDevicePort;
// Stores the address of a global port in the adapter, so the port outlives this call and keeps its
// values from one test to the next; the fields set here are written anew each time. Pair it with
// DropDevicePort before calling it again, because it insists on an empty slot.
void DeviceListening(AdapterContext* a, uint8_t listening, uint8_t listenChannel) {
    a->Ports[0]->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    a->Ports[0]->Channel = 36;
    gDevicePort.PortType = PORT_TYPE_P2P_DEVICE;
    gDevicePort.PortNumber = MAX_PORT_NUM - 1;
    gDevicePort.InUse = 1;
    gDevicePort.Adapter = a;
    gDevicePort.P2pListenWanted = listening;
    gDevicePort.ListenChannel = listenChannel;
    // The slot must be free before it is overwritten. A fatal assertion leaves only this helper,
    // so the calling test carries on without the device port.
    ASSERT_EQ(a->Ports[MAX_PORT_NUM - 1], nullptr);
    a->Ports[MAX_PORT_NUM - 1] = &gDevicePort;
}
void DropDevicePort(AdapterContext* a) {
    // The comparison makes this harmless when the device port was never put in, so BeforeClose can
    // call it after every test.
    if (a->Ports[MAX_PORT_NUM - 1] == &gDevicePort) a->Ports[MAX_PORT_NUM - 1] = nullptr;
}

class ScanTask : public OpenedSimFixture<> {
protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        adapter_ = PlugAndOpen(0x3A51);
        ASSERT_NE(adapter_, nullptr);
        port_ = adapter_->Ports[0];
        ASSERT_NE(port_, nullptr);
        port_->PortType = PORT_TYPE_STATION;
        // Drops whatever the open indicated, so that later counts cover only what the test itself
        // caused.
        host_.ClearIndications();
    }
    // Waits first, since the MLME thread may still be using the ports. Only then are the test's
    // own static ports taken out of the adapter and port 0's flags cleared.
    void BeforeClose() override {
        WaitMlmeIdle();
        adapter_->P2pClientPorts[0] = nullptr;
        DropDevicePort(adapter_);
        port_->PortFlags.store(0);
    }

    static WdiMessageHeader Header(uint32_t transactionId) {
        WdiMessageHeader h;
        h.PortId = 0;
        h.TransactionId = transactionId;
        return h;
    }
    // The scan task; its work item and the MLME thread have finished with it
    // when this returns.
    OidResult Scan(uint32_t transactionId, ScanBuilder& b) {
        WdiScanParameters p = b.Record();
        OidResult r = host_.SendMessage(OID_WDI_TASK_SCAN, Header(transactionId), kWdiMsgTaskScan,
                                        &p);
        // The order matters: the work item is what posts to the MLME thread, so waiting for an
        // idle MLME queue first could find it empty before the request had arrived.
        os::FlushWorkItems();
        WaitMlmeIdle();
        return r;
    }
    // Both conditions are needed: a message already taken off the queue leaves it empty while its
    // handler is still running.
    void WaitMlmeIdle() {
        ASSERT_TRUE(WaitFor([&] {
            return MlmeQueueIsEmpty(&adapter_->Mlme) && adapter_->Mlme.HandlerRunning.load() == 0;
        }));
    }
    // The scan end as the scan-done event reports it.
    void ScanDone(NTSTATUS status) {
        // Runs on the test thread, but part of the scan end may be handled on the MLME thread,
        // hence the wait before anything is checked.
        MlmeSyncScanComplete(adapter_, port_, status);
        WaitMlmeIdle();
    }
    // A request built by the translation and sent straight in, for the
    // status the task's work item does not keep.
    NDIS_STATUS Translate(uint32_t transactionId, ScanBuilder& b, uint32_t* bytesRead = nullptr) {
        // The message holds just the header, and both buffer lengths say so; the scan parameters
        // travel separately as the parsed record p. Calling the translation directly on this
        // thread is what lets its status be returned.
        std::vector<uint8_t> message(kWdiMessageHeaderSize, 0);
        WriteMessageHeader(message, Header(transactionId));
        NDIS_OID_REQUEST request{};
        request.RequestType = NdisRequestMethod;
        request.Method.Oid = OID_WDI_TASK_SCAN;
        request.Method.InformationBuffer = message.data();
        request.Method.InputBufferLength = static_cast<uint32_t>(message.size());
        request.Method.OutputBufferLength = static_cast<uint32_t>(message.size());
        WdiScanParameters p = b.Record();
        const NDIS_STATUS status = NdisWdiSetOidDot11ScanRequest(adapter_, &request, &p);
        if (bytesRead != nullptr) *bytesRead = request.Method.BytesRead;
        WaitMlmeIdle();
        return status;
    }
    uint32_t Flags() const { return adapter_->AdapterFlags.load(); }

    AdapterContext* adapter_ = nullptr;
    PortContext* port_ = nullptr;
};

TEST_F(ScanTask, AnAcceptedScanBecomesTheScanRecordAndCompletesOnceWithItsTransactionId) {
    ScanBuilder b;
    b.Ssid("home").Ssid("office");
    b.ies = {0xDD, 0x04, 0x00, 0x50, 0xF2, 0x09};
    // Three channels on band 1 and two on band 2 give the five entries checked below, in the order
    // given. 0x1A5 does not fit in a byte and shows how a wide channel number is narrowed.
    b.Band(1, {1, 6, 11}).Band(2, {36, 0x1A5});
    b.trigger = 1;
    Scan(0x51, b);

    EXPECT_TRUE(adapter_->TaskCb.Pending == 1);
    // No completion may appear yet. The task stays pending until the scan end, and the checks that
    // follow show the marks that keep it so: the pending flag, the owed completion, the waiting
    // state and the armed time-out.
    EXPECT_FALSE(host_.WaitForIndication(kScanComplete).has_value());
    EXPECT_NE(Flags() & AF_OS_SCAN_PENDING, 0u);
    EXPECT_EQ(adapter_->ScanCompletionOwed.load(), 1);
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateWaitOidListScan);
    EXPECT_EQ(adapter_->ScanRequestTimeoutTimer.Pending.load(), 1);

    const ScanReqParams& s = adapter_->ScanReq;
    EXPECT_EQ(s.ScanType, 1);
    EXPECT_EQ(s.ScanReason, 1u);
    EXPECT_EQ(s.SsidType, SCAN_SSID_LISTED);
    ASSERT_EQ(s.SsidCount, 4);  // the last SSID fills the free slots
    const char* expected[] = {"home", "office", "office", "office"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Ssid[i]), s.SsidLength[i]),
                  expected[i]);
    }
    // The OS's elements come first; the scan start appends its own behind
    // them.
    ASSERT_GE(s.ExtraIeLength, b.ies.size());
    EXPECT_EQ(std::vector<uint8_t>(s.ExtraIe, s.ExtraIe + b.ies.size()), b.ies);
    // Marks the boundary between the OS's elements and the driver's own: six OS bytes, so the
    // driver's start at index 6.
    EXPECT_EQ(adapter_->ScanOwnIeStart, b.ies.size());
    EXPECT_EQ(s.ChannelKind, SCAN_CHANNEL_LISTED);
    ASSERT_EQ(s.ChannelCount, 5);
    EXPECT_EQ(s.Channels[0].Band, 1u);
    EXPECT_EQ(s.Channels[2].Channel, 11);
    EXPECT_EQ(s.Channels[4].Band, 2u);
    EXPECT_EQ(s.Channels[4].Channel, 0xA5);  // the low byte of the OS's value
    EXPECT_EQ(s.StaScanMark, 5);
    EXPECT_EQ(s.UseV2, 1);

    ScanDone(STATUS_SUCCESS);
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x51u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(done->Header.PortId, 0);
    // The end must undo everything the start set up: the task, both scan flags, the connection
    // control state and the time-out. Anything left over would make the next scan look like one
    // that meets a running scan.
    EXPECT_FALSE(adapter_->TaskCb.Pending == 1);
    EXPECT_EQ(Flags() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_EQ(adapter_->ScanRequestTimeoutTimer.Pending.load(), 0);

    // A second scan end for the same scan (a late time-out) sends nothing.
    ScanDone(STATUS_SUCCESS);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

// Port 0 connected beside the first Wi-Fi Direct client, connected to its
// group owner with the owner's key installed or not. (The open made no
// client port: the test's own stands in the client slot.)
void ClientConnected(AdapterContext* a, uint32_t keyValid) {
    static PortContext client;
    static MacTableEntry owner;
    a->Ports[0]->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    client.PortType = PORT_TYPE_P2P_CLIENT;
    client.PortNumber = 2;
    client.Adapter = a;
    client.PortFlags.store(PORT_FLAG_CONNECTED);
    // Resets the entry, so nothing from an earlier call remains beside the role and key state set
    // next.
    owner = MacTableEntry{};
    owner.RoleType = WLAN_ROLE_P2P_CLIENT;
    owner.KeyValid = keyValid;
    client.MacTabHead = &owner;
    a->P2pClientPorts[0] = &client;
}

// Gates that answer the OS at once: no scan reaches connection control.
struct GateCase {
    const char* name;
    std::function<void(AdapterContext*, PortContext*)> setup;
    NTSTATUS status;
};

// A parameterized test needs TestWithParam as its base, so the opened-adapter fixture takes that
// base as a template argument instead of sharing ScanTask's setup.
class ScanGates : public OpenedSimFixture<::testing::TestWithParam<GateCase>> {
protected:
    void SetUp() override {
        OpenedSimFixture::SetUp();
        adapter_ = PlugAndOpen(0x3A51);
        ASSERT_NE(adapter_, nullptr);
        adapter_->Ports[0]->PortType = PORT_TYPE_STATION;
        host_.ClearIndications();
    }
    void BeforeClose() override {
        adapter_->P2pClientPorts[0] = nullptr;
        DropDevicePort(adapter_);
        adapter_->Ports[0]->PortFlags.store(0);
    }
    AdapterContext* adapter_ = nullptr;
};

TEST_P(ScanGates, CompleteAtOnceWithTheirStatus) {
    PortContext* port = adapter_->Ports[0];
    // Puts the adapter into the gated state after the open and before the request, so the scan
    // task is the first thing to meet it.
    GetParam().setup(adapter_, port);
    ScanBuilder b;
    b.Ssid("home");
    WdiScanParameters p = b.Record();
    WdiMessageHeader h;
    h.TransactionId = 0x61;
    host_.SendMessage(OID_WDI_TASK_SCAN, h, kWdiMsgTaskScan, &p);
    os::FlushWorkItems();

    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x61u);
    // The header carries the status as an unsigned 32-bit value, so the signed NTSTATUS is cast
    // before the comparison.
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(GetParam().status));
    EXPECT_FALSE(adapter_->TaskCb.Pending == 1);
    EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_OS_SCAN_PENDING | AF_SCAN_RUNNING), 0u);
    EXPECT_EQ(adapter_->ScanCompletionOwed.load(), 0);
    // Nothing was posted: no time-out armed, connection control idle.
    EXPECT_EQ(adapter_->ScanRequestTimeoutTimer.Pending.load(), 0);
    EXPECT_EQ(port->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

// STATUS_SUCCESS here does not mean that a scan ran: five of the eight gates complete the task as
// done with nothing started, and the other three report an error. In the listening case the device
// port is on channel 6 while port 0 is on 36.
INSTANTIATE_TEST_SUITE_P(
    Gates, ScanGates,
    ::testing::Values(
        GateCase{"RadioOff",
                 [](AdapterContext* a, PortContext*) { a->AdapterFlags.fetch_or(AF_RADIO_OFF); },
                 STATUS_NDIS_DOT11_POWER_STATE_INVALID},
        GateCase{"ApOpModeSubState",
                 [](AdapterContext*, PortContext* p) { p->PortSubState = 4; },
                 STATUS_INSUFFICIENT_RESOURCES},
        GateCase{"NetworkMonitor",
                 [](AdapterContext*, PortContext* p) { p->CurrentOpMode = OP_MODE_MONITOR; },
                 STATUS_NDIS_DOT11_MEDIA_IN_USE},
        GateCase{"PrivateScanOwnsTheScanner",
                 [](AdapterContext* a, PortContext*) { a->PrivateScanActive = 1; },
                 STATUS_SUCCESS},
        GateCase{"SnifferMode", [](AdapterContext* a, PortContext*) { a->SnifferModeOn = 1; },
                 STATUS_SUCCESS},
        GateCase{"TransitionCandidatesWithoutRoaming",
                 [](AdapterContext* a, PortContext*) {
                     a->BtmChannelsValid = 1;
                     a->BtmChannels[0] = 36;
                 },
                 STATUS_SUCCESS},
        GateCase{"WiFiDirectDeviceListensOnAnotherChannel",
                 [](AdapterContext* a, PortContext*) { DeviceListening(a, 1, 6); },
                 STATUS_SUCCESS},
        GateCase{"WiFiDirectClientKeyNotInstalled",
                 [](AdapterContext* a, PortContext*) { ClientConnected(a, 0); }, STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

// The listening device holds the scan back only while it listens, and only
// when its listen channel is not port 0's own.
TEST_F(ScanTask, AWiFiDirectDeviceNotListeningOrOnTheStationsChannelLetsTheScanRun) {
    struct Case {
        uint8_t listening, channel;
    };
    // Each case removes one half of the gate's condition: the first has a different channel but no
    // listening, the second listens on channel 36, which is port 0's own.
    for (const Case c : {Case{0, 6}, Case{1, 36}}) {
        SCOPED_TRACE(testing::Message() << "listening " << int{c.listening} << " on " << int{c.channel});
        DeviceListening(adapter_, c.listening, c.channel);
        ScanBuilder b;
        b.Ssid("home");
        Scan(0x72, b);
        EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateWaitOidListScan);
        // This is the difference from a gate: a gated task would already have its completion here,
        // while a running scan has none until ScanDone.
        EXPECT_FALSE(host_.WaitForIndication(kScanComplete).has_value());
        ScanDone(STATUS_SUCCESS);
        EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
        host_.ClearIndications();
        // The next round puts the device port in again and needs the slot empty.
        DropDevicePort(adapter_);
    }
}

// The Wi-Fi Direct client's gate holds only while the group owner's key is
// missing: with it installed the scan runs.
TEST_F(ScanTask, AWiFiDirectClientWithItsKeyInLetsTheScanRun) {
    // The valid key is the only difference from the gate case that completes at once.
    ClientConnected(adapter_, 1);
    ScanBuilder b;
    b.Ssid("home");
    Scan(0x70, b);
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateWaitOidListScan);
    EXPECT_FALSE(host_.WaitForIndication(kScanComplete).has_value());
    ScanDone(STATUS_SUCCESS);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

TEST_F(ScanTask, AScanWhileAScanRunsIsAnsweredAndLeavesTheRunningScanAlone) {
    // A scan the driver started itself is running, with its time-out armed.
    adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
    // The time-out is armed by hand so that the later check can show the second request neither
    // cancelled nor used up the timer of the running scan. Connection control is left idle,
    // because the running scan is imitated by its flag and timer alone.
    PlatformArmTimer(port_, &adapter_->ScanRequestTimeoutTimer, SCAN_REQUEST_TIMEOUT_MS);
    ScanBuilder b;
    Scan(0x71, b);

    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x71u);
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_FALSE(adapter_->TaskCb.Pending == 1);
    EXPECT_NE(Flags() & AF_SCAN_RUNNING, 0u);
    EXPECT_EQ(Flags() & AF_OS_SCAN_PENDING, 0u);
    // The second request has its answer already, so it must not leave a completion owed; otherwise
    // the end of the running scan would send another one.
    EXPECT_EQ(adapter_->ScanCompletionOwed.load(), 0);
    EXPECT_EQ(adapter_->ScanRequestTimeoutTimer.Pending.load(), 1);
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateIdle);

    // The running scan still ends the way it would have: flags cleared, and
    // no completion for a task that is no longer there.
    port_->CntlMachine.CurrState = CntlStateWaitOidListScan;
    ScanDone(STATUS_SUCCESS);
    EXPECT_EQ(Flags() & AF_SCAN_RUNNING, 0u);
    // Still the one completion that answered 0x71; the end of the driver's own scan adds none.
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

TEST_F(ScanTask, ADriverScanThatFailsToStartClearsTheRunningMarkWithoutAnOsCompletion) {
    // Imitates a scan of the driver's own by its flag and the waiting state. No OS task is
    // pending, so the failed end has nothing to complete.
    adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
    port_->CntlMachine.CurrState = CntlStateWaitOidListScan;
    ScanDone(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Flags() & AF_SCAN_RUNNING, 0u);
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateIdle);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 0u);
}

// The scan's time-out fires while an action on the MLME thread works on
// connection control (a roam's join under way, say): the time-out waits
// for it instead of setting the state under it, then ends the OS's scan.
namespace {
// Handshake between the test and the MLME thread: 0 before the action runs, 1 once it holds the
// thread, 2 when the test lets it go.
std::atomic<int> gHold{0};
// The state the action sees just before it returns, which shows whether anything changed it while
// the thread was held.
std::atomic<uint32_t> gStateAtEnd{0};
// Must be set before the message is queued, because the action reads it on the MLME thread.
PortContext* gHeldPort = nullptr;
void HoldingJoinAction(AdapterContext*, MlmeQueueElement*) {
    gHeldPort->CntlMachine.CurrState = CntlStateWaitJoin;
    // Set only after the state, so a test that sees 1 can rely on connection control being in the
    // join wait.
    gHold = 1;
    while (gHold.load() == 1) std::this_thread::yield();
    gStateAtEnd = gHeldPort->CntlMachine.CurrState.load();
}
}  // namespace

TEST_F(ScanTask, TheTimeOutLeavesConnectionControlToTheMlmeThread) {
    ScanBuilder b;
    b.Ssid("home");
    Scan(0x55, b);
    ASSERT_EQ(adapter_->ScanRequestTimeoutTimer.Pending.load(), 1);
    constexpr uint32_t kSpareMsg = 10;
    gHold = 0;
    gHeldPort = port_;
    // The MLME thread reads the state table, so the entry is replaced only while that thread is
    // idle. The action is installed for the machine's present state, and the message must reach it
    // in that state.
    ASSERT_TRUE(simtest::WhenMlmeIdle(adapter_, [&] {
        StateTableSetAction(&port_->SyncMachine, port_->SyncMachine.CurrState, kSpareMsg,
                            HoldingJoinAction);
    }));
    ASSERT_TRUE(MlmeEnqueue(adapter_, port_, SYNC_STATE_MACHINE, kSpareMsg, 0, 0, nullptr));
    // The clock may move only once the action holds the thread; earlier, the time-out could be
    // handled before there was anything to wait for.
    ASSERT_TRUE(WaitFor([] { return gHold.load() == 1; }));

    os::Clock::AdvanceMs(SCAN_REQUEST_TIMEOUT_MS);
    // The timer has run once it posted, or (as it did) changed the state.
    ASSERT_TRUE(WaitFor([&] {
        // Either outcome ends the wait, so a time-out that changed the state directly is caught by
        // the next check instead of by a wait that runs out.
        return !MlmeQueueIsEmpty(&adapter_->Mlme) ||
               port_->CntlMachine.CurrState.load() != CntlStateWaitJoin;
    }));
    EXPECT_EQ(port_->CntlMachine.CurrState.load(), CntlStateWaitJoin);
    // Releases the thread; the queued time-out can now be handled and ends the OS's scan.
    gHold = 2;
    WaitMlmeIdle();
    EXPECT_EQ(gStateAtEnd.load(), CntlStateWaitJoin);

    // Then the OS's scan ends, once.
    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x55u);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
    EXPECT_EQ(Flags() & AF_OS_SCAN_PENDING, 0u);
    EXPECT_EQ(port_->CntlMachine.CurrState.load(), CntlStateIdle);
}

TEST_F(ScanTask, AnAbortBeforeTheFirmwareAnswersEndsTheScanThroughTheScanRoadOnce) {
    ScanBuilder b;
    b.Ssid("home");
    Scan(0x81, b);
    ASSERT_TRUE(adapter_->TaskCb.Pending == 1);
    // Set to a nonzero value by hand, so the later check for 0 shows that the abort path cleared
    // it.
    adapter_->RebootScanPhase = 2;

    // The abort message has its own transaction, 0x82, but names the scan's 0x81. The scan
    // completion must carry 0x81.
    WdiCancelParameters cancel{OID_WDI_TASK_SCAN, 0x81, 0, {}};
    host_.SendMessage(OID_WDI_ABORT_TASK, Header(0x82), kWdiMsgAbortTask, &cancel);
    WaitMlmeIdle();

    auto done = host_.WaitForIndication(kScanComplete);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x81u);
    EXPECT_EQ(adapter_->ScanAbortMark, 1);
    EXPECT_EQ(adapter_->RebootScanPhase, 0);
    EXPECT_EQ(adapter_->ScanRequestTimeoutTimer.Pending.load(), 0);
    EXPECT_EQ(Flags() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

TEST_F(ScanTask, AScanTaskAbortedBeforeItStartedAnswersRequestAborted) {
    adapter_->WdiConfig.AbortTaskImprovement = 1;
    // Stages an abort that came before its scan: the transaction is listed, remembered as the
    // aborted scan and marked, all ahead of the request with the same number.
    enqueueAbortTaskTID(adapter_, 0x91);
    adapter_->AbortedScanTransactionId = 0x91;
    setIsAbortedTID(adapter_);
    ScanBuilder b;
    uint32_t bytesRead = 0;
    EXPECT_EQ(Translate(0x91, b, &bytesRead), NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(bytesRead, kWdiMessageHeaderSize);
    // The listing is used up by the request it matched, so it no longer stands against that
    // transaction number.
    EXPECT_EQ(checkAbortTaskTidStatus(adapter_, 0x91), ABORT_TID_NOT_LISTED);
    // The short time-out ends it; nothing reached connection control.
    EXPECT_EQ(adapter_->ScanRequestTimeoutTimer.PeriodMs, SCAN_ABORTED_TIMEOUT_MS);
    EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateIdle);
    // The OS scan still counts as pending at this point; it is left for the short time-out to
    // finish.
    EXPECT_NE(Flags() & AF_OS_SCAN_PENDING, 0u);
}

TEST_F(ScanTask, OversizeRequestsAreRefusedWithoutACompletionOrClamped) {
    struct Row {
        const char* name;
        std::function<void(ScanBuilder&)> fill;
    };
    const Row kRefused[] = {
        {"nine SSIDs",
         [](ScanBuilder& b) {
             for (int i = 0; i < 9; ++i) b.Ssid("net" + std::to_string(i));
         }},
        {"an SSID of 33 bytes", [](ScanBuilder& b) { b.Ssid(std::string(32, 'a'), 33); }},
        {"601 element bytes", [](ScanBuilder& b) { b.ies.assign(601, 0xDD); }},
    };
    for (const Row& row : kRefused) {
        SCOPED_TRACE(row.name);
        ScanBuilder b;
        row.fill(b);
        // The refusal is returned directly as the request's status, so it must leave no pending
        // mark behind and, as checked after the loop, send no completion.
        EXPECT_EQ(Translate(0xA1, b), NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(Flags() & AF_OS_SCAN_PENDING, 0u);
        EXPECT_EQ(port_->CntlMachine.CurrState, CntlStateIdle);
    }
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 0u);

    // 600 element bytes fit the scan record's field.
    ScanBuilder fits;
    fits.ies.assign(600, 0xDD);
    EXPECT_EQ(Translate(0xA2, fits), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->ScanReq.ExtraIeLength, 600);
    // An accepted scan has to end before the next request; a request that meets a running scan is
    // answered without becoming the scan record, and the checks would read old values.
    ScanDone(STATUS_SUCCESS);

    // 200 channels: the first 118 are listed, in order.
    ScanBuilder many;
    std::vector<uint32_t> channels(200);
    // Entry i holds channel i + 1, so finding 118 at index 117 shows that the front of the list
    // was kept in order and the rest dropped.
    for (uint32_t i = 0; i < 200; ++i) channels[i] = i + 1;
    many.Band(1, channels);
    EXPECT_EQ(Translate(0xA3, many), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->ScanReq.ChannelCount, SCAN_CHANNEL_MAX);
    EXPECT_EQ(adapter_->ScanReq.Channels[117].Channel, 118);
    ScanDone(STATUS_SUCCESS);
}

TEST_F(ScanTask, SixGhzEntriesAddAtMostFourBssidsAndTheirShortSsidsAreClamped) {
    adapter_->FwCap6Ghz = 1;
    adapter_->Registry.Config_6G = 0xA7;
    adapter_->Registry.Win10dis6G = 0;
    ScanBuilder b;
    b.Band(5, {37});
    for (uint8_t i = 0; i < 5; ++i) {
        WdiScan6GhzEntry e{};
        std::memset(e.Bssid, 0x10 + i, 6);
        // The five entries get channels 1, 5, 9, 13 and 17 with BSSIDs filled with 0x10 to 0x14.
        // Only the first four are taken, so 17 and 0x14 must not show up.
        e.ChannelNumber = static_cast<uint8_t>(1 + 4 * i);
        b.sixGhz.push_back(e);
    }
    // A short-SSID list of ten entries where the record holds four.
    b.ies = {0xFF, 41, 58};
    // The length 41 covers one extension byte, 58, and 40 bytes of 0xAB, which are ten short SSIDs
    // of 4 bytes each.
    b.ies.resize(2 + 41, 0xAB);
    Scan(0xB1, b);

    const ScanReqParams& s = adapter_->ScanReq;
    EXPECT_EQ(s.ChannelKind, SCAN_CHANNEL_NEIGHBOUR);
    ASSERT_EQ(s.ChannelCount, 5);
    EXPECT_EQ(s.Channels[0].Band, 3u);  // WDI band 5 is 6 GHz
    EXPECT_EQ(s.Channels[0].Channel, 37);
    // The neighbours' channels are added behind the OS's 37: one plus four gives the count of 5,
    // and the last is 1 + 4 * 3 = 13.
    EXPECT_EQ(s.Channels[4].Channel, 13);
    EXPECT_EQ(s.BssidCount, 4);
    EXPECT_EQ(s.Bssid[3][0], 0x13);
    EXPECT_EQ(s.BssidChannel[3], 13);
    EXPECT_EQ(s.BssidSsidIndex[0], SCAN_BSSID_NO_SSID_INDEX);
    EXPECT_EQ(s.ShortSsidCount, SCAN_SSID_SLOTS);
    ScanDone(STATUS_SUCCESS);
    EXPECT_EQ(host_.IndicationCount(kScanComplete), 1u);
}

TEST_F(ScanTask, SingleChannelOverridesReplaceTheOsList) {
    ScanBuilder b;
    b.Band(1, {1, 6, 11});
    adapter_->ScanFilterChannelOn = 1;
    adapter_->ScanFilterChannel = 0;  // 0: every channel
    EXPECT_EQ(Translate(0xD1, b), STATUS_SUCCESS);
    // An empty list stands for all channels, so the OS's 1, 6 and 11 are dropped here as well.
    EXPECT_EQ(adapter_->ScanReq.ChannelCount, 0);
    ScanDone(STATUS_SUCCESS);

    adapter_->ScanFilterChannel = 149;
    EXPECT_EQ(Translate(0xD2, b), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->ScanReq.ChannelCount, 1);
    // The override holds just a channel number, so the band is worked out from it: 149 gives band
    // 2, and 11 further down gives band 1.
    EXPECT_EQ(adapter_->ScanReq.Channels[0].Band, 2u);
    EXPECT_EQ(adapter_->ScanReq.Channels[0].Channel, 149);
    ScanDone(STATUS_SUCCESS);

    // The filter is switched off first, so the single channel seen next can come only from the
    // other override.
    adapter_->ScanFilterChannelOn = 0;
    adapter_->LegacyP2pScanChannelOn = 1;
    adapter_->LegacyScanChannel = 11;
    EXPECT_EQ(Translate(0xD3, b), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->ScanReq.ChannelCount, 1);
    EXPECT_EQ(adapter_->ScanReq.Channels[0].Band, 1u);
    EXPECT_EQ(adapter_->ScanReq.Channels[0].Channel, 11);
    ScanDone(STATUS_SUCCESS);
}

// ---------------------------------------------------------------- scan start helpers

TEST(ScanStartHelpers, SequenceRunsToNinetyNineAndWrapsAndTheOneChannelRequestIsFilled) {
    // A value-initialized context is enough, since these helpers work on its fields without an
    // opened adapter. The sequence counter starts at 0 and is advanced before it is returned: the
    // first call gives 1, the 99th gives 99, the 100th gives 0, so 0 appears only after a wrap.
    auto adapter = std::make_unique<AdapterContext>();
    std::vector<uint8_t> seen;
    for (int i = 0; i < 101; ++i) seen.push_back(MlmeCntlGetNextScanSeqNum(adapter.get()));
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen[98], 99);
    EXPECT_EQ(seen[99], 0);
    EXPECT_EQ(seen[100], 1);

    adapter->Registry.CustomizeOneChMinDwellTime = 80;
    adapter->Registry.CustomizeOneChDFSTime = 110;
    auto record = std::make_unique<ScanReqParams>();
    // A leftover count of 40 shows that the fill replaces the channel list instead of adding to
    // it.
    record->ChannelCount = 40;
    MlmeFillScanRequest(adapter.get(), record.get(), 1, SCAN_CHANNEL_LISTED, 44, 2, 17);
    EXPECT_EQ(record->ScanType, 1);
    EXPECT_EQ(record->ChannelKind, SCAN_CHANNEL_LISTED);
    EXPECT_EQ(record->ChannelCount, 1);
    EXPECT_EQ(record->Channels[0].Band, 2u);
    EXPECT_EQ(record->Channels[0].Channel, 44);
    // The minimum and DFS dwell times come from the two registry values set above, while the 350
    // below is supplied by the fill itself.
    EXPECT_EQ(record->MinDwellTime, 80);
    EXPECT_EQ(record->DfsDwellTime, 110);
    EXPECT_EQ(record->ChannelDwellTime, 350);
    EXPECT_EQ(record->ScanToken, 17);
}

}  // namespace

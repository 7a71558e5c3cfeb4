// The port, operation-mode, radio, disconnect and reset tasks from the OS's
// side: each request goes in as a WDI message through the host, and the
// indications that come back are decoded by the host's TLV library.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>
#include <vector>

#include "driver/Common/ap/apmain.h"
#include "driver/Common/he/cnm.h"
#include "driver/Common/mlme/mlme.h"
#include "driver/Common/mlme/mlmesync_mactab.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommoninit.h"
#include "driver/platform/wdi/wditask_connect.h"
#include "driver/platform/wdi/ndiswdi_opmode.h"
#include "driver/platform/wdi/wdievent.h"
#include "driver/platform/wdi/wdievent_platform.h"
#include "driver/platform/wdi/wdigenerator.h"
#include "os/ndis/config.h"
#include "tests/support/wdi_adapter_fixture.h"

namespace {

using namespace os::wdi;

// Parses an indication's payload into a record that starts zeroed. The ASSERT macros need a
// function returning void, so a parse failure is recorded with EXPECT and the caller goes on with
// whatever the record holds. Nothing is released here; the action-frame test, whose record points
// at an element array, calls TlvParse and TlvCleanup itself.
template <typename Record>
Record Decode(const TlvMessage& m, const RecordedIndication& indication) {
    Record r{};
    EXPECT_EQ(TlvParse(m, indication.Payload, nullptr, &r, sizeof(r)), STATUS_SUCCESS);
    return r;
}

// Drives an opened adapter through OS tasks. The helpers put a request in through Task and then
// wait for the matching completion indication, which they hand back as an optional, so a test must
// check that it holds a value before reading it. Tests that need a state no task here produces
// write it straight into the adapter or port record first.
class PortTasks : public WdiAdapterFixture {
protected:
    void SetUp() override {
        WdiAdapterFixture::SetUp();
        ASSERT_EQ(Open(profile_), STATUS_SUCCESS);
        // Opening the adapter may leave indications and configuration writes behind. Both records
        // are emptied here so that the exact counts and write lists the tests compare start from
        // nothing.
        host_.ClearIndications();
        Config().ClearWrites();
    }
    void TearDown() override { WdiAdapterFixture::TearDown(); }

    os::ConfigStore& Config() { return os::AdapterConfig(adapter_->MiniportAdapterHandle); }

    // A create-port task; returns the completion, if one came.
    std::optional<RecordedIndication> CreatePort(uint32_t transactionId, uint32_t osMode,
                                                 uint32_t number) {
        WdiCreatePortParameters p{};
        p.OpModeMask = osMode;
        p.NdisPortNumber = number;
        Task(OID_WDI_TASK_CREATE_PORT, transactionId, &kWdiMsgTaskCreatePort, &p);
        return host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE);
    }

    // Switches the radio with 1 for on and 0 for off. The request goes to port 0 unless the caller
    // names another, which is why the ad hoc test can decide the outcome through port 0's
    // sub-state.
    std::optional<RecordedIndication> Radio(uint32_t transactionId, uint8_t on,
                                            uint16_t portId = 0) {
        WdiSetRadioStateParameters p{on};
        Task(OID_WDI_TASK_SET_RADIO_STATE, transactionId, &kWdiMsgTaskSetRadioState, &p, portId);
        return host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE);
    }

    // Filters the configuration writes down to those named Radio, in the order they were made. The
    // list grows over a test: after an off and an on it holds both values, not just the last.
    std::vector<uint32_t> RadioWrites() {
        std::vector<uint32_t> out;
        for (const auto& w : Config().Writes()) {
            if (w.name == u"Radio") out.push_back(static_cast<uint32_t>(w.value.integer));
        }
        return out;
    }

    AdapterProfile profile_;
};

// ---------------------------------------------------------------- ports

TEST_F(PortTasks, CreateEveryPortTypeUpToPortFourDeleteAndRecreate) {
    // One port to create: the mode as the OS numbers it, the port number, and the driver's own
    // mode expected in the port record. The list takes the numbers 0 to 4 once each, with two
    // station ports, so the type alone does not identify a port.
    struct Create {
        uint32_t osMode;
        uint32_t number;
        uint32_t opMode;
    };
    // WDI operation-mode values: station 1, device 8, client 16, group owner 32.
    const Create creates[] = {{1, 0, OP_MODE_STATION},
                              {8, 1, OP_MODE_P2P_DEVICE},
                              {32, 2, OP_MODE_P2P_GO},
                              {16, 3, OP_MODE_P2P_CLIENT},
                              {1, 4, OP_MODE_STATION}};
    // The id is raised before each use, so the five requests carry 0x101 to 0x105. A completion
    // that echoed an earlier request's id would be noticed.
    uint32_t transaction = 0x100;
    for (const Create& c : creates) {
        auto done = CreatePort(++transaction, c.osMode, c.number);
        ASSERT_TRUE(done.has_value()) << c.number;
        EXPECT_EQ(done->Header.TransactionId, transaction);
        EXPECT_EQ(done->Header.Status, 0u);
        const auto complete = Decode<WdiCreatePortComplete>(kWdiMsgCreatePortComplete, *done);
        EXPECT_EQ(complete.PortNumber, c.number);
        PortContext* port = adapter_->Ports[c.number];
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(std::memcmp(complete.MacAddress, port->MacAddress, 6), 0);
        EXPECT_EQ(port->CurrentOpMode, c.opMode);
        // Checked inside the loop because a task left pending would make the next create fail for
        // a reason that has nothing to do with its port type.
        EXPECT_FALSE(TaskPending());
    }
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE), 5u);
    // Port 0 kept the adapter's address; the others have addresses of their own.
    EXPECT_EQ(std::memcmp(adapter_->Ports[0]->MacAddress, adapter_->CurrentAddress, 6), 0);
    for (uint32_t n = 1; n < 5; ++n) {
        EXPECT_NE(std::memcmp(adapter_->Ports[n]->MacAddress, adapter_->CurrentAddress, 6), 0);
    }
    // Each port took its two default peers from the pool of 19, each its own
    // WLAN index, found again by index and by the port's address.
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1 - 2 * 5);
    // One bit per WLAN index already met. For example, a port with index 3 tests and then sets bit
    // 3, so a second port with index 3 fails. The bound asserted on the index comes before the
    // shift and keeps it within the table.
    uint32_t seen = 0;
    for (uint32_t n = 0; n < 5; ++n) {
        PortContext* port = adapter_->Ports[n];
        EXPECT_EQ(port->MacTabCount, 2u) << n;
        const uint8_t own = port->DefaultWlanIndex;
        ASSERT_LT(own, MAX_LEN_OF_MAC_TABLE) << n;
        EXPECT_EQ(seen & (1u << own), 0u) << n;
        seen |= 1u << own;
        EXPECT_EQ(MlmeSyncMacTabMatchedWlanIdx(port, own),
                  MlmeSyncMacTabMatchedBssid(port, port->MacAddress))
            << n;
    }

    // A sixth port has no record to take: refused, and the task still ends.
    auto sixth = CreatePort(0x200, 1, 5);
    ASSERT_TRUE(sixth.has_value());
    EXPECT_EQ(sixth->Header.TransactionId, 0x200u);
    EXPECT_EQ(sixth->Header.Status, static_cast<uint32_t>(NDIS_STATUS_INVALID_DATA));
    EXPECT_FALSE(TaskPending());

    // Delete the group owner, then create it again in the same slot.
    // Its completion answers the OS's request: request id and header.
    WdiDeletePortParameters del{2};
    // The result of the request is kept because its request id is needed later: the completion
    // arrives as a separate indication and must carry the same id, which is also checked not to be
    // null so that two empty ids cannot pass as a match.
    const OidResult deleteTask = Task(OID_WDI_TASK_DELETE_PORT, 0x300, &kWdiMsgTaskDeletePort, &del);
    auto deleted = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->Header.TransactionId, 0x300u);
    EXPECT_NE(deleteTask.RequestId, nullptr);
    EXPECT_EQ(deleted->RequestId, deleteTask.RequestId);
    // Deleting a port leaves its record in the slot and only marks it free, so the pointer can
    // still be read here. The create that follows takes the same record into use again.
    EXPECT_EQ(adapter_->Ports[2]->InUse, 0);
    EXPECT_FALSE(TaskPending());
    // The deleted port gives back both of its default peers. With the pool of 19, five ports leave
    // 9 entries free, four leave 11, and creating the port again brings the count back to 9.
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1 - 2 * 4);
    auto again = CreatePort(0x301, 32, 2);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Decode<WdiCreatePortComplete>(kWdiMsgCreatePortComplete, *again).PortNumber, 2);
    EXPECT_EQ(adapter_->Ports[2]->InUse, 1);
    EXPECT_EQ(adapter_->MacTab.FreeCount, MAX_LEN_OF_MAC_TABLE - 1 - 2 * 5);
    // Seven completions are the five first creates, the refused sixth and the recreated group
    // owner. A refusal is reported through the same indication, so it counts as well.
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE), 7u);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE), 1u);
}

// A completion that cannot be built ends the task with the failure instead
// of leaving it pending (which would refuse every later task).
TEST_F(PortTasks, CreatePortWhoseCompletionCannotBeBuiltFailsTheTask) {
    // The TLV pool runs dry once port 0's network is activated, after the
    // task's own message was built and parsed.
    gZqCmdSendSetQueryRequest = [](PortContext* port, uint8_t commandId, uint8_t commandClass,
                                   uint8_t extendedId, uint8_t setQuery, uint8_t option,
                                   const uint8_t* payload, uint16_t length, FwCmdCallback callback,
                                   void* context, uint32_t argument) {
        // The fault is armed while command 0x11 passes through, and the command is still recorded
        // as usual. Arming it before the request would instead break the building of the task
        // message, which uses the same pool tag.
        if (commandId == 0x11) os::FailTag(os::PoolTag(kTlvPoolTag));
        return RecordCommand(port, commandId, commandClass, extendedId, setQuery, option, payload,
                             length, callback, context, argument);
    };
    auto done = CreatePort(0x120, 1, 0);
    // The fault and the replaced send hook are global. Both are put back before the first ASSERT,
    // because a failing ASSERT leaves the test at once and would carry them into whatever runs
    // next.
    os::ClearPoolFaults();
    gZqCmdSendSetQueryRequest = RecordCommand;
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x120u);
    EXPECT_NE(done->Header.Status, 0u);
    EXPECT_FALSE(TaskPending());
    // A second create is the real proof that the failed task was closed: it can only complete with
    // status 0 if the adapter accepts tasks again and the pool works.
    auto next = CreatePort(0x121, 8, 1);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Header.Status, 0u);
}

// A new port's connection indications start from their reset position, as
// port 0's do at the adapter's start: a connect on a fresh client port may
// report its start (and so end the OS's task).
TEST_F(PortTasks, CreatedPortAdmitsAConnectionStart_DepartureIndicationsStartAtReset) {
    ASSERT_TRUE(CreatePort(0x130, 1, 0).has_value());
    ASSERT_TRUE(CreatePort(0x131, 16, 3).has_value());
    PortContext* client = adapter_->Ports[3];
    ASSERT_NE(client, nullptr);
    // The mask is read before anything is indicated, so it shows the value that port creation
    // itself left. The start indication then moves it to connecting, and the failed completion
    // moves it back to idle.
    EXPECT_EQ(client->AllowedMask.load(), INDICATION_MASK_IDLE);
    // No connect task runs in this test. The mark that a connect was requested is therefore set by
    // hand before the start is indicated directly.
    adapter_->ConnectRequested.store(1);
    PlatformIndicateConnectionStart(adapter_, client, 1, nullptr, nullptr, 0, 1);
    EXPECT_EQ(client->ConnectionStarted.load(), 1);
    EXPECT_EQ(client->AllowedMask.load(), INDICATION_MASK_CONNECTING);
    PlatformIndicateConnectionCompletion(adapter_, client, STATUS_UNSUCCESSFUL, 1);
    EXPECT_EQ(client->AllowedMask.load(), INDICATION_MASK_IDLE);
}

TEST_F(PortTasks, AccessPointPortsExistBelowNdis640) {
    adapter_->SettingsBlock->NdisVersion = 0x0006001E;  // 6.30: native operation-mode bits
    ASSERT_TRUE(CreatePort(1, 4, 0).has_value());        // station
    // The same OS value means different things by version: 8 creates an access point under this
    // native numbering, while in the first port test it created a Wi-Fi Direct device.
    auto ap = CreatePort(2, 8, 1);
    ASSERT_TRUE(ap.has_value());
    EXPECT_EQ(adapter_->Ports[1]->CurrentOpMode, OP_MODE_AP);
    // The expected address comes from the driver's own helper. The test thus checks which of the
    // derived addresses the port was given, not how the derivation works.
    uint8_t expected[6];
    Ndis6CommonGetNewMacAddress(adapter_, 3, 1, expected);  // the access point's address
    EXPECT_EQ(std::memcmp(Decode<WdiCreatePortComplete>(kWdiMsgCreatePortComplete, *ap).MacAddress,
                          expected, 6),
              0);
}

// ---------------------------------------------------------------- operation mode

struct ModeCase {
    const char* name;
    // The major version is in the upper 16 bits and the minor in the lower 16, in hexadecimal:
    // 0x00060057 is 6.87 and 0x0006001E is 6.30.
    uint32_t ndisVersion;
    uint32_t osMode;
    NDIS_STATUS status;
    uint32_t opMode;  // port's internal mode afterwards (station when refused)
    uint32_t portType;
    uint32_t subState;
};
// Case names, not the bytes of the record, in test output.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The rows pair the two numberings so that a value taken from the wrong table shows up. For
// example, 16 is a client under 6.87 but a device under 6.30, and 8 is a device under 6.87 but an
// access point under 6.30, while 32 is a group owner in both. Each numbering's station value is
// refused under the other.
const ModeCase kModeCases[] = {
    {"WdiStation", 0x00060057, 1, STATUS_SUCCESS, OP_MODE_STATION, PORT_TYPE_STATION, 0},
    {"WdiDevice", 0x00060057, 8, STATUS_SUCCESS, OP_MODE_P2P_DEVICE, PORT_TYPE_P2P_DEVICE, 5},
    {"WdiGroupOwner", 0x00060057, 32, STATUS_SUCCESS, OP_MODE_P2P_GO, PORT_TYPE_P2P_GO, 0},
    {"WdiClient", 0x00060057, 16, STATUS_SUCCESS, OP_MODE_P2P_CLIENT, PORT_TYPE_P2P_CLIENT, 1},
    // 48 names a group owner in the OS's table but is no answer of the reverse one.
    {"WdiGroupOwnerAlias", 0x00060057, 48, NDIS_STATUS_INVALID_DATA, 0, PORT_TYPE_STATION, 0},
    {"WdiNativeStationBit", 0x00060057, 4, NDIS_STATUS_INVALID_DATA, 0, PORT_TYPE_STATION, 0},
    {"NativeStation", 0x0006001E, 4, STATUS_SUCCESS, OP_MODE_STATION, PORT_TYPE_STATION, 0},
    {"NativeAccessPoint", 0x0006001E, 8, STATUS_SUCCESS, OP_MODE_AP, PORT_TYPE_AP, 2},
    {"NativeDevice", 0x0006001E, 16, STATUS_SUCCESS, OP_MODE_P2P_DEVICE, PORT_TYPE_P2P_DEVICE, 5},
    {"NativeGroupOwner", 0x0006001E, 32, STATUS_SUCCESS, OP_MODE_P2P_GO, PORT_TYPE_P2P_GO, 0},
    {"NativeClient", 0x0006001E, 64, STATUS_SUCCESS, OP_MODE_P2P_CLIENT, PORT_TYPE_P2P_CLIENT, 1},
    {"NativeMonitor", 0x0006001E, 0x80000000, STATUS_SUCCESS, OP_MODE_MONITOR, PORT_TYPE_STATION,
     0},
    {"NativeWdiStationValue", 0x0006001E, 1, NDIS_STATUS_INVALID_DATA, 0, PORT_TYPE_STATION, 0},
};

class ModeTasks : public PortTasks, public ::testing::WithParamInterface<ModeCase> {};

// Runs one row of the table as a change-operation-mode task on port 0. A refused mode must still
// produce a completion and end the task, with the error in the completion's header and the port's
// mode, type and sub-state as they were.
TEST_P(ModeTasks, ChangeOperationModeFollowsTheTableOfTheRunningNdis) {
    const ModeCase& c = GetParam();
    adapter_->SettingsBlock->NdisVersion = c.ndisVersion;
    PortContext* port = adapter_->Ports[0];
    // Starts from a known mode, so that the 0 expected in the refused rows means the task left the
    // field alone and is not a leftover from opening the adapter.
    port->CurrentOpMode = 0;
    WdiChangeOperationModeParameters p{c.osMode};
    Task(OID_WDI_TASK_CHANGE_OPERATION_MODE, 0x77, &kWdiMsgTaskChangeOperationMode, &p);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(c.status));
    EXPECT_EQ(done->Header.TransactionId, 0x77u);
    EXPECT_FALSE(TaskPending());
    EXPECT_EQ(port->CurrentOpMode, c.opMode);
    EXPECT_EQ(port->PortType, c.portType);
    EXPECT_EQ(port->PortSubState, c.subState);
    const PortOpState& op = adapter_->PortOp[0];
    // Beyond the port's own fields, some modes also register the port elsewhere in the adapter or
    // set up its role. Rows for a station, a monitor or a refused mode have nothing further to
    // check and fall to the default.
    switch (c.opMode) {
    case OP_MODE_AP:
        EXPECT_EQ(std::memcmp(op.Bssid, port->MacAddress, 6), 0);
        break;
    case OP_MODE_P2P_DEVICE:
        EXPECT_EQ(op.P2pRoleValue, P2P_ROLE_VALUE_DEVICE);
        EXPECT_EQ(adapter_->P2pDevicePortNumber, 0);
        EXPECT_EQ(networkActivations, 1);  // the device role gets its network in the firmware
        EXPECT_EQ(adapter_->PortNetworkActive[0], 1);
        break;
    case OP_MODE_P2P_GO:
        EXPECT_EQ(adapter_->P2pGoPort, port);
        EXPECT_EQ(op.OwnPeerRole, PEER_ROLE_GROUP_OWNER);
        EXPECT_EQ(op.DuplicateDetection, 1);
        break;
    case OP_MODE_P2P_CLIENT:
        EXPECT_EQ(adapter_->P2pClientPorts[0], port);
        EXPECT_EQ(op.OwnPeerRole, PEER_ROLE_CLIENT);
        break;
    default:
        break;
    }
}

// The row's name becomes part of the test's name. GoogleTest accepts only letters, digits and
// underscores there and needs each name to be unique, so a new row must follow that.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTasks, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the mode change directly, without a task, and takes one port from group owner to station
// to client to station. Each step back must empty the slot the step before had filled; a slot left
// behind would have the adapter still treat a station as a Wi-Fi Direct port.
TEST_F(PortTasks, GroupOwnerBackToStationLeavesTheWiFiDirectSlots) {
    PortContext* port = adapter_->Ports[0];
    ASSERT_EQ(NdisWdiSetCurrentOperationMode(adapter_, port, 32), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->P2pGoPort, port);
    ASSERT_EQ(NdisWdiSetCurrentOperationMode(adapter_, port, 1), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->P2pGoPort, nullptr);
    EXPECT_EQ(port->PortType, PORT_TYPE_STATION);
    ASSERT_EQ(NdisWdiSetCurrentOperationMode(adapter_, port, 16), STATUS_SUCCESS);
    ASSERT_EQ(adapter_->P2pClientPorts[0], port);
    // The MLME finds the client port where the mode change put it.
    EXPECT_EQ(GetP2pPort(adapter_, 0), port);
    // Only the first client slot was taken, so asking for the second must give nothing and not the
    // same port again.
    EXPECT_EQ(GetP2pPort(adapter_, 1), nullptr);
    ASSERT_EQ(NdisWdiSetCurrentOperationMode(adapter_, port, 1), STATUS_SUCCESS);
    EXPECT_EQ(adapter_->P2pClientPorts[0], nullptr);
    EXPECT_EQ(GetP2pPort(adapter_, 0), nullptr);
    // An ad hoc port keeps its sub-state when it becomes a station again.
    port->PortSubState = PORT_SUBSTATE_AP_OPMODE;
    // The port is a station already, so this sets the mode it has. The sub-state written by hand
    // just before must survive, unlike a sub-state that belongs to a Wi-Fi Direct role.
    ASSERT_EQ(NdisWdiSetCurrentOperationMode(adapter_, port, 1), STATUS_SUCCESS);
    EXPECT_EQ(port->PortSubState, PORT_SUBSTATE_AP_OPMODE);
}

// ---------------------------------------------------------------- radio

TEST_F(PortTasks, RadioOffRefusesScanAndConnectUntilItIsOnAgain) {
    auto off = Radio(0x10, 0);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->Header.Status, 0u);
    EXPECT_EQ(off->Header.TransactionId, 0x10u);
    EXPECT_FALSE(TaskPending());
    // The OS hears the new radio state for the whole adapter, before the
    // task's completion.
    auto status = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->Header.PortId, kWdiPortIdAdapter);
    // The two indications were waited for in the opposite order to the one they were raised in.
    // The sequence numbers settle the real order: the status must carry the lower one.
    EXPECT_LT(status->Sequence, off->Sequence);
    const auto radio = Decode<WdiRadioStatus>(kWdiMsgRadioStatus, *status);
    EXPECT_EQ(radio.SoftwareRadioState, 0);
    EXPECT_EQ(radio.HardwareRadioState, 1);
    EXPECT_EQ(RadioWrites(), std::vector<uint32_t>{2});  // software off, hardware on
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);

    // Scan and connect end at once with the power-state status.
    WdiScanParameters scanRecord{};
    scanRecord.ScanMode = {1, 1};
    Task(OID_WDI_TASK_SCAN, 0x11, &kWdiMsgTaskScan, &scanRecord);
    auto scan = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE);
    ASSERT_TRUE(scan.has_value());
    EXPECT_EQ(scan->Header.Status, static_cast<uint32_t>(STATUS_NDIS_DOT11_POWER_STATE_INVALID));
    EXPECT_EQ(scan->Header.TransactionId, 0x11u);
    WdiConnectParameters connectRecord{};
    // The connect record is left empty. With the radio off the task is answered with the
    // power-state status, so what the record asks for plays no part.
    Task(OID_WDI_TASK_CONNECT, 0x12, &kWdiMsgTaskConnect, &connectRecord);
    auto connect = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->Header.Status,
              static_cast<uint32_t>(STATUS_NDIS_DOT11_POWER_STATE_INVALID));
    EXPECT_FALSE(TaskPending());

    auto on = Radio(0x13, 1);
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(on->Header.Status, 0u);
    auto onStatus = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS);
    ASSERT_TRUE(onStatus.has_value());
    EXPECT_EQ(Decode<WdiRadioStatus>(kWdiMsgRadioStatus, *onStatus).SoftwareRadioState, 1);
    // The 2 is still there from switching the radio off; 7 is the value added by switching it on.
    EXPECT_EQ(RadioWrites(), (std::vector<uint32_t>{2, 7}));
    EXPECT_EQ(adapter_->Radio.Combined, 1);

    // A scan is taken again: it runs instead of ending at once.
    Task(OID_WDI_TASK_SCAN, 0x14, &kWdiMsgTaskScan, &scanRecord);
    EXPECT_TRUE(TaskPending());
    // The one completion counted is that of the scan refused earlier, since waiting for an
    // indication does not take it out of the count. If the new scan had ended at once, the count
    // would be 2.
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
}

TEST_F(PortTasks, RadioOffDuringAScanEndsTheScanFirst) {
    // No scan is really started: the two flags alone stand for one that is running and was asked
    // for by the OS. Switching the radio off has to clear both.
    adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING | AF_OS_SCAN_PENDING);
    ASSERT_TRUE(Radio(0x20, 0).has_value());
    EXPECT_EQ(adapter_->AdapterFlags.load() & (AF_SCAN_RUNNING | AF_OS_SCAN_PENDING), 0u);
}

TEST_F(PortTasks, AdHocPortRefusesRadioChangesAndKeepsTheState) {
    // The sub-state is what makes the port ad hoc here. After the refusal the test looks at every
    // place a radio change showed in the tests above: the software state, the status indication,
    // the stored value and the adapter flag.
    adapter_->Ports[0]->PortSubState = PORT_SUBSTATE_AP_OPMODE;
    auto done = Radio(0x30, 0);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, static_cast<uint32_t>(STATUS_NOT_SUPPORTED));
    EXPECT_EQ(adapter_->Radio.Software, 1);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_RADIO_STATUS), 0u);
    EXPECT_TRUE(RadioWrites().empty());
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
}

// ---------------------------------------------------------------- dot11 reset

TEST_F(PortTasks, StationResetTakesTheNewAddressAndRestoresConnectionDefaults) {
    PortContext* port = adapter_->Ports[0];
    cnmInitAndGetBssIndexForPort(adapter_, port);  // its network in the firmware
    PortOpState& op = adapter_->PortOp[0];
    // These fields get values a reset port would not have, so that each later check can tell a
    // restored default from a field that was never touched. The roam list is marked in its third
    // entry to show that the reset clears beyond the first.
    op.DesiredBssidCount = 3;
    op.RoamingNeeded = 1;
    op.RoamBssids[2][0] = 0x42;
    adapter_->AdapterFlags.fetch_or(AF_SCAN_RUNNING);
    // Element copies of the last connection: the reset lets them go.
    port->InUse = 1;
    // A single complete element: its second byte gives the length of the three bytes after it,
    // five bytes in all.
    const uint8_t extra[] = {0xDD, 0x03, 0x00, 0x50, 0xF2};
    ASSERT_EQ(WdiConnectReplaceElements(adapter_, &port->ExtraAssocIes, &port->ExtraAssocIesLen,
                                        extra, 64),
              STATUS_SUCCESS);
    const uint8_t hessid[6] = {0x02, 1, 2, 3, 4, 5};
    WdiSetHessidList(adapter_, port, hessid, 1);
    // Makes sure there is a list before the reset; without this the null check at the end would
    // pass even if nothing had ever been stored.
    ASSERT_NE(port->Hessids, nullptr);
    WdiDot11ResetParameters reset{};
    // The presence bit puts the address into the message. Without it the reset keeps the port's
    // address and leaves its network alone, as the older-NDIS test shows with zero deactivations.
    reset.Presence = WDI_DOT11_RESET_MAC_PRESENT;
    reset.ResetType = 1;
    const uint8_t mac[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(reset.ConfiguredMacAddress, mac, 6);
    // The network was already brought up by this test, so activations are compared with the count
    // taken here. The new address needs the network taken down once and brought up once more.
    const int activations = networkActivations;
    Task(OID_WDI_TASK_DOT11_RESET, 0x40, &kWdiMsgTaskDot11Reset, &reset);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(done->Header.TransactionId, 0x40u);
    EXPECT_FALSE(TaskPending());
    EXPECT_EQ(std::memcmp(port->MacAddress, mac, 6), 0);
    EXPECT_EQ(networkDeactivations, 1);
    EXPECT_EQ(networkActivations, activations + 1);
    EXPECT_EQ(adapter_->AdapterFlags.load() & AF_SCAN_RUNNING, 0u);
    EXPECT_EQ(op.ResetCount, 1u);
    // The default is not an empty list but one entry holding the broadcast address, which stands
    // for any BSSID; the separate any-BSSID mark must agree with it.
    EXPECT_EQ(op.DesiredBssidCount, 1u);
    const uint8_t any[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(op.DesiredBssid, any, 6), 0);
    EXPECT_EQ(op.AnyBssid, 1);
    EXPECT_EQ(op.RoamingNeeded, 0);
    EXPECT_EQ(op.RoamBssids[2][0], 0);
    EXPECT_EQ(op.AttemptSsidLength, OPMODE_SSID_LENGTH);  // NDIS above 6.39
    EXPECT_EQ(adapter_->BssRefreshMark, 1);
    EXPECT_EQ(port->ExtraAssocIes, nullptr);
    EXPECT_EQ(port->ExtraAssocIesLen, 0u);
    EXPECT_EQ(port->Hessids, nullptr);
    EXPECT_EQ(port->HessidCount, 0u);
}

TEST_F(PortTasks, StationResetOnAnOlderNdisKeepsTheAttemptSsid) {
    // 0x27 is 39, so this is version 6.39, the highest that still keeps the attempt SSID. The
    // length of 5 set next differs from the value a newer version would write.
    adapter_->SettingsBlock->NdisVersion = 0x00060027;
    adapter_->PortOp[0].AttemptSsidLength = 5;
    WdiDot11ResetParameters reset{};
    Task(OID_WDI_TASK_DOT11_RESET, 0x41, &kWdiMsgTaskDot11Reset, &reset);
    ASSERT_TRUE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE));
    EXPECT_EQ(adapter_->PortOp[0].AttemptSsidLength, 5);
    EXPECT_EQ(adapter_->PortOp[0].ResetCount, 1u);
    EXPECT_EQ(networkDeactivations, 0);  // no address given
}

TEST_F(PortTasks, AccessPointResetClearsItsPeersAndMulticastUnlessKept) {
    // The same port is reset twice, so each pass fills in the peers, flags and multicast list
    // again; otherwise the second pass would find them already cleared. The keep mode must affect
    // the multicast list alone.
    for (uint8_t keep : {0, 2}) {
        PortContext* port = adapter_->Ports[0];
        port->PortType = PORT_TYPE_AP;
        PortOpState& op = adapter_->PortOp[0];
        op.ResetKeepMode = keep;
        op.MulticastCount = 2;
        op.MulticastList[1][0] = 0x01;
        op.PeerDisconnectFlag = 1;
        // Three link flags go in and only the connected one may remain: the reset removes the
        // association and bit 14 but does not mark the link as down.
        op.LinkFlags = PORT_LINK_CONNECTED | PORT_LINK_ASSOCIATED | PORT_LINK_BIT14;
        adapter_->AssocParamCount = 1;
        adapter_->AssocParamArea[0] = 7;
        WdiDot11ResetParameters reset{};
        Task(OID_WDI_TASK_DOT11_RESET, 0x50 + keep, &kWdiMsgTaskDot11Reset, &reset);
        auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->Header.Status, 0u);
        EXPECT_EQ(op.PeerDisconnectFlag, 0);
        EXPECT_EQ(op.LinkFlags, PORT_LINK_CONNECTED);
        EXPECT_EQ(adapter_->AssocParamCount, 0u);
        EXPECT_EQ(adapter_->AssocParamArea[0], 0);
        EXPECT_EQ(op.MulticastCount, keep == 2 ? 2u : 0u) << int(keep);
        EXPECT_EQ(op.MulticastList[1][0], keep == 2 ? 1 : 0) << int(keep);
        EXPECT_EQ(op.ResetCount, 0u);  // the station reset did not run
    }
}

TEST_F(PortTasks, ResetWithoutParametersIsRefusedWithoutCompletion) {
    // A reset message without its mandatory TLV fails to parse: the task is
    // left for the OS to abort.
    Task(OID_WDI_TASK_DOT11_RESET, 0x60, nullptr, nullptr);
    EXPECT_TRUE(TaskPending());
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE), 0u);
}

// ---------------------------------------------------------------- disconnect

TEST_F(PortTasks, DisconnectOfAnUnknownPeerCompletesAtOnce) {
    WdiDisconnectParameters p{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 3};
    Task(OID_WDI_TASK_DISCONNECT, 0x70, &kWdiMsgTaskDisconnect, &p);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(done->Header.TransactionId, 0x70u);
    EXPECT_FALSE(TaskPending());
    // A zero wait mark shows that no disconnect is still expected to finish later. Were it left
    // set, a later disassociation could be taken for the end of this task.
    EXPECT_EQ(adapter_->DisconnectWait[0].load(), 0);
}

TEST_F(PortTasks, DisconnectOfEveryPeerOfAGroupOwnerCompletesWhenTheAccessPointRefuses) {
    adapter_->Ports[0]->PortType = PORT_TYPE_P2P_GO;
    // The broadcast address asks for every peer of the group. The task must end with status 0 even
    // though the access point side refuses the request, as the OS would otherwise wait for a
    // completion that never comes.
    WdiDisconnectParameters p{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 3};
    Task(OID_WDI_TASK_DISCONNECT, 0x71, &kWdiMsgTaskDisconnect, &p);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.Status, 0u);
    EXPECT_EQ(adapter_->DisconnectWait[0].load(), 0);
    EXPECT_TRUE(SentLine("mira 0"));  // the display session ends with the group
}

TEST_F(PortTasks, DisconnectOfAKnownPeerWithoutAConnectionCompletesAtOnce) {
    WdiDisconnectParameters p{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 3};
    // The peer is in the table this time, but the port has no connection. The lookup succeeds and
    // there is still nothing to take down, so no disassociation may be reported.
    ASSERT_NE(MacTableInsertEntry(adapter_, adapter_->Ports[0], p.PeerMacAddress, 1), nullptr);
    Task(OID_WDI_TASK_DISCONNECT, 0x72, &kWdiMsgTaskDisconnect, &p);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x72u);
    EXPECT_FALSE(TaskPending());
    EXPECT_EQ(adapter_->DisconnectWait[0].load(), 0);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION), 0u);
}

// A connected port: the disassociation the disconnect reports carries the
// task's completion with it.
TEST_F(PortTasks, DisconnectOfAConnectedPeerCompletesWithTheDisassociation) {
    WdiDisconnectParameters p{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 3};
    PortContext* port = adapter_->Ports[0];
    ASSERT_NE(MacTableInsertEntry(adapter_, port, p.PeerMacAddress, 1), nullptr);
    // The port must look connected to exactly this peer: the table entry, the current BSSID, the
    // connection state and the flag all have to agree before the disconnect has a link to end.
    std::memcpy(port->CurrentBssid, p.PeerMacAddress, 6);
    port->ConnectionState = 2;
    port->PortFlags.fetch_or(PORT_FLAG_CONNECTED);
    port->AllowedMask.store(INDICATION_MASK_IDLE);  // the connection was reported complete
    Task(OID_WDI_TASK_DISCONNECT, 0x73, &kWdiMsgTaskDisconnect, &p);
    auto dis = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISASSOCIATION);
    ASSERT_TRUE(dis.has_value());
    EXPECT_EQ(dis->Header.PortId, 0);
    const auto decoded = Decode<WdiDisassociation>(kWdiMsgDisassociation, *dis);
    EXPECT_EQ(std::memcmp(decoded.Parameters.PeerMacAddress, p.PeerMacAddress, 6), 0);
    // The unary plus turns the field into a plain value. EXPECT_EQ takes its arguments by
    // reference, and a reference cannot be bound to a field of a packed record.
    EXPECT_EQ(+decoded.Parameters.Reason, 7u);
    auto done = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Header.TransactionId, 0x73u);
    EXPECT_FALSE(TaskPending());
    EXPECT_EQ(adapter_->DisconnectWait[0].load(), 0);
    EXPECT_EQ(port->PortFlags.load() & PORT_FLAG_CONNECTED, 0u);
}

TEST_F(PortTasks, ActionFramesGoUpWithoutTheirHeaderAndShortOnesAreDropped) {
    std::vector<uint8_t> frame(30, 0);
    frame[0] = 0xD0;  // action
    // Bytes 10 to 15 of the 802.11 header hold the sender's address, here A0 to A5. The header
    // takes 24 of the 30 bytes, so the body is 6 long and its last byte, index 5, is the 0x5A at
    // offset 29.
    for (int i = 0; i < 6; ++i) frame[10 + i] = static_cast<uint8_t>(0xA0 + i);
    frame[24] = 4;  // public action
    frame[29] = 0x5A;
    WdiGeneratorIncomingActionFrame(adapter_, adapter_->Ports[0], 6, 1, frame.data(),
                                    static_cast<uint32_t>(frame.size()));
    auto got = host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED);
    ASSERT_TRUE(got.has_value());
    WdiActionFrameReceived r{};
    ASSERT_EQ(TlvParse(kWdiMsgActionFrameReceived, got->Payload, nullptr, &r, sizeof(r)),
              STATUS_SUCCESS);
    EXPECT_EQ(r.SenderAddress[0], 0xA0);
    EXPECT_EQ(r.SenderAddress[5], 0xA5);
    EXPECT_EQ(r.Channel.ChannelNumber, 6u);
    EXPECT_EQ(r.Channel.BandId, 1u);
    ASSERT_EQ(r.Body.Count, 6u);
    EXPECT_EQ(static_cast<uint8_t*>(r.Body.Elements)[0], 4);
    EXPECT_EQ(static_cast<uint8_t*>(r.Body.Elements)[5], 0x5A);
    // The body is read through a pointer in the record, so the cleanup comes only after the last
    // read of it.
    TlvCleanup(kWdiMsgActionFrameReceived, &r);

    // Fewer than 24 bytes: no header, nothing to report.
    WdiGeneratorIncomingActionFrame(adapter_, adapter_->Ports[0], 6, 1, frame.data(), 23);
    // The length given with the null frame is one that would otherwise be accepted, so it is the
    // missing frame that gets it dropped. The count staying at 1 covers this call and the one with
    // 23 bytes.
    WdiGeneratorIncomingActionFrame(adapter_, adapter_->Ports[0], 6, 1, nullptr, 30);
    EXPECT_EQ(host_.IndicationCount(NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED), 1u);
    EXPECT_STREQ(WdiSaeIndicationTypeName(4),
                 "WDI_SAE_INDICATION_TYPE_CONFIRM_REQUEST_RESEND_REQUEST");
    EXPECT_STREQ(WdiSaeIndicationTypeName(5), "***UNKNOWN TYPE***");
}

TEST_F(PortTasks, CreatingPortZeroWithTheLedModeKeepsARadioTheOsTurnedOff) {
    // The LED mode together with a cleared radio-on mark makes creating port 0 leave the radio
    // off. The port number is not set below because the zeroed record already names port 0.
    adapter_->Registry.OemLedMode = 1;
    adapter_->RadioOnMark = 0;
    WdiCreatePortParameters p{};
    p.OpModeMask = 1;
    Task(OID_WDI_TASK_CREATE_PORT, 0x90, &kWdiMsgTaskCreatePort, &p);
    ASSERT_TRUE(host_.WaitForIndication(NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE));
    EXPECT_NE(adapter_->AdapterFlags.load() & AF_RADIO_OFF, 0u);
}

}  // namespace

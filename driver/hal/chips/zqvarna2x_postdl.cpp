/*
 * Brings freshly started firmware to the driver's settings in one fixed sequence,
 * AsicVarna2xPostFwDownloadInit, which AsicVarna2xFillStartupOps installs in a chip's table. The
 * sequence maps the DMA queues, queries the capabilities, derives the stream counts from them,
 * sends the start-up configuration and the EEPROM image, and then applies the registry-driven
 * settings. The small setters decide from adapter->Registry whether anything is sent and answer
 * success when nothing is. Most steps end the sequence on failure, while the radio switch query
 * and the test steps cannot.
 */
#include "driver/hal/chips/zqvarna2x_postdl.h"

#include <cstdio>
#include <cstring>

#include "driver/Common/zqcmd.h"
#include "driver/Common/zqcmd_query.h"
#include "driver/hal/chips/zqvarna2x_fwdl.h"
#include "driver/hal/common/hal_factcal.h"
#include "driver/hal/common/hal_postdl.h"
#include "driver/platform/ndiscommon/dbg.h"
#include "driver/platform/ndiscommon/ndiscommon.h"
#include "driver/platform/ndiscommon/ndiscommonhifPCI.h"

namespace {

constexpr uint32_t kQueueMapRegister = 0x7C026060;
constexpr uint32_t kQueueMapBits = 0x10101;
constexpr uint32_t kStartupRegister = 0x820CD000;
constexpr uint32_t kTestReadRegister = 0x8308838C;
constexpr uint32_t kTestWriteRegister1 = 0xDB000006;
constexpr uint32_t kTestWriteValue1 = 0x10003;
constexpr uint32_t kTestWriteRegister2 = 0xDB000007;
constexpr uint32_t kTestDelayUs = 100'000;
constexpr uint8_t kApsdSapCheckInterval = 240;

// Gate for the EDCCA antenna gain command: a device id outside this list never gets it, even when
// the registry holds a gain.
bool EdccaGainDevice(uint16_t id) {
    switch (id) {
        case 0x3A51:
        case 0x3A41:
        case 0x3A43:
        case 0x3A44:
        case 0x3A42:
        case 0x3A52:
            return true;
        default:
            return false;
    }
}

// Neither the query's answer nor any status is used here, so a failing test step does not stop the
// start-up.
void TestModeSteps(AdapterContext* adapter) {
    uint8_t read[8] = {};
    // The request is the 4-byte register address followed by four bytes left at zero.
    std::memcpy(read, &kTestReadRegister, 4);
    uint8_t answer[8] = {};
    ZqCmdSendSetQueryRequest(adapter->Ports[0], POSTDL_CMD_REGISTER, FW_CMD_CLASS_NORMAL, 0,
                             FW_CMD_QUERY, FW_CMD_OPTION_QUERY_WAIT, read, sizeof(read), nullptr,
                             answer, sizeof(answer));
    NdisCommonDelayUs(kTestDelayUs);
    // Other devices stop after the read and one delay; the two writes, 100 ms apart, are for this
    // device only.
    if (adapter->PciDeviceId != PCI_DEVICE_ID_WREN) return;
    HalPostDlWriteRegister(adapter, kTestWriteRegister1, kTestWriteValue1);
    NdisCommonDelayUs(kTestDelayUs);
    HalPostDlWriteRegister(adapter, kTestWriteRegister2, 0);
}

}  // namespace

void AsicVarna2xUpdateDmaschedQueueMapping(AdapterContext* adapter) {
    uint32_t value = 0;
    HW_IO_READ32(adapter, kQueueMapRegister, &value);
    // ORing keeps the mapping bits already set: a register reading 0x10 is written back as
    // 0x10111.
    HW_IO_WRITE32(adapter, kQueueMapRegister, value | kQueueMapBits);
}

NTSTATUS AsicVarna2xQueryChipCapability(AdapterContext* adapter) {
    return HalPostDlQueryCapability(adapter);
}

NTSTATUS AsicVarna2xUpdateFwInitConfig(AdapterContext* adapter) {
    return HalPostDlStartupConfig(adapter);
}

NTSTATUS AsicVarna2xSetPassiveToActiveScan(AdapterContext* adapter) {
    // The test is the reverse of the other setters: the text goes out when the registry value is
    // 0, and a non-zero value sends nothing.
    if (adapter->Registry.PassiveToActiveScan != 0) return STATUS_SUCCESS;
    return HalPostDlSendNamedValue(adapter, "PassiveToActiveScan", 0);
}

NTSTATUS AsicVarna2xSetFWChipConfig(AdapterContext* adapter) {
    if (adapter->Registry.APSDCapable == 0) return STATUS_SUCCESS;
    return HalPostDlSendNamedValue(adapter, "LinkDtSapCheckIntervalP2pGo", kApsdSapCheckInterval);
}

NTSTATUS AsicVarna2xUpdateTxStreamTempConfig(AdapterContext* adapter) {
    if (adapter->Registry.DowngradeTxStreamFeatureEnable == 0) return STATUS_SUCCESS;
    static constexpr char kName[] = "DowngradeTxStreamTemp";
    char text[sizeof(ChipConfigRecord::Text)];
    // The masks keep each printed temperature within 0 to 255, so neither takes more than three
    // digits.
    std::snprintf(text, sizeof(text), "%s %d %d", kName,
                  adapter->Registry.DowngradeTxStreamLowTemp & 0xFF,
                  adapter->Registry.DowngradeTxStreamHighTemp & 0xFF);
    return HalPostDlSendText(adapter, text, static_cast<uint16_t>(std::strlen(kName) + 8));
}

// A checked step that fails returns its status at once, and the steps already done stay in effect.
NTSTATUS AsicVarna2xPostFwDownloadInit(AdapterContext* adapter) {
    if (adapter == nullptr) return STATUS_UNSUCCESSFUL;
    HalPostDlResetSequence(adapter);
    AsicVarna2xUpdateDmaschedQueueMapping(adapter);

    NTSTATUS status = AsicVarna2xQueryChipCapability(adapter);
    if (status != STATUS_SUCCESS) return status;
    adapter->TxAntennaMask = adapter->FwAntennaMask;
    // One byte carries both counts, transmit in the low four bits and receive in the next four:
    // 0x42 gives 2 transmit and 4 receive streams. They are taken only after the capability query
    // has succeeded.
    adapter->TxStreamCount = static_cast<uint8_t>(adapter->StreamConfig & 0x0F);
    adapter->RxStreamCount = static_cast<uint8_t>((adapter->StreamConfig >> 4) & 0x0F);

    status = AsicVarna2xUpdateFwInitConfig(adapter);
    if (status != STATUS_SUCCESS) return status;

    factCalHandBack(adapter);

    HalPostDlWriteRegister(adapter, kStartupRegister, POSTDL_REGISTER_VALUE);

    status = AsicVarna2xDownloadBufferBin(adapter);
    if (status != STATUS_SUCCESS) return status;

    status = ZqCmdUpdateMbmcMode(adapter, 0);
    if (status != STATUS_SUCCESS) return status;

    if (adapter->Registry.EthernetDetection != 0) {
        // The poll has its own status variable, so a failure is logged and the sequence goes on.
        const NTSTATUS poll = ZqCmdPollRadioSwitch(adapter, 0);
        if (poll != STATUS_SUCCESS) {
            DBGPRINT(DBG_INIT, DBG_LVL_WARN, "radio switch query: 0x%08x",
                     static_cast<uint32_t>(poll));
        }
    }
    HalPostDlStall();

    status = AsicVarna2xSetPassiveToActiveScan(adapter);
    if (status != STATUS_SUCCESS) return status;
    if (adapter->Registry.DowngradeTxStreamFeatureEnable != 0) {
        status = AsicVarna2xUpdateTxStreamTempConfig(adapter);
        if (status != STATUS_SUCCESS) return status;
    }
    status = AsicVarna2xSetFWChipConfig(adapter);
    if (status != STATUS_SUCCESS) return status;
    if (EdccaGainDevice(adapter->PciDeviceId) && adapter->Registry.FccAntGain != 0) {
        status = ZQCmdUpdateEdccaAntGain(adapter, adapter->Registry.FccAntGain);
        if (status != STATUS_SUCCESS) return status;
    }
    if (adapter->Registry.HwedTestModeEn != 0) TestModeSteps(adapter);
    // The flag command is sent only when the number of collected calibration ids equals the chip's
    // full count; a partial set leaves the flag alone.
    if (factCalEnabled(adapter) &&
        adapter->FactCal.CollectedCount == adapter->ChipInfo.CalIdCount) {
        ZqCmdFactCalUpdateFlag(adapter, 0);
    }
    return STATUS_SUCCESS;
}

void AsicVarna2xFillStartupOps(ChipOps* ops) { ops->PostFwDownloadInit = AsicVarna2xPostFwDownloadInit; }

// The scenario file of the runner: one command per line, `#` starts a
// comment (outside quotes), words are separated by blanks, and values with
// blanks are quoted ("a b", with \" and \\ inside). A scenario names its
// access points, then opens an adapter (of one chip model, several, or all),
// drives it and closes it; `expect` lines check what happened.
//
// The file is outside input: every line is read within bounds, a mistake is
// reported with its line and column, and nothing of a bad file runs.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvosim {

inline constexpr size_t kMaxScenarioBytes = 1u << 20;
inline constexpr size_t kMaxLineBytes = 1024;
inline constexpr size_t kMaxAccessPoints = 16;
inline constexpr size_t kMaxSteps = 4096;
inline constexpr size_t kMaxErrors = 20;
inline constexpr uint32_t kMaxTrafficFrames = 100'000;
inline constexpr uint32_t kMinTrafficBytes = 8;  // room for the frame's sequence tag
inline constexpr uint32_t kMaxTrafficBytes = 1500;
inline constexpr uint32_t kMaxWaitMs = 600'000;
inline constexpr size_t kMaxOwnerClients = 8;

enum class ApSecurity : uint8_t { Open, Wpa2 };
enum class Band : uint8_t { Band2G4, Band5G, Band6G };

struct ApSpec {
    std::string name;  // how the scenario refers to it
    std::string ssid;
    Band band = Band::Band2G4;
    uint8_t channel = 1;
    ApSecurity security = ApSecurity::Open;
    std::string passphrase;  // WPA2 only, 8 to 63 characters
    std::array<uint8_t, 6> bssid{};
    bool hidden = false;
    uint16_t beaconTu = 100;
    uint32_t line = 0;
};

// A Wi-Fi Direct device of the world: it listens on a social channel, is
// found by the OS's discovery and answers GO negotiation; once a group
// owner runs it can join the group as a client (`client NAME`).
struct PeerSpec {
    std::string name;        // how the scenario refers to it
    std::string deviceName;  // its Wi-Fi Direct device name
    uint8_t channel = 6;     // listen channel: 1, 6 or 11
    uint8_t intent = 0;      // its GO intent, 0 to 15
    std::array<uint8_t, 6> address{};
    uint32_t line = 0;
};

enum class StepKind : uint8_t {
    Open,  // chips
    Close,
    Show,  // show
    Scan,
    Connect,  // ap
    Disconnect,
    Traffic,  // count, size, direction
    Fault,    // fault, ap, status
    Wait,     // ms
    Expect,   // expect, ap, indication
    Ctl,      // words: a private request for the adapter's control device
    Owner,    // channel, ssid, security, passphrase: the OS's group owner on a second port
    Client,   // name: a client station joins the group owner's group
    Leave,    // name: the client deauthenticates
    Stop,     // the OS stops the group owner's BSS
    Discover,   // the OS's Wi-Fi Direct discovery on its device port
    Negotiate,  // peer: the OS's GO negotiation with the peer
};

enum class ShowWhat : uint8_t { Capabilities, Channels };
// Up, Down and Both are the station link's; Owner sends from the OS's
// group owner to each of its clients; Clients from each client to the OS
// through the owner; Between from the first client to the second, through
// the OS (which forwards what one client sends another); Links runs Up and
// Owner (to the first client) at once.
enum class Direction : uint8_t { Up, Down, Both, Owner, Links, Clients, Between };
enum class FaultKind : uint8_t {
    ApVanish,        // the AP stops beaconing and answering
    ApReappear,      // and comes back
    ApIgnoreProbes,  // it beacons but answers no probe request
    ApAnswerProbes,  // it answers them again
    ApRefuse,        // it refuses authentication and association with a status
    FirmwareStall,   // the firmware stops answering commands
    FirmwareResume,  // and answers again
};
enum class ExpectKind : uint8_t {
    Bss,              // the OS's BSS list holds the AP
    NoBss,            // it does not
    Connected,        // the last connect completed with success
    ConnectFailed,    // it completed with a failure
    Disconnected,     // the OS was told of the disassociation
    Delivered,        // every frame of the last traffic arrived unchanged
    Indication,       // an indication of the kind arrived since the open
    CaptureDecrypts,  // tshark decrypts every data frame of the AP's BSS
    Device,           // the last discovery found the peer
};

// The indications an `expect indication` may name.
inline constexpr std::string_view kIndicationNames[] = {
    "scan-complete",       "connect-complete", "disassociation",
    "disconnect-complete", "link-state",       "roaming-needed",
    "association-result",  "firmware-stalled", "create-port-complete",
};

struct Step {
    StepKind kind = StepKind::Wait;
    uint32_t line = 0;
    std::vector<uint16_t> chips;  // Open: device ids in order
    ShowWhat show = ShowWhat::Capabilities;
    size_t ap = 0;  // index into Scenario::aps (Negotiate, Expect Device: Scenario::peers)
    uint32_t count = 0;
    uint32_t size = 0;
    Direction direction = Direction::Both;
    FaultKind fault = FaultKind::ApVanish;
    uint16_t status = 0;
    uint32_t ms = 0;
    ExpectKind expect = ExpectKind::Connected;
    size_t indication = 0;  // index into kIndicationNames
    std::vector<std::string> words;  // Ctl
    bool ctlExpects = false;         // Ctl: status= given
    bool ctlAnyFailure = false;      // Ctl: any status but success
    int32_t ctlStatus = 0;           // Ctl: the status expected
    uint8_t channel = 0;             // Owner
    std::string name;                // Client, Leave
    std::string ssid;                // Owner; Expect CaptureDecrypts of the owner
    ApSecurity security = ApSecurity::Open;  // Owner
    std::string passphrase;          // Owner; Expect CaptureDecrypts of the owner
    bool ofOwner = false;            // Expect CaptureDecrypts: the OS's group owner
};

struct Scenario {
    std::vector<ApSpec> aps;
    std::vector<PeerSpec> peers;
    std::vector<Step> steps;
    std::string capture;   // where the pcap goes, empty: none
    bool beacons = false;  // beacons on the timeline
};

struct ScenarioError {
    uint32_t line = 0;
    uint32_t column = 0;  // 1-based byte column
    std::string message;
};

struct ParseResult {
    Scenario scenario;
    std::vector<ScenarioError> errors;  // at most kMaxErrors, in line order
    bool Ok() const { return errors.empty(); }
};

ParseResult ParseScenario(std::string_view text);

// "file:line:column: message"
std::string FormatScenarioError(std::string_view file, const ScenarioError& error);

const char* BandName(Band band);
const char* ExpectName(ExpectKind kind);
const char* FaultName(FaultKind kind);
const char* DirectionName(Direction direction);

}  // namespace qvosim

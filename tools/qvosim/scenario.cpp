/*
 * Turns the text of a scenario into a list of steps, plus the access points and peers they refer
 * to, or into a list of errors with line and column. The text is cut into lines and each line into
 * words; the first word then picks the code that checks the rest and adds to the result. What a
 * line may say depends on earlier lines, above all on whether an adapter is open, so lines must be
 * fed in order and the end reported once after the last. A refused line adds nothing to the
 * scenario, yet parsing goes on, so one run can report several mistakes. The functions at the end
 * turn enum values back into the words used in a scenario.
 */
#include "tools/qvosim/scenario.h"

#include "tools/qvoctl/qvoctl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>

#include "sim/device/chip_models.h"

namespace qvosim {

namespace {

// One word of a line: `value`, `"quoted value"` or `key=value`.
struct Token {
    std::string key;  // empty when the word has none
    std::string value;
    // Columns count from 1 and in bytes, so a character of two UTF-8 bytes moves everything after
    // it by two.
    uint32_t column = 0;       // of the word
    // Equals column for a word without a key. For `ssid="x"` at the start of a line, column is 1
    // and valueColumn is 6, the opening quote.
    uint32_t valueColumn = 0;  // of the value
};

// Carries the state that has to survive from one line to the next, so one scenario needs one
// Parser from its first line to End. It writes straight into the caller's ParseResult, which must
// outlive it.
class Parser {
  public:
    explicit Parser(ParseResult& result) : result_(result) {}

    void Line(std::string_view line, uint32_t number);
    void End(uint32_t lastLine);

  private:
    // Returns false in every case so that a check can record its message and refuse the line in
    // one `return Error(...)`. Past kMaxErrors the message is dropped, but the line is still
    // refused. The line number comes from line_, which must be set before any check runs.
    bool Error(uint32_t column, std::string message) {
        if (result_.errors.size() < kMaxErrors) {
            result_.errors.push_back({line_, column, std::move(message)});
        }
        return false;
    }
    bool Tokenize(std::string_view line, std::vector<Token>& out);

    bool Ap(const std::vector<Token>& t);
    bool Open(const std::vector<Token>& t);
    bool Command(const std::vector<Token>& t);
    bool Fault(const std::vector<Token>& t, Step& step);
    bool Expect(const std::vector<Token>& t, Step& step);
    bool Owner(const std::vector<Token>& t, Step& step);
    bool Peer(const std::vector<Token>& t);
    // Calls each for every key=value word after the first two, each key at
    // most once; false at the first refusal.
    template <typename Each>
    bool EachKey(const std::vector<Token>& t, Each each) {
        std::vector<std::string> seen;
        // Word 0 is the command and word 1 its name or channel; callers check that word 1 is there
        // and has no key before they come here.
        for (size_t i = 2; i < t.size(); ++i) {
            const Token& k = t[i];
            if (k.key.empty()) {
                return Error(k.column, "key=value expected, found '" + k.value + "'");
            }
            // A second `channel=` is refused instead of overriding the first, so the order of the
            // keys never decides a value.
            if (std::find(seen.begin(), seen.end(), k.key) != seen.end()) {
                return Error(k.column, "'" + k.key + "' given twice");
            }
            seen.push_back(k.key);
            if (!each(k)) return false;
        }
        return true;
    }
    // The result has three states, so test the optional first and the bool inside it second. An
    // empty result lets the caller try its own keys, while false means that the error is already
    // recorded. passToken is set to the word itself, so it is valid only as long as the caller's
    // token list.
    std::optional<bool> NetworkKey(const Token& k, std::string& ssid, ApSecurity& security,
                                   std::string& passphrase, const Token*& passToken);
    std::optional<size_t> PeerIndex(const Token& t);
    // The named thing's index in the list; none (and an error) when no
    // such name.
    template <typename List>
    std::optional<size_t> IndexOf(const List& list, const Token& t, const char* what) {
        // Names match exactly, including case. Steps keep the index found here and not the name,
        // so entries must not be removed or reordered while steps refer to them.
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].name == t.value) return i;
        }
        Error(t.valueColumn, std::string("no ") + what + " named '" + t.value + "'");
        return std::nullopt;
    }
    // A new name for the list: 1 to 32 letters, digits, '-' or '_', not
    // given before.
    template <typename List>
    bool NewName(const Token& t, const List& list, const char* what) {
        const std::string& name = t.value;
        // The cast to unsigned char is needed because isalnum is undefined for negative values,
        // which a plain char can hold for bytes from 0x80 up.
        const bool nameOk = !name.empty() && name.size() <= 32 &&
                            std::all_of(name.begin(), name.end(), [](char c) {
                                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' ||
                                       c == '_';
                            });
        if (!nameOk) {
            return Error(t.column, std::string("a name is 1 to 32 letters, digits, - or _ (") +
                                       what + ")");
        }
        // Only the list passed in is searched, so a peer and an access point may share a name.
        for (const auto& other : list) {
            if (other.name == name) {
                return Error(t.column, std::string(what) + " '" + name +
                                           "' is named already on line " +
                                           std::to_string(other.line));
            }
        }
        return true;
    }

    // Words without a key, exactly `count` of them after the command.
    bool Positional(const std::vector<Token>& t, size_t least, size_t most);
    // Both limits are inclusive. Callers choose a high limit that fits the field they then cast
    // the number to.
    std::optional<uint32_t> Number(const Token& t, uint32_t low, uint32_t high);
    std::optional<size_t> ApIndex(const Token& t);
    // Tests the state at this line in file order, so a command placed after `close` is refused
    // until the next `open`.
    bool NeedSession(const Token& command);

    ParseResult& result_;
    uint32_t line_ = 0;
    // True from an accepted `open` to the matching `close`. A refused `open` leaves it false, so
    // the commands that follow it report that they need an adapter.
    bool inSession_ = false;
    // Meaningful only while inSession_ is true; it lets a second `open` and a missing `close`
    // point back at the line that opened the adapter.
    uint32_t openLine_ = 0;
    // Unlike inSession_ this is not reset by `close`, so access points, peers and the capture file
    // are fixed from the first `open` on.
    bool opened_ = false;  // a session was opened at some point
    Step lastOwner_;       // the last `owner` line, for capture-decrypts owner
    bool haveOwner_ = false;
};

// Bytes from 0x80 up are not control characters here, so UTF-8 text passes. Tab is let through
// because it separates words.
bool IsControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

bool Parser::Tokenize(std::string_view line, std::vector<Token>& out) {
    size_t i = 0;
    auto col = [](size_t at) { return static_cast<uint32_t>(at + 1); };
    // The whole line is checked before any word is read, so a control character is refused even
    // inside a comment or quotes. A carriage return is let through and later skipped as a blank,
    // which makes files with CRLF line ends work.
    for (size_t k = 0; k < line.size(); ++k) {
        if (line[k] == '\0' ||
            (IsControl(static_cast<unsigned char>(line[k])) && line[k] != '\r')) {
            return Error(col(k), "control character in the line");
        }
    }
    // A quoted value: from the opening quote, escapes \" and \\ only.
    auto quoted = [&](size_t& at, std::string& value) {
        // The position of the opening quote is kept because a quote that is never closed is
        // reported there and not at the end of the line.
        const size_t open = at++;
        while (at < line.size()) {
            const char c = line[at];
            if (c == '"') {
                ++at;
                return true;
            }
            if (c == '\\') {
                // The first test also covers a backslash as the last byte of the line, where there
                // is no next character to look at.
                if (at + 1 >= line.size() || (line[at + 1] != '"' && line[at + 1] != '\\')) {
                    return Error(col(at), "only \\\" and \\\\ may follow a backslash");
                }
                value.push_back(line[at + 1]);
                at += 2;
                continue;
            }
            value.push_back(c);
            ++at;
        }
        return Error(col(open), "quote not closed");
    };
    // Stops in front of the character that ends the word and leaves it for the caller. With
    // stopAtEquals false an equals sign is part of the value, so `passphrase=abc=12345` has the
    // key `passphrase` and the value `abc=12345`.
    auto bare = [&](size_t& at, std::string& value, bool stopAtEquals) {
        while (at < line.size()) {
            const char c = line[at];
            // '#' starts a comment even in the middle of a bare word: `ssid=a#b` gives the value
            // `a`. A name that contains '#' must be quoted.
            if (c == ' ' || c == '\t' || c == '\r' || c == '#') break;
            if (c == '"') return Error(col(at), "quote inside a word");
            if (c == '=' && stopAtEquals) break;
            value.push_back(c);
            ++at;
        }
        return true;
    };
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        Token t;
        t.column = col(i);
        if (c == '"') {
            t.valueColumn = t.column;
            if (!quoted(i, t.value)) return false;
        } else {
            std::string word;
            if (!bare(i, word, true)) return false;
            // Only a bare word can become a key. A word that starts with a quote stays a plain
            // value even if it contains an equals sign, which is how such text can be given to a
            // command that takes no keys.
            if (i < line.size() && line[i] == '=') {
                if (word.empty()) return Error(col(i), "'=' without a key before it");
                t.key = std::move(word);
                ++i;
                t.valueColumn = col(i);
                // `ssid=` with nothing after it is not an error at this point; it yields an empty
                // value, and the check for that key decides whether to accept it.
                if (i < line.size() && line[i] == '"') {
                    if (!quoted(i, t.value)) return false;
                } else if (!bare(i, t.value, false)) {
                    return false;
                }
            } else {
                t.valueColumn = t.column;
                t.value = std::move(word);
            }
        }
        // Bare words always end at one of these characters, so this catches text stuck to a
        // closing quote, such as `"a"b`.
        if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
            line[i] != '#') {
            return Error(col(i), "blank expected after a value");
        }
        out.push_back(std::move(t));
    }
    return true;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<uint32_t> Parser::Number(const Token& t, uint32_t low, uint32_t high) {
    uint32_t v = 0;
    const char* first = t.value.data();
    const char* last = first + t.value.size();
    // For an unsigned type from_chars takes digits only: no sign, no leading blank and no `0x`. A
    // number too large for 32 bits sets ec and is reported as not being a number, before the range
    // is looked at.
    const auto [end, ec] = std::from_chars(first, last, v);
    // The test on end refuses trailing text: for `6x` from_chars reads 6 and stops at the `x`.
    if (t.value.empty() || ec != std::errc() || end != last) {
        Error(t.valueColumn, "number expected, found '" + t.value + "'");
        return std::nullopt;
    }
    if (v < low || v > high) {
        Error(t.valueColumn,
              t.value + " is outside " + std::to_string(low) + ".." + std::to_string(high));
        return std::nullopt;
    }
    return v;
}

std::optional<size_t> Parser::ApIndex(const Token& t) {
    return IndexOf(result_.scenario.aps, t, "access point");
}

bool Parser::Positional(const std::vector<Token>& t, size_t least, size_t most) {
    for (size_t i = 1; i < t.size(); ++i) {
        // Keys are looked for before the words are counted, so `scan x=1` is told that it takes no
        // key=value instead of that there is a word too many.
        if (!t[i].key.empty()) return Error(t[i].column, "'" + t[0].value + "' takes no key=value");
    }
    const size_t n = t.size() - 1;
    if (n < least) {
        return Error(t[0].column, "'" + t[0].value + "' needs " + std::to_string(least) +
                                      (least == 1 ? " argument" : " arguments"));
    }
    // Points at the first surplus word. With most = 1 and three arguments, that is t[2], the
    // second argument.
    if (n > most) return Error(t[most + 1].column, "unexpected '" + t[most + 1].value + "'");
    return true;
}

bool Parser::NeedSession(const Token& command) {
    if (inSession_) return true;
    return Error(command.column, "'" + command.value + "' needs an open adapter");
}

// Channel numbers overlap between bands, so the band must be known first: 149 is valid at 5 GHz
// and at 6 GHz, and 1 at 2.4 GHz and at 6 GHz.
bool ValidChannel(Band band, uint32_t n) {
    switch (band) {
        case Band::Band2G4:
            return n >= 1 && n <= 14;
        case Band::Band5G:
            // The first two ranges hold multiples of 4, such as 36, 40 and 44. The last one starts
            // at 149, which leaves 1 when divided by 4, so its test differs: 153 passes and 152
            // does not.
            return (n >= 36 && n <= 64 && n % 4 == 0) || (n >= 100 && n <= 144 && n % 4 == 0) ||
                   (n >= 149 && n <= 177 && n % 4 == 1);
        case Band::Band6G:
            return n >= 1 && n <= 233 && n % 4 == 1;
    }
    return false;
}

// Takes six pairs of hex digits, in either case, with a colon between them and nothing else; any
// deviation gives an empty result and the caller reports it.
std::optional<std::array<uint8_t, 6>> ParseMac(std::string_view s) {
    // Six pairs and five colons make 17 characters. All indexing below relies on this length.
    if (s.size() != 17) return std::nullopt;
    std::array<uint8_t, 6> mac{};
    for (size_t i = 0; i < 6; ++i) {
        // Pair i starts at i * 3, so the colon before it is at i * 3 - 1; for i = 1 that is
        // position 2.
        if (i > 0 && s[i * 3 - 1] != ':') return std::nullopt;
        const auto part = s.substr(i * 3, 2);
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + 2, v, 16);
        // Both digits must be used up: for `1g` parsing stops after the `1`, and the pair is
        // refused.
        if (ec != std::errc() || end != part.data() + 2) return std::nullopt;
        mac[i] = static_cast<uint8_t>(v);
    }
    return mac;
}

// peer NAME [name="device name"] [channel=1|6|11] [intent=0..15]
bool Parser::Peer(const std::vector<Token>& t) {
    // opened_ and not inSession_ is tested, so a peer cannot be added between two sessions either.
    if (opened_) return Error(t[0].column, "peers are named before the first 'open'");
    if (t.size() < 2 || !t[1].key.empty()) return Error(t[0].column, "'peer' needs a name");
    auto& peers = result_.scenario.peers;
    if (peers.size() >= kMaxAccessPoints) {
        return Error(t[0].column, "more than " + std::to_string(kMaxAccessPoints) + " peers");
    }
    PeerSpec peer;
    peer.line = line_;
    peer.name = t[1].value;
    if (!NewName(t[1], peers, "peer")) return false;
    // Set before the keys are read, so that `name=` can replace it.
    peer.deviceName = peer.name;
    // The last byte is the position in the list counted from 1, so each peer gets its own address:
    // the second one ends in 02. The 0x02 in front marks the address as locally administered.
    peer.address = {0x02, 0x50, 0xD0, 0x00, 0x00, static_cast<uint8_t>(peers.size() + 1)};
    const bool keysOk = EachKey(t, [&](const Token& k) {
        if (k.key == "name") {
            if (k.value.empty() || k.value.size() > 32) {
                return Error(k.valueColumn, "a device name is 1 to 32 bytes");
            }
            peer.deviceName = k.value;
        } else if (k.key == "channel") {
            // The range check runs first, so 13 is reported as outside 1..11 and 7 as not being a
            // social channel.
            const auto n = Number(k, 1, 11);
            if (!n) return false;
            if (*n != 1 && *n != 6 && *n != 11) {
                return Error(k.valueColumn, "a listen channel is a social channel: 1, 6 or 11");
            }
            peer.channel = static_cast<uint8_t>(*n);
        } else if (k.key == "intent") {
            const auto n = Number(k, 0, 15);
            if (!n) return false;
            peer.intent = static_cast<uint8_t>(*n);
        } else {
            return Error(k.column, "unknown key '" + k.key + "' (name, channel, intent)");
        }
        return true;
    });
    if (!keysOk) return false;
    // Appended only when every key was accepted. A later line that uses the name of a refused peer
    // is therefore reported too.
    peers.push_back(std::move(peer));
    return true;
}

std::optional<size_t> Parser::PeerIndex(const Token& t) {
    return IndexOf(result_.scenario.peers, t, "peer");
}

// The keys a network shares, an access point's or the OS's group owner's:
// none when the key is another; false when its value is refused.
std::optional<bool> Parser::NetworkKey(const Token& k, std::string& ssid, ApSecurity& security,
                                       std::string& passphrase, const Token*& passToken) {
    if (k.key == "ssid") {
        if (k.value.empty() || k.value.size() > 32) {
            return Error(k.valueColumn, "an SSID is 1 to 32 bytes");
        }
        ssid = k.value;
    } else if (k.key == "security") {
        if (k.value == "open") {
            security = ApSecurity::Open;
        } else if (k.value == "wpa2") {
            security = ApSecurity::Wpa2;
        } else {
            return Error(k.valueColumn, "security is open or wpa2");
        }
    } else if (k.key == "passphrase") {
        // The length is counted before the characters are checked; the range from 0x20 to 0x7E
        // includes the blank, so a passphrase with blanks works if it is quoted.
        if (k.value.size() < 8 || k.value.size() > 63 ||
            !std::all_of(k.value.begin(), k.value.end(),
                         [](char c) { return c >= 0x20 && c <= 0x7E; })) {
            return Error(k.valueColumn, "a passphrase is 8 to 63 printable ASCII characters");
        }
        passphrase = k.value;
        // The caller keeps this pointer to know that a passphrase was given and to place an error
        // on that word.
        passToken = &k;
    } else {
        return std::nullopt;
    }
    return true;
}

bool Parser::Ap(const std::vector<Token>& t) {
    if (opened_) return Error(t[0].column, "access points are named before the first 'open'");
    if (t.size() < 2 || !t[1].key.empty()) return Error(t[0].column, "'ap' needs a name");
    auto& aps = result_.scenario.aps;
    if (aps.size() >= kMaxAccessPoints) {
        return Error(t[0].column,
                     "more than " + std::to_string(kMaxAccessPoints) + " access points");
    }
    ApSpec ap;
    ap.line = line_;
    ap.name = t[1].value;
    if (!NewName(t[1], aps, "access point")) return false;
    // A default made from the position in the list, counted from 1: the first access point ends in
    // 01. `bssid=` replaces it below.
    ap.bssid = {0x02, 0x5C, 0xA0, 0x00, 0x00, static_cast<uint8_t>(aps.size() + 1)};
    bool haveSsid = false, haveBand = false, haveChannel = false, havePass = false;
    // Band, channel, security and passphrase may come in any order, so checks that combine them
    // wait until all keys are read. These pointers keep the place of the words for those errors.
    const Token* channelToken = nullptr;
    const Token* passToken = nullptr;
    const bool keysOk = EachKey(t, [&](const Token& k) {
        // The condition tests whether NetworkKey knew the key, not whether it accepted the value;
        // the line below tests the latter.
        if (const auto network = NetworkKey(k, ap.ssid, ap.security, ap.passphrase, passToken)) {
            if (!*network) return false;
            haveSsid = haveSsid || k.key == "ssid";
            havePass = havePass || k.key == "passphrase";
        } else if (k.key == "band") {
            if (k.value == "2.4") {
                ap.band = Band::Band2G4;
            } else if (k.value == "5") {
                ap.band = Band::Band5G;
            } else if (k.value == "6") {
                ap.band = Band::Band6G;
            } else {
                return Error(k.valueColumn, "band is 2.4, 5 or 6");
            }
            haveBand = true;
        } else if (k.key == "channel") {
            // 233 is the highest channel ValidChannel knows in any band, and it fits the byte it
            // is stored in. Whether it suits the band is checked after the last key.
            const auto n = Number(k, 1, 233);
            if (!n) return false;
            ap.channel = static_cast<uint8_t>(*n);
            channelToken = &k;
            haveChannel = true;
        } else if (k.key == "bssid") {
            const auto mac = ParseMac(k.value);
            if (!mac) return Error(k.valueColumn, "BSSID as xx:xx:xx:xx:xx:xx expected");
            // The lowest bit of the first byte marks a group address, so 01:... is refused and
            // 02:... passes.
            if (((*mac)[0] & 1) != 0) return Error(k.valueColumn, "a BSSID is not a group address");
            ap.bssid = *mac;
        } else if (k.key == "hidden") {
            if (k.value != "yes" && k.value != "no")
                return Error(k.valueColumn, "hidden is yes or no");
            ap.hidden = k.value == "yes";
        } else if (k.key == "beacon") {
            const auto n = Number(k, 15, 1000);
            if (!n) return false;
            ap.beaconTu = static_cast<uint16_t>(*n);
        } else {
            return Error(k.column, "unknown key '" + k.key +
                                       "' (ssid, band, channel, security, "
                                       "passphrase, bssid, hidden, beacon)");
        }
        return true;
    });
    if (!keysOk) return false;
    if (!haveSsid) return Error(t[0].column, "access point '" + ap.name + "' needs ssid=");
    if (!haveBand) return Error(t[0].column, "access point '" + ap.name + "' needs band=");
    if (!haveChannel) return Error(t[0].column, "access point '" + ap.name + "' needs channel=");
    if (!ValidChannel(ap.band, ap.channel)) {
        // channelToken cannot be null here, because a missing `channel=` was refused above.
        return Error(channelToken->valueColumn, "channel " + std::to_string(ap.channel) +
                                                    " is not a channel of the " +
                                                    BandName(ap.band) + " GHz band");
    }
    if (ap.security == ApSecurity::Wpa2 && !havePass) {
        return Error(t[0].column, "a wpa2 access point needs passphrase=");
    }
    // Refused instead of ignored, so a forgotten `security=` or a leftover passphrase does not
    // quietly change what is simulated.
    if (ap.security == ApSecurity::Open && havePass) {
        return Error(passToken->column, "an open access point takes no passphrase");
    }
    // A default address can clash with a given one. If the first access point has
    // bssid=02:5c:a0:00:00:02 and the second gives none, the second gets that same default and is
    // refused here.
    for (const ApSpec& other : aps) {
        if (other.bssid == ap.bssid) {
            return Error(t[0].column, "BSSID already used by '" + other.name + "'");
        }
    }
    aps.push_back(std::move(ap));
    return true;
}

bool Parser::Open(const std::vector<Token>& t) {
    if (inSession_) {
        return Error(t[0].column, "an adapter is open since line " + std::to_string(openLine_) +
                                      "; close it first");
    }
    if (!Positional(t, 1, 1)) return false;
    Step step;
    step.kind = StepKind::Open;
    step.line = line_;
    const Token& list = t[1];
    if (list.value == "all") {
        for (const sim::ChipModel& m : sim::AllChipModels()) step.chips.push_back(m.deviceId);
    } else {
        size_t start = 0;
        // The <= makes a trailing comma an error: for `wren,` the second round starts at 5, the
        // size of the text, and looks up an empty name. Without a trailing comma, start ends at
        // size + 1 and the loop stops.
        while (start <= list.value.size()) {
            size_t end = list.value.find(',', start);
            if (end == std::string::npos) end = list.value.size();
            const std::string name = Lower(std::string_view(list.value).substr(start, end - start));
            // Start is the offset of this entry in the list, so for `osprey,heron` an error in the
            // second name points 7 columns after the first.
            const uint32_t column = list.valueColumn + static_cast<uint32_t>(start);
            const sim::ChipModel* found = nullptr;
            for (const sim::ChipModel& m : sim::AllChipModels()) {
                char id[8];
                // The id is written in lower case with at least four digits and compared as text
                // with the lowered entry. So `0x3A51` matches 0x3a51, but an id must be given with
                // its leading zeros.
                std::snprintf(id, sizeof id, "0x%04x", m.deviceId);
                if (name == Lower(m.name) || name == id) {
                    found = &m;
                    break;
                }
            }
            if (found == nullptr) {
                return Error(column, "no chip model '" + name +
                                         "' (osprey, heron, wren, finch, kestrel, a device id "
                                         "such as 0x3a51, or all)");
            }
            if (step.chips.size() >= 16) return Error(column, "more than 16 chips");
            step.chips.push_back(found->deviceId);
            start = end + 1;
        }
    }
    // Changed only after the whole list was accepted, so an `open` with an unknown chip does not
    // count as an open adapter.
    inSession_ = true;
    opened_ = true;
    openLine_ = line_;
    result_.scenario.steps.push_back(std::move(step));
    return true;
}

bool Parser::Fault(const std::vector<Token>& t, Step& step) {
    if (t.size() < 2) return Error(t[0].column, "'fault' needs a kind");
    const Token& kind = t[1];
    struct Name {
        const char* text;
        FaultKind kind;
        // True when the fault acts on an access point and takes its name. Such a fault needs no
        // open adapter, so it can be placed before the first `open`.
        bool onAp;
    };
    static constexpr Name kNames[] = {
        {"vanish", FaultKind::ApVanish, true},
        {"reappear", FaultKind::ApReappear, true},
        {"ignore-probes", FaultKind::ApIgnoreProbes, true},
        {"answer-probes", FaultKind::ApAnswerProbes, true},
        {"refuse", FaultKind::ApRefuse, true},
        {"firmware-stall", FaultKind::FirmwareStall, false},
        {"firmware-resume", FaultKind::FirmwareResume, false},
    };
    const Name* name = nullptr;
    for (const Name& n : kNames) {
        // A word such as `vanish=x` has a key and so matches no entry.
        if (kind.key.empty() && kind.value == n.text) name = &n;
    }
    if (name == nullptr) {
        return Error(kind.column, "unknown fault '" + kind.value +
                                      "' (vanish, reappear, ignore-probes, answer-probes, refuse, "
                                      "firmware-stall, firmware-resume)");
    }
    step.fault = name->kind;
    // A copy without the word `fault`, in which the kind takes the place of the command.
    // Positional then counts only the arguments after the kind and says `'fault refuse' needs 2
    // arguments`.
    std::vector<Token> rest(t.begin() + 1, t.end());
    rest[0].value = "fault " + rest[0].value;
    if (!name->onAp) {
        if (!NeedSession(t[0])) return false;
        return Positional(rest, 0, 0);
    }
    const size_t args = name->kind == FaultKind::ApRefuse ? 2 : 1;
    if (!Positional(rest, args, args)) return false;
    const auto ap = ApIndex(rest[1]);
    if (!ap) return false;
    step.ap = *ap;
    if (name->kind == FaultKind::ApRefuse) {
        // The upper limit is the largest value the 16-bit status field can hold, so the cast below
        // keeps the number.
        const auto status = Number(rest[2], 1, 65535);
        if (!status) return false;
        step.status = static_cast<uint16_t>(*status);
    }
    return true;
}

// owner CHANNEL [ssid=S] [security=open|wpa2] [passphrase=P]
bool Parser::Owner(const std::vector<Token>& t, Step& step) {
    if (t.size() < 2 || !t[1].key.empty()) return Error(t[0].column, "'owner' needs a channel");
    // 177 is the highest 5 GHz channel in ValidChannel, and it fits the byte the channel is stored
    // in.
    const auto channel = Number(t[1], 1, 177);
    if (!channel) return false;
    step.kind = StepKind::Owner;
    step.channel = static_cast<uint8_t>(*channel);
    // The default when `ssid=` is absent; it has to be set before EachKey, which may overwrite it.
    step.ssid = "qvo-owner";
    const Token* passToken = nullptr;
    const bool keysOk = EachKey(t, [&](const Token& k) {
        if (const auto network =
                NetworkKey(k, step.ssid, step.security, step.passphrase, passToken)) {
            if (!*network) return false;
        } else {
            return Error(k.column, "unknown key '" + k.key + "' (ssid, security, passphrase)");
        }
        return true;
    });
    if (!keysOk) return false;
    if (step.security == ApSecurity::Wpa2 && passToken == nullptr) {
        return Error(t[0].column, "a wpa2 group owner needs passphrase=");
    }
    if (step.security == ApSecurity::Open && passToken != nullptr) {
        return Error(passToken->column, "an open group owner takes no passphrase");
    }
    // Copied at the end, when the step is complete and accepted, because a later `expect
    // capture-decrypts owner` reads the SSID and passphrase from it. The copy outlives `close`.
    lastOwner_ = step;
    haveOwner_ = true;
    return true;
}

bool Parser::Expect(const std::vector<Token>& t, Step& step) {
    if (t.size() < 2 || !t[1].key.empty())
        return Error(t[0].column, "'expect' needs what to check");
    struct Name {
        const char* text;
        ExpectKind kind;
        int args;  // 0 none, 1 an AP, 2 an indication name, 3 a peer
    };
    static constexpr Name kNames[] = {
        {"bss", ExpectKind::Bss, 1},
        {"no-bss", ExpectKind::NoBss, 1},
        {"connected", ExpectKind::Connected, 0},
        {"connect-failed", ExpectKind::ConnectFailed, 0},
        {"disconnected", ExpectKind::Disconnected, 0},
        {"delivered", ExpectKind::Delivered, 0},
        {"indication", ExpectKind::Indication, 2},
        {"capture-decrypts", ExpectKind::CaptureDecrypts, 1},
        {"device", ExpectKind::Device, 3},
    };
    const Name* name = nullptr;
    for (const Name& n : kNames) {
        if (t[1].value == n.text) name = &n;
    }
    if (name == nullptr) {
        return Error(t[1].column, "unknown check '" + t[1].value +
                                      "' (bss, no-bss, connected, connect-failed, disconnected, "
                                      "delivered, indication, capture-decrypts, device)");
    }
    step.expect = name->kind;
    // The one check allowed with no adapter open, so it can stand after `close`.
    if (name->kind != ExpectKind::CaptureDecrypts && !NeedSession(t[0])) return false;
    std::vector<Token> rest(t.begin() + 1, t.end());
    rest[0].value = "expect " + rest[0].value;
    // Each kind that takes an argument takes exactly one; args 1, 2 and 3 differ only in the list
    // the word is looked up in.
    const size_t args = name->args == 0 ? 0 : 1;
    if (!Positional(rest, args, args)) return false;
    // The word `owner` has this special meaning only if no access point bears that name; otherwise
    // it falls through to the normal lookup below.
    if (name->kind == ExpectKind::CaptureDecrypts && rest[1].value == "owner" &&
        std::none_of(result_.scenario.aps.begin(), result_.scenario.aps.end(),
                     [](const ApSpec& a) { return a.name == "owner"; })) {
        // The OS's group owner: the SSID and passphrase of the last one started.
        if (!haveOwner_ || lastOwner_.security != ApSecurity::Wpa2) {
            return Error(rest[1].valueColumn, "no wpa2 group owner started before it");
        }
        step.ofOwner = true;
        // The values are copied into the step, so an `owner` line further down does not change
        // what this check uses.
        step.ssid = lastOwner_.ssid;
        step.passphrase = lastOwner_.passphrase;
    } else if (name->args == 3) {
        const auto peer = PeerIndex(rest[1]);
        if (!peer) return false;
        // For the `device` check, ap holds an index into the peers and not into the access points.
        // Code that reads it must look at the kind of check first.
        step.ap = *peer;
    } else if (name->args == 1) {
        const auto ap = ApIndex(rest[1]);
        if (!ap) return false;
        step.ap = *ap;
        if (name->kind == ExpectKind::CaptureDecrypts &&
            result_.scenario.aps[*ap].security != ApSecurity::Wpa2) {
            return Error(rest[1].valueColumn, "'" + rest[1].value + "' is not a wpa2 access point");
        }
    } else if (name->args == 2) {
        size_t i = 0;
        while (i < std::size(kIndicationNames) && kIndicationNames[i] != rest[1].value) ++i;
        if (i == std::size(kIndicationNames)) {
            std::string known;
            for (std::string_view n : kIndicationNames)
                known += (known.empty() ? "" : ", ") + std::string(n);
            return Error(rest[1].valueColumn,
                         "unknown indication '" + rest[1].value + "' (" + known + ")");
        }
        // Stored as a position in kIndicationNames, so a reader must look it up in that same
        // table.
        step.indication = i;
    }
    return true;
}

bool Parser::Command(const std::vector<Token>& t) {
    const Token& c = t[0];
    // A reference into t, so t must stay unchanged until the end of this method; `ctl` therefore
    // edits a copy.
    const std::string& word = c.value;
    if (!c.key.empty()) return Error(c.column, "a command expected, found '" + c.key + "='");
    // From here to `beacons` the commands store their result themselves and return. The rest fill
    // in one Step, which is appended at the bottom.
    if (word == "ap") return Ap(t);
    if (word == "peer") return Peer(t);
    if (word == "open") return Open(t);
    if (word == "capture") {
        if (opened_) return Error(c.column, "'capture' comes before the first 'open'");
        if (!Positional(t, 1, 1)) return false;
        if (t[1].value.empty() || t[1].value.size() > 255) {
            return Error(t[1].valueColumn, "a file name is 1 to 255 bytes");
        }
        // A second `capture` line replaces the first.
        result_.scenario.capture = t[1].value;
        return true;
    }
    if (word == "beacons") {
        if (!Positional(t, 1, 1)) return false;
        if (t[1].value != "on" && t[1].value != "off") {
            return Error(t[1].valueColumn, "beacons on or off");
        }
        // A setting of the whole scenario and not a step: it has no place in the order of steps,
        // and the last `beacons` line decides.
        result_.scenario.beacons = t[1].value == "on";
        return true;
    }
    if (result_.scenario.steps.size() >= kMaxSteps) {
        return Error(c.column, "more than " + std::to_string(kMaxSteps) + " steps");
    }
    Step step;
    step.line = line_;
    if (word == "close") {
        if (!inSession_) return Error(c.column, "'close' without an open adapter");
        if (!Positional(t, 0, 0)) return false;
        step.kind = StepKind::Close;
        // Cleared only once the line is accepted. After `close now` the adapter still counts as
        // open.
        inSession_ = false;
    } else if (word == "show") {
        if (!NeedSession(c) || !Positional(t, 1, 1)) return false;
        step.kind = StepKind::Show;
        if (t[1].value == "capabilities") {
            step.show = ShowWhat::Capabilities;
        } else if (t[1].value == "channels") {
            step.show = ShowWhat::Channels;
        } else {
            return Error(t[1].valueColumn, "show capabilities or channels");
        }
    } else if (word == "scan") {
        if (!NeedSession(c) || !Positional(t, 0, 0)) return false;
        step.kind = StepKind::Scan;
    } else if (word == "connect") {
        if (!NeedSession(c) || !Positional(t, 1, 1)) return false;
        const auto ap = ApIndex(t[1]);
        if (!ap) return false;
        step.kind = StepKind::Connect;
        step.ap = *ap;
    } else if (word == "owner") {
        if (!NeedSession(c)) return false;
        if (!Owner(t, step)) return false;
    } else if (word == "client" || word == "leave") {
        const bool join = word == "client";
        // `client` may omit its name and then uses the default below, while `leave` must give one.
        // The name is checked for form only, not against clients that joined earlier.
        if (!NeedSession(c) || !Positional(t, join ? 0 : 1, 1)) return false;
        step.kind = join ? StepKind::Client : StepKind::Leave;
        step.name = t.size() > 1 ? t[1].value : "client";
        if (step.name.empty() || step.name.size() > 32 ||
            !std::all_of(step.name.begin(), step.name.end(), [](char ch) {
                return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
            })) {
            return Error(t.size() > 1 ? t[1].valueColumn : c.column,
                         "a client's name is 1 to 32 letters, digits, '-' or '_'");
        }
    } else if (word == "stop") {
        if (!NeedSession(c) || !Positional(t, 0, 0)) return false;
        step.kind = StepKind::Stop;
    } else if (word == "discover") {
        if (!NeedSession(c) || !Positional(t, 0, 0)) return false;
        step.kind = StepKind::Discover;
    } else if (word == "negotiate") {
        if (!NeedSession(c) || !Positional(t, 1, 1)) return false;
        const auto peer = PeerIndex(t[1]);
        if (!peer) return false;
        step.kind = StepKind::Negotiate;
        // As with `expect device`, ap is an index into the peers here.
        step.ap = *peer;
    } else if (word == "disconnect") {
        if (!NeedSession(c) || !Positional(t, 0, 0)) return false;
        step.kind = StepKind::Disconnect;
    } else if (word == "traffic") {
        if (!NeedSession(c) || !Positional(t, 2, 3)) return false;
        const auto count = Number(t[1], 1, kMaxTrafficFrames);
        if (!count) return false;
        const auto size = Number(t[2], kMinTrafficBytes, kMaxTrafficBytes);
        if (!size) return false;
        step.kind = StepKind::Traffic;
        step.count = *count;
        step.size = *size;
        step.direction = Direction::Both;
        // Four words mean that the optional direction is there, since Positional has already
        // limited the line to three or four.
        if (t.size() == 4) {
            if (t[3].value == "up") {
                step.direction = Direction::Up;
            } else if (t[3].value == "down") {
                step.direction = Direction::Down;
            } else if (t[3].value == "owner") {
                step.direction = Direction::Owner;
            } else if (t[3].value == "links") {
                step.direction = Direction::Links;
            } else if (t[3].value == "clients") {
                step.direction = Direction::Clients;
            } else if (t[3].value == "between") {
                // `both` is the default set above, so it only has to be accepted here.
                step.direction = Direction::Between;
            } else if (t[3].value != "both") {
                return Error(t[3].valueColumn,
                             "direction is up, down or both (or owner, clients, between, links)");
            }
        }
    } else if (word == "fault") {
        step.kind = StepKind::Fault;
        if (!Fault(t, step)) return false;
    } else if (word == "wait") {
        if (!Positional(t, 1, 1)) return false;
        std::string_view v = t[1].value;
        // At least three characters guarantee something in front of the unit. `ms` alone is
        // refused here, while `xms` passes and is then refused by Number.
        if (v.size() < 3 || v.substr(v.size() - 2) != "ms") {
            return Error(t[1].valueColumn, "a time in ms expected, such as 250ms");
        }
        // The copy keeps its column, so an error from Number still points at the right place. For
        // `250ms` the value becomes `250`.
        Token number = t[1];
        number.value.resize(number.value.size() - 2);
        const auto ms = Number(number, 1, kMaxWaitMs);
        if (!ms) return false;
        step.kind = StepKind::Wait;
        step.ms = *ms;
    } else if (word == "ctl") {
        if (!NeedSession(c)) return false;
        // An optional status=WORD first: the status the request must end with.
        std::vector<Token> words = t;
        if (words.size() > 1 && words[1].key == "status") {
            if (!qvoctl::ParseStatusWord(words[1].value, &step.ctlStatus, &step.ctlAnyFailure)) {
                return Error(words[1].valueColumn,
                             "status is success, failure, a status name (invalid-parameter, "
                             "not-supported, ...) or 0x and eight hex digits");
            }
            step.ctlExpects = true;
            words.erase(words.begin() + 1);
        }
        if (!Positional(words, 1, 8)) return false;
        for (size_t i = 1; i < words.size(); ++i) step.words.push_back(words[i].value);
        std::string error;
        // Called for its check alone: a malformed request is reported with its line now, and the
        // step keeps the words themselves.
        if (!qvoctl::Parse(step.words, &error)) return Error(t[1].valueColumn, error);
        step.kind = StepKind::Ctl;
    } else if (word == "expect") {
        step.kind = StepKind::Expect;
        if (!Expect(t, step)) return false;
    } else {
        return Error(c.column, "unknown command '" + word + "'");
    }
    // Reached only when all checks of the command have passed, so a step in the list is complete.
    result_.scenario.steps.push_back(std::move(step));
    return true;
}

// Handles one line, without its newline. The first refusal ends the work on that line, so it adds
// at most one error, and the next line starts afresh with the session state left so far.
void Parser::Line(std::string_view line, uint32_t number) {
    line_ = number;
    if (line.size() > kMaxLineBytes) {
        // Points at the first byte beyond the limit. The line is not split into words at all.
        Error(static_cast<uint32_t>(kMaxLineBytes + 1),
              "line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        return;
    }
    std::vector<Token> tokens;
    // An empty line or one with only a comment gives no words and is skipped. This also ensures
    // that Command finds a word 0.
    if (!Tokenize(line, tokens) || tokens.empty()) return;
    Command(tokens);
}

// Makes the checks that need the whole text, so it must run after the last line.
void Parser::End(uint32_t lastLine) {
    line_ = lastLine;
    if (inSession_) {
        // The error is placed on the `open` line, where the mistake can be mended, and not at the
        // end of the file.
        line_ = openLine_;
        Error(1, "the adapter opened here is never closed");
    }
    // Reported only when nothing else went wrong, because a refused line may be the very reason
    // why there are no steps.
    if (result_.errors.empty() && result_.scenario.steps.empty()) {
        line_ = lastLine;
        Error(1, "the scenario has no steps");
    }
}

}  // namespace

ParseResult ParseScenario(std::string_view text) {
    ParseResult result;
    Parser parser(result);
    // Tested before any parsing, which bounds the work and the memory a large input can cost.
    if (text.size() > kMaxScenarioBytes) {
        result.errors.push_back(
            {1, 1, "scenario larger than " + std::to_string(kMaxScenarioBytes) + " bytes"});
        return result;
    }
    uint32_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline. A final newline does not open another line: `scan\n`
        // counts as one.
        if (end == std::string_view::npos) end = text.size();
        parser.Line(text.substr(start, end - start), ++number);
        start = end + 1;
    }
    // For empty text no line was read, so 1 is passed to keep line numbers starting at 1.
    parser.End(number == 0 ? 1 : number);
    // Steps that did parse are thrown away when there is any error, so a caller can never run half
    // a scenario. The errors stay in the result.
    if (!result.errors.empty()) result.scenario = Scenario{};
    return result;
}

std::string FormatScenarioError(std::string_view file, const ScenarioError& error) {
    return std::string(file) + ":" + std::to_string(error.line) + ":" +
           std::to_string(error.column) + ": " + error.message;
}

// Gives the same words that `band=` accepts; the message about a wrong channel is built with it.
const char* BandName(Band band) {
    switch (band) {
        case Band::Band2G4:
            return "2.4";
        case Band::Band5G:
            return "5";
        case Band::Band6G:
            return "6";
    }
    // Reached only for a value that is none of the enumerators, for example one made by a cast.
    return "?";
}

// These words repeat the table in Expect and nothing ties the two together, so a new kind of check
// has to be added in both places.
const char* ExpectName(ExpectKind kind) {
    switch (kind) {
        case ExpectKind::Bss:
            return "bss";
        case ExpectKind::NoBss:
            return "no-bss";
        case ExpectKind::Connected:
            return "connected";
        case ExpectKind::ConnectFailed:
            return "connect-failed";
        case ExpectKind::Disconnected:
            return "disconnected";
        case ExpectKind::Delivered:
            return "delivered";
        case ExpectKind::Indication:
            return "indication";
        case ExpectKind::CaptureDecrypts:
            return "capture-decrypts";
        case ExpectKind::Device:
            return "device";
    }
    return "?";
}

// Repeats the words of the table in Fault; keep both in step when a fault is added or renamed.
const char* FaultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::ApVanish:
            return "vanish";
        case FaultKind::ApReappear:
            return "reappear";
        case FaultKind::ApIgnoreProbes:
            return "ignore-probes";
        case FaultKind::ApAnswerProbes:
            return "answer-probes";
        case FaultKind::ApRefuse:
            return "refuse";
        case FaultKind::FirmwareStall:
            return "firmware-stall";
        case FaultKind::FirmwareResume:
            return "firmware-resume";
    }
    return "?";
}

// Gives the words that `traffic` takes as its third argument, including `both`, which stands for a
// direction that was left out.
const char* DirectionName(Direction direction) {
    switch (direction) {
        case Direction::Up:
            return "up";
        case Direction::Down:
            return "down";
        case Direction::Both:
            return "both";
        case Direction::Owner:
            return "owner";
        case Direction::Links:
            return "links";
        case Direction::Clients:
            return "clients";
        case Direction::Between:
            return "between";
    }
    return "?";
}

}  // namespace qvosim

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets whose inputs the tests build
by hand: well-formed packets, frames, registry values and platform tables as
the component tests send them, in each target's input layout, so that the
fuzzer starts past the first checks. Run from the source tree:
fuzz/make_seeds.py [corpus root] (default fuzz/corpus)."""
import os
import struct
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def u16(v):
    return list(struct.pack("<H", v & 0xFFFF))


def u32(v):
    return list(struct.pack("<I", v & 0xFFFFFFFF))


# ---------------------------------------------------------------- rx_dispatch
# Knobs: bits 0-1 chip (Osprey, Heron, Wren, Kestrel), bit 2 pool 1, bit 3
# firmware running, bit 4 ICS switch, bit 5 ICS log open, bit 6 connected.
OSPREY, HERON, WREN, KESTREL = 0, 1, 2, 3
POOL1, FW, ICS, ICS_OPEN, CONNECTED = 4, 8, 16, 32, 64


def rx_report(optional, flags, count_delta=0):
    words = 20
    if optional:
        words += 2
        if flags & (1 << 16):
            words += 18
        if flags & (1 << 17):
            words += 2
        if flags & (1 << 18):
            words += 4
        if flags & (1 << 19):
            words += 26
    b = [0] * (4 * words)
    w0 = (4 * words + count_delta) | 11 << 27 | ((1 << 25) if optional else 0)
    b[0:4] = u32(w0)
    if optional:
        b[80:84] = u32(flags)
        b[88:92] = u32(0x11111111)
        b[96:100] = u32(0x22222222)
        b[112:116] = u32(0x00008C64)  # RCPI 100 and 140
        if flags & (1 << 17):
            at = 88 + (72 if flags & (1 << 16) else 0)
            b[at:at + 4] = u32(0xABCD0123)
    return b


def descriptor_event(descriptor, event_id, payload, ext=0, option=0, seq=1):
    """A firmware event behind the receive descriptor, the packet's first
    word the software-defined type and its byte count."""
    length = 12 + len(payload)
    event = u16(length) + u16(0xE000) + [event_id, seq, option, 0, ext, 0, 0, 0] + payload
    packet = [0] * descriptor + event
    packet[0:4] = u32(len(packet) | 7 << 27)
    return packet


def msdu_report(version, ids):
    if version == 0:
        body = []
        for i in ids:
            body += u16(i)
        while len(body) % 4:
            body += [0xFF, 0x7F]
    elif version == 5:
        body = []
        for k in range(0, len(ids), 2):
            second = ids[k + 1] if k + 1 < len(ids) else 0x7FFF
            body += u32(ids[k] | second << 15)
    else:
        body = []
        for i in ids:
            body += u32(i << 16 if version == 3 else i)
    count = 8 + len(body)
    return u32(count | 6 << 27) + u32(version << 16) + body


def ics_packet(length, kind=12):
    p = [(k * 7) & 0xFF for k in range(length)]
    p[0:4] = u32(length | kind << 27)
    return p


def rx_dispatch():
    t = "rx_dispatch"
    write(t, "report_groups_value", [KESTREL | POOL1 | CONNECTED] + rx_report(True, 3 << 16))
    write(t, "report_all_groups", [HERON | POOL1 | CONNECTED] + rx_report(True, 0xF << 16))
    write(t, "report_plain", [WREN | POOL1] + rx_report(False, 0))
    write(t, "report_short_count", [KESTREL] + rx_report(True, 3 << 16, -4))
    write(t, "ics_log_open", [WREN | ICS | ICS_OPEN] + ics_packet(96))
    write(t, "ics_log_opening", [KESTREL | ICS] + ics_packet(200, 13))
    write(t, "ics_log_off", [OSPREY] + ics_packet(64))
    # Software-defined packets: firmware events behind each generation's
    # descriptor (24 bytes on the first generation, 32 on Kestrel).
    write(t, "sw_event_osprey", [OSPREY | POOL1 | FW] + descriptor_event(24, 0x05, u32(1) * 2))
    write(t, "sw_event_heron_rom", [HERON | POOL1] + descriptor_event(24, 0x01, [0, 0, 0, 0]))
    write(t, "sw_event_kestrel", [KESTREL | FW] + descriptor_event(32, 0x05, u32(1) * 2))
    write(t, "sw_event_kestrel_unified",
          [KESTREL | FW] + descriptor_event(32, 0x01, u16(8) + u16(4) + u32(0) * 2, option=2))
    write(t, "sw_event_ics_raw", [WREN | POOL1 | FW | ICS | ICS_OPEN] +
          descriptor_event(24, 0xED, [0] * 8 + u32(0x11) + u32(4) + [0] * 20 + u32(0xAA) * 4, ext=0x04))
    frame_kind = descriptor_event(32, 0x05, [0] * 8)
    frame_kind[0:4] = u32(len(frame_kind) | 7 << 27 | 1 << 16)
    write(t, "sw_frame_kestrel", [KESTREL | FW | CONNECTED] + frame_kind)
    for v, ids in ((0, [1, 2, 3]), (1, [4, 5]), (3, [6, 7, 0x7FFF]), (5, [8, 9, 10])):
        write(t, "msdu_v%d" % v, [KESTREL | POOL1] + msdu_report(v, ids))
    write(t, "msdu_v3_first_gen", [WREN | POOL1] + msdu_report(3, [1, 2]))


# ---------------------------------------------------------------- mlme_machine
OWN = [0x02, 0x00, 0x00, 0x00, 0x00, 0x10]
PEER = [0x02, 0x5A, 0x00, 0x00, 0x00, 0x21]
BROADCAST = [0xFF] * 6


def mgmt(subtype, body, addr1=OWN, flags=0):
    return [subtype << 4, flags, 0, 0] + addr1 + PEER + PEER + [0x10, 0x00] + body


def ies(*elements):
    out = []
    for eid, body in elements:
        out += [eid, len(body)] + list(body)
    return out


SSID = (0, b"wpa2lab")
RATES = (1, [0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24])
RSN = (48, [1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
            0x80, 0])
HT_CAP = (45, [0x6E, 0x00, 0x17, 0xFF, 0xFF] + [0] * 21)
COUNTRY = (7, list(b"DE ") + [1, 13, 20, 36, 4, 23, 100, 11, 30])
P2P_IE = (221, [0x50, 0x6F, 0x9A, 0x09, 2, 2, 0, 0x25, 0x00])
WPS_IE = (221, [0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10])


def auth(alg, seq, status=0, extra=()):
    return mgmt(11, u16(alg) + u16(seq) + u16(status) + list(extra))


def action(category, code, body=(), addr1=OWN):
    return mgmt(13, [category, code] + list(body), addr1)


def beacon(extra=()):
    return mgmt(8, [0] * 8 + u16(100) + u16(0x0411) +
                ies(SSID, RATES, (3, [36]), (5, [0, 1, 0, 0]), *extra), BROADCAST)


# Role byte: bits 0-2 role, bit 3 PMF, bit 4 SAE, bit 5 the rig's
# addresses, bits 6-7 band. Roles: 0 station idle, 1 connecting, 2
# connected, 3 connected with an HE peer, 4 access point, 5 shared-key
# access point, 6 group owner, 7 Wi-Fi Direct device.
def machine_input(role, states, frames):
    out = [role | 0x20] + states
    for f in frames:
        out += [len(f)] + f
    return out


def mlme_machine():
    t = "mlme_machine"
    idle = [0] * 8
    # Association 1 (waiting for the response), authentication 1 (sequence 2).
    write(t, "sta_auth_seq2", machine_input(1, [0, 1, 0, 0, 0, 0, 0, 0], [auth(0, 2)]))
    write(t, "sta_shared_seq2_seq4", machine_input(1, [0, 0x11, 0, 0, 0, 0, 0, 0], [
        auth(1, 2, extra=[16, 128] + [0x5A] * 128), auth(1, 4)]))
    # Authentication 2 (sequence 4 awaited), shared key.
    write(t, "sta_shared_seq4", machine_input(1, [0, 0x12, 0, 0, 0, 0, 0, 0], [auth(1, 4)]))
    write(t, "sta_assoc_response", machine_input(1, [1, 0, 0, 0, 0, 0, 0, 0], [
        mgmt(1, u16(0x0411) + u16(0) + u16(0xC001) + ies(RATES, HT_CAP, RSN))]))
    write(t, "sta_reassoc_response", machine_input(1, [2, 0, 0, 0, 0, 0, 0, 0], [
        mgmt(3, u16(0x0411) + u16(0) + u16(0xC002) + ies(RATES))]))
    write(t, "sta_sae_commit_confirm", machine_input(1 | 0x10, [0, 0, 0, 0, 1, 0, 0, 0], [
        auth(3, 1, extra=u16(19) + [0x11] * 96), auth(3, 2, extra=u16(1) + [0x22] * 32)]))
    # SAE 3 (confirm sent): the peer's confirm.
    write(t, "sta_sae_confirm", machine_input(1 | 0x10, [0, 0, 0, 0, 3, 0, 0, 0], [
        auth(3, 2, extra=u16(1) + [0x22] * 32)]))
    write(t, "sta_deauth_disassoc", machine_input(2, idle, [mgmt(12, u16(7)), mgmt(10, u16(8))]))
    write(t, "sta_pmf_deauth", machine_input(2 | 8, idle, [mgmt(12, u16(6), flags=0x40)]))
    write(t, "sta_sa_query", machine_input(2 | 8, idle, [
        action(8, 0, [0x12, 0x34]), action(8, 1, [0x12, 0x34])]))
    # SA Query 1 (waiting for the response) with the request's identifier.
    write(t, "sta_sa_query_response", machine_input(2 | 8, [0, 0, 0, 0, 0, 1, 0, 0], [
        action(8, 1, [0x12, 0x34])]))
    write(t, "sta_neighbor_report", machine_input(2, idle, [
        action(5, 5, [1] + ies((52, PEER + u32(0x8F) + [115, 36, 9])))]))
    write(t, "sta_twt_setup", machine_input(3, [0, 0, 0, 0, 0, 0, 1, 0], [
        action(22, 6, [1] + ies((216, [0, 0x31, 0x80] + [0] * 8 + [255, 0, 0x10, 0]))),
        action(22, 7, [0x01]), action(22, 11, [0x07] + u32(0) * 2)]))
    # The answer to the station's TWT setup request (token 5, flow 0):
    # accepted, implicit, exponent 10.
    write(t, "sta_twt_answer", machine_input(3, [0, 0, 0, 0, 0, 0, 0x85, 0], [
        action(22, 6, [5] + ies((216, [0] + u16(0x2828) + [0] * 8 + [255] + u16(0x10) + [0])))]))
    write(t, "sta_beacon_country", machine_input(2, [0, 0, 0, 1, 0, 0, 0, 0], [
        beacon([COUNTRY, HT_CAP])]))
    write(t, "sta_public_action", machine_input(2, [0, 0, 0, 0, 0, 0, 0, 1], [
        action(4, 10, [7] + ies((108, [0, 0x7F, 0]))), action(4, 34, [1])]))
    write(t, "ap_open_auth_assoc", machine_input(4, idle, [
        auth(0, 1), mgmt(0, u16(0x0431) + u16(10) + ies(SSID, RATES, HT_CAP, RSN))]))
    write(t, "ap_shared_auth", machine_input(5, idle, [
        auth(1, 1), auth(1, 3, extra=[16, 128] + [0] * 128, )]))
    write(t, "ap_reassoc_deauth", machine_input(4, idle, [
        mgmt(2, u16(0x0431) + u16(10) + PEER + ies(SSID, RATES)), mgmt(12, u16(3)),
        mgmt(10, u16(8))]))
    write(t, "ap_probe", machine_input(4, idle, [mgmt(4, ies(SSID, RATES), BROADCAST)]))
    write(t, "go_probe_p2p", machine_input(6, idle, [
        mgmt(4, ies((0, b"DIRECT-"), RATES, P2P_IE, WPS_IE), BROADCAST),
        auth(0, 1), mgmt(0, u16(0x0431) + u16(10) + ies((0, b"DIRECT-qv"), RATES, P2P_IE))]))
    write(t, "p2p_device_probe", machine_input(7, idle, [
        mgmt(4, ies((0, b"DIRECT-"), RATES, P2P_IE, WPS_IE), BROADCAST),
        action(4, 9, [0x50, 0x6F, 0x9A, 0x09, 0, 1] + ies(P2P_IE))]))


# ---------------------------------------------------------------- registry_value
def registry_value():
    t = "registry_value"
    DW, SZ, BIN = 0, 1, 2  # type picks
    rec = lambda sel, typ, data: [sel, typ, len(data)] + list(data)
    write(t, "bt_state_on", rec(1, DW, u32(0x10001)) + rec(0, DW, u32(1)))
    write(t, "bt_state_off", rec(1, DW, u32(0x10000)) + rec(0, DW, u32(0)))
    text = lambda s: list(s.encode("utf-16-le")) + [0, 0]
    power = []
    for slot in range(13):
        power += rec(3 + slot, BIN, [slot] * 8)
    write(t, "bt_fw_version_power_table", rec(2, SZ, text("1.2.3.4")) + power)
    write(t, "short_values", rec(0, BIN, [1]) + rec(1, SZ, [1]) + rec(3, DW, [2, 0]))
    write(t, "long_values", rec(2, SZ, [0x41] * 255) + rec(5, BIN, [7] * 40))


# ---------------------------------------------------------------- config_load
def config_load():
    t = "config_load"
    rec = lambda row, typ, data: u16(row) + [typ, len(data)] + list(data)
    write(t, "strings_as_text", list(b"02AABBCCDDEE\xffDE\xffcss\xffvendor\xffwps\xffqvobt\xff5\xff9\xff36\xff9"))
    write(t, "hostile_numbers", [0xF0] + rec(0, 0, u32(7)) + rec(1, 1, u32(0xFFFFFFFF)) +
          rec(2, 2, list("12".encode("utf-16-le"))))
    write(t, "hostile_long_string", [0xF1] + rec(3, 2, [0x41, 0] * 8)[:-16] + [0x41, 0] * 8 +
          rec(441 + 4, 1, list("\\SystemRoot\\System32\\drivers\\q.sys".encode("utf-16-le"))))
    write(t, "hostile_absolute", [0xF2] + rec(441, 0, u32(1)) + rec(441 + 1, 1, list("QVO".encode("utf-16-le"))) +
          rec(441 + 2, 0, u32(1)) + rec(441 + 3, 2, [1]))


# ---------------------------------------------------------------- sar_table
METHODS = ["ZQCC", "ZQPL", "ZQAG", "ZQAS", "ZQSP", "ZQCL", "ZQFG", "AD3C", "ZQDS", "ZQSS", "ZQGS"]


def sized(n, at):
    v = [0] * n
    for i, x in at.items():
        v[i] = x
    return v


def sar_table():
    t = "sar_table"

    def pkg(method, values, how=0):
        return [METHODS.index(method) | how << 6, len(values)] + values

    bring_up = (pkg("ZQCC", [0, 0, 0, 0, 1, ord("D"), ord("E")]) +
                pkg("ZQPL", sized(16, {4: 1, 5: 2, 8: 36, 9: 20, 10: 1, 11: 18})) +
                pkg("ZQAG", sized(23, {4: 1, 5: 3})) + pkg("ZQAS", sized(12, {5: 1})) +
                pkg("ZQSP", sized(12, {5: 1, 6: 0x20})) +
                pkg("ZQCL", sized(19, {5: 2, 12: 1, 13: 0x80})) +
                pkg("ZQFG", [0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 4, 8]) + pkg("AD3C", [1, 0, 0, 0, 9]) +
                pkg("ZQDS", sized(7 + 12 * 2, {4: 2, 7: 30, 8: 28})) +
                pkg("ZQGS", sized(7 + 7 * 3, {4: 3})))
    write(t, "bring_up_long_forms", [0x02 | 0x08 * 2, 7, 1, 2, 3] + bring_up)
    short = (pkg("ZQCC", [0, 0, 0, 0, 0, ord("J"), ord("P")]) +
             pkg("ZQDS", [0, 0, 0, 0, 1, 0, 0, 127, 127, 0, 127, 127, 0, 8, 9, 0, 10, 11]) +
             pkg("ZQSS", sized(6 + 11, {4: 1})) + pkg("ZQGS", sized(6 + 5 * 3, {4: 1})))
    write(t, "short_forms_sensor", [0x01, 7, 1, 2, 3] + short)
    write(t, "sensor_mode_change", [0x01 | 0x08 * 2, 7, 1, 1, 2] + short)
    write(t, "malformed", [0x00, 0, 0, 0, 0] + pkg("ZQCC", [0, 0, 0, 0, 1, 1, 0xFF]) +
          [METHODS.index("ZQCL") | 2 << 6, 12] + list(b"AeoX") + [0] * 4 + [12, 0, 0, 0] +
          pkg("ZQFG", [0] * 89))
    write(t, "zqpl_sections", [0x04 | 0x08 * 3, 0, 0, 0, 0] +
          pkg("ZQPL", sized(8 + 3 * 4, {4: 1, 5: 1, 6: 4, 8: 36, 9: 1, 10: 20, 11: 149,
                                         12: 0, 13: 22, 14: 5, 15: 1, 16: 30})) +
          pkg("ZQCL", sized(26, {5: 3, 6: 1, 12: 1})))


# ---------------------------------------------------------------- fw_event (deep)
# fw_event's first byte: bits 0-1 the chip (Wren, Kestrel, Osprey, none),
# bit 2 firmware running. Wren's descriptor is 24 bytes.
def fw_event_seeds():
    t = "fw_event"

    def packet(event_id, payload, ext=0):
        length = 12 + len(payload)
        return [0x04] + [0] * 24 + u16(length) + u16(0xE000) + [event_id, 1, 0, 0, ext, 0, 0, 0] + payload

    # Beam-forming answers: the kind byte, then the record behind the
    # answer's head (a report, a profile tag).
    write(t, "ext_bf_report", packet(0xED, [17] + [0] * 3 + list(range(136)), ext=0x35))
    write(t, "ext_bf_profile_tag", packet(0xED, [16] + [0] * 3 + [0x5A] * 56, ext=0x35))
    # ICS raw data: the value and word count, the words 36 bytes in.
    write(t, "ext_ics_raw", packet(0xED, [0] * 8 + u32(0x11) + u32(4) + [0] * 20 + u32(0xAA) * 4,
                                   ext=0x04))
    # A factory-calibration piece: type, key, piece, length, 1,400 data
    # bytes, the last-piece flag.
    factcal = [1, 0, 0, 0] + u32(0x20) + u32(0) + u32(64) + [0x3C] * 1400 + [1]
    write(t, "ext_factory_cal", packet(0xED, factcal, ext=0x9B))

# ---------------------------------------------------------------- connected_beacon (deep)
# First byte: bit 0 beacon (else probe response), the rest the receive
# channel. The connected world's BSS is on channel 36 with this BSSID.
WORLD_BSSID = [0x02, 0x5A, 0x00, 0x00, 0x00, 0x21]


def world_beacon(extra):
    f = [0x80, 0] + [0, 0] + [0xFF] * 6 + WORLD_BSSID + WORLD_BSSID + [0, 0]
    f += [0] * 8 + u16(100) + u16(0x0011)
    f += ies((0, b"wpa2lab"), (1, [0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C]), (3, [36]),
             (5, [0, 1, 0, 0]), (45, [0x6E, 0, 0, 0xFF, 0xFF] + [0] * 21),
             (61, [36, 0] + [0] * 20),
             (221, [0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x01, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27,
                    0xA4, 0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00]))
    return f + ies(*extra)


def connected_beacon_seeds():
    t = "connected_beacon"
    sel = 36 << 1 | 1
    write(t, "csa", [sel] + world_beacon([(37, [1, 40, 3])]))
    write(t, "csa_now_wide", [sel] + world_beacon([(37, [1, 44, 0]), (62, [1]),
                                                    (194, ies((194, [1, 42, 0])))]))
    write(t, "ecsa", [sel] + world_beacon([(60, [1, 116, 149, 5])]))
    write(t, "p2p_noa", [sel] + world_beacon([(221, [0x50, 0x6F, 0x9A, 0x09, 12, 15, 0, 1, 0x80,
                                                     1] + u32(20) + u32(100) + u32(0))]))
    he_cap = [35, 0x01, 0x00, 0x08, 0, 0, 0, 0x22, 0x20, 0x0E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,
              0x00, 0xFA, 0xFF, 0xFA, 0xFF]
    he_op = [36, 0x04, 0x00, 0x00, 0x00, 0x3F, 0x00, 0xFC, 0xFF]
    write(t, "he", [sel] + world_beacon([(255, he_cap), (255, he_op), (255, [38, 0] + [0] * 12)]))
    write(t, "vht_width", [sel] + world_beacon([(191, [0] * 12), (192, [1, 42, 0, 0, 0])]))


# ---------------------------------------------------------------- action_frame (deep)
# First byte: bits 0-1 the machine's state, bit 2 associated, bit 3 the
# sender is the port's BSS, bit 4 6 GHz, bit 5 a known sender, bit 6 a chip
# that reads FILS discovery.
def action_frame_seeds():
    t = "action_frame"

    def public(code, body):
        return [0xD0, 0, 0, 0] + OWN + PEER + PEER + [0x10, 0] + [4, code] + list(body)

    write(t, "gas_initial_request", [0x0C] + public(10, [7] + ies((108, [0, 0x7F, 0])) + u16(4) +
                                                    [1, 2, 3, 4]))
    write(t, "gas_initial_response", [0x0D] + public(11, [7] + u16(0) + u16(0) +
                                                     ies((108, [0, 0x7F, 0])) + u16(0)))
    write(t, "gas_comeback", [0x0D] + public(13, [7] + u16(0) + [0x80] + u16(0) +
                                             ies((108, [0, 0x7F, 0])) + u16(0)))
    write(t, "fils_discovery", [0x58] + public(34, u16(0x0004) + [0] * 8 + u16(100) +
                                               [0x11, 0x22, 0x33, 0x44] + ies((4, [1]))))
    write(t, "vendor_public_p2p", [0x08] + public(9, [0x50, 0x6F, 0x9A, 0x09, 0, 1] +
                                                  ies((221, [0x50, 0x6F, 0x9A, 0x09, 2, 2, 0,
                                                             0x25, 0x00]))))


# ---------------------------------------------------------------- wdi_oid (hand-built)
# The OS messages no test sends: the OID's index in the target's table, the
# port byte, then the TLVs (type, length, value).
OID_CONNECT, OID_PRIVACY_EXEMPTION, OID_NEIGHBOR_REPORT = 2, 21, 52


def tlv(kind, value):
    return u16(kind) + u16(len(value)) + list(value)


def wdi_oid_seeds():
    t = "wdi_oid"
    # The connect message the tests send, with the Hotspot 2.0 information:
    # access network type, two HESSIDs, the indication element.
    connect = (tlv(0x0101, [0] * 14) + tlv(0x0102, b"qvo home") + tlv(0x0103, u32(7)) +
               tlv(0x0104, u32(4)) + tlv(0x0105, u32(4)))
    hessid = tlv(0x0106, tlv(0x0107, [2]) + tlv(0x0108, PEER + [0x02, 0x5A, 0, 0, 0, 0x22]) +
                 tlv(0x0109, [0xDD, 5, 0x50, 0x6F, 0x9A, 0x10, 0x10]))
    write(t, "connect_hessid", [OID_CONNECT, 0] + connect + hessid)
    # Two neighbour report entries: BSSID, BSSID information, operating
    # class, channel, PHY type, reserved.
    entry = lambda bssid, channel: bssid + u32(0x8F) + [115, channel, 9] + [0] * 11
    write(t, "neighbor_report", [OID_NEIGHBOR_REPORT, 0] +
          tlv(0x021A, entry(PEER, 36) + entry([0x02, 0x5A, 0, 0, 0, 0x22], 149)))
    # The EAPOL exemption the OS sets before a connection: ether type 0x888E,
    # action 1 (exempt when no key), packet type 0 (any), each in the low
    # half of a 32-bit slot.
    write(t, "privacy_exemption", [OID_PRIVACY_EXEMPTION, 0] +
          tlv(0x021B, u32(0x888E) + u32(1) + u32(0) + u32(0x88B4) + u32(2) + u32(1)))


# ---------------------------------------------------------------- scan_beacon
# First byte: the signal (bits 0-5), the band (bits 6-7, plus one), the
# channel (the whole byte). Beacons that announce their country, one per
# input, as a scan hears them; the scan ends after each.
def scan_beacon_seeds():
    t = "scan_beacon"
    write(t, "beacon_country_de", [0x64] + beacon([COUNTRY, HT_CAP]))
    write(t, "beacon_country_us", [0x64] + beacon([(7, list(b"US ") + [36, 4, 23]), RSN]))


# ---------------------------------------------------------------- p2p_formation_rx
# First byte: bits 0-1 the port's connect state, bit 2 intent 15, bit 3 a
# password, bit 4 the frame names the port and the port waits for the
# answer of the frame's subtype and token from its sender (another peer for
# an odd length), its time up. An answer cut before its dialog token is not
# taken: the wait runs out and the time-out ends the exchange of its kind.
def p2p_formation_seeds():
    t = "p2p_formation_rx"
    for subtype, name in ((1, "go_negotiation_response"), (2, "go_negotiation_confirm"),
                          (4, "invitation_response"), (6, "discoverability_response"),
                          (8, "provision_response")):
        frame = [0xD0, 0, 0, 0] + OWN + PEER + PEER + [0x10, 0] + [4, 9, 0x50, 0x6F, 0x9A, 0x09,
                                                                 subtype]
        write(t, "wait_timeout_" + name, [0x10 | 1] + frame)
    # Answers to the port's own negotiation request that cannot succeed, from
    # a sender the port knows (a length with bit 2 set and bit 0 clear): both
    # intents 15, a channel list with nothing to share, an intent above 15.
    for name, own15, attrs in (
            ("refused_both_intent_15", True, [0, 1, 0, 0, 4, 1, 0, 15 << 1]),
            ("refused_no_common_channel", False,
             [0, 1, 0, 0, 4, 1, 0, 3 << 1, 11, 6, 0] + list(b"XX\x04") + [124, 1, 200]),
            ("refused_invalid_intent", False, [0, 1, 0, 0, 4, 1, 0, 16 << 1])):
        while True:
            body = [0x50, 0x6F, 0x9A, 0x09] + attrs
            frame = ([0xD0, 0, 0, 0] + OWN + PEER + PEER + [0x10, 0] +
                     [4, 9, 0x50, 0x6F, 0x9A, 0x09, 1, 7] + [221, len(body)] + body)
            if len(frame) & 5 == 4:
                break
            attrs = attrs + [0xDD, 0, 0]  # an attribute nobody reads, for the length
        write(t, name, [0x10 | 1 | (4 if own15 else 0)] + frame)


def main():
    rx_dispatch()
    mlme_machine()
    registry_value()
    config_load()
    sar_table()
    fw_event_seeds()
    connected_beacon_seeds()
    action_frame_seeds()
    wdi_oid_seeds()
    scan_beacon_seeds()
    p2p_formation_seeds()


if __name__ == "__main__":
    main()

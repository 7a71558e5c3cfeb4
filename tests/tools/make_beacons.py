#!/usr/bin/python3
# Beacons and probe responses built with scapy, independently of the
# driver's code, for the parser's differential test: writes one radiotap
# pcap to the path given. The order of the frames is the order of the
# receive table in tests/component/beacon_diff_test.cpp.
import sys
from scapy.all import RadioTap, Dot11, Dot11Beacon, Dot11ProbeResp, Dot11Elt, wrpcap


def e(i, b):
    return Dot11Elt(ID=i, info=bytes(b))


def frame(bssid, subtype=8, cap=0x0411):
    body = Dot11Beacon(cap=cap) if subtype == 8 else Dot11ProbeResp(cap=cap)
    return RadioTap() / Dot11(type=0, subtype=subtype, addr1="ff:ff:ff:ff:ff:ff",
                              addr2=bssid, addr3=bssid) / body


OFDM = [0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C]
MIXED = [0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24]
WMM = [0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x83, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27, 0xA4,
       0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00]
RSN_PSK = [1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 2, 0, 0]
RSN_SAE = [1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 8, 0xC0, 0]
RSN_MIX = [1, 0, 0, 0x0F, 0xAC, 2, 2, 0, 0, 0x0F, 0xAC, 2, 0, 0x0F, 0xAC, 4, 2, 0,
           0, 0x0F, 0xAC, 2, 0, 0x0F, 0xAC, 8, 0x80, 0]
RSN_OWE = [1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 4, 1, 0, 0, 0x0F, 0xAC, 18, 0xC0, 0]
WPA = [0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 2, 0, 0x00, 0x50, 0xF2, 2,
       0x00, 0x50, 0xF2, 4, 1, 0, 0x00, 0x50, 0xF2, 2]
HT_CAP = [0x6E, 0x00, 0x17, 0xFF, 0xFF] + [0] * 21
WPS = [0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02]


def ht_op(primary, sec):
    return [primary, 0x04 | sec] + [0] * 20


frames = []
# 0: WPA2-PSK on 2.4 GHz channel 6, HT 40 MHz above, TIM, country, WMM.
frames.append(frame("02:00:00:00:00:01") / e(0, b"home") / e(1, MIXED) / e(3, [6]) /
              e(5, [0, 3, 1, 0, 2]) / e(7, b"DE " + bytes([1, 13, 20])) / e(48, RSN_PSK) /
              e(45, HT_CAP) / e(61, ht_op(6, 1)) / e(221, WMM))
# 1: WPA3-SAE on 5 GHz channel 36, HT 40 above, VHT 80 MHz centre 42, WMM.
frames.append(frame("02:00:00:00:00:02") / e(0, b"office5") / e(1, OFDM) / e(3, [36]) /
              e(7, b"US " + bytes([36, 4, 23, 149, 5, 30])) / e(48, RSN_SAE) / e(45, HT_CAP) /
              e(61, ht_op(36, 1)) / e(191, [0x32, 0x00, 0x80, 0x03, 0xFA, 0xFF, 0, 0, 0xFA, 0xFF, 0, 0]) /
              e(192, [1, 42, 0, 0xFA, 0xFF]) / e(221, WMM))
# 2: the open side of an OWE transition pair, with WPS, on 5 GHz channel 149.
frames.append(frame("02:00:00:00:00:03", cap=0x0401) / e(0, b"cafe") / e(1, OFDM) / e(3, [149]) /
              e(221, [0x50, 0x6F, 0x9A, 0x1C, 2, 0, 0, 0, 0, 4, 8] + list(b"cafe-owe")) /
              e(221, WPS) / e(45, HT_CAP) / e(61, ht_op(149, 3)))
# 3: hidden SSID on 2.4 GHz channel 11, open.
frames.append(frame("02:00:00:00:00:04", cap=0x0401) / e(0, b"") / e(1, MIXED) / e(3, [11]))
# 4: HE on 6 GHz: 6 GHz operation primary 37, 80 MHz centre 39, standard
# power; BSS colour 5; OWE; transmit power envelope; reduced neighbour report.
he_cap = [35] + [0x01, 0x08, 0x00, 0x02, 0x40, 0x00] + [0x04, 0x10, 0xC0, 0, 0, 0, 0x00, 0, 0, 0, 0] + \
    [0xFA, 0xFF, 0xFA, 0xFF]
he_op = [36, 0xF0, 0x3F, 0x02, 0x05, 0xFC, 0xFF, 37, 0x0A, 39, 0, 6]
frames.append(frame("02:00:00:00:00:05") / e(0, b"six") / e(1, OFDM) / e(48, RSN_OWE) /
              e(255, he_cap) / e(255, he_op) / e(195, [0x08, 0x2A]) /
              e(201, [0x00, 0x07, 131, 5, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x07])
              )
# 5: WPA and RSN (TKIP and CCMP, PSK and SAE) on 2.4 GHz channel 1, probe response.
frames.append(frame("02:00:00:00:00:06", subtype=5) / e(0, b"mixed") / e(1, MIXED) / e(3, [1]) /
              e(221, WPA) / e(48, RSN_MIX) / e(11, [3, 0, 40, 0, 0]))
wrpcap(sys.argv[1], frames)

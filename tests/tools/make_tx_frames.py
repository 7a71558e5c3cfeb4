#!/usr/bin/python3
"""Prints 802.11 data frames (to the AP, ToDS) built by scapy, one per line:
name, then the frame's bytes in hex. argv: BSSID, own address."""
import sys

from scapy.all import ARP, BOOTP, DHCP, EAPOL, ICMP, IP, LLC, SNAP, UDP, Dot11, Raw
from scapy.layers.rtp import RTP

bssid, own = sys.argv[1], sys.argv[2]
bcast = "ff:ff:ff:ff:ff:ff"
peer = "02:10:20:30:40:50"


def head(dst):
    return Dot11(type=2, subtype=0, FCfield="to-DS", addr1=bssid, addr2=own, addr3=dst) / LLC() / SNAP()


frames = {
    "dhcp": head(bcast) / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67)
    / BOOTP(chaddr=b"\x02\x00\x00\x00\x00\x01") / DHCP(options=[("message-type", "discover"), "end"]),
    "arp": head(bcast) / ARP(op=1, psrc="10.0.0.2", pdst="10.0.0.1"),
    "eapol": head(peer) / EAPOL(version=1, type=1),
    "icmp": head(peer) / IP(src="10.0.0.2", dst="10.0.0.1") / ICMP(type=8, id=1, seq=9) / Raw(b"x" * 32),
    "rtp": head(peer) / IP(src="10.0.0.2", dst="10.0.0.1") / UDP(sport=4000, dport=5004)
    / RTP(sequence=77, payload_type=0) / Raw(b"\x00" * 40),
    "udp": head(peer) / IP(src="10.0.0.2", dst="10.0.0.1") / UDP(sport=4000, dport=4001) / Raw(b"\x01" * 40),
}
for name, frame in frames.items():
    print(name, bytes(frame).hex())

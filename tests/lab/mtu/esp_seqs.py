#!/usr/bin/env python3
"""Counts the ESP-in-UDP sequence numbers a capture file holds, per SPI, for datagrams sent
to UDP port 4500 from the given address. Prints one line per SPI:
   spi <hex> highest <n> seen <unique> missing <n>
where missing counts the numbers from 1 to the highest that never appear (sealed, then lost
before the wire). Non-first IP fragments carry no ESP header and are skipped.
   esp_seqs.py <pcap> <source address>"""
import socket
import struct
import sys

path, source = sys.argv[1], socket.inet_aton(sys.argv[2])
seqs = {}
with open(path, "rb") as f:
    head = f.read(24)
    magic = struct.unpack("<I", head[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(endian + "I", head[20:24])[0]
    while True:
        rec = f.read(16)
        if len(rec) < 16:
            break
        incl = struct.unpack(endian + "IIII", rec)[2]
        data = f.read(incl)
        off = 14 if link == 1 else 16 if link == 113 else 0
        ip = data[off:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17 or ip[12:16] != source:
            continue
        if struct.unpack(">H", ip[6:8])[0] & 0x1FFF:
            continue  # a later fragment
        ihl = (ip[0] & 15) * 4
        udp = ip[ihl:]
        if len(udp) < 16 or struct.unpack(">H", udp[2:4])[0] != 4500:
            continue
        spi, seq = struct.unpack(">II", udp[8:16])
        if spi == 0 or (len(udp) == 9 and udp[8] == 0xFF):
            continue  # IKE (non-ESP marker) or a keep-alive
        seqs.setdefault(spi, set()).add(seq)
for spi, s in sorted(seqs.items()):
    hi = max(s)
    print("spi %08x highest %d seen %d missing %d" % (spi, hi, len(s), hi - len([x for x in s if 1 <= x <= hi])))

#!/usr/bin/env python3
# The first echo answered by an address: sends an echo request every few milliseconds (a send
# that fails, while no route leads there yet, is sent again at the next tick) and prints the
# wall clock, in seconds since the epoch, at which the first answer came in; "none" and status 1
# when none came in time. It creates READY_FILE once its socket is open, so a caller can start
# its clock after the prober's own start-up.
#
#   first_echo.py ADDRESS READY_FILE [interval in ms, 5] [limit in s, 30]
import os
import select
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def main():
    addr, ready = sys.argv[1], sys.argv[2]
    interval = float(sys.argv[3]) / 1000 if len(sys.argv) > 3 else 0.005
    limit = float(sys.argv[4]) if len(sys.argv) > 4 else 30.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xFFFF
    open(ready, "w").close()
    seq = 0
    end = time.monotonic() + limit
    next_send = 0.0
    while True:
        now = time.monotonic()
        if now >= end:
            print("none")
            return 1
        if now >= next_send:
            seq = (seq + 1) & 0xFFFF
            body = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + b"kova-first-echo"
            body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
            try:
                sock.sendto(body, (addr, 0))
            except OSError:
                pass  # no route yet
            next_send = now + interval
        readable, _, _ = select.select([sock], [], [], max(0.0, next_send - time.monotonic()))
        if not readable:
            continue
        data, src = sock.recvfrom(4096)
        header = (data[0] & 0x0F) * 4
        if src[0] != addr or len(data) < header + 8:
            continue
        kind, _, _, rid, _ = struct.unpack("!BBHHH", data[header:header + 8])
        if kind == 0 and rid == ident:
            print("%.6f" % time.time())
            return 0


if __name__ == "__main__":
    sys.exit(main())

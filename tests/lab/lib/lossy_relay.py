#!/usr/bin/env python3
"""A lossy, slow path between a client and a gateway, for UDP 500 and 4500 (IKE, NAT-T, ESP in UDP).

  lossy_relay.py --listen A --out B --gateway G [--loss 20] [--delay-ms 100] [--seed N]

Listens on A:500 and A:4500 (the client sends there as if A were the gateway) and forwards
from B:500 and B:4500 to G, so the gateway sees the client behind a NAT at B. Each datagram,
either way, is lost with the given chance, and the rest arrive after the given delay.
Prints one line per minute of counts; ends on SIGTERM.
"""
import argparse
import asyncio
import random
import signal
import socket


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--loss", type=float, default=20.0)
    ap.add_argument("--delay-ms", type=float, default=100.0)
    ap.add_argument("--seed", type=int, default=None)
    a = ap.parse_args()
    rnd = random.Random(a.seed)
    loop = asyncio.new_event_loop()
    counts = {"in": 0, "out": 0, "lost": 0}

    def udp(addr, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.setblocking(False)
        return s

    def later(sock, data, dest, key):
        counts[key] += 1
        if rnd.random() * 100.0 < a.loss:
            counts["lost"] += 1
            return
        loop.call_later(a.delay_ms / 1000.0, lambda: sock.sendto(data, dest))

    for port in (500, 4500):
        front = udp(a.listen, port)
        back = udp(a.out, port)
        client = {"addr": None}

        def from_client(front=front, back=back, client=client, port=port):
            while True:
                try:
                    data, src = front.recvfrom(65535)
                except BlockingIOError:
                    return
                client["addr"] = src
                later(back, data, (a.gateway, port), "out")

        def from_gateway(front=front, back=back, client=client):
            while True:
                try:
                    data, _ = back.recvfrom(65535)
                except BlockingIOError:
                    return
                if client["addr"]:
                    later(front, data, client["addr"], "in")

        loop.add_reader(front, from_client)
        loop.add_reader(back, from_gateway)

    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("relay ready", flush=True)
    loop.run_forever()
    print("relay out %(out)d in %(in)d lost %(lost)d" % counts, flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Measures how hosts that are gone from the LAN delay the relay.

Usage (as root): gone_hosts.py SERVER [SECONDS] [GONE] [--keep-neighbours] [-- SERVER-ARGS...]

A server host and a host of 255 clients (198.18.1.1-255) in network
namespaces of this script's own, joined by a veth pair. Every client joins;
then GONE of them (default 20) lose their addresses, as hosts that were
switched off, and the server host forgets their link-layer addresses, as it
would some seconds later (with --keep-neighbours it is left to find out
itself, which takes it some 20 to 50 seconds). One member then announces a change 10 times a
second for SECONDS (default 60), and every present member records when each
change's notice reaches it. Prints how many notices reached the present
members, how many never did, and the slowest and the median delay. Prints
figures only; passes or fails nothing.
"""
import ctypes
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

PORT = 2427
TAG = "tvg%d" % os.getpid()
LIBC = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def setns(descriptor):
    if LIBC.setns(descriptor, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def run(*command):
    subprocess.run(command, check=True)


def announcement(command, name, note=""):
    text = "TOLVANE/1.0\r\nCommand: %d\r\nFrom: %s\r\n" % (command, name)
    if note:
        text += "Absence: %s\r\n" % note
    return (text + "\r\n").encode() + b"\0"


def socket_in(namespace, address):
    """A UDP socket made inside `namespace`, bound to `address` at PORT."""
    here = os.open("/proc/self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + namespace, os.O_RDONLY)
    try:
        setns(there)
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind((address, PORT))
        peer.setblocking(False)
        return peer
    finally:
        setns(here)
        os.close(here)
        os.close(there)


def main():
    arguments = sys.argv[1:]
    extra = []
    if "--" in arguments:
        extra = arguments[arguments.index("--") + 1:]
        arguments = arguments[: arguments.index("--")]
    keep = "--keep-neighbours" in arguments
    arguments = [a for a in arguments if a != "--keep-neighbours"]
    if not arguments:
        sys.exit(__doc__)
    server_path = os.path.abspath(arguments[0])
    seconds = float(arguments[1]) if len(arguments) > 1 else 60.0
    gone = int(arguments[2]) if len(arguments) > 2 else 20
    server_ns, peer_ns = TAG + "s", TAG + "p"
    run("ip", "netns", "add", server_ns)
    run("ip", "netns", "add", peer_ns)
    server = None
    peers = []
    try:
        run("ip", "-n", server_ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", peer_ns)
        run("ip", "-n", server_ns, "addr", "add", "198.18.0.1/15", "dev", "v0")
        run("ip", "-n", server_ns, "link", "set", "v0", "up")
        run("ip", "-n", server_ns, "link", "set", "lo", "up")
        run("ip", "-n", peer_ns, "link", "set", "v1", "up")
        run("ip", "-n", peer_ns, "link", "set", "lo", "up")
        batch = "".join("addr add 198.18.1.%d/15 dev v1\n" % n for n in range(1, 256))
        subprocess.run(["ip", "-n", peer_ns, "-batch", "-"], input=batch.encode(), check=True)
        run("ip", "netns", "exec", peer_ns, "sysctl", "-q", "net.ipv4.icmp_ratelimit=0")
        time.sleep(1.5)  # duplicate address detection is IPv6's; the link needs a moment
        server = subprocess.Popen(["ip", "netns", "exec", server_ns, server_path] + extra,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        peers = [socket_in(peer_ns, "198.18.1.%d" % n) for n in range(1, 256)]
        for n, peer in enumerate(peers, 1):
            peer.sendto(announcement(1, "m%d" % n), ("198.18.0.1", PORT))
            time.sleep(0.002)
        time.sleep(1.0)
        watcher = peers[0]
        # The last `gone` hosts go; of the rest, every member listens.
        present = peers[: 255 - gone]
        for n in range(256 - gone, 256):
            run("ip", "-n", peer_ns, "addr", "del", "198.18.1.%d/15" % n, "dev", "v1")
        if not keep:
            run("ip", "-n", server_ns, "neigh", "flush", "dev", "v0")
        selector = selectors.DefaultSelector()
        for index, peer in enumerate(present):
            selector.register(peer, selectors.EVENT_READ, index)
        sent_at = {}
        arrived = {}
        start = time.monotonic()
        next_change = start
        sequence = 0
        end = start + seconds
        while True:
            now = time.monotonic()
            if now >= next_change and now < end:
                watcher.sendto(announcement(4, "watcher", "c%d" % sequence), ("198.18.0.1", PORT))
                sent_at[sequence] = now
                sequence += 1
                next_change += 0.1
            if now >= end + 15:
                break
            for key, _ in selector.select(timeout=0.01):
                peer = key.fileobj
                while True:
                    try:
                        data = peer.recv(512)
                    except BlockingIOError:
                        break
                    marker = data.find(b"Absence: c")
                    if marker < 0:
                        continue
                    number = int(data[marker + 10: data.find(b"\r", marker)])
                    arrived.setdefault((number, key.data), time.monotonic())
        delays = [arrived[key] - sent_at[key[0]] for key in arrived if key[0] in sent_at]
        expected = len(sent_at) * len(present)
        print("%d members, %d hosts gone, %d changes in %.0f s: %d of %d notices to present members arrived, "
              "%d never did" % (255, gone, len(sent_at), seconds, len(delays), expected, expected - len(delays)))
        if delays:
            delays.sort()
            print("delay: median %.1f ms, 99th %.1f ms, slowest %.1f ms" %
                  (statistics.median(delays) * 1000, delays[int(len(delays) * 0.99)] * 1000, delays[-1] * 1000))
            late = sum(1 for d in delays if d > 0.1)
            print("later than 100 ms: %d" % late)
    finally:
        for peer in peers:
            peer.close()
        if server is not None:
            server.send_signal(signal.SIGTERM)
            server.wait(10)
        subprocess.run(["ip", "netns", "del", server_ns])
        subprocess.run(["ip", "netns", "del", peer_ns])


if __name__ == "__main__":
    main()

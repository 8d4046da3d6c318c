#!/usr/bin/env python3
"""Writes the kept-state image that a server build leaves, as a golden file.

Usage: make-image.py SERVER OUTPUT

Runs SERVER in a network namespace of its own (unshare, as root or as a user
with user namespaces), where the loopback interface carries 198.18.0.0/15,
and in a time namespace whose monotonic clock reads about 10 s, so that the
members' last-heard times lie before the clock of any machine that reads the
image (an image with a member heard after now is refused); and as
a service manager would run it: with NOTIFY_SOCKET set to a socket of this
script, which takes the descriptors the server hands over for its store. A
few clients join, one with a 63-character name and one with a note, one joins
and leaves, one changes its note; then the memory file's bytes are written to
OUTPUT and the server is stopped.
"""
import array
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The one composer of the checks' datagrams, in .ci/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".ci"))
from tolvane_protocol import announcement  # noqa: E402

PORT = 2427
LONG_NAME = "m" * 30 + "-sixty-three-characters-long-" + "n" * 4  # 63 characters


def receive_with_descriptors(notify, sender):
    """The next message that process `sender` sent, as the kernel vouches,
    and its descriptors; what anyone else sends is dropped unread."""
    while True:
        descriptors = array.array("i")
        credentials = array.array("i")
        message, ancillary, _, _ = notify.recvmsg(
            4096, socket.CMSG_SPACE(16 * descriptors.itemsize) + socket.CMSG_SPACE(3 * credentials.itemsize))
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                descriptors.frombytes(data[: len(data) - len(data) % descriptors.itemsize])
            elif level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                credentials.frombytes(data[: 3 * credentials.itemsize])
        if credentials and credentials[0] == sender:
            return message.decode(errors="replace"), list(descriptors)
        for descriptor in descriptors:
            os.close(descriptor)


def inside(server, output):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "198.18.0.1/15", "dev", "lo"], check=True)
    folder = tempfile.mkdtemp(prefix="tolvane-golden.")
    path = os.path.join(folder, "notify")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)  # each message with its sender
    notify.bind(path)
    notify.settimeout(10)
    environment = dict(os.environ, NOTIFY_SOCKET=path)
    process = subprocess.Popen([server], env=environment, stdout=subprocess.DEVNULL, stderr=sys.stderr)
    state = None
    try:
        while True:
            message, descriptors = receive_with_descriptors(notify, process.pid)
            if "FDNAME=tolvane-state" in message and descriptors:
                state = descriptors[0]
            else:
                for descriptor in descriptors:
                    os.close(descriptor)
            if "READY=1" in message:
                break
        if state is None:
            sys.exit("the server handed over no state file")

        def send(host, datagram):
            peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            peer.bind((host, 0))
            peer.sendto(datagram + b"\0", ("198.18.0.1", PORT))
            peer.close()
            time.sleep(0.05)

        send("198.18.1.5", announcement(1, "alice", "lunch"))
        send("198.18.1.6", announcement(1, LONG_NAME))
        send("198.18.1.7", announcement(1, "gone"))
        send("198.18.2.9", announcement(1, "bob"))
        send("198.18.1.7", announcement(2))
        send("198.18.2.9", announcement(4, "bob", "in-a-meeting"))
        time.sleep(0.3)
        size = os.fstat(state).st_size
        image = os.pread(state, size, 0)
        with open(output, "wb") as out:
            out.write(image)
        print("%s: %d bytes" % (output, len(image)))
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(10)
        os.unlink(path)
        os.rmdir(folder)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    server = os.path.abspath(sys.argv[1])
    output = os.path.abspath(sys.argv[2])
    offset = 10 - int(time.monotonic())
    subprocess.run(["unshare", "--net", "--map-root-user", "--time", "--fork", "--monotonic=%d" % offset,
                    sys.executable, os.path.abspath(__file__),
                    "--inside", server, output], check=True)


if __name__ == "__main__":
    main()

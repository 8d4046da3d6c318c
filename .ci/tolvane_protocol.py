"""The protocol as the checks speak it: the one composer of announcements and
notices, the server's log blocks and start lines, and its banner.

Every check that talks to a server, and tests/golden/make-image.py, composes
its datagrams here, so that what a check sends and what it expects back are
written once. Text may be given as str or bytes; datagrams come back as
bytes, without the NUL that ends them on the wire.
"""

import os
import re

PORT = 2427  # the server's default port
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _bytes(text):
    return text.encode() if isinstance(text, str) else text


def announcement(command, name=b"", note=b""):
    """What a client sends: a From line when there is a name, an Absence
    line when there is a note."""
    text = b"TOLVANE/1.0\r\nCommand: %d\r\n" % command
    if name:
        text += b"From: " + _bytes(name) + b"\r\n"
    if note:
        text += b"Absence: " + _bytes(note) + b"\r\n"
    return text + b"\r\n"


def notice(command, to, name, subject, packet_id, note=b""):
    """What the server sends to `to` about `subject`."""
    text = b"TOLVANE/1.0\r\nCommand: %d\r\nTo: %s\r\nFrom: %s\r\nFrom-Address: %s\r\nPacket-Id: %d\r\n" % (
        command, _bytes(to), _bytes(name), _bytes(subject), packet_id % 65536)
    if note:
        text += b"Absence: " + _bytes(note) + b"\r\n"
    return text + b"\r\n"


def received(source, text, marked=True):
    """The log's block for a datagram received from `source`: as the service
    writes it, each line of the text after two spaces, or (marked=False) as
    a server run by hand writes it, the text as it came."""
    if marked:
        text = b"  " + text.replace(b"\n", b"\n  ")
    return b"<< received from " + _bytes(source) + b"\n" + text + b"\n"


def sent(to, text):
    """The log's block for a datagram sent to `to`."""
    return b">> send to " + _bytes(to) + b"\n" + text + b"\n"


STAMP = re.compile(rb"(?m)^@[0-9a-f]{24} ")


def unstamped(data):
    """The log as the server wrote it: the writer's label off every line."""
    return STAMP.sub(b"", data)


def start_line(kept, members, packet_id):
    """The service's line after the banner: whether the table was kept."""
    if kept:
        return b"** service start: table kept, %d member%s, Packet-Id %d\n" % (
            members, b"" if members == 1 else b"s", packet_id % 65536)
    return b"** service start: empty table, nothing kept\n"


def server_version():
    """The server's own version, which its banner carries: the project's, not the package's."""
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(tolvane VERSION ([0-9.]+) ", f.read(), re.M)
    if not found:
        raise SystemExit("CMakeLists.txt names no project version")
    return found.group(1)


def banner():
    """The server's first line, as every start writes it."""
    return b"Tolvane Server " + server_version().encode() + b"  Copyright (c) 2026 the Tolvane developers\n"

#!/usr/bin/env python3
"""The Windows service under Wine, from its MSI: installed in a fresh prefix
whose wineserver runs in the server's network namespace, it must serve on
port 2427 and relay byte-exactly to peers in another namespace; across a stop
and a start (the second run with a small log size, so that the log rotates,
ended by a stop while changes stream in, which must finish the one in hand),
and two starts that fail (port in use, port out of range) with the service's
own exit codes, the log files together must hold exactly what the runs did,
every line stamped; tolvane-log.exe must read them back (the sessions, and a
filter); LogFiles lowered must remove the oldest files at the next start;
and the Event Log must have been told of each start, stop, failure (with
the value and its range, or the port and the reason) and removal; the
uninstall must leave nothing of ours in the prefix.
As root. Usage: windows-service.py PATH/tolvane-server-X-windows-x64.msi"""
import ctypes
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from shown_bytes import shown, shown_lines  # beside this script, as the next
from tolvane_protocol import announcement, banner, notice, received
from tolvane_container import wait_until

MSI = os.path.abspath(sys.argv[1])
TAG = f"twsvc{os.getpid()}"
SERVER_NS, PEER_NS = f"{TAG}s", f"{TAG}p"
SERVER, ALICE, BOB = "198.18.60.1", "198.18.60.2", "198.18.60.3"
PORT = 2427
PARAMETERS = r"HKLM\SYSTEM\CurrentControlSet\Services\TolvaneServer\Parameters"
BANNER = banner()
libc = ctypes.CDLL("libc.so.6", use_errno=True)
CLONE_NEWNET = 0x40000000

work = tempfile.mkdtemp(prefix="tolvane-wsvc-")
prefix = os.path.join(work, "prefix")
os.mkdir(prefix)
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
started = time.monotonic()


def fail(message):
    raise SystemExit(f"windows service check FAILED: {message}")


def sh(*command):
    subprocess.run(command, check=True)


def in_server(*command, timeout=120, output="out", environment=None):
    """Runs a command in the server's namespace, its output to a file: the
    first Wine program's services inherit its standard error, and would hold
    a pipe open."""
    with open(os.path.join(work, output), "w+b") as out:
        rc = subprocess.run(["ip", "netns", "exec", SERVER_NS, *command], env=environment or env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=timeout).returncode
        out.seek(0)
        return rc, out.read().decode(errors="replace")


def wine(*command):
    return in_server("wine", *command)


def bound_by():
    """The programs holding UDP 2427 in the server's namespace ("" when none)."""
    return in_server("ss", "-Hulnp", f"sport = :{PORT}")[1].strip()


def await_port(bound, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ("tolvane-service" in bound_by()) == bound:
            return
        time.sleep(0.1)
    fail(f"UDP {PORT} {'never bound by' if bound else 'still held by'} the service: {shown(bound_by())}")


STAMP = re.compile(rb"@4[0-9a-f]{23} ")


def unstamped(data, name):
    """The log's bytes without the stamp each line must begin with."""
    lines = data.split(b"\n")
    for number, line in enumerate(lines[:-1] if not lines[-1] else lines):
        if not STAMP.match(line):
            fail(f"{name} line {number + 1} has no stamp: {shown(line[:80])}")
    return b"\n".join(line[26:] if STAMP.match(line) else line for line in lines)


def service_processes():
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if b"tolvane-service.exe" in cmdline.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def peer_socket(address, ns=PEER_NS):
    """A UDP socket of the peer namespace at `address`:PORT, where notices arrive."""
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            fail(f"setns: {os.strerror(ctypes.get_errno())}")
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind((address, PORT))
        peer.settimeout(5)
        return peer
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(home)
        os.close(target)


class Run:
    """Drives one run of the service and writes down the log it must keep."""

    def __init__(self, peers):
        self.peers = peers
        self.packet_id = 0
        self.members = []
        self.log = BANNER

    def send(self, sender, datagram, command, name, note=""):
        self.peers[sender].sendto(datagram + b"\0", (SERVER, PORT))
        self.log += received(sender, datagram)  # its lines marked, as the service writes them
        if command == 1 and sender not in self.members:
            self.members.append(sender)
        if command == 2:
            self.members.remove(sender)
        if command == 4 and sender not in self.members:
            return
        for to in self.members:
            expected = notice(command, to, name, sender, self.packet_id, note)
            self.packet_id += 1
            self.log += f">> send to {to}\n".encode() + expected + b"\n"
            got, source = self.peers[to].recvfrom(2048)
            if got != expected + b"\0" or source != (SERVER, PORT):
                fail(f"{to} got {shown(got)} from {source}, not {shown(expected + bytes(1))}")

    def blast_until(self, sender, name, done, most):
        """Sends changes from `sender` without waiting for their notices, until
        `done` is set or `most` are sent; returns, for each, its log and the
        notices it must bring, in order."""
        passes = []
        while not done.is_set() and len(passes) < most:
            note = f"blast{len(passes)}"
            datagram = announcement(4, name, note)
            self.peers[sender].sendto(datagram + b"\0", (SERVER, PORT))
            log = received(sender, datagram)
            notices = []
            for to in self.members:
                expected = notice(4, to, name, sender, self.packet_id + len(notices), note)
                log += f">> send to {to}\n".encode() + expected + b"\n"
                notices.append((to, expected + b"\0"))
            self.packet_id += len(notices)
            passes.append((log, notices))
            time.sleep(0.001)
        return passes

    def nothing_arrives(self):
        for address, peer in self.peers.items():
            peer.settimeout(0.3)
            try:
                got = peer.recvfrom(2048)
                fail(f"{address} got {shown(got[0])} from {got[1]}, unasked")
            except socket.timeout:
                pass
            finally:
                peer.settimeout(5)


def main():
    sh("ip", "netns", "add", SERVER_NS)
    sh("ip", "netns", "add", PEER_NS)
    sh("ip", "link", "add", f"{TAG}a", "netns", SERVER_NS, "type", "veth", "peer", f"{TAG}b", "netns", PEER_NS)
    sh("ip", "-n", SERVER_NS, "addr", "add", f"{SERVER}/24", "dev", f"{TAG}a")
    sh("ip", "-n", PEER_NS, "addr", "add", f"{ALICE}/24", "dev", f"{TAG}b")
    sh("ip", "-n", PEER_NS, "addr", "add", f"{BOB}/24", "dev", f"{TAG}b")
    for ns, link in ((SERVER_NS, f"{TAG}a"), (PEER_NS, f"{TAG}b")):
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "link", "set", link, "up")

    # Plain wineboot: --init on a fresh wineserver starts two services.exe.
    in_server("wineserver", "-p")
    # The services inherit its standard error, where Wine's stand-in for the
    # Event Log shows what it is given.
    in_server("wineboot", timeout=180, output="boot", environment=dict(env, WINEDEBUG="-all,+eventlog"))
    shutil.copy(MSI, os.path.join(prefix, "drive_c", "tolvane.msi"))
    t = time.monotonic()
    rc, out = wine("msiexec", "/i", r"C:\tolvane.msi", "/qn")
    if rc != 0:
        fail(f"msiexec /i exited {rc}: {shown_lines(out)}")
    await_port(True)
    print(f"installed and serving in {time.monotonic() - t:.1f} s")
    rc, out = wine("sc", "query", "TolvaneServer")
    if "RUNNING" not in out:
        fail(f"sc query after the install: {shown_lines(out)}")
    installed = os.path.join(prefix, "drive_c", "Program Files", "Tolvane Server")
    for name in ("tolvane-server.exe", "tolvane-service.exe", "README.md", "LICENSE.txt", "windows.md"):
        if not os.path.isfile(os.path.join(installed, name)):
            fail(f"{name} is not installed")

    peers = {ALICE: peer_socket(ALICE), BOB: peer_socket(BOB)}
    first = Run(peers)
    first.send(ALICE, announcement(1, "alice", "away"), 1, "alice", "away")
    first.send(BOB, announcement(1, "bob"), 1, "bob")
    first.send(BOB, announcement(4, "bob", "lunch"), 4, "bob", "lunch")
    first.send(ALICE, announcement(2, "alice"), 2, "alice")

    # A stop ends the run; the next, with a log file of 64 KiB at most, starts
    # with an empty table and Packet-Id 0.
    t = time.monotonic()
    rc, out = wine("sc", "stop", "TolvaneServer")
    await_port(False)
    deadline = time.monotonic() + 10
    while service_processes() and time.monotonic() < deadline:
        time.sleep(0.1)
    if service_processes():
        fail("the service's process outlived its stop")
    stopped = time.monotonic() - t
    if stopped > 5:
        fail(f"the stop took {stopped:.1f} s, past the service's wait hint of 5 s")
    print(f"stopped in {stopped:.1f} s")
    # Stamped, the run's log is some 500 KiB: room for all of it.
    for name, value in (("LogFileBytes", "65536"), ("LogFiles", "20")):
        rc, out = wine("reg", "add", PARAMETERS, "/v", name, "/t", "REG_DWORD", "/d", value, "/f")
        if rc != 0:
            fail(f"reg add: {shown_lines(out)}")
    rc, out = wine("sc", "start", "TolvaneServer")
    await_port(True)
    second = Run(peers)
    second.send(BOB, announcement(4, "bob", "ignored"), 4, "bob", "ignored")
    second.nothing_arrives()
    second.send(ALICE, announcement(1, "alice"), 1, "alice")
    second.send(BOB, announcement(1, "bob"), 1, "bob")
    # About 175 KiB of log: the current file and at least two rotated ones.
    for change in range(500):
        second.send(ALICE, announcement(4, "alice", f"note{change}"), 4, "alice", f"note{change}")
    # A stop while changes stream in: the service finishes the one in hand,
    # so its log ends after a whole pass, and exactly the notices of the
    # passes logged went out.
    # The peers read as the notices come, so that none is dropped for a
    # full receive queue.
    done = threading.Event()
    blasted = []
    received = {address: [] for address in peers}

    def drain(address):
        peers[address].settimeout(0.3)
        while True:
            try:
                received[address].append(peers[address].recvfrom(2048)[0])
            except socket.timeout:
                if done.is_set():
                    break
        peers[address].settimeout(5)

    threads = [threading.Thread(target=drain, args=(address,)) for address in peers]
    threads.append(threading.Thread(target=lambda: blasted.extend(second.blast_until(ALICE, "alice", done, 3000))))
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    wine("sc", "stop", "TolvaneServer")
    await_port(False)
    done.set()
    for thread in threads:
        thread.join()
    before_failures = b""

    # A start that cannot bind, and one with a port out of range, each end
    # STOPPED with the service's own exit code; the first logs its banner and
    # the error, the second nothing (it stops before the log opens).
    taken = peer_socket("0.0.0.0", SERVER_NS)
    for port, code, log in (("2427", 1, BANNER + b"bind error\n"), ("65536", 3, b"")):
        wine("reg", "add", PARAMETERS, "/v", "Port", "/d", port, "/f")
        wine("sc", "start", "TolvaneServer")
        deadline = time.monotonic() + 10
        out = ""
        while "STOPPED" not in out and time.monotonic() < deadline:
            time.sleep(0.1)
            out = wine("sc", "query", "TolvaneServer")[1]
        if "STOPPED" not in out or "SERVICE_EXIT_CODE  : %d " % code not in out:
            fail(f"with port {port} in the settings: {shown_lines(out)}")
        before_failures += log
    taken.close()
    wine("reg", "add", PARAMETERS, "/v", "Port", "/d", "2427", "/f")

    folder = os.path.join(prefix, "drive_c", "ProgramData", "Tolvane", "log")
    names = sorted(os.listdir(folder))
    rotated = sorted((n for n in names if n != "server.log"), key=lambda n: -int(n.split(".")[1]))
    if names != sorted(rotated + ["server.log"]) or len(rotated) < 2:
        fail(f"the log folder holds {shown(' '.join(names))}")
    whole = b""
    for name in rotated + ["server.log"]:
        with open(os.path.join(folder, name), "rb") as part:
            data = part.read()
        if len(data) > 65536:
            fail(f"{name} has {len(data)} bytes, past the 65536 set")
        whole += unstamped(data, name)
    served = first.log + second.log
    if not whole.startswith(served) or not whole.endswith(before_failures):
        common = next((i for i, (a, b) in enumerate(zip(whole, served)) if a != b), min(len(whole), len(served)))
        fail(f"the log is not what the runs did: it differs at byte {common} of {len(whole)}: "
             f"{shown(whole[max(0, common - 80):common + 80])}")
    streamed = whole[len(served):len(whole) - len(before_failures)]
    handled = 0
    while handled < len(blasted) and streamed.startswith(blasted[handled][0]):
        streamed = streamed[len(blasted[handled][0]):]
        handled += 1
    if streamed:
        fail(f"after {handled} of the {len(blasted)} changes sent during the stop, the log holds "
             f"{shown(streamed[:160])}, not whole passes")
    for address in peers:
        expected = [text for log, notices in blasted[:handled] for to, text in notices if to == address]
        if received[address] != expected:
            fail(f"{address} got {len(received[address])} notices during the stop, not the {len(expected)} "
                 f"of the {handled} changes logged")
    print(f"a stop while changes streamed in: {handled} of {len(blasted)} handled, each whole")
    print(f"log whole across the stop and start: {len(whole)} bytes in {len(rotated) + 1} files")
    # The log read back by tolvane-log.exe: who was on when, and a filter.
    log_tool = r"C:\Program Files\Tolvane Server\tolvane-log.exe"
    rc, out = wine(log_tool, "sessions")
    sessions = [line.split() for line in out.splitlines() if line.strip()]
    if rc != 0 or [s[0] for s in sessions].count("alice") != 2 or [s[0] for s in sessions].count("bob") != 2 or \
            not any(s[0] == "alice" and s[1] == ALICE and s[-1] == "left" for s in sessions):
        fail(f"tolvane-log.exe sessions exited {rc}: {shown_lines(out)}")
    rc, out = wine(log_tool, "--name", "bob", "--kind", "received")
    if rc != 0 or len(out.splitlines()) != 4 or any(BOB not in line for line in out.splitlines()):
        fail(f"tolvane-log.exe --name bob --kind received exited {rc}: {shown_lines(out)}")
    rc, out = wine(log_tool, "--follow")
    if rc != 2 or "--follow is not available on Windows" not in out:
        fail(f"tolvane-log.exe --follow exited {rc}: {shown_lines(out)}")
    print(f"tolvane-log.exe read the service's log: {len(sessions)} sessions, bob's 4 datagrams; "
          "--follow refused")

    # LogFiles lowered: the next start removes the oldest files beyond it.
    wine("reg", "add", PARAMETERS, "/v", "LogFiles", "/t", "REG_DWORD", "/d", "3", "/f")
    wine("sc", "start", "TolvaneServer")
    await_port(True)
    wine("sc", "stop", "TolvaneServer")
    await_port(False)
    kept = sorted(os.listdir(folder))
    if kept != ["server.1.log", "server.2.log", "server.log"]:
        fail(f"with LogFiles lowered to 3 the log folder holds {shown(' '.join(kept))}")
    print(f"LogFiles lowered from 20 to 3: {len(rotated) - 2} of the oldest files removed at the next start")

    # Welcome: a value but on or off stops the start, as a bad port does;
    # on, a newcomer is told who is on, after its own join.
    wine("reg", "add", PARAMETERS, "/v", "Welcome", "/d", "yes", "/f")
    wine("sc", "start", "TolvaneServer")
    out = wait_until(lambda: (lambda q: q if "STOPPED" in q else "")(wine("sc", "query", "TolvaneServer")[1]), 10)
    if "SERVICE_EXIT_CODE  : 3 " not in out:
        fail(f"with Welcome yes: {shown_lines(out)}")
    wine("reg", "add", PARAMETERS, "/v", "Welcome", "/d", "on", "/f")
    wine("sc", "start", "TolvaneServer")
    await_port(True)
    peers[ALICE].sendto(announcement(1, "alice", "away") + b"\0", (SERVER, PORT))
    expected = [(ALICE, notice(1, ALICE, "alice", ALICE, 0, "away"))]
    for to, text in expected:
        got = peers[to].recvfrom(2048)[0]
        if got != text + b"\0":
            fail(f"{to} got {shown(got)}, not {shown(text + bytes(1))}")
    peers[BOB].sendto(announcement(1, "bob") + b"\0", (SERVER, PORT))
    expected = [(ALICE, notice(1, ALICE, "bob", BOB, 1)), (BOB, notice(1, BOB, "bob", BOB, 2)),
                (BOB, notice(1, BOB, "alice", ALICE, 3, "away"))]
    for to, text in expected:
        got = peers[to].recvfrom(2048)[0]
        if got != text + b"\0":
            fail(f"with Welcome on, {to} got {shown(got)}, not {shown(text + bytes(1))}")
    wine("sc", "stop", "TolvaneServer")
    await_port(False)
    print("Welcome: yes refused with exit code 3; on, bob told of alice and her note after his own join")

    # RateLimit: refused as a bad port is; 1/s,2 carries out two changes of
    # a source at once and passes over the third.
    wine("reg", "delete", PARAMETERS, "/v", "Welcome", "/f")
    wine("reg", "add", PARAMETERS, "/v", "RateLimit", "/d", "fast", "/f")
    wine("sc", "start", "TolvaneServer")
    out = wait_until(lambda: (lambda q: q if "STOPPED" in q else "")(wine("sc", "query", "TolvaneServer")[1]), 10)
    if "SERVICE_EXIT_CODE  : 3 " not in out:
        fail(f"with RateLimit fast: {shown_lines(out)}")
    wine("reg", "add", PARAMETERS, "/v", "RateLimit", "/d", "1/s,2", "/f")
    wine("sc", "start", "TolvaneServer")
    await_port(True)
    limited = Run(peers)
    limited.send(ALICE, announcement(1, "alice"), 1, "alice")
    limited.send(ALICE, announcement(4, "alice", "one"), 4, "alice", "one")
    peers[ALICE].sendto(announcement(4, "alice", "two") + b"\0", (SERVER, PORT))
    limited.nothing_arrives()
    wine("sc", "stop", "TolvaneServer")
    await_port(False)
    wine("reg", "delete", PARAMETERS, "/v", "RateLimit", "/f")
    print("RateLimit: fast refused with exit code 3; 1/s,2 carried out two of three changes sent at once")

    # Allow: refused as a bad port is; one host allowed, the other unheard.
    wine("reg", "add", PARAMETERS, "/v", "Allow", "/d", "198.18.60.3/24", "/f")
    wine("sc", "start", "TolvaneServer")
    out = wait_until(lambda: (lambda q: q if "STOPPED" in q else "")(wine("sc", "query", "TolvaneServer")[1]), 10)
    if "SERVICE_EXIT_CODE  : 3 " not in out:
        fail(f"with Allow 198.18.60.3/24: {shown_lines(out)}")
    wine("reg", "add", PARAMETERS, "/v", "Allow", "/d", BOB, "/f")
    wine("sc", "start", "TolvaneServer")
    await_port(True)
    peers[ALICE].sendto(announcement(1, "alice") + b"\0", (SERVER, PORT))
    Run(peers).nothing_arrives()
    allowed = Run(peers)
    allowed.send(BOB, announcement(1, "bob"), 1, "bob")
    wine("sc", "stop", "TolvaneServer")
    await_port(False)
    wine("reg", "delete", PARAMETERS, "/v", "Allow", "/f")
    print(f"Allow: a network with host bits refused with exit code 3; {BOB} alone heard, {ALICE} not")

    # The forget settings: a span out of range refused as a bad port is; 10s
    # of silence forgets a member, whose next change is then no member's.
    wine("reg", "add", PARAMETERS, "/v", "ForgetSilent", "/d", "5s", "/f")
    wine("sc", "start", "TolvaneServer")
    out = wait_until(lambda: (lambda q: q if "STOPPED" in q else "")(wine("sc", "query", "TolvaneServer")[1]), 10)
    if "SERVICE_EXIT_CODE  : 3 " not in out:
        fail(f"with ForgetSilent 5s: {shown_lines(out)}")
    wine("reg", "add", PARAMETERS, "/v", "ForgetSilent", "/d", "10s", "/f")
    wine("reg", "add", PARAMETERS, "/v", "ForgetUnreachable", "/d", "1h", "/f")
    wine("sc", "start", "TolvaneServer")
    await_port(True)
    forgetting = Run(peers)
    forgetting.send(ALICE, announcement(1, "alice"), 1, "alice")
    forgetting.send(BOB, announcement(1, "bob"), 1, "bob")
    # alice keeps talking; bob says nothing for more than 10 s, and is then
    # forgotten: alice is told of his leave, and he hears no more.
    heard = {address: [] for address in peers}
    for tick in range(14):
        peers[ALICE].sendto(announcement(4, "alice", f"tick{tick}") + b"\0", (SERVER, PORT))
        for address, peer in peers.items():
            peer.settimeout(0.2)
            try:
                while True:
                    heard[address].append(peer.recvfrom(2048)[0])
            except socket.timeout:
                pass
            finally:
                peer.settimeout(5)
        time.sleep(0.8)
    leave = [i for i, got in enumerate(heard[ALICE]) if b"Command: 2\r\n" in got and
             f"From-Address: {BOB}\r\n".encode() in got]
    if len(leave) != 1 or not any(b"Absence: tick13" in got for got in heard[ALICE]) or \
            any(b"Absence: tick13" in got for got in heard[BOB]):
        fail(f"with ForgetSilent 10s, alice heard {shown(b' | '.join(heard[ALICE])[-600:])}, "
             f"bob {shown(b' | '.join(heard[BOB])[-300:])}")
    wine("sc", "stop", "TolvaneServer")
    await_port(False)
    wine("reg", "delete", PARAMETERS, "/v", "ForgetSilent", "/f")
    wine("reg", "delete", PARAMETERS, "/v", "ForgetUnreachable", "/f")
    print("ForgetSilent: 5s refused with exit code 3; with 10s, bob, silent, was forgotten while alice talked")

    with open(os.path.join(work, "boot"), encoding="utf-8", errors="replace") as boot:
        events = boot.read()
    removed = f"Tolvane server removed {len(rotated) - 2} of its oldest log files, up to server.{len(rotated)}.log"
    if removed not in events:
        fail(f"the Event Log was not given {removed!r}")
    for event in ("Tolvane server started on UDP port 2427", "Tolvane server stopped",
                  "Tolvane server cannot bind UDP port 2427: port 2427 is in use by another program "
                  "(Windows Sockets error 10048)",
                  "it must be a string of digits (REG_SZ) from 1 to 65535",
                  "; it must be on or off (REG_SZ)",
                  "; it must be off, on, N/s or N/s,B, N and B from 1 to 100000 (REG_SZ)",
                  "has bits set in its host part",
                  "; it must be a time span from 10s to 3650d"):
        if event not in events:
            fail(f"the Event Log was not given {event!r}")

    t = time.monotonic()
    rc, out = wine("msiexec", "/x", r"C:\tolvane.msi", "/qn")
    if rc != 0:
        fail(f"msiexec /x exited {rc}: {shown_lines(out)}")
    print(f"uninstalled in {time.monotonic() - t:.1f} s")
    if bound_by() or service_processes():
        fail("something still serves after the uninstall")
    rc, out = wine("sc", "query", "TolvaneServer")
    if rc == 0:
        fail(f"the service is still registered: {shown_lines(out)}")
    os.remove(os.path.join(prefix, "drive_c", "tolvane.msi"))
    in_server("wineserver", "-k")  # writes the registry out
    left = []
    for root, dirs, files in os.walk(os.path.join(prefix, "drive_c")):
        left += [os.path.join(root, n) for n in dirs + files if "tolvane" in n.lower()]
    for hive in ("system.reg", "user.reg", "userdef.reg"):
        with open(os.path.join(prefix, hive), encoding="utf-8", errors="replace") as text:
            left += [f"{hive}: {line.strip()}" for line in text if "tolvane" in line.lower()]
    if left:
        fail("the uninstall left: " + shown("; ".join(left[:10])))
    print(f"windows service check passed in {time.monotonic() - started:.0f} s")


try:
    main()
finally:
    subprocess.run(["ip", "netns", "exec", SERVER_NS, "wineserver", "-k"], env=env, stderr=subprocess.DEVNULL,
                   check=False)
    for ns in (SERVER_NS, PEER_NS):
        subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL, check=False)
    shutil.rmtree(work, ignore_errors=True)

#!/usr/bin/env python3
"""The package as Debian runs it: a real systemd booted in a container.

A minimal Debian 12 root file system (made with mmdebstrap from the mirror apt
already uses, cached between runs, a fresh copy each run) gets the package
through apt-get, so that its dependencies resolve, and boots with
systemd-nspawn in a network namespace of its own. Client hosts in a second
namespace, 198.18.1.5 and 198.18.2.9, reach it over a veth pair. Then the
service is checked as an operator runs it: it starts on a fresh install and
stays up; a join gets its exact notice; the log holds the exact blocks;
rotation under load, restarts and a SIGKILL of either process lose nothing and
double nothing; tolvane-log reads the stamped log back and says who was on
when, across a restart, a forget and a stop and start; the bound on disk holds
under a flood; the allow-list drop-in admits and drops; the live security
rating; purge leaves nothing of ours, and a reinstall after purge starts
again.

Usage: .ci/boot-check.py PACKAGE.deb      (as root)

With TOLVANE_BOOT_PURGE_ONLY=1 it goes from the first join straight to the
purge rounds: a quick way to them, for work on them alone. CI never sets it.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# TOLVANE_CI_CACHE points the cache elsewhere (an empty folder shows what a
# fresh machine does).
CACHE = os.environ.get("TOLVANE_CI_CACHE", "/var/cache/tolvane-ci")
INCLUDE = "systemd,systemd-sysv,dbus,iproute2,procps"
TAG = "tvb%d" % os.getpid()
SERVER = "198.18.0.1"
ALLOWED = "198.18.1.5"
OUTSIDE = "198.18.2.9"
PORT = 2427
BANNER = None  # the server's banner, with the server's own version
LOG_DIR = "/var/log/tolvane-server"
CLONE_NEWNET = 0x40000000

cleanups = []
diagnostics = []  # run when a check fails, to show why


def say(text):
    print("-- " + text, flush=True)


def fail(text):
    for show in diagnostics:
        try:
            print(show(), flush=True)
        except Exception as error:  # a diagnostic that fails must not hide the failure
            print("(diagnostics failed: %s)" % error)
    diagnostics.clear()
    raise SystemExit("boot check FAILED: " + text)


def run(*args, check=True, **kwargs):
    return subprocess.run(args, check=check, **kwargs)


# ---- the root file system


def mirror():
    # The mirror apt already uses for bookworm, never a host of our choosing.
    out = run("apt-get", "indextargets", "--format", "$(SITE) $(RELEASE)", "Created-By: Packages",
              capture_output=True, text=True).stdout
    for line in out.splitlines():
        site, release = line.split()
        if release == "bookworm":
            return site
    fail("apt has no mirror for bookworm in /etc/apt/sources.list(.d)")


def root_filesystem(work):
    site = mirror()
    key = re.sub(r"[^A-Za-z0-9]+", "_", site + "_" + INCLUDE)
    cached = os.path.join(CACHE, "bookworm-%s.tar" % key)
    if not os.path.isfile(cached):
        say("making the root file system from %s (cached as %s)" % (site, cached))
        os.makedirs(CACHE, exist_ok=True)
        if os.path.isdir(cached):
            shutil.rmtree(cached)  # what an older check left: a folder under the archive's name
        # mmdebstrap reads the format from the name's extension, so the
        # unfinished archive ends in .tar too; only a whole one is renamed
        # into place, and a failed run leaves nothing behind.
        partial = os.path.join(CACHE, "partial-%d.tar" % os.getpid())
        try:
            run("mmdebstrap", "--quiet", "--mode=root", "--variant=apt", "--format=tar", "--include=" + INCLUDE,
                "bookworm", partial, "deb %s bookworm main" % site)
            os.rename(partial, cached)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    root = os.path.join(work, "root")
    os.mkdir(root)
    run("tar", "-C", root, "-xf", cached)
    return root


# ---- test hosts


def setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        fail("setns %s: %s" % (path, os.strerror(ctypes.get_errno())))
    os.close(fd)


def make_hosts():
    box, clients = TAG + "s", TAG + "c"
    for ns in (box, clients):
        run("ip", "netns", "add", ns)
        cleanups.append(lambda ns=ns: run("ip", "netns", "del", ns, check=False))
        run("ip", "-n", ns, "link", "set", "lo", "up")
    run("ip", "link", "add", TAG + "a", "netns", box, "type", "veth", "peer", "name", TAG + "b", "netns", clients)
    run("ip", "-n", box, "address", "add", SERVER + "/15", "dev", TAG + "a")
    run("ip", "-n", clients, "address", "add", ALLOWED + "/15", "dev", TAG + "b")
    run("ip", "-n", clients, "address", "add", OUTSIDE + "/15", "dev", TAG + "b")
    run("ip", "-n", box, "link", "set", TAG + "a", "up")
    run("ip", "-n", clients, "link", "set", TAG + "b", "up")
    return box, clients


# ---- the container


def own_cgroups():
    """A cgroup of this check's own in each hierarchy that systemd tracks
    processes in, for systemd-nspawn to start in. With --keep-unit it puts the
    container in "payload" below the cgroup it starts in, so that every
    container started from the same cgroup (another boot check, anyone's)
    shares one tree: a unit of the same name in two containers is one cgroup,
    and each systemd finds the other's processes in it, cannot kill them
    ("Failed to kill control group ...: Input/output error") and keeps the
    unit loaded after its removal, because its cgroup is not empty."""
    own = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            own[controllers] = path
    made, seen = [], set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount, kind, options = fields[4], fields[fields.index("-") + 1], fields[-1]
            if kind == "cgroup2":
                hierarchy = ""
            elif kind == "cgroup" and "name=systemd" in options.split(","):
                hierarchy = "name=systemd"
            else:
                continue
            path = own.get(hierarchy)
            if path is None or hierarchy in seen:  # the first mount of each will do
                continue
            seen.add(hierarchy)
            folder = os.path.join(mount, path.lstrip("/"), TAG)
            try:
                os.mkdir(folder)
            except OSError as error:
                say("no cgroup of its own in %s (%s): the container shares its parent's" % (mount, error))
                continue
            made.append(folder)
    return made


def remove_cgroups(folders):
    # Deepest first: what the container's systemd left below, then our own.
    for folder in folders:
        for below, _, _ in os.walk(folder, topdown=False):
            try:
                os.rmdir(below)
            except OSError:
                pass


class Container:
    def __init__(self, root, netns):
        self.root = root
        self.name = TAG
        self.console = open(os.path.join(os.path.dirname(root), "console.log"), "wb")
        cgroups = own_cgroups()
        cleanups.append(lambda: remove_cgroups(cgroups))

        def enter_cgroups():  # in the child, before systemd-nspawn runs; no thread runs yet
            for folder in cgroups:
                with open(os.path.join(folder, "cgroup.procs"), "w") as procs:
                    procs.write("0")

        self.process = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", root, "-b", "--machine=" + self.name, "--register=no", "--keep-unit",
             "--network-namespace-path=/run/netns/" + netns, "--system-call-filter=bpf",
             "--console=read-only"], stdout=self.console, stderr=subprocess.STDOUT, preexec_fn=enter_cgroups)
        cleanups.append(self.stop)
        diagnostics.append(lambda: self.sh(
            "exec 2>&1; systemctl status --no-pager --lines=20 tolvane-server.service tolvane-server-log.service "
            "tolvane-server-log.socket; ls -la /run/tolvane-server /var/log/tolvane-server/ "
            "/var/log/private/tolvane-server; journalctl -n 40 --no-pager", check=False, timeout=30).stdout)
        diagnostics.append(self._console)
        self.leader = None
        deadline = time.time() + 30
        while time.time() < deadline and self.leader is None:
            time.sleep(0.2)
            self.leader = self._find_leader()
        if self.leader is None:
            fail("the container did not boot")
        say("booted: %s" % self._wait_booted())

    def _wait_booted(self, timeout=180):
        # PID 1 runs a while before systemctl can reach it, longer on a busy
        # machine: until then systemctl fails without a state. Wait for the
        # boot to finish, not for a fixed time.
        deadline = time.time() + timeout
        while True:
            try:
                result = self.sh("systemctl is-system-running --wait", check=False, timeout=timeout)
            except subprocess.TimeoutExpired:
                fail("the container's systemd was still booting after %d s" % timeout)
            state = result.stdout.strip()
            if state == "degraded":
                return state + "\n" + self.sh("systemctl --failed --no-pager", check=False).stdout
            if state == "running":
                return state
            if time.time() > deadline:
                fail("the container's systemd did not finish booting: %r %r" % (state, result.stderr))
            time.sleep(0.5)

    def _console(self):
        self.console.flush()
        with open(self.console.name, "rb") as log:
            return "console, its last lines:\n" + b"\n".join(log.read().splitlines()[-30:]).decode(
                errors="replace")

    def _find_leader(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % pid) as comm:
                    name = comm.read().strip()
            except OSError:
                continue
            if int(fields[1]) == self.process.pid and name == "systemd":
                return int(pid)
        return None

    def sh(self, command, check=True, timeout=120):
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "/bin/sh", "-c", command],
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            fail("in the container, `%s` exited %d:\n%s%s" % (command, result.returncode, result.stdout,
                                                              result.stderr))
        return result

    def read(self, path):
        with open(self.root + path, "rb") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            if self.leader is not None:
                self.sh("systemctl poweroff", check=False, timeout=30)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree("/run/systemd/nspawn/propagate/" + self.name, ignore_errors=True)


def install(root, deb):
    shutil.copy(deb, os.path.join(root, "root", "tolvane-server.deb"))
    # Before boot, with the host's network: apt-get resolves Depends and Recommends.
    nspawn = ["systemd-nspawn", "-q", "--register=no", "--keep-unit", "--pipe", "-D", root,
              "--machine=" + TAG + "i"]
    run(*nspawn, "apt-get", "update", "-q", stdout=subprocess.DEVNULL)
    # With the node exporter that the package suggests, for its metrics timer.
    # Our package recommends nothing; the exporter's own recommendations
    # (IPMI tools and the like) have no place in this check.
    run(*nspawn, "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q", "--no-install-recommends",
        "/root/tolvane-server.deb", "prometheus-node-exporter", stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    shutil.rmtree("/run/systemd/nspawn/propagate/" + TAG + "i", ignore_errors=True)


# ---- peers and the expected log


def address_text(text):
    return text.encode()


def announcement(command, name=b"", note=b""):
    text = b"TOLVANE/1.0\r\nCommand: %d\r\n" % command
    if name:
        text += b"From: " + name + b"\r\n"
    if note:
        text += b"Absence: " + note + b"\r\n"
    return text + b"\r\n"


def notice(command, to, name, subject, packet_id, note=b""):
    text = b"TOLVANE/1.0\r\nCommand: %d\r\nTo: %s\r\nFrom: %s\r\nFrom-Address: %s\r\nPacket-Id: %d\r\n" % (
        command, to.encode(), name, subject.encode(), packet_id % 65536)
    if note:
        text += b"Absence: " + note + b"\r\n"
    return text + b"\r\n"


def received(source, text):
    return b"<< received from " + source.encode() + b"\n" + text + b"\n"


def sent(to, text):
    return b">> send to " + to.encode() + b"\n" + text + b"\n"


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


class Client:
    """One client host: a socket at the service port for notices, one to send from."""

    def __init__(self, address):
        self.address = address
        self.inbox = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.inbox.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.inbox.bind((address, PORT))
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.out.bind((address, 0))

    def send(self, text):
        self.out.sendto(text + b"\0", (SERVER, PORT))

    def receive(self, timeout):
        ready, _, _ = select.select([self.inbox], [], [], timeout)
        if not ready:
            return None
        data, source = self.inbox.recvfrom(65536)
        return data, source

    def drain(self, quiet=0.3):
        got = []
        while True:
            one = self.receive(quiet)
            if one is None:
                return got
            got.append(one)


class Server:
    """What the service has been told, and so what its log must hold."""

    def __init__(self, box):
        self.box = box
        self.log = b""
        self.packet_id = 0
        self.members = []

    def started(self, kept=True):
        """A new run: its banner and the service's line after it, and the
        members and the counter of the last one unless the service was
        stopped in between."""
        self.start_at = len(self.log)
        self.log += BANNER
        if not kept:
            self.packet_id = 0
            self.members = []
        self.log += start_line(kept, len(self.members), self.packet_id)

    def join(self, client, name, note=b""):
        text = announcement(1, name, note)
        client.send(text)
        self.log += received(client.address, text)
        if client.address not in self.members:
            self.members.append(client.address)
        for member in self.members:
            self.log += sent(member, notice(1, member, name, client.address, self.packet_id, note))
            self.packet_id += 1

    def absence(self, client, name, note):
        text = announcement(4, name, note)
        client.send(text)
        self.log += received(client.address, text)
        for member in self.members:
            self.log += sent(member, notice(4, member, name, client.address, self.packet_id, note))
            self.packet_id += 1

    def kept_log(self):
        # The kept files, oldest to newest: closed ones sort by the time in their names.
        try:
            names = sorted(n for n in os.listdir(self.box.root + LOG_DIR) if n.startswith("@"))
            return unstamped(b"".join(self.box.read(LOG_DIR + "/" + n) for n in names + ["current"])), names
        except FileNotFoundError:
            return b"", []

    def wait_for_log(self, timeout=30):
        """The kept log once it ends as the expected one does (or at the timeout)."""
        deadline = time.time() + timeout
        while True:
            kept, names = self.kept_log()
            if kept.endswith(self.log[-300:]) or time.time() > deadline:
                return kept, names
            time.sleep(0.1)


def expect_same(actual, expected, what):
    if actual == expected:
        return
    at = next((i for i in range(min(len(actual), len(expected))) if actual[i] != expected[i]),
              min(len(actual), len(expected)))
    fail("%s: the log differs at byte %d (lengths %d and %d)\n--- kept:\n%r\n--- expected:\n%r" % (
        what, at, len(actual), len(expected), actual[max(0, at - 200):at + 200],
        expected[max(0, at - 200):at + 200]))


def main_pid(box, unit):
    return int(box.sh("systemctl show -p MainPID --value " + unit).stdout.strip())


def wait_active(box, unit, other_than=0, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        state = box.sh("systemctl is-active " + unit, check=False).stdout.strip()
        if state == "active":
            pid = main_pid(box, unit)
            # The server is ready once its port is bound; a datagram sooner would be lost.
            bound = unit != "tolvane-server" or box.sh("ss -Hnuln 'sport = :%d'" % PORT).stdout.strip()
            if pid not in (0, other_than) and bound:
                return pid
        time.sleep(0.1)
    fail("%s is not active again:\n%s" % (unit, box.sh("systemctl status --no-pager " + unit +
                                                        "; journalctl -n 30 --no-pager -u " + unit,
                                                        check=False).stdout))


def settings(box, size, files):
    box.sh("printf 'TOLVANE_LOG_MAX_SIZE=%s\\nTOLVANE_LOG_FILES=%d\\n' > /etc/default/tolvane-server" %
           (size, files))


def restart_with(server, client, size, files):
    """New log settings, applied as an operator does, and the client joined again."""
    settings(server.box, size, files)
    server.box.sh("systemctl restart tolvane-server")
    wait_active(server.box, "tolvane-server")
    server.started()
    server.join(client, b"alice")


def load(server, client, count, gap, first=0, rotate=None, window=32):
    """Bounded: `count` absence changes, `gap` seconds apart at the least, and
    at most `window` of them unanswered, so that the server's receive queue
    never overflows (a dropped datagram would not be in the log)."""
    rotations = set(rotate or [])
    waiting = 0
    for i in range(first, first + count):
        server.absence(client, b"alice", b"n%d" % i)
        waiting += len(server.members)
        if i in rotations:
            server.box.sh("kill -ALRM %d" % main_pid(server.box, "tolvane-server-log"))
        if gap:
            time.sleep(gap)
        while waiting:
            got = client.receive(10 if waiting > window else 0)
            if got is None:
                if waiting > window:
                    fail("no notice for change %d" % i)
                break
            waiting -= 1
    while waiting:
        if client.receive(10) is None:
            fail("a notice of the last changes did not come")
        waiting -= 1


def throughput(box, server, alice):
    """A figure, not a check: notices a second with the service's log, and
    with the log going straight to a plain file instead."""
    members = ["198.18.3.%d" % n for n in range(1, 50)]
    for address in members:
        run("ip", "address", "add", address + "/15", "dev", TAG + "b")
    plain = "/etc/systemd/system/tolvane-server.service.d/plain-file.conf"
    for how in ("the service's log", "a plain file"):
        if how == "a plain file":
            box.sh("mkdir -p /etc/systemd/system/tolvane-server.service.d && printf '[Service]\\nStandardOutput=truncate:/var/log/tolvane-plain.log\\n' > " + plain +
                   " && systemctl daemon-reload")
        box.sh("systemctl restart tolvane-server")
        wait_active(box, "tolvane-server")
        server.started()
        server.join(alice, b"alice")
        for address in members:
            joiner = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            joiner.bind((address, 0))
            joiner.sendto(announcement(1, b"m") + b"\0", (SERVER, PORT))
            joiner.close()
        alice.drain(0.5)
        changes = 4000
        started = time.time()
        waiting = 0
        for i in range(changes):
            alice.send(announcement(4, b"alice", b"t%d" % i))
            waiting += 1
            while waiting:
                if alice.receive(10 if waiting > 16 else 0) is None:
                    if waiting > 16:
                        fail("the throughput run stalled")
                    break
                waiting -= 1
        while waiting and alice.receive(10):
            waiting -= 1
        elapsed = time.time() - started
        say("throughput with %s: %.0f notices a second (%d changes to %d members in %.2f s)" % (
            how, changes * (len(members) + 1) / elapsed, changes, len(members) + 1, elapsed))
    box.sh("rm -f " + plain + " /var/log/tolvane-plain.log && systemctl daemon-reload")
    for address in members:
        run("ip", "address", "del", address + "/15", "dev", TAG + "b")
    # What the log holds from here on is not followed block by block.
    server.log = b""


def status_text(box):
    return box.sh("systemctl show -p StatusText --value tolvane-server").stdout.strip()


def journal_since(box, cursor, unit="tolvane-server"):
    return box.sh("journalctl -q --no-pager -o cat -u %s --after-cursor='%s'" % (unit, cursor),
                  check=False).stdout


def journal_says(box, cursor, text, units=("tolvane-server",), timeout=10):
    """Whether the units' journal since `cursor` comes to hold `text`: the
    journal reads a service's standard error a moment after it is written.
    Returns that and the journal."""
    deadline = time.time() + timeout
    while True:
        journal = "".join(journal_since(box, cursor, unit) for unit in units)
        if text in journal or time.time() > deadline:
            return text in journal, journal
        time.sleep(0.2)


def journal_cursor(box):
    out = box.sh("journalctl -q -n 0 --show-cursor --no-pager").stdout
    return out.strip().split("cursor: ", 1)[1]


def stop_and_start_is_empty(box, server, alice):
    """`systemctl stop` ends the table; the next start is a fresh one."""
    cursor = journal_cursor(box)
    stopped = box.sh("systemctl stop tolvane-server")
    # No unit of ours can start the server again: the log's pipe, which
    # outlives the stop, is no socket of the server's. The control socket
    # stops a moment after the server (systemctl may look in between, and
    # name it: the manual says so), and then starts nothing.
    said = (stopped.stdout + stopped.stderr).replace(
        "Warning: Stopping tolvane-server.service, but it can still be activated by:\n"
        "  tolvane-server-control.socket\n", "")
    if said.strip():
        fail("`systemctl stop tolvane-server` says %r" % (stopped.stdout + stopped.stderr))
    deadline = time.time() + 5
    while box.sh("systemctl is-active tolvane-server-control.socket", check=False).stdout.strip() != "inactive":
        if time.time() > deadline:
            fail("the control socket outlives the stopped server")
        time.sleep(0.1)
    kept = box.sh("systemctl show -p NFileDescriptorStore --value tolvane-server").stdout.strip()
    if kept != "0":
        fail("after `systemctl stop`, systemd still keeps %s descriptors of the server" % kept)
    # A control request finds no server, and starts none.
    asked = box.sh("tolvane-control status", check=False)
    if asked.returncode != 3 or "no server answers" not in asked.stderr:
        fail("tolvane-control against a stopped server: %d %r" % (asked.returncode, asked.stderr))
    if box.sh("systemctl is-active tolvane-server", check=False).stdout.strip() != "inactive":
        fail("a control request started the stopped server")
    box.sh("systemctl start tolvane-server")
    wait_active(box, "tolvane-server")
    said, journal = journal_says(box, cursor, "starting with an empty table: nothing kept from a previous run")
    if not said:
        fail("after stop and start, the journal does not say the table starts empty:\n" + journal)
    server.started(kept=False)
    alice.drain(0.3)
    server.join(alice, b"alice")
    got = alice.receive(15)
    if got is None or got[0] != notice(1, ALLOWED, b"alice", ALLOWED, 0) + b"\0":
        fail("after stop and start, the join's notice is %r, not the first of an empty table" % (got,))
    if alice.drain(0.3):
        fail("after stop and start, a member of the last run was still sent a notice")
    deadline = time.time() + 10
    while status_text(box) != "serving UDP port %d, 1 member" % PORT:
        if time.time() > deadline:
            fail("the status line says %r" % status_text(box))
        time.sleep(0.1)


def restarts_keep_members(box, server, alice, deb_name):
    """Each kind of restart while alice sends 200 changes a second: bob and
    carol, joined before, get every one, the Packet-Id goes on, and none of
    them joins again."""
    carol_address = "198.18.3.7"
    run("ip", "address", "add", carol_address + "/15", "dev", TAG + "b")
    bob, carol = Client(OUTSIDE), Client(carol_address)
    for client, name in ((bob, b"bob"), (carol, b"carol")):
        server.join(client, name)
    time.sleep(0.5)
    for client in (alice, bob, carol):
        client.drain(0.2)
    last_id = -1
    figures = []
    kinds = [
        ("systemctl restart", lambda pid: box.sh("systemctl restart tolvane-server"), True),
        ("SIGKILL", lambda pid: box.sh("kill -KILL %d" % pid), True),
        ("upgrade (the package installed over itself)",
         lambda pid: box.sh("DEBIAN_FRONTEND=noninteractive dpkg -i /root/%s >/dev/null" % deb_name), True),
        ("SIGHUP", lambda pid: box.sh("kill -HUP %d" % pid), False),
    ]
    for round_, (kind, act, restarts) in enumerate(kinds):
        pid = main_pid(box, "tolvane-server")
        cursor = journal_cursor(box)
        changes = 600
        arrivals = {bob: [], carol: []}

        def receive_all(client):
            quiet_until = None
            while True:
                got = client.receive(0.5)
                if got is None:
                    if quiet_until is not None and time.time() > quiet_until:
                        return
                    continue
                arrivals[client].append((time.time(), got[0]))
                if got[0].find(b"Absence: r%d-%d\r\n" % (round_, changes - 1)) >= 0:
                    quiet_until = time.time() + 1
                if len(arrivals[client]) > changes + 10:
                    return

        def send_all():
            start = time.time()
            for i in range(changes):
                alice.send(announcement(4, b"alice", b"r%d-%d" % (round_, i)))
                pause = start + (i + 1) * 0.005 - time.time()
                if pause > 0:
                    time.sleep(pause)

        receivers = [threading.Thread(target=receive_all, args=(c,)) for c in (bob, carol)]
        sender = threading.Thread(target=send_all)
        for thread in receivers + [sender]:
            thread.start()
        time.sleep(0.5)
        act(pid)
        sender.join()
        for thread in receivers:
            thread.join(30)
        alice.drain(0.2)
        if restarts:
            wait_active(box, "tolvane-server", other_than=pid)
        elif main_pid(box, "tolvane-server") != pid:
            fail("after a SIGHUP the server is no longer the same process")

        allowed_loss = 1 if kind == "SIGKILL" else 0
        for client, name in ((bob, "bob"), (carol, "carol")):
            notes, ids = set(), []
            for _, data in arrivals[client]:
                note = re.search(rb"Absence: r%d-(\d+)\r\n" % round_, data)
                if note:
                    notes.add(int(note.group(1)))
                ids.append(int(re.search(rb"Packet-Id: (\d+)\r\n", data).group(1)))
            lost = changes - len(notes)
            if lost > allowed_loss:
                fail("%s: %s got %d of %d changes" % (kind, name, len(notes), changes))
            if any(b <= a for a, b in zip([last_id] + ids, ids)):
                fail("%s: the Packet-Id of %s's notices does not go on: %r" % (kind, name, ids[:5]))
        gap = max(b[0] - a[0] for a, b in zip(arrivals[bob], arrivals[bob][1:]))
        last_id = max(int(re.search(rb"Packet-Id: (\d+)\r\n", d).group(1))
                      for c in (bob, carol) for _, d in arrivals[c])
        deadline = time.time() + 10
        while True:
            journal = journal_since(box, cursor)
            members_line = re.search(r"restored (\d+) members and Packet-Id (\d+) from the previous run", journal)
            if members_line or not restarts or time.time() > deadline:
                break
            time.sleep(0.2)
        if restarts and (members_line is None or members_line.group(1) != "3"):
            fail("%s: the journal does not say that 3 members were restored:\n%s" % (kind, journal))
        figures.append("%s: 3 of 3 members kept, %d changes lost, the longest gap %d ms" % (
            kind, changes - len(notes), gap * 1000))

        # Still members, with no join of their own: bob's change reaches the others.
        bob.send(announcement(4, b"bob", b"after-%d" % round_))
        for client in (alice, carol):
            got = client.receive(10)
            if got is None or b"Absence: after-%d\r\n" % round_ not in got[0]:
                fail("%s: a change from bob did not reach a member: %r" % (kind, got))
            client.drain(0.2)
        bob.drain(0.2)
    for line in figures:
        say(line)
    for client in (bob, carol):
        client.inbox.close()
        client.out.close()
    run("ip", "address", "del", carol_address + "/15", "dev", TAG + "b")
    # The log is not followed through these rounds: the table is emptied next.
    server.log = b""


def watching(box):
    """tolvane-control for root alone; who is on; the metrics timer into the
    node exporter. The table holds alice, bob and carol (the last section's)."""
    outsider = box.sh("setpriv --reuid=65534 --regid=65534 --clear-groups tolvane-control status", check=False)
    if outsider.returncode != 3 or "Permission denied" not in outsider.stderr:
        fail("a user other than root reached the control socket: %d %r %r" % (
            outsider.returncode, outsider.stdout, outsider.stderr))
    mode = box.sh("stat -c %a /run/tolvane-server/control").stdout.strip()
    if mode != "600":
        fail("the control socket's mode is %s" % mode)
    members = box.sh("tolvane-control members").stdout
    for address, name in ((ALLOWED, "alice"), (OUTSIDE, "bob"), ("198.18.3.7", "carol")):
        if not re.search(r"^\d+ +%s +%s " % (re.escape(address), name), members, re.M):
            fail("tolvane-control members does not show %s at %s:\n%s" % (name, address, members))
    say("tolvane-control members:\n" + members.rstrip())
    box.sh("systemctl enable --now tolvane-server-metrics.timer")
    deadline = time.time() + 60
    while True:
        scraped = box.sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 && printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 "
                         "&& cat <&3'", check=False).stdout
        if "\ntolvane_members 3\n" in scraped or time.time() > deadline:
            break
        time.sleep(1)
    if "\ntolvane_members 3\n" not in scraped:
        fail("the node exporter's /metrics does not show tolvane_members 3:\n%s\n%s" % (
            "\n".join(l for l in scraped.splitlines() if "tolvane" in l),
            box.sh("systemctl status --no-pager tolvane-server-metrics.service", check=False).stdout))
    say("the node exporter on 127.0.0.1:9100 serves, from the metrics timer:\n" +
        "\n".join(l for l in scraped.splitlines() if l.startswith("tolvane_")))
    box.sh("systemctl disable --now tolvane-server-metrics.timer")


def audit_and_metrics_when_down(box):
    """The forget audit names the requester by user name and uid; status
    begins with the versions and the uptime; with the server stopped the
    metrics unit writes tolvane_up 0 alone, through none of the links planted
    in the exporter's folder, and no unit fails. Leaves the server stopped."""
    box.sh("tolvane-control forget 198.18.3.7")
    # carol is forgotten once in this boot: the unit's whole journal will do.
    audit = "forgot 198.18.3.7 (name carol) at the request of root (uid 0)"
    deadline = time.time() + 15
    while True:
        journal = box.sh("journalctl -q --no-pager -o cat -u tolvane-server", check=False).stdout
        if audit in journal or time.time() > deadline:
            break
        time.sleep(0.2)
    if audit not in journal:
        fail("the forget audit does not read %r:\n%s" % (audit, journal[-3000:]))
    say("the journal: " + audit)
    status = box.sh("tolvane-control status").stdout
    first = status.splitlines()[:3]
    if len(first) < 3 or not first[0].startswith("Tolvane presence server ") or \
            not first[1].startswith("up since ") or not first[2].startswith("this start: "):
        fail("tolvane-control status does not begin with the server, its uptime and its start:\n" + status)
    say("tolvane-control status begins:\n" + "\n".join(first))
    folder = "/var/lib/prometheus/node-exporter"
    box.sh("systemctl stop tolvane-server")
    # What another account could plant: links where the file and the old
    # fixed temporary name are, to a file of root's.
    box.sh("echo victim > /root/victim && rm -f %s/tolvane.prom && ln -s /root/victim %s/tolvane.prom && "
           "ln -sfn /root/victim %s/tolvane.prom.tmp" % (folder, folder, folder))
    box.sh("systemctl start tolvane-server-metrics.service", check=False)
    result = box.sh("systemctl show -p Result --value tolvane-server-metrics.service").stdout.strip()
    written = box.sh("test ! -L %s/tolvane.prom && cat %s/tolvane.prom" % (folder, folder), check=False).stdout
    if result != "success" or not written.endswith("\ntolvane_up 0\n") or "tolvane_members" in written:
        fail("with the server stopped, the metrics unit ended %r and wrote %r:\n%s" % (
            result, written, box.sh("journalctl -n 20 --no-pager -u tolvane-server-metrics", check=False).stdout))
    if box.sh("cat /root/victim").stdout != "victim\n":
        fail("the metrics unit wrote through a link planted in the exporter's folder")
    failed = box.sh("systemctl list-units --failed --no-legend --plain 'tolvane*'").stdout.strip()
    if failed:
        fail("with the server stopped, units failed:\n" + failed)
    deadline = time.time() + 30
    while True:
        scraped = box.sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 && printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 "
                         "&& cat <&3'", check=False).stdout
        if "\ntolvane_up 0\n" in scraped or time.time() > deadline:
            break
        time.sleep(1)
    if "\ntolvane_up 0\n" not in scraped:
        fail("the node exporter does not serve tolvane_up 0 with the server stopped")
    say("with the server stopped: the metrics unit succeeded, the node exporter serves tolvane_up 0, no unit "
        "failed, and the planted links led nowhere")
    box.sh("rm -f /root/victim %s/tolvane.prom.tmp" % folder)


def mistakes(box, server, alice):
    """A bad setting fails the start itself, with the reason in the journal,
    and costs no member: the refused start is retried, which keeps systemd's
    store, until the fix. A port in use fails the start too. Once fixed, the
    service starts, no unit is left failed, and the log lost nothing."""
    defaults = "/etc/default/tolvane-server"
    mark = len(server.log)
    server.absence(alice, b"alice", b"before-the-mistakes")
    alice.receive(10)
    cases = [
        ("TOLVANE_PORT=30O0", "TOLVANE_PORT=30O0 is not a whole number"),
        ("TOLVANE_LOG_MAX_SIZE=10MB", "TOLVANE_LOG_MAX_SIZE=10MB"),
        ("TOLVANE_PORT=abc", "TOLVANE_PORT=abc"),
        ("TOLVANE_PORT=", "TOLVANE_PORT= is empty"),
        # The service has no privilege: the check refuses the port before the
        # server would fail to bind it.
        ("TOLVANE_PORT=80", "TOLVANE_PORT=80 needs a privilege the service does not have"),
    ]
    for setting, reason in cases:
        # Each case starts its units three times; between cases time would
        # clear systemd's count of starts, so that it never reaches its limit.
        box.sh("systemctl reset-failed")
        box.sh("printf '%%s\\n' '%s' > %s" % (setting, defaults))
        cursor = journal_cursor(box)
        result = box.sh("systemctl restart tolvane-server", check=False)
        if result.returncode == 0:
            fail("with %s, `systemctl restart` succeeded" % setting)
        said, journal = journal_says(box, cursor, reason, ("tolvane-server", "tolvane-server-log"))
        if not said:
            fail("with %s, the journal does not say %r:\n%s" % (setting, reason, journal))
        # A restart is pending, so systemd keeps the socket and the table.
        state = box.sh("systemctl show -p NFileDescriptorStore -p ActiveState tolvane-server").stdout.split()
        if "NFileDescriptorStore=2" not in state or "ActiveState=failed" in state:
            fail("with %s, after the refused restart: %r" % (setting, state))
        say("%s: the start fails, the journal says %r, and the store is kept (%s)" % (setting, reason, " ".join(state)))
        # Fixed, one restart brings everything back, every member included.
        box.sh("rm -f %s && systemctl restart tolvane-server" % defaults)
        wait_active(box, "tolvane-server")
        server.started()
        said, journal = journal_says(box, cursor, "restored %d members" % len(server.members))
        if not said:
            fail("after %s was fixed, the journal does not say the members were restored:\n%s" % (setting, journal))
        server.absence(alice, b"alice", b"kept-" + setting.encode())
        if alice.receive(10) is None:
            fail("after %s was fixed, alice, still a member, got no notice" % setting)
        failed = box.sh("systemctl is-failed tolvane-server tolvane-server-log tolvane-server-log.socket",
                        check=False).stdout.split()
        if "failed" in failed:
            fail("after %s was fixed, a unit is still failed: %r" % (setting, failed))
    server.join(alice, b"alice")

    box.sh("systemctl reset-failed")
    box.sh("systemctl stop tolvane-server && systemd-run -q --unit=tvsquatter -p DynamicUser=yes "
           "/usr/bin/tolvane-server %d" % PORT)
    deadline = time.time() + 10
    while not box.sh("ss -Hnuln 'sport = :%d'" % PORT).stdout.strip():
        if time.time() > deadline:
            fail("the squatter did not bind the port")
        time.sleep(0.1)
    cursor = journal_cursor(box)
    if box.sh("systemctl start tolvane-server", check=False).returncode == 0:
        fail("with the port in use, `systemctl start` succeeded")
    reason = "cannot bind UDP port %d: Address already in use" % PORT
    said, journal = journal_says(box, cursor, reason)
    if not said:
        fail("with the port in use, the journal does not say %r:\n%s" % (reason, journal))
    server.log += BANNER + b"bind error\n"
    say("a port in use: the start fails, and the journal says %r" % reason)
    box.sh("systemctl stop tvsquatter && systemctl start tolvane-server")
    wait_active(box, "tolvane-server")
    server.started(kept=False)
    alice.drain(0.3)
    server.join(alice, b"alice")
    alice.receive(10)

    failed = box.sh("systemctl is-failed tolvane-server tolvane-server-log tolvane-server-log.socket",
                    check=False).stdout.split()
    if "failed" in failed:
        fail("a unit is left failed after the fixes: %r" % failed)
    kept = server.wait_for_log()[0]
    expected = server.log[mark:]
    expect_same(kept[-len(expected):], expected, "the log through the mistakes")


def reloads(box, server, alice):
    """`systemctl reload` checks first: a bad value fails it and touches
    nothing; good log settings restart the writer alone; a new port restarts
    the server. tolvane-check-settings says the same beforehand, reading the
    settings as systemd will. Every line of the unit is tolvane-server's."""
    defaults = "/etc/default/tolvane-server"
    server.absence(alice, b"alice", b"before-the-reloads")
    alice.receive(10)
    mark = len(server.log)

    def pids():
        return main_pid(box, "tolvane-server"), main_pid(box, "tolvane-server-log")

    def check_settings():
        return box.sh("tolvane-check-settings", check=False)

    box.sh("systemctl reset-failed")
    checked = check_settings()
    if checked.returncode != 0 or checked.stdout != "tolvane-server settings: OK\n" or checked.stderr:
        fail("tolvane-check-settings on the shipped settings: %d %r %r" % (
            checked.returncode, checked.stdout, checked.stderr))

    say("a typo under reload fails it, names it, and leaves the server, its writer and its members alone")
    box.sh("printf 'TOLVANE_PORT=30O0\\nTOLVANE_LOG_FILES=0x9\\n' > %s" % defaults)
    checked = check_settings()
    for problem in ("TOLVANE_PORT=30O0 is not a whole number", "TOLVANE_LOG_FILES=0x9 is not a whole number"):
        if checked.returncode != 1 or checked.stderr.count(problem) != 1 or checked.stdout:
            fail("tolvane-check-settings does not name %r once: %d %r %r" % (
                problem, checked.returncode, checked.stdout, checked.stderr))
    before = pids()
    cursor = journal_cursor(box)
    if box.sh("systemctl reload tolvane-server", check=False).returncode == 0:
        fail("a reload with TOLVANE_PORT=30O0 succeeded")
    said, journal = journal_says(box, cursor, "TOLVANE_PORT=30O0 is not a whole number")
    if not said:
        fail("the refused reload is not named in the journal:\n" + journal)
    if pids() != before:
        fail("a refused reload restarted the server or its writer: %r, then %r" % (before, pids()))
    server.absence(alice, b"alice", b"after-a-refused-reload")
    if alice.receive(10) is None:
        fail("after a refused reload, alice, still a member, got no notice")
    say("refused, and named: %r" % [l for l in journal.splitlines() if "TOLVANE_PORT" in l])

    say("a reload with good settings restarts the log writer alone, with them, and keeps every member")
    box.sh("printf 'TOLVANE_LOG_FILES=5\\nTOLVANE_PROT=3001\\n' > %s" % defaults)
    warning = "TOLVANE_PROT=3001 is not a setting of the service and is ignored; did you mean TOLVANE_PORT?"
    checked = check_settings()
    if checked.returncode != 0 or warning not in checked.stderr:
        fail("tolvane-check-settings does not warn of TOLVANE_PROT: %d %r" % (checked.returncode, checked.stderr))
    before = pids()
    cursor = journal_cursor(box)
    box.sh("systemctl reload tolvane-server")
    server_pid, writer_pid = pids()
    if server_pid != before[0] or writer_pid in (0, before[1]):
        fail("a reload of the log settings gave %r, from %r" % ((server_pid, writer_pid), before))
    # Started is only forked, for a simple service: until its exec, the
    # writer's environment is systemd's own.
    deadline = time.time() + 10
    while True:
        environ = box.sh("tr '\\0' '\\n' < /proc/%d/environ" % writer_pid, check=False).stdout.split()
        if "TOLVANE_LOG_FILES=5" in environ:
            break
        if time.time() > deadline:
            fail("the restarted writer does not have TOLVANE_LOG_FILES=5: %r" % environ)
        time.sleep(0.1)
    said, journal = journal_says(box, cursor, warning)
    if not said:
        fail("the reload does not warn of TOLVANE_PROT:\n" + journal)
    server.absence(alice, b"alice", b"after-a-reload")
    if alice.receive(10) is None:
        fail("after a reload, alice, still a member, got no notice")
    expect_same(server.wait_for_log()[0][-(len(server.log) - mark):], server.log[mark:], "the log through the reloads")

    say("a reload that turns the welcome on restarts the server, which keeps its members and welcomes a newcomer")
    box.sh("printf 'TOLVANE_LOG_FILES=5\\nTOLVANE_WELCOME=on\\n' > %s" % defaults)
    before = pids()
    cursor = journal_cursor(box)
    box.sh("systemctl reload tolvane-server")
    server_pid = wait_active(box, "tolvane-server", other_than=before[0])
    said, journal = journal_says(box, cursor, "TOLVANE_WELCOME changes from off to on")
    if not said:
        fail("the reload that turns the welcome on does not say so:\n" + journal)
    environ = box.sh("tr '\\0' '\\n' < /proc/%d/environ" % server_pid).stdout.split()
    if "TOLVANE_WELCOME=on" not in environ:
        fail("the restarted server does not have TOLVANE_WELCOME=on: %r" % environ)
    server.started()
    if server.members != [ALLOWED]:
        fail("before the welcome, the members are %r, not alice alone" % server.members)
    newcomer = Client(OUTSIDE)
    server.join(newcomer, b"dave", b"new-here")
    welcome = notice(1, OUTSIDE, b"alice", ALLOWED, server.packet_id, b"after-a-reload")
    server.log += sent(OUTSIDE, welcome)
    server.packet_id += 1
    first = newcomer.receive(15)
    got = [g[0] for g in ([first] if first else []) + newcomer.drain()]
    if got != [notice(1, OUTSIDE, b"dave", OUTSIDE, server.packet_id - 2, b"new-here") + b"\0", welcome + b"\0"]:
        fail("the newcomer got %r, not its own join and a welcome naming alice" % got)
    first = alice.receive(10)
    heard = [g[0] for g in ([first] if first else []) + alice.drain()]
    if heard != [notice(1, ALLOWED, b"dave", OUTSIDE, server.packet_id - 3, b"new-here") + b"\0"]:
        fail("alice heard %r of the newcomer, not its join once" % heard)
    newcomer.send(announcement(2))
    server.log += received(OUTSIDE, announcement(2))
    server.members.remove(OUTSIDE)
    for member in server.members:
        server.log += sent(member, notice(2, member, b"dave", OUTSIDE, server.packet_id))
        server.packet_id += 1
    if alice.receive(10) is None:
        fail("alice heard nothing of the newcomer's leave")
    newcomer.inbox.close()
    newcomer.out.close()
    expect_same(server.wait_for_log()[0][-(len(server.log) - mark):], server.log[mark:], "the log through the welcome")

    say("the unit's lines come under tolvane-server: journalctl -t tolvane-server")
    tagged = box.sh("journalctl -q --no-pager -o cat -t tolvane-server").stdout
    for line in ("restored 1 members and Packet-Id", "starting with an empty table", warning):
        if line not in tagged:
            fail("journalctl -t tolvane-server does not have %r:\n%s" % (line, tagged[-2000:]))

    say("tolvane-check-settings reads a drop-in as the next start will, after a daemon-reload only")
    box.sh("rm -f %s && mkdir -p /etc/systemd/system/tolvane-server.service.d && printf '[Service]\\n"
           "Environment=TOLVANE_PORT=7x\\n' > /etc/systemd/system/tolvane-server.service.d/port.conf" % defaults)
    checked = check_settings()
    if checked.returncode != 1 or "run systemctl daemon-reload, then check again" not in checked.stderr:
        fail("tolvane-check-settings before a daemon-reload: %d %r" % (checked.returncode, checked.stderr))
    box.sh("systemctl daemon-reload")
    checked = check_settings()
    if checked.returncode != 1 or "TOLVANE_PORT=7x is not a whole number" not in checked.stderr:
        fail("tolvane-check-settings does not name the drop-in's TOLVANE_PORT=7x: %d %r" % (
            checked.returncode, checked.stderr))

    say("a reload with a new port restarts the server on it")
    box.sh("printf '[Service]\\nEnvironment=TOLVANE_PORT=%d\\n' > "
           "/etc/systemd/system/tolvane-server.service.d/port.conf && systemctl daemon-reload" % (PORT + 1))
    before = pids()
    cursor = journal_cursor(box)
    box.sh("systemctl reload tolvane-server")
    if main_pid(box, "tolvane-server") in (0, before[0]):
        fail("a reload with a new port did not restart the server")
    if not box.sh("ss -Hnuln 'sport = :%d'" % (PORT + 1)).stdout.strip():
        fail("after the reload, nothing serves port %d" % (PORT + 1))
    emptied = "starting with an empty table, since its members joined at port %d" % PORT
    said, journal = journal_says(box, cursor, emptied)
    if not said:
        fail("after a reload onto a new port, the journal does not say %r:\n%s" % (emptied, journal))
    box.sh("rm -r /etc/systemd/system/tolvane-server.service.d && systemctl daemon-reload && "
           "systemctl reload tolvane-server")
    wait_active(box, "tolvane-server")
    # What the table holds after a port change is the server's to say.
    server.log = b""


def log_json(box, arguments):
    """tolvane-log's answer in the container, one object per line."""
    import json
    out = box.sh("tolvane-log %s --json" % arguments, check=False)
    if out.returncode not in (0, 1):
        fail("tolvane-log %s exited %d: %s" % (arguments, out.returncode, out.stderr))
    return [json.loads(line) for line in out.stdout.splitlines()]


def log_time(text):
    """Seconds since 1970 of tolvane-log's UTC time, to the microsecond."""
    import datetime
    return datetime.datetime.strptime(text[:26], "%Y-%m-%dT%H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def expect_near(text, moment, what):
    """A time in the log is the host's clock when it happened, within two seconds."""
    if text is None or abs(log_time(text) - moment) > 2.0:
        fail("%s: the log says %r, the clock said %s" % (what, text, time.strftime(
            "%H:%M:%S", time.gmtime(moment))))


def reading_the_log(box, server, alice):
    """A stamped, rotated log read back: what bob, carol and alice did, across
    a restart that keeps the table, a forget and a stop and start."""
    box.sh("systemctl reset-failed")
    stop_and_start_is_empty(box, server, alice)
    time.sleep(1.1)  # what ended at that start ends before the window
    since = time.time()
    first_id = server.packet_id
    restart_with(server, alice, "4K", 50)
    carol_address = "198.18.3.7"
    run("ip", "address", "add", carol_address + "/15", "dev", TAG + "b")
    bob, carol = Client(OUTSIDE), Client(carol_address)
    server.join(bob, b"bob", b"in")
    bob_joined = time.time()
    server.join(carol, b"carol")
    carol_joined = time.time()
    for i in range(40):  # a few rotations
        server.absence(alice, b"alice", b"r%d" % i)
        if alice.receive(10) is None:
            fail("no notice of alice's change %d" % i)
    kept_id = server.packet_id
    # Starts come quickly here, faster than the units' start limit allows.
    box.sh("systemctl reset-failed")
    box.sh("systemctl restart tolvane-server")
    wait_active(box, "tolvane-server")
    server.started()
    for client in (alice, bob, carol):
        client.drain(0.2)
    bob.send(announcement(2))
    bob_left = time.time()
    if alice.receive(10) is None:
        fail("bob's leave did not reach alice")
    box.sh("tolvane-control forget " + carol_address)
    carol_forgotten = time.time()
    if alice.receive(10) is None:
        fail("carol's forget did not reach alice")
    box.sh("systemctl reset-failed")
    box.sh("systemctl stop tolvane-server && systemctl start tolvane-server")
    wait_active(box, "tolvane-server")
    restarted = time.time()
    server.started(kept=False)
    alice.drain(0.2)
    server.join(alice, b"alice")
    alice_joined = time.time()
    if alice.receive(10) is None:
        fail("alice's join after the stop and start had no notice")
    for client in (bob, carol):
        client.inbox.close()
        client.out.close()
    run("ip", "address", "del", carol_address + "/15", "dev", TAG + "b")

    kept, names = server.wait_for_log()
    stamped = b"".join(box.read(LOG_DIR + "/" + n) for n in names + ["current"])
    lines = stamped.split(b"\n")[:-1]
    bare = [line for line in lines if not STAMP.match(line + b" ")]
    if len(names) < 3 or bare or not kept.endswith(server.log[-200:]):
        fail("%d closed files, lines without a stamp %r, the log ends %r" % (len(names), bare[:3], kept[-200:]))
    say("%d files kept, each of their %d lines stamped: %r" % (len(names) + 1, len(lines), lines[-1][:60]))

    # To the millisecond, in UTC: the start just before falls outside.
    window = "--since '%s.%03d UTC'" % (time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(since)),
                                        int(since % 1 * 1000))
    starts = [b["text"] for b in log_json(box, "--kind starts " + window)]
    expected = [(BANNER + line).decode().rstrip("\n").split("\n") for line in (
        start_line(True, 1, first_id), start_line(True, 3, kept_id), start_line(False, 0, 0))]
    expected = [text for pair in expected for text in pair]
    if starts != expected:
        fail("tolvane-log --kind starts: %r, not %r" % (starts, expected))

    sessions = log_json(box, "sessions " + window)
    said = "\n".join(box.sh("tolvane-log sessions " + window).stdout.splitlines())
    say("tolvane-log sessions:\n" + said)
    by = {}
    for one in sessions:
        by.setdefault(one["name"], []).append(one)
    if sorted(by) != ["alice", "bob", "carol"] or len(by["bob"]) != 1 or len(by["carol"]) != 1:
        fail("sessions: %r" % sessions)
    bob_s, carol_s = by["bob"][0], by["carol"][0]
    if (bob_s["address"], bob_s["end"], carol_s["address"], carol_s["end"]) != (
            OUTSIDE, "left", carol_address, "forgotten"):
        fail("bob's and carol's sessions: %r %r" % (bob_s, carol_s))
    expect_near(bob_s["from"], bob_joined, "when bob joined")
    expect_near(bob_s["to"], bob_left, "when bob left, after a restart that kept the table")
    expect_near(carol_s["from"], carol_joined, "when carol joined")
    expect_near(carol_s["to"], carol_forgotten, "when carol was forgotten")
    ends = [(one["end"], one["to"]) for one in by["alice"]]
    if len(ends) != 2 or ends[0][0] != "down" or ends[1] != ("on", None):
        fail("alice's sessions: %r" % by["alice"])
    expect_near(ends[0][1], restarted, "when alice's session ended, at the start with an empty table")
    expect_near(by["alice"][1]["from"], alice_joined, "when alice joined again")

    # The filters: bob's own blocks, and a name no one has.
    bobs = log_json(box, "--name bob --kind received " + window)
    if [b["says"] for b in bobs] != ["join"] or bobs[0]["address"] != OUTSIDE:
        fail("tolvane-log --name bob --kind received: %r" % bobs)
    expect_near(bobs[0]["time"], bob_joined, "bob's join, in the block view")
    left = log_json(box, "--address %s --kind received %s" % (OUTSIDE, window))
    if [b["says"] for b in left] != ["join", "leave"]:
        fail("tolvane-log --address %s --kind received: %r" % (OUTSIDE, left))
    nobody = box.sh("tolvane-log --name nobody", check=False)
    if nobody.returncode != 1 or nobody.stdout:
        fail("tolvane-log --name nobody: %d %r" % (nobody.returncode, nobody.stdout[:200]))
    outsider = box.sh("setpriv --reuid=65534 --regid=65534 --clear-groups tolvane-log", check=False)
    if outsider.returncode != 3 or "Permission denied" not in outsider.stderr:
        fail("tolvane-log for a user who may not read the log: %d %r" % (outsider.returncode, outsider.stderr))
    server.log = b""


def ghosts(box):
    """255 members, 20 of whose hosts go (their addresses removed, the box's
    neighbour table flushed), one member changing its note 10 times a second
    for 60 s: every present member gets every change, none later than 100 ms.
    TOLVANE_FORGET_UNREACHABLE=10s, applied by a reload, forgets the 20, each
    with its journal line and log line; tolvane-log sessions says so."""
    defaults = "/etc/default/tolvane-server"
    box.sh("rm -f %s && systemctl stop tolvane-server && systemctl start tolvane-server" % defaults)
    wait_active(box, "tolvane-server")
    cursor = journal_cursor(box)
    before = main_pid(box, "tolvane-server")
    box.sh("printf 'TOLVANE_FORGET_UNREACHABLE=10s\\n' > %s && systemctl reload tolvane-server" % defaults)
    said, journal = journal_says(box, cursor, "the forget settings change: restarting the server")
    if not said:
        fail("the reload that sets TOLVANE_FORGET_UNREACHABLE does not say so:\n" + journal)
    pid = wait_active(box, "tolvane-server", other_than=before)
    environ = box.sh("tr '\\0' '\\n' < /proc/%d/environ" % pid).stdout.split()
    if "TOLVANE_FORGET_UNREACHABLE=10s" not in environ:
        fail("the restarted server does not have TOLVANE_FORGET_UNREACHABLE=10s: %r" % environ)
    clients_ns, box_ns = TAG + "c", TAG + "s"
    batch = "".join("address add 198.18.3.%d/15 dev %sb\n" % (n, TAG) for n in range(1, 256))
    run("ip", "-n", clients_ns, "-batch", "-", input=batch.encode())
    run("ip", "netns", "exec", clients_ns, "sysctl", "-q", "net.ipv4.icmp_ratelimit=0")
    members = [Client("198.18.3.%d" % n) for n in range(1, 256)]
    try:
        for n, member in enumerate(members, 1):
            member.send(announcement(1, b"g%d" % n))
            time.sleep(0.002)
        time.sleep(2)
        for member in members:
            member.drain(0)
        gone = members[235:]
        for member in gone:
            run("ip", "-n", clients_ns, "address", "del", member.address + "/15", "dev", TAG + "b")
        run("ip", "-n", box_ns, "neigh", "flush", "all")
        present = members[1:235]
        watcher = members[0]
        by_socket = {m.inbox.fileno(): i for i, m in enumerate(present)}
        for m in present:
            m.inbox.setblocking(False)
        sent_at, arrived = {}, {}
        start = time.monotonic()
        next_change, sequence, seconds = start, 0, 60
        while time.monotonic() < start + seconds + 3:
            now = time.monotonic()
            if now >= next_change and sequence < seconds * 10:
                watcher.send(announcement(4, b"g1", b"c%d" % sequence))
                sent_at[sequence] = now
                sequence += 1
                next_change += 0.1
            ready, _, _ = select.select([m.inbox for m in present], [], [], 0.01)
            for inbox in ready:
                while True:
                    try:
                        data = inbox.recv(512)
                    except BlockingIOError:
                        break
                    at = data.find(b"Absence: c")
                    if at >= 0:
                        number = int(data[at + 10:data.find(b"\r", at)])
                        arrived.setdefault((number, by_socket[inbox.fileno()]), time.monotonic())
        delays = sorted(arrived[k] - sent_at[k[0]] for k in arrived if k[0] in sent_at)
        expected = len(sent_at) * len(present)
        say("20 of 255 hosts gone, %d changes in %d s: %d of %d notices reached the present members, the slowest "
            "in %.0f ms, the median in %.1f ms" % (len(sent_at), seconds, len(delays), expected,
                                                   delays[-1] * 1000 if delays else -1,
                                                   delays[len(delays) // 2] * 1000 if delays else -1))
        if len(delays) != expected or not delays or delays[-1] > 0.1:
            fail("with hosts gone the relay lost or delayed notices to present members")
        for member in gone:
            said, journal = journal_says(box, cursor, "forgot %s (name g%d): unreachable, " % (
                member.address, int(member.address.rsplit(".", 1)[1])))
            if not said:
                fail("%s, gone, was not forgotten:\n%s" % (member.address, journal[-2000:]))
        sessions = box.sh("tolvane-log sessions --address %s" % gone[0].address).stdout
        if "forgotten (unreachable)" not in sessions:
            fail("tolvane-log sessions does not end %s as forgotten (unreachable):\n%s" % (gone[0].address, sessions))
        members_text = box.sh("tolvane-control members").stdout
        if gone[0].address + " " in members_text or members_text.count("\n") != 236:
            fail("after the forgets, tolvane-control members is:\n" + members_text)
        say("the 20 gone were forgotten (unreachable), each in the journal and in tolvane-log sessions:\n" +
            sessions.strip())
    finally:
        for member in members:
            member.inbox.close()
            member.out.close()
        run("ip", "-n", clients_ns, "address", "flush", "dev", TAG + "b", "to", "198.18.3.0/24", check=False)
        box.sh("rm -f %s && systemctl stop tolvane-server && systemctl start tolvane-server" % defaults)
        wait_active(box, "tolvane-server")


def check(box, deb_name):
    server = Server(box)

    say("a fresh install starts and stays up")
    enabled = box.sh("systemctl is-enabled tolvane-server", check=False).stdout.strip()
    active = box.sh("systemctl is-active tolvane-server", check=False).stdout.strip()
    if enabled != "disabled" or active != "inactive":
        fail("installed %s and %s, not disabled and inactive" % (enabled, active))
    box.sh("systemctl enable --now tolvane-server")
    first_pid = wait_active(box, "tolvane-server")
    server.started(kept=False)
    time.sleep(3)
    restarts = box.sh("systemctl show -p NRestarts --value tolvane-server").stdout.strip()
    if main_pid(box, "tolvane-server") != first_pid or restarts != "0":
        fail("the service did not stay up (%s restarts)" % restarts)

    alice = Client(ALLOWED)
    say("a join gets its exact notice, and the log holds the exact blocks")
    server.join(alice, b"alice", b"away")
    got = alice.receive(15)
    if got is None:
        fail("no notice for the join")
    if got[0] != notice(1, ALLOWED, b"alice", ALLOWED, 0, b"away") + b"\0" or got[1] != (SERVER, PORT):
        fail("the notice is %r from %r" % got)
    expect_same(server.wait_for_log()[0], server.log, "after the first join")
    if os.environ.get("TOLVANE_BOOT_PURGE_ONLY") == "1":
        purge_rounds(box, alice, deb_name)
        return

    say("rotation under load, with a restart that applies new settings: nothing lost, nothing doubled")
    restart_with(server, alice, "64K", 400)
    load(server, alice, 6000, 0.0003, rotate=(1500, 3000, 4500))
    kept, names = server.wait_for_log()
    expect_same(kept, server.log, "after 6000 changes and three forced rotations")
    say("%d files kept, %d bytes" % (len(names) + 1, len(kept)))

    say("SIGKILL of the server alone: it comes back, and the log goes on")
    pid = main_pid(box, "tolvane-server")
    box.sh("kill -KILL %d" % pid)
    started = time.time()
    wait_active(box, "tolvane-server", other_than=pid)
    say("back in %.2f s" % (time.time() - started))
    server.started()
    server.join(alice, b"alice")
    load(server, alice, 500, 0.0003, first=6000)
    expect_same(server.wait_for_log()[0], server.log, "after a SIGKILL of the server")

    say("SIGKILL of the log writer alone: it comes back, and nothing written before is lost")
    writer = main_pid(box, "tolvane-server-log")
    box.sh("kill -KILL %d" % writer)
    load(server, alice, 500, 0.0003, first=6500)
    wait_active(box, "tolvane-server-log", other_than=writer)
    if main_pid(box, "tolvane-server") == 0:
        fail("the server stopped with its writer")
    load(server, alice, 500, 0.0003, first=7000)
    expect_same(server.wait_for_log()[0], server.log, "after a SIGKILL of the writer")

    say("the bound on disk under a flood")
    restart_with(server, alice, "64K", 4)
    largest_file = largest_total = most_files = 0
    def log_files():
        files = [n for n in os.listdir(box.root + LOG_DIR) if n.startswith("@") or n == "current"]
        sizes = []
        for name in files:
            try:
                sizes.append(os.path.getsize(box.root + LOG_DIR + "/" + name))
            except OSError:
                pass  # rotated away meanwhile
        return files, sizes

    busiest = ""
    for burst in range(100):
        load(server, alice, 300, 0, first=10000 + burst * 300)
        files, sizes = log_files()
        if len(files) > 4:
            # Caught in the middle of a rotation: the writer has begun the
            # new file and not yet deleted the oldest. Look again once it has.
            time.sleep(0.5)
            files, sizes = log_files()
        if len(files) > most_files or sum(sizes) > largest_total:
            busiest = "the fullest look: %r" % sorted(zip(files, sizes))
        largest_file = max([largest_file] + sizes)
        largest_total = max(largest_total, sum(sizes))
        most_files = max(most_files, len(files))
    kept, names = server.wait_for_log()
    say("flood of %d bytes of log: at most %d files, the largest %d bytes, %d bytes in all" % (
        len(server.log), most_files, largest_file, largest_total))
    one_pass = 128 * 1024
    if most_files > 4 or largest_file > 64 * 1024 + one_pass or largest_total > 4 * (64 * 1024 + one_pass):
        fail("the bound does not hold: at most %d files, the largest %d bytes, %d in all; %s" % (
            most_files, largest_file, largest_total, busiest))
    if not server.log.endswith(kept) or not server.log[:len(server.log) - len(kept)].endswith(b"\n"):
        fail("the kept files are not one unbroken stretch ending at the newest block")

    throughput(box, server, alice)

    say("stop and start begin with an empty table")
    stop_and_start_is_empty(box, server, alice)

    say("a restart, a SIGKILL, an upgrade and a SIGHUP keep every member and lose no change")
    restarts_keep_members(box, server, alice, deb_name)

    say("watching the server: tolvane-control and the metrics for Prometheus")
    watching(box)
    audit_and_metrics_when_down(box)

    say("an operator's mistakes fail the start and cost no line of the log")
    stop_and_start_is_empty(box, server, alice)
    mistakes(box, server, alice)

    say("reloads apply the settings safely, and tolvane-check-settings checks them before")
    reloads(box, server, alice)
    say("the stamped log read back: tolvane-log and tolvane-log sessions")
    reading_the_log(box, server, alice)

    say("the allow-list drop-in admits %s and drops %s, on a restart that keeps the socket" % (ALLOWED, OUTSIDE))
    stop_and_start_is_empty(box, server, alice)
    box.sh("mkdir -p /etc/systemd/system/tolvane-server.service.d && "
           "sed 's|192.0.2.0/24|198.18.1.0/24|' /usr/share/doc/tolvane-server/examples/restrict-networks.conf "
           "> /etc/systemd/system/tolvane-server.service.d/restrict-networks.conf && "
           "systemctl daemon-reload && systemctl restart tolvane-server")
    wait_active(box, "tolvane-server")
    server.started()
    alice.drain(0.2)
    mark = server.start_at
    outsider = Client(OUTSIDE)
    outsider.send(announcement(1, b"mallory"))
    server.join(alice, b"alice")
    first = alice.receive(15)
    got = ([first] if first else []) + alice.drain()
    if [g[0] for g in got] != [notice(1, ALLOWED, b"alice", ALLOWED, 1) + b"\0"]:
        fail("the allowed host got %r" % got)
    if outsider.drain():
        fail("the host outside the allowed network got a notice")
    kept = server.wait_for_log()[0]
    if not kept.endswith(server.log[mark:]):
        fail("with the allow-list the log ends %r, not %r" % (kept[-400:], server.log[mark:]))

    say("live security rating")
    for unit in ("tolvane-server.service", "tolvane-server-log.service"):
        out = box.sh("systemd-analyze security --no-pager " + unit).stdout
        level = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", out).group(1))
        say("%s: %.1f" % (unit, level))
        if level > 1.5:
            fail("%s rates %.1f" % (unit, level))

    # The operator's own drop-in is the operator's to remove.
    box.sh("rm -r /etc/systemd/system/tolvane-server.service.d && systemctl daemon-reload")

    say("hosts that are gone never stall the relay, and are forgotten when the operator asks")
    ghosts(box)

    say("an install after a remove starts the enabled service and timer; an upgrade restarts only what ran")
    box.sh("systemctl enable --now tolvane-server-metrics.timer && "
           "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tolvane-server >/dev/null")
    for unit in ("tolvane-server", "tolvane-server-metrics.timer"):
        if box.sh("systemctl is-active " + unit, check=False).stdout.strip() == "active":
            fail("%s is still active after the remove" % unit)
    box.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/%s >/dev/null" % deb_name)
    wait_active(box, "tolvane-server")
    if box.sh("systemctl is-active tolvane-server-metrics.timer", check=False).stdout.strip() != "active":
        fail("the enabled metrics timer is not active after the install")
    # The timer's work is not this part's: it ends, its last run included,
    # before the server stops.
    box.sh("systemctl disable --now tolvane-server-metrics.timer")
    deadline = time.time() + 10
    while box.sh("systemctl is-active tolvane-server-metrics.service", check=False).stdout.strip() in (
            "activating", "deactivating") and time.time() < deadline:
        time.sleep(0.1)
    box.sh("systemctl stop tolvane-server && DEBIAN_FRONTEND=noninteractive dpkg -i /root/%s >/dev/null" % deb_name)
    time.sleep(1)
    if box.sh("systemctl is-active tolvane-server", check=False).stdout.strip() != "inactive":
        fail("an upgrade started the stopped service")
    box.sh("systemctl reset-failed")
    purge_rounds(box, alice, deb_name)


def left_units_text(box, units):
    """What keeps each unit loaded: its state, what refers to it, and the
    processes in its cgroup (0 is one outside this container's PID
    namespace, such as another container's in a shared cgroup)."""
    return box.sh("for u in %s; do systemctl show -p Id,LoadState,ActiveState,SubState,Job,Refs,"
                  "NFileDescriptorStore,Triggers,TriggeredBy,RequiredBy,WantedBy,BoundBy,ControlGroup \"$u\"; "
                  "cg=$(systemctl show -p ControlGroup --value \"$u\"); "
                  "for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup; do "
                  "[ -n \"$cg\" ] && [ -f \"$h$cg/cgroup.procs\" ] && "
                  "echo \"processes in $h$cg: $(tr '\\n' ' ' < \"$h$cg/cgroup.procs\")\"; done; echo; done"
                  % " ".join(units), check=False).stdout


def purge_rounds(box, alice, deb_name):
    for round_ in ("purge", "purge after a reinstall"):
        say(round_ + " leaves nothing of ours")
        box.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tolvane-server >/dev/null")
        # systemd unloads a unit it no longer finds at the reload that follows
        # the removal, once nothing refers to it and its cgroup is empty.
        started = time.time()
        while True:
            files = box.sh("find / /run -xdev -path /proc -prune -o -path /root/" + deb_name + " -prune -o "
                           "-iname '*tolvane*' -print", check=False).stdout.split()
            units = [line.split()[0] for line in box.sh("systemctl list-units --all --no-legend --plain 'tolvane*'",
                                                        check=False).stdout.splitlines() if line.strip()]
            if not files and not units or time.time() > started + 15:
                break
            time.sleep(0.5)
        if files or units:
            fail("left behind %.0f s after the purge:\n%s\n%s" % (
                time.time() - started, "\n".join(files + units), left_units_text(box, units) if units else ""))
        if round_ == "purge":
            say("a reinstall after purge starts with no manual step")
            box.sh("DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/%s >/dev/null" % deb_name)
            box.sh("systemctl enable --now tolvane-server")
            wait_active(box, "tolvane-server")
            time.sleep(2.5)
            if box.sh("systemctl is-active tolvane-server", check=False).stdout.strip() != "active":
                fail("the reinstalled service did not stay up")
            alice.drain(0.1)
            alice.send(announcement(1, b"again"))
            got = alice.receive(15)
            if got is None or got[0] != notice(1, ALLOWED, b"again", ALLOWED, 0) + b"\0":
                fail("no notice from the reinstalled service: %r" % (got,))


def server_version():
    """The server's own version, which its banner carries: the project's, not the package's."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(top) as f:
        found = re.search(r"^project\(tolvane VERSION ([0-9.]+) ", f.read(), re.M)
    if not found:
        fail("CMakeLists.txt names no project version")
    return found.group(1)


def main():
    if len(sys.argv) != 2 or os.geteuid() != 0:
        raise SystemExit(__doc__)
    deb = os.path.abspath(sys.argv[1])
    global BANNER
    BANNER = b"Tolvane Server " + server_version().encode() + b"  Copyright (c) 2026 the Tolvane developers\n"
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    work = tempfile.mkdtemp(prefix="tolvane-boot.", dir="/var/tmp")
    cleanups.append(lambda: shutil.rmtree(work, ignore_errors=True))
    try:
        root = root_filesystem(work)
        say("installing %s with apt-get" % os.path.basename(deb))
        install(root, deb)
        box_ns, clients_ns = make_hosts()
        box = Container(root, box_ns)
        setns("/run/netns/" + clients_ns)
        try:
            check(box, "tolvane-server.deb")
        except Exception:
            import traceback
            fail(traceback.format_exc())
        say("boot check passed")
    finally:
        setns("/proc/self/fd/%d" % home)
        for undo in reversed(cleanups):
            undo()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()

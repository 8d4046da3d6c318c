"""The boot check's container and hosts, for the checks that boot Debian.

A minimal Debian 12 root file system (mmdebstrap, from the mirror apt already
uses, cached between runs, a fresh copy each run), a systemd booted in it with
systemd-nspawn in a network namespace of its own and in cgroups of its own,
client hosts in a second namespace over a veth pair, and the waits, journal
reads and failures that the checks share. Imported by name by
.ci/boot-check.py and .ci/upgrade-check.py.
"""

import ctypes
import os
import re
import select
import shutil
import socket
import subprocess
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


# The name a failure is reported under: the check that runs.
check_name = "boot check"


def fail(text):
    """Ends the check: its diagnostics first, then the reason, under the
    name of the check that runs."""
    for show in diagnostics:
        try:
            print(show(), flush=True)
        except Exception as error:  # a diagnostic that fails must not hide the failure
            print("(diagnostics failed: %s)" % error)
    diagnostics.clear()
    raise SystemExit("%s FAILED: %s" % (check_name, text))


def run(*args, check=True, **kwargs):
    return subprocess.run(args, check=check, **kwargs)


def wait_until(condition, timeout, interval=0.1):
    """condition() again and again until it gives something true or
    `timeout` seconds have passed; its last result, true or not."""
    deadline = time.time() + timeout
    while True:
        result = condition()
        if result or time.time() > deadline:
            return result
        time.sleep(interval)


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
        self.leader = wait_until(self._find_leader, 30, 0.2)
        if self.leader is None:
            fail("the container did not boot")
        say("booted: %s" % self._wait_booted())

    def _wait_booted(self, timeout=180):
        # PID 1 runs a while before systemctl can reach it, longer on a busy
        # machine: until then systemctl fails without a state. Wait for the
        # boot to finish, not for a fixed time.
        last = []

        def finished():
            try:
                result = self.sh("systemctl is-system-running --wait", check=False, timeout=timeout)
            except subprocess.TimeoutExpired:
                fail("the container's systemd was still booting after %d s" % timeout)
            last[:] = [result.stdout.strip(), result.stderr]
            return last[0] if last[0] in ("degraded", "running") else None

        state = wait_until(finished, timeout, 0.5)
        if state == "degraded":
            return state + "\n" + self.sh("systemctl --failed --no-pager", check=False).stdout
        if state == "running":
            return state
        fail("the container's systemd did not finish booting: %r %r" % tuple(last))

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


# ---- the units and the journal


def main_pid(box, unit):
    return int(box.sh("systemctl show -p MainPID --value " + unit).stdout.strip())


def wait_active(box, unit, other_than=0, timeout=60):
    def ready():
        if box.sh("systemctl is-active " + unit, check=False).stdout.strip() != "active":
            return None
        pid = main_pid(box, unit)
        # The server is ready once its port is bound; a datagram sooner would be lost.
        bound = unit != "tolvane-server" or box.sh("ss -Hnuln 'sport = :%d'" % PORT).stdout.strip()
        return pid if pid not in (0, other_than) and bound else None

    pid = wait_until(ready, timeout)
    if pid:
        return pid
    fail("%s is not active again:\n%s" % (unit, box.sh("systemctl status --no-pager " + unit +
                                                        "; journalctl -n 30 --no-pager -u " + unit,
                                                        check=False).stdout))


def status_text(box):
    return box.sh("systemctl show -p StatusText --value tolvane-server").stdout.strip()


def journal_since(box, cursor, unit="tolvane-server"):
    return box.sh("journalctl -q --no-pager -o cat -u %s --after-cursor='%s'" % (unit, cursor),
                  check=False).stdout


def journal_says(box, cursor, text, units=("tolvane-server",), timeout=10):
    """Whether the units' journal since `cursor` comes to hold `text`: the
    journal reads a service's standard error a moment after it is written.
    Returns that and the journal."""
    def holding():
        journal = "".join(journal_since(box, cursor, unit) for unit in units)
        return journal if text in journal else None

    journal = wait_until(holding, timeout, 0.2)
    if journal is None:
        return False, "".join(journal_since(box, cursor, unit) for unit in units)
    return True, journal


def journal_cursor(box):
    out = box.sh("journalctl -q -n 0 --show-cursor --no-pager").stdout
    return out.strip().split("cursor: ", 1)[1]


RATE_LIMIT_OFF = "/etc/systemd/system/tolvane-server.service.d/rate-limit-off.conf"


def rate_limit_off(box):
    """The checks stream 200 changes a second and more from one client, which
    no real client does: the service's rate limit is off for them, by a
    drop-in, and on for a check of its own (rate_limit_under_a_flood)."""
    box.sh("mkdir -p /etc/systemd/system/tolvane-server.service.d && "
           "printf '[Service]\\nEnvironment=TOLVANE_RATE_LIMIT=off\\n' > " + RATE_LIMIT_OFF +
           " && systemctl daemon-reload")


# ---- client hosts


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

#!/usr/bin/env python3
"""An upgrade from the previous release to this build, as an operator makes it.

The previous release (packaging/previous-release: its version and commit) is
built from that commit's own files with its own `cmake --workflow --preset
package`, once, and cached in the boot check's cache by commit. In the boot
check's container (its root file system, booted systemd, network namespaces
and client hosts) it is installed and enabled; alice, bob and carol join, and
alice sends 200 changes a second while README's install line installs the
package given. Then every member must be kept, the Packet-Id must go on, no
change may be lost beyond the one in hand, every unit must be up, and the
server running must be the new package's. It prints the members kept, the
changes lost and the longest gap, and, on a failure, all that failed.

Usage: .ci/upgrade-check.py PACKAGE.deb      (as root)
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import tolvane_container as boot  # beside this script, as the next two
from shown_bytes import shown, shown_lines
from tolvane_protocol import announcement

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
boot.check_name = "upgrade check"
say, run, fail = boot.say, boot.run, boot.fail

CAROL = "198.18.3.7"
RATE = 200  # changes a second
MOST_CHANGES = 60 * RATE  # the bound on the sending, should the upgrade hang


def previous_release():
    """The previous release's version and commit, as packaging/release-version reads them."""
    found = []
    for field in ("--previous", "--previous-commit"):
        read = subprocess.run(["sh", os.path.join(TOP, "packaging", "release-version"), field],
                              capture_output=True, text=True)
        if read.returncode != 0:
            fail(read.stderr.strip())
        found.append(read.stdout.strip())
    return found[0], found[1]


def previous_package(version, commit):
    """The previous release's package, built from its commit once and kept,
    written whole or not at all."""
    cached = os.path.join(boot.CACHE, "previous-%s-%s.deb" % (commit, version))
    if os.path.isfile(cached):
        say("the previous release %s from the cache (%s)" % (version, cached))
        return cached
    say("building the previous release %s from commit %s" % (version, commit[:12]))
    started = time.time()
    work = tempfile.mkdtemp(prefix="tolvane-previous.", dir="/var/tmp")
    try:
        source = os.path.join(work, "source")
        os.mkdir(source)
        archive = subprocess.Popen(["git", "-C", TOP, "archive", commit], stdout=subprocess.PIPE)
        run("tar", "-x", "-C", source, stdin=archive.stdout)
        if archive.wait() != 0:
            fail("git archive %s failed: is the commit in this clone?" % commit)
        built = run("cmake", "--workflow", "--preset", "package", cwd=source, check=False,
                    capture_output=True, text=True)
        if built.returncode != 0:
            fail("the previous release did not build:\n" + shown_lines((built.stdout + built.stderr)[-3000:]))
        debs = [n for n in os.listdir(os.path.join(source, "build-package")) if n.endswith(".deb")]
        made = run("dpkg-deb", "-f", os.path.join(source, "build-package", debs[0]), "Version",
                   capture_output=True, text=True).stdout.strip() if len(debs) == 1 else None
        if made != version:
            fail("commit %s built %r, not one package of version %s" % (commit, debs, version))
        os.makedirs(boot.CACHE, exist_ok=True)
        partial = os.path.join(boot.CACHE, "partial-%d.deb" % os.getpid())
        try:
            shutil.copy(os.path.join(source, "build-package", debs[0]), partial)
            os.rename(partial, cached)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    say("built in %.0f s, cached as %s" % (time.time() - started, cached))
    return cached


def readme_install_line(deb_name):
    """README's line that installs the package, as an operator types it."""
    with open(os.path.join(TOP, "README.md")) as f:
        lines = re.findall(r"^    (?:sudo )?(apt-get install -y \./build-package/(\S+\.deb))$", f.read(), re.M)
    if len(lines) != 1:
        fail("README has not one install line for ./build-package/*.deb: %r" % lines)
    line, named = lines[0]
    if named != deb_name:
        fail("README's install line names %s, and the package is %s" % (named, deb_name))
    return line


def packaged_server_digest(deb):
    tree = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE)
    binary = run("tar", "-xO", "./usr/bin/tolvane-server", stdin=tree.stdout, capture_output=True).stdout
    tree.wait()
    return hashlib.sha256(binary).hexdigest()


def upgrade(box, new_deb, install_line):
    problems = []
    figures = []
    run("ip", "address", "add", CAROL + "/15", "dev", boot.TAG + "b")
    alice, bob, carol = boot.Client(boot.ALLOWED), boot.Client(boot.OUTSIDE), boot.Client(CAROL)
    for client, name in ((alice, b"alice"), (bob, b"bob"), (carol, b"carol")):
        client.send(announcement(1, name))
        time.sleep(0.1)
    time.sleep(0.5)
    for client in (alice, bob, carol):
        client.drain(0.2)
    old_pid = boot.main_pid(box, "tolvane-server")
    cursor = boot.journal_cursor(box)

    upgraded = threading.Event()
    arrivals = {bob: [], carol: []}
    sent = []

    def send_all():
        start = time.time()
        ended = None
        for i in range(MOST_CHANGES):
            alice.send(announcement(4, b"alice", b"u%d" % i))
            sent.append(i)
            if upgraded.is_set():
                ended = ended or time.time() + 1  # a second more, once the upgrade is done
                if time.time() > ended:
                    return
            pause = start + (i + 1) / RATE - time.time()
            if pause > 0:
                time.sleep(pause)

    def receive_all(client):
        quiet = 0
        while quiet < 3 or not upgraded.is_set() or sender.is_alive():
            got = client.receive(0.5)
            if got is None:
                quiet += 1
                continue
            quiet = 0
            arrivals[client].append((time.time(), got[0]))

    sender = threading.Thread(target=send_all)
    receivers = [threading.Thread(target=receive_all, args=(c,)) for c in (bob, carol)]
    for thread in [sender] + receivers:
        thread.start()
    time.sleep(1)
    say("README's install line, in /root: " + install_line)
    started = time.time()
    result = box.sh("cd /root && DEBIAN_FRONTEND=noninteractive " + install_line + " 2>&1", check=False, timeout=300)
    took = time.time() - started
    upgraded.set()
    sender.join()
    for thread in receivers:
        thread.join(60)
    alice.drain(0.2)
    if result.returncode != 0:
        fail("README's install line exited %d:\n%s" % (result.returncode, shown_lines(result.stdout[-3000:])))
    say("the upgrade took %.1f s; %d changes sent at %d a second" % (took, len(sent), RATE))
    new_pid = boot.wait_active(box, "tolvane-server", other_than=old_pid)

    # Kept: the journal's count, and the members as the new tolvane-control shows them.
    pattern = r"restored (\d+) members and Packet-Id (\d+) from the previous run"
    restored = boot.wait_until(lambda: re.search(pattern, boot.journal_since(box, cursor)), 10, 0.2)
    journal = boot.journal_since(box, cursor)
    kept = int(restored.group(1)) if restored else 0
    figures.append("members kept: %d of 3" % kept)
    if kept != 3:
        refused = [l for l in journal.splitlines() if "kept" in l or "restored" in l or "table" in l]
        problems.append("the new server restored %d of 3 members; the journal says: %s" % (
            kept, shown(" | ".join(refused)) or "nothing of the kept table"))
    members = box.sh("tolvane-control members", check=False)
    for address, name in ((boot.ALLOWED, "alice"), (boot.OUTSIDE, "bob"), (CAROL, "carol")):
        if not re.search(r"^\d+ +%s +%s " % (re.escape(address), name), members.stdout, re.M):
            problems.append("tolvane-control members does not show %s at %s: %s" % (name, address,
                                                                                    shown(members.stdout + members.stderr)))

    # No change lost beyond the one in hand, and the Packet-Id goes on.
    for client, name in ((bob, "bob"), (carol, "carol")):
        notes, ids = set(), []
        for _, data in arrivals[client]:
            note = re.search(rb"Absence: u(\d+)\r\n", data)
            if note:
                notes.add(int(note.group(1)))
            packet_id = re.search(rb"Packet-Id: (\d+)\r\n", data)
            ids.append(int(packet_id.group(1)) if packet_id else -1)
        lost = len(sent) - len(notes)
        gaps = [b[0] - a[0] for a, b in zip(arrivals[client], arrivals[client][1:])]
        figures.append("%s: %d of %d changes got, %d lost, the longest gap %d ms" % (
            name, len(notes), len(sent), lost, max(gaps, default=0) * 1000))
        if lost > 1:
            problems.append("%s lost %d of %d changes" % (name, lost, len(sent)))
        backwards = [(a, b) for a, b in zip(ids, ids[1:]) if b <= a]
        if backwards:
            problems.append("the Packet-Id of %s's notices does not go on: %r" % (name, backwards[:3]))

    # Still members, with no join of their own: bob's change reaches the others.
    bob.send(announcement(4, b"bob", b"after-the-upgrade"))
    for client, name in ((alice, "alice"), (carol, "carol")):
        got = client.receive(10)
        if got is None or b"Absence: after-the-upgrade\r\n" not in got[0]:
            problems.append("a change from bob after the upgrade did not reach %s: %s" % (
                name, "nothing" if got is None else shown(got[0])))

    # Every unit up, and the server running is the new package's.
    units = "tolvane-server tolvane-server-log tolvane-server-log.socket tolvane-server-control.socket"
    states = box.sh("systemctl is-active " + units, check=False).stdout.split()
    if states != ["active"] * 4:
        problems.append("not every unit is up: %s" % dict(zip(units.split(), states)))
    failed = box.sh("systemctl list-units --failed --no-legend --plain 'tolvane*'", check=False).stdout.strip()
    if failed:
        problems.append("units failed: " + shown(failed))
    version = box.sh("dpkg-query -W -f '${Version}' tolvane-server").stdout.strip()
    expected = run("dpkg-deb", "-f", new_deb, "Version", capture_output=True, text=True).stdout.strip()
    running = box.sh("sha256sum /proc/%d/exe" % new_pid, check=False).stdout.split()[:1]
    if version != expected or running != [packaged_server_digest(new_deb)]:
        problems.append("the server running (pid %d, package %s) is not the new package's %s" % (
            new_pid, version, expected))
    figures.append("the server running: pid %d, package %s's binary" % (new_pid, version))

    for line in figures:
        say(line)
    return problems


def main():
    if len(sys.argv) != 2 or os.geteuid() != 0:
        raise SystemExit(__doc__)
    new_deb = os.path.abspath(sys.argv[1])
    deb_name = os.path.basename(new_deb)
    install_line = readme_install_line(deb_name)
    previous_version, commit = previous_release()
    old_deb = previous_package(previous_version, commit)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    work = tempfile.mkdtemp(prefix="tolvane-upgrade.", dir="/var/tmp")
    boot.cleanups.append(lambda: shutil.rmtree(work, ignore_errors=True))
    try:
        root = boot.root_filesystem(work)
        say("installing the previous release %s with apt-get" % previous_version)
        boot.install(root, old_deb)
        os.makedirs(os.path.join(root, "root", "build-package"))
        shutil.copy(new_deb, os.path.join(root, "root", "build-package", deb_name))
        # What the new package needs beyond the old, fetched while the host's
        # network is there: the booted container has none.
        run("systemd-nspawn", "-q", "--register=no", "--keep-unit", "--pipe", "-D", root,
            "--machine=" + boot.TAG + "d", "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y",
            "-q", "--download-only", "/root/build-package/" + deb_name, stdout=subprocess.DEVNULL)
        shutil.rmtree("/run/systemd/nspawn/propagate/" + boot.TAG + "d", ignore_errors=True)
        box_ns, clients_ns = boot.make_hosts()
        box = boot.Container(root, box_ns)
        boot.setns("/run/netns/" + clients_ns)
        try:
            # Alice's 200 changes a second are far above the new release's
            # rate limit: it is off for this check, as for the boot check's
            # streams. (The previous release warns of a setting it does not
            # read, and starts.)
            boot.rate_limit_off(box)
            box.sh("systemctl enable --now tolvane-server")
            boot.wait_active(box, "tolvane-server")
            installed = box.sh("dpkg-query -W -f '${Version}' tolvane-server").stdout.strip()
            if installed != previous_version:
                fail("installed %s, not the previous release %s" % (installed, previous_version))
            say("%s enabled and running; upgrading to %s" % (installed, deb_name))
            problems = upgrade(box, new_deb, install_line)
        except Exception:
            import traceback
            fail(traceback.format_exc())
        if problems:
            fail("the upgrade from %s:\n  " % previous_version + "\n  ".join(problems))
        say("upgrade check passed")
    finally:
        boot.setns("/proc/self/fd/%d" % home)
        for undo in reversed(boot.cleanups):
            undo()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()

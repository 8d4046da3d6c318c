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
under a flood; TOLVANE_ALLOW and the unit's IP address filters keep out who
they should, across reloads and restarts; the live security
rating; purge leaves nothing of ours, and a reinstall after purge starts
again.

Usage: .ci/boot-check.py PACKAGE.deb      (as root)

With TOLVANE_BOOT_PURGE_ONLY=1 it goes from the first join straight to the
purge rounds: a quick way to them, for work on them alone. CI never sets it.
"""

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

from tolvane_container import (RATE_LIMIT_OFF, rate_limit_off, ALLOWED, OUTSIDE, PORT, SERVER, TAG, Client, Container, cleanups, fail, install, journal_cursor, journal_says, journal_since,
                               main_pid, make_hosts, root_filesystem, run, say, setns, status_text,
                               wait_active, wait_until)
from tolvane_protocol import STAMP, announcement, banner, notice, received, sent, start_line, unstamped

BANNER = None  # the server's banner, with the server's own version
LOG_DIR = "/var/log/tolvane-server"

# ---- peers and the expected log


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
        wait_until(lambda: self.kept_log()[0].endswith(self.log[-300:]), timeout)
        return self.kept_log()


def expect_same(actual, expected, what):
    if actual == expected:
        return
    at = next((i for i in range(min(len(actual), len(expected))) if actual[i] != expected[i]),
              min(len(actual), len(expected)))
    fail("%s: the log differs at byte %d (lengths %d and %d)\n--- kept:\n%r\n--- expected:\n%r" % (
        what, at, len(actual), len(expected), actual[max(0, at - 200):at + 200],
        expected[max(0, at - 200):at + 200]))


def settings(box, size, files):
    box.sh("printf 'TOLVANE_LOG_MAX_SIZE=%s\\nTOLVANE_LOG_FILES=%d\\n' > /etc/default/tolvane-server" %
           (size, files))


def restart_with(server, client, size, files):
    """New log settings, applied as an operator does, and the client joined again."""
    settings(server.box, size, files)
    writer = main_pid(server.box, "tolvane-server-log")
    server.box.sh("systemctl restart tolvane-server")
    wait_active(server.box, "tolvane-server")
    # The writer restarts with the server, with the new settings.
    wait_active(server.box, "tolvane-server-log", other_than=writer)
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


def rate_limit_under_a_flood(box, server, alice):
    """The service's own default, put in force by a reload with every member
    kept: alice floods, bob's changes all get through, and the log, the
    journal, tolvane-control and tolvane-log say who was held back."""
    bob_address = "198.18.1.6"
    run("ip", "address", "add", bob_address + "/15", "dev", TAG + "b")
    try:
        bob = Client(bob_address)
        server.join(bob, b"bob")
        alice.drain(0.3)
        bob.drain(0.1)
        before = main_pid(box, "tolvane-server")
        cursor = journal_cursor(box)
        box.sh("rm -f " + RATE_LIMIT_OFF + " && systemctl daemon-reload && systemctl reload tolvane-server")
        said, journal = journal_says(box, cursor, "TOLVANE_RATE_LIMIT=on is in force; the members stay")
        if not said:
            fail("the reload does not say the rate limit is in force:\n" + journal)
        if main_pid(box, "tolvane-server") != before:
            fail("a reload of the rate limit restarted the server")
        flood, changes = 5000, 0
        started = time.time()
        for i in range(flood):
            alice.send(announcement(4, b"alice", b"f%d" % i))
            if i % 250 == 0 and i >= 1000:
                bob.send(announcement(4, b"bob", b"b%d" % changes))
                changes += 1
            if i % 100 == 0:
                time.sleep(max(0.0, started + i / 20000 - time.time()))  # 20000 a second
        time.sleep(1.1)
        bob.send(announcement(4, b"bob", b"after"))  # brings out the last second's count
        changes += 1
        got = bob.drain(1.0)
        own = sum(1 for data, _ in got if b"From-Address: " + bob_address.encode() + b"\r\n" in data)
        floods = sum(1 for data, _ in got if b"From-Address: " + ALLOWED.encode() + b"\r\n" in data)
        if own != changes:
            fail("bob's changes that came through alice's flood: %d of %d" % (own, changes))
        if not 40 <= floods <= 40 + 20 * (time.time() - started + 2):
            fail("%d of alice's %d changes went through a limit of 20 a second, bursts of 40" % (floods, flood))
        status = box.sh("tolvane-control --json status").stdout
        limited = int(re.search(r'"announcements_limited": (\d+)', status).group(1))
        dropped = int(re.search(r'"receive_drops": (\d+)', status).group(1))
        if limited < flood - floods - dropped:
            fail("held back %d, relayed %d, dropped %d, of a flood of %d" % (limited, floods, dropped, flood))
        members = box.sh("tolvane-control members").stdout
        if not re.search(r"^\d+ +%s +alice .* %d, the last \d+ s ago$" % (re.escape(ALLOWED), limited), members, re.M):
            fail("tolvane-control members does not show alice held back %d times:\n%s" % (limited, members))
        said, journal = journal_says(box, cursor, "rate limit: %s (name alice) sent " % ALLOWED)
        if not said:
            fail("the journal does not name alice as over the limit:\n" + journal)
        lines = box.sh("tolvane-log --since -1min --kind limited").stdout.splitlines()
        whole = [l for l in lines if "limited from %s, not relayed: absence alice" % ALLOWED in l]
        counts = [l for l in lines if re.search(r"limited from %s: \d+ more not relayed and not logged" %
                                                  re.escape(ALLOWED), l)]
        if len(whole) != 1 or not 1 <= len(counts) <= time.time() - started + 2:
            fail("tolvane-log --kind limited: %d whole, %d counts:\n%s" % (len(whole), len(counts),
                                                                             "\n".join(lines[:20])))
        say("a flood of %d from alice: %d relayed, %d held back, %d dropped by the kernel; bob's %d changes "
            "all came; %d lines of tolvane-log --kind limited" % (flood, floods, limited, dropped, changes, len(lines)))
        flood_meter(box, alice)
        server.log = b""
    finally:
        run("ip", "address", "del", bob_address + "/15", "dev", TAG + "b")


def flood_meter(box, alice):
    """The manual's kernel rule for a flood beyond the server: the example
    nftables meter, loaded into the server's network namespace from this
    host (the container has no nft), drops what alice sends beyond 1000 a
    second, bursts of 2000, before the server receives it."""
    if not shutil.which("nft"):
        if os.environ.get("CI") == "true":
            fail("nft is not installed (package nftables): the flood meter cannot be tried")
        say("nft is not installed (package nftables): the flood meter is not tried")
        return
    rule = box.root + "/usr/share/doc/tolvane-server/examples/flood-meter.nft"
    run("ip", "netns", "exec", TAG + "s", "nft", "-f", rule)
    try:
        def received():
            out = box.sh("tolvane-control --json status").stdout
            return int(re.search(r'"datagrams_received": (\d+)', out).group(1))
        before = received()
        flood = 10000
        started = time.time()
        for i in range(flood):
            alice.send(announcement(4, b"alice", b"m%d" % i))
            if i % 100 == 0:
                time.sleep(max(0.0, started + i / 20000 - time.time()))
        took = time.time() - started
        time.sleep(0.5)
        alice.drain(0.2)
        passed = received() - before
        counted = run("ip", "netns", "exec", TAG + "s", "nft", "list", "chain", "inet", "tolvane_flood", "input",
                      stdout=subprocess.PIPE, text=True).stdout
        dropped = int(re.search(r"counter packets (\d+)", counted).group(1))
        if not 2000 <= passed <= 2000 + 1000 * (took + 1) or passed + dropped != flood:
            fail("with the flood meter, %d of a flood of %d reached the server in %.2f s and %d were dropped" % (
                passed, flood, took, dropped))
        say("the nftables meter: %d of a flood of %d in %.2f s reached the server, %d dropped by the kernel" % (
            passed, flood, took, dropped))
    finally:
        run("ip", "netns", "exec", TAG + "s", "nft", "delete", "table", "inet", "tolvane_flood", check=False)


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
    if not wait_until(lambda: box.sh("systemctl is-active tolvane-server-control.socket",
                                     check=False).stdout.strip() == "inactive", 5):
        fail("the control socket outlives the stopped server")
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
    if not wait_until(lambda: status_text(box) == "serving UDP port %d, 1 member" % PORT, 10):
        fail("the status line says %r" % status_text(box))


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
        restored = r"restored (\d+) members and Packet-Id (\d+) from the previous run"
        members_line = wait_until(lambda: re.search(restored, journal_since(box, cursor)), 10 if restarts else 0, 0.2)
        journal = journal_since(box, cursor)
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


def scrape(box):
    """What the node exporter on 127.0.0.1:9100 serves."""
    return box.sh("bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 && printf \"GET /metrics HTTP/1.0\\r\\n\\r\\n\" >&3 "
                  "&& cat <&3'", check=False).stdout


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
    wait_until(lambda: "\ntolvane_members 3\n" in scrape(box), 60, 1)
    scraped = scrape(box)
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
    whole_journal = lambda: box.sh("journalctl -q --no-pager -o cat -u tolvane-server", check=False).stdout
    wait_until(lambda: audit in whole_journal(), 15, 0.2)
    journal = whole_journal()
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
    # The timer is held meanwhile, so that its own run cannot write the file
    # between the removal and the link.
    box.sh("systemctl stop tolvane-server-metrics.timer tolvane-server-metrics.service")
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
    box.sh("systemctl start tolvane-server-metrics.timer")
    failed = box.sh("systemctl list-units --failed --no-legend --plain 'tolvane*'").stdout.strip()
    if failed:
        fail("with the server stopped, units failed:\n" + failed)
    wait_until(lambda: "\ntolvane_up 0\n" in scrape(box), 30, 1)
    scraped = scrape(box)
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
    if not wait_until(lambda: box.sh("ss -Hnuln 'sport = :%d'" % PORT).stdout.strip(), 10):
        fail("the squatter did not bind the port")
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
    environ = lambda: box.sh("tr '\\0' '\\n' < /proc/%d/environ" % writer_pid, check=False).stdout.split()
    if not wait_until(lambda: "TOLVANE_LOG_FILES=5" in environ(), 10):
        fail("the restarted writer does not have TOLVANE_LOG_FILES=5: %r" % environ())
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

    say("tolvane-check-settings fails on a value that only the log writer's unit reads")
    dropins = "/etc/systemd/system/tolvane-server-log.service.d"
    # (Without the shared file, whose values would override the drop-in's.)
    box.sh("rm -f %s && mkdir -p %s && printf '[Service]\\nEnvironment=TOLVANE_LOG_FILES=1\\n' > %s/files.conf"
           " && systemctl daemon-reload" % (defaults, dropins, dropins))
    checked = check_settings()
    problem = "TOLVANE_LOG_FILES=1 keeps too few"
    if checked.returncode != 1 or checked.stderr.count(problem) != 1 or checked.stdout:
        fail("tolvane-check-settings on the log writer's TOLVANE_LOG_FILES=1: %d %r %r" % (
            checked.returncode, checked.stdout, checked.stderr))
    box.sh("rm -r %s && systemctl daemon-reload" % dropins)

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
    box.sh("rm -rf /etc/systemd/system/tolvane-server.service.d && systemctl daemon-reload")
    rate_limit_off(box)
    box.sh("systemctl reload tolvane-server")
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


def who_may_send(box, server, alice):
    """TOLVANE_ALLOW set, changed and removed, by reload and by restart: the
    members inside it kept, those outside forgotten with their leaves, a host
    outside neither relayed nor logged beyond a line a second. Then the
    unit's IPAddressDeny= added and removed: what systemd does with the kept
    socket, and the restart that makes it anew."""
    defaults = "/etc/default/tolvane-server"
    dropins = "/etc/systemd/system/tolvane-server.service.d"
    bob = Client(OUTSIDE)
    alice.drain(0.2)

    def forgot(address, name):
        server.members.remove(address)
        for member in server.members:
            server.log += sent(member, notice(2, member, name, address, server.packet_id))
            server.packet_id += 1

    def members():
        listed = box.sh("tolvane-control members").stdout
        return sorted(re.findall(r"^\s*\d+\s+(\S+)", listed, re.M))

    def expect_members(what):
        if members() != sorted(server.members):
            fail("%s: the members are %r, not %r" % (what, members(), sorted(server.members)))

    def expect_log(what):
        kept = server.wait_for_log()[0]
        if not kept.endswith(server.log[server.start_at:]):
            fail("%s: the log ends\n%r\nnot\n%r" % (what, kept[-600:], server.log[server.start_at:][-600:]))

    def allow(value, how):
        """TOLVANE_ALLOW=value (None: unset), applied by `how` (reload or restart)."""
        box.sh(("printf 'TOLVANE_ALLOW=\"%s\"\\n' > %s" % (value, defaults)) if value else "rm -f " + defaults)
        checked = box.sh("tolvane-check-settings", check=False)
        if checked.returncode != 0:
            fail("tolvane-check-settings on TOLVANE_ALLOW=%r: %r" % (value, checked.stderr))
        pid = main_pid(box, "tolvane-server")
        cursor = journal_cursor(box)
        box.sh("systemctl %s tolvane-server" % how)
        if how == "reload":
            if main_pid(box, "tolvane-server") != pid:
                fail("a reload with TOLVANE_ALLOW=%r restarted the server" % value)
        else:
            wait_active(box, "tolvane-server", other_than=pid)
            server.started()
        return cursor

    server.join(bob, b"bob")
    for client in (alice, bob):
        client.drain(0.3)
    expect_members("before the allow-list")

    say("TOLVANE_ALLOW set by a reload: bob (outside) forgotten with his leave, alice kept")
    cursor = allow("198.18.1.0/24", "reload")
    said, journal = journal_says(box, cursor, "forgot %s (name bob): outside the allow-list" % OUTSIDE)
    if not said:
        fail("the reload does not say bob was forgotten:\n" + journal)
    forgot(OUTSIDE, b"bob")
    got = alice.drain()
    if [g[0] for g in got] != [notice(2, ALLOWED, b"bob", OUTSIDE, server.packet_id - 1) + b"\0"]:
        fail("alice did not get bob's leave alone: %r" % got)
    expect_members("after the reload")

    say("a flood from outside is neither relayed nor logged beyond a line a second")
    refused_before = int(re.search(r"datagrams_not_allowed\s+(\d+)", box.sh("tolvane-control status").stdout).group(1))
    mark = len(server.kept_log()[0])
    began = time.time()
    flood = 0
    while flood < 3000 and time.time() - began < 10:
        bob.send(announcement(1 if flood % 2 == 0 else 4, b"mallory", b"x"))
        flood += 1
        if flood % 150 == 0:
            time.sleep(0.1)
    server.absence(alice, b"alice", b"after-the-flood")
    got = alice.receive(15)
    elapsed = time.time() - began
    if got is None or got[0] != notice(4, ALLOWED, b"alice", ALLOWED, server.packet_id - 1, b"after-the-flood") + b"\0":
        fail("after the flood, alice's change came back as %r" % (got,))
    if bob.drain(0.5):
        fail("the host outside the allow-list got a notice")
    kept = server.wait_for_log()[0]
    during = kept[mark:]
    tail = received(ALLOWED, announcement(4, b"alice", b"after-the-flood"))
    lines = during[:during.find(tail)].decode("latin-1").splitlines() if tail in during else ["(no tail)"]
    line = "** not allowed: datagram from %s refused" % OUTSIDE
    if not lines or any(not l.startswith(line) for l in lines) or len(lines) > 1 + elapsed:
        fail("in %.1f s of flood the log has %d lines: %r" % (elapsed, len(lines), lines[:5]))
    refused = int(re.search(r"datagrams_not_allowed\s+(\d+)", box.sh("tolvane-control status").stdout).group(1))
    say("%d datagrams from outside in %.1f s: %d lines in the log, %d counted as datagrams_not_allowed" % (
        flood, elapsed, len(lines), refused - refused_before))
    if not 0 < refused - refused_before <= flood:
        fail("datagrams_not_allowed went from %d to %d for %d sent" % (refused_before, refused, flood))
    server.log = kept
    server.start_at = mark

    say("changed to another range by a reload: alice kept as a single host, bob let in")
    allow("198.18.2.0/24 %s" % ALLOWED, "reload")
    server.join(bob, b"bob")
    for client in (alice, bob):
        if client.receive(15) is None:
            fail("after the change, %s got no notice of bob's join" % client.address)
    expect_members("after the change")
    expect_log("after the change")

    say("changed by a restart to a wider one: the table kept, nobody forgotten")
    cursor = allow("198.18.0.0/15", "restart")
    said, journal = journal_says(box, cursor, "restored 2 members")
    if not said or "outside the allow-list" in journal:
        fail("the restart onto a wider list:\n" + journal)
    expect_members("after a restart onto a wider list")

    say("narrowed by a restart: bob forgotten at the start, his leave relayed")
    cursor = allow("198.18.1.0/24", "restart")
    said, journal = journal_says(box, cursor, "forgot %s (name bob): outside the allow-list" % OUTSIDE)
    if not said:
        fail("the restart does not say bob was forgotten:\n" + journal)
    forgot(OUTSIDE, b"bob")
    if alice.receive(15) is None:
        fail("alice got no leave of bob at the restart")
    expect_members("after a narrowing restart")
    expect_log("after a narrowing restart")

    say("removed by a reload: everyone may send again")
    allow(None, "reload")
    server.join(bob, b"bob")
    for client in (alice, bob):
        if client.receive(15) is None:
            fail("with the list removed, %s got no notice of bob's join" % client.address)
    allow(None, "restart")
    expect_members("after the list was removed, and a restart")
    expect_log("after the list was removed")
    for client in (alice, bob):
        client.drain(0.2)

    def bob_reaches(what):
        """Whether bob's change is relayed (to alice) now; the log follows it."""
        text = announcement(4, b"bob", what)
        bob.send(text)
        got = alice.receive(3)
        bob.drain(0.3)
        if got is None:
            return False
        server.log += received(OUTSIDE, text)
        for member in server.members:
            server.log += sent(member, notice(4, member, b"bob", OUTSIDE, server.packet_id, what))
            server.packet_id += 1
        return True

    def socket_cgroup():
        return box.sh("ss -Hnua --cgroup 'sport = :%d' | grep -o 'cgroup:[^ ]*' || true" % PORT).stdout.strip()

    unit_cgroup = box.sh("systemctl show -p ControlGroup --value tolvane-server").stdout.strip()
    say("systemd 252 with the kept socket: unit's cgroup %s, the socket's %s" % (unit_cgroup, socket_cgroup() or "not shown"))
    say("IPAddressDeny=%s added, with a daemon-reload alone" % OUTSIDE)
    box.sh("mkdir -p %s && printf '[Service]\\nIPAddressDeny=%s\\n' > %s/deny.conf && systemctl daemon-reload" % (
        dropins, OUTSIDE, dropins))
    reaches = bob_reaches(b"after-a-daemon-reload")
    say("  before a restart, bob %s" % ("still reaches the server: the kept socket has the old filters"
                                        if reaches else "is kept out already"))
    say("IPAddressDeny=%s, by a restart: the socket made anew, and bob kept out" % OUTSIDE)
    pid = main_pid(box, "tolvane-server")
    cursor = journal_cursor(box)
    box.sh("systemctl restart tolvane-server")
    wait_active(box, "tolvane-server", other_than=pid)
    server.started()
    said, journal = journal_says(box, cursor, "(none then, IPAddressDeny=%s/32 now), and it keeps the old ones: "
                                 "binding anew" % OUTSIDE)
    if not said:
        fail("the restart after IPAddressDeny= was added does not make the socket anew:\n" + journal)
    say("  " + [l for l in journal.splitlines() if "binding anew" in l][0])
    expect_members("after the restart with the unit's filter")
    if bob_reaches(b"after-the-deny"):
        fail("after IPAddressDeny=%s and a restart, bob still reaches the server" % OUTSIDE)
    # Alice's change goes to alice; the one to bob is dropped on its way out
    # (a failed send, not logged), its Packet-Id spent.
    text = announcement(4, b"alice", b"beside-the-deny")
    alice.send(text)
    server.log += received(ALLOWED, text)
    for member in server.members:
        if member == ALLOWED:
            server.log += sent(member, notice(4, member, b"alice", ALLOWED, server.packet_id, b"beside-the-deny"))
        server.packet_id += 1
    if alice.receive(15) is None:
        fail("with IPAddressDeny= for bob, alice got no notice of her change")
    if bob.drain(0.5):
        fail("with IPAddressDeny= for bob, bob got a notice")
    expect_log("with the unit's filter")

    say("a restart with the filters unchanged keeps the socket")
    pid = main_pid(box, "tolvane-server")
    cursor = journal_cursor(box)
    box.sh("systemctl restart tolvane-server")
    wait_active(box, "tolvane-server", other_than=pid)
    server.started()
    said, journal = journal_says(box, cursor, "restored 2 members")
    if not said or "binding anew" in journal:
        fail("a restart with the same filters:\n" + journal)
    if bob_reaches(b"after-a-restart-with-the-deny"):
        fail("after a restart with IPAddressDeny=%s unchanged, bob reaches the server" % OUTSIDE)
    say("  the unit's cgroup %s, the kept socket's %s" % (
        box.sh("systemctl show -p ControlGroup --value tolvane-server").stdout.strip(), socket_cgroup() or "not shown"))

    say("IPAddressDeny= removed, with a daemon-reload alone, then by a restart")
    box.sh("rm -r %s && systemctl daemon-reload" % dropins)
    reaches = bob_reaches(b"after-the-removal")
    say("  before a restart, bob %s" % ("reaches the server already" if reaches else
                                        "is still kept out: the kept socket has the old filters"))
    pid = main_pid(box, "tolvane-server")
    cursor = journal_cursor(box)
    box.sh("systemctl restart tolvane-server")
    wait_active(box, "tolvane-server", other_than=pid)
    server.started()
    said, journal = journal_says(box, cursor, "(IPAddressDeny=%s/32 then, none now), and it keeps the old ones: "
                                 "binding anew" % OUTSIDE)
    if not said:
        fail("the restart after IPAddressDeny= was removed does not make the socket anew:\n" + journal)
    if not bob_reaches(b"after-the-restart"):
        fail("with IPAddressDeny= removed and a restart, bob does not reach the server")
    expect_members("after the filter was removed")
    expect_log("after the filter was removed")

    def restart_remakes(before, now):
        pid = main_pid(box, "tolvane-server")
        cursor = journal_cursor(box)
        box.sh("systemctl restart tolvane-server")
        wait_active(box, "tolvane-server", other_than=pid)
        server.started()
        said, journal = journal_says(box, cursor, "(%s then, %s now), and it keeps the old ones: binding anew" % (
            before, now))
        if not said:
            fail("the restart from %s to %s does not make the socket anew:\n%s" % (before, now, journal))

    say("IPAddressDeny= changed from %s to another host, with a daemon-reload alone, then by a restart" % OUTSIDE)
    deny = "IPAddressDeny=%s/32" % OUTSIDE
    box.sh("mkdir -p %s && printf '[Service]\\nIPAddressDeny=%s\\n' > %s/deny.conf && systemctl daemon-reload" % (
        dropins, OUTSIDE, dropins))
    restart_remakes("none", deny)
    box.sh("printf '[Service]\\nIPAddressDeny=198.18.3.7\\n' > %s/deny.conf && systemctl daemon-reload" % dropins)
    reaches = bob_reaches(b"after-the-change")
    say("  before a restart, bob %s" % ("reaches the server already" if reaches else
                                        "is still kept out: the kept socket has the old filters"))
    restart_remakes(deny, "IPAddressDeny=198.18.3.7/32")
    if not bob_reaches(b"after-the-change-and-a-restart"):
        fail("with IPAddressDeny= changed to another host and a restart, bob does not reach the server")
    box.sh("rm -r %s && systemctl daemon-reload" % dropins)
    restart_remakes("IPAddressDeny=198.18.3.7/32", "none")
    expect_members("after the filter was changed and removed")
    expect_log("after the filter was changed and removed")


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
    # A network of their own: the steps before filter and forget hosts in
    # 198.18.3.0/24.
    batch = "".join("address add 198.18.4.%d/15 dev %sb\n" % (n, TAG) for n in range(1, 256))
    run("ip", "-n", clients_ns, "-batch", "-", input=batch.encode())
    run("ip", "netns", "exec", clients_ns, "sysctl", "-q", "net.ipv4.icmp_ratelimit=0")
    members = [Client("198.18.4.%d" % n) for n in range(1, 256)]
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
        run("ip", "-n", clients_ns, "address", "flush", "dev", TAG + "b", "to", "198.18.4.0/24", check=False)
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
    rate_limit_off(box)
    box.sh("systemctl restart tolvane-server")
    wait_active(box, "tolvane-server", other_than=first_pid)
    server.started()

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

    say("a reload that keeps fewer files brings the folder within the new bound at once")
    settings(box, "64K", 2)
    box.sh("systemctl reload tolvane-server")
    deadline = time.time() + 10
    files, sizes = log_files()
    while len(files) > 2 and time.time() < deadline:
        time.sleep(0.1)
        files, sizes = log_files()
    if len(files) > 2:
        fail("after a reload down to 2 files, the folder holds %r" % sorted(zip(files, sizes)))
    settings(box, "64K", 4)
    box.sh("systemctl reload tolvane-server")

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

    say("who may send: TOLVANE_ALLOW, and the unit's IP address filters at a restart")
    stop_and_start_is_empty(box, server, alice)
    who_may_send(box, server, alice)

    say("live security rating")
    for unit in ("tolvane-server.service", "tolvane-server-log.service"):
        out = box.sh("systemd-analyze security --no-pager " + unit).stdout
        level = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", out).group(1))
        say("%s: %.1f" % (unit, level))
        if level > 1.5:
            fail("%s rates %.1f" % (unit, level))

    say("the service's default rate limit, in force by a reload, under a flood from one client")
    rate_limit_under_a_flood(box, server, alice)
    box.sh("rm -rf /etc/systemd/system/tolvane-server.service.d && systemctl daemon-reload")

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
    wait_until(lambda: box.sh("systemctl is-active tolvane-server-metrics.service", check=False).stdout.strip() not in (
        "activating", "deactivating"), 10)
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


def main():
    if len(sys.argv) != 2 or os.geteuid() != 0:
        raise SystemExit(__doc__)
    deb = os.path.abspath(sys.argv[1])
    global BANNER
    BANNER = banner()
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

#!/usr/bin/env python3
"""The Windows installer under Wine, as an administrator meets it over time,
in a fresh prefix whose wineserver runs in a network namespace of its own:
- a first install with PORT=70000 is refused, with its reason in the
  installer's log, and leaves nothing installed;
- the previous release's MSI (packaging/previous-release: built from its
  commit once, and cached) installs; the administrator sets Port,
  LogFileBytes, LogFiles, Welcome, RateLimit, Allow and ForgetSilent; this release's MSI upgrades it: the settings
  are kept, the new programs are installed and the service serves on the
  kept port;
- a maintenance run with PORT= applies it and restarts the service, one with
  a bad PORT is refused with its reason and changes nothing, and one with
  no PORT repairs, keeping every setting;
- another build of this release (one byte of README changed), the same
  product in another package, changes nothing (Windows Installer refuses
  it, 1638; Wine repairs from the installed package);
- the failure actions the installer set and the service's path, as far as
  Wine's service manager reports them;
- the uninstall leaves nothing of ours.
As root. Usage: windows-installer.py build-windows
(TOLVANE_MSI_LOGS=FOLDER keeps the installer's verbose log of every run.)"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from shown_bytes import shown, shown_lines  # beside this script, as the next
from tolvane_container import CACHE, wait_until

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1])
TAG = f"twmsi{os.getpid()}"
NS = f"{TAG}s"
PARAMETERS = r"HKLM\SYSTEM\CurrentControlSet\Services\TolvaneServer\Parameters"

work = tempfile.mkdtemp(prefix="tolvane-wmsi-")
prefix = os.path.join(work, "prefix")
os.mkdir(prefix)
drive = os.path.join(prefix, "drive_c")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
started = time.monotonic()
runs = []  # the installer's runs, for their logs


def fail(message):
    raise SystemExit(f"windows installer check FAILED: {message}")


def say(message):
    print(f"[{time.monotonic() - started:5.0f} s] {message}", flush=True)


def in_ns(*command, timeout=180, output="out", environment=None):
    """Runs a command in the namespace, its output to a file (the first Wine
    program's services inherit its standard error, and would hold a pipe)."""
    with open(os.path.join(work, output), "w+b") as out:
        rc = subprocess.run(["ip", "netns", "exec", NS, *command], env=environment or env,
                            stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=timeout).returncode
        out.seek(0)
        return rc, out.read().decode(errors="replace")


def wine(*command):
    return in_ns("wine", *command)


def msiexec(msi, *arguments):
    """msiexec /i (or what `arguments` say) with a verbose log; its exit
    status and the log's text."""
    log = os.path.join(drive, "msi.log")
    if os.path.exists(log):
        os.remove(log)
    action, *properties = arguments or ("/i",)
    rc, out = wine("msiexec", action, "C:\\" + msi, *properties, "/qn", "/l*v", r"C:\msi.log")
    text = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-16" if raw[:2] == b"\xff\xfe" else "utf-8", errors="replace")
        # TOLVANE_MSI_LOGS=FOLDER keeps each run's log there, numbered.
        keep = os.environ.get("TOLVANE_MSI_LOGS")
        if keep:
            runs.append(msi)
            name = re.sub(r"[^A-Za-z0-9=.-]+", "-", " ".join((msi, *arguments)))
            with open(os.path.join(keep, f"{len(runs):02d}-{name}.log"), "w") as kept:
                kept.write(text)
    return rc, text


def bound(port):
    return "tolvane-service" in in_ns("ss", "-Hulnp", f"sport = :{port}")[1]


def await_serving(port, seconds=30):
    if not wait_until(lambda: bound(port), seconds, 0.2):
        fail(f"the service does not serve on UDP {port}: {shown(in_ns('ss', '-Hulnp')[1])}")


def parameters():
    """The values under the service's Parameters key, by name: (type, data).
    A query that fails (Wine's reg, while an installer ends, now and then)
    is asked again."""
    rc, out = wait_until(lambda: (lambda r: r if r[0] == 0 else None)(wine("reg", "query", PARAMETERS)), 10, 0.5) \
        or (1, "")
    values = {}
    for line in out.splitlines():
        found = re.match(r"\s+(\S+)\s+(REG_\w+)\s*(.*)$", line)
        if found:
            values[found.group(1)] = (found.group(2), found.group(3).strip())
    return values


def expect_settings(when, port, log_file_bytes, log_files):
    values = parameters()
    wanted = {"Port": ("REG_SZ", port), "LogFileBytes": ("REG_DWORD", log_file_bytes),
              "LogFiles": ("REG_DWORD", log_files), "Welcome": ("REG_SZ", "on"),
              "RateLimit": ("REG_SZ", "20/s,40"), "Allow": ("REG_SZ", "198.18.0.0/15 127.0.0.1"),
              "ForgetSilent": ("REG_SZ", "1h 30min")}
    for name, (kind, data) in wanted.items():
        got = values.get(name)
        if got is None or got[0] != kind or (kind == "REG_SZ" and got[1] != data) or \
                (kind == "REG_DWORD" and int(got[1], 0) != int(data)):
            fail(f"{when}: {name} is {got}, not {kind} {data}")


def digests(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def expect_installed(when, stage):
    installed = os.path.join(drive, "Program Files", "Tolvane Server")
    if not os.path.isdir(installed) or digests(installed) != digests(stage):
        have = digests(installed) if os.path.isdir(installed) else {}
        fail(f"{when}: the installed files are not the build's: "
             f"{sorted(n for n in set(have) | set(digests(stage)) if have.get(n) != digests(stage).get(n))}")


def previous_msi():
    """The previous release's MSI, built from its commit once and kept,
    written whole or not at all."""
    fields = {}
    with open(os.path.join(TOP, "packaging", "previous-release")) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.strip().split("=", 1)
                fields[key] = value
    version, commit = fields.get("version", ""), fields.get("commit", "")
    if not re.fullmatch(r"[0-9.]+-[0-9]+", version) or not re.fullmatch(r"[0-9a-f]{40}", commit):
        fail("packaging/previous-release has no version= and commit=")
    release = version.split("-")[0]
    cached = os.path.join(CACHE, f"previous-{commit}-{release}.msi")
    if os.path.isfile(cached):
        say(f"the previous release {release}'s MSI from the cache ({cached})")
        return cached
    say(f"building the previous release {release}'s MSI from commit {commit[:12]}")
    built_at = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="tolvane-previous-msi.", dir="/var/tmp")
    try:
        source = os.path.join(scratch, "source")
        os.mkdir(source)
        archive = subprocess.Popen(["git", "-C", TOP, "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            fail(f"git archive {commit} failed: is the commit in this clone?")
        made = subprocess.run(["bash", "packaging/windows/build-release", os.path.join(scratch, "out")], cwd=source,
                              capture_output=True, text=True, env=dict(os.environ, WINEDEBUG="-all"))
        msi = os.path.join(scratch, "out", f"tolvane-server-{release}-windows-x64.msi")
        if made.returncode != 0 or not os.path.isfile(msi):
            fail("the previous release's MSI did not build:\n" + shown_lines((made.stdout + made.stderr)[-3000:]))
        os.makedirs(CACHE, exist_ok=True)
        partial = os.path.join(CACHE, f"partial-{os.getpid()}.msi")
        try:
            shutil.copy(msi, partial)
            os.rename(partial, cached)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    say(f"built in {time.monotonic() - built_at:.0f} s, cached as {cached}")
    return cached


def other_build(stage, release):
    """This release built again from other files (README one byte longer),
    the way the build makes its MSI: a package code of its own."""
    folder = os.path.join(work, "other", os.path.basename(stage))
    shutil.copytree(stage, folder)
    with open(os.path.join(folder, "README.md"), "ab") as readme:
        readme.write(b"\n")
    files = [os.path.join(folder, n) for n in ("tolvane-server.exe", "tolvane-service.exe", "tolvane-log.exe",
                                               "README.md", "LICENSE.txt", "windows.md")]
    wxs, code = os.path.join(work, "other", "other.wxs"), os.path.join(work, "other", "package-code")
    windows = os.path.join(TOP, "packaging", "windows")
    subprocess.run(["cmake", f"-DTEMPLATE={windows}/tolvane-server.wxs.in", f"-DOUTPUT={wxs}",
                    f"-DPACKAGE_CODE_FILE={code}", f"-DVERSION={release}", "-DFILES=" + ";".join(files),
                    "-P", f"{windows}/make-wxs.cmake"], check=True)
    msi = os.path.join(work, "other", "other.msi")
    subprocess.run(["wixl", "-a", "x64", "-o", msi, wxs], cwd=folder, check=True)
    subprocess.run(["python3", f"{windows}/settle-msi", msi, "@" + code], cwd=TOP, check=True)
    return msi, folder


def main():
    release_dir = os.path.join(BUILD, "release")
    msis = [n for n in os.listdir(release_dir) if re.fullmatch(r"tolvane-server-[0-9.]+-windows-x64\.msi", n)]
    if len(msis) != 1:
        fail(f"{release_dir} holds {msis}, not one MSI")
    release = msis[0].split("-")[2]
    stage = os.path.join(release_dir, msis[0][:-len(".msi")])
    previous = previous_msi()
    other, other_stage = other_build(stage, release)
    query = os.path.join(BUILD, "tests", "tolvane_service_config_query.exe")

    subprocess.run(["ip", "netns", "add", NS], check=True)
    in_ns("ip", "link", "set", "lo", "up")
    in_ns("wineserver", "-p")
    # Plain wineboot: --init on a fresh wineserver starts two services.exe.
    in_ns("wineboot", output="boot", environment=dict(env, WINEDEBUG="-all,+eventlog"))
    shutil.copy(os.path.join(release_dir, msis[0]), os.path.join(drive, "current.msi"))
    shutil.copy(previous, os.path.join(drive, "previous.msi"))
    shutil.copy(other, os.path.join(drive, "other.msi"))

    # A first install with a port out of range: refused, with the reason.
    rc, log = msiexec("current.msi", "/i", "PORT=70000")
    reason = 'PORT must be a number from 1 to 65535, not "70000"'
    if rc == 0 or reason not in log:
        fail(f"msiexec /i PORT=70000 exited {rc}, its log {'without' if reason not in log else 'with'} "
             f"{reason!r}")
    if os.path.exists(os.path.join(drive, "Program Files", "Tolvane Server", "tolvane-service.exe")):
        fail("the refused install left its programs")
    say(f"a first install with PORT=70000: exit {rc}, the reason in the installer's log")

    # The previous release, with settings of the administrator's.
    rc, log = msiexec("previous.msi")
    if rc != 0:
        fail(f"the previous release's msiexec /i exited {rc}")
    await_serving(2427)
    for name, kind, value in (("Port", "REG_SZ", "3000"), ("LogFileBytes", "REG_DWORD", "4194304"),
                              ("LogFiles", "REG_DWORD", "7"), ("Welcome", "REG_SZ", "on"),
                              ("RateLimit", "REG_SZ", "20/s,40"), ("Allow", "REG_SZ", "198.18.0.0/15 127.0.0.1"),
                              ("ForgetSilent", "REG_SZ", "1h 30min")):
        if wine("reg", "add", PARAMETERS, "/v", name, "/t", kind, "/d", value, "/f")[0] != 0:
            fail(f"reg add {name}")
    say("the previous release installed and serving; Port 3000, LogFileBytes 4194304, LogFiles 7, Welcome on, "
        "RateLimit 20/s,40, Allow 198.18.0.0/15 127.0.0.1, ForgetSilent 1h 30min set")

    # The upgrade: settings kept, the new programs serving on the kept port.
    rc, log = msiexec("current.msi")
    if rc != 0:
        fail(f"the upgrade's msiexec /i exited {rc}: {shown_lines(log[-2000:])}")
    expect_installed("after the upgrade", stage)
    expect_settings("after the upgrade", "3000", 4194304, 7)
    await_serving(3000)
    # This release's service writes every line stamped; the previous one did not.
    with open(os.path.join(drive, "ProgramData", "Tolvane", "log", "server.log"), "rb") as log_file:
        last = log_file.read().splitlines()[-1:]
    if not last or not re.match(rb"@4[0-9a-f]{23} Tolvane Server ", last[0]):
        fail(f"after the upgrade the log ends {shown(last[0] if last else b'')}, not in a stamped banner")
    rc, out = wine("reg", "query", r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TolvaneServer",
                   "/v", "EventMessageFile")
    if r"C:\Program Files\Tolvane Server\tolvane-service.exe" not in out:
        fail(f"the Event Log's message file is not the service's program: {shown_lines(out)}")
    say(f"upgraded from the previous release: settings kept, {release}'s programs serving on 3000, "
        "its stamped log, its message file")
    rc, log = msiexec("previous.msi", "/x")
    say(f"msiexec /x of the previous release's MSI, no longer installed: exit {rc}")
    expect_installed("after the previous release's /x", stage)

    # Maintenance runs: a new port applied, a bad one refused, none a repair.
    rc, log = msiexec("current.msi", "/i", "PORT=3100")
    if rc != 0:
        fail(f"the maintenance run with PORT=3100 exited {rc}: {shown_lines(log[-2000:])}")
    expect_settings("after PORT=3100", "3100", 4194304, 7)
    await_serving(3100)
    say("a maintenance run with PORT=3100: applied, the service restarted on it")
    for bad in ("70000", "0", "30x0"):
        rc, log = msiexec("current.msi", "/i", f"PORT={bad}")
        reason = f'PORT must be a number from 1 to 65535, not "{bad}"'
        if rc == 0 or reason not in log:
            fail(f"the maintenance run with PORT={bad} exited {rc}, its log "
                 f"{'without' if reason not in log else 'with'} {reason!r}")
        expect_settings(f"after PORT={bad}", "3100", 4194304, 7)
    await_serving(3100)
    say("maintenance runs with PORT=70000, 0 and 30x0: refused with the reason, nothing changed")
    os.remove(os.path.join(drive, "Program Files", "Tolvane Server", "windows.md"))
    rc, log = msiexec("current.msi")
    if rc != 0:
        fail(f"the run of the same MSI again exited {rc}")
    expect_installed("after the same MSI again", stage)
    expect_settings("after the same MSI again", "3100", 4194304, 7)
    await_serving(3100)
    say("the same MSI again: repaired (a deleted file back), settings kept")

    # Another build of the same release: the same product in another
    # package. Windows Installer refuses it (1638, another version of the
    # product is installed); Wine's runs the installed package instead, a
    # repair. Either way nothing half-done: the installed files, settings
    # and service as they were.
    rc, log = msiexec("other.msi")
    expect_installed(f"after another build of {release}", stage)
    expect_settings(f"after another build of {release}", "3100", 4194304, 7)
    await_serving(3100)
    say(f"another build of {release} over it: exit {rc}, the installed build and its settings as they were")

    # The failure actions and the path, as Wine reports them.
    rc, out = in_ns("wine", query)
    if rc != 0:
        fail(f"the service's configuration cannot be read: {shown_lines(out)}")
    say("the service manager reports: " + "; ".join(out.split("\r\n")).strip("; "))
    if 'path: "C:\\Program Files\\Tolvane Server\\tolvane-service.exe"' not in out:
        fail(f"the service's path is not quoted: {shown_lines(out)}")
    # What the installer ran, run again by hand: the calls succeed, though
    # Wine's service manager keeps no failure actions to report.
    rc, out = wine(r"C:\Program Files\Tolvane Server\tolvane-service.exe", "--configure")
    if rc != 0 or "failure actions: restart after 5000 ms, three times; reset after 86400 s" not in out:
        fail(f"tolvane-service.exe --configure exited {rc}: {shown_lines(out)}")
    say("tolvane-service.exe --configure: " + "; ".join(out.split("\r\n")).strip("; "))

    rc, log = msiexec("current.msi", "/x")
    if rc != 0:
        fail(f"msiexec /x exited {rc}")
    for name in ("current.msi", "previous.msi", "other.msi", "msi.log"):
        if os.path.exists(os.path.join(drive, name)):
            os.remove(os.path.join(drive, name))
    in_ns("wineserver", "-k")  # writes the registry out
    left = []
    for root, dirs, files in os.walk(drive):
        left += [os.path.join(root, n) for n in dirs + files if "tolvane" in n.lower()]
    for hive in ("system.reg", "user.reg", "userdef.reg"):
        with open(os.path.join(prefix, hive), encoding="utf-8", errors="replace") as text:
            left += [f"{hive}: {line.strip()}" for line in text if "tolvane" in line.lower()]
    if left:
        fail("the uninstall left: " + shown("; ".join(left[:10])))
    say("windows installer check passed")


try:
    main()
finally:
    subprocess.run(["ip", "netns", "exec", NS, "wineserver", "-k"], env=env, stderr=subprocess.DEVNULL,
                   check=False)
    subprocess.run(["ip", "netns", "delete", NS], stderr=subprocess.DEVNULL, check=False)
    shutil.rmtree(work, ignore_errors=True)

#!/usr/bin/env python3
"""The operator's documents against the table of settings in
packaging/settings.sh, the one the check reads: each setting, default and
range they name must be one the table holds, and the references name every
setting. Then the same reading of each document with a stale fact planted in
it, which must be found.

    settings_documents.py SOURCE_DIR

Exit status 0 when the documents agree with the table, 1 when not."""

import pathlib
import re
import subprocess
import sys

# The documents an operator reads, and how each is written.
DOCUMENTS = {
    "README.md": "markdown",
    "doc/operators-manual.md": "markdown",
    "doc/windows.md": "markdown",
    "packaging/default-tolvane-server": "settings",
    "packaging/tolvane-server.service.in": "unit",
    "packaging/tolvane-server-log.service.in": "unit",
    "packaging/tolvane-server-metrics.service.in": "unit",
    "packaging/tolvane-server-log.socket": "unit",
    "packaging/tolvane-server-control.socket": "unit",
    "packaging/tolvane-server-metrics.timer": "unit",
    "packaging/examples/port.conf": "example",
    "packaging/tolvane-server.1.in": "roff",
    "packaging/tolvane-check-settings.8.in": "roff",
    "packaging/tolvane-control.1.in": "roff",
    "packaging/tolvane-log.1.in": "roff",
    "packaging/tolvane-probe.1.in": "roff",
}

# The documents that list the settings, each every setting of the table or,
# with "log", every one the log writer reads.
COMPLETE = {
    "doc/operators-manual.md": "",
    "packaging/default-tolvane-server": "",
    "packaging/tolvane-check-settings.8.in": "",
    "packaging/tolvane-server.1.in": "",
    "packaging/tolvane-server.service.in": "",
    "packaging/tolvane-server-log.service.in": "log",
}

# Names the documents give as what is no setting: the misspelling that the
# warning for an unknown name is shown with.
NOT_SETTINGS = {"TOLVANE_PROT"}

NAME = re.compile(r"(?<![@{A-Za-z0-9_])TOLVANE_[A-Za-z0-9_]*[A-Za-z0-9]")
NUMBER = r"(\d+)\s*([KMG])?((?:\s+less\s+one)(?:\s+byte)?)?"
RANGE = re.compile(NUMBER + r"\s+to\s+" + NUMBER)
ONE_SIDED = re.compile(r"\b(at least|not below|no less than|at most|up to|not above)\s+" + NUMBER)
DEFAULT_IN_BRACKETS = re.compile(r"(?<![\w-])\(\s*(?:[^()]*;\s*)?(\d+[KMG]?|yes|no)\s*\)")
TABLE_ROW = re.compile(r"^\|\s*`(TOLVANE_[A-Z0-9_]+)`\s*\|\s*([^|]*?)\s*\|")
ASSIGNMENT = re.compile(r"(?<![A-Za-z0-9_])(TOLVANE_[A-Z0-9_]+)=(\S*)")


def number(digits, unit, less_one):
    value = int(digits) * {None: 1, "K": 1024, "M": 1024**2, "G": 1024**3}[unit]
    return value - 1 if less_one else value


def read_table(root):
    """The rows as the check reads them: name -> (default, least, most, readers, check, rule)."""
    script = root / "packaging" / "settings.sh"
    text = subprocess.run(["sh", "-c", '. "$1"; printf "%s" "$settings_table"', "sh", str(script)],
                          check=True, capture_output=True, text=True).stdout
    table = {}
    for line in text.splitlines():
        if line.strip():
            name, default, least, most, readers, check, rule = line.split(None, 6)
            table[name] = (default, least, most, readers, check, rule)
    return table


def paragraphs(text, kind):
    """(first line's number, the paragraph as plain words) for each paragraph."""
    found = []
    lines = []
    start = 1

    def close():
        if lines:
            found.append((start, " ".join(lines)))
        lines.clear()

    for number_, line in enumerate(text.splitlines(), 1):
        if kind == "roff":
            if line.startswith('.\\"'):
                continue
            if re.match(r"^\.(PP|LP|P|TP|IP|SH|SS|RS|RE|EX|EE)\b", line) or not line.strip():
                close()
                continue
            line = re.sub(r"^\.BR\s+(\S+)\s+\((\d)\)", r"\1(\2)", line)  # a manual page's name
            line = re.sub(r"^\.[A-Z]{1,2}\s+", "", line)
            line = line.replace("\\-", "-").replace("\\(aq", "'").replace("\\&", "").replace('"', "")
            line = re.sub(r"\\f[BIRP]", "", line)
        elif kind == "markdown":
            if line.startswith("|"):
                close()
                found.append((number_, line))
                continue
        else:
            line = line.lstrip("#").strip() if line.startswith("#") else line
        if not line.strip():
            close()
            continue
        if not lines:
            start = number_
        lines.append(line.strip())
    close()
    return found


def claims(path, text, kind):
    """(line, setting or the paragraph's settings, what, value) for each fact the document states."""
    found = []
    for line, paragraph in paragraphs(text, kind):
        names = [(m.start(), m.group(0)) for m in NAME.finditer(paragraph)]
        for _, name in names:
            found.append((line, (name,), "name", name))
        if not names or kind == "example":
            continue
        everyone = tuple(sorted({name for _, name in names}))

        def about(position):
            before = [name for at, name in names if at < position]
            return (before[-1],) if before else everyone

        for m in RANGE.finditer(paragraph):
            found.append((line, about(m.start()), "range",
                          (number(*m.group(1, 2, 3)), number(*m.group(4, 5, 6)))))
        for m in ONE_SIDED.finditer(paragraph):
            bound = number(*m.group(2, 3, 4))
            lower = m.group(1) in ("at least", "not below", "no less than")
            found.append((line, about(m.start()), "range", (bound, None) if lower else (None, bound)))
        if kind in ("roff", "markdown"):
            for m in DEFAULT_IN_BRACKETS.finditer(paragraph):
                found.append((line, about(m.start()), "default", m.group(1)))
        row = TABLE_ROW.match(paragraph) if kind == "markdown" else None
        if row:
            found.append((line, (row.group(1),), "default", row.group(2)))
            found.append((line, (row.group(1),), "table row", row.group(1)))
    if kind in ("settings", "unit"):
        for line, text_line in enumerate(text.splitlines(), 1):
            text_line = text_line.strip()
            if kind == "unit" and not text_line.startswith("Environment="):
                continue
            if kind == "settings" and not re.match(r"^#?TOLVANE_[A-Z0-9_]+=", text_line):
                continue
            for m in ASSIGNMENT.finditer(text_line.removeprefix("Environment=")):
                found.append((line, (m.group(1),), "default", m.group(2)))
    return found


def problems(table, texts):
    """Each fact of the documents (path -> (kind, text)) that the table does not hold, a line each."""
    said = []
    for path, (kind, text) in texts.items():
        named = set()
        rows = set()
        for line, settings, what, value in claims(path, text, kind):
            where = f"{path}:{line}"
            known = [s for s in settings if s in table]
            if what == "name":
                named.add(value)
                if value not in table and value not in NOT_SETTINGS:
                    said.append(f"{where}: {value} is no setting of the table")
            elif what == "table row":
                rows.add(value)
            elif what == "default" and known:
                if all(table[s][0] != value for s in known):
                    said.append(f"{where}: {value} is not the default of {' or '.join(known)} "
                                f"({', '.join(table[s][0] for s in known)})")
            elif what == "range" and known:
                def holds(setting):
                    least, most = (None if bound == "-" else int(bound) for bound in table[setting][1:3])
                    low, high = value
                    return (low is None or low == least) and (high is None or high == most) and \
                        (low is not None or least is None) and (high is not None or most is None)
                if not any(holds(s) for s in known):
                    shown = " to ".join("?" if bound is None else str(bound) for bound in value)
                    said.append(f"{where}: the range {shown} is not that of {' or '.join(known)} "
                                f"({', '.join(table[s][1] + ' to ' + table[s][2] for s in known)})")
        if path in COMPLETE:
            wanted = {name for name, row in table.items() if COMPLETE[path] in ("", row[3])}
            listed = rows if kind == "markdown" else named
            for name in sorted(wanted - listed):
                said.append(f"{path}: {name} is missing")
    return said


def own_rules(table, script):
    """Each rule of the table whose range is not its own row's, and each check that is not defined."""
    said = []
    for name, (default, least, most, readers, check, rule) in table.items():
        for m in RANGE.finditer(rule):
            if (str(number(*m.group(1, 2, 3))), str(number(*m.group(4, 5, 6)))) != (least, most):
                said.append(f"packaging/settings.sh: the rule of {name} says {m.group(0)}, its row {least} to {most}")
        if readers not in ("server", "log"):
            said.append(f"packaging/settings.sh: {name} is read by {readers}, neither server nor log")
        if not re.search(rf"^{re.escape(check)}\(\) {{$", script, re.M):
            said.append(f"packaging/settings.sh: {name}'s check {check} is not defined")
    return said


# Stale facts, each planted in one document: the reading must find every one.
PLANTED = [
    ("doc/operators-manual.md", "(2 to 9999)", "(2 to 999)"),
    ("doc/operators-manual.md", "(2 to 9999)", "(at least 2)"),
    ("doc/operators-manual.md", "| `TOLVANE_LOG_FILES` | 8 |", "| `TOLVANE_LOG_FILES` | 10 |"),
    ("doc/operators-manual.md", "| `TOLVANE_LOG_TIMESTAMPS` |", "| `TOLVANE_LOG_STAMPS` |"),
    ("packaging/tolvane-check-settings.8.in", "from 4096 to 256M less one byte", "from 4096 to 256M"),
    ("packaging/tolvane-check-settings.8.in", "(2427).", "(2428)."),
    ("packaging/tolvane-server.1.in", "among them; 8)", "among them; 9)"),
    ("packaging/default-tolvane-server", "from 4K to", "from 1K to"),
    ("packaging/default-tolvane-server", "#TOLVANE_LOG_FILES=8", "#TOLVANE_LOG_FILES=7"),
    ("packaging/tolvane-server.service.in", "Environment=TOLVANE_PORT=2427", "Environment=TOLVANE_PORT=2426"),
    ("packaging/tolvane-server.service.in", "# TOLVANE_LOG_TIMESTAMPS,", "#"),
    ("packaging/tolvane-server-log.service.in", "TOLVANE_LOG_FILES=8", "TOLVANE_LOG_FILES=8 TOLVANE_LOG_SIZE=1M"),
]


def main():
    root = pathlib.Path(sys.argv[1])
    table = read_table(root)
    script = (root / "packaging" / "settings.sh").read_text()
    texts = {path: (kind, (root / path).read_text()) for path, kind in DOCUMENTS.items() if (root / path).exists()}
    said = own_rules(table, script) + problems(table, texts)
    for path, old, new in PLANTED:
        kind, text = texts[path]
        if text.count(old) != 1:
            said.append(f"{path}: the planted fact's text {old!r} is not there once: write the plant anew")
            continue
        if not problems(table, {path: (kind, text.replace(old, new))}):
            said.append(f"{path}: {old!r} changed to {new!r} is not found")
    for line in said:
        print(line)
    return 1 if said else 0


if __name__ == "__main__":
    sys.exit(main())

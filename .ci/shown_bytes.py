"""How the checks show bytes that came from a server, a program or the
network: the programs' own rule (src/protocol/shown_bytes.h), printable ASCII
as it is, a backslash doubled, every other byte as \\xHH. Text is taken as
its UTF-8."""


def shown(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    return "".join("\\\\" if b == 0x5C else chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}" for b in data)


def shown_lines(text):
    """A program's output the same way, line by line."""
    return "\n".join(shown(line) for line in text.splitlines())

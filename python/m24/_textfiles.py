"""Readers of the simulated module's text files (no NumPy needed): timeline, final-state
report, call trace. ``m24.files`` (and ``m24``) offer them with the readers of arrays."""
import json

__all__ = ["load_timeline", "load_report", "load_trace"]


def load_timeline(path):
    """Reads a timeline as a list of events (dicts, as in the file).

    A file whose writer was killed lacks its closing bracket; it is read all the same.
    """
    with open(path, encoding="utf-8") as f:
        text = f.read().rstrip()
    if not text:
        return []
    if not text.endswith("]"):
        text = text.rstrip(",") + "]"
    return json.loads(text)


def load_report(path):
    """Reads a final-state report as a list of dicts, one per module, ``key: int`` (or
    ``str`` for a value that is no integer)."""
    blocks = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            if key == "module_open" or not blocks:
                blocks.append({})
            try:
                blocks[-1][key] = int(value)
            except ValueError:
                blocks[-1][key] = value
    return blocks


def load_trace(path):
    """Reads a call trace as a list of lines (without their line ends)."""
    with open(path, errors="replace") as f:
        return f.read().splitlines()

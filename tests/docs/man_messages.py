"""Every message a program can print appears in its manual page.

The messages are taken from the programs' sources: the string literals passed to the
output calls (printf, puts, fprintf, AbortProgram, f_ThreadMsg, ExitProgram, ...), with
the names those calls take resolved where the text is in the same sources: file-level
string constants and tables, buffers filled by snprintf, and functions that return a
text. A shared source (the connection frame, the low-latency loop) counts with the
functions a program calls from it.

Each printed line that holds a letter is one message. In the page, a printf conversion
(%s, %lu, %.0f, %1u.%1u, ...) is shown by a placeholder or a value: any run of
non-blank characters, usually underlined (_n_, _name_, _x.y_) or a sample value in an
example (3.3, 123456). Blanks count as one. The page is taken as scdoc renders it, in
full (messages, keys, example); the messages of a shared source may also be listed in a
page that the program's page names (``m24-desc_dump(1)``).

Run: python3 man_messages.py SOURCE_DIR [SCDOC]
"""

import glob
import hashlib
import os
import re
import subprocess
import sys

# Program -> its own sources (every output call counts) and the sources it shares with
# others (only the functions it calls count).
SESSION = "devaccess/src/session.cpp"
LOOP = "lowlatency/loop_frame.cpp"
PROGRAMS = {
    "desc_dump": (["tools/desc_dump.cpp"], [SESSION]),
    "dac_level": (["tools/dac_level.cpp"], [SESSION]),
    "flash_edit": (["tools/flash_edit.cpp"], [SESSION]),
    "ttl_speed": (["tools/ttl_speed.cpp"], [SESSION]),
    "adc_record": (["adcrecord/*.cpp"], [SESSION]),
    "repeater": (["lowlatency/repeater.cpp"], [LOOP, SESSION]),
    "edge_detect": (["lowlatency/edge_detect.cpp"], [LOOP, SESSION]),
    "m610-wav-player": (["wavplayer/src/main.cpp"], ["wavplayer/src/wavfile.cpp"]),
    "sine_out": (["sine/*.cpp"], [SESSION]),
    "M24_Clock": (["clock/*.cpp"], []),
}

# The texts of M24_Clock are Windows-1251 in the source and printed as UTF-8 on POSIX.
ENCODING = {"M24_Clock": "cp1251"}

# Calls that print their text arguments.
OUTPUT_CALLS = {
    "printf", "puts", "fputs", "fprintf", "OemPrintf",
    "AbortProgram", "ExitProgram", "f_ThreadMsg", "f_ThreadMsgKept",
    "ConnectModule", "PrintConnectedLine",
}

# Texts a program's sources hold but the program never prints, with the reason.
NOT_PRINTED = {
    "desc_dump": {
        "GetModuleHandle() failed.": "it connects without the data handle",
        "GET_MODULE_DESCRIPTION() failed.": "it connects without reading the description",
    },
    "m610-wav-player": {
        "No error": "a file that loads is not reported as an error",
        "Invalid parameter": "the player always asks for a valid conversion",
        "Unsupported number of bits per sample in output": "the player always asks for 16 bits",
        "Wrong sampling rate in output": "the player always asks for 50000 frames/s",
        "Unknown error": "the loader returns only codes that have a text",
    },
}

# Messages a page lacks, tolerated only while the page is exactly the text whose SHA-256
# is given: any change of the page puts them under check again.
KNOWN_GAPS = {
    "adc_record": (
        "4154f7076e6260d51f4e517e4d6b32b4d529956426160c082d54b2d9880cfe5c",
        {"Recording incomplete, samples lost: %lu",
         "Cannot read the overrun count, samples may be lost",
         "Cannot create read events", "Cannot create events.",
         "Cannot start the ADC thread.", "Cannot start the keyboard thread.",
         "data..."},
    ),
}

# ---- C++ sources ------------------------------------------------------------------------

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<number>\.?\d[\w.']*)
  | (?P<space>\s+)
  | (?P<punct>::|->|.)
""", re.VERBOSE | re.DOTALL)

ESCAPE = re.compile(r"""\\(x[0-9A-Fa-f]+|[0-7]{1,3}|.)""", re.DOTALL)
SIMPLE_ESCAPES = {"n": 10, "t": 9, "r": 13, "a": 7, "b": 8, "f": 12, "v": 11, "0": 0}


def literal_bytes(token):
    """The bytes of one string literal token, escapes resolved."""
    body = token[token.index('"') + 1:-1]
    out = bytearray()
    pos = 0
    for m in ESCAPE.finditer(body):
        out += body[pos:m.start()].encode("utf-8")
        code = m.group(1)
        if code[0] == "x":
            out.append(int(code[1:], 16) & 0xFF)
        elif code[0] in "01234567":
            out.append(int(code, 8) & 0xFF)
        elif code in SIMPLE_ESCAPES:
            out.append(SIMPLE_ESCAPES[code])
        else:
            out += code.encode("utf-8")
        pos = m.end()
    out += body[pos:].encode("utf-8")
    return bytes(out)


def tokenize(text, encoding):
    """Tokens as (kind, value); adjacent string literals joined into one text."""
    tokens = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("comment", "space"):
            continue
        value = m.group()
        if kind == "string":
            value = literal_bytes(value).decode(encoding)
            if tokens and tokens[-1][0] == "string":
                tokens[-1] = ("string", tokens[-1][1] + value)
                continue
        tokens.append((kind, value))
    return tokens


def closing(tokens, start):
    """Index of the bracket closing the one at start."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opening = tokens[start][1]
    depth = 0
    for i in range(start, len(tokens)):
        if tokens[i][1] == opening:
            depth += 1
        elif tokens[i][1] == pairs[opening]:
            depth -= 1
            if depth == 0:
                return i
    return len(tokens) - 1


def split_arguments(tokens, start, end):
    """The argument token lists of a call whose parentheses are at start and end."""
    args, current, depth = [], [], 0
    for kind, value in tokens[start + 1:end]:
        if value in "([{" and kind == "punct":
            depth += 1
        elif value in ")]}" and kind == "punct":
            depth -= 1
        if depth == 0 and value == "," and kind == "punct":
            args.append(current)
            current = []
        else:
            current.append((kind, value))
    args.append(current)
    return args


class Source:
    """One source file: its string constants and tables, functions and output calls."""

    def __init__(self, path, encoding):
        with open(path, encoding="utf-8") as f:
            self.tokens = tokenize(f.read(), encoding)
        self.path = path
        self.texts = {}       # name -> texts (a constant, a table, an snprintf buffer)
        self.functions = {}   # name -> (first, last) token index of the body
        self._find_texts()
        self._find_functions()

    def _find_texts(self):
        t = self.tokens
        for i, (kind, value) in enumerate(t):
            if kind != "ident" or i + 1 >= len(t):
                continue
            j = i + 1
            if t[j][1] == "[":
                j = closing(t, j) + 1
            if j + 1 < len(t) and t[j][1] == "=":
                k = j + 1
                if t[k][0] == "string":
                    self.texts.setdefault(value, []).append(t[k][1])
                elif t[k][1] == "{":
                    end = closing(t, k)
                    items = [v for kd, v in t[k + 1:end] if kd == "string"]
                    if items and all(kd == "string" or v in ",{}" for kd, v in t[k + 1:end]):
                        self.texts.setdefault(value, []).extend(items)
            if value == "snprintf" and j < len(t) and t[j][1] == "(":
                args = split_arguments(t, j, closing(t, j))
                if len(args) >= 3 and len(args[0]) == 1 and args[0][0][0] == "ident":
                    self.texts.setdefault(args[0][0][1], []).append(args[2])

    def _find_functions(self):
        t = self.tokens
        depth = 0
        i = 0
        while i < len(t):
            kind, value = t[i]
            if value == "{" and kind == "punct":
                depth += 1
            elif value == "}" and kind == "punct":
                depth -= 1
            elif depth == 0 and kind == "ident" and i + 1 < len(t) and t[i + 1][1] == "(":
                end = closing(t, i + 1)
                j = end + 1
                while j < len(t) and t[j][0] == "ident":  # const, noexcept, override
                    j += 1
                if j < len(t) and t[j][1] == "{":
                    last = closing(t, j)
                    self.functions[value] = (j, last)
                    i = last + 1
                    continue
            i += 1

    def calls(self, first=0, last=None):
        """Names called between two token indices."""
        t = self.tokens[first:last]
        return {v for (k, v), (_, nxt) in zip(t, t[1:]) if k == "ident" and nxt == "("}

    def output_arguments(self, first=0, last=None):
        """The argument token lists of the output calls between two token indices."""
        t = self.tokens
        last = len(t) if last is None else last
        for i in range(first, last - 1):
            if t[i][0] == "ident" and t[i][1] in OUTPUT_CALLS and t[i + 1][1] == "(":
                end = closing(t, i + 1)
                yield from split_arguments(t, i + 1, end)


def resolve(tokens, sources, seen=None):
    """The texts an argument can print: its literals and the texts of the names it uses."""
    seen = set() if seen is None else seen
    texts = []
    for i, (kind, value) in enumerate(tokens):
        if kind == "string":
            texts.append(value)
        elif kind == "ident" and value not in seen:
            seen.add(value)
            for src in sources:
                for text in src.texts.get(value, []):
                    if isinstance(text, str):
                        texts.append(text)
                    else:  # an snprintf format, itself an argument
                        texts.extend(resolve(text, sources, seen))
                called = i + 1 < len(tokens) and tokens[i + 1][1] == "("
                if called and value in src.functions:
                    first, last = src.functions[value]
                    body = src.tokens[first:last]
                    for j, (k, v) in enumerate(body):
                        if k == "ident" and v == "return":
                            end = next(e for e in range(j, len(body)) if body[e][1] == ";")
                            texts.extend(resolve(body[j + 1:end], sources, seen))
    return texts


def program_messages(root, program):
    """{message line: "own" | "shared"} for one program."""
    encoding = ENCODING.get(program, "utf-8")
    own_files, shared_files = PROGRAMS[program]
    own = [Source(p, encoding) for pattern in own_files
           for p in sorted(glob.glob(os.path.join(root, pattern)))]
    shared = [Source(os.path.join(root, p), encoding) for p in shared_files]
    if not own:
        raise SystemExit(f"{program}: no sources found under {root}")
    everything = own + shared

    texts = {}
    for src in own:
        for arg in src.output_arguments():
            for text in resolve(arg, everything):
                texts.setdefault(text, "own")
    # The shared functions the program reaches.
    wanted = set().union(*(src.calls() for src in own))
    reached = set()
    while wanted - reached:
        name = (wanted - reached).pop()
        reached.add(name)
        for src in shared:
            if name in src.functions:
                first, last = src.functions[name]
                wanted |= src.calls(first, last)
                for arg in src.output_arguments(first, last):
                    for text in resolve(arg, everything):
                        texts.setdefault(text, "shared")

    messages = {}
    for text, origin in texts.items():
        for line in text.replace("\r", "\n").split("\n"):
            line = line.strip()
            if any(c.isalpha() for c in CONVERSION.sub("", line)):
                messages.setdefault(line, origin)
    return messages


# ---- Manual pages -----------------------------------------------------------------------

CONVERSION = re.compile(r"%(?:%|[-+ #0]*(\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfgGcsp])")


# In the page text an underlined placeholder is marked by these two characters.
UNDERLINE, PLAIN = "\x02", "\x03"
_RUN = r"[^\s\x02\x03]"
# A conversion shown in a page: an underlined placeholder, or a value (a run that holds a
# digit: 3.3, 610A0001; a file name: tone.wav; "..." for any value). A plain word is no
# value: "Lost:" followed by another message does not pass for "Lost: %lu".
PLACEHOLDER = (r"(?:\x02[^\x03]+\x03|" + _RUN + r"*?\d" + _RUN + r"*?|\.\.\.|\w+\.\w+)")


def message_pattern(message):
    """A regular expression that finds the message in a page's text."""
    # Conversions joined by punctuation alone (%lu.%lu) are one value (_x.y_, 3.3).
    spans = []
    for m in CONVERSION.finditer(message):
        if m.group() == "%%":
            continue
        if spans and re.fullmatch(r"[^\w\s%]*", message[spans[-1][1]:m.start()]):
            spans[-1] = (spans[-1][0], m.end(), spans[-1][2])
        else:
            spans.append((m.start(), m.end(), bool(m.group(1))))
    parts = []
    pos = 0
    for start, end, padded in spans:
        parts.append(literal_pattern(message[pos:start]))
        parts.append((r"\s*" if padded else "") + PLACEHOLDER)
        pos = end
    parts.append(literal_pattern(message[pos:]))
    return re.compile("".join(parts))


def literal_pattern(text):
    text = text.replace("%%", "%")
    if not text.strip():
        return r"\s+" if text else ""
    return r"\s+".join(re.escape(word) for word in re.split(r"\s+", text))


ROFF_ESCAPE = re.compile(r"\\(f[BIRP]|&|\(aq|\(ga|\(dq|e|-|~| )")
ROFF_TEXT = {"&": "", "(aq": "'", "(ga": "`", "(dq": '"', "e": "\\", "-": "-", "~": " ", " ": " "}


def render(page, scdoc):
    """The text of a page as scdoc makes it, without the roff requests; bold is dropped,
    underlined text is kept between UNDERLINE and PLAIN."""
    with open(page, "rb") as f:
        roff = subprocess.run([scdoc], stdin=f, capture_output=True, check=True).stdout.decode("utf-8")
    lines = []
    font = "R"

    def escape(m):
        nonlocal font
        code = m.group(1)
        if code[0] != "f":
            return ROFF_TEXT[code]
        text = UNDERLINE if code == "fI" else PLAIN if font == "I" else ""
        font = code[1]
        return text

    for line in roff.split("\n"):
        if line.startswith(".SH ") or line.startswith(".SS "):
            line = line[4:]
        elif line.startswith(".") or line.startswith("'"):
            continue
        lines.append(ROFF_ESCAPE.sub(escape, line))
    return " ".join(" ".join(lines).split())


def cited_pages(page):
    """The manual pages of other programs that a page names."""
    with open(page, encoding="utf-8") as f:
        return sorted(set(re.findall(r"\*(m24-[\w-]+)\*\(1\)", f.read())))


def check(root, scdoc):
    failures = []
    man = os.path.join(root, "docs", "man")
    total = 0
    for program in PROGRAMS:
        page = os.path.join(man, f"m24-{program}.1.scd")
        own_text = render(page, scdoc)
        cited_text = " ".join(render(os.path.join(man, f"{name}.1.scd"), scdoc)
                              for name in cited_pages(page) if name != f"m24-{program}")
        with open(page, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        known_digest, known = KNOWN_GAPS.get(program, ("", set()))
        tolerated = known if digest == known_digest else set()
        not_printed = NOT_PRINTED.get(program, {})

        messages = program_messages(root, program)
        total += len(messages)
        for message in not_printed:
            if message not in messages:
                failures.append(f"{program}: '{message}' is listed as not printed but is no text of its sources")
        for message, origin in sorted(messages.items()):
            if message in not_printed or message in tolerated:
                continue
            pattern = message_pattern(message)
            if pattern.search(own_text):
                continue
            if origin == "shared" and pattern.search(cited_text):
                continue
            failures.append(f"{program}: m24-{program}.1 lacks \"{message}\"")
        for message in sorted(tolerated):
            print(f"{program}: known gap of this page: \"{message}\"")
    return total, failures


def main():
    root = sys.argv[1]
    scdoc = sys.argv[2] if len(sys.argv) > 2 else "scdoc"
    total, failures = check(root, scdoc)
    for failure in failures:
        print(failure)
    if total < 100:  # the programs print far more: the extraction itself broke
        print(f"only {total} messages found in the sources")
        return 1
    print(f"{total} messages of {len(PROGRAMS)} programs checked against their manual pages, "
          f"{len(failures)} missing")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

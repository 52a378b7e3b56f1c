"""The simulated module from Python: its configuration, its environment and programs run
against it on a pseudo-terminal.

The simulated device library reads its configuration file and the environment
(``M24SIM_CONFIG``, ``M24SIM_STATE_DIR``, ``M24SIM_TRACE``, ``M24SIM_REPORT``,
``M24SIM_TIMELINE``) each time a program (or this process, through the C library) asks it
for a module, so a ``Simulation`` gives every run its own module::

    sim = Simulation("/tmp/work")
    sim.input(0, "counter")
    sim.input(1, "counter", start=20000)
    sim.module(0).stream(read_error_at=3)
    result = sim.run("adc_record", keys=[(0.5, "a"), (2.0, "a"), (2.5, "Esc")])
    result.recordings["adc001.dat"]          # (frames, 2) int16

This module needs neither pytest, nor the C library, nor NumPy (but for the results that
are arrays); ``m24.pytest_plugin`` builds the ``m24sim`` fixture on it.
"""
import contextlib
import math
import os
import signal
import subprocess
import time

from . import _textfiles
from ._paths import find_program

__all__ = ["Simulation", "ModuleConfig", "RunResult", "run_on_pty", "toml_text", "KEYS", "READY",
           "LIBRARY_VERSION"]

# Key names that run() accepts besides single characters.
KEYS = {
    "Esc": "\x1b", "Escape": "\x1b", "Enter": "\r", "Return": "\r", "Space": " ", "Tab": "\t",
    "Backspace": "\x7f", "Up": "\x1b[A", "Down": "\x1b[B", "Right": "\x1b[C", "Left": "\x1b[D",
}

# What each interactive program of the suite prints once it reads keys: the key times of a
# run count from there (a key typed earlier may be discarded by the program).
READY = {
    "adc_record": "[Esc] - exit",
    "repeater": "Press any key to exit...",
    "edge_detect": "Press any key to exit...",
    "m610-wav-player": "Press [Esc] to abort playing.",
    "sine_out": "Press any key to stop.",
    "ttl_speed": "Press any key",
    "M24_Clock": "'ESCAPE'",
}


# The device library version the simulated module reports unless the configuration says
# otherwise: that of the M24_Clock program, which the C library libm24 (and so this package,
# and programs of the users' own) takes as well as 3.3. The suite's M610 programs insist on
# 3.3, the simulated library's own default, which their runs keep.
LIBRARY_VERSION = "3.4"
PROGRAM_LIBRARY_VERSION = {name: None for name in (
    "adc_record", "repeater", "edge_detect", "m610-wav-player", "sine_out", "desc_dump", "dac_level",
    "flash_edit", "ttl_speed")}


def _files():
    from . import files  # NumPy only where arrays are made
    return files


# ---------------------------------------------------------------------------------------
# Configuration


def _toml_string(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\u%04X" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return repr(value)
    if isinstance(value, str):
        return _toml_string(value)
    if isinstance(value, os.PathLike):
        return _toml_string(os.fspath(value))
    if isinstance(value, dict):
        return "{ " + ", ".join("%s = %s" % (k, _toml_value(v)) for k, v in value.items()) + " }"
    if isinstance(value, (list, tuple, bytes, bytearray)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    if hasattr(value, "item"):  # NumPy scalars
        return _toml_value(value.item())
    raise TypeError("no TOML form for %r" % (value,))


def toml_text(config):
    """The TOML text of a configuration given as Python values.

    ``config`` is a dict shaped like the file: top-level keys, ``"fault"`` (a list of
    dicts) and ``"module"`` (a list of dicts, each with optional ``"input"`` and ``"fault"``
    lists of dicts and a ``"stream"`` dict). ``"module": []`` gives a file in which no slot
    answers; no ``"module"`` key at all gives the simulated library's default module.
    """
    lines = []
    for key, value in config.items():
        if key not in ("fault", "module"):
            lines.append("%s = %s" % (key, _toml_value(value)))
    for fault in config.get("fault", ()):
        lines.append("")
        lines.append("[[fault]]")
        lines += ["%s = %s" % (k, _toml_value(v)) for k, v in fault.items()]
    modules = config.get("module")
    if modules is not None and len(modules) == 0:
        lines.append("module = []")
    for module in modules or ():
        lines.append("")
        lines.append("[[module]]")
        for key, value in module.items():
            if key not in ("input", "fault", "stream"):
                lines.append("%s = %s" % (key, _toml_value(value)))
        for table in ("input", "fault"):
            for entry in module.get(table, ()):
                lines.append("[[module.%s]]" % table)
                lines += ["%s = %s" % (k, _toml_value(v)) for k, v in entry.items()]
        if module.get("stream"):
            lines.append("[module.stream]")
            lines += ["%s = %s" % (k, _toml_value(v)) for k, v in module["stream"].items()]
    return "\n".join(lines) + "\n"


class ModuleConfig:
    """One ``[[module]]`` of a configuration; its methods return the module, so calls chain::

        sim.module(0).input(0, "counter").fault("START_ADC", at=1).stream(read_error_at=3)
    """

    def __init__(self, slot, **keys):
        self.keys = {"slot": slot}
        self.keys.update(keys)
        self.inputs = []
        self.faults = []
        self.stream_faults = {}

    @property
    def slot(self):
        return self.keys["slot"]

    def set(self, **keys):
        """Sets module keys (``model``, ``serial``, ``dac``, ``capture_dac``, ...)."""
        self.keys.update(keys)
        return self

    def unset(self, *keys):
        """Removes module keys, back to the simulated library's defaults."""
        for key in keys:
            if key != "slot":
                self.keys.pop(key, None)
        return self

    def input(self, channel, kind, **keys):
        """Sets ADC input ``channel`` (0..31) to ``kind`` (sine, square, dc, counter, noise,
        loopback) with its keys, replacing an earlier setting of that input."""
        self.inputs = [i for i in self.inputs if i["channel"] != channel]
        entry = {"channel": channel, "kind": kind}
        entry.update(keys)
        self.inputs.append(entry)
        return self

    def fault(self, op, **keys):
        """Makes operation ``op`` of this module fail (``at=N``, ``from_=N`` or
        ``always=True``, ``error``, ``text``, ``address``, ``value``)."""
        self.faults.append(_fault(op, keys))
        return self

    def stream(self, **keys):
        """Adds stream faults (``read_error_at=2``, ``unplug_after_ms=1500``, ...)."""
        self.stream_faults.update(keys)
        return self

    def as_dict(self):
        module = dict(self.keys)
        if self.inputs:
            module["input"] = [dict(i) for i in self.inputs]
        if self.faults:
            module["fault"] = [dict(f) for f in self.faults]
        if self.stream_faults:
            module["stream"] = dict(self.stream_faults)
        return module


def _fault(op, keys):
    entry = {"op": op}
    for key, value in keys.items():
        # "from" is a Python keyword: from_=N (or {"from": N} through **).
        entry["from" if key == "from_" else key] = value
    return entry


# ---------------------------------------------------------------------------------------
# Running a program on a pseudo-terminal


class RunResult:
    """What a program run left: its output, exit status and the simulated module's files.

    Attributes
    ----------
    argv : list of str
    returncode : int
        Exit status, or minus the signal number that ended it.
    stdout : str
        What it printed on its terminal (line ends as "\\n").
    stderr : str
    timed_out : bool
        It was still running at the time-out and was killed.
    ready : bool
        The ready text showed (always True when no ready text was waited for).
    terminal_restored : bool
        The terminal settings after the run equal those before it.
    sent : list
        ``(seconds after ready, key or signal)`` of what was sent.
    elapsed : float
    directory : str
        The run's folder: its working directory, configuration, trace, report, timeline.
    """

    def __init__(self, argv, directory, pty_result, stderr_path, trace_path, report_path, timeline_path,
                 config):
        self.argv = argv
        self.directory = directory
        self.cwd = pty_result["cwd"]
        self.returncode = pty_result["returncode"]
        self.stdout = pty_result["stdout"]
        self.timed_out = pty_result["timed_out"]
        self.ready = pty_result["ready"]
        self.terminal_restored = pty_result["terminal_restored"]
        self.sent = pty_result["sent"]
        self.elapsed = pty_result["elapsed"]
        with open(stderr_path, errors="replace") as f:
            self.stderr = f.read()
        self.trace_path = trace_path
        self.report_path = report_path
        self.timeline_path = timeline_path
        self._config = config

    @property
    def trace(self):
        """The call-trace lines of this run."""
        return _textfiles.load_trace(self.trace_path) if os.path.exists(self.trace_path) else []

    @property
    def reports(self):
        """The final-state report, one dict per module (empty when none was written)."""
        return _textfiles.load_report(self.report_path) if os.path.exists(self.report_path) else []

    @property
    def report(self):
        """The final-state report of the (first) module, a dict; empty when none."""
        reports = self.reports
        return reports[0] if reports else {}

    @property
    def timeline(self):
        """The timeline's events (empty when none was written)."""
        return _textfiles.load_timeline(self.timeline_path) if os.path.exists(self.timeline_path) else []

    @property
    def recordings(self):
        """adc_record's data files in the working directory: ``{"adc001.dat": array}``,
        each of shape (frames, 2), dtype int16 (a file that is not whole frames raises
        ValueError)."""
        names = sorted(n for n in os.listdir(self.cwd) if n.startswith("adc") and n.endswith(".dat"))
        return {n: _files().load_recording(os.path.join(self.cwd, n)) for n in names}

    def _module_file(self, key, slot):
        for module in self._config.get("module") or ():
            if module.get("slot") == slot and module.get(key):
                return os.path.join(self.directory, os.fspath(module[key]))
        raise KeyError("module %d has no %s" % (slot, key))

    def dac_capture(self, slot=0):
        """The DAC capture of the module at ``slot`` as ``(rate, data)``, data (frames, 2)."""
        return _files().load_dac_capture(self._module_file("capture_dac", slot))

    def ttl_log(self, slot=0):
        """The TTL log of the module at ``slot`` (a structured array, see load_ttl_log)."""
        return _files().load_ttl_log(self._module_file("ttl_log", slot))

    def __repr__(self):
        return "<RunResult %s returncode=%s%s>" % (
            os.path.basename(self.argv[0]), self.returncode, " timed out" if self.timed_out else "")


def _key_bytes(key):
    if isinstance(key, bytes):
        return key
    return KEYS.get(key, key).encode("utf-8")


def run_on_pty(argv, env, cwd, keys=(), ready=None, timeout=60.0, stderr_path=None, ready_timeout=20.0):
    """Runs ``argv`` with its standard input and output on a fresh pseudo-terminal.

    ``keys`` is a list of ``(seconds, what)``: ``what`` is a key (a character, a name from
    ``KEYS`` such as "Esc", or bytes) typed on the terminal, or a ``signal.Signals`` sent to
    the process (``signal.SIGSTOP`` and ``signal.SIGCONT`` hold and resume it). The seconds
    count from the moment ``ready`` (a text) shows in the output, or from the start when
    ``ready`` is None; a program that does not print it within ``ready_timeout`` gets its
    keys all the same. ``timeout`` counts from then: a program still running after it and
    its last key is killed. Standard error goes to ``stderr_path`` (else it is dropped).

    Returns a dict: returncode, stdout (text), timed_out, ready, terminal_restored (and the
    settings ``before`` and ``after``, as termios.tcgetattr gives them), sent, elapsed, cwd.
    """
    if os.name != "posix":
        raise OSError("programs run on a pseudo-terminal on POSIX systems only")
    import select
    import termios
    events = sorted(((float(t), what) for t, what in keys), key=lambda e: e[0])
    ready_bytes = ready.encode() if isinstance(ready, str) else ready
    master, slave = os.openpty()
    result = {"ready": ready is None, "timed_out": False, "sent": [], "cwd": cwd}
    err = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
    try:
        before = termios.tcgetattr(slave)
        try:
            proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=err, cwd=cwd, env=env,
                                    close_fds=True, start_new_session=True)
        finally:
            if stderr_path:
                err.close()
        os.set_blocking(master, False)
        out = bytearray()
        start = time.monotonic()
        ready_at = start if ready is None else None
        last = events[-1][0] if events else 0.0
        deadline = start + (0 if ready is None else ready_timeout) + last + timeout
        i = 0
        stopped = False
        while proc.poll() is None:
            now = time.monotonic()
            if ready_at is None and (ready_bytes in out or now - start > ready_timeout):
                ready_at = now
                result["ready"] = ready_bytes in out
                deadline = now + last + timeout
            while ready_at is not None and i < len(events) and ready_at + events[i][0] <= now:
                what = events[i][1]
                i += 1
                try:
                    if isinstance(what, signal.Signals):
                        os.kill(proc.pid, what)
                        stopped = what == signal.SIGSTOP or (stopped and what != signal.SIGCONT)
                    else:
                        os.write(master, _key_bytes(what))
                    result["sent"].append((round(now - ready_at, 3), what))
                except OSError:
                    pass
            if now > deadline:
                result["timed_out"] = True
                with contextlib.suppress(OSError):
                    os.killpg(proc.pid, signal.SIGKILL)
                if stopped:
                    with contextlib.suppress(OSError):
                        os.killpg(proc.pid, signal.SIGCONT)
                proc.wait()
                break
            readable, _, _ = select.select([master], [], [], 0.01)
            if readable:
                with contextlib.suppress(OSError):
                    out += os.read(master, 65536)
        proc.wait()
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        result["before"], result["after"] = before, termios.tcgetattr(slave)
        result["terminal_restored"] = result["after"] == before
        result["returncode"] = proc.returncode
        result["stdout"] = out.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
        result["elapsed"] = time.monotonic() - start
    finally:
        os.close(master)
        os.close(slave)
    return result


# ---------------------------------------------------------------------------------------
# A simulated module of its own


class Simulation:
    """A simulated module (or several) living in ``directory``.

    The configuration is built from Python values (``module``, ``input``, ``fault``,
    ``stream``, ``set``) or given whole (``configure``), and written as TOML at each run
    and each in-process open. The module's persisted state (user flash, descriptor) lives
    in ``directory/state`` for all runs of the simulation, as it would on a real module.
    Each run has a folder of its own (``directory/run1``, ...) holding its configuration,
    working directory, call trace, report and timeline.

    Parameters
    ----------
    directory : str or os.PathLike
        A folder of the simulation's own (it is created).
    bin_dir : str, optional
        Where the suite's programs are; default: found as ``m24`` finds its library
        (``M24_BIN_DIR``, the build tree, then the ``PATH``).
    """

    def __init__(self, directory, bin_dir=None):
        self.directory = os.fspath(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.state_dir = os.path.join(self.directory, "state")
        self.inprocess_dir = os.path.join(self.directory, "inprocess")
        self.bin_dir = bin_dir
        self.settings = {}
        self.global_faults = []
        self.modules = []
        self._no_modules = False
        self._config = None
        self._runs = 0

    # --- configuration ---

    def module(self, slot=0, model=None, **keys):
        """The module at ``slot``, added when missing (an M610 unless ``model`` says
        "M840"); keys are set on it either way."""
        for m in self.modules:
            if m.slot == slot:
                break
        else:
            m = ModuleConfig(slot)
            self.modules.append(m)
            self._no_modules = False
        if model is not None:
            keys["model"] = model
        return m.set(**keys)

    def _first(self):
        return self.modules[0] if self.modules else self.module(0)

    def input(self, channel, kind, **keys):
        """Sets an ADC input of the first module (slot 0 unless another was added first)."""
        self._first().input(channel, kind, **keys)
        return self

    def stream(self, **keys):
        """Adds stream faults to the first module."""
        self._first().stream(**keys)
        return self

    def fault(self, op, **keys):
        """Makes ``op`` fail on every module (a top-level ``[[fault]]``; ``CreateQInstance``
        can only fail here). Use ``module(slot).fault`` for one module."""
        self.global_faults.append(_fault(op, keys))
        return self

    def set(self, **keys):
        """Sets top-level keys (``engine_stall_us``, ``trace_io``, ``adc_fifo_samples``, ...)."""
        self.settings.update(keys)
        return self

    def no_modules(self):
        """No slot answers (``module = []``)."""
        self.modules = []
        self._no_modules = True
        return self

    def configure(self, config):
        """Replaces the whole configuration by ``config``: a dict shaped like the file (see
        ``toml_text``) or the TOML text itself."""
        self._config = config
        return self

    @property
    def config(self):
        """The configuration as a dict shaped like the file."""
        return self._config_for(None)

    def _config_for(self, library_version):
        if isinstance(self._config, dict):
            return self._config
        if self._config is not None:
            return {}
        config = dict(self.settings)
        if library_version is not None:
            config.setdefault("library_version", library_version)
        if self.global_faults:
            config["fault"] = [dict(f) for f in self.global_faults]
        if self._no_modules:
            config["module"] = []
        else:
            config["module"] = [m.as_dict() for m in (self.modules or [ModuleConfig(0)])]
        return config

    def config_text(self, library_version=None):
        """The TOML text written for the simulated library; ``library_version``: the
        device library version it reports unless the configuration names one."""
        if isinstance(self._config, str):
            return self._config
        return toml_text(self._config_for(library_version))

    def write_config(self, folder, library_version=None):
        """Writes the configuration into ``folder`` (relative file names in it, such as a
        DAC capture, land there); returns its path."""
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "sim.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.config_text(library_version))
        return path

    def environment(self, folder, base=None, library_version=LIBRARY_VERSION):
        """The environment for a program (or this process) using the module, its files in
        ``folder``: a copy of ``base`` (default ``os.environ``) with the M24SIM_* variables."""
        env = dict(os.environ if base is None else base)
        env.update(self.variables(folder, library_version))
        return env

    def variables(self, folder, library_version=LIBRARY_VERSION):
        """Just the M24SIM_* variables for files in ``folder`` (the configuration is
        written there). ``library_version``: the device library version the module
        reports unless the configuration names one (see ``LIBRARY_VERSION``)."""
        os.makedirs(self.state_dir, exist_ok=True)
        return {
            "M24SIM_CONFIG": self.write_config(folder, library_version),
            "M24SIM_STATE_DIR": self.state_dir,
            "M24SIM_TRACE": os.path.join(folder, "trace.txt"),
            "M24SIM_REPORT": os.path.join(folder, "report.txt"),
            "M24SIM_TIMELINE": os.path.join(folder, "timeline.json"),
        }

    @contextlib.contextmanager
    def use(self):
        """Within the ``with`` block, the C library in this process opens this simulation's
        module (the M24SIM_* variables are set, and put back afterwards)::

            with sim.use(), m24.open() as module:
                data, ledger = module.adc.read(seconds=2)
        """
        variables = self.variables(self.inprocess_dir)
        saved = {name: os.environ.get(name) for name in variables}
        os.environ.update(variables)
        try:
            yield self
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value

    @property
    def trace(self):
        """Call-trace lines of the use in this process so far."""
        path = os.path.join(self.inprocess_dir, "trace.txt")
        return _textfiles.load_trace(path) if os.path.exists(path) else []

    @property
    def report(self):
        """Final-state report of the module used in this process (written when it is
        closed), a dict; empty when none."""
        path = os.path.join(self.inprocess_dir, "report.txt")
        reports = _textfiles.load_report(path) if os.path.exists(path) else []
        return reports[0] if reports else {}

    @property
    def timeline(self):
        """Timeline events of the use in this process so far. The simulated library writes
        them at most 100 ms late while a module is open; after the last one was closed,
        with the next event or at the process's exit."""
        path = os.path.join(self.inprocess_dir, "timeline.json")
        return _textfiles.load_timeline(path) if os.path.exists(path) else []

    # --- runs ---

    def program(self, name):
        """The path of a program: a path as given, else the suite's program of that name."""
        return find_program(name, self.bin_dir)

    def run(self, program, args=(), keys=(), timeout=60.0, ready=None, env=None, cwd=None, ready_timeout=20.0):
        """Runs ``program`` (a name of the suite, e.g. "adc_record", or a path) against this
        simulation on a pseudo-terminal and returns a ``RunResult``.

        ``keys``: ``[(seconds, key), ...]`` typed on its terminal (or signals sent), see
        ``run_on_pty``; the seconds count from its ready text (``ready``; for the suite's
        interactive programs their own, see ``READY``; ``ready=False``: from the start).
        ``timeout``: seconds it has to end after the last key. ``env``: extra variables.
        ``cwd``: its working directory (default: the run's folder).
        """
        path = self.program(program)
        self._runs += 1
        folder = os.path.join(self.directory, "run%d" % self._runs)
        os.makedirs(folder, exist_ok=True)
        name = os.path.basename(path)
        version = PROGRAM_LIBRARY_VERSION.get(name, LIBRARY_VERSION)
        environment = self.environment(folder, library_version=version)
        for name in ("M24SIM_TRACE", "M24SIM_REPORT", "M24SIM_TIMELINE"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(environment[name])
        if env:
            environment.update(env)
        if ready is None:
            ready = READY.get(os.path.basename(path))
        elif ready is False:
            ready = None
        argv = [path] + [os.fspath(a) for a in args]
        stderr_path = os.path.join(folder, "stderr.txt")
        workdir = os.fspath(cwd) if cwd is not None else folder
        result = run_on_pty(argv, environment, workdir, keys=keys, ready=ready, timeout=timeout,
                            stderr_path=stderr_path, ready_timeout=ready_timeout)
        return RunResult(argv, folder, result, stderr_path, environment["M24SIM_TRACE"],
                         environment["M24SIM_REPORT"], environment["M24SIM_TIMELINE"], self._config_for(version))

"""Modules: open, describe, record, play, switch and store."""
import ctypes
import dataclasses
import math
import threading

import numpy as np

from . import errors
from ._library import (ANY_SLOT, ERR_OVERRUN, ERR_STOPPED, ERR_TIMEOUT, ERR_UNDERRUN, MAX_ADC_CHANNELS, OK,
                       AdcConfigStruct, AdcLedgerStruct, DacLedgerStruct, ModuleInfoStruct, check, lib, make_error)

__all__ = ["ModuleInfo", "AdcLedger", "DacLedger", "Module", "Adc", "AdcStream", "Dac", "Ttl", "Flash",
           "open", "list_modules", "version"]

# Seconds a read or write may take beyond the time its frames need at the stream's rate.
DEFAULT_MARGIN = 5.0


@dataclasses.dataclass(frozen=True)
class ModuleInfo:
    """What a module tells about itself."""
    slot: int
    model: int            # 610 or 840
    name: str             # e.g. "M24-610"
    serial: str
    revision: str
    firmware: str         # e.g. "3.10"
    dac_present: bool
    clock_mhz: float
    adc_channels: int
    flash_bytes: int

    @classmethod
    def _from(cls, s):
        text = lambda b: b.decode("latin-1")
        return cls(s.slot, s.model, text(s.name), text(s.serial), text(s.revision), text(s.firmware),
                   bool(s.dac_present), s.clock_mhz, s.adc_channels, s.flash_bytes)


@dataclasses.dataclass(frozen=True)
class AdcLedger:
    """The ledger of a recording, in samples, from its start on. At the end of a stream
    ``acquired == delivered + overruns + discarded``; ``consistent`` tells whether the
    module's own counters agreed with that.

    ``holes_at`` lists the holes seen by the read that returned this ledger: for each,
    the number of frames delivered before it and the samples lost there."""
    acquired: int
    delivered: int
    overruns: int
    discarded: int
    holes: int
    consistent: bool
    holes_at: tuple = ()

    @classmethod
    def _from(cls, s, holes_at=()):
        return cls(s.acquired, s.delivered, s.overruns, s.discarded, s.holes, bool(s.consistent), tuple(holes_at))


@dataclasses.dataclass(frozen=True)
class DacLedger:
    """The ledger of a DAC stream, in frames."""
    written: int
    played: int
    underruns: int

    @classmethod
    def _from(cls, s):
        return cls(s.written, s.played, s.underruns)


def version():
    """The C library's version, ``(major, minor, patch)``."""
    v = [ctypes.c_int(), ctypes.c_int(), ctypes.c_int()]
    lib().m24_version(*(ctypes.byref(x) for x in v))
    return tuple(x.value for x in v)


def list_modules():
    """The modules present, a list of ``ModuleInfo`` (also those open elsewhere)."""
    count = ctypes.c_size_t(0)
    check(lib().m24_list(None, 0, ctypes.byref(count)), "m24_list")
    while True:
        capacity = count.value
        infos = (ModuleInfoStruct * max(capacity, 1))()
        check(lib().m24_list(infos, capacity, ctypes.byref(count)), "m24_list")
        if count.value <= capacity:
            return [ModuleInfo._from(infos[i]) for i in range(count.value)]


def open(slot=None, serial=None):
    """Opens a module: the first that answers, or the one at ``slot``, or the one with
    serial number ``serial``. Use it in a ``with`` statement, or call ``close()``::

        with m24.open() as module:
            data, ledger = module.adc.read(seconds=2)
    """
    handle = ctypes.c_void_p()
    if serial is not None:
        if slot is not None:
            raise ValueError("give slot or serial, not both")
        check(lib().m24_open_serial(ctypes.byref(handle), str(serial).encode()), "m24_open_serial")
    else:
        check(lib().m24_open(ctypes.byref(handle), ANY_SLOT if slot is None else int(slot)), "m24_open")
    return Module(handle.value)


def _int16_frames(array, channels, what):
    """``array`` as a C-contiguous int16 array of shape (frames, channels); integer input
    only, each value within the int16 range."""
    a = np.asarray(array)
    if a.dtype != np.int16:
        if not np.issubdtype(a.dtype, np.integer):
            raise TypeError("%s must hold integer codes (int16), not %s" % (what, a.dtype))
        if a.size and (a.min() < -32768 or a.max() > 32767):
            raise ValueError("%s holds codes outside -32768..32767" % what)
    if a.ndim != 2 or a.shape[1] != channels:
        raise ValueError("%s must have shape (frames, %d), not %s" % (what, channels, a.shape))
    return np.ascontiguousarray(a, dtype=np.int16)


class Module:
    """An open module. Its parts: ``adc``, ``dac``, ``ttl``, ``flash``."""

    def __init__(self, handle):
        self._handle = handle
        self._closed = False
        self.adc = Adc(self)
        self.dac = Dac(self)
        self.ttl = Ttl(self)
        self.flash = Flash(self)

    @property
    def handle(self):
        if self._closed:
            raise ValueError("the module is closed")
        return self._handle

    def _check(self, status, call):
        if status != OK:
            raise make_error(status, call, self._handle)

    @property
    def info(self):
        """``ModuleInfo`` of the module."""
        s = ModuleInfoStruct()
        self._check(lib().m24_get_info(self.handle, ctypes.byref(s)), "m24_get_info")
        return ModuleInfo._from(s)

    def to_volts(self, codes):
        """ADC codes (frames, channels) as volts, with the module's calibration of each
        channel; see ``Adc.to_volts``."""
        return self.adc.to_volts(codes)

    def close(self):
        """Stops whatever streams and releases the module."""
        if not self._closed:
            self._closed = True
            check(lib().m24_close(self._handle), "m24_close")

    @property
    def closed(self):
        return self._closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        # a module nobody closed is released when it is collected
        if not getattr(self, "_closed", True):
            self._closed = True
            try:
                lib().m24_close(self._handle)
            except Exception:
                pass

    def __repr__(self):
        if self._closed:
            return "<m24.Module closed>"
        i = self.info
        return "<m24.Module %s S/N %s slot %d>" % (i.name, i.serial, i.slot)


class Adc:
    """The module's ADC. ``read`` records a stretch; ``stream`` yields blocks as they come.

    Without ``configure`` the ADC records inputs 0 and 1 at 50000 frames per second
    (100 kHz in all)."""

    def __init__(self, module):
        self._module = module
        self.channels = None
        self.frame_rate = None
        self.block_frames = 0
        self._stream_lock = threading.Lock()

    def configure(self, channels=(0, 1), frame_rate=50000.0, block_frames=0):
        """Sets the inputs recorded (in the order of a frame), the frames per second and
        the frames per transfer (0: the library's choice). Returns the rate the module
        really uses (also in ``frame_rate``)."""
        channels = tuple(int(c) for c in np.atleast_1d(channels))
        if not 1 <= len(channels) <= MAX_ADC_CHANNELS:
            raise ValueError("1 to %d channels" % MAX_ADC_CHANNELS)
        config = AdcConfigStruct()
        config.channel_count = len(channels)
        for i, c in enumerate(channels):
            if c < 0:
                raise ValueError("channel %d does not exist" % c)
            config.channels[i] = c
        config.frame_rate = float(frame_rate)
        config.block_frames = int(block_frames)
        actual = ctypes.c_double(0.0)
        m = self._module
        m._check(lib().m24_adc_configure(m.handle, ctypes.byref(config), ctypes.byref(actual)), "m24_adc_configure")
        self.channels, self.frame_rate, self.block_frames = channels, actual.value, int(block_frames)
        return self.frame_rate

    def _configured(self, channels, frame_rate):
        if channels is not None or frame_rate is not None or self.channels is None:
            self.configure(channels if channels is not None else (self.channels or (0, 1)),
                           frame_rate if frame_rate is not None else (self.frame_rate or 50000.0),
                           self.block_frames)

    def start(self):
        m = self._module
        m._check(lib().m24_adc_start(m.handle), "m24_adc_start")

    def stop(self):
        """Stops the converter; returns the stream's final ``AdcLedger``."""
        s = AdcLedgerStruct()
        m = self._module
        m._check(lib().m24_adc_stop(m.handle, ctypes.byref(s)), "m24_adc_stop")
        return AdcLedger._from(s)

    @property
    def ledger(self):
        """The running ``AdcLedger`` of the current or last stream."""
        s = AdcLedgerStruct()
        m = self._module
        m._check(lib().m24_adc_ledger_get(m.handle, ctypes.byref(s)), "m24_adc_ledger_get")
        return AdcLedger._from(s)

    def read_into(self, out, timeout=None):
        """Fills ``out`` (a C-contiguous int16 array of shape (frames, channels)) from the
        running stream. Returns ``(frames_read, status, lost)``: status 0 when it is full,
        else the library's status (timeout, overrun with ``lost`` samples, ...). The low
        level of ``read`` and ``stream``, which most programs use instead."""
        if out.dtype != np.int16 or not out.flags.c_contiguous or out.ndim != 2 or out.shape[1] != len(self.channels):
            raise ValueError("out must be a C-contiguous int16 array of shape (frames, %d)" % len(self.channels))
        got = ctypes.c_size_t(0)
        lost = ctypes.c_int64(0)
        timeout_ms = -1 if timeout is None else max(0, int(math.ceil(timeout * 1000)))
        m = self._module
        status = lib().m24_adc_read(m.handle, out.ctypes.data, out.shape[0], ctypes.byref(got), ctypes.byref(lost),
                                    timeout_ms)
        return got.value, status, lost.value

    def read(self, seconds=None, frames=None, channels=None, frame_rate=None, on_hole="raise",
             timeout=DEFAULT_MARGIN):
        """Records ``seconds`` (or ``frames``) of the inputs: starts the ADC, reads, stops.

        Parameters
        ----------
        seconds, frames : float, int
            How much to record (one of them).
        channels, frame_rate : optional
            Configure the ADC first (see ``configure``).
        on_hole : {"raise", "report"}
            When the module drops samples: raise ``m24.Overrun`` (carrying the frames
            before the hole as ``data``, the hole's size as ``lost`` and the ``ledger``),
            or go on and report every hole in ``ledger.holes_at``.
        timeout : float
            Seconds the module may be late with the frames it owes before ``m24.Timeout``
            is raised (it carries ``data`` and ``ledger`` too).

        Returns
        -------
        data : ndarray
            Shape (frames, channels), dtype int16. With holes reported, ``data`` holds
            the frames delivered: as many as asked, later than they would have been.
        ledger : AdcLedger
        """
        if on_hole not in ("raise", "report"):
            raise ValueError('on_hole must be "raise" or "report"')
        self._configured(channels, frame_rate)
        if (seconds is None) == (frames is None):
            raise ValueError("give seconds or frames")
        n = int(frames) if frames is not None else int(round(seconds * self.frame_rate))
        if n <= 0:
            raise ValueError("nothing to read")
        data = np.empty((n, len(self.channels)), dtype=np.int16)
        holes_at = []
        pos = 0
        # a quarter of a second per call: Ctrl-C is heard while a long recording runs
        chunk = max(1, int(self.frame_rate // 4))
        if not self._stream_lock.acquire(blocking=False):
            raise RuntimeError("the ADC streams already")
        try:
            self.start()
            try:
                while pos < n:
                    part = data[pos:pos + chunk]
                    got, status, lost = self.read_into(part, len(part) / self.frame_rate + timeout)
                    pos += got
                    if status == OK:
                        continue
                    if status == ERR_OVERRUN:
                        holes_at.append((pos, lost))
                        if on_hole == "report":
                            continue
                    error = make_error(status, "m24_adc_read", self._module.handle)
                    error.data, error.lost = data[:pos], lost
                    raise error
            except errors.Error as error:
                error.ledger = dataclasses.replace(self._stop_quietly(), holes_at=tuple(holes_at))
                raise
            except BaseException:
                self._stop_quietly()
                raise
            ledger = self.stop()
        finally:
            self._stream_lock.release()
        return data, dataclasses.replace(ledger, holes_at=tuple(holes_at))

    def _stop_quietly(self):
        s = AdcLedgerStruct()
        lib().m24_adc_stop(self._module.handle, ctypes.byref(s))
        return AdcLedger._from(s)

    def stream(self, block_frames=None, seconds=None, frames=None, channels=None, frame_rate=None,
               on_hole="raise", buffers=4, timeout=DEFAULT_MARGIN):
        """A stream of blocks as they arrive, each an int16 array (block_frames, channels)::

            with module.adc.stream(block_frames=5000, seconds=60) as stream:
                for block in stream:
                    total += block.sum(axis=0)
            print(stream.ledger)

        The blocks are read into ``buffers`` arrays made beforehand, in turn, without a
        copy: a block stays as it is while the next ``buffers - 1`` blocks are taken; copy
        it (``block.copy()``) to keep it longer. The stream runs for ``seconds`` or
        ``frames`` (the last block may be shorter), or until the loop ends or ``stop()``.
        Holes: see ``read``; with ``on_hole="report"`` the block before a hole is short
        and the hole is in ``stream.holes_at``.
        """
        if on_hole not in ("raise", "report"):
            raise ValueError('on_hole must be "raise" or "report"')
        self._configured(channels, frame_rate)
        if seconds is not None and frames is not None:
            raise ValueError("give seconds or frames, not both")
        total = int(frames) if frames is not None else (
            int(round(seconds * self.frame_rate)) if seconds is not None else None)
        if block_frames is None:
            block_frames = max(1, int(self.frame_rate // 10))
        if block_frames < 1 or buffers < 1:
            raise ValueError("block_frames and buffers must be at least 1")
        return AdcStream(self, int(block_frames), total, on_hole, int(buffers), timeout)

    def to_volts(self, codes):
        """Codes of whole frames, as configured, as volts (float64, same shape), with the
        module's calibration of each channel."""
        if self.channels is None:
            self.configure()
        a = np.asarray(codes)
        nch = len(self.channels)
        if a.size % nch:
            raise ValueError("%d codes are not whole frames of %d channels" % (a.size, nch))
        if a.dtype != np.int16:
            a = _int16_frames(a.reshape(-1, nch), nch, "codes").reshape(a.shape)
        a = np.ascontiguousarray(a)
        volts = np.empty(a.shape, dtype=np.float64)
        m = self._module
        if a.size:
            m._check(lib().m24_adc_to_volts(m.handle, a.ctypes.data, a.size, volts.ctypes.data), "m24_adc_to_volts")
        return volts


class AdcStream:
    """A running ADC stream (see ``Adc.stream``); iterate over it for the blocks."""

    def __init__(self, adc, block_frames, total, on_hole, buffers, timeout):
        self._adc = adc
        self.block_frames = block_frames
        self.total = total
        self.on_hole = on_hole
        self.timeout = timeout
        self.holes_at = []
        self.delivered_frames = 0
        self._buffers = [np.empty((block_frames, len(adc.channels)), dtype=np.int16) for _ in range(buffers)]
        self._running = False
        self._final = None

    def __iter__(self):
        adc = self._adc
        if self._running or self._final is not None:
            raise RuntimeError("a stream is iterated once")
        if not adc._stream_lock.acquire(blocking=False):
            raise RuntimeError("the ADC streams already")
        try:
            adc.start()
            self._running = True
            k = 0
            wait = self.block_frames / adc.frame_rate + self.timeout
            while self._running and (self.total is None or self.delivered_frames < self.total):
                buf = self._buffers[k % len(self._buffers)]
                k += 1
                want = self.block_frames if self.total is None else min(self.block_frames,
                                                                        self.total - self.delivered_frames)
                got, status, lost = adc.read_into(buf[:want], wait)
                self.delivered_frames += got
                if status == ERR_OVERRUN:
                    self.holes_at.append((self.delivered_frames, lost))
                # stop() from another thread ends the read at once with what it had moved
                stopped = status != OK and (status == ERR_STOPPED or not self._running)
                if status != OK and not stopped and not (status == ERR_OVERRUN and self.on_hole == "report"):
                    error = make_error(status, "m24_adc_read", adc._module.handle)
                    error.data, error.lost = buf[:got], lost
                    error.ledger = dataclasses.replace(self._finish(), holes_at=tuple(self.holes_at))
                    raise error
                if got:
                    yield buf[:got]
                if stopped:
                    break
        finally:
            self._finish()
            adc._stream_lock.release()

    def _finish(self):
        if self._final is None:
            self._running = False
            self._final = self._adc._stop_quietly()
        return self._final

    def stop(self):
        """Ends the stream (also from another thread: the blocked read returns at once)."""
        self._running = False
        self._adc._stop_quietly()

    @property
    def ledger(self):
        """The stream's ``AdcLedger``: running while it streams, final once it ended."""
        ledger = self._final if self._final is not None else self._adc.ledger
        return dataclasses.replace(ledger, holes_at=tuple(self.holes_at))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._running:
            self.stop()


class Dac:
    """The module's two DAC outputs."""

    def __init__(self, module):
        self._module = module

    def set(self, volts=None, codes=None):
        """Sets both outputs once: ``volts=(v0, v1)`` (calibrated, -5..5 V) or
        ``codes=(c0, c1)``."""
        m = self._module
        if (volts is None) == (codes is None):
            raise ValueError("give volts or codes")
        if volts is not None:
            v0, v1 = (float(v) for v in volts)
            m._check(lib().m24_dac_set_volts(m.handle, v0, v1), "m24_dac_set_volts")
        else:
            c0, c1 = (int(c) for c in codes)
            if not (-32768 <= c0 <= 32767 and -32768 <= c1 <= 32767):
                raise ValueError("codes must lie within -32768..32767")
            m._check(lib().m24_dac_set_codes(m.handle, c0, c1), "m24_dac_set_codes")

    def to_codes(self, volts):
        """The calibrated codes ``(c0, c1)`` for ``volts=(v0, v1)``, as ``set`` uses them."""
        out = (ctypes.c_int16 * 2)()
        m = self._module
        v0, v1 = (float(v) for v in volts)
        m._check(lib().m24_dac_volts_to_codes(m.handle, v0, v1, out), "m24_dac_volts_to_codes")
        return out[0], out[1]

    def play(self, frames, rate, on_underrun="report", timeout=DEFAULT_MARGIN):
        """Plays ``frames`` (int16 codes, shape (frames, 2): channel 0, channel 1) at
        ``rate`` frames per second and waits until the last one was output.

        ``on_underrun``: when the DAC ran out of frames, go on and count it in the ledger
        ("report"), or stop and raise ``m24.Underrun`` ("raise"). Returns the ``DacLedger``.
        """
        if on_underrun not in ("raise", "report"):
            raise ValueError('on_underrun must be "raise" or "report"')
        data = _int16_frames(frames, 2, "frames")
        m = self._module
        actual = ctypes.c_double(0.0)
        m._check(lib().m24_dac_start(m.handle, float(rate), ctypes.byref(actual)), "m24_dac_start")
        rate = actual.value or float(rate)
        chunk = max(1, int(rate // 4))  # a quarter of a second per call: Ctrl-C is heard
        pos = 0
        written = ctypes.c_size_t(0)
        try:
            while pos < len(data):
                part = data[pos:pos + chunk]
                status = lib().m24_dac_write(m.handle, part.ctypes.data, len(part), ctypes.byref(written),
                                             int((len(part) / rate + timeout) * 1000))
                pos += written.value
                if status == OK or (status == ERR_UNDERRUN and on_underrun == "report"):
                    continue
                if status == ERR_TIMEOUT and written.value:
                    continue
                raise make_error(status, "m24_dac_write", m.handle)
            ledger = DacLedgerStruct()
            m._check(lib().m24_dac_stop(m.handle, 1, int((len(data) / rate + timeout) * 1000), ctypes.byref(ledger)),
                     "m24_dac_stop")
        except errors.Error as error:
            ledger = DacLedgerStruct()
            lib().m24_dac_stop(m.handle, 0, 0, ctypes.byref(ledger))
            error.ledger = DacLedger._from(ledger)
            raise
        except BaseException:
            lib().m24_dac_stop(m.handle, 0, 0, None)
            raise
        return DacLedger._from(ledger)

    def stop(self, drain=False, timeout=DEFAULT_MARGIN):
        """Stops a DAC stream (after the queued frames when ``drain``); returns its ledger."""
        ledger = DacLedgerStruct()
        m = self._module
        m._check(lib().m24_dac_stop(m.handle, int(bool(drain)), int(timeout * 1000), ctypes.byref(ledger)),
                 "m24_dac_stop")
        return DacLedger._from(ledger)

    @property
    def ledger(self):
        ledger = DacLedgerStruct()
        m = self._module
        m._check(lib().m24_dac_ledger_get(m.handle, ctypes.byref(ledger)), "m24_dac_ledger_get")
        return DacLedger._from(ledger)


class Ttl:
    """The 16 TTL inputs and 16 TTL outputs."""

    def __init__(self, module):
        self._module = module

    def enable(self, on=True):
        """Drives the outputs (or lets them go)."""
        m = self._module
        m._check(lib().m24_ttl_enable(m.handle, int(bool(on))), "m24_ttl_enable")

    def read(self):
        """The 16 inputs as an int."""
        value = ctypes.c_uint16(0)
        m = self._module
        m._check(lib().m24_ttl_read(m.handle, ctypes.byref(value)), "m24_ttl_read")
        return value.value

    def write(self, word):
        """Sets the 16 outputs."""
        word = int(word)
        if not 0 <= word <= 0xFFFF:
            raise ValueError("a TTL word is 0..0xFFFF")
        m = self._module
        m._check(lib().m24_ttl_write(m.handle, word), "m24_ttl_write")


class Flash:
    """The user flash, read and written whole."""

    def __init__(self, module):
        self._module = module

    @property
    def size(self):
        return self._module.info.flash_bytes

    def read(self):
        """Its bytes."""
        buf = ctypes.create_string_buffer(self.size)
        m = self._module
        m._check(lib().m24_flash_read(m.handle, ctypes.addressof(buf), len(buf)), "m24_flash_read")
        return buf.raw

    def write(self, data):
        """Writes all of it: ``data`` must be ``size`` bytes long."""
        data = bytes(data)
        if len(data) != self.size:
            raise ValueError("the user flash takes %d bytes, not %d" % (self.size, len(data)))
        buf = ctypes.create_string_buffer(data, len(data))
        m = self._module
        m._check(lib().m24_flash_write(m.handle, ctypes.addressof(buf), len(data)), "m24_flash_write")

    def erase(self):
        """Sets every byte to 0xFF."""
        m = self._module
        m._check(lib().m24_flash_erase(m.handle), "m24_flash_erase")

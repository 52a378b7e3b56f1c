"""Readers of the files the programs and the simulated module write.

- ``load_recording``: adc_record's data files (adc001.dat, ...): raw signed 16-bit codes,
  least significant byte first, the two channels interleaved, no header.
- ``load_dac_capture``: the simulated module's WAV capture of the DAC output.
- ``load_ttl_log``: the simulated module's log of TTL output changes.
- ``load_timeline``: the simulated module's timeline (a Trace Event Format JSON array).
- ``load_report``: the simulated module's final-state report.
- ``load_trace``: the simulated module's call trace.
"""
import os
import struct

import numpy as np

from ._textfiles import load_report, load_timeline, load_trace

__all__ = ["load_recording", "load_dac_capture", "load_ttl_log", "load_timeline", "load_report", "load_trace",
           "TTL_LOG_DTYPE"]


def load_recording(path, channels=2, partial="raise"):
    """Reads a raw recording as an array of shape (frames, channels), dtype int16.

    Parameters
    ----------
    path : str or os.PathLike
        The data file, e.g. ``"adc001.dat"``.
    channels : int, optional
        Samples per frame (adc_record records two channels).
    partial : {"raise", "drop"}, optional
        What to do with bytes at the end that do not make a whole frame (a read that
        completed short or with an error can leave them): raise ``ValueError`` (the
        default), or drop them.

    Returns
    -------
    ndarray
        Shape (frames, channels), dtype int16 in the machine's byte order.
    """
    if channels < 1:
        raise ValueError("channels must be at least 1")
    if partial not in ("raise", "drop"):
        raise ValueError('partial must be "raise" or "drop"')
    raw = np.fromfile(path, dtype="<i2") if os.path.getsize(path) % 2 == 0 else None
    if raw is None:
        with open(path, "rb") as f:
            data = f.read()
        if partial == "raise":
            raise ValueError("%s: %d bytes is not a whole number of %d-channel frames"
                             % (os.fspath(path), len(data), channels))
        raw = np.frombuffer(data[: len(data) // 2 * 2], dtype="<i2")
    extra = raw.size % channels
    if extra:
        if partial == "raise":
            raise ValueError("%s: %d bytes is not a whole number of %d-channel frames"
                             % (os.fspath(path), raw.size * 2, channels))
        raw = raw[: raw.size - extra]
    return raw.astype(np.int16, copy=False).reshape(-1, channels)


def load_dac_capture(path):
    """Reads a DAC capture (16-bit stereo WAV) as ``(rate, data)``.

    ``data`` has shape (frames, 2), dtype int16: channel 0 then channel 1, one row per
    output period (an underrun repeats the held value). A capture whose header was not yet
    brought up to date (the writer was killed) is read up to its last whole frame.
    """
    with open(path, "rb") as f:
        blob = f.read()
    if len(blob) < 12 or blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError("%s: not a WAV file" % os.fspath(path))
    pos = 12
    fmt = None
    while pos + 8 <= len(blob):
        cid, size = blob[pos:pos + 4], struct.unpack_from("<I", blob, pos + 4)[0]
        body = pos + 8
        if cid == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", blob, body)
        elif cid == b"data":
            if fmt is None:
                raise ValueError("%s: data before the format chunk" % os.fspath(path))
            tag, nch, rate, _, align, bits = fmt
            if tag != 1 or bits != 16:
                raise ValueError("%s: not 16-bit PCM" % os.fspath(path))
            # The capture ends with its data chunk, and its sizes are brought up to date
            # only now and then: the frames run to the end of the file.
            end = len(blob)
            count = (end - body) // (2 * nch)
            data = np.frombuffer(blob, dtype="<i2", count=count * nch, offset=body)
            return rate, data.astype(np.int16).reshape(-1, nch)
        pos = body + size + (size & 1)
    raise ValueError("%s: no data chunk" % os.fspath(path))


TTL_LOG_DTYPE = np.dtype([("index", np.int64), ("word", np.uint16), ("enabled", np.bool_)])


def load_ttl_log(path):
    """Reads a TTL log as a structured array with fields ``index`` (the ADC sample index
    of the change), ``word`` (the stored output word) and ``enabled`` (outputs on)."""
    rows = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            parts = line.split()
            if len(parts) != 3 or parts[2] not in ("0", "1"):
                raise ValueError("%s:%d: not a TTL log line: %r" % (os.fspath(path), number, line.rstrip("\n")))
            rows.append((int(parts[0]), int(parts[1], 16), parts[2] == "1"))
    return np.array(rows, dtype=TTL_LOG_DTYPE)

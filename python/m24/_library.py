"""The C library libm24 through ctypes: its records and the prototypes of its calls."""
import ctypes
import os
import sys
import threading

from ._paths import library_candidates
from . import errors

__all__ = ["lib", "ModuleInfoStruct", "AdcConfigStruct", "AdcLedgerStruct", "DacLedgerStruct", "check",
           "MAX_ADC_CHANNELS", "WAIT_FOREVER", "ANY_SLOT"]

OK = 0
ERR_TIMEOUT = -8
ERR_OVERRUN = -9
ERR_UNDERRUN = -10
ERR_STOPPED = -14
WAIT_FOREVER = -1
ANY_SLOT = -1
MAX_ADC_CHANNELS = 16


class ModuleInfoStruct(ctypes.Structure):
    _fields_ = [
        ("slot", ctypes.c_int),
        ("model", ctypes.c_int),
        ("name", ctypes.c_char * 32),
        ("serial", ctypes.c_char * 32),
        ("revision", ctypes.c_char),
        ("firmware", ctypes.c_char * 32),
        ("dac_present", ctypes.c_int),
        ("clock_mhz", ctypes.c_double),
        ("adc_channels", ctypes.c_int),
        ("flash_bytes", ctypes.c_size_t),
    ]


class AdcConfigStruct(ctypes.Structure):
    _fields_ = [
        ("channel_count", ctypes.c_uint),
        ("channels", ctypes.c_uint * MAX_ADC_CHANNELS),
        ("frame_rate", ctypes.c_double),
        ("block_frames", ctypes.c_uint),
    ]


class AdcLedgerStruct(ctypes.Structure):
    _fields_ = [
        ("acquired", ctypes.c_int64),
        ("delivered", ctypes.c_int64),
        ("overruns", ctypes.c_int64),
        ("discarded", ctypes.c_int64),
        ("holes", ctypes.c_int64),
        ("consistent", ctypes.c_int),
    ]


class DacLedgerStruct(ctypes.Structure):
    _fields_ = [
        ("written", ctypes.c_int64),
        ("played", ctypes.c_int64),
        ("underruns", ctypes.c_int64),
    ]


_P = ctypes.c_void_p        # m24_module*
_BUF = ctypes.c_void_p      # data buffers: the address of a NumPy array's data
_INT = ctypes.c_int
_SIZE = ctypes.c_size_t
_PSIZE = ctypes.POINTER(ctypes.c_size_t)

_PROTOTYPES = {
    "m24_version": [ctypes.POINTER(_INT)] * 3,
    "m24_status_text": [_INT],
    "m24_list": [ctypes.POINTER(ModuleInfoStruct), _SIZE, _PSIZE],
    "m24_open": [ctypes.POINTER(_P), _INT],
    "m24_open_serial": [ctypes.POINTER(_P), ctypes.c_char_p],
    "m24_close": [_P],
    "m24_get_info": [_P, ctypes.POINTER(ModuleInfoStruct)],
    "m24_last_error": [_P, ctypes.c_char_p, _SIZE, ctypes.POINTER(ctypes.c_ulong)],
    "m24_adc_configure": [_P, ctypes.POINTER(AdcConfigStruct), ctypes.POINTER(ctypes.c_double)],
    "m24_adc_start": [_P],
    "m24_adc_read": [_P, _BUF, _SIZE, _PSIZE, ctypes.POINTER(ctypes.c_int64), _INT],
    "m24_adc_stop": [_P, ctypes.POINTER(AdcLedgerStruct)],
    "m24_adc_ledger_get": [_P, ctypes.POINTER(AdcLedgerStruct)],
    "m24_adc_to_volts": [_P, _BUF, _SIZE, _BUF],
    "m24_dac_set_codes": [_P, ctypes.c_int16, ctypes.c_int16],
    "m24_dac_set_volts": [_P, ctypes.c_double, ctypes.c_double],
    "m24_dac_volts_to_codes": [_P, ctypes.c_double, ctypes.c_double, ctypes.POINTER(ctypes.c_int16)],
    "m24_dac_start": [_P, ctypes.c_double, ctypes.POINTER(ctypes.c_double)],
    "m24_dac_write": [_P, _BUF, _SIZE, _PSIZE, _INT],
    "m24_dac_stop": [_P, _INT, _INT, ctypes.POINTER(DacLedgerStruct)],
    "m24_dac_ledger_get": [_P, ctypes.POINTER(DacLedgerStruct)],
    "m24_ttl_enable": [_P, _INT],
    "m24_ttl_read": [_P, ctypes.POINTER(ctypes.c_uint16)],
    "m24_ttl_write": [_P, ctypes.c_uint16],
    "m24_flash_read": [_P, _BUF, _SIZE],
    "m24_flash_write": [_P, _BUF, _SIZE],
    "m24_flash_erase": [_P],
}

_lock = threading.Lock()
_lib = None


def _load():
    tried = []
    for candidate in library_candidates():
        try:
            if sys.platform == "win32" and os.path.isabs(candidate):
                # The device library (Qusbapi.dll) is looked for beside m24.dll too.
                os.add_dll_directory(os.path.dirname(candidate))
            return ctypes.CDLL(candidate)
        except OSError as e:
            tried.append("%s (%s)" % (candidate, e))
    raise OSError("the M24 library cannot be loaded; set M24_LIBRARY to its path. Tried: " + "; ".join(tried))


def lib():
    """The loaded C library (loaded at the first call)."""
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                loaded = _load()
                for name, argtypes in _PROTOTYPES.items():
                    fn = getattr(loaded, name)
                    fn.argtypes = argtypes
                    fn.restype = ctypes.c_char_p if name == "m24_status_text" else ctypes.c_int
                _lib = loaded
    return _lib


def status_text(status):
    """The library's fixed text for a status."""
    return lib().m24_status_text(status).decode("utf-8", "replace")


def last_error(handle):
    """``(text, system_error)`` of the handle's last failure."""
    text = ctypes.create_string_buffer(512)
    code = ctypes.c_ulong(0)
    if handle is None or lib().m24_last_error(handle, text, len(text), ctypes.byref(code)) != OK:
        return "", 0
    return text.value.decode("utf-8", "replace"), code.value


def make_error(status, call, handle=None):
    """The exception for a failed call (with the device library's text of the failure)."""
    detail, system_error = last_error(handle) if handle is not None else ("", 0)
    return errors.error_class(status)(status, status_text(status), detail, system_error, call)


def check(status, call, handle=None):
    """Raises the exception of ``status`` unless it is success."""
    if status != OK:
        raise make_error(status, call, handle)

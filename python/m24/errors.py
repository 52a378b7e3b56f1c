"""Exceptions of the m24 package: one class per status of the C library."""

__all__ = [
    "Error", "ArgumentError", "LibraryError", "NotFound", "Busy", "StateError", "DeviceError",
    "TransferError", "Timeout", "Overrun", "Underrun", "NoDac", "Unsupported", "NoMemory", "Stopped",
    "error_class",
]


class Error(Exception):
    """A call of the C library failed.

    Attributes
    ----------
    status : int
        The library's status code (negative).
    text : str
        The library's fixed text for the status.
    detail : str
        The device library's own text of the failure (empty when it has none).
    system_error : int
        The system error code behind the failure (0 when none).
    call : str
        The C function that failed, e.g. ``"m24_adc_read"``.
    """

    status = None

    def __init__(self, status, text, detail="", system_error=0, call=""):
        self.status = status
        self.text = text
        self.detail = detail
        self.system_error = system_error
        self.call = call
        message = text
        if call:
            message = "%s: %s" % (call, message)
        if detail:
            message += " (%s" % detail
            message += ", error %d)" % system_error if system_error else ")"
        elif system_error:
            message += " (error %d)" % system_error
        super().__init__(message)


class ArgumentError(Error, ValueError):
    """A null pointer, a size of 0 or too large, a value out of range."""
    status = -1


class LibraryError(Error):
    """The device library is missing or of a version not supported."""
    status = -2


class NotFound(Error, LookupError):
    """No module at that slot or with that serial number."""
    status = -3


class Busy(Error):
    """The module or the stream is in use (by another process or thread)."""
    status = -4


class StateError(Error):
    """The call does not fit the state (a read before start, a start twice)."""
    status = -5


class DeviceError(Error):
    """A module operation failed: see ``detail``."""
    status = -6


class TransferError(Error):
    """A transfer on the data handle failed (the module unplugged, say)."""
    status = -7


class Timeout(Error, TimeoutError):
    """The time-out passed before the call could complete."""
    status = -8


class Overrun(Error):
    """The module dropped samples: the stream has a hole.

    Raised by reads with ``on_hole="raise"``; besides the status it carries what was read
    before the hole (``data``), the hole's size in samples (``lost``) and the ledger
    (``ledger``, once the stream was stopped).
    """
    status = -9
    data = None
    lost = 0
    ledger = None


class Underrun(Error):
    """The DAC ran out of frames."""
    status = -10
    ledger = None


class NoDac(Error):
    """The module has no usable DAC."""
    status = -11


class Unsupported(Error):
    """The model does not have this function."""
    status = -12


class NoMemory(Error, MemoryError):
    """Memory could not be had."""
    status = -13


class Stopped(Error):
    """The stream was stopped (by another thread)."""
    status = -14


_BY_STATUS = {cls.status: cls for cls in (
    ArgumentError, LibraryError, NotFound, Busy, StateError, DeviceError, TransferError, Timeout,
    Overrun, Underrun, NoDac, Unsupported, NoMemory, Stopped)}


def error_class(status):
    """The exception class for a status (``Error`` for a status this package does not know)."""
    return _BY_STATUS.get(status, Error)

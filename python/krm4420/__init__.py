"""Update, verify, read and ask KRM4420 boards from Python.

A thin layer over libkrm4420 (the C library) with ctypes: no compile step.
The library is found through the environment variable KRM4420_LIBRARY (a full
path), else beside this package, else through the system's loader.

    import krm4420
    image = krm4420.Image.load("firmware.hex")
    with krm4420.Board("/dev/ttyUSB0") as board:
        board.update(image, progress=lambda step, done, total: print(step, done, total))

Several boards may run at once, one per thread: the library's calls release
the GIL, and run_boards() runs one function per board on threads of its own.
Ctrl-C cancels every running call between two blocks and raises
KeyboardInterrupt once they have all returned; cancel_all() does the same
cancel from a program's own code.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import operator
import os
import signal
import sys
import threading
import weakref
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Optional, TypeVar, Union

__all__ = [
    "Board",
    "BoardInfo",
    "Error",
    "Image",
    "Port",
    "UpdateResult",
    "VerifyResult",
    "cancel_all",
    "library_version",
    "list_ports",
    "run_boards",
    "__version__",
]

__version__ = "1.0.0"

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[str, int, int], None]
T = TypeVar("T")
R = TypeVar("R")

_CAUSES = {
    0: "none",
    1: "timeout",
    2: "refused",
    3: "line",
    4: "differs",
    5: "device",
    6: "file",
    7: "usage",
    8: "cancelled",
    9: "internal",
}

_VERDICTS = {0: "equal", 1: "differs", 2: "unfinished"}

# What C's types hold, and what the loader makes sense of: a number outside
# these would be cut to another value by ctypes without a word.
_UINT32_MAX = 2**32 - 1
MAX_RETRIES = 100  # as the command line's --retries
MAX_TIMEOUT_SCALE = 1000.0  # the loader's 2 s answer time-out becomes at most half an hour


def _library_names() -> list[str]:
    if sys.platform == "win32":
        return ["krm4420.dll", "libkrm4420.dll"]
    if sys.platform == "darwin":
        return ["libkrm4420.1.dylib", "libkrm4420.dylib"]
    return ["libkrm4420.so.1", "libkrm4420.so"]


def _find_library() -> str:
    given = os.environ.get("KRM4420_LIBRARY")
    if given:
        return given
    here = Path(__file__).resolve().parent  # the package; its parent; the folder above (the Windows zip)
    for name in _library_names():
        for folder in (here, here.parent, here.parent.parent):
            if (folder / name).is_file():
                return str(folder / name)
    found = ctypes.util.find_library("krm4420")
    return found or _library_names()[0]


class _Board(ctypes.Structure):
    pass


class _ImageHandle(ctypes.Structure):
    pass


class _ErrorHandle(ctypes.Structure):
    pass


class _InfoHandle(ctypes.Structure):
    pass


class _PortList(ctypes.Structure):
    pass


_ProgressFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64)


class _BoardOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("unlock_key", ctypes.c_char_p),
        ("unlock_key_file", ctypes.c_char_p),
        ("finish_pattern_file", ctypes.c_char_p),
        ("timeout_scale", ctypes.c_double),
    ]


class _UpdateOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("verify", ctypes.c_int),
        ("retries", ctypes.c_int),
        ("skip_blank", ctypes.c_int),
        ("skip_if_same", ctypes.c_int),
        ("backup_path", ctypes.c_char_p),
        ("progress", _ProgressFn),
        ("user", ctypes.c_void_p),
    ]


class _UpdateResult(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("outcome", ctypes.c_int),
        ("retries_used", ctypes.c_int),
        ("blocks_skipped", ctypes.c_uint32),
        ("finish_status", ctypes.c_int),
        ("seconds", ctypes.c_double),
    ]


class _VerifyResult(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("verdict", ctypes.c_int),
        ("first_difference", ctypes.c_int64),
        ("finish_status", ctypes.c_int),
    ]


class _Progress(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("running", ctypes.c_int),
        ("step", ctypes.c_char * 24),
        ("done", ctypes.c_uint64),
        ("total", ctypes.c_uint64),
        ("percent", ctypes.c_int),
    ]


_ErrorP = ctypes.POINTER(_ErrorHandle)
_BoardP = ctypes.POINTER(_Board)
_ImageP = ctypes.POINTER(_ImageHandle)
_InfoP = ctypes.POINTER(_InfoHandle)
_ListP = ctypes.POINTER(_PortList)

_lib_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _declare(lib: ctypes.CDLL) -> None:
    def fn(name: str, restype, *argtypes) -> None:
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = list(argtypes)

    c_char_p, c_int, c_size_t, c_uint32 = ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t, ctypes.c_uint32
    fn("krm_version", c_char_p)
    fn("krm_error_free", None, _ErrorP)
    fn("krm_error_message", c_char_p, _ErrorP)
    fn("krm_error_step", c_char_p, _ErrorP)
    fn("krm_error_cause", c_int, _ErrorP)
    fn("krm_error_status", c_int, _ErrorP)
    fn("krm_error_os_error", c_char_p, _ErrorP)
    fn("krm_error_address", ctypes.c_int64, _ErrorP)
    fn("krm_error_block", c_uint32, _ErrorP)
    fn("krm_error_export_code", c_int, _ErrorP, ctypes.POINTER(ctypes.c_int32))
    fn("krm_image_load", _ErrorP, c_char_p, ctypes.POINTER(_ImageP))
    fn("krm_image_from_memory", _ErrorP, ctypes.c_char_p, c_size_t, ctypes.POINTER(_ImageP))
    fn("krm_image_free", None, _ImageP)
    fn("krm_image_id", c_char_p, _ImageP)
    fn("krm_image_size", c_uint32, _ImageP)
    fn("krm_image_sha256", c_char_p, _ImageP)
    fn("krm_image_check", _ErrorP, _ImageP, c_char_p)
    fn("krm_board_options_init", None, ctypes.POINTER(_BoardOptions))
    fn("krm_board_open", _ErrorP, c_char_p, ctypes.POINTER(_BoardOptions), ctypes.POINTER(_BoardP))
    fn("krm_board_close", None, _BoardP)
    fn("krm_board_port", c_char_p, _BoardP)
    fn("krm_update_options_init", None, ctypes.POINTER(_UpdateOptions))
    fn("krm_board_update", _ErrorP, _BoardP, _ImageP, ctypes.POINTER(_UpdateOptions), ctypes.POINTER(_UpdateResult))
    fn("krm_board_verify_image", _ErrorP, _BoardP, _ImageP, _ProgressFn, ctypes.c_void_p,
       ctypes.POINTER(_VerifyResult))
    fn(
        "krm_board_read",
        _ErrorP,
        _BoardP,
        c_uint32,
        _ProgressFn,
        ctypes.c_void_p,
        ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8)),
        ctypes.POINTER(c_size_t),
    )
    fn("krm_free", None, ctypes.c_void_p)
    fn("krm_board_info", _ErrorP, _BoardP, ctypes.POINTER(_InfoP))
    fn("krm_info_free", None, _InfoP)
    fn("krm_info_mode", c_int, _InfoP)
    fn("krm_info_field", c_char_p, _InfoP, c_int)
    fn("krm_info_text", c_char_p, _InfoP)
    fn("krm_info_finished", c_int, _InfoP)
    fn("krm_board_reboot", _ErrorP, _BoardP)
    fn("krm_board_cancel", None, _BoardP)
    fn("krm_board_progress", c_int, _BoardP, ctypes.POINTER(_Progress))
    fn("krm_list_ports", _ErrorP, ctypes.POINTER(_ListP))
    fn("krm_port_list_free", None, _ListP)
    fn("krm_port_list_count", c_size_t, _ListP)
    for name in ("krm_port_path", "krm_port_stable_path", "krm_port_usb_serial", "krm_port_manufacturer",
                 "krm_port_product"):
        fn(name, c_char_p, _ListP, c_size_t)
    for name in ("krm_port_usb_vid", "krm_port_usb_pid", "krm_port_latency_timer_ms"):
        fn(name, c_int, _ListP, c_size_t)


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            lib = ctypes.CDLL(_find_library())
            _declare(lib)
            _lib = lib
        return _lib


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", errors="replace") if raw else ""


def _path_bytes(path: PathLike) -> bytes:
    text = os.fsdecode(os.fspath(path))
    if "\0" in text:
        raise ValueError(f"embedded null character in path: {text!r}")  # C would read only up to it
    return text.encode("utf-8")


def _whole(name: str, value, low: int, high: int) -> int:
    """value as an int from low to high: what C is handed, never a number
    ctypes would cut down to fit its type."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be a whole number, not a bool")
    number = operator.index(value)  # TypeError for a float, a string, None
    if not low <= number <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {number}")
    return number


def _timeout_scale(value) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout_scale must be a number, not {type(value).__name__}")
    scale = float(value)
    if not (math.isfinite(scale) and 0 < scale <= MAX_TIMEOUT_SCALE):
        raise ValueError(f"timeout_scale must be above 0 and at most {MAX_TIMEOUT_SCALE:g}, not {value!r}")
    return scale


class Error(Exception):
    """A failure of the library: which step, why, and what the board said.

    step: the step's name ("connect", "enter_and_erase", "program", "verify", ...);
    cause: "timeout", "refused", "line", "differs", "device", "file", "usage",
    "cancelled" or "internal"; status: the board's status byte of a refusal
    (None when none); os_error: the system's words for a port or file failure
    (None when none); address: the device address concerned (None when none).
    """

    def __init__(
        self,
        message: str,
        step: str = "",
        cause: str = "internal",
        status: Optional[int] = None,
        os_error: Optional[str] = None,
        address: Optional[int] = None,
        block: Optional[int] = None,
        export_code: Optional[int] = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.step = step
        self.cause = cause
        self.status = status
        self.os_error = os_error
        self.address = address
        self.block = block
        self.export_code = export_code

    def __repr__(self) -> str:
        return f"krm4420.Error({self.message!r}, step={self.step!r}, cause={self.cause!r})"


def _raise_if(error) -> None:
    """Turns a krm_error* into krm4420.Error, freeing it."""
    if not error:
        return
    lib = _library()
    try:
        status = lib.krm_error_status(error)
        address = lib.krm_error_address(error)
        block = lib.krm_error_block(error)
        code = ctypes.c_int32()
        has_code = lib.krm_error_export_code(error, ctypes.byref(code))
        raised = Error(
            _text(lib.krm_error_message(error)),
            step=_text(lib.krm_error_step(error)),
            cause=_CAUSES.get(lib.krm_error_cause(error), "internal"),
            status=None if status < 0 else status,
            os_error=_text(lib.krm_error_os_error(error)) or None,
            address=None if address < 0 else address,
            block=block or None,
            export_code=code.value if has_code else None,
        )
    finally:
        lib.krm_error_free(error)
    raise raised


def library_version() -> str:
    """The version of the C library in use."""
    return _text(_library().krm_version())


class Image:
    """A firmware image: raw, Intel HEX or S-record, told apart by content."""

    def __init__(self, handle) -> None:
        self._handle = handle

    @classmethod
    def load(cls, path: PathLike) -> "Image":
        handle = _ImageP()
        _raise_if(_library().krm_image_load(_path_bytes(path), ctypes.byref(handle)))
        return cls(handle)

    @classmethod
    def from_bytes(cls, data: Union[bytes, bytearray, memoryview]) -> "Image":
        """A file's bytes (raw, Intel HEX or S-record) in memory."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            # bytes(5) would make five zero bytes of a number given by mistake
            raise TypeError(f"data must be bytes, not {type(data).__name__}")
        raw = bytes(data)
        handle = _ImageP()
        _raise_if(_library().krm_image_from_memory(raw, len(raw), ctypes.byref(handle)))
        return cls(handle)

    @property
    def id(self) -> str:
        return _text(_library().krm_image_id(self._handle))

    @property
    def size(self) -> int:
        return int(_library().krm_image_size(self._handle))

    @property
    def sha256(self) -> str:
        return _text(_library().krm_image_sha256(self._handle))

    def check(self, expected_sha256: Optional[str] = None) -> None:
        """Raises Error unless the image may be flashed (and has that hash)."""
        if expected_sha256 is not None and "\0" in expected_sha256:
            raise ValueError("embedded null character in expected_sha256")
        expected = expected_sha256.encode("ascii", errors="replace") if expected_sha256 else None
        _raise_if(_library().krm_image_check(self._handle, expected))

    def close(self) -> None:
        if self._handle:
            _library().krm_image_free(self._handle)
            self._handle = _ImageP()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"krm4420.Image(id={self.id!r}, size={self.size})"


@dataclass(frozen=True)
class Port:
    path: str
    stable_path: str
    usb_vid: Optional[int]
    usb_pid: Optional[int]
    serial: str
    manufacturer: str
    product: str
    latency_timer_ms: Optional[int]


def list_ports() -> list[Port]:
    """This machine's serial ports, with their USB identity; none is opened."""
    lib = _library()
    handle = _ListP()
    _raise_if(lib.krm_list_ports(ctypes.byref(handle)))
    try:
        ports = []
        for i in range(lib.krm_port_list_count(handle)):
            vid, pid = lib.krm_port_usb_vid(handle, i), lib.krm_port_usb_pid(handle, i)
            latency = lib.krm_port_latency_timer_ms(handle, i)
            ports.append(
                Port(
                    path=_text(lib.krm_port_path(handle, i)),
                    stable_path=_text(lib.krm_port_stable_path(handle, i)),
                    usb_vid=None if vid < 0 else vid,
                    usb_pid=None if pid < 0 else pid,
                    serial=_text(lib.krm_port_usb_serial(handle, i)),
                    manufacturer=_text(lib.krm_port_manufacturer(handle, i)),
                    product=_text(lib.krm_port_product(handle, i)),
                    latency_timer_ms=None if latency < 0 else latency,
                )
            )
        return ports
    finally:
        lib.krm_port_list_free(handle)


@dataclass(frozen=True)
class BoardInfo:
    mode: int
    info_record: list[str]
    info_text: str
    finished: Optional[bool]

    @property
    def serial(self) -> str:
        return self.info_record[4] if len(self.info_record) > 4 else ""


@dataclass(frozen=True)
class UpdateResult:
    up_to_date: bool  # skip_if_same left the board alone
    retries_used: int
    blocks_skipped: int
    finish_status: Optional[int]
    seconds: float


@dataclass(frozen=True)
class VerifyResult:
    """What verify found: the same verdict as the command line's verify.

    verdict: "equal" (the board holds the image and reports its update
    finished), "differs" (first_difference is the device address of the first
    differing byte) or "unfinished" (it holds the image, but its update was
    never finished, so it will not start it). finish_status: what the board
    reported, None when it did not answer. True only when "equal".
    """

    verdict: str
    first_difference: Optional[int]
    finish_status: Optional[int]

    def __bool__(self) -> bool:
        return self.verdict == "equal"


def _progress_callback(progress: Optional[Progress], failures: list[BaseException], cancel: Callable[[], None]):
    """The C callback over progress. An exception in progress cancels the
    call; it is raised again once the call returns."""
    if progress is None:
        return _ProgressFn()

    def call(_user, step, done, total) -> None:
        if failures:
            return
        try:
            progress(_text(step), int(done), int(total))
        except BaseException as e:
            failures.append(e)
            cancel()

    return _ProgressFn(call)


# ----------------------------------------------------------------- stopping
#
# Every call into C on a board is registered on the board (Board._call) from
# just before it starts until it has returned. That is what lets Ctrl-C,
# cancel_all(), a run's stop and close() reach the calls running on other
# threads and wait for them, and what keeps a board's handle open for as long
# as a call uses it.


class _Call:
    """One call into C on a board: its handle (the board's, taken when the
    call began), the thread it runs on (None: a helper thread the main thread
    waits for) and the run whose worker made it."""

    __slots__ = ("handle", "thread", "run")

    def __init__(self, handle, thread: Optional[int], run: Optional["_Run"]) -> None:
        self.handle = handle
        self.thread = thread
        self.run = run


class _Run:
    """One run_boards(): once stopped, its workers' calls are cancelled and
    every call they start after that is refused as cancelled."""

    def __init__(self, parent: Optional["_Run"]) -> None:
        self.parent = parent
        self._stopped = threading.Event()

    @property
    def stopped(self) -> bool:
        return self._stopped.is_set() or (self.parent is not None and self.parent.stopped)

    def contains(self, run: Optional["_Run"]) -> bool:
        while run is not None:
            if run is self:
                return True
            run = run.parent
        return False

    def stop(self) -> None:
        self._stopped.set()
        for board in _open_boards_now():
            board._cancel_call_if(lambda call: self.contains(call.run))


_boards_lock = threading.Lock()
_open_boards: "weakref.WeakSet[Board]" = weakref.WeakSet()
_worker = threading.local()  # .run: the run_boards() whose worker this thread is

# Ctrl-C's state. _stopping > 0 while a Ctrl-C waits for the running calls
# to return: a call that starts then is refused as cancelled, so the wait
# ends. _interrupt_pending: Ctrl-C came while the main thread was inside a
# call of its own (in its progress callback); that call raises
# KeyboardInterrupt once it has returned.
_state_lock = threading.Lock()
_stopping = 0
_interrupt_pending = False


def _open_boards_now() -> list["Board"]:
    with _boards_lock:
        return list(_open_boards)


def _current_run() -> Optional[_Run]:
    return getattr(_worker, "run", None)


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


def cancel_all() -> None:
    """Cancels the call running on every open board, from any thread, and
    returns at once: each call stops between two blocks and raises Error with
    cause "cancelled" on its own thread. A board with no call running is left
    alone."""
    for board in _open_boards_now():
        board._cancel_call_if(lambda call: True)


def _running_calls() -> list[tuple["Board", _Call]]:
    found = []
    for board in _open_boards_now():
        call = board._call
        if call is not None:
            found.append((board, call))
    return found


def _blocks_main(call: _Call) -> bool:
    return call.thread == threading.main_thread().ident


def _stop_all_and_wait() -> None:
    """Cancels every running call but the main thread's own and waits until
    they have all returned; calls that start meanwhile are refused."""
    global _stopping
    with _state_lock:
        _stopping += 1
    try:
        while True:
            others = [(board, call) for board, call in _running_calls() if not _blocks_main(call)]
            if not others:
                return
            for board, call in others:
                board._cancel_call_if(lambda running: running is call)
            for board, call in others:
                board._wait_until_over(call, timeout=0.1)
    finally:
        with _state_lock:
            _stopping -= 1


def _on_sigint(_signum, _frame) -> None:
    """Ctrl-C: with no board call running, KeyboardInterrupt as Python's own
    handler raises it. Otherwise every running call is cancelled first and
    KeyboardInterrupt comes once they have returned, so that no board is
    left in the middle of a block and no worker thread goes on after the
    program stopped waiting for it. A KeyboardInterrupt raised inside a ctypes
    callback would be lost: when the main thread is itself in a call, the
    call raises it once it has returned."""
    global _interrupt_pending
    running = _running_calls()
    if not running:
        raise KeyboardInterrupt
    if any(_blocks_main(call) for _, call in running):
        with _state_lock:
            _interrupt_pending = True
        cancel_all()
        return
    _stop_all_and_wait()
    raise KeyboardInterrupt


def _take_interrupt() -> bool:
    global _interrupt_pending
    with _state_lock:
        pending, _interrupt_pending = _interrupt_pending, False
    return pending


def _install_sigint_handler() -> None:
    """Puts _on_sigint in place of Python's default SIGINT handler; a
    program's own handler, or SIGINT ignored, is left alone. Only the main
    thread may change it."""
    if not _on_main_thread():
        return
    try:
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, _on_sigint)
    except (ValueError, OSError):  # an interpreter that may not set handlers
        pass


# Threads are waited for through an Event each sets when its work is done,
# never through Thread.join alone: Python 3.11's join, interrupted by
# KeyboardInterrupt, can mark a thread that still runs as ended (it releases
# the thread's own lock), and is_alive() then says False.


def _wait(done: threading.Event) -> None:
    while not done.wait(0.1):  # a timeout: on Windows an endless wait never hears Ctrl-C
        pass


def _wait_to_the_end(dones: Iterable[threading.Event], stop: Callable[[], None]) -> None:
    """Waits until every done is set. A further Ctrl-C meanwhile stops again
    instead of abandoning a thread that is still inside a board call."""
    for done in dones:
        while True:
            try:
                _wait(done)
                break
            except KeyboardInterrupt:
                stop()


def _join_finished(threads: Iterable[threading.Thread]) -> None:
    """Joins threads whose work is done: they only have to exit. A Ctrl-C
    meanwhile is raised once they have."""
    interrupted: Optional[KeyboardInterrupt] = None
    for thread in threads:
        while True:
            try:
                thread.join()
                break
            except KeyboardInterrupt as e:
                interrupted = e
    if interrupted is not None:
        raise interrupted


def run_boards(work: Callable[[T], R], items: Iterable[T]) -> list[R]:
    """Calls work(item) for every item at once, a thread each, and returns
    their results in the order of items.

    work typically opens a Board and updates it. When work raises on any
    thread, or the calling thread is interrupted (Ctrl-C), the run stops:
    every board call of its threads is cancelled between two blocks, every
    call they start after that raises Error with cause "cancelled" at once,
    and run_boards waits for every thread to end before it raises that
    exception again (the first one; KeyboardInterrupt for Ctrl-C). No thread
    is left running, and none prints a traceback.
    """
    _install_sigint_handler()
    todo = list(items)
    run = _Run(_current_run())
    results: list = [None] * len(todo)
    failures: list[BaseException] = []
    failures_lock = threading.Lock()

    def worker(index: int, item, done: threading.Event) -> None:
        _worker.run = run
        try:
            results[index] = work(item)
        except BaseException as e:  # raised again on the calling thread
            with failures_lock:
                failures.append(e)
            run.stop()
        finally:
            done.set()

    dones = [threading.Event() for _ in todo]
    threads = [
        threading.Thread(target=worker, args=(i, item, dones[i]), name=f"krm4420-board-{i}")
        for i, item in enumerate(todo)
    ]
    started: list[threading.Thread] = []
    try:
        for thread in threads:
            thread.start()
            started.append(thread)
        for done in dones:
            _wait(done)
    except BaseException:
        run.stop()
        _wait_to_the_end(dones[: len(started)], run.stop)
        _join_finished(started)
        raise
    _join_finished(threads)
    if failures:
        raise failures[0]
    return results


class Board:
    """One board on one serial port: a device path, a COM name or "usb:VID:PID[:SERIAL]".

    unlock_key: the board's unlock key as 12 hex digits; unlock_key_file: a
    file holding it (refused when others may write it); neither: the
    environment's KRM4420_UNLOCK_KEY_FILE or KRM4420_UNLOCK_KEY, else the
    key the library was built with. timeout_scale multiplies every time-out
    (tests of logic use less than 1): a number above 0 and at most 1000.

    One call runs on a board at a time (a second one at once is refused);
    cancel(), progress() and close() may come from any thread.
    """

    def __init__(
        self,
        port: str,
        unlock_key: Optional[str] = None,
        unlock_key_file: Optional[PathLike] = None,
        finish_pattern_file: Optional[PathLike] = None,
        timeout_scale: float = 1.0,
    ) -> None:
        self._lock = threading.Condition()
        self._handle = _BoardP()
        self._call: Optional[_Call] = None
        self._closing = False
        self._close_when_over = False
        self.first_difference: Optional[int] = None
        if not isinstance(port, str):
            raise TypeError(f"port must be a string, not {type(port).__name__}")
        if not port.strip():
            raise Error("The port name is empty.", step="connect", cause="usage")
        if "\0" in port:
            raise Error("The port name holds a null character.", step="connect", cause="usage")
        if unlock_key is not None and "\0" in unlock_key:
            raise Error("The unlock key is not 12 hex digits.", step="connect", cause="usage")
        lib = _library()
        options = _BoardOptions()
        lib.krm_board_options_init(ctypes.byref(options))
        options.unlock_key = unlock_key.encode("ascii", errors="replace") if unlock_key is not None else None
        options.unlock_key_file = _path_bytes(unlock_key_file) if unlock_key_file is not None else None
        options.finish_pattern_file = _path_bytes(finish_pattern_file) if finish_pattern_file is not None else None
        options.timeout_scale = _timeout_scale(timeout_scale)
        _install_sigint_handler()
        run = _current_run()
        if (run is not None and run.stopped) or _stopping:
            raise Error("Not connected: the boards are being stopped.", step="connect", cause="cancelled")
        handle = _BoardP()
        _raise_if(lib.krm_board_open(port.encode("utf-8"), ctypes.byref(options), ctypes.byref(handle)))
        self._handle = handle
        self.port = _text(lib.krm_board_port(handle))
        with _boards_lock:
            _open_boards.add(self)

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        """Closes the port. A call running on the board on another thread is
        cancelled first, and the port closed once it has returned; from the
        board's own progress callback, the port is closed once that call
        returns."""
        lock = getattr(self, "_lock", None)
        if lock is None:  # __init__ refused its arguments
            return
        interrupted: Optional[BaseException] = None
        with lock:
            if not self._handle or self._closing:
                return
            self._closing = True
            call = self._call
            if call is not None:
                _library().krm_board_cancel(call.handle)
                if call.thread == threading.get_ident():
                    self._close_when_over = True
                    return
                while self._call is not None:
                    try:
                        lock.wait(0.1)
                    except KeyboardInterrupt as e:  # the port is closed all the same, then it goes on
                        interrupted = e
            self._close_handle()
        if interrupted is not None:
            raise interrupted

    def _close_handle(self) -> None:
        # Under self._lock: cancel() and progress() take it too, so none of
        # them hands C a handle that is being closed.
        handle, self._handle = self._handle, _BoardP()
        _library().krm_board_close(handle)
        with _boards_lock:
            _open_boards.discard(self)

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # ------------------------------------------------------------ calls

    def _begin(self, step: str, thread: Optional[int]) -> _Call:
        """Registers the call that is about to start, with its own copy of
        the handle; refuses it on a closed board, beside another call, or
        while the boards are being stopped."""
        run = _current_run()
        with self._lock:
            if not self._handle or self._closing:
                raise Error("The board is closed.", step=step, cause="usage")
            if (run is not None and run.stopped) or _stopping:
                raise Error("Not started: the boards are being stopped.", step=step, cause="cancelled")
            if self._call is not None:
                raise Error("Another call is running on this board: one call at a time.", step=step, cause="usage")
            self._call = _Call(self._handle, thread, run)
            return self._call

    def _end(self, call: _Call) -> None:
        with self._lock:
            if self._call is call:
                self._call = None
            self._lock.notify_all()
            if self._close_when_over and self._handle:
                self._close_when_over = False
                self._close_handle()

    def _cancel_call_if(self, which: Callable[[_Call], bool]) -> None:
        with self._lock:
            call = self._call
            if call is not None and which(call):
                _library().krm_board_cancel(call.handle)

    def _wait_until_over(self, call: _Call, timeout: float) -> None:
        with self._lock:
            self._lock.wait_for(lambda: self._call is not call, timeout=timeout)

    def _invoke(self, step: str, c_call: Callable[[object], object], callback: bool):
        """Runs c_call(handle), which returns a krm_error*, as this board's one call.

        On the main thread a call without a callback runs on a helper thread
        while the main thread waits, so that Ctrl-C is heard during it; a call
        with a callback runs here (the callback must run on the caller's
        thread), and Ctrl-C is heard in the callback. Either way Ctrl-C
        cancels the call and KeyboardInterrupt is raised once it has returned.
        """
        if not _on_main_thread():
            call = self._begin(step, threading.get_ident())
            try:
                return c_call(call.handle)
            finally:
                self._end(call)
        _install_sigint_handler()
        if not callback:
            return self._invoke_on_helper(step, c_call)
        call = self._begin(step, threading.get_ident())
        try:
            error = c_call(call.handle)
        finally:
            self._end(call)
        if _take_interrupt():
            _library().krm_error_free(error)
            _stop_all_and_wait()
            raise KeyboardInterrupt
        return error

    def _invoke_on_helper(self, step: str, c_call: Callable[[object], object]):
        call = self._begin(step, None)
        outcome: dict[str, object] = {}
        done = threading.Event()

        def work() -> None:
            try:
                outcome["error"] = c_call(call.handle)
            except BaseException as e:
                outcome["raised"] = e
            finally:
                self._end(call)
                done.set()

        helper = threading.Thread(target=work, name="krm4420-call", daemon=True)
        try:
            helper.start()
        except BaseException:
            self._end(call)
            raise
        try:
            _wait(done)
        except BaseException:
            # KeyboardInterrupt from a program's own SIGINT handler (this
            # package's waits for the calls before it raises): the same wait.
            def stop() -> None:
                self._cancel_call_if(lambda running: running is call)

            stop()
            _wait_to_the_end([done], stop)
            _library().krm_error_free(outcome.get("error"))
            raise
        if "raised" in outcome:
            raise outcome["raised"]  # type: ignore[misc]
        return outcome.get("error")

    # ------------------------------------------------------------ operations

    def update(
        self,
        image: Image,
        verify: bool = True,
        retries: int = 0,
        skip_blank: bool = False,
        skip_if_same: bool = False,
        backup: Optional[PathLike] = None,
        progress: Optional[Progress] = None,
    ) -> UpdateResult:
        """Erases, programs, verifies (unless verify=False), finishes and restarts the board.

        retries: further attempts at a failed step, 0 to 100. progress(step,
        done, total) is called on this thread as the update moves on.
        """
        lib = _library()
        image_handle = _image_handle(image)
        options = _UpdateOptions()
        lib.krm_update_options_init(ctypes.byref(options))
        options.verify = int(bool(verify))
        options.retries = _whole("retries", retries, 0, MAX_RETRIES)
        options.skip_blank = int(bool(skip_blank))
        options.skip_if_same = int(bool(skip_if_same))
        options.backup_path = _path_bytes(backup) if backup is not None else None
        failures: list[BaseException] = []
        options.progress = _progress_callback(progress, failures, self.cancel)
        result = _UpdateResult()
        result.size = ctypes.sizeof(_UpdateResult)
        error = self._invoke(
            "enter_and_erase",
            lambda handle: lib.krm_board_update(handle, image_handle, ctypes.byref(options), ctypes.byref(result)),
            progress is not None,
        )
        _raise_callback_failure(error, failures)
        _raise_if(error)
        return UpdateResult(
            up_to_date=result.outcome == 1,
            retries_used=result.retries_used,
            blocks_skipped=result.blocks_skipped,
            finish_status=None if result.finish_status < 0 else result.finish_status,
            seconds=result.seconds,
        )

    def verify(self, image: Image, progress: Optional[Progress] = None) -> VerifyResult:
        """Reads the board, compares it with the image and asks its finish
        status: the command line's verify. The result is true only when the
        board holds the image and reports its update finished. Raises Error
        when the board cannot be read. The board is left in update mode.
        board.first_difference keeps the result's first_difference."""
        lib = _library()
        image_handle = _image_handle(image)
        failures: list[BaseException] = []
        callback = _progress_callback(progress, failures, self.cancel)
        result = _VerifyResult()
        result.size = ctypes.sizeof(_VerifyResult)
        error = self._invoke(
            "compare",
            lambda handle: lib.krm_board_verify_image(handle, image_handle, callback, None, ctypes.byref(result)),
            progress is not None,
        )
        _raise_callback_failure(error, failures)
        _raise_if(error)
        if result.verdict not in _VERDICTS:
            raise Error(f"The library gave verdict {result.verdict}, which this package does not know.",
                        step="compare", cause="internal")
        found = VerifyResult(
            verdict=_VERDICTS[result.verdict],
            first_difference=None if result.first_difference < 0 else int(result.first_difference),
            finish_status=None if result.finish_status < 0 else result.finish_status,
        )
        self.first_difference = found.first_difference
        return found

    def read(self, length: int, progress: Optional[Progress] = None) -> bytes:
        """The ID block and `length` bytes (0 to 2**32 - 1) of application
        area, laid out from 0x08000000."""
        lib = _library()
        length = _whole("length", length, 0, _UINT32_MAX)
        data = ctypes.POINTER(ctypes.c_uint8)()
        size = ctypes.c_size_t()
        failures: list[BaseException] = []
        callback = _progress_callback(progress, failures, self.cancel)
        try:
            error = self._invoke(
                "read",
                lambda handle: lib.krm_board_read(handle, length, callback, None, ctypes.byref(data),
                                                  ctypes.byref(size)),
                progress is not None,
            )
            _raise_callback_failure(error, failures)
            _raise_if(error)
            return ctypes.string_at(data, size.value)
        finally:
            if data:
                lib.krm_free(data)

    def info(self) -> BoardInfo:
        """What the board says it is; changes nothing."""
        lib = _library()
        info = _InfoP()
        try:
            _raise_if(self._invoke("info", lambda handle: lib.krm_board_info(handle, ctypes.byref(info)), False))
            finished = lib.krm_info_finished(info)
            return BoardInfo(
                mode=lib.krm_info_mode(info),
                info_record=[_text(lib.krm_info_field(info, i)) for i in range(5)],
                info_text=_text(lib.krm_info_text(info)),
                finished=None if finished < 0 else bool(finished),
            )
        finally:
            if info:
                lib.krm_info_free(info)

    def reboot(self) -> None:
        lib = _library()
        _raise_if(self._invoke("reboot", lambda handle: lib.krm_board_reboot(handle), False))

    def cancel(self) -> None:
        """Stops the call running on this board between two blocks; from any
        thread. Nothing happens when no call runs."""
        self._cancel_call_if(lambda call: True)

    def progress(self) -> tuple[str, int, int]:
        """(step, done, total) of the running call, for programs that poll; ("", 0, 0) when idle."""
        now = _Progress()
        now.size = ctypes.sizeof(_Progress)
        with self._lock:
            if not self._handle or not _library().krm_board_progress(self._handle, ctypes.byref(now)):
                return ("", 0, 0)
        if not now.running:
            return ("", 0, 0)
        return (_text(now.step), int(now.done), int(now.total))


def _image_handle(image: Image):
    if not isinstance(image, Image):
        raise TypeError(f"image must be a krm4420.Image, not {type(image).__name__}")
    return image._handle


def _raise_callback_failure(error, failures: list[BaseException]) -> None:
    """An exception the progress callback raised (it cancelled the call)
    wins over the call's error, which is freed."""
    if failures:
        _library().krm_error_free(error)
        raise failures[0]


_install_sigint_handler()

"""The krm4420 Python package against simulated boards on ptys.

Run by ctest with KRM4420_LIBRARY (the C library), KRM4420_DEVSIM (the
simulated device program) and PYTHONPATH (the package's folder) set;
KRM4420_UPDATE names the command-line updater (else it is looked for beside
the simulated device's build folder, then on PATH).
"""

from __future__ import annotations

import ctypes
import gc
import hashlib
import math
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable

import pytest

import krm4420

DEVSIM = os.environ.get("KRM4420_DEVSIM", "krm4420-devsim")
SCALE = 0.1  # a tenth of the loader's time-outs: these tests are about logic
# A board paced at 115200 baud takes 90 ms to take in a block: a tenth of the
# loader's 2 s answer time-out leaves too little room on a busy machine.
PACED = ("--baud", "115200")
PACED_SCALE = 1.0
APP = 0x10000


def make_image(size: int, ident: bytes = b"KR442T01", seed: int = 7) -> bytes:
    rng = random.Random(seed)
    data = bytearray(rng.randrange(0, 255) for _ in range(size))  # never 0xFF
    data[0xFFE0 : 0xFFE0 + len(ident)] = ident
    return bytes(data)


class SimulatedBoard:
    """krm4420-devsim on a pty of its own, stopped with SIGTERM."""

    def __init__(self, *args: str) -> None:
        self.process = subprocess.Popen(
            [DEVSIM, "--mode", "1", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().strip()
        assert self.path, self.process.stderr.read() if self.process.stderr else "no pty path"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)


@pytest.fixture
def boards():
    made: list[SimulatedBoard] = []

    def start(*args: str) -> SimulatedBoard:
        made.append(SimulatedBoard(*args))
        return made[-1]

    yield start
    for board in made:
        board.stop()


FIRMWARE = make_image(APP + 8 * 1024)
EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"


def wait_until(condition: Callable[[], bool], what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up after {timeout} s waiting for {what}")
        time.sleep(0.01)


def sigint_as_at_a_terminal() -> None:
    """For a child: Ctrl-C as an interactive program gets it. A
    non-interactive shell starts its background jobs (a CI run, say) with
    SIGINT ignored, and Python then installs no handler of its own."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class ChildLines:
    """A child's standard output line by line, read on a thread of its own
    so that a wait for a line has a deadline."""

    def __init__(self, child: subprocess.Popen) -> None:
        assert child.stdout is not None
        self.lines: list[str] = []
        self._queue: queue.Queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, args=(child.stdout,), daemon=True)
        self._reader.start()

    def _read(self, stream) -> None:
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def next(self, timeout: float = 60) -> str:
        line = self._queue.get(timeout=timeout)
        if line is None:
            pytest.fail(f"the output ended; it was: {self.lines}")
        self.lines.append(line)
        return line

    def rest(self, timeout: float = 60) -> list[str]:
        """The lines up to the end of the output."""
        self._reader.join(timeout)
        while not self._queue.empty():
            line = self._queue.get()
            if line is not None:
                self.lines.append(line)
        return self.lines


def test_image_knows_its_id_size_and_hash(tmp_path: Path) -> None:
    path = tmp_path / "firmware.bin"
    path.write_bytes(FIRMWARE)
    image = krm4420.Image.load(path)
    assert image.id == "KR442T01"
    assert image.size == len(FIRMWARE)
    assert image.sha256 == hashlib.sha256(FIRMWARE).hexdigest()
    image.check(image.sha256)
    with pytest.raises(krm4420.Error) as raised:
        image.check("0" * 64)
    assert (raised.value.step, raised.value.cause) == ("check_sha256", "usage")


def test_an_image_file_that_is_not_there_is_a_file_error(tmp_path: Path) -> None:
    with pytest.raises(krm4420.Error) as raised:
        krm4420.Image.load(tmp_path / "absent.hex")
    assert (raised.value.step, raised.value.cause) == ("load", "file")
    assert raised.value.os_error


def test_versions_agree() -> None:
    assert krm4420.library_version() == krm4420.__version__


def test_four_boards_from_four_threads(boards) -> None:
    devices = [boards() for _ in range(4)]
    image = krm4420.Image.from_bytes(FIRMWARE)
    outcomes: dict[int, object] = {}
    steps: dict[int, list[str]] = {i: [] for i in range(4)}

    def flash(i: int) -> None:
        try:
            with krm4420.Board(devices[i].path, timeout_scale=SCALE) as board:
                def progress(step: str, done: int, total: int) -> None:
                    if not steps[i] or steps[i][-1] != step:
                        steps[i].append(step)
                result = board.update(image, progress=progress)
                outcomes[i] = (result.up_to_date, result.finish_status, board.verify(image).verdict)
        except krm4420.Error as e:
            outcomes[i] = e

    threads = [threading.Thread(target=flash, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(4):
        assert outcomes[i] == (False, 1, "equal"), f"board {i}: {outcomes[i]!r}"
        assert "program" in steps[i] and "verify" in steps[i], steps[i]


@pytest.mark.parametrize(
    "fault, cause, status, os_error",
    [
        pytest.param("silent:3:4:2:0", "timeout", None, False, id="silent_board"),
        pytest.param("reply:3:4:2:0:05", "refused", 5, False, id="refused_write"),
        pytest.param("dropline:3:4:2", "line", None, True, id="port_unplugged"),
    ],
)
def test_a_failure_says_its_step_and_cause(boards, fault: str, cause: str, status, os_error: bool) -> None:
    device = boards("--fault", fault)
    image = krm4420.Image.from_bytes(FIRMWARE)
    with krm4420.Board(device.path, timeout_scale=SCALE) as board:
        with pytest.raises(krm4420.Error) as raised:
            board.update(image)
    error = raised.value
    assert (error.step, error.cause, error.status) == ("program", cause, status), repr(error)
    assert bool(error.os_error) == os_error
    assert error.block == 2


def test_cancel_from_another_thread(boards) -> None:
    device = boards(*PACED)
    image = krm4420.Image.from_bytes(make_image(APP + 64 * 1024))
    with krm4420.Board(device.path, timeout_scale=PACED_SCALE) as board:
        caught: list[BaseException] = []

        def run() -> None:
            try:
                board.update(image)
            except BaseException as e:  # noqa: BLE001 - the test looks at it
                caught.append(e)

        worker = threading.Thread(target=run)
        worker.start()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            step, done, _ = board.progress()
            if step == "program" and done > 0:
                break
            time.sleep(0.01)
        else:
            pytest.fail("the update never reached its programming pass")
        board.cancel()
        worker.join()
        assert len(caught) == 1 and isinstance(caught[0], krm4420.Error), caught
        assert caught[0].cause == "cancelled"
        assert board.info().mode == 1, "the board answers after the cancel"


def test_an_exception_in_progress_stops_the_update_and_comes_through(boards) -> None:
    device = boards()
    image = krm4420.Image.from_bytes(FIRMWARE)

    class Stop(Exception):
        pass

    def progress(step: str, done: int, total: int) -> None:
        if step == "program" and done > 0:
            raise Stop()

    with krm4420.Board(device.path, timeout_scale=SCALE) as board:
        with pytest.raises(Stop):
            board.update(image, progress=progress)
        assert board.info().finished is False


def test_read_and_info_of_an_updated_board(boards, tmp_path: Path) -> None:
    preset = tmp_path / "preset.bin"
    preset.write_bytes(FIRMWARE)
    device = boards("--image", str(preset))
    with krm4420.Board(device.path, timeout_scale=SCALE) as board:
        info = board.info()
        assert info.serial == "SN-0000-0001"
        assert info.finished is True
        data = board.read(8 * 1024)
        assert len(data) == len(FIRMWARE)
        assert data[0xFFE0:0xFFF0] == FIRMWARE[0xFFE0:0xFFF0]
        assert data[APP:] == FIRMWARE[APP:]
        assert data[:16] == b"\xff" * 16
        other = bytearray(FIRMWARE)
        other[APP + 100] ^= 1
        verified = board.verify(krm4420.Image.from_bytes(bytes(other)))
        assert not verified
        assert verified == krm4420.VerifyResult("differs", 0x08000000 + APP + 100, 1)
        assert board.first_difference == 0x08000000 + APP + 100


@pytest.mark.parametrize(
    "port, options, cause",
    [
        pytest.param("/dev/krm-no-such-port", {}, "line", id="absent_port"),
        pytest.param("usb:ffff:fffe", {}, "usage", id="selector_matching_nothing"),
    ],
)
def test_a_board_that_cannot_be_opened(port: str, options: dict, cause: str) -> None:
    with pytest.raises(krm4420.Error) as raised:
        krm4420.Board(port, **options)
    assert (raised.value.step, raised.value.cause) == ("connect", cause)


def test_a_key_that_is_not_hex_is_refused_and_never_quoted(boards) -> None:
    device = boards()
    with pytest.raises(krm4420.Error) as raised:
        krm4420.Board(device.path, unlock_key="secret-key-x")
    assert raised.value.cause == "usage"
    assert "secret-key-x" not in str(raised.value)


def test_a_closed_board_is_a_usage_error(boards) -> None:
    device = boards()
    board = krm4420.Board(device.path, timeout_scale=SCALE)
    board.close()
    with pytest.raises(krm4420.Error) as raised:
        board.info()
    assert raised.value.cause == "usage"


def test_list_ports_returns_ports() -> None:
    ports = krm4420.list_ports()
    assert all(isinstance(p, krm4420.Port) and p.path for p in ports)




# ---------------------------------------------------------------------------
# Numbers and names the library would misread are refused in Python, before
# any call into it: ctypes cuts a number down to its C type without a word
# (read(2**32 + 1024) would read 1024 bytes, retries=2**32 would mean none).


def record_library_calls(monkeypatch) -> list[str]:
    """Every function of the library the package calls from here on."""
    gc.collect()  # an earlier test's image freed now would count as a call
    lib = krm4420._library()
    called: list[str] = []

    class Recorder:
        def __getattr__(self, name: str):
            function = getattr(lib, name)

            def call(*args):
                called.append(name)
                return function(*args)

            return call

    recorder = Recorder()
    monkeypatch.setattr(krm4420, "_library", lambda: recorder)
    return called


# Filling in an options struct with its defaults is all a refused call may do.
HARMLESS = {"krm_board_options_init", "krm_update_options_init"}


@pytest.mark.parametrize(
    "attempt, refusal",
    [
        pytest.param(lambda board, image, port: board.read(2**32 + 1024), ValueError, id="read_length_past_32_bits"),
        pytest.param(lambda board, image, port: board.read(-1), ValueError, id="read_length_negative"),
        pytest.param(lambda board, image, port: board.read(1024.0), TypeError, id="read_length_not_whole"),
        pytest.param(lambda board, image, port: board.update(image, retries=2**32), ValueError,
                     id="retries_past_32_bits"),
        pytest.param(lambda board, image, port: board.update(image, retries=-1), ValueError, id="retries_negative"),
        pytest.param(lambda board, image, port: board.update(image, retries=101), ValueError,
                     id="retries_past_the_command_lines_100"),
        pytest.param(lambda board, image, port: krm4420.Board(port, timeout_scale=math.nan), ValueError,
                     id="timeout_scale_nan"),
        pytest.param(lambda board, image, port: krm4420.Board(port, timeout_scale=math.inf), ValueError,
                     id="timeout_scale_infinite"),
        pytest.param(lambda board, image, port: krm4420.Board(port, timeout_scale=0), ValueError,
                     id="timeout_scale_zero"),
        pytest.param(lambda board, image, port: krm4420.Board(port, timeout_scale=-0.5), ValueError,
                     id="timeout_scale_negative"),
        pytest.param(lambda board, image, port: krm4420.Board(port, timeout_scale=1e300), ValueError,
                     id="timeout_scale_past_1000"),
        pytest.param(lambda board, image, port: krm4420.Image.from_bytes(2**40), TypeError,
                     id="image_bytes_given_as_a_size"),
        pytest.param(lambda board, image, port: krm4420.Image.load("fw\0.bin"), ValueError, id="null_in_image_path"),
        pytest.param(lambda board, image, port: board.update(image, backup="backup\0.bin"), ValueError,
                     id="null_in_backup_path"),
        pytest.param(lambda board, image, port: krm4420.Board(port, unlock_key_file="key\0file"), ValueError,
                     id="null_in_key_file_path"),
        pytest.param(lambda board, image, port: image.check("0" * 64 + "\0trailing"), ValueError,
                     id="null_in_expected_sha256"),
    ],
)
def test_a_value_c_would_misread_is_refused_before_the_library_sees_it(boards, monkeypatch, attempt, refusal) -> None:
    device = boards()
    image = krm4420.Image.from_bytes(FIRMWARE)
    with krm4420.Board(device.path, timeout_scale=SCALE) as board:
        with monkeypatch.context() as patch:
            called = record_library_calls(patch)
            with pytest.raises(refusal):
                attempt(board, image, device.path)
            assert set(called) <= HARMLESS, called
        assert board.info().finished is False, "the board was left as it was"


@pytest.mark.parametrize(
    "port",
    [
        pytest.param("", id="empty"),
        pytest.param("   ", id="spaces"),
        pytest.param("\t\n", id="tab_and_newline"),
        pytest.param("/dev/ttyUSB0\0/dev/ttyUSB1", id="null_inside"),
    ],
)
def test_a_blank_port_name_is_a_usage_error_before_the_library_is_asked(monkeypatch, port: str) -> None:
    called = record_library_calls(monkeypatch)
    with pytest.raises(krm4420.Error) as raised:
        krm4420.Board(port)
    assert (raised.value.step, raised.value.cause) == ("connect", "usage"), repr(raised.value)
    assert "krm_board_open" not in called, called


# ---------------------------------------------------------------------------
# One verdict: the command line's verify, the C API's krm_board_verify_image
# and Board.verify say the same of the same board.


def updater_program() -> str:
    given = os.environ.get("KRM4420_UPDATE")
    if given:
        return given
    beside = Path(DEVSIM).resolve().parent.parent / "cli" / "krm4420-update"  # the same build's program
    if beside.is_file():
        return str(beside)
    found = shutil.which("krm4420-update")
    if not found:
        pytest.fail("krm4420-update not found: set KRM4420_UPDATE")
    return found


class CVerifyResult(ctypes.Structure):
    """krm_verify_result as krm4420.h declares it, written out apart from the package's."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("verdict", ctypes.c_int),
        ("first_difference", ctypes.c_int64),
        ("finish_status", ctypes.c_int),
    ]


def verdict_of_the_c_api(port: str, image_path: Path) -> tuple[str, object]:
    """krm_board_verify_image called through ctypes, as a C program calls it."""
    lib = ctypes.CDLL(os.environ["KRM4420_LIBRARY"])
    lib.krm_image_load.restype = lib.krm_board_open.restype = lib.krm_board_verify_image.restype = ctypes.c_void_p
    lib.krm_image_load.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.krm_board_open.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.krm_board_verify_image.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.POINTER(CVerifyResult)]
    lib.krm_error_message.restype = ctypes.c_char_p
    lib.krm_error_message.argtypes = lib.krm_error_free.argtypes = [ctypes.c_void_p]
    lib.krm_board_close.argtypes = lib.krm_image_free.argtypes = [ctypes.c_void_p]

    def check(error) -> None:
        if error:
            message = lib.krm_error_message(error).decode()
            lib.krm_error_free(error)
            pytest.fail(f"the C API failed: {message}")

    image, board = ctypes.c_void_p(), ctypes.c_void_p()
    check(lib.krm_image_load(str(image_path).encode(), ctypes.byref(image)))
    try:
        check(lib.krm_board_open(port.encode(), None, ctypes.byref(board)))
        try:
            result = CVerifyResult(size=ctypes.sizeof(CVerifyResult))
            check(lib.krm_board_verify_image(board, image, None, None, ctypes.byref(result)))
        finally:
            lib.krm_board_close(board)
    finally:
        lib.krm_image_free(image)
    names = {0: "equal", 1: "differs", 2: "unfinished"}
    first = result.first_difference if result.first_difference >= 0 else None
    return names.get(result.verdict, f"verdict {result.verdict}"), first


def verdict_of_python(port: str, image_path: Path) -> tuple[str, object]:
    steps: list[str] = []
    with krm4420.Board(port, timeout_scale=SCALE) as board:
        found = board.verify(krm4420.Image.load(image_path), progress=lambda step, done, total: steps.append(step))
    assert "read" in steps and bool(found) == (found.verdict == "equal"), (steps, found)
    assert board.first_difference == found.first_difference
    return found.verdict, found.first_difference


# What the command line's verify prints last, and its exit code, per verdict.
CLI_VERDICTS = [
    ("unfinished", 15, re.compile(r"equal but not finished\b")),
    ("equal", 0, re.compile(r"equal: ")),
    ("differs", 15, re.compile(r"differs: first difference at (0x[0-9A-Fa-f]{8});")),
]


def verdict_of_the_command_line(port: str, image_path: Path) -> tuple[str, object]:
    env = {k: v for k, v in os.environ.items() if k != "KRM4420_CONFIG"}
    done = subprocess.run([updater_program(), "verify", "--port", port, str(image_path)], capture_output=True,
                          text=True, timeout=120, env=env)
    last = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    for verdict, exit_code, words in CLI_VERDICTS:
        said = words.match(last)
        if said:
            assert done.returncode == exit_code, (verdict, done.returncode, done.stdout, done.stderr)
            return verdict, int(said.group(1), 16) if said.groups() else None
    pytest.fail(f"no verdict in the command line's output (exit {done.returncode}): {done.stdout!r} {done.stderr!r}")


OTHER = bytearray(FIRMWARE)
OTHER[APP + 100] ^= 0x01


@pytest.mark.parametrize(
    "holds, finished, expected, first_difference",
    [
        pytest.param(FIRMWARE, True, "equal", None, id="holds_the_image_finished"),
        pytest.param(FIRMWARE, False, "unfinished", None, id="holds_the_image_unfinished"),
        pytest.param(bytes(OTHER), True, "differs", 0x08000000 + APP + 100, id="holds_another_image"),
        pytest.param(None, False, "differs", 0x08000000 + APP, id="erased"),
    ],
)
def test_the_command_line_c_and_python_give_one_verdict(
    boards, tmp_path: Path, holds, finished: bool, expected: str, first_difference
) -> None:
    image_path = tmp_path / "fw.bin"
    image_path.write_bytes(FIRMWARE)
    if holds is None:
        device = boards()
    elif finished:
        (tmp_path / "flash.bin").write_bytes(holds)
        device = boards("--image", str(tmp_path / "flash.bin"))  # flash with an ID block counts as finished
    else:
        # An update whose finish the board refuses once: it holds the image,
        # programmed and read back, but the update never finished.
        device = boards("--fault", "reply:3:5:1:1:02")
        with krm4420.Board(device.path, timeout_scale=SCALE) as board:
            with pytest.raises(krm4420.Error) as refused:
                board.update(krm4420.Image.from_bytes(holds))
        assert (refused.value.step, refused.value.cause, refused.value.status) == ("finish", "refused", 2)
    # The command line last: its verify restarts a finished board into its
    # application, and the others would wait out the switch back.
    verdicts = {
        "C API": verdict_of_the_c_api(device.path, image_path),
        "Python": verdict_of_python(device.path, image_path),
        "command line": verdict_of_the_command_line(device.path, image_path),
    }
    assert verdicts == dict.fromkeys(verdicts, (expected, first_difference))


# ---------------------------------------------------------------------------
# Stopping boards that run on several threads: cancel_all, run_boards, close.


def test_cancel_all_stops_the_call_on_every_board_and_leaves_idle_ones_alone(boards) -> None:
    paced = [boards(*PACED) for _ in range(3)]
    image = krm4420.Image.from_bytes(make_image(APP + 64 * 1024))
    opened: dict[str, krm4420.Board] = {}

    def work(path: str):
        with krm4420.Board(path, timeout_scale=PACED_SCALE) as board:
            opened[path] = board
            try:
                board.update(image)
                return "passed"
            except krm4420.Error as e:
                return (e.step, e.cause)

    def cancel_once_all_program() -> None:
        wait_until(lambda: len(opened) == 3 and all(b.progress()[0] == "program" for b in opened.values()),
                   "every board to program")
        krm4420.cancel_all()

    with krm4420.Board(boards().path, timeout_scale=SCALE) as idle:
        canceller = threading.Thread(target=cancel_once_all_program)
        canceller.start()
        results = krm4420.run_boards(work, [device.path for device in paced])
        canceller.join()
        assert results == [("program", "cancelled")] * 3
        assert idle.info().mode == 1, "a board with no call running when cancel_all came is not cancelled later"


def test_run_boards_gives_the_results_in_the_order_of_the_items() -> None:
    assert krm4420.run_boards(lambda n: n * n, [3, 1, 2]) == [9, 1, 4]
    assert krm4420.run_boards(lambda n: n, []) == []


def test_an_exception_on_one_thread_stops_every_board_of_the_run(boards) -> None:
    paced = [boards(*PACED) for _ in range(3)]
    image = krm4420.Image.from_bytes(make_image(APP + 64 * 1024))
    first = paced[0].path
    opened: dict[str, krm4420.Board] = {}
    update_ended: dict[str, str] = {}
    call_after_the_stop: dict[str, str] = {}

    class Broken(Exception):
        pass

    def work(path: str) -> None:
        with krm4420.Board(path, timeout_scale=PACED_SCALE) as board:
            opened[path] = board
            if path == first:
                wait_until(lambda: len(opened) == 3 and all(opened[d.path].progress()[0] == "program"
                                                            for d in paced[1:]), "the other boards to program")
                raise Broken()
            try:
                board.update(image)
            except krm4420.Error as e:
                update_ended[path] = e.cause
                try:
                    board.info()
                    call_after_the_stop[path] = "ran"
                except krm4420.Error as refused:
                    call_after_the_stop[path] = refused.cause
                raise

    with pytest.raises(Broken):
        krm4420.run_boards(work, [device.path for device in paced])
    others = [device.path for device in paced[1:]]
    assert update_ended == dict.fromkeys(others, "cancelled")
    assert call_after_the_stop == dict.fromkeys(others, "cancelled")
    assert not [t.name for t in threading.enumerate() if t.name.startswith("krm4420-")], "every thread has ended"


def test_closing_a_board_while_another_thread_updates_it_cancels_and_waits(boards) -> None:
    device = boards(*PACED)
    image = krm4420.Image.from_bytes(make_image(APP + 64 * 1024))
    board = krm4420.Board(device.path, timeout_scale=PACED_SCALE)
    closed = threading.Event()
    late_callbacks: list[str] = []
    caught: list[BaseException] = []

    def progress(step: str, done: int, total: int) -> None:
        if closed.is_set():
            late_callbacks.append(step)

    def run() -> None:
        try:
            board.update(image, progress=progress)
        except BaseException as e:  # noqa: BLE001 - the test looks at it
            caught.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    wait_until(lambda: board.progress()[0] == "program" and board.progress()[1] > 0, "the update to program")
    board.close()
    closed.set()
    worker.join()
    assert late_callbacks == [], "the update went on after close() returned"
    assert len(caught) == 1 and isinstance(caught[0], krm4420.Error) and caught[0].cause == "cancelled", caught
    with pytest.raises(krm4420.Error) as refused:
        board.info()
    assert refused.value.cause == "usage"
    with krm4420.Board(device.path, timeout_scale=PACED_SCALE) as again:
        assert again.info().finished is False, "the board answers on a port opened again"


def test_closing_a_board_from_its_own_progress_callback_closes_it_once_the_call_returns(boards) -> None:
    device = boards()
    board = krm4420.Board(device.path, timeout_scale=SCALE)

    def progress(step: str, done: int, total: int) -> None:
        if step == "program" and done > 0:
            board.close()

    with pytest.raises(krm4420.Error) as cancelled:
        board.update(krm4420.Image.from_bytes(FIRMWARE), progress=progress)
    assert cancelled.value.cause == "cancelled"
    with pytest.raises(krm4420.Error) as refused:
        board.info()
    assert refused.value.cause == "usage"
    with krm4420.Board(device.path, timeout_scale=SCALE) as again:
        assert again.info().finished is False


# ---------------------------------------------------------------------------
# Ctrl-C in a program: the boards stop between two blocks, and
# KeyboardInterrupt comes only once every call has returned.

CTRL_C_CHILD = r"""
import sys, threading, time, krm4420
image = krm4420.Image.from_bytes(open(sys.argv[2], "rb").read())
board = krm4420.Board(sys.argv[1], timeout_scale=float(sys.argv[4]))
how = sys.argv[3]
announced = threading.Event()
def progress(step, done, total):
    if step == "program" and not announced.is_set():
        announced.set()
        print("programming", flush=True)
def announce_when_programming():
    while board.progress()[0] != "program":
        time.sleep(0.01)
    print("programming", flush=True)
worker_ended = []
worker_done = threading.Event()  # not worker.join(): Python 3.11's, interrupted, can say an alive thread ended
def update_on_a_thread():
    try:
        board.update(image, progress=progress)
    except krm4420.Error as e:
        worker_ended.append(e.cause)
    finally:
        worker_done.set()
try:
    if how == "callback":
        board.update(image, progress=progress)
    elif how == "no_callback":
        threading.Thread(target=announce_when_programming, daemon=True).start()
        board.update(image)
    else:
        worker = threading.Thread(target=update_on_a_thread)
        worker.start()
        worker.join()
    print("finished", flush=True)
except KeyboardInterrupt:
    step = board.progress()[0] or "none"  # what ran when KeyboardInterrupt came
    if how == "worker_thread":
        worker_done.wait(60)
    info = board.info()
    print(f"interrupted; running {step}; thread {worker_ended}; mode {info.mode}; finished {info.finished}",
          flush=True)
    sys.exit(130)
"""


@pytest.mark.parametrize(
    "how, thread",
    [
        pytest.param("callback", [], id="main_thread_with_callback"),
        pytest.param("no_callback", [], id="main_thread_without_callback"),
        pytest.param("worker_thread", ["cancelled"], id="call_on_another_thread"),
    ],
)
def test_ctrl_c_cancels_the_update_and_leaves_the_board_answering(boards, tmp_path: Path, how: str, thread) -> None:
    device = boards(*PACED)
    image_path = tmp_path / "fw.bin"
    # 256 KiB: some 45 s to program and read back, so that a Ctrl-C that a
    # loaded machine delivers late still comes long before the update's end
    # (with 64 KiB, one CI run saw the update finish first).
    image_path.write_bytes(make_image(APP + 256 * 1024))
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_CHILD, device.path, str(image_path), how, str(PACED_SCALE)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=sigint_as_at_a_terminal,
    )
    lines = ChildLines(child)
    assert lines.next() == "programming"
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=60) == 130, (lines.rest(), child.stderr.read() if child.stderr else "")
    assert lines.rest()[1:] == [f"interrupted; running none; thread {thread}; mode 1; finished False"]


def test_ctrl_c_stops_the_flash_boards_example_on_every_board(boards, tmp_path: Path) -> None:
    # 256 KiB at 115200 baud: some 23 s of programming per board, and as
    # long again to read it back.
    devices = [boards(*PACED) for _ in range(3)]
    ports = [device.path for device in devices]
    image_path = tmp_path / "fw.bin"
    image_path.write_bytes(make_image(APP + 256 * 1024))
    child = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "flash_boards.py"), str(image_path), *ports],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, KRM4420_TIMEOUT_SCALE=str(PACED_SCALE)),
        preexec_fn=sigint_as_at_a_terminal,
    )
    lines = ChildLines(child)
    programming: set[str] = set()
    while programming != set(ports):
        port, _, said = lines.next().partition(": ")
        if said.startswith("program "):
            programming.add(port)
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    code = child.wait(timeout=60)
    took = time.monotonic() - sent
    out = lines.rest()
    err = child.stderr.read() if child.stderr else ""
    assert code == 130, (out, err)
    assert took < 5, f"{took:.1f} s from Ctrl-C to the end"
    assert err == "", "no traceback, of the main thread or of a worker"
    assert out[-len(ports) - 1 :] == [f"{port}: cancelled at program" for port in ports] + [
        "interrupted: 0 of 3 boards passed"
    ]
    assert not [line for line in out if re.search(r": (program 100|verify \d+)%$", line)], "no board got that far"
    for port in ports:
        with krm4420.Board(port, timeout_scale=PACED_SCALE) as board:
            assert board.info().finished is False, f"{port} answers after the Ctrl-C"

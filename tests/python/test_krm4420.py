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
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import krm4420

DEVSIM = os.environ.get("KRM4420_DEVSIM", "krm4420-devsim")
SCALE = 0.1  # a tenth of the loader's time-outs: these tests are about logic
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
    device = boards("--baud", "115200")
    image = krm4420.Image.from_bytes(make_image(APP + 64 * 1024))
    with krm4420.Board(device.path, timeout_scale=SCALE) as board:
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


CTRL_C_CHILD = r"""
import signal, sys, time, threading, krm4420
# Ctrl-C as an interactive program gets it: a non-interactive shell starts
# its background jobs (a CI run, say) with SIGINT ignored, and Python then
# installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
image = krm4420.Image.from_bytes(open(sys.argv[2], "rb").read())
board = krm4420.Board(sys.argv[1], timeout_scale=0.1)
use_callback = sys.argv[3] == "callback"
def announce():
    while board.progress()[0] != "program":
        time.sleep(0.01)
    print("programming", flush=True)
def progress(step, done, total):
    pass
if not use_callback:
    threading.Thread(target=announce, daemon=True).start()
try:
    if use_callback:
        announced = [False]
        def progress(step, done, total):
            if step == "program" and not announced[0]:
                announced[0] = True
                print("programming", flush=True)
        board.update(image, progress=progress)
    else:
        board.update(image)
    print("finished", flush=True)
except KeyboardInterrupt:
    info = board.info()
    print(f"interrupted; mode {info.mode}; finished {info.finished}", flush=True)
    sys.exit(130)
"""


@pytest.mark.parametrize("how", ["callback", "no_callback"])
def test_ctrl_c_cancels_the_update_and_leaves_the_board_answering(boards, tmp_path: Path, how: str) -> None:
    device = boards("--baud", "115200")
    image_path = tmp_path / "fw.bin"
    image_path.write_bytes(make_image(APP + 64 * 1024))
    child = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_CHILD, device.path, str(image_path), how],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout is not None
    assert child.stdout.readline().strip() == "programming"
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130, (out, err)
    assert out.strip() == "interrupted; mode 1; finished False", (out, err)

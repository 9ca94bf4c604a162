"""A factory test's pattern: flash the board under test once, then test it.

    KRM4420_PORT=/dev/ttyUSB0 KRM4420_IMAGE=firmware.hex python3 -m pytest test_board.py

The session-wide fixture `flashed_board` updates the board before the first
test that needs it; if the update fails, every test of the board is reported
as an error with the update's step and cause, and none of them runs.
KRM4420_TIMEOUT_SCALE (default 1) shortens the time-outs for a simulated device.
"""

from __future__ import annotations

import os

import pytest

import krm4420


@pytest.fixture(scope="session")
def image() -> krm4420.Image:
    return krm4420.Image.load(os.environ["KRM4420_IMAGE"])


@pytest.fixture(scope="session")
def flashed_board(image: krm4420.Image):
    scale = float(os.environ.get("KRM4420_TIMEOUT_SCALE", "1"))
    with krm4420.Board(os.environ["KRM4420_PORT"], timeout_scale=scale) as board:
        result = board.update(image)
        assert result.finish_status == 1
        yield board


def test_board_holds_the_image(flashed_board: krm4420.Board, image: krm4420.Image) -> None:
    assert flashed_board.verify(image)


def test_board_reports_its_update_finished(flashed_board: krm4420.Board) -> None:
    info = flashed_board.info()
    assert info.finished is True
    assert info.serial, "every board has a serial number in its information record"

"""Log records name the module that writes them, so an application can
quiet or filter norvane the usual loguru way."""
import pytest
from loguru import logger

from norvane.engine import ostrin


@pytest.fixture
def records():
    captured = []
    handler_id = logger.add(lambda m: captured.append(m.record), level=0)
    try:
        yield captured
    finally:
        logger.remove(handler_id)
        logger.enable("norvane")


def test_records_name_the_writing_module(records):
    ostrin.SequentialEngine()
    assert [(r["name"], r["message"]) for r in records] == [
        ("norvane.engine.ostrin", "初始化顺序引擎")]


def test_shared_steps_log_under_the_engine_module(records):
    with pytest.raises(RuntimeError):
        ostrin.SequentialEngine().tick_once()
    assert {r["name"] for r in records} == {"norvane.engine.ostrin"}


@pytest.mark.parametrize("silenced", ["norvane", "norvane.engine", "norvane.engine.ostrin"])
def test_disable_silences_and_enable_restores(records, silenced):
    logger.disable(silenced)
    ostrin.SequentialEngine()
    assert records == []
    logger.enable(silenced)
    ostrin.SequentialEngine()
    assert len(records) == 1


def test_a_replaced_module_logger_is_used(monkeypatch):
    calls = []

    class Recorder:
        def info(self, message):
            calls.append(message)

    monkeypatch.setattr(ostrin, "logger", Recorder())
    ostrin.SequentialEngine()
    assert calls == ["初始化顺序引擎"]

"""Flag parameters take any value: it is kept or passed on as given, and only
its truth value counts where the flag is tested."""
import numpy as np
import pytest

from norvane.plugins.video.capture import ParallVideoCapture

pytestmark = pytest.mark.timeout(20)

FLAG_VALUES = [None, 0, 7, np.array([1, 2])]


def auto_reload_as_stored(value, fake_ultralytics, workers):
    return ParallVideoCapture("src", auto_reload=value).auto_reload


def verbose_as_passed_on(value, fake_ultralytics, workers):
    workers("yolov8n.pt", [], verbose=value)
    ((_, _, logging_options),) = fake_ultralytics.names("set_logging")
    ((_, _, model_options),) = fake_ultralytics.names("YOLO")
    assert logging_options["verbose"] is model_options["verbose"]
    return model_options["verbose"]


@pytest.mark.parametrize("value", FLAG_VALUES, ids=repr)
@pytest.mark.parametrize("arrival", [auto_reload_as_stored, verbose_as_passed_on])
def test_a_flag_arrives_as_given(fake_ultralytics, workers, arrival, value):
    assert arrival(value, fake_ultralytics, workers) is value


@pytest.mark.parametrize(
    "wait_for_frame, waits",
    [(None, False), (0, False), (7, True), (np.zeros(1), False), (np.ones(1), True)],
    ids=repr,
)
def test_get_frame_waits_by_the_flags_truth_value(wait_for_frame, waits):
    capture = ParallVideoCapture("src")
    capture.frame_ready.set()

    assert capture.get_frame(wait_for_frame, timeout=0) is None

    # Only a wait that succeeded clears the event.
    assert capture.frame_ready.is_set() is not waits

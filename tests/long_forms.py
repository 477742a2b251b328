"""Parameters with a long form: the default run takes the quick value,
`make stress` (pytest -m stress) the long one, so that the long form of a
check is kept without costing every run its time."""
import pytest


def quick_and_long(name, quick, long):
    """The two values of the parameter `name`, each with an id naming it."""
    return [pytest.param(quick, id=f"{name}={quick}"),
            pytest.param(long, id=f"{name}={long}", marks=pytest.mark.stress)]

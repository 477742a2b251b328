"""Stand-ins for the core's node handle, for child nodes and for the clock."""

_ABSENT = object()


class FakeNodeHandle:
    """A node handle whose ports and blackboard are plain dictionaries.

    Reads return the port's value, or the default when the port is absent;
    outputs are recorded in `outputs`; `getBlackboardData` raises `KeyError`
    for a missing entry, as the core does.
    """

    def __init__(self, blackboard=None, **inputs):
        self.inputs = inputs
        self.outputs = {}
        self.blackboard = {} if blackboard is None else blackboard

    def _read(self, name, default=_ABSENT):
        if name in self.inputs:
            return self.inputs[name]
        if default is _ABSENT:
            raise KeyError(name)
        return default

    getInputInt = getInputBool = getInputString = getInputObject = _read

    def setOutput(self, name, value):
        self.outputs[name] = value
        return True

    def getBlackboardData(self, key):
        return self.blackboard[key]


class ScriptedChild:
    """A child node that answers its ticks from a script of statuses.

    The last status of the script repeats once the script is used up. It
    accepts the node handle that control nodes pass, and no argument at all,
    as decorators tick; `handles` records what each tick received.
    """

    def __init__(self, *statuses):
        self.script = list(statuses)
        self.handles = []

    @property
    def ticks(self):
        return len(self.handles)

    def tick(self, *handle):
        self.handles.append(handle)
        index = min(len(self.handles), len(self.script)) - 1
        status = self.script[index]
        if isinstance(status, BaseException):
            raise status
        return status


class FakeClock:
    """`time.time()` under the test's control, in seconds.

    Tests advance it by binary fractions (0.25, 0.125) so that sums are exact
    and a duration can be reached exactly.
    """

    def __init__(self, now=1_700_000_000.0):
        self.now = now
        self.readings = 0

    def __call__(self):
        self.readings += 1
        return self.now

    def advance(self, seconds):
        self.now += seconds

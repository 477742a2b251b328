"""Thread engine: the cost of one command round trip to a tree's worker.

`tick_once` on a tree of one trivial action, against the least any
two-thread hand-off can cost in Python: a bare `threading.Condition`
ping-pong that passes one object to a worker and one back.
"""
import threading

from timing import compare

from norvane.core import NodeStatus
from norvane.engine.corvash import ThreadEngine

TREE = ('<root BTCPP_format="4"><BehaviorTree ID="MainTree">'
        "<Trivial/></BehaviorTree></root>")


def trivial(node):
    return NodeStatus.SUCCESS


class PingPong:
    """One worker thread that hands back whatever it is handed."""

    def __init__(self):
        self.cond = threading.Condition()
        self.request = [None]
        self.reply = [None]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            with self.cond:
                while self.request[0] is None:
                    self.cond.wait()
                item = self.request[0]
                if item is False:
                    return
                self.reply[0] = item
                self.request[0] = None
                self.cond.notify()

    def round_trip(self, item):
        with self.cond:
            self.request[0] = item
            self.cond.notify()
            while self.reply[0] is None:
                self.cond.wait()
            answer = self.reply[0]
            self.reply[0] = None
            return answer

    def close(self):
        with self.cond:
            self.request[0] = False
            self.cond.notify()
        self.thread.join()


def figures(quick):
    number, rounds = (50, 3) if quick else (5000, 15)
    engine = ThreadEngine()
    engine.register_action_behavior("Trivial", trivial, [])
    tree_id = engine.create_tree_from_text(TREE)
    ping_pong = PingPong()
    try:
        engine.tick_once(tree_id)  # the worker has built its tree
        engine_s, bare_s, ratio = compare(
            lambda: engine.tick_once(tree_id),
            lambda: ping_pong.round_trip(tree_id),
            number, rounds)
    finally:
        ping_pong.close()
        engine.stop_all_trees()
    return [
        ("thread engine tick_once round trip", engine_s, "s", ""),
        ("bare Condition ping-pong round trip", bare_s, "s", ""),
        ("tick_once round trip / bare ping-pong", ratio, "x", "≤ 1.5×"),
    ]

"""A stand-in for the parts of Ultralytics the YOLO worker uses."""
import threading


class FakeUltralytics:
    """Stands in for YOLO, settings and set_logging; `calls` keeps their order."""

    def __init__(self):
        self.calls = []
        self.fail_load = None
        self.fail_set_classes = None
        self.predict_gate = None
        self.predict_entered = threading.Event()
        fake = self

        class FakeModel:
            def __init__(self, model_path, **kwargs):
                fake.calls.append(("YOLO", (model_path,), kwargs))
                if fake.fail_load is not None:
                    raise fake.fail_load

            def predict(self, **kwargs):
                fake.calls.append(("predict", (), kwargs))
                fake.predict_entered.set()
                if fake.predict_gate is not None:
                    fake.predict_gate.wait(5.0)
                fake.calls.append(("predict done", (), {}))
                return ("detected", kwargs["source"])

            def track(self, **kwargs):
                fake.calls.append(("track", (), kwargs))
                return ("tracked", kwargs["source"])

            def set_classes(self, *args):
                fake.calls.append(("set_classes", args, {}))
                if fake.fail_set_classes is not None:
                    raise fake.fail_set_classes

            def get_text_pe(self, *args):
                fake.calls.append(("get_text_pe", args, {}))
                return "text embeddings"

        class FakeSettings:
            def update(self, *args, **kwargs):
                fake.calls.append(("settings.update", args, kwargs))

        def set_logging(*args, **kwargs):
            fake.calls.append(("set_logging", args, kwargs))

        self.YOLO = FakeModel
        self.settings = FakeSettings()
        self.set_logging = set_logging

    def names(self, *wanted):
        return [call for call in self.calls if call[0] in wanted]

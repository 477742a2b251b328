"""A small stand-in for an Ollama server, on the loopback interface.

It speaks the streaming chat endpoint only: `POST /api/chat` answers with
newline-delimited JSON chunks, one per word of the answer, each
{"model": ..., "message": {"role": "assistant", "content": ...}, "done": false},
then a final chunk with "done": true. The answer to a conversation is
`answer_for(last user text)`, so a test can tell which request produced which
printed line. Every request body is kept in `requests`.

A model the server has not pulled is answered as Ollama answers it: status
404 and a JSON body {"error": "model '<name>' not found"}.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def answer_for(user_text):
    return f"关于{user_text}的报道 — all quiet today."


def answer_chunks(text):
    """The answer cut into pieces that join back into `text`."""
    words = text.split(" ")
    return [word + " " for word in words[:-1]] + [words[-1]]


def last_user_text(body):
    users = [m.get("content", "") for m in body.get("messages", []) if m.get("role") == "user"]
    return users[-1] if users else ""


class ChatHandler(BaseHTTPRequestHandler):
    # HTTP/1.0: the connection closes after each answer, which ends the
    # stream for the client without chunked encoding.
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        if self.path != "/api/chat":
            self.server.unexpected.append(("POST", self.path))
            self.send_error(404)
            return
        body = json.loads(raw or b"{}")
        self.server.requests.append(body)
        model = body.get("model", "")
        if model not in self.server.pulled:
            error = json.dumps({"error": f"model '{model}' not found"}).encode()
            self.send_response(404)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(error)))
            self.end_headers()
            self.wfile.write(error)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.end_headers()
        for piece in answer_chunks(answer_for(last_user_text(body))):
            self._write_chunk({"model": model, "created_at": "2026-01-01T00:00:00Z",
                               "message": {"role": "assistant", "content": piece},
                               "done": False})
        self._write_chunk({"model": model, "created_at": "2026-01-01T00:00:00Z",
                           "message": {"role": "assistant", "content": ""},
                           "done": True, "done_reason": "stop",
                           "prompt_eval_count": 1, "eval_count": 1})

    def do_GET(self):
        self.server.unexpected.append(("GET", self.path))
        self.send_error(404)

    def _write_chunk(self, chunk):
        self.wfile.write(json.dumps(chunk, ensure_ascii=False).encode() + b"\n")
        self.wfile.flush()

    def log_message(self, format, *args):
        pass


class FakeOllama:
    """Serves on 127.0.0.1 at a free port until closed; use as a context
    manager. It has pulled the models named in `pulled`."""

    def __init__(self, pulled=("qwen3:30b",)):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), ChatHandler)
        self.server.daemon_threads = True
        self.server.pulled = set(pulled)
        self.server.requests = []
        self.server.unexpected = []
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def host(self):
        address, port = self.server.server_address
        return f"http://{address}:{port}"

    @property
    def requests(self):
        return self.server.requests

    @property
    def unexpected(self):
        return self.server.unexpected

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)

"""A loopback telemetry receiver for the Python tests.

Every `Client` posts its telemetry to the build's loopback endpoint when it is
destroyed; with nothing listening, each destruction waits for three failed
attempts. This receiver answers 204 to every POST and keeps the bodies in
memory.

It runs in a child process: a client's final flush runs on the thread that
drops the last reference, with the interpreter lock held, so a server thread
inside the test process could not answer it. The child exits by itself when
the test process ends (its stdin closes), so clients destroyed while the
interpreter shuts down are still answered.

Use it from conftest.py:

    from telemetry_receiver import telemetry_receiver  # noqa: F401  (session, autouse)

or directly:

    with TelemetryReceiver() as receiver:
        ...
        receiver.bodies()   # decoded JSON bodies received so far

Run alone: python telemetry_receiver.py [--port N]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ENDPOINT = "http://127.0.0.1:47813"
RECEIVED_PATH = "/_received"
READY_LINE = "telemetry receiver ready"
BUSY_EXIT_CODE = 3


def build_endpoint_port() -> int:
    """The port of the build's telemetry endpoint (VELQUIN_TELEMETRY_ENDPOINT overrides)."""
    endpoint = os.environ.get("VELQUIN_TELEMETRY_ENDPOINT", DEFAULT_ENDPOINT)
    parsed = urllib.parse.urlsplit(endpoint)
    if parsed.hostname not in ("127.0.0.1", "localhost", "::1"):
        raise ValueError(f"telemetry endpoint is not a loopback address: {endpoint}")
    return parsed.port or (443 if parsed.scheme == "https" else 80)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # also answers "Expect: 100-continue"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        with self.server.lock:
            self.server.received.append({
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
            })
        self.send_response(204)
        self.end_headers()

    def do_GET(self):
        if self.path != RECEIVED_PATH:
            self._answer(404, b"")
            return
        with self.server.lock:
            payload = json.dumps(self.server.received).encode()
        self._answer(200, payload)

    def do_DELETE(self):
        with self.server.lock:
            self.server.received.clear()
        self._answer(204, b"")

    def _answer(self, status, payload):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if payload:
            self.wfile.write(payload)

    def log_message(self, *args):
        pass


def serve(port: int, exit_on_stdin_eof: bool) -> int:
    """Serves until interrupted (or until stdin closes); the child's main."""
    try:
        server = ThreadingHTTPServer(("127.0.0.1", port), _Handler)
    except OSError as error:
        print(f"telemetry receiver: port {port}: {error}", file=sys.stderr, flush=True)
        return BUSY_EXIT_CODE
    server.daemon_threads = True
    server.lock = threading.Lock()
    server.received = []
    if exit_on_stdin_eof:
        def watch_parent():
            sys.stdin.read()
            server.shutdown()
        threading.Thread(target=watch_parent, daemon=True).start()
    print(READY_LINE, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def _is_receiver(port: int) -> bool:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{RECEIVED_PATH}", timeout=2) as response:
            return response.status == 200
    except (urllib.error.URLError, OSError):
        return False


class TelemetryReceiver:
    """A receiver in a child process on 127.0.0.1:`port` (default: the build's port).

    When the port is already served by another receiver (another test run),
    that one is used instead: posts are answered either way, and `bodies()`
    then also shows what the other run posted.
    """

    def __init__(self, port: int | None = None):
        self.port = build_endpoint_port() if port is None else port
        self._process: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/v1/telemetry/events"

    def start(self) -> "TelemetryReceiver":
        process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--port", str(self.port), "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = process.stdout.readline().strip()
        if line == READY_LINE:
            self._process = process
            return self
        process.wait(timeout=10)
        if process.returncode == BUSY_EXIT_CODE and _is_receiver(self.port):
            return self
        raise RuntimeError(f"telemetry receiver did not start on port {self.port}: {process.stderr.read().strip()}")

    def stop(self) -> None:
        if self._process is not None:
            self._process.stdin.close()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process.stdout.close()
            self._process.stderr.close()
            self._process = None

    def requests(self) -> list[dict]:
        """Every POST so far: {"path", "headers" (lowercased names), "body" (text)}."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{RECEIVED_PATH}", timeout=5) as response:
            return json.loads(response.read())

    def bodies(self) -> list:
        """The JSON bodies of the POSTs so far, decoded."""
        return [json.loads(request["body"]) for request in self.requests()]

    def events(self) -> list[dict]:
        """All events posted so far, in order."""
        return [event for body in self.bodies() for event in body.get("events", [])]

    def wait_for_events(self, predicate, timeout: float = 15.0) -> list[dict]:
        """Polls until some posted event satisfies `predicate`; returns those that do."""
        deadline = time.monotonic() + timeout
        while True:
            matching = [event for event in self.events() if predicate(event)]
            if matching or time.monotonic() >= deadline:
                return matching
            time.sleep(0.1)

    def clear(self) -> None:
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{RECEIVED_PATH}", method="DELETE")
        with urllib.request.urlopen(request, timeout=5):
            pass

    def __enter__(self) -> "TelemetryReceiver":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


try:
    import pytest
except ImportError:  # run as a script without pytest
    pytest = None

# Keeps the session's receiver (and its child) referenced until the process ends.
_session_receivers: list[TelemetryReceiver] = []

if pytest is not None:
    @pytest.fixture(scope="session", autouse=True)
    def telemetry_receiver():
        """One receiver on the build's port for the whole session.

        It is not stopped at the end of the session: clients that outlive the
        fixtures are destroyed while the interpreter shuts down, and the child
        exits once this process has gone.
        """
        receiver = TelemetryReceiver().start()
        _session_receivers.append(receiver)
        yield receiver


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=None)
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    args = parser.parse_args()
    sys.exit(serve(build_endpoint_port() if args.port is None else args.port, args.exit_on_stdin_eof))

"""Starts `boardsim --web 0 IMAGE` for a test and talks to it over loopback HTTP.

Environment: BOARDSIM (the simulator binary) and FIRMWARE_DIR (the firmware build directory)."""
import http.client
import json
import os
import re
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BOARDSIM = os.environ.get("BOARDSIM", os.path.join(ROOT, "build/host/sim/boardsim"))
FIRMWARE_DIR = os.environ.get("FIRMWARE_DIR", os.path.join(ROOT, "build/firmware"))


class Server:
    # The tests start AIN0 at 0.3 V (PB4 toggling), not at the default of 0 V.
    def __init__(self, image="speed_control", extra=("--adc-volts", "0.3"), boardsim=BOARDSIM):
        self.proc = subprocess.Popen(
            [boardsim, "--web", "0", *extra, os.path.join(FIRMWARE_DIR, image + ".elf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        match = re.search(r"page at http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.proc.kill()
            raise RuntimeError("boardsim did not serve: " + line + self.proc.stderr.read())
        self.port = int(match.group(1))
        self.log = []

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes); body may be bytes, str or a JSON-able value."""
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            res = conn.getresponse()
            return res.status, dict(res.getheaders()), res.read()
        finally:
            conn.close()

    def api(self, method, path, body=None, headers=None):
        status, _headers, data = self.request(method, path, body, headers)
        return status, json.loads(data) if data else None

    def state(self):
        status, state = self.api("GET", "/api/state")
        assert status == 200, state
        return state

    def wait_for(self, predicate, timeout=5.0):
        """The first state for which predicate holds, polling; None after `timeout` wall seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.state()
            if predicate(state):
                return state
            time.sleep(0.05)
        return None

    def stop(self):
        """Stops the server with SIGTERM; returns its exit status and the rest of its log."""
        self.proc.terminate()
        try:
            _out, err = self.proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _out, err = self.proc.communicate()
        return self.proc.returncode, err

"""The browser front end's HTTP API against a running `boardsim --web`: what each call does to the
board, the bad-input table (every refused request gets its status, a JSON reason and a log line,
and the server keeps serving), the Host/Origin rules, and a stuck stream reader that must not slow
the simulation."""
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from webserver import BOARDSIM, FIRMWARE_DIR, Server


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        status, log = cls.server.stop()
        cls.log = log
        assert status == 0, log

    def setUp(self):
        self.assertEqual(self.server.api("POST", "/api/pause", {"paused": False})[0], 200)
        self.assertEqual(self.server.api("POST", "/api/speed", {"speed": "realtime"})[0], 200)

    def test_state_describes_the_board(self):
        state = self.server.wait_for(lambda s: s["pb4"]["constant"] is None)
        self.assertIsNotNone(state, "PB4 never toggled")
        self.assertAlmostEqual(state["ain0"]["volts"], 0.3)
        self.assertEqual(state["ain0"]["sample"], 372)
        self.assertAlmostEqual(state["pb4"]["frequency_hz"], 40000.0, delta=1)
        self.assertAlmostEqual(state["pb4"]["duty"], 744 / 2000, places=3)
        self.assertEqual(state["run"]["firmware"], "running")
        self.assertGreater(state["sim_seconds"], 0)

    def test_ain0_sets_the_input_and_pb4_follows(self):
        status, state = self.server.api("POST", "/api/ain0", {"volts": 1.2})
        self.assertEqual(status, 200)
        self.assertEqual(state["ain0"], {"volts": 1.2, "sample": 1489})
        # Above about 0.8 V the firmware drives PB4 high for the whole period.
        self.assertIsNotNone(self.server.wait_for(lambda s: s["pb4"]["constant"] == "high"))
        self.server.api("POST", "/api/ain0", {"volts": 0.3})

    def test_pause_stops_simulated_time_and_speed_changes_the_pace(self):
        _, paused = self.server.api("POST", "/api/pause", {"paused": True})
        time.sleep(0.3)
        self.assertEqual(self.server.state()["sim_seconds"], paused["sim_seconds"])
        self.assertTrue(paused["run"]["paused"])
        self.server.api("POST", "/api/pause", {"paused": False})
        for speed, low, high in (("realtime", 0.35, 0.65), ("10x", 3.5, 6.5)):
            self.server.api("POST", "/api/speed", {"speed": speed})
            start = self.server.state()["sim_seconds"]
            time.sleep(0.5)
            gained = self.server.state()["sim_seconds"] - start
            self.assertTrue(low < gained < high, f"{speed}: {gained} simulated s in 0.5 s")
        self.server.api("POST", "/api/speed", {"speed": "max"})
        start = self.server.state()["sim_seconds"]
        time.sleep(0.5)
        self.assertGreater(self.server.state()["sim_seconds"] - start, 10)

    def test_injected_faults_park_the_firmware_in_their_handler_and_reset_brings_it_back(self):
        # The application enables no fault handler, so a bus fault escalates to HardFault.
        for kind, handler in (("nmi", "NmiSR"), ("bus-fault", "FaultISR")):
            with self.subTest(kind=kind):
                status, _ = self.server.api("POST", "/api/inject", {"kind": kind})
                self.assertEqual(status, 200)
                parked = self.server.wait_for(lambda s: s["run"]["firmware"] == "parked")
                self.assertIsNotNone(parked)
                self.assertEqual(parked["run"]["handler"], handler)
                resets = parked["run"]["resets"]
                status, state = self.server.api("POST", "/api/reset")
                self.assertEqual(status, 200)
                self.assertEqual(state["run"]["resets"], resets + 1)
                self.assertIsNotNone(self.server.wait_for(lambda s: s["run"]["firmware"] == "running"
                                                          and s["pb4"]["constant"] is None))

    def test_crystal_missing_takes_effect_at_the_next_reset(self):
        _, state = self.server.api("POST", "/api/crystal", {"present": False})
        self.assertEqual((state["run"]["crystal"], state["run"]["crystal_at_reset"]), (True, False))
        _, state = self.server.api("POST", "/api/reset")
        self.assertFalse(state["run"]["crystal"])
        # Without the crystal the firmware runs on the internal oscillator: an 8 kHz PWM.
        slow = self.server.wait_for(lambda s: abs(s["pb4"]["frequency_hz"] - 8000) < 1)
        self.assertIsNotNone(slow)
        self.server.api("POST", "/api/crystal", {"present": True})
        self.server.api("POST", "/api/reset")
        self.assertIsNotNone(self.server.wait_for(lambda s: abs(s["pb4"]["frequency_hz"] - 40000) < 1))

    def test_die_temperature_is_in_the_state_and_refused_outside_the_junction_range(self):
        status, state = self.server.api("GET", "/api/state")
        self.assertEqual((status, state["die_celsius"]), (200, 25))
        status, state = self.server.api("POST", "/api/die-temperature", {"celsius": -12.5})
        self.assertEqual((status, state["die_celsius"]), (200, -12.5))
        status, _ = self.server.api("POST", "/api/die-temperature", {"celsius": 130})
        self.assertEqual(status, 422)
        _, state = self.server.api("GET", "/api/state")
        self.assertEqual(state["die_celsius"], -12.5, "a refused value changes nothing")

    def test_press_reaches_the_board_and_the_state_shows_the_parts_and_pins(self):
        state = self.server.state()
        parts = {p["id"]: p for p in state["parts"]}
        self.assertEqual(set(parts) >= {"sw1", "sw2", "reset", "led-red", "led-green", "led-blue", "pot1"}, True)
        self.assertEqual(parts["led-red"]["color"], "red")
        self.assertFalse(parts["sw1"]["pressed"])
        self.assertEqual(state["pins"]["PF4"], "z")  # an input; the board has no pull-up on it
        self.assertEqual(len(state["pins"]), 43)
        status, pressed = self.server.api("POST", "/api/press", {"part": "sw1", "pressed": True})
        self.assertEqual(status, 200)
        self.assertTrue({p["id"]: p for p in pressed["parts"]}["sw1"]["pressed"])
        self.assertEqual(pressed["pins"]["PF4"], "0")
        status, released = self.server.api("POST", "/api/press", {"part": "sw1", "pressed": False})
        self.assertFalse({p["id"]: p for p in released["parts"]}["sw1"]["pressed"])
        self.assertEqual(released["pins"]["PF4"], "z")
        resets = released["run"]["resets"]
        self.server.api("POST", "/api/press", {"part": "reset", "pressed": True})
        status, state = self.server.api("POST", "/api/press", {"part": "reset", "pressed": False})
        self.assertEqual(state["run"]["resets"], resets + 1)
        self.assertIsNotNone(self.server.wait_for(lambda s: s["pb4"]["constant"] is None))

    def test_vcd_of_the_last_seconds(self):
        self.server.wait_for(lambda s: s["sim_seconds"] > 0.5 and s["pb4"]["constant"] is None)
        status, headers, body = self.server.request("GET", "/api/pins.vcd?seconds=0.01")
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers["Content-Disposition"])
        text = body.decode()
        self.assertIn("$var wire 1 ! PB4 $end", text)
        self.assertIn("$var wire 1 \" PA1 $end", text)
        times = [int(t) for t in re.findall(r"^#(\d+)$", text, re.M)]
        self.assertEqual(times, sorted(times))
        self.assertAlmostEqual(times[-1], 10_000_000, delta=1)  # 10 ms in 1 ns units
        # 10 ms of a 40 kHz PWM: about 800 PB4 edges.
        self.assertAlmostEqual(len(re.findall(r"^[01]!$", text, re.M)), 801, delta=3)

    def test_bad_requests_are_refused_with_a_reason_and_logged(self):
        port = self.server.port
        own = {"Origin": f"http://127.0.0.1:{port}"}
        cases = [
            # method, path, body, headers, status
            ("POST", "/api/ain0", "{\"volts\": ", own, 400),             # not JSON
            ("POST", "/api/ain0", "[1.2]", own, 400),                    # not an object
            ("POST", "/api/ain0", {"volt": 1.2}, own, 400),              # missing field
            ("POST", "/api/ain0", {"volts": "1.2"}, own, 400),           # wrong type
            ("POST", "/api/ain0", {"volts": -0.01}, own, 422),           # out of range
            ("POST", "/api/ain0", {"volts": 3.31}, own, 422),
            ("POST", "/api/ain0", "{\"volts\": 1e999}", own, 400),       # no double holds it
            ("POST", "/api/ain0", "{\"volts\": 1e-400}", own, 400),      # nor this one (not 0 V)
            ("POST", "/api/ain0", "{\"volts\": 1.0, \"volts\": 2.0}", own, 400),  # which one?
            ("POST", "/api/pause", "{\"paused\": true, \"paused\": false}", own, 400),
            ("POST", "/api/ain0", "{\"volts\": " + "1" * 5000 + "}", own, 413),  # oversize body
            ("POST", "/api/inject", {"kind": "hard-fault"}, own, 422),
            ("POST", "/api/speed", {"speed": "100x"}, own, 422),
            ("POST", "/api/pause", {"paused": "yes"}, own, 400),
            ("POST", "/api/crystal", {}, own, 400),
            ("POST", "/api/console", {"text": "\u20ac"}, own, 422),      # not a byte
            ("POST", "/api/console", {"text": "x" * 300}, own, 413),
            ("POST", "/api/press", "{\"part\": ", own, 400),                  # not JSON
            ("POST", "/api/press", {"pressed": True}, own, 400),              # no part
            ("POST", "/api/press", {"part": "sw1"}, own, 400),                # no state
            ("POST", "/api/press", {"part": "sw1", "pressed": 1}, own, 400),  # not a boolean
            ("POST", "/api/press", {"part": "sw9", "pressed": True}, own, 400),      # unknown part
            ("POST", "/api/press", {"part": "led-red", "pressed": True}, own, 400),  # not a button
            ("POST", "/api/press", {"part": "", "pressed": True}, own, 400),
            ("POST", "/api/press", {"part": "sw1", "pressed": True}, {"Origin": "http://evil.example"}, 403),
            ("GET", "/api/pins.vcd?seconds=0", None, {}, 422),
            ("GET", "/api/pins.vcd?seconds=abc", None, {}, 422),
            ("GET", "/api/pins.vcd?seconds=60", None, {}, 422),
            ("GET", "/../../etc/passwd", None, {}, 404),                 # only the page's files
            ("GET", "/page/index.html", None, {}, 404),
            ("GET", "/node_modules/uplot/package.json", None, {}, 404),
            ("GET", "/api/nothing", None, {}, 404),
            ("POST", "/api/ain0", {"volts": 1.0}, {"Origin": "http://evil.example"}, 403),
            ("POST", "/api/ain0", {"volts": 1.0}, {"Origin": f"http://localhost:{port}"}, 403),
            ("GET", "/api/state", None, {"Origin": "null"}, 403),
            ("GET", "/api/stream", None, {"Origin": "http://evil.example"}, 403),
            ("GET", "/api/state", None, {"Host": f"rebound.example:{port}"}, 403),
        ]
        for method, path, body, headers, expected in cases:
            with self.subTest(method=method, path=path[:40], headers=headers):
                status, _headers, data = self.server.request(method, path, body, headers)
                self.assertEqual(status, expected, data[:200])
                self.assertIn(b"\"error\"", data)
        self.assertAlmostEqual(self.server.state()["ain0"]["volts"], 0.3)  # nothing got through
        status, _headers, _body = self.server.request("GET", "/api/state", None, own)
        self.assertEqual(status, 200)

    def test_a_stuck_stream_reader_does_not_slow_the_simulation(self):
        # Streams that are opened and never read fill their socket buffers, then block.
        stuck = []
        for _ in range(3):
            s = socket.create_connection(("127.0.0.1", self.server.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n\r\n".encode())
            stuck.append(s)
        try:
            self.server.api("POST", "/api/speed", {"speed": "max"})
            start = self.server.state()["sim_seconds"]
            time.sleep(1.0)
            gained = self.server.state()["sim_seconds"] - start
            self.assertGreater(gained, 20, "the run was held back by readers that do not read")
            status, _ = self.server.api("GET", "/api/state")
            self.assertEqual(status, 200)
        finally:
            for s in stuck:
                s.close()


def open_stream(port):
    """A raw stream request, read up to its first event; the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    seen = b""
    while b"event: hello" not in seen:
        chunk = s.recv(65536)
        seen += chunk
        if not chunk or (b"\r\n" in seen and not seen.startswith(b"HTTP/1.1 200")):
            s.close()
            raise AssertionError("no stream: " + seen.decode(errors="replace"))
    return s


def raw_exchange(port, data, timeout=10):
    """Sends raw bytes on a fresh connection and reads until the server closes it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before everything was sent; the reply is still there to read
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                return out
            out += chunk
        return out
    finally:
        s.close()


def tcp_state(sock):
    """The kernel's state of a loopback TCP connection, by its local port (Linux)."""
    port = sock.getsockname()[1]
    names = {"01": "ESTABLISHED", "08": "CLOSE_WAIT"}  # None: no such connection (reset)
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return names.get(fields[3], fields[3])
    return None


def replies(data):
    """The (status, body) of each HTTP/1.1 reply in a byte string, in order."""
    found = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = int(re.search(rb"Content-Length: (\d+)", head, re.I).group(1))
        found.append((status, rest[:length]))
        data = rest[length:]
    return found


class HostileClientTest(unittest.TestCase):
    """What a process on this machine (or a page's script) can send that no browser would."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.host = f"Host: 127.0.0.1:{cls.server.port}\r\n"

    @classmethod
    def tearDownClass(cls):
        status, log = cls.server.stop()
        assert status == 0, log

    def test_malformed_requests_get_their_own_status_and_reason(self):
        h = self.host
        cases = [
            # raw request, status, words of the reason
            (f"TRACE / HTTP/1.1\r\n{h}\r\n", 405, "method TRACE not allowed"),
            (f"DELETE /api/state HTTP/1.1\r\n{h}\r\n", 405, "not allowed"),
            ("GARBAGE\r\n\r\n", 400, "malformed request line"),
            (f"GET / HTTP/2.0\r\n{h}\r\n", 400, "malformed request line"),
            (f"GET /  HTTP/1.1\r\n{h}\r\n", 400, "malformed request line"),
            (f"GET /{'a' * 9000} HTTP/1.1\r\n{h}\r\n", 414, "request line longer"),
            (f"GET / HTTP/1.1\r\n{h}X-Big: {'a' * 20000}\r\n\r\n", 431, "header line longer"),
            (f"GET / HTTP/1.1\r\n{h}" + "X-A: b\r\n" * 101 + "\r\n", 431, "more than 100 header lines"),
            (f"GET / HTTP/1.1\r\n{h}" + f"X-A: {'b' * 4000}\r\n" * 5 + "\r\n", 431, "longer than 16384 bytes"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}Content-Length: -1\r\n\r\n", 400, "not a number of bytes"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}Content-Length: 3x\r\n\r\n", 400, "not a number of bytes"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}Content-Length: 2\r\nContent-Length: 2\r\n\r\n{{}}", 400,
             "more than once"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}Content-Length: 99999999999999999999\r\n\r\n", 400,
             "not a number of bytes"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}Content-Length: 5000\r\n\r\n", 413, "body larger than 4096"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}\r\n", 411, "needs a Content-Length"),
            (f"POST /api/ain0 HTTP/1.1\r\n{h}Transfer-Encoding: chunked\r\n\r\n2\r\n{{}}\r\n0\r\n\r\n", 411,
             "no Transfer-Encoding"),
            (f"GET /api/state HTTP/1.1\r\n{h}Content-Length: 4\r\n\r\nGET ", 400, "takes no body"),
        ]
        for raw, status, reason in cases:
            with self.subTest(request=raw[:60]):
                got = replies(raw_exchange(self.server.port, raw.encode()))
                # One reply, and the connection closed after it: nothing left over is taken for a
                # second request.
                self.assertEqual(len(got), 1, got)
                self.assertEqual(got[0][0], status, got[0][1])
                self.assertIn(reason, json.loads(got[0][1])["error"])
        self.assertAlmostEqual(self.server.state()["ain0"]["volts"], 0.3)
        self.assertIn("Allow: GET, HEAD, POST", raw_exchange(self.server.port, f"TRACE / HTTP/1.1\r\n{h}\r\n".encode()).decode())

    def test_pipelined_requests_are_answered_in_turn(self):
        h = self.host
        body = json.dumps({"paused": False})
        raw = (f"GET /api/state HTTP/1.1\r\n{h}\r\n"
               f"POST /api/pause HTTP/1.1\r\n{h}Content-Length: {len(body)}\r\n\r\n{body}"
               f"\r\nGET /favicon.svg HTTP/1.1\r\n{h}Connection: close\r\n\r\n")
        got = replies(raw_exchange(self.server.port, raw.encode()))
        self.assertEqual([status for status, _ in got], [200, 200, 200])
        self.assertIn(b"sim_seconds", got[0][1])
        self.assertFalse(json.loads(got[1][1])["run"]["paused"])
        self.assertTrue(got[2][1].startswith(b"<svg"))

    def test_a_multi_range_request_gets_the_whole_file(self):
        whole = self.server.request("GET", "/lib/xterm.js")[2]
        ranges = ",".join(["0-"] * 2600)  # 2,600 copies of the file if served as asked
        status, _headers, body = self.server.request("GET", "/lib/xterm.js", None, {"Range": "bytes=" + ranges})
        self.assertEqual((status, body), (200, whole))
        status, headers, body = self.server.request("GET", "/lib/xterm.js", None, {"Range": "bytes=0-9"})
        self.assertEqual((status, body, headers["Content-Range"]), (206, whole[:10], f"bytes 0-9/{len(whole)}"))

    def test_floods_and_dripping_clients_cannot_lock_the_others_out(self):
        h = self.host.encode()
        flood = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        try:
            flood.sendall(b"GET /api/state HTTP/1.1\r\n" + h)
            for _ in range(3000):  # 3 million header lines, 24 MB, if nothing stopped them
                flood.sendall(b"X-A: b\r\n" * 1000)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertIn(b" 431 ", flood.recv(200))
        flood.close()
        # Connections that send their request line, then one header line now and then, far more
        # of them than the server admits: each new connection makes room by closing the one that
        # has waited longest, so an ordinary request is answered at once.
        drips = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
            s.sendall(b"GET /api/state HTTP/1.1\r\n")
            drips.append(s)
        last_opened = time.monotonic()
        try:
            for _ in range(3):
                t = time.monotonic()
                self.assertEqual(self.server.api("GET", "/api/state")[0], 200)
                self.assertLess(time.monotonic() - t, 2.0)
                for s in drips:
                    try:
                        s.sendall(b"X-A: b\r\n")
                    except OSError:
                        pass
                time.sleep(1)
            # The last one admitted still drips: its head is cut off when its time is up.
            reply = b""
            while True:
                chunk = drips[-1].recv(4096)
                if not chunk:
                    break
                reply += chunk
            self.assertIn(b" 408 ", reply)
            # The server allows 10 s for a head; a loaded machine may be late by some seconds.
            waited = time.monotonic() - last_opened
            self.assertGreater(waited, 9.5, "cut off before its time was up")
            self.assertLess(waited, 18, "cut off long after its time was up")
        finally:
            for s in drips:
                s.close()

    def test_a_stream_that_is_never_read_is_closed(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.server.port))
        try:
            s.sendall(f"GET /api/stream HTTP/1.1\r\n{self.host}\r\n".encode())
            self.server.api("POST", "/api/speed", {"speed": "max"})  # larger frames
            # Once its buffers are full and the frame ring has passed it, the server resets the
            # connection (an orderly close would wait behind the unread frames). On a loaded
            # machine that may already have happened by now, so only the end state is checked: a
            # reset leaves no connection, where a refusal's orderly close would leave CLOSE_WAIT.
            started = time.monotonic()
            while tcp_state(s) == "ESTABLISHED":
                self.assertLess(time.monotonic() - started, 30, "the stream is still open")
                time.sleep(0.5)
            self.assertIsNone(tcp_state(s), "the stream ended other than by a reset")
        finally:
            s.close()

    def test_vcd_downloads_at_once_are_capped(self):
        statuses = []

        def download():
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
            s.sendall(f"GET /api/pins.vcd?seconds=5 HTTP/1.1\r\n{self.host}Connection: close\r\n\r\n".encode())
            time.sleep(1)  # a slow reader holds its download's place
            reply = b""
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                reply += chunk
            s.close()
            statuses.append((int(reply.split(b" ", 2)[1]), b"Retry-After: 1" in reply, len(reply)))

        self.server.api("POST", "/api/speed", {"speed": "max"})
        self.server.wait_for(lambda state: state["sim_seconds"] > 6)  # recordings of megabytes
        threads = [threading.Thread(target=download) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        served = [s for s in statuses if s[0] == 200]
        refused = [s for s in statuses if s[0] == 503]
        self.assertEqual(len(served) + len(refused), 8)
        self.assertTrue(1 <= len(served) <= 2, statuses)
        self.assertTrue(all(retry for _, retry, _ in refused))
        self.assertEqual(self.server.request("GET", "/api/pins.vcd?seconds=0.01")[0], 200)  # places came back


class ServerTest(unittest.TestCase):
    def test_a_run_of_no_time_and_a_stop_at_once_end_the_server(self):
        image = os.path.join(FIRMWARE_DIR, "speed_control.elf")
        proc = subprocess.run([BOARDSIM, "--web", "0", "--seconds", "0", image], capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with subprocess.Popen([BOARDSIM, "--web", "0", image], stderr=subprocess.PIPE, text=True) as proc:
            proc.stderr.readline()
            proc.terminate()
            self.assertEqual(proc.wait(timeout=20), 0)

    def test_streams_beyond_the_limit_are_refused_and_their_places_come_back(self):
        server = Server()
        try:
            streams = [open_stream(server.port) for _ in range(8)]
            status, reply = server.api("GET", "/api/stream")
            self.assertEqual((status, reply), (503, {"error": "too many live streams open"}))
            self.assertEqual(server.api("GET", "/api/state")[0], 200)  # the API still answers
            for s in streams:
                s.close()
            # A closed stream's place is freed at its next write (a frame every 50 ms).
            deadline = time.monotonic() + 5
            while True:
                try:
                    open_stream(server.port).close()
                    break
                except AssertionError:
                    self.assertLess(time.monotonic(), deadline, "no stream place came back")
                    time.sleep(0.1)
        finally:
            server.stop()

    def test_streams_end_cleanly_when_the_simulator_stops(self):
        # An ended stream (not a refusal, not a cut connection) is what makes a browser retry.
        server = Server()
        stream = open_stream(server.port)
        stream.settimeout(15)
        status, _log = server.stop()
        self.assertEqual(status, 0)
        rest = b""
        while True:
            chunk = stream.recv(65536)
            if not chunk:
                break
            rest += chunk
        stream.close()
        # The zero-length chunk that ends a chunked reply (after the whole chunk before it).
        self.assertTrue((b"\r\n" + rest).endswith(b"\r\n0\r\n\r\n"), rest[-200:])

    def test_every_refused_request_is_logged_and_the_server_ends_cleanly(self):
        server = Server()
        server.api("POST", "/api/ain0", "{bad")
        server.api("POST", "/api/ain0", {"volts": 9})
        server.request("GET", "/api/state", None, {"Origin": "http://evil.example"})
        status, log = server.stop()
        self.assertEqual(status, 0)
        lines = [l for l in log.splitlines() if l.startswith("boardsim: web: ")]
        self.assertEqual(lines, [
            "boardsim: web: 400 POST /api/ain0: body is not JSON",
            "boardsim: web: 422 POST /api/ain0: \"volts\" must be 0..3.3",
            "boardsim: web: 403 GET /api/state: origin 'http://evil.example' is not the page's own",
        ])

    def test_ain0_starts_at_the_default_of_every_front_end(self):
        server = Server(extra=())
        try:
            self.assertEqual(server.state()["ain0"], {"volts": 0.0, "sample": 0})
        finally:
            server.stop()

    def test_a_port_in_use_is_an_error(self):
        server = Server()
        try:
            proc = subprocess.run([BOARDSIM, "--web", str(server.port), os.path.join(FIRMWARE_DIR, "speed_control.elf")],
                                  capture_output=True, text=True, timeout=10)
            self.assertEqual(proc.returncode, 2)
            self.assertIn(f"cannot listen on 127.0.0.1:{server.port}: Address already in use", proc.stderr)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()

"""Bad peers on the simulator's GDB port, over a raw socket: malformed, corrupted, unknown and
oversize packets, and a peer that goes away inside a packet. The simulator answers each as the
protocol says (ask again, empty reply, error), keeps serving, never crashes or hangs, and
reports what it refused."""
import socket
import time
import unittest

from gdbrun import Target

TIMEOUT = 30


def frame(payload):
    return b"$" + payload + b"#%02x" % (sum(payload) % 256)


class Peer:
    """A minimal client: raw bytes out, acknowledgements and packets back."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_byte(self):
        while not self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the simulator closed the connection")
            self.buffer += chunk
        b, self.buffer = self.buffer[:1], self.buffer[1:]
        return b

    def read_ack(self):
        return self.read_byte()

    def read_packet(self):
        """The next packet's payload (console O packets included), acknowledged."""
        while self.read_byte() != b"$":
            pass
        payload = b""
        while (b := self.read_byte()) != b"#":
            payload += b
        checksum = self.read_byte() + self.read_byte()
        assert int(checksum, 16) == sum(payload) % 256, payload
        self.send(b"+")
        return payload

    def exchange(self, payload):
        self.send(frame(payload))
        assert self.read_ack() == b"+"
        return self.read_packet()

    def close(self):
        self.sock.close()


class BadPeers(unittest.TestCase):
    def setUp(self):
        self.target = Target()
        self.addCleanup(self.target.close)
        self.peer = Peer(self.target.port)
        self.addCleanup(self.peer.close)

    def assert_still_serving(self):
        self.assertEqual(self.peer.exchange(b"?"), b"S05")

    def test_table_of_bad_packets(self):
        # (what, bytes sent, the acknowledgement, the reply or None when no reply is due)
        cases = [
            ("bad checksum", b"$g#00", b"-", None),
            ("checksum digits not hex", b"$g#zz", b"-", None),
            ("escape at the end", b"$m0,4}#" + b"%02x" % ((sum(b"m0,4}")) % 256), b"-", None),
            ("repeat with nothing before it", frame(b"*#"), b"-", None),
            ("unknown packet", frame(b"qNoSuchThing"), b"+", b""),
            ("unknown letter", frame(b"j"), b"+", b""),
            ("empty packet", frame(b""), b"+", b""),
            ("memory read with bad hex", frame(b"mzz,4"), b"+", b"E01"),
            ("memory read longer than a reply", frame(b"m0,100000"), b"+", b"E01"),
            ("memory read of unmapped memory", frame(b"m30000000,4"), b"+", b"E03"),
            ("memory write with the wrong length", frame(b"M20000000,4:00"), b"+", b"E01"),
            ("memory write to flash", frame(b"M0,4:00000000"), b"+", b"E03"),
            ("register number out of range", frame(b"p99"), b"+", b"E01"),
            ("register write without a value", frame(b"P0="), b"+", b"E01"),
            ("registers of the wrong size", frame(b"G00"), b"+", b"E01"),
            ("breakpoint of an unknown type", frame(b"Z9,0,2"), b"+", b""),
            ("breakpoint outside flash", frame(b"Z0,20000000,2"), b"+", b"E01"),
            ("removing a breakpoint never set", frame(b"z1,100,2"), b"+", b"E01"),
            ("flash erase not on a block", frame(b"vFlashErase:10,400"), b"+", b"E02"),
            ("unknown monitor command", frame(b"qRcmd," + b"frobnicate".hex().encode()), b"+", None),
            ("oversize packet", frame(b"X20000000,1:" + b"a" * 20000), b"+", b"E01"),
        ]
        for what, data, ack, reply in cases:
            with self.subTest(what):
                self.peer.send(data)
                self.assertEqual(self.peer.read_ack(), ack)
                if reply is not None:
                    self.assertEqual(self.peer.read_packet(), reply)
                elif ack == b"+":  # the monitor: its text, then the error
                    text = self.peer.read_packet()
                    self.assertTrue(text.startswith(b"O"), text)
                    self.assertIn(b"unknown command", bytes.fromhex(text[1:].decode()))
                    self.assertEqual(self.peer.read_packet(), b"E01")
                self.assert_still_serving()
        # Asked again after a bad checksum, the same packet goes through.
        self.peer.send(b"$qC#00")
        self.assertEqual(self.peer.read_ack(), b"-")
        self.assertEqual(self.peer.exchange(b"qC"), b"QC1")
        # Noise between packets is ignored.
        self.peer.send(b"garbage+++")
        self.assert_still_serving()
        self.peer.send(frame(b"k"))
        self.assertEqual(self.peer.read_ack(), b"+")
        self.assertEqual(self.target.wait(TIMEOUT), 0)
        report = self.target.stderr()
        self.assertIn("refused a packet with a bad checksum (asked again)", report)
        self.assertIn("refused a malformed packet (asked again)", report)
        self.assertIn("refused a packet over 16384 bytes", report)
        self.assertRegex(report, r"connection ended \(kill\); .*'qNoSuchThing' x1")

    def test_no_ack_mode_answers_without_acknowledgements(self):
        self.assertEqual(self.peer.exchange(b"QStartNoAckMode"), b"OK")
        self.peer.send(b"$g#00" + frame(b"?"))
        self.assertEqual(self.peer.read_byte(), b"$", "no acknowledgement, and no reply to the bad packet")
        self.peer.buffer = b"$" + self.peer.buffer
        self.assertEqual(self.peer.read_packet(), b"S05")

    def test_disconnect_inside_a_packet_ends_the_connection_cleanly(self):
        self.assert_still_serving()
        self.peer.send(b"$m20000000,")
        time.sleep(0.1)
        self.peer.close()
        self.assertEqual(self.target.wait(TIMEOUT), 0)
        report = self.target.stderr()
        self.assertIn("refused a packet cut off by the disconnect", report)
        self.assertIn("debugger connection ended (disconnect)", report)

    def test_a_second_debugger_is_refused_at_once_halted_or_running(self):
        for resume in (False, True):
            with self.subTest(running=resume):
                if resume:
                    self.peer.send(frame(b"c"))
                    self.assertEqual(self.peer.read_ack(), b"+")
                second = socket.create_connection(("127.0.0.1", self.target.port), timeout=TIMEOUT)
                started = time.monotonic()
                # Closed by the simulator without a byte: recv sees the end (or a reset).
                try:
                    self.assertEqual(second.recv(100), b"")
                except ConnectionResetError:
                    pass
                self.assertLess(time.monotonic() - started, 5)
                second.close()
                if resume:
                    self.peer.send(b"\x03")
                    self.assertEqual(self.peer.read_packet(), b"T02")
                self.assert_still_serving()
        self.assertIn("a second debugger connection refused", self.target.stderr())

    def test_a_packet_while_running_is_refused_and_an_interrupt_stops(self):
        self.peer.send(frame(b"c"))
        self.assertEqual(self.peer.read_ack(), b"+")
        self.peer.send(frame(b"g"))
        self.assertEqual(self.peer.read_ack(), b"+")
        self.peer.send(b"\x03")
        self.assertEqual(self.peer.read_packet(), b"T02")
        self.assertEqual(len(self.peer.exchange(b"g")), 40 * 8 + 16 * 8)
        self.assertIn("refused a packet while the core runs", self.target.stderr())


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Clients that misbehave, over loopback: each gets its refusal or loses its
connection, and the board runs on, serving the page to a well-behaved one.
"""

import base64
import json
import os
import socket
import struct
import time
import unittest

import board_process
from board_process import Board


def args():
    return board_process.ARGS

TIMEOUT = 10  # seconds any one exchange may take


def exchange(port, request, read=True):
    """Sends raw bytes; what comes back until the server closes (or the time-out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(request)
        if not read:
            return b""
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return data


def handshake(port, host=None, origin=None, path="/ws"):
    host = host or "127.0.0.1:%d" % port
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % path, "Host: " + host, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(payload, opcode=0x1, length=None):
    """A masked client frame; `length` may lie about the payload."""
    mask = os.urandom(4)
    n = len(payload) if length is None else length
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Page:
    """A WebSocket opened as the page does, its messages read one by one."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.s.sendall(handshake(port, origin="http://127.0.0.1:%d" % port))
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.s.recv(4096)
        self.rest = data.split(b"\r\n\r\n", 1)[1]

    def _have(self, n):
        while len(self.rest) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise AssertionError("the board closed the socket")
            self.rest += chunk

    def message(self):
        """The next message: (opcode, payload)."""
        self._have(2)
        opcode, n, at = self.rest[0] & 0x0F, self.rest[1] & 0x7F, 2
        if n == 126:
            self._have(4)
            n, at = struct.unpack("!H", self.rest[2:4])[0], 4
        elif n == 127:
            self._have(10)
            n, at = struct.unpack("!Q", self.rest[2:10])[0], 10
        self._have(at + n)
        payload, self.rest = self.rest[at:at + n], self.rest[at + n:]
        return opcode, payload

    def send(self, text):
        self.s.sendall(frame(text.encode()))

    def close(self):
        self.s.close()


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = Board(args().board, args().elf, "--raw", "2048")
        cls.port = cls.board.port

    @classmethod
    def tearDownClass(cls):
        status, _, err = cls.board.stop()
        if status != 130:
            raise AssertionError("the board ended with %s: %s" % (status, err))

    def status_line(self, response):
        return response.split(b"\r\n", 1)[0].decode(errors="replace")

    def assert_serving(self):
        self.assertTrue(self.board.running())
        page = exchange(self.port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(self.status_line(page), "HTTP/1.1 200 OK")
        self.assertIn(b'<canvas id="panel" width="128" height="64">', page)

    def virtual_seconds(self):
        """The virtual time the board reports to a page that connects now."""
        page = Page(self.port)
        try:
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end:
                opcode, payload = page.message()
                if opcode == 0x1 and json.loads(payload)["type"] == "status":
                    return json.loads(payload)["seconds"]
        finally:
            page.close()
        raise AssertionError("no status from the board")

    def test_the_page_and_nothing_else_is_served(self):
        cases = [
            (b"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
            (b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
             "HTTP/1.1 404 Not Found"),
            (b"GET //etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found"),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed"),
            (b"GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"),
        ]
        for request, expected in cases:
            self.assertEqual(self.status_line(exchange(self.port, request)), expected, request)
        self.assert_serving()

    def test_a_socket_from_another_page_or_host_is_refused(self):
        port = self.port
        cases = [
            (handshake(port, origin="http://evil.example"), "HTTP/1.1 403 Forbidden"),
            (handshake(port, origin="http://127.0.0.1:%d.evil.example" % port),
             "HTTP/1.1 403 Forbidden"),
            (handshake(port, host="evil.example:%d" % port, origin="http://evil.example:%d" % port),
             "HTTP/1.1 403 Forbidden"),
            (handshake(port, origin="http://127.0.0.1:%d" % port, path="/elsewhere"),
             "HTTP/1.1 404 Not Found"),
            (handshake(port, origin="http://127.0.0.1:%d" % port),
             "HTTP/1.1 101 Switching Protocols"),
            (handshake(port, host="localhost:%d" % port, origin="http://localhost:%d" % port),
             "HTTP/1.1 101 Switching Protocols"),
        ]
        for request, expected in cases:
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
                s.sendall(request)
                self.assertEqual(self.status_line(s.recv(4096)), expected, request)
        self.assert_serving()

    def test_garbage_and_oversized_requests_lose_their_connection_only(self):
        for request in (b"HELLO THERE\r\n\r\n", b"\x00\xff" * 100 + b"\r\n\r\n",
                        b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n"):
            response = exchange(self.port, request)
            self.assertNotIn(b"200 OK", response)
        self.assert_serving()

    def test_bad_and_oversized_frames_close_that_socket_only(self):
        origin = "http://127.0.0.1:%d" % self.port
        for bad in (frame(b"x" * 5000),                 # above the 4 KiB a message may have
                    frame(b"", opcode=0x3),             # a reserved opcode
                    b"\x81\x05hello",                   # unmasked, as only a server may send
                    frame(b"\xff\xfe", opcode=0x1),     # text that is not UTF-8
                    frame(b"{}", length=1 << 40)):      # a length beyond any limit
            with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
                s.sendall(handshake(self.port, origin=origin))
                data = b""
                while b"\r\n\r\n" not in data:
                    data += s.recv(4096)
                s.sendall(bad)
                closed = False
                end = time.monotonic() + TIMEOUT
                try:
                    while time.monotonic() < end:
                        if not s.recv(65536):
                            closed = True
                            break
                except ConnectionResetError:
                    closed = True
                self.assertTrue(closed, bad[:8])
        self.assert_serving()

    def test_commands_out_of_range_are_not_taken(self):
        # Each is dropped; the good one after them is taken, and the socket stays.
        page = Page(self.port)
        try:
            for bad in ('{"cmd": "noise", "value": -1}', '{"cmd": "noise", "value": 1e9}',
                        '{"cmd": "noise", "value": "5"}', '{"cmd": "noise"}',
                        '{"cmd": "volts", "value": 30}', '{"cmd": "volts", "value": -0.1}',
                        '{"cmd": "code", "value": 4096}', '{"cmd": "fault", "kind": "x", "on": true}',
                        '{"cmd": "pace", "what": "sideways"}', '[1, 2]', 'not json'):
                page.send(bad)
            page.send('{"cmd": "noise", "value": 2.5}')
            end = time.monotonic() + TIMEOUT
            noise = None
            while time.monotonic() < end and noise != 2.5:
                opcode, payload = page.message()
                if opcode == 0x1 and json.loads(payload)["type"] == "status":
                    status = json.loads(payload)
                    noise = status["noise"]
                    self.assertEqual(status["code"], 2048)
            self.assertEqual(noise, 2.5)
            page.send('{"cmd": "noise", "value": 0}')
        finally:
            page.close()
        self.assert_serving()

    def test_unpaced_a_page_gets_30_updates_a_second(self):
        page = Page(self.port)
        page.send('{"cmd":"pace","what":"unpaced"}')
        start = time.monotonic()
        updates = 0
        while time.monotonic() - start < 2:
            page.message()
            updates += 1
        page.send('{"cmd":"pace","what":"realtime"}')
        page.close()
        self.assertGreaterEqual(updates, 60)

    def test_many_connects_and_a_client_that_never_reads(self):
        # One that takes the socket and never reads what the board sends.
        silent = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        silent.sendall(handshake(self.port, origin="http://127.0.0.1:%d" % self.port))
        for _ in range(500):
            socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT).close()
        # Pages that connect and go, without a word.
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
                s.sendall(handshake(self.port, origin="http://127.0.0.1:%d" % self.port))
        first = self.virtual_seconds()
        wait = time.monotonic() + TIMEOUT
        while self.virtual_seconds() <= first and time.monotonic() < wait:
            time.sleep(0.1)
        self.assertGreater(self.virtual_seconds(), first, "virtual time goes on")
        silent.close()
        self.assert_serving()


if __name__ == "__main__":
    board_process.run_tests()

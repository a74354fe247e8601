#!/usr/bin/python3
"""Clients that misbehave, over loopback: each gets its refusal or loses its
connection, and the board runs on, serving the page to a well-behaved one.
"""

import base64
import json
import os
import re
import socket
import struct
import time
import unittest

import board_process
import pin_pane
from board_process import Board, NoAddress


def args():
    return board_process.ARGS

TIMEOUT = 10  # seconds any one exchange may take


def exchange(port, request, read=True, address="127.0.0.1"):
    """Sends raw bytes; what comes back until the server closes (or the time-out)."""
    with socket.create_connection((address, port), timeout=TIMEOUT) as s:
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


def get(path, host):
    """A request as a browser sends it, for `path` at `host` (None: no Host at all)."""
    lines = ["GET %s HTTP/1.1" % path] + ([] if host is None else ["Host: " + host])
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def handshake(port, host=None, origin=None, path="/ws"):
    host = host or "127.0.0.1:%d" % port
    key = base64.b64encode(os.urandom(16)).decode()
    lines = ["GET %s HTTP/1.1" % path, "Host: " + host, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def answer(port, request, address="127.0.0.1"):
    """The status line the board answers `request` with ("" if it closes first)."""
    with socket.create_connection((address, port), timeout=TIMEOUT) as s:
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode(errors="replace")


def without_host(request):
    return re.sub(rb"\r\nHost: [^\r]*", b"", request)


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

    def __init__(self, port, address="127.0.0.1", host=None):
        host = host or "%s:%d" % (address, port)
        self.s = socket.create_connection((address, port), timeout=TIMEOUT)
        self.s.sendall(handshake(port, host=host, origin="http://" + host))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.s.recv(4096)
            if not chunk:
                raise AssertionError("the board closed the socket: %r" % data)
            data += chunk
        head, self.rest = data.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 101 "):
            raise AssertionError("refused: %r" % head.split(b"\r\n")[0])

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

    def hello_and_status(self, seconds=TIMEOUT):
        """The hello first, then the first status a page is sent: its fields."""
        self.s.settimeout(seconds)
        opcode, payload = self.message()
        assert opcode == 0x1 and json.loads(payload)["type"] == "hello", payload[:40]
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            opcode, payload = self.message()
            if opcode == 0x1 and json.loads(payload)["type"] == "status":
                return json.loads(payload)
        raise AssertionError("no status in %d s" % seconds)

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
        page = exchange(self.port, get("/", "127.0.0.1:%d" % self.port))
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
        host = b"Host: 127.0.0.1:%d" % self.port
        cases = [
            (b"GET /../../etc/passwd HTTP/1.1\r\n" + host + b"\r\n\r\n", "HTTP/1.1 404 Not Found"),
            (b"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + b"\r\n\r\n",
             "HTTP/1.1 404 Not Found"),
            (b"GET //etc/passwd HTTP/1.1\r\n" + host + b"\r\n\r\n", "HTTP/1.1 404 Not Found"),
            (b"POST / HTTP/1.1\r\n" + host + b"\r\nContent-Length: 0\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed"),
            (b"GET /app.js HTTP/1.1\r\n" + host + b"\r\n\r\n", "HTTP/1.1 200 OK"),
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

    def test_every_path_answers_only_to_names_of_this_server(self):
        # A page of another site that DNS rebinding leads here sends its own
        # name, as Host and as Origin: it gets nothing, on any path.
        port = self.port
        refused = ["evil.example:%d" % port, "evil.example", "127.0.0.1.evil.example:%d" % port,
                   "localhost.evil.example:%d" % port, "192.0.2.7:%d" % port, "127.0.0.1",
                   "127.0.0.1:%d" % (port + 1), None]
        named = ["127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port]
        paths = [("/", "HTTP/1.1 200 OK"), ("/index.html", "HTTP/1.1 200 OK"),
                 ("/app.js", "HTTP/1.1 200 OK"), ("/panel.png", "HTTP/1.1 200 OK"),
                 ("/readings.csv", "HTTP/1.1 200 OK"), ("/ws", "HTTP/1.1 101 Switching Protocols")]
        for path, served in paths:
            for host in refused + named:
                if path == "/ws":
                    request = handshake(port, host=host or "x", origin="http://%s" % host)
                else:
                    request = get(path, host)
                if host is None:
                    request = without_host(request)
                expected = served if host in named else "HTTP/1.1 403 Forbidden"
                self.assertEqual(answer(port, request), expected, (path, host))
        self.assert_serving()

    def test_silent_connections_give_way_to_a_new_page(self):
        # All the board's connections taken by ones that say nothing, or by
        # pages that never read what they are sent: a page that comes now is
        # served at once all the same.
        origin = "http://127.0.0.1:%d" % self.port
        for kind in ("silent", "not reading", "both"):
            with self.subTest(kind):
                held = []
                try:
                    for i in range(32):
                        s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                        held.append(s)
                        if kind == "not reading" or (kind == "both" and i % 2 == 0):
                            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                            s.sendall(handshake(self.port, origin=origin))
                    time.sleep(1)  # the board's messages fill the sockets that do not read
                    page = Page(self.port)
                    try:
                        status = page.hello_and_status(5)
                    finally:
                        page.close()
                    self.assertGreater(status["seconds"], 0)
                finally:
                    for s in held:
                        s.close()
        self.assert_serving()

    def test_a_page_that_takes_nothing_is_closed(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(handshake(self.port, origin="http://127.0.0.1:%d" % self.port))
            time.sleep(20)  # the board runs, and what it sends waits
            # What was on its way, then the end: a page still served would
            # be sent status for ever.
            ended = False
            end = time.monotonic() + TIMEOUT
            try:
                while time.monotonic() < end:
                    if not s.recv(65536):
                        ended = True
                        break
            except ConnectionResetError:
                ended = True
            self.assertTrue(ended, "the page that took nothing is still served")
        finally:
            s.close()
        self.assert_serving()

    def test_garbage_and_oversized_requests_lose_their_connection_only(self):
        for request in (b"HELLO THERE\r\n\r\n", b"\x00\xff" * 100 + b"\r\n\r\n",
                        b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Big: " % self.port
                        + b"a" * 20000 + b"\r\n\r\n"):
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

    def test_bad_pins_are_answered_with_their_error(self):
        # Each bad one gets its reason, in order, and drives nothing; the
        # socket stays, and the good ones after them are taken.
        pin_usage = "pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)"
        press_usage = ("press: give a pin, PA0 to PE15, and the seconds to hold it low, more "
                       "than 0 and up to 100000")
        cases = [
            ('{"cmd": "pin", "pin": "PF0", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA16", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA99999999999999999999", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA01", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA-1", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "pa0", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA0 1", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "P", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": 0, "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA0", "level": "2"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA0", "level": 1}', pin_usage),
            ('{"cmd": "pin", "pin": "PA0", "level": "high"}', pin_usage),
            ('{"cmd": "pin", "pin": "PA0"}', pin_usage),
            ('{"cmd": "pin", "level": "1"}', pin_usage),
            ('{"cmd": "pin", "pin": "P%s", "level": "1"}' % ("A" * 3000), pin_usage),
            ('{"cmd": "press", "pin": "PA0", "seconds": 0}', press_usage),
            ('{"cmd": "press", "pin": "PA0", "seconds": -1}', press_usage),
            ('{"cmd": "press", "pin": "PA0", "seconds": 1e9}', press_usage),
            # A number JSON cannot hold is no JSON.
            ('{"cmd": "press", "pin": "PA0", "seconds": 1e400}',
             'a command is a JSON object with a "cmd"'),
            ('{"cmd": "press", "pin": "PA0", "seconds": "1"}', press_usage),
            ('{"cmd": "press", "pin": "PA0"}', press_usage),
            ('{"cmd": "press", "pin": "PE16", "seconds": 1}', press_usage),
            ('{"cmd": "press", "seconds": 1}', press_usage),
            ('{"cmd": "pins", "pin": "PA0", "level": "1"}', "no such command"),
            ('{"cmd": 7}', 'a command is a JSON object with a "cmd"'),
            ('{"pin": "PA0", "level": "1"}', 'a command is a JSON object with a "cmd"'),
        ]
        page = Page(self.port)

        def next_of(kind, until=lambda m: True):
            end = time.monotonic() + TIMEOUT
            while time.monotonic() < end:
                opcode, payload = page.message()
                if opcode == 0x1:
                    m = json.loads(payload)
                    if m["type"] == kind and until(m):
                        return m
            raise AssertionError("no %s in %d s" % (kind, TIMEOUT))

        try:
            for bad, expected in cases:
                page.send(bad)
                self.assertEqual(next_of("error")["error"], expected, bad[:80])
            # PA0 is a floating input on this image: driven high it reads 1.
            page.send(pin_pane.pin_message("PA0", "1"))
            status = next_of("status", lambda m: pin_pane.driven_in(m, "PA0") == "1")
            self.assertEqual(pin_pane.level_in(status, "PA0"), 1)
            # Nothing else was driven by the bad ones.
            self.assertEqual(status["pins"]["low"], [0, 0, 0, 0, 0])
            self.assertEqual(status["pins"]["high"], [1, 0, 0, 0, 0])
            page.send(pin_pane.pin_message("PA0", "z"))
            status = next_of("status", lambda m: pin_pane.driven_in(m, "PA0") == "z")
            self.assertEqual(pin_pane.level_in(status, "PA0"), 0)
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


def serves(test, web, url_host):
    """A board on `web`; the test is skipped when that address cannot be had."""
    try:
        return Board(args().board, args().elf, "--raw", "2048", web=web, url_host=url_host)
    except NoAddress as e:
        if "cannot listen" not in str(e):
            raise
        test.skipTest(str(e))


def stopped_without_warning(test, board):
    status, _, err = board.stop()
    test.assertEqual(status, 130, err)
    test.assertNotIn("anyone who reaches it", err)


class Names(unittest.TestCase):
    """Loopback addresses and ports other than the default: the names a
    browser gives them open the page; the board says nothing of others."""

    def test_on_port_80_a_browser_leaves_the_port_out(self):
        board = serves(self, "127.0.0.1:80", "127.0.0.1")
        try:
            self.assertEqual(board.port, 80)
            self.assertEqual(answer(80, get("/", "127.0.0.1")), "HTTP/1.1 200 OK")
            self.assertEqual(answer(80, get("/", "127.0.0.1:80")), "HTTP/1.1 200 OK")
            self.assertEqual(answer(80, get("/", "evil.example")), "HTTP/1.1 403 Forbidden")
            page = Page(80, host="127.0.0.1")  # Origin http://127.0.0.1
            try:
                self.assertEqual(page.hello_and_status(5)["type"], "status")
            finally:
                page.close()
        finally:
            stopped_without_warning(self, board)

    def test_other_loopback_addresses(self):
        mapped_ok = True
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::ffff:127.0.0.1", 0))
        except OSError:
            mapped_ok = False
        cases = [
            ("127.0.0.2:0", "127.0.0.2", "127.0.0.2", ["127.0.0.2", "localhost"]),
            # As IPv6 writes 127.0.0.1 (and as Chromium writes that).
            ("[::ffff:127.0.0.1]:0", "[::ffff:127.0.0.1]", "127.0.0.1",
             ["[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "127.0.0.1"]),
        ]
        for web, url_host, address, names in cases:
            with self.subTest(web):
                if web.startswith("[") and not mapped_ok:
                    self.skipTest("no IPv6 here")
                board = serves(self, web, url_host)
                try:
                    for name in names:
                        host = "%s:%d" % (name, board.port)
                        self.assertEqual(answer(board.port, get("/", host), address),
                                         "HTTP/1.1 200 OK", host)
                        page = Page(board.port, address=address, host=host)
                        try:
                            self.assertEqual(page.hello_and_status(5)["type"], "status")
                        finally:
                            page.close()
                    for host in ("192.0.2.7:%d" % board.port, "evil.example:%d" % board.port):
                        self.assertEqual(answer(board.port, get("/readings.csv", host), address),
                                         "HTTP/1.1 403 Forbidden", host)
                finally:
                    stopped_without_warning(self, board)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Memory(unittest.TestCase):
    def test_unpaced_with_no_page_open_memory_stays_bounded(self):
        if args().sanitized:
            self.skipTest("freed memory is held in AddressSanitizer's quarantine")
        # What the page is shown is kept bounded (the newest readings and
        # bus transactions); the board's own record of a pass is small.
        board = Board(args().board, args().elf)
        try:
            page = Page(board.port)
            page.send('{"cmd":"pace","what":"unpaced"}')
            page.close()

            def passes():
                p = Page(board.port)
                try:
                    return p.hello_and_status(5)["pass"]
                finally:
                    p.close()

            marks = []
            for at in (200, 1200):
                end = time.monotonic() + 40
                while passes() < at and time.monotonic() < end:
                    time.sleep(0.05)
                marks.append((passes(), rss_kb(board.proc.pid)))
            self.assertGreater(marks[1][0], marks[0][0] + 500, marks)
            per_pass = (marks[1][1] - marks[0][1]) / (marks[1][0] - marks[0][0])
            self.assertLess(per_pass, 3.0, "KB a pass: %s" % marks)
        finally:
            board.stop()


class Debugger(unittest.TestCase):
    def test_a_page_sees_the_core_held_for_the_debugger_at_once(self):
        board = Board(args().board, args().elf, "--gdb", "0")
        gdb = None
        try:
            m = re.search(r"waiting for gdb on 127\.0\.0\.1:(\d+)", board._line(20))
            self.assertTrue(m, "no gdb port")

            def halted():
                p = Page(board.port)
                try:
                    return p.hello_and_status(5)["halted"]
                finally:
                    p.close()

            self.assertEqual(halted(), "waiting for gdb to connect")
            # Connected, it holds the core at its first instruction until it
            # says otherwise.
            gdb = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=TIMEOUT)
            end = time.monotonic() + TIMEOUT
            while halted() == "waiting for gdb to connect" and time.monotonic() < end:
                time.sleep(0.05)
            self.assertRegex(halted(), r"^held at Reset_Handler")
            gdb.close()  # gone: the board runs on by itself
            gdb = None
            end = time.monotonic() + TIMEOUT
            while halted() != "" and time.monotonic() < end:
                time.sleep(0.05)
            self.assertEqual(halted(), "")
        finally:
            if gdb:
                gdb.close()
            board.stop()


if __name__ == "__main__":
    board_process.run_tests()

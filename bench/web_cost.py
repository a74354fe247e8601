#!/usr/bin/python3
"""What --web costs a run: N passes unpaced with no page, with one page that
reads everything, and without --web at all (the board's own unpaced run).
Each figure is the host time the board's summary gives for its run, so that
starting the program and the waits of this script are left out.

    bench/web_cost.py build/tools/larkspur-board build/firmware/larkspur.elf [PASSES]
"""

import base64
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time


def ws_connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (port, key)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    return s, data.split(b"\r\n\r\n", 1)[1]


def ws_send(s, text):
    payload = text.encode()
    mask = os.urandom(4)
    s.sendall(struct.pack("!BB", 0x81, 0x80 | len(payload)) + mask +
              bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def messages(s, rest):
    """Yields (opcode, payload) for ever."""
    while True:
        while len(rest) < 2:
            rest += s.recv(65536)
        opcode, n, at = rest[0] & 0x0F, rest[1] & 0x7F, 2
        if n == 126:
            while len(rest) < 4:
                rest += s.recv(65536)
            n, at = struct.unpack("!H", rest[2:4])[0], 4
        elif n == 127:
            while len(rest) < 10:
                rest += s.recv(65536)
            n, at = struct.unpack("!Q", rest[2:10])[0], 10
        while len(rest) < at + n:
            rest += s.recv(65536)
        yield opcode, rest[at:at + n]
        rest = rest[at + n:]


def start(board, elf, passes):
    p = subprocess.Popen([board, "--web", "0", "--screen", "none", "--passes", str(passes), elf],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = b""
    while not line.endswith(b"\n"):
        line += os.read(p.stderr.fileno(), 1)
    return p, int(re.search(rb":(\d+)/", line).group(1))


def host_seconds(summary):
    """The host time of the run its summary tells: 'in 80.663 ms host'."""
    m = re.search(r"in ([\d.]+) (ms|s) host", summary)
    return float(m.group(1)) / (1000 if m.group(2) == "ms" else 1)


def finished(port):
    s, rest = ws_connect(port)
    for opcode, payload in messages(s, rest):
        if opcode == 1 and json.loads(payload)["type"] == "status":
            s.close()
            return json.loads(payload)["finished"]


def run_with_page(board, elf, passes, reading):
    p, port = start(board, elf, passes)
    s, rest = ws_connect(port)
    t0 = time.monotonic()
    ws_send(s, '{"cmd":"pace","what":"unpaced"}')
    updates = 0
    if reading:
        for opcode, payload in messages(s, rest):
            updates += 1
            if opcode == 1 and json.loads(payload).get("finished"):
                break
    else:
        s.close()
        while not finished(port):
            time.sleep(0.5)
    took = time.monotonic() - t0
    p.send_signal(2)
    out, _ = p.communicate(timeout=30)
    # The run's own time (it ran at real time only until the page's first
    # command, a few milliseconds).
    return host_seconds(out.decode()), updates, took


def main():
    board, elf = sys.argv[1], sys.argv[2]
    passes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    plain = subprocess.run([board, "--screen", "none", "--passes", str(passes), elf],
                           stdout=subprocess.PIPE, check=True, text=True).stdout
    alone = host_seconds(plain)
    no_page, _, _ = run_with_page(board, elf, passes, False)
    page, updates, took = run_with_page(board, elf, passes, True)
    print("%d passes unpaced: without --web %.2f s; --web, no page %.2f s; one page %.2f s "
          "(%d messages, %.0f a second)" % (passes, alone, no_page, page, updates, updates / took))


if __name__ == "__main__":
    main()

"""The board program serving its page, for the browser and socket tests.

Starts larkspur-board with --web 0, reads the address from the first line
of its standard error, and stops it with SIGINT; every wait is bounded.
"""

import argparse
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

# What ctest gives every test: the program, the image and the tools.
ARGS = None


def run_tests():
    """Reads the paths ctest gives, then runs the calling module's tests."""
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--board", "--elf", "--expected-screen", "--chromium", "--chromedriver"):
        parser.add_argument(name, required=True)
    # The crafted images (tests/board/core/images), for a page on another image.
    parser.add_argument("--crafted")
    # The board was built with AddressSanitizer: its memory is the sanitizer's.
    parser.add_argument("--sanitized", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


class NoAddress(RuntimeError):
    """The board did not serve: its first line says why (a port taken)."""


class Board:
    def __init__(self, board, elf, *args, web="0", url_host="127.0.0.1"):
        self.proc = subprocess.Popen(
            [board, "--web", web, "--screen", "none", *args, elf],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self._line(20)
        m = re.match(r"web: (http://%s:(\d+)/)$" % re.escape(url_host), line)
        if not m:
            self.stop()
            raise NoAddress("no address on the first line: " + repr(line))
        self.url = m.group(1)
        self.port = int(m.group(2))

    def _line(self, seconds):
        data = b""
        end = time.monotonic() + seconds
        while not data.endswith(b"\n") and time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.1)
            if ready:
                byte = os.read(self.proc.stderr.fileno(), 1)
                if not byte:
                    break
                data += byte
        return data.decode(errors="replace").rstrip("\n")

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        """SIGINT, as Ctrl-C; the exit status and what was left on its outputs."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

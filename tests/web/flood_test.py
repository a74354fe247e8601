#!/usr/bin/python3
"""Pages that flood the board with commands, over loopback: the flooder loses
its socket, the board's memory stays bounded, the run goes on, and Ctrl-C
ends it at once with the usual summary. Commands to a run that has ended
are dropped, and a page is told how many; so are fault windows beyond what
may stand at once. Every loop is bounded in messages and in time.
"""

import json
import socket
import threading
import time
import unittest

from selenium.webdriver.common.by import By

import board_process
from board_process import Board
from hostile_test import Page, frame
from page_test import chrome, wait_for


def args():
    return board_process.ARGS


TIMEOUT = 10          # seconds any one exchange may take
FLOOD_MESSAGES = 200_000
FLOOD_SECONDS = 3
RSS_BOUND_MB = 120    # the program runs in about 20 MB


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS for %d" % pid)


def flood(port, message, rss):
    """Sends `message` as fast as the socket takes it; whether the board
    closed the socket. Samples the board's memory on the way into `rss`."""
    page = Page(port)
    batch = frame(message.encode()) * 1000
    sent, start = 0, time.monotonic()
    closed = False
    try:
        while sent < FLOOD_MESSAGES and time.monotonic() - start < FLOOD_SECONDS:
            page.s.sendall(batch)
            sent += 1000
            rss.append(rss_mb(rss.pid))
        # Still open after the flood: the board must close it soon.
        page.s.settimeout(1)
        end = time.monotonic() + TIMEOUT
        while time.monotonic() < end:
            page.message()
    except socket.timeout:
        pass  # the board let it be
    except (OSError, AssertionError):
        closed = True  # reset, or "the board closed the socket"
    finally:
        page.close()
    return closed


class Rss(list):
    def __init__(self, pid):
        super().__init__()
        self.pid = pid


def statuses(page, until, seconds=TIMEOUT):
    """Reads the page's messages until a status satisfies `until`; that one."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        opcode, payload = page.message()
        if opcode == 0x1:
            m = json.loads(payload)
            if m["type"] == "status" and until(m):
                return m
    raise AssertionError("no such status in %d s" % seconds)


def notice(page, until, seconds=TIMEOUT):
    """The page's next "dropped" notice that satisfies `until`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        opcode, payload = page.message()
        if opcode == 0x1:
            m = json.loads(payload)
            if m["type"] == "dropped" and until(m):
                return m
    raise AssertionError("no such notice in %d s" % seconds)


class Flood(unittest.TestCase):
    def setUp(self):
        self.board = Board(args().board, args().elf, "--raw", "2048")
        self.rss = Rss(self.board.proc.pid)

    def tearDown(self):
        if self.board.running():
            self.board.stop()

    def flood_from(self, clients, message):
        closed = [None] * clients

        def one(i):
            closed[i] = flood(self.board.port, message, self.rss)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(FLOOD_SECONDS + 3 * TIMEOUT)
        self.rss.append(rss_mb(self.board.proc.pid))
        self.assertEqual(closed, [True] * clients, "a flooder keeps its socket")
        self.assertLess(max(self.rss), RSS_BOUND_MB, "the board's memory grew with the flood")

    def assert_runs_on(self):
        page = Page(self.board.port)
        try:
            first = statuses(page, lambda s: True)["seconds"]
            statuses(page, lambda s: s["seconds"] > first)  # virtual time goes on
        finally:
            page.close()

    def assert_interrupted_at_once(self):
        start = time.monotonic()
        status, out, err = self.board.stop()
        took = time.monotonic() - start
        self.assertEqual(status, 130, err)
        self.assertIn("stopped: interrupted", out)
        self.assertLess(took, 5, "Ctrl-C waited for the commands")

    def test_a_flood_of_resets_loses_its_socket_and_ctrl_c_ends_the_run(self):
        self.flood_from(4, '{"cmd":"reset"}')
        self.assert_runs_on()
        # Ctrl-C while another page floods.
        page = Page(self.board.port)
        batch = frame(b'{"cmd":"reset"}') * 300
        try:
            page.s.sendall(batch)
        except OSError:
            pass
        self.assert_interrupted_at_once()
        page.close()

    def test_a_flood_of_fault_windows_stays_bounded(self):
        self.flood_from(4, '{"cmd":"fault","kind":"sda-low","on":true,"seconds":100000}')
        self.rss.append(rss_mb(self.board.proc.pid))
        self.assertLess(max(self.rss), RSS_BOUND_MB)
        self.assert_runs_on()
        self.assert_interrupted_at_once()


class Limits(unittest.TestCase):
    def test_commands_to_an_ended_run_are_dropped_and_counted(self):
        board = Board(args().board, args().elf, "--raw", "2048", "--until", "0.5")
        try:
            page = Page(board.port)
            statuses(page, lambda s: s["finished"])
            for _ in range(50):
                page.send('{"cmd":"volts","value":3.3}')
            self.assertEqual(notice(page, lambda m: m["commands"] == 50)["commands"], 50)
            page.close()
            rss = Rss(board.proc.pid)
            rss.append(rss_mb(board.proc.pid))
            for _ in range(3):
                self.assertTrue(flood(board.port, '{"cmd":"reset"}', rss))
            rss.append(rss_mb(board.proc.pid))
            self.assertLess(max(rss), RSS_BOUND_MB)
            self.assertLess(rss[-1] - rss[0], 10, "memory grew for a run that has ended")
            self.assertTrue(board.running(), "the page of an ended run is served until Ctrl-C")
        finally:
            status, out, err = board.stop()
        self.assertEqual(status, 0, err)

    def test_a_fault_window_beyond_those_standing_is_dropped_and_the_run_goes_on(self):
        # As many windows as may stand, less one, from the command line.
        windows = ["--fault=panel-nack-data@1000-1001"] * 9999
        board = Board(args().board, args().elf, "--raw", "2048", *windows)
        try:
            page = Page(board.port)
            for _ in range(3):
                page.send('{"cmd":"fault","kind":"sda-low","on":true,"seconds":0.5}')
            s = statuses(page, lambda s: s["fault_windows_dropped"] == 2)
            statuses(page, lambda t: t["seconds"] > s["seconds"] + 0.1)
            page.close()
        finally:
            status, _, err = board.stop()
        self.assertEqual(status, 130, err)


class OnThePage(unittest.TestCase):
    """What the page shows of what was dropped, in the browser."""

    @classmethod
    def setUpClass(cls):
        cls.driver = chrome()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def dropped_text(self):
        e = self.driver.find_element(By.ID, "dropped")
        return e.text if e.is_displayed() else ""

    def test_a_command_to_an_ended_run_is_shown_dropped(self):
        board = Board(args().board, args().elf, "--raw", "2048", "--until", "0.5")
        try:
            self.driver.get(board.url)
            wait_for("the end of the run", lambda: "the run has ended" in
                     self.driver.find_element(By.ID, "status").text)
            self.assertEqual(self.dropped_text(), "")
            self.driver.find_element(By.ID, "reset").click()
            self.driver.find_element(By.ID, "reset").click()
            wait_for("the notice", lambda: self.dropped_text() == "2 commands dropped")
        finally:
            board.stop()

    def test_a_fault_window_beyond_the_limit_is_shown_dropped(self):
        windows = ["--fault=panel-nack-data@1000-1001"] * 10000
        board = Board(args().board, args().elf, "--raw", "2048", *windows)
        try:
            self.driver.get(board.url)
            wait_for("the fault kinds", lambda: self.driver.find_elements(
                By.CSS_SELECTOR, "#fault-kind option"))
            self.driver.find_element(By.ID, "fault-on").click()
            wait_for("the notice", lambda: self.dropped_text() ==
                     "1 fault window dropped (too many standing)")
        finally:
            board.stop()


if __name__ == "__main__":
    board_process.run_tests()

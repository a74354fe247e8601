#!/usr/bin/python3
"""The board's page in a real headless Chromium.

The page loads from the board alone; its canvas shows the panel pixel for
pixel as the test kit expects it for a known input; the input set on the page
gives that input's reading; pause stops virtual time.
"""

import csv
import io
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

import board_process
from board_process import Board


def args():
    return board_process.ARGS


# The canvas as text: '#' where the pixel is bright (r + g + b above 192).
CANVAS_TEXT = """
const d = document.getElementById('panel').getContext('2d').getImageData(0, 0, 128, 64).data;
let s = '';
for (let y = 0; y < 64; ++y) {
  for (let x = 0; x < 128; ++x) {
    const i = (y * 128 + x) * 4;
    s += d[i] + d[i + 1] + d[i + 2] > 192 ? '#' : '.';
  }
  s += '\\n';
}
return s;
"""


def expected_screen(raw):
    return subprocess.run([args().expected_screen, args().elf, str(raw)], check=True,
                          capture_output=True, text=True, timeout=30).stdout


# Pixels of the chart in each of its colours: input, reading, fault shade.
CHART_COLOURS = """
const d = document.getElementById('chart').getContext('2d').getImageData(0, 0, 640, 220).data;
const want = {input: [74, 163, 255], reading: [255, 160, 48], fault: [112, 48, 48]};
const n = {input: 0, reading: 0, fault: 0};
for (let i = 0; i < d.length; i += 4) {
  for (const k in want) {
    const c = want[k];
    if (Math.abs(d[i] - c[0]) + Math.abs(d[i + 1] - c[1]) + Math.abs(d[i + 2] - c[2]) < 12) ++n[k];
  }
}
return n;
"""


STRIP_COLOURS = """
const d = document.getElementById('strip').getContext('2d').getImageData(0, 0, 640, 60).data;
const n = {scl: 0, sda: 0};
for (let i = 0; i < d.length; i += 4) {
  if (Math.abs(d[i] - 143) + Math.abs(d[i + 1] - 209) + Math.abs(d[i + 2] - 143) < 40) ++n.scl;
  if (Math.abs(d[i] - 224) + Math.abs(d[i + 1] - 192) + Math.abs(d[i + 2] - 96) < 40) ++n.sda;
}
return n;
"""


def png_chunks(data):
    """A PNG file's chunks: [(type, bytes)]."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    chunks, at = [], 8
    while at < len(data):
        n = struct.unpack("!I", data[at:at + 4])[0]
        chunks.append((data[at + 4:at + 8], data[at + 8:at + 8 + n]))
        at += 12 + n
    return chunks


def chrome():
    options = webdriver.ChromeOptions()
    options.binary_location = args().chromium
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--user-data-dir=" + tempfile.mkdtemp(prefix="larkspur-chromium-")):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service(args().chromedriver), options=options)
    driver.set_page_load_timeout(30)
    return driver


def wait_for(what, condition, seconds=30, hopeless=None):
    """Waits for condition() to hold; fails at once when hopeless() says
    why it can no longer come."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        why = hopeless() if hopeless else None
        if why:
            raise AssertionError("%s can no longer come: %s" % (what, why))
        time.sleep(0.05)
    raise AssertionError("waited %d s for %s" % (seconds, what))


def pass_of(status):
    """The pass the status line names, 0 at start-up."""
    m = re.search(r"pass (\d+)", status)
    return int(m.group(1)) if m else 0


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="larkspur-web-")
        cls.log = os.path.join(cls.files, "bus.log")
        cls.bus_lines = []
        cls.record = os.path.join(cls.files, "record.csv")
        cls.served_csv = None
        cls.board = Board(args().board, args().elf, "--paused", "--raw", "2048", "--log", cls.log,
                          "--png", cls.files, "--record", cls.record)
        cls.driver = chrome()
        cls.driver.get(cls.board.url)
        wait_for("the socket", lambda: cls.text("connection") == "connected",
                 hopeless=lambda: not cls.board.running() and "the board has exited")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, _, err = cls.board.stop()
        if status not in (0, 130):
            raise AssertionError("the board ended with %s: %s" % (status, err))
        # The page's bus lines are the log's lines of the same run.
        with open(cls.log) as f:
            logged = set(f.read().splitlines())
        missing = [line for line in cls.bus_lines if line not in logged]
        if not cls.bus_lines or missing:
            raise AssertionError("bus lines not in the log: %s" % missing[:3])
        # The record the page served is the start of the one --record wrote.
        with open(cls.record) as f:
            recorded = f.read().splitlines()
        served = cls.served_csv.splitlines() if cls.served_csv else []
        if len(served) < 2 or recorded[:len(served)] != served:
            raise AssertionError("served %r, recorded %r" % (served[:3], recorded[:3]))

    @classmethod
    def text(cls, element_id):
        return cls.driver.find_element(By.ID, element_id).text

    @classmethod
    def ended(cls):
        """Why the page will show nothing new: the board gone or the run
        ended; None while it runs."""
        if not cls.board.running():
            return "the board has exited"
        if cls.text("connection") != "connected":
            return "the page says " + repr(cls.text("connection"))
        status = cls.text("status")
        return "the run has ended: " + status if "the run has ended" in status else None

    @classmethod
    def wait(cls, what, condition, seconds=30, hopeless=None):
        return wait_for(what, condition, seconds,
                        lambda: cls.ended() or (hopeless() if hopeless else None))

    def wait_for_panel(self, what, expected):
        """Paused after a reading, the canvas comes to expected; one that
        stays another picture for two seconds will not."""
        still = {"canvas": None, "since": time.monotonic()}

        def settled_elsewhere():
            canvas, now = self.canvas(), time.monotonic()
            if canvas != still["canvas"]:
                still["canvas"], still["since"] = canvas, now
                return None
            status = self.text("status")
            if "paused" not in status or now - still["since"] < 2:
                return None
            differ = sum(a != b for a, b in zip(canvas, expected))
            return "paused (%s) with %d pixels other than expected:\n%s" % (status, differ, canvas)

        self.wait(what, lambda: self.canvas() == expected, hopeless=settled_elsewhere)

    def canvas(self):
        return self.driver.execute_script(CANVAS_TEXT)

    def next_reading(self):
        before = self.text("status")
        self.driver.find_element(By.ID, "next").click()
        # The reading comes in the next pass or the one after (when this
        # one had sampled already).
        last = pass_of(before) + 2
        return self.wait("a reading", lambda: "reading" in self.text("status")
                         and self.text("status") != before and "paused" in self.text("status")
                         and self.text("status"),
                         hopeless=lambda: pass_of(self.text("status")) > last
                         and "no reading by " + self.text("status"))

    def test_1_loads_from_the_board_alone_and_draws_the_panel_as_expected(self):
        self.next_reading()
        expected = expected_screen(2048)
        self.wait_for_panel("the panel of code 2048", expected)
        origin = self.board.url.rstrip("/")
        resources = self.driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        resources.append(self.driver.current_url)
        for url in resources:
            self.assertTrue(url.startswith(origin), url)
        # The download is the picture --png wrote of this phase, its text the
        # same but for how the input is put.
        with urllib.request.urlopen(self.board.url + "panel.png", timeout=30) as r:
            served = png_chunks(r.read())
        with open(os.path.join(self.files, "pass1-4-reading.png"), "rb") as f:
            written = png_chunks(f.read())
        pixels = lambda chunks: [c for c in chunks if c[0] in (b"IHDR", b"IDAT")]
        self.assertEqual(pixels(served), pixels(written))
        texts = lambda chunks: {c[1].split(b"\0")[0]: c[1].split(b"\0")[1] for c in chunks
                                if c[0] == b"tEXt" and not c[1].startswith(b"Input")}
        self.assertEqual(texts(served), texts(written))

    def test_2_an_input_set_on_the_page_gives_its_reading(self):
        # As a person does: select what the field holds, type, leave it.
        field = self.driver.find_element(By.ID, "volts")
        field.click()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("5", Keys.TAB)
        code = int(self.wait("the code of 5 V",
                             lambda: self.text("code") != "code 2048" and self.text("code"))
                   .split()[1])
        self.next_reading()
        self.next_reading()  # the first may have sampled before the change
        expected = expected_screen(code)
        self.wait_for_panel("the panel of code %d" % code, expected)

    def test_3_paused_virtual_time_stands(self):
        self.assertIn("paused", self.text("status"))
        first = self.text("status").split(" s ")[0]
        time.sleep(0.5)
        self.assertEqual(self.text("status").split(" s ")[0], first)
        self.driver.find_element(By.ID, "pause").click()
        self.wait("time going on", lambda: self.text("status").split(" s ")[0] != first)
        self.driver.find_element(By.ID, "pause").click()
        self.wait("paused again", lambda: "paused" in self.text("status"))
        # A speed step while paused sets the speed to go on at; the run
        # stays paused (it once resumed).
        self.driver.find_element(By.ID, "faster").click()
        self.wait("paused at 10x", lambda: "paused (10x)" in self.text("status"))
        first = self.text("status").split(" s ")[0]
        time.sleep(0.5)
        self.assertEqual(self.text("status").split(" s ")[0], first)
        self.assertEqual(self.driver.find_element(By.ID, "pause").text, "resume")
        self.driver.find_element(By.ID, "slower").click()
        self.wait("paused at real time", lambda: "paused (1x real time)" in self.text("status"))

    def test_4_a_fault_from_the_page_darkens_the_panel_and_it_comes_back(self):
        self.next_reading()
        code = int(self.text("code").split()[1])
        # The panel loses its power from now past the start of the next pass:
        # that pass cannot reach it, the one after sets it up again.
        Select(self.driver.find_element(By.ID, "fault-kind")).select_by_value("panel-power-loss")
        seconds = self.driver.find_element(By.ID, "fault-seconds")
        seconds.click()
        seconds.send_keys(Keys.CONTROL, "a")
        seconds.send_keys("201")
        self.driver.find_element(By.ID, "fault-on").click()
        self.wait("the fault on", lambda: self.text("faults") == "panel-power-loss")
        dark = "\n".join(["." * 128] * 64) + "\n"
        self.wait("a dark panel", lambda: self.canvas() == dark)
        # The next pass ends with the panel still dark; the one after shows
        # the reading again.
        expected = expected_screen(code)
        self.next_reading()
        self.assertEqual(self.canvas(), dark)
        self.next_reading()
        self.assertEqual(self.text("faults"), "none")
        # As in the fault tests: the address went unanswered once, the
        # panel was set up again once.
        self.assertEqual(self.text("fault-record"), "i2c_addr_timeouts 1, panel_reinits 1")
        self.wait_for_panel("the panel back with code %d" % code, expected)

    def test_5_the_chart_shows_input_reading_and_the_fault(self):
        # By now: two inputs, readings of both, a power loss of the panel.
        counts = self.driver.execute_script(CHART_COLOURS)
        for what in ("input", "reading", "fault"):
            self.assertGreater(counts[what], 50, "%s: %s" % (what, counts))

    def test_6_the_bus_newest_first_and_a_transaction_drawn(self):
        items = self.driver.find_elements(By.CSS_SELECTOR, "#bus li")
        self.assertGreater(len(items), 100)
        lines = [li.text for li in items]
        times = [float(line.split(" s ")[0]) for line in lines]
        self.assertEqual(times, sorted(times, reverse=True))
        for line in lines:
            self.assertRegex(line, r"^\d+\.\d{9} s  0x3C W  ")
        type(self).bus_lines = lines
        items[0].click()
        counts = self.driver.execute_script(STRIP_COLOURS)
        self.assertGreater(counts["scl"], 50, counts)
        self.assertGreater(counts["sda"], 50, counts)

    def test_7_two_browsers_on_one_board_and_one_that_goes(self):
        other = chrome()
        try:
            other.get(self.board.url)
            self.wait("the second page", lambda: other.find_element(By.ID, "status").text
                      == self.text("status"))
            # Either page drives the one board: resumed from the second...
            other.find_element(By.ID, "pause").click()
            self.wait("running, seen on the first", lambda: "real time" in self.text("status"))
        finally:
            other.quit()  # ...which goes while the board runs
        first = self.text("status").split(" s ")[0]
        self.wait("time going on", lambda: self.text("status").split(" s ")[0] != first)
        self.driver.find_element(By.ID, "pause").click()
        self.wait("paused from the first", lambda: "paused" in self.text("status"))
        self.assertTrue(self.board.running())

    def test_8_contrast_noise_and_the_record_of_readings(self):
        # The firmware sets the contrast to 255 (81 FF) when it sets up the panel.
        self.assertEqual(self.text("contrast"), "contrast 255 of 255")
        noise = self.driver.find_element(By.ID, "noise")
        noise.click()
        noise.send_keys(Keys.CONTROL, "a")
        noise.send_keys("40", Keys.TAB)
        self.wait("the noise taken", lambda: self.driver.find_element(By.ID, "noise")
                  .get_attribute("value") == "40")
        self.next_reading()
        last = self.next_reading()
        with urllib.request.urlopen(self.board.url + "readings.csv", timeout=30) as r:
            self.assertIn("text/csv", r.headers["Content-Type"])
            type(self).served_csv = r.read().decode()
        rows = list(csv.DictReader(io.StringIO(self.served_csv)))
        passes = int(re.search(r"pass (\d+)", last).group(1))
        self.assertEqual(len(rows), passes)
        self.assertIn("reading " + rows[-1]["reading"], last)
        # With a sigma of 40 LSB the ten codes of a reading are not all one.
        codes = [rows[-1][k] for k in rows[-1] if k.startswith("code")]
        self.assertEqual(len(codes), 10, rows[-1].keys())
        self.assertGreater(len(set(codes)), 1, codes)
        noise.click()
        noise.send_keys(Keys.CONTROL, "a")
        noise.send_keys("0", Keys.TAB)


class Debugger(unittest.TestCase):
    """The page beside gdb: it shows when the debugger holds the core."""

    def test_the_page_shows_the_core_held_by_the_debugger(self):
        board = Board(args().board, args().elf, "--gdb", "0")
        driver = None
        gdb = None
        try:
            m = re.search(r"waiting for gdb on 127\.0\.0\.1:(\d+)", board._line(20))
            self.assertTrue(m, "no gdb port")
            driver = chrome()
            driver.get(board.url)
            halted = lambda: driver.find_element(By.ID, "halted")
            gdb = subprocess.Popen(
                [shutil.which("gdb-multiarch"), "-q", "-batch", "-nx", args().elf,
                 "-ex", "target remote :" + m.group(1), "-ex", "break main", "-ex", "continue",
                 "-ex", "shell sleep 4", "-ex", "delete", "-ex", "detach"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            wait_for("the breakpoint shown", lambda: halted().is_displayed()
                     and "halted by the debugger: breakpoint at main" in halted().text)
            out, _ = gdb.communicate(timeout=60)
            self.assertEqual(gdb.returncode, 0, out)
            # Detached, the board runs on at real time.
            wait_for("the hold gone", lambda: not halted().is_displayed())
            first = driver.find_element(By.ID, "status").text.split(" s ")[0]
            wait_for("time going on", lambda: driver.find_element(By.ID, "status").text
                     .split(" s ")[0] != first)
            wait_for("the speed achieved", lambda: re.fullmatch(
                r"[\d.]+×", driver.find_element(By.ID, "achieved").text))
        finally:
            if gdb and gdb.poll() is None:
                gdb.kill()
                gdb.communicate()
            if driver:
                driver.quit()
            board.stop()


if __name__ == "__main__":
    board_process.run_tests()

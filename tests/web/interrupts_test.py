#!/usr/bin/python3
"""The button of the image driven by interrupts (larkspur-interrupts.elf:
PA0 pulled up, EXTI0 on the falling edge), pressed from the page's pins
pane in a real headless Chromium: the handler switches the panel's line from
the input in volts to the raw code. The line is read from the record the
page downloads ("the readings as CSV"), one row a change of the line, and
the panel's canvas shows a new line.
"""

import csv
import io
import os
import unittest

from selenium.webdriver.common.by import By

import board_process
import pin_pane
from board_process import Board
from page_test import chrome, wait_for

VOLTS_LINE = "IN: 12.650 V"  # 2048 x 3.3 V / 4096 x 115 / 15
RAW_LINE = "RAW: 2048"

# The panel's rows 24 to 31 (page 3, where the image writes its line), lit
# pixels as '#'.
LINE_PIXELS = """
const d = document.getElementById('panel').getContext('2d').getImageData(0, 0, 128, 64).data;
let s = '';
for (let y = 24; y < 32; ++y) for (let x = 0; x < 128; ++x) s += d[(y * 128 + x) * 4 + 3] > 0 && (d[(y * 128 + x) * 4] + d[(y * 128 + x) * 4 + 1] + d[(y * 128 + x) * 4 + 2]) > 200 ? '#' : '.';
return s;
"""

FETCH_CSV = """
const done = arguments[arguments.length - 1];
fetch(document.getElementById('download-csv').href).then(r => r.text()).then(done, e => done(''));
"""


def args():
    return board_process.ARGS


class Interrupts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        image = os.path.join(os.path.dirname(args().elf), "larkspur-interrupts.elf")
        cls.board = Board(args().board, image, "--raw", "2048")
        cls.driver = chrome()
        cls.driver.set_script_timeout(10)
        cls.driver.get(cls.board.url)
        cls.wait("the socket", lambda: cls.driver.find_element(By.ID, "connection").text ==
                 "connected")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, _, err = cls.board.stop()
        if status != 130:
            raise AssertionError("the board ended with %s: %s" % (status, err))

    @classmethod
    def wait(cls, what, condition):
        return wait_for(what, condition,
                        hopeless=lambda: not cls.board.running() and "the board has exited")

    def lines(self):
        """The panel's line at each change, from the page's record."""
        text = self.driver.execute_async_script(FETCH_CSV)
        return [row["line"] for row in csv.DictReader(io.StringIO(text))]

    def test_a_press_from_the_pane_switches_the_line(self):
        self.wait("the volts line", lambda: self.lines() == [VOLTS_LINE])
        before = self.driver.execute_script(LINE_PIXELS)
        self.assertIn("#", before)
        pin_pane.press(self.driver, "PA0", 0.1)
        try:
            self.wait("the raw line", lambda: self.lines() == [VOLTS_LINE, RAW_LINE])
        except AssertionError as e:
            raise AssertionError("%s; the record's lines: %s" % (e, self.lines()))
        self.assertEqual(pin_pane.error(self.driver), "")
        self.wait("the canvas's new line",
                  lambda: self.driver.execute_script(LINE_PIXELS) not in (before, "." * 1024))


if __name__ == "__main__":
    board_process.run_tests()

#!/usr/bin/python3
"""The page's pins in a real headless Chromium, on a crafted image that makes
PA0 an input with its pull-up: driven low from the page it reads 0, let go
it reads 1 again, as IDR reads it; a press holds it low for its virtual time
(paused, the time stands and so does the press); another pin is its own; a
pin the board lacks is refused on the page with the board's reason.
"""

import os
import time
import unittest

from selenium.webdriver.common.by import By

import board_process
import pin_pane
from board_process import Board
from page_test import chrome, wait_for


def args():
    return board_process.ARGS


LET_GO = ("PA0", "1", "let go", "GPIOA.IDR 0x0001")  # the pull-up; no other pin of A is high
LOW = ("PA0", "0", "driven low by hand", "GPIOA.IDR 0x0000")


class Pins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = Board(args().board, os.path.join(args().crafted, "pa0_pull_up.elf"))
        cls.driver = chrome()
        cls.driver.get(cls.board.url)
        cls.wait("the socket", lambda: cls.text("connection") == "connected")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status, _, err = cls.board.stop()
        if status != 130:
            raise AssertionError("the board ended with %s: %s" % (status, err))

    @classmethod
    def text(cls, element_id):
        return cls.driver.find_element(By.ID, element_id).text

    @classmethod
    def wait(cls, what, condition):
        return wait_for(what, condition,
                        hopeless=lambda: not cls.board.running() and "the board has exited")

    def wait_shown(self, what, expected):
        """The pane comes to show `expected`; the failure says what it showed."""
        try:
            self.wait(what, lambda: pin_pane.shown(self.driver) == expected)
        except AssertionError as e:
            raise AssertionError("%s; the pane shows %s" % (e, pin_pane.shown(self.driver)))

    def test_1_let_go_the_pull_up_reads_1(self):
        pin_pane.name_pin(self.driver, "PA0")
        self.wait_shown("PA0 at its pull-up", LET_GO)

    def test_2_driven_low_it_reads_0_and_let_go_1_again(self):
        pin_pane.drive(self.driver, "PA0", "0")
        self.wait_shown("PA0 low", LOW)
        pin_pane.drive(self.driver, "PA0", "z")
        self.wait_shown("PA0 let go", LET_GO)
        pin_pane.drive(self.driver, "PA0", "1")
        self.wait_shown("PA0 high", ("PA0", "1", "driven high by hand", "GPIOA.IDR 0x0001"))
        pin_pane.drive(self.driver, "PA0", "z")
        self.wait_shown("PA0 let go", LET_GO)

    def test_3_a_press_holds_it_low_for_its_virtual_time(self):
        self.driver.find_element(By.ID, "pause").click()
        self.wait("paused", lambda: "paused" in self.text("status"))
        pin_pane.press(self.driver, "PA0", 0.5)
        self.wait_shown("PA0 pressed", LOW)
        time.sleep(1)  # paused: virtual time stands, and the press with it
        self.assertEqual(pin_pane.shown(self.driver), LOW)
        self.driver.find_element(By.ID, "pause").click()
        self.wait_shown("PA0 let go after the press", LET_GO)

    def test_4_another_pin_is_its_own(self):
        # PC13 a floating input: high while driven, low let go; PA0 stays.
        pin_pane.drive(self.driver, "PC13", "1")
        self.wait_shown("PC13 high", ("PC13", "1", "driven high by hand", "GPIOC.IDR 0x2000"))
        pin_pane.drive(self.driver, "PC13", "z")
        self.wait_shown("PC13 let go", ("PC13", "0", "let go", "GPIOC.IDR 0x0000"))
        pin_pane.name_pin(self.driver, "PA0")
        self.wait_shown("PA0 as it was", LET_GO)

    def test_5_a_pin_the_board_lacks_is_refused_on_the_page(self):
        cases = [
            (lambda: pin_pane.drive(self.driver, "PF0", "0"),
             "pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)"),
            (lambda: pin_pane.drive(self.driver, "PA16", "1"),
             "pin: give a pin, PA0 to PE15, and 0, 1 or z (let go)"),
            (lambda: pin_pane.press(self.driver, "PA0", 0),
             "press: give a pin, PA0 to PE15, and the seconds to hold it low, more than 0 and "
             "up to 100000"),
        ]
        for act, expected in cases:
            act()
            self.wait("the refusal " + expected, lambda: pin_pane.error(self.driver) == expected)
        # Nothing was driven: PA0 is at its pull-up still.
        pin_pane.name_pin(self.driver, "PA0")
        self.wait_shown("PA0 as it was", LET_GO)
        self.assertEqual(pin_pane.error(self.driver), "")


if __name__ == "__main__":
    board_process.run_tests()

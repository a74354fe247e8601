"""The page's pins, as a test drives them: a pin named and driven 0, 1 or z
(let go), or pressed (low for some seconds of virtual time, then let go),
and what the pane shows of it; the same commands as the page's messages,
for a test on the socket. Any test that needs a pin driven from the page (a
press that wakes an interrupt handler) takes these as they are.
"""

import json

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


def _type(driver, element_id, text):
    """As a person does: select what the field holds, type."""
    field = driver.find_element(By.ID, element_id)
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text)


def name_pin(driver, pin):
    _type(driver, "pin-name", pin)


def drive(driver, pin, level):
    """Drives `pin` ("PA0") from now on: level "0", "1" or "z"."""
    name_pin(driver, pin)
    driver.find_element(By.ID, "pin-" + level).click()


def press(driver, pin, seconds):
    """Holds `pin` low for `seconds` of virtual time, then lets it go."""
    name_pin(driver, pin)
    _type(driver, "press-seconds", str(seconds))
    driver.find_element(By.ID, "pin-press").click()


def shown(driver):
    """What the pane shows: (pin, level as IDR reads it, its drive by hand,
    its port's IDR), as ("PA0", "0", "driven low by hand", "GPIOA.IDR 0x0000")."""
    text = lambda element_id: driver.find_element(By.ID, element_id).text
    return text("pin-shown"), text("pin-level"), text("pin-hand"), text("pin-idr")


def error(driver):
    """Why the board refused the pane's last command ("" when it did not)."""
    e = driver.find_element(By.ID, "pin-error")
    return e.text if e.is_displayed() else ""


def pin_message(pin, level):
    return json.dumps({"cmd": "pin", "pin": pin, "level": level})


def press_message(pin, seconds):
    return json.dumps({"cmd": "press", "pin": pin, "seconds": seconds})


def level_in(status, pin):
    """The level a status message says IDR reads for `pin` ("PA0"): 0 or 1."""
    port, bit = ord(pin[1]) - ord("A"), int(pin[2:])
    return (status["pins"]["idr"][port] >> bit) & 1


def driven_in(status, pin):
    """How a status message says `pin` is driven by hand: "0", "1" or "z"."""
    port, bit = ord(pin[1]) - ord("A"), int(pin[2:])
    if (status["pins"]["low"][port] >> bit) & 1:
        return "0"
    return "1" if (status["pins"]["high"][port] >> bit) & 1 else "z"

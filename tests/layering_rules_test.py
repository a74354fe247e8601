#!/usr/bin/env python3
"""The layering check catches an include however it is written.

Each case lays a small tree in a temporary folder, with one include against
the layers written another way, and expects the check to name it; the tree
without it must pass.
"""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import layering_test  # noqa: E402

# A tree that keeps the layers: a model on the core's registers, the board's
# wiring on the model, a face on the board, the firmware on its platform.
CLEAN = {
    "board/core/board.h": '#include "board/core/registers.h"\n',
    "board/core/cpu.h": "",
    "board/core/registers.h": "#include <cstdint>\n",
    "board/models/adc.h": '#include "board/core/registers.h"\n',
    "board/models/adc.cpp": '#include "board/models/adc.h"\n#include <vector>\n',
    "board/voltmeter.h": '#include "board/models/adc.h"\n#include "board/core/board.h"\n',
    "frontend/run/run_controller.h": '#include "board/voltmeter.h"\n',
    "frontend/cli/session.h": '#include "frontend/run/run_controller.h"\n',
    "Platform/include/stm32f10x.h": "#include <cstdint>\n",
    "User/main.cpp": '#include "stm32f10x.h"\n#include "delay/delay.h"\n',
    "User/delay/delay.h": '#include "stm32f10x.h"\n',
    "tests/board/adc_test.cpp": '#include "board/core/board.h"\n#include "delay/delay.h"\n',
}

# (what, file, its text, what the problem line must say)
CASES = [
    ("a model climbing to a face", "board/models/adc.cpp",
     '#include "../../frontend/run/run_controller.h"\n', "frontend/run/run_controller.h"),
    ("a model naming a face in angle brackets", "board/models/adc.cpp",
     "#include <frontend/run/run_controller.h>\n", "frontend/run/run_controller.h"),
    ("a path that climbs back out of board/", "board/models/adc.cpp",
     '#include "board/../frontend/cli/session.h"\n', "frontend/cli/session.h"),
    ("a model reaching the run loop through a core header", "board/core/registers.h",
     '#include "board/core/cpu.h"\n', "board/core/cpu.h through board/models/adc.h"),
    ("the board's wiring including a face", "board/voltmeter.h",
     '#include "frontend/run/run_controller.h"\n', "board reaches frontend/run"),
    ("the firmware climbing into the host", "User/main.cpp",
     '#include "../board/core/board.h"\n', "User reaches board/core/board.h"),
    ("the firmware naming the host from the root", "User/delay/delay.h",
     '#include "board/core/board.h"\n', "User reaches board/core/board.h"),
    ("the platform including the application", "Platform/include/stm32f10x.h",
     '#include "delay/delay.h"\n', "Platform reaches User/delay/delay.h"),
    ("a folder with no rule", "board/extra/thing.cpp", "", "board/extra/ has no layering rule"),
    ("a new top folder", "gadgets/thing.h", "", "gadgets/ has no layering rule"),
]


def lay(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class LayeringRules(unittest.TestCase):
    def problems(self, changes):
        with tempfile.TemporaryDirectory() as d:
            root = pathlib.Path(d)
            lay(root, {**CLEAN, **changes})
            _, problems = layering_test.check(root)
            return problems

    def test_the_clean_tree_passes(self):
        self.assertEqual(self.problems({}), [])

    def test_every_form_of_a_wrong_include_is_named(self):
        for what, rel, text, said in CASES:
            with self.subTest(what):
                problems = self.problems({rel: CLEAN.get(rel, "") + text})
                self.assertTrue(any(said in p for p in problems), f"{what}: {problems}")

    def test_the_project_itself_keeps_its_layers(self):
        files, problems = layering_test.check(pathlib.Path(__file__).resolve().parent.parent)
        self.assertGreater(len(files), 100)
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()

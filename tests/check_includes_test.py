#!/usr/bin/env python3
"""scripts/check_includes.py on small planted source trees: each fault fails the check
with a line naming it, and a tree without one passes."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check_includes.py")

# Two modules of core/: b uses a, both declare what they define.
CLEAN = {
    "core/a.h": "#pragma once\n// The a value.\nint a_value();\n",
    "core/a.cpp": '#include "core/a.h"\n\nint a_value() { return 1; }\n',
    "core/b.h": "#pragma once\n\nint b_value();\n",
    "core/b.cpp": '#include "core/b.h"\n#include "core/a.h"\n\nint b_value() { return a_value() + 1; }\n',
}

CASES = [
    # (name, changes to CLEAN, the fault line expected, or None for a pass)
    ("Clean", {}, None),
    ("DeclarationInTheWrongHeader",
     {"core/a.h": "#pragma once\nint a_value();\n// Defined by b.\nint b_twice(int x);\n",
      "core/b.cpp": CLEAN["core/b.cpp"] + "\nint b_twice(int x) {\n  return 2 * x;\n}\n"},
     "core/a.h:4: b_twice declared here but defined in core/b (core/b.cpp:6)"),
    ("DeclarationInsideANamespace",
     {"core/a.h": "#pragma once\nnamespace hv {\nint a_value();\nint b_twice(int x);\n}\n",
      "core/b.cpp": CLEAN["core/b.cpp"] + "namespace hv {\nint b_twice(int x) { return 2 * x; }\n}\n"},
     "core/a.h:4: b_twice declared here but defined in core/b (core/b.cpp:6)"),
    # A source without a header of its own is a part of the module it implements.
    ("DefinedInAPartOfTheSameModule",
     {"core/a.h": CLEAN["core/a.h"] + "int a_more();\n",
      "core/a_more.cpp": '#include "core/a.h"\n\nint a_more() { return a_value(); }\n'},
     None),
    # The same name kept file-local elsewhere is no definition of the declared one (here
    # defined by no product source at all).
    ("SameNameFileLocalElsewhere",
     {"core/a.h": CLEAN["core/a.h"] + "int a_hook();\nint a_spare();\n",
      "core/b.cpp": CLEAN["core/b.cpp"] + "namespace {\nint a_hook() { return 3; }\n}\n"
                    "static int a_spare() { return 4; }\n"},
     None),
    # Calls, members, comments and strings are no declarations.
    ("NoDeclarationsOutsideFileScope",
     {"core/a.h": CLEAN["core/a.h"] + "struct Holder {\n  int b_value();\n};\n"
                  "// int b_value();\nconstexpr char TEXT[] = \"int b_value();\";\n"
                  "inline int a_twice() { return 2 * b_value(); }\n"},
     None),
    ("IncludeCircle",
     {"core/a.h": '#pragma once\n#include "core/b.h"\nint a_value();\n'},
     "include circle: core/a -> core/b -> core/a (core/a.h:2, core/b.cpp:2)"),
    ("UpwardInclude",
     {"launcher/c.h": "#pragma once\nint c_value();\n",
      "launcher/c.cpp": '#include "launcher/c.h"\nint c_value() { return 0; }\n',
      "core/b.cpp": CLEAN["core/b.cpp"] + '#include "launcher/c.h"\n'},
     "core/b.cpp:5: core/ includes launcher/c.h"),
]


class PlantedTrees(unittest.TestCase):
    def test_each_fault_fails_and_a_clean_tree_passes(self):
        for name, changes, fault in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="include-check-") as root:
                for path, text in {**CLEAN, **changes}.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                done = subprocess.run([sys.executable, CHECK, root], capture_output=True,
                                      text=True, timeout=30)
                lines = done.stdout.splitlines()
                if fault is None:
                    self.assertEqual(0, done.returncode, done.stdout + done.stderr)
                else:
                    self.assertEqual(1, done.returncode, done.stdout + done.stderr)
                    self.assertEqual([fault], lines)


if __name__ == "__main__":
    unittest.main()

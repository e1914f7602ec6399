#!/usr/bin/env python3
"""Plants includes and files that cross the layers into a copy of the sources and checks that
scripts/check-layers names each one, and that the copy as it stands passes.

    check_layers_test.py PORTABLE_FILE...
"""
import os
import shutil
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
checker = os.path.join(root, "scripts", "check-layers")
portable = sys.argv[1:]

# What is planted (file: line added at its end, a new file when it is not there), and what the check says.
cases = [
    ("a new folder",
     {"beep/beep.cpp": '#include "editor/action_editor.h"'},
     "beep/: a folder the layer check has no rule for"),
    ("alert/ including the exports",
     {"alert/alert_action.cpp": '#include "exports/entry_points.h"'},
     "exports/entry_points.h: only exports/ itself uses exports/"),
    ("alert/ including the exports' Win32-free texts",
     {"alert/alert_action.cpp": '#include "exports/action_texts.h"'},
     "only exports/ itself uses exports/"),
    ("the bottom layer including the exports in angle brackets",
     {"host/host_string.cpp": "#include <exports/entry_points.h>"},
     "only exports/ itself uses exports/"),
    ("the exports reached by a relative path",
     {"editor/action_editor.cpp": '#include "../exports/entry_points.h"'},
     "only exports/ itself uses exports/"),
    ("dialog/ including editor/",
     {"dialog/controls.cpp": '#include "editor/action_editor.h"'},
     "dialog/ may not use editor/"),
    ("a file in a folder of a layer's folder",
     {"dialog/parts/extra.cpp": '#include "editor/control_table.h"'},
     "dialog/ may not use editor/"),
    ("a kind of source file the folder has no rule for",
     {"alert/extra.hpp": "#pragma once"},
     "alert/ holds no .hpp files by its rule"),
    ("code at the top of the tree",
     {"extra.cpp": "int x;"},
     "extra.cpp: code outside the folders the layer check has rules for"),
    ("the stand-in host including the plug-in's Win32-free code",
     {"standin/pe_image.cpp": '#include "alert/parse_timeout.h"'},
     "standin/ may not use alert/"),
    ("the stand-in host including the tool",
     {"standin/pe_image.cpp": '#include "tool/session.h"'},
     "standin/ may not use tool/"),
    ("the tool including the plug-in's Win32-free code",
     {"tool/parse.cpp": '#include "host/text_buffer.h"'},
     "tool/ may not use host/"),
    ("the tool including the plug-in",
     {"tool/session.cpp": '#include "editor/action_editor.h"'},
     "tool/ may not use editor/"),
    ("a plug-in layer including the stand-in host",
     {"host/host_string.cpp": '#include "standin/pe_image.h"'},
     "host/ may not use standin/"),
    ("a plug-in layer including the tool",
     {"exports/entry_points.cpp": '#include "tool/parse.h"'},
     "exports/ may not use tool/"),
    ("a header of the stand-in host that only the tests include",
     {"standin/test_only.h": "#pragma once", "tests/host/bridge_test.cpp": '#include "standin/test_only.h"'},
     "standin/test_only.h: included only from tests/"),
    ("a header of the stand-in host included by nothing but its own source",
     {"standin/test_only.h": "#pragma once", "standin/test_only.cpp": '#include "standin/test_only.h"'},
     "standin/test_only.h: included only from tests/"),
    ("a header of the stand-in host that only the tool includes",
     {"standin/tool_only.h": "#pragma once", "tool/session.cpp": '#include "standin/tool_only.h"'},
     "standin/tool_only.h: reached only from tool/"),
    ("a header of the stand-in host that only the tool reaches, through another one of its own",
     {"standin/tool_only.h": "#pragma once", "standin/tool_only_user.h": '#include "standin/tool_only.h"',
      "tool/session.cpp": '#include "standin/tool_only_user.h"'},
     "standin/tool_only.h: reached only from tool/"),
    ("the reading of DLL files including the stand-in host",
     {"dllfile/pe_file.cpp": '#include "standin/pe_image.h"'},
     "dllfile/ may not use standin/"),
    ("the reading of DLL files including the plug-in's Win32-free code",
     {"dllfile/pe_file.cpp": '#include "alert/parse_timeout.h"'},
     "dllfile/ may not use alert/"),
    ("Win32-free code including Windows",
     {"alert/parse_timeout.cpp": "#include <windows.h>"},
     "the Win32-free code may include only itself"),
]


def copy_of_sources(into):
    ignore = shutil.ignore_patterns(".git", "build", "dist")
    for name in os.listdir(root):
        source = os.path.join(root, name)
        if name in {".git", "build", "dist"}:
            continue
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(into, name), ignore=ignore)
        else:
            shutil.copy2(source, into)


def check(tree):
    run = subprocess.run([sys.executable, checker, "--root", tree, *portable], capture_output=True, text=True)
    return run.returncode, run.stdout


failures = []
with tempfile.TemporaryDirectory() as scratch:
    clean = os.path.join(scratch, "clean")
    os.mkdir(clean)
    copy_of_sources(clean)
    status, output = check(clean)
    if status != 0:
        failures.append(f"the sources as they stand: status {status}\n{output}")
    for number, (what, plants, expected) in enumerate(cases):
        tree = os.path.join(scratch, f"case{number}")
        shutil.copytree(clean, tree)
        for path, line in plants.items():
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "a", encoding="utf-8") as planted:
                planted.write(f"\n{line}\n")
        status, output = check(tree)
        if status != 1 or expected not in output:
            failures.append(f"{what}: status {status}, expected 1 and \"{expected}\"; it said:\n{output}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Fails when the README quotes a test that does not exist: every `Suite.Name` (a GoogleTest filter) and
`area.Suite.Name` or `area.Name` (a CTest name, dots escaped or not) in it must name a test in the sources."""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

gtests = set()  # (suite, name)
ctests = set()  # whole names given to add_test
for folder in ("tests", "fuzz", "cmake", "."):
    top = os.path.join(root, folder)
    for path, dirs, files in os.walk(top):
        if folder == ".":
            dirs[:] = []
        for file in files:
            text = open(os.path.join(path, file), encoding="utf-8", errors="replace").read()
            if file.endswith(".cpp"):
                for suite, name in re.findall(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", text):
                    gtests.add((suite, name))
            elif file == "CMakeLists.txt" or file.endswith(".cmake"):
                ctests.update(re.findall(r"add_test\(\s*NAME\s+([\w.]+)", text))

# A test name: segments joined by dots (escaped in a regular expression), the last one a CamelCase name.
quoted = re.compile(r"(?<![\w/.\\])(?:[a-z][a-z0-9]*\\?\.)*(?:DISABLED_)?[A-Z]\w*(?:\\?\.[A-Z]\w*)*(?![\w.])")


def exists(token):
    parts = token.replace("\\.", ".").split(".")
    if ".".join(parts) in ctests:
        return True
    names = [p for p in parts if p[:1].isupper() or p.startswith("DISABLED_")]
    if len(names) < 2:
        return False
    suite, name = names[-2], names[-1]
    return (suite, name) in gtests or (suite.removeprefix("DISABLED_"), name) in gtests or (
        suite, name.removeprefix("DISABLED_")) in gtests


readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
checked, missing = [], []
for span in re.findall(r"`([^`]+)`|^    (.*)$", readme, flags=re.M):
    for text in span:
        for token in quoted.findall(text):
            if "." not in token:
                continue
            checked.append(token)
            if not exists(token):
                missing.append(token)
for token in missing:
    print(f"README.md quotes {token}, which is no test")
if not checked:
    print("README.md: no test name found to check; the pattern may have stopped matching")
sys.exit(1 if missing else 0)

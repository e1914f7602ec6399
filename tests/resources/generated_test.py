#!/usr/bin/env python3
"""Runs resources/generate.py into a scratch folder and fails unless every file it writes is the committed
one, byte for byte: a colour changed in the script, in a bitmap or in the tests' header alone shows here."""
import filecmp
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
resources = os.path.join(root, "resources")

with tempfile.TemporaryDirectory() as scratch:
    subprocess.run([sys.executable, os.path.join(resources, "generate.py"), scratch], check=True)
    written = sorted(os.listdir(scratch))
    stale = [name for name in written
             if not os.path.isfile(os.path.join(resources, name))
             or not filecmp.cmp(os.path.join(scratch, name), os.path.join(resources, name), shallow=False)]
for name in stale:
    print(f"resources/{name}: not what resources/generate.py writes; rerun it and commit the result")
if not written:
    print("resources/generate.py wrote nothing")
sys.exit(1 if stale or not written else 0)

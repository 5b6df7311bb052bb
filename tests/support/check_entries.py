"""Checks the ctest entries as ctest itself reads them (ctest --show-only).

The properties an entry gets in CMake pass through commands that ctest runs
when it reads the test files, and one of them (SkipsByStatus.cmake) replaces
set_tests_properties for every folder read after it: a fault there shows
nowhere else, the entries only run with fewer properties (no label "case",
so the sanitizer phase runs the long per-case entries; no PROCESSORS, so
ctest starts too many at once).
"""
import json
import subprocess
import sys

build = sys.argv[1]
listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
faults = []
per_case = discovered = 0
for entry in json.loads(listing)["tests"]:
    props = {p["name"]: p["value"] for p in entry.get("properties", [])}
    name, command = entry["name"], entry.get("command", [])
    labels = props.get("LABELS", [])
    if any(arg.startswith("--each_case_alone=") for arg in command):
        per_case += 1
        # The cases a whole entry leaves out run alone beside it, in the
        # sanitizer phase, which leaves the entries labelled "case" out.
        kind = "alone_only" if name.endswith("_alone_only") else "case"
        if kind not in labels or "unit" not in labels:
            faults.append(f"{name}: labels {labels}, not unit and {kind}")
        if props.get("PROCESSORS", 1) < 2:
            faults.append(f"{name}: no PROCESSORS for the cases it runs at once")
    if "--skipped_exit_status=77" in command:
        discovered += 1
        if props.get("SKIP_RETURN_CODE") != 77:
            faults.append(f"{name}: SKIP_RETURN_CODE {props.get('SKIP_RETURN_CODE')}")
        if "SKIP_REGULAR_EXPRESSION" in props:
            faults.append(f"{name}: a skip told by its output")
        if not labels:
            faults.append(f"{name}: no label")
if per_case == 0 or discovered == 0:
    faults.append(f"found {per_case} per-case and {discovered} discovered entries")
print("\n".join(faults) if faults else f"{per_case} per-case and {discovered} discovered entries as set")
sys.exit(1 if faults else 0)

"""Summarises the runs of scripts/stress-tests: per suite, the pass rate and the ten slowest
tests, each with its worst time, its time-out and how much of the time-out that worst time took."""
import json
import re
import sys
from pathlib import Path

out, runs = Path(sys.argv[1]), int(sys.argv[2])
line = re.compile(r"Test\s+#\d+: (\S+) \.*\**\s*(\w+).*?([\d.]+) sec")
for suite in ("normal", "sanitized"):
    timeouts = {}
    for test in json.loads((out / f"{suite}-tests.json").read_text())["tests"]:
        for prop in test.get("properties", []):
            if prop["name"] == "TIMEOUT":
                timeouts[test["name"]] = float(prop["value"])
    passed, worst = 0, {}
    for i in range(1, runs + 1):
        text = (out / f"{suite}-{i}.log").read_text(errors="replace")
        passed += "100% tests passed" in text
        for name, _, secs in line.findall(text):
            worst[name] = max(worst.get(name, 0.0), float(secs))
    print(f"\n{suite}: {passed} of {runs} runs passed; the slowest tests (worst of the runs):")
    for name, secs in sorted(worst.items(), key=lambda kv: -kv[1])[:10]:
        limit = timeouts.get(name, 1500.0)
        print(f"  {name:24} {secs:7.1f} s  of {limit:5.0f} s  ({100 * secs / limit:3.0f}%)")

"""YAML documents whose nodes are shared: loading merge keys that merge the same
mapping twice per level, and dumping a structure of shared parts. The core
against PyYAML, each in a child process (time and peak memory of the step).

Usage: python bench/bench_yaml.py [levels]   (goal: PyYAML's order of time and memory)
"""

import json
import subprocess
import sys


def merge_chain(levels: int) -> str:
    lines = ["m0: &m0 {a: 1}"]
    lines += [f"m{i}: &m{i} {{<<: [*m{i - 1}, *m{i - 1}]}}" for i in range(1, levels + 1)]
    return "\n".join(lines) + "\n"


def alias_tree(levels: int) -> str:
    doc = "l0: &l0 [x, {y: 1}]\n"
    for i in range(1, levels + 1):
        doc += f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]\n"
    return doc


# Runs one step in a fresh interpreter: seconds, and peak memory above the start (KiB).
_CHILD = """
import json, resource, sys, time
import yaml
from zorvat import _value as zv
step, text = sys.argv[1], sys.stdin.read()
load = {"pyyaml": yaml.safe_load, "core": zv.yaml_safe_load}
dump = {"pyyaml": lambda d: yaml.safe_dump(d, allow_unicode=True, sort_keys=False), "core": zv.yaml_safe_dump}
who, what = step.split(":")
data = yaml.safe_load(text) if what == "dump" else None
start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
out = load[who](text) if what == "load" else dump[who](data)
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - start
print(json.dumps({"seconds": seconds, "kib": peak, "size": len(out) if isinstance(out, str) else None}))
"""


def run(step: str, text: str) -> dict:
    done = subprocess.run([sys.executable, "-c", _CHILD, step], input=text, capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def main():
    levels = int(sys.argv[1]) if len(sys.argv) > 1 else 22
    for label, text, what in [(f"load: merge keys, {levels} levels", merge_chain(levels), "load"),
                              ("dump: 9-way shared lists, 8 levels", alias_tree(8), "dump")]:
        py, core = run(f"pyyaml:{what}", text), run(f"core:{what}", text)
        print(f"[{label}] ({len(text)} bytes in)")
        print(f"  PyYAML {py['seconds'] * 1000:9.2f} ms {py['kib'] / 1024:8.1f} MB"
              + (f" {py['size']:8d} bytes out" if py["size"] else ""))
        print(f"  core   {core['seconds'] * 1000:9.2f} ms {core['kib'] / 1024:8.1f} MB"
              + (f" {core['size']:8d} bytes out" if core["size"] else ""))
        print(f"  time ratio core/PyYAML {core['seconds'] / max(py['seconds'], 1e-9):.2f}x, "
              f"memory core {core['kib'] / 1024:.1f} MB against PyYAML {py['kib'] / 1024:.1f} MB")


if __name__ == "__main__":
    main()

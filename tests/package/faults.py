#!/usr/bin/env python3
"""Shows that every check of the package scripts can fail: each fault of faults.jsonl (one a
line: id, the script it is for, the edits that put the fault in, and the line that script must
fail with; optionally the script's arguments, and "commit" for a check that compares with a
clean clone of HEAD) is applied alone in a clone of the project, that script is run, and the fault counts as
caught when the script fails with that line.

  tests/package/faults.py [--workers N] [ID ...]      (from the project's root, as root)

Each worker has a clone of its own (HEAD, without uncommitted changes) and builds in it; a
fault is reverted before the next. Needs what the scripts need, and a few minutes per fault.
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

# What each script checks when a fault names nothing else: one release, one target.
DEFAULT_ARGS = {"debian": ["trixie"], "cross": ["trixie/arm64"], "systemd": ["trixie"]}

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("ids", nargs="*")
    args = parser.parse_args()
    faults = [json.loads(line) for line in open(os.path.join(HERE, "faults.jsonl")) if line.strip()]
    if args.ids:
        faults = [f for f in faults if f["id"] in set(args.ids)]
    todo = queue.Queue()
    for fault in faults:
        todo.put(fault)
    base = tempfile.mkdtemp(prefix="zonepoint-faults-")
    lock = threading.Lock()
    missed = []

    def report(fault: dict, caught: bool, seconds: float, line: str) -> None:
        with lock:
            print(f"{fault['id']:4} {'caught' if caught else 'NOT CAUGHT'} {seconds:.0f} s: {line}",
                  flush=True)
            if not caught:
                missed.append(fault["id"])

    def try_fault(clone: str, fault: dict) -> None:
        """Puts FAULT in, runs its script and reports it; a fault whose text is not there once,
        whose script cannot run or does not end in time, is reported as not caught."""
        for file, old, new in fault["edits"]:
            path = os.path.join(clone, file)
            text = open(path).read() if os.path.exists(path) else ""
            if text.count(old) != 1:
                report(fault, False, 0, f"the text to change is not once in {file}: the fault no longer applies")
                return
            open(path, "w").write(text.replace(old, new))
        if fault.get("commit"):  # a check that compares with a clean clone of HEAD
            subprocess.run(["git", "commit", "-qam", f"fault {fault['id']}"], cwd=clone, check=True)
        script = f"tests/package/{fault['script']}"
        runner = ["python3", script + ".py"] if os.path.exists(os.path.join(clone, script + ".py")) \
            else ["bash", script + ".sh"]
        command = [*runner, *fault.get("args", DEFAULT_ARGS.get(fault["script"], []))]
        started = time.monotonic()
        try:
            proc = subprocess.run(command, cwd=clone, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=1800)
        except subprocess.TimeoutExpired:
            report(fault, False, time.monotonic() - started, "the script did not end within 1800 s")
            return
        out = proc.stdout.decode(errors="replace")
        caught = proc.returncode != 0 and fault["expect"] in out
        line = next((l for l in out.splitlines() if fault["expect"] in l),
                    (out.splitlines() or ["(no output)"])[-1])
        report(fault, caught, time.monotonic() - started, line)

    def work(n: int) -> None:
        clone = os.path.join(base, f"c{n}")
        subprocess.run(["git", "clone", "-q", ROOT, clone], check=True)
        while True:
            try:
                fault = todo.get_nowait()
            except queue.Empty:
                return
            try:
                try_fault(clone, fault)
            except Exception as e:  # noqa: BLE001 - whatever goes wrong, the fault is not proven
                report(fault, False, 0, f"the run crashed: {e!r}")
            if fault.get("commit") and subprocess.run(["git", "log", "-1", "--format=%s"], cwd=clone,
                                                      stdout=subprocess.PIPE, text=True).stdout.startswith("fault "):
                subprocess.run(["git", "reset", "-q", "--hard", "HEAD~1"], cwd=clone, check=True)
            subprocess.run(["git", "checkout", "-q", "--", "."], cwd=clone, check=True)
            # A cached setting of a changed CMake file outlives the revert.
            if any(e[0].endswith((".cmake", "CMakeLists.txt")) for e in fault["edits"]):
                shutil.rmtree(os.path.join(clone, "build"), ignore_errors=True)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(args.workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    shutil.rmtree(base, ignore_errors=True)
    print(f"faults: {len(faults) - len(missed)} caught of {len(faults)}" +
          (f"; not caught: {' '.join(sorted(missed))}" if missed else ""))
    return 1 if missed else 0


if __name__ == "__main__":
    raise SystemExit(main())

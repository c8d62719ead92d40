"""The hand-made fault lists still fit the tree: each text a fault changes is found once where it
says. A fault that no longer fits is skipped by the fault runner, and the check it was for is then
proven by nothing, so a change that moves such a text must re-aim the fault with it."""

import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
_spec = importlib.util.spec_from_file_location("faults", os.path.join(ROOT, "tests", "faults.py"))
faults = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(faults)


def count_in(path: str, old: str) -> int:
    with open(os.path.join(ROOT, path)) as f:
        return f.read().count(old)


class FaultLists(unittest.TestCase):
    def test_every_hand_made_fault_fits(self):
        edits = [(m["id"], m["file"], m["old"]) for m in faults.read_jsonl(faults.MUTANTS)]
        edits += [(f["id"], path, old) for f in faults.read_jsonl(faults.PACKAGE_FAULTS)
                  for path, old, _ in f["edits"]]
        for fault_id, path, old in edits:
            with self.subTest(fault_id):
                self.assertEqual(count_in(path, old), 1, f"{path}: {old!r}")

    def test_ids_are_unique(self):
        for path in (faults.MUTANTS, faults.PACKAGE_FAULTS):
            ids = [f["id"] for f in faults.read_jsonl(path)]
            with self.subTest(os.path.basename(path)):
                self.assertEqual(sorted(set(ids)), sorted(ids))


if __name__ == "__main__":
    unittest.main()

"""Repeats the two racy reproductions of the back-end records many times and
counts the rounds that went wrong (the test suite runs each a few dozen times).

    python scripts/stress_records.py [--rounds 2000]

- take-over: a fresh class index and a fresh error-code dictionary (loaded
  from a cache file), and a fresh record's list of records, read by two
  threads at once while the collector keeps finding garbage whose finalizer
  lets the interpreter lock go; a round is lost when a thread's object is not
  the index's (record's) own, or a change made through it is missing from the
  saved file.
- first read: a record that mardeck.scan_repo, mardeck.load_index or
  skelbin.resolve_dto made (no attribute dictionary yet), its list field read
  by two threads at once as above; a round is lost when a thread's list is not
  the record's own or misses its change.
- subclasses: a subclass of ClassRecord and one of FieldSchema made, edited in
  place and freed in turn, in a child under the debug allocator (the test's
  own program); the child stops at the first round whose edit does not reach
  the core, or crashes.

Prints the lost rounds of each; all should be 0.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from zorvat.analyzer.backend_enrich import gildrow, mardeck, ombrith, skelbin

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(TESTS), str(TESTS / "analyzer" / "backend_enrich")]
from helpers import take_over  # noqa: E402
from test_records import FILES, SUBCLASSES_IN_TURN  # noqa: E402 - the test's own program, run for many rounds
from helpers.java_tree import write_tree  # noqa: E402


def take_over_rounds(load, save, field, add, cache, out, rounds, saved=None):
    lost = 0
    for _ in range(rounds):
        index = load(cache)
        index.__dict__  # noqa: B018 - made before the threads meet it (an index the core made has it)
        got, own = take_over.read_by_two_threads(index, field, add)
        save(index, out)
        kept = set(saved(out) if saved else getattr(load(out), field))
        lost += not (got[0] is own and got[1] is own and {"T0", "T1"} <= kept)
    return lost


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2000)
    rounds = parser.parse_args().rounds
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        records = [gildrow.ClassRecord(f"M{k}", f"a.M{k}", f"M{k}.java", "class", "a", imports=[f"b.T{k}"])
                   for k in range(300)]
        gildrow.save_index(gildrow.Gildrow({r.simple_name: [r] for r in records}, {r.fqn: r for r in records}),
                           tmp / "g.json")
        entries = [ombrith.ErrorCodeEntry(f"E{k}", 1000 + k, "m", "C.java", "a.C") for k in range(300)]
        ombrith.save_error_dict(ombrith.ErrorCodeIndex({e.name: e for e in entries}, {e.code: e for e in entries}),
                                tmp / "c.json")
        with take_over.collecting_often():
            lost_index = take_over_rounds(
                gildrow.load_index, gildrow.save_index, "by_simple",
                lambda m, k: m.setdefault(f"T{k}", []).append(gildrow.ClassRecord(f"T{k}", f"t.T{k}", "T.java",
                                                                                   "class", "t")),
                tmp / "g.json", tmp / "g-out.json", rounds)
            lost_codes = take_over_rounds(
                ombrith.load_error_dict, ombrith.save_error_dict, "by_name",
                lambda m, k: m.__setitem__(f"T{k}", ombrith.ErrorCodeEntry(f"T{k}", 9000 + k, "m", "T.java", "t.C")),
                tmp / "c.json", tmp / "c-out.json", rounds)
            # A record's list field: "loaded" is a new record whose list the first read makes.
            lost_field = take_over_rounds(
                lambda _: mardeck.ControllerEndpoint(
                    "GET", "/a", "/a", "A.java", "A", "get",
                    path_params=tuple(mardeck.PathParam(f"p{k}", "Long", k) for k in range(300))),
                lambda e, path: mardeck.save_index([e], path), "path_params",
                lambda params, k: params.append(mardeck.PathParam(f"T{k}", "Long", 0)),
                None, tmp / "e-out.json", rounds,
                saved=lambda path: [p.name for p in mardeck.load_index(path)[0].path_params])
        print(f"take-over, class index:      {lost_index} of {rounds} rounds lost")
        print(f"take-over, error-code dict:  {lost_codes} of {rounds} rounds lost")
        print(f"first read, record's list:   {lost_field} of {rounds} rounds lost")
        # Records the core made, with no attribute dictionary until the first read.
        tree = tmp / "tree"
        write_tree(tree, FILES)
        mardeck.save_index(mardeck.scan_repo(tree), tmp / "endpoints.json")
        index = gildrow.build_gildrow(tree)
        for name, make in [("scan_repo", lambda: mardeck.scan_repo(tree)[0]),
                           ("load_index", lambda: mardeck.load_index(tmp / "endpoints.json")[0]),
                           ("resolve_dto", lambda: skelbin.resolve_dto("UserSaveReqVO", tree, index))]:
            lost = 0
            with take_over.collecting_often(every=1):
                for _ in range(rounds):
                    rec = make()
                    got, own = take_over.read_by_two_threads(rec, "warnings", lambda lst, k: lst.append(f"T{k}"))
                    lost += not (got[0] is own and got[1] is own and {"T0", "T1"} <= set(own))
            print(f"first read, {name + ':':<17}{lost} of {rounds} rounds lost")
        (tmp / "Kind.java").write_text("package a;\npublic enum Kind { ON, OFF }\n", encoding="utf-8")
        done = subprocess.run([sys.executable, "-c", SUBCLASSES_IN_TURN, str(tmp), str(rounds)], capture_output=True,
                              text=True, env={**os.environ, "PYTHONMALLOC": "debug"})
        # The program stops at the first round whose edit did not reach the core.
        outcome = f"0 of {rounds} rounds lost" if (done.returncode, done.stdout.strip()) == (0, "ok") else \
            f"a round lost (status {done.returncode}): {done.stderr.strip()[-300:]}"
        print(f"subclasses made and freed:   {outcome}")


if __name__ == "__main__":
    main()

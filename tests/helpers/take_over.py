"""Two threads reading a fresh object's native maps (or list field) for the
first time at once, while the collector keeps finding garbage whose finalizer
lets the interpreter lock go: the race of a take-over, for the tests and for
scripts/stress_records.py, which repeats it by the thousand."""

import contextlib
import gc
import os
import sys
import threading


class Litter:
    """Garbage in a cycle whose finalizer lets the interpreter lock go (it writes a file),
    and leaves more of itself while `more` is set: each collection finds some."""

    more = False

    def __init__(self):
        self.me = self

    def __del__(self):
        with open(os.devnull, "w") as f:
            f.write("x")
        if Litter.more:
            Litter()


@contextlib.contextmanager
def collecting_often(every=50):
    """The collector runs at every `every`-th allocation of a tracked object."""
    threshold, switch = gc.get_threshold(), sys.getswitchinterval()
    gc.set_threshold(every)
    sys.setswitchinterval(1e-5)
    try:
        yield
    finally:
        Litter.more = False
        gc.collect()
        gc.set_threshold(*threshold)
        sys.setswitchinterval(switch)


def read_by_two_threads(obj, field, add):
    """Both threads read `obj.<field>` at once and change what they got (add(got, k));
    returns what each got and the object's own one afterwards."""
    got = [None, None]
    start = threading.Barrier(2)

    def take(k):
        start.wait()
        # The interpreter's free list of dicts emptied: a dict the read makes is
        # allocated, and the allocation may run the collector.
        hold = [{} for _ in range(100)]
        got[k] = getattr(obj, field)
        del hold
        add(got[k], k)

    threads = [threading.Thread(target=take, args=(k,)) for k in range(2)]
    Litter.more = True
    Litter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    Litter.more = False
    return got, getattr(obj, field)

"""The seed of a test's random choices: ZORVAT_TEST_SEED replays one, else a
new one is drawn. A test names it in its failure messages (the `rnd` fixture
prints it, so pytest shows it with a failure)."""

import os
import random


def draw_seed() -> int:
    return int(os.environ.get("ZORVAT_TEST_SEED") or random.SystemRandom().randrange(2**32))

"""Many processes on one PostgreSQL or Redis index: nothing acknowledged is lost, stale or revived.

Writers with their own and shared ids, a deleter, a trainer, readers with and without
the token cache, a process that opens and closes the index, and a writer killed with
SIGKILL run a schedule drawn from a seed (consistency_harness.py has the schedules and
the model). The seed is printed; VELQUIN_CONSISTENCY_SEED=<n> replays one, and
VELQUIN_CONSISTENCY_SEEDS=<count> runs that many consecutive seeds from it.
"""

import os
import random

import pytest

import consistency_harness as harness
from conftest import INDEX_KEY, unique_name


def _seeds() -> list[int]:
    first = os.environ.get("VELQUIN_CONSISTENCY_SEED")
    first = int(first) if first else random.SystemRandom().randrange(1 << 31)
    return [first + i for i in range(int(os.environ.get("VELQUIN_CONSISTENCY_SEEDS", "1")))]


SEEDS = _seeds()


@pytest.fixture(params=["postgres", "redis"])
def store(request) -> list:
    if request.param == "postgres":
        conninfo = request.getfixturevalue("pg_conninfo")
        items = ["postgres", "consistency_items", conninfo]
        return [items, ["postgres", "consistency_configs", conninfo], items]
    location = ["redis", "consistency_configs", request.getfixturevalue("redis_connection_string")]
    return [location] * 3


@pytest.mark.parametrize("seed", SEEDS)
def test_every_acknowledged_effect_holds(store, seed, tmp_path):
    what = harness.describe(seed)
    print(f"consistency {store[0][0]}: {what} (replay: VELQUIN_CONSISTENCY_SEED={seed})")
    findings, timings = harness.run(seed, store, str(tmp_path), INDEX_KEY, unique_name("consistency"))
    print(f"consistency {store[0][0]}: {timings}; documented errors seen: {findings.allowed}")
    assert not findings.kinds, (f"{store[0][0]}, {what} ({timings}); replay with "
                                f"VELQUIN_CONSISTENCY_SEED={seed}:\n{findings.text()}")

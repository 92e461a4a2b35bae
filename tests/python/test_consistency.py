"""Many processes on one PostgreSQL or Redis index: nothing acknowledged is lost, stale or revived.

Writers with their own and shared ids, a deleter, a trainer, readers with and without
the token cache, a process that opens and closes the index, and a writer killed with
SIGKILL run a schedule drawn from a seed (consistency_harness.py has the schedules and
the model), through restarts of the server and stops of a writer and of the trainer
with SIGSTOP. The test runs its own PostgreSQL and Redis servers, which it restarts,
so the servers of the other tests are not disturbed. The seed is printed;
VELQUIN_CONSISTENCY_SEED=<n> replays one, and VELQUIN_CONSISTENCY_SEEDS=<count> runs
that many consecutive seeds from it.
"""

import os
import random
import tempfile

import pytest

import consistency_harness as harness
from conftest import INDEX_KEY, _missing_service, unique_name


def _seeds() -> list[int]:
    first = os.environ.get("VELQUIN_CONSISTENCY_SEED")
    first = int(first) if first else random.SystemRandom().randrange(1 << 31)
    return [first + i for i in range(int(os.environ.get("VELQUIN_CONSISTENCY_SEEDS", "1")))]


SEEDS = _seeds()


@pytest.fixture(scope="module", params=["postgres", "redis"])
def server(request):
    """A server of the test's own, on a free loopback port in a directory of its own."""
    kind = harness.PostgresServer if request.param == "postgres" else harness.RedisServer
    if not kind.binaries():
        _missing_service(f"{request.param} server programs")
    directory = tempfile.mkdtemp(prefix=f"velquin-consistency-{request.param}-")
    os.chmod(directory, 0o755)
    running = kind(directory)
    yield running
    running.close()


@pytest.fixture
def store(server) -> list:
    if server.kind == "postgres":
        items = ["postgres", "consistency_items", server.conninfo]
        return [items, ["postgres", "consistency_configs", server.conninfo], items]
    return [["redis", "consistency_configs", server.connection_string]] * 3


@pytest.mark.parametrize("seed", SEEDS)
def test_every_acknowledged_effect_holds(server, store, seed, tmp_path):
    what = harness.describe(seed)
    print(f"consistency {store[0][0]}: {what} (replay: VELQUIN_CONSISTENCY_SEED={seed})")
    findings, timings = harness.run(seed, store, server, str(tmp_path), INDEX_KEY, unique_name("consistency"))
    print(f"consistency {store[0][0]}: {timings}; documented errors seen: {findings.allowed}")
    assert not findings.kinds, (f"{store[0][0]}, {what} ({timings}); replay with "
                                f"VELQUIN_CONSISTENCY_SEED={seed}:\n{findings.text()}")

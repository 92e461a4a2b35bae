"""Several Python threads on one index; long index calls let other threads run."""

import threading
import time

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, unique_name

DIM = 8


@pytest.fixture
def loaded_index(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(DIM))
    points = np.random.default_rng(3).random((12000, DIM), dtype=np.float32)
    index.upsert([f"p{i}" for i in range(len(points))], points)
    return index, points


def run_threads(workers):
    errors = []

    def guarded(work):
        try:
            work()
        except BaseException as error:  # noqa: BLE001  (reported below)
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(work,)) for work in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads), "a thread did not finish"
    assert errors == []


def test_threads_query_upsert_get_and_train_one_index(loaded_index):
    index, points = loaded_index
    rng = np.random.default_rng(5)

    def query():
        for i in range(30):
            found = index.query(points[i], top_k=3, n_probes=8)
            assert len(found) == 3

    def upsert(prefix):
        def work():
            for batch in range(20):
                rows = rng.random((10, DIM), dtype=np.float32)
                index.upsert([{"id": f"{prefix}{batch}_{k}", "vector": rows[k],
                               "metadata": {"batch": batch}} for k in range(10)])
        return work

    def read():
        for _ in range(20):
            index.get(["p1", "p2"], include=["vector"])
            index.get_num_vectors()
            index.is_trained()

    run_threads([query, query, upsert("a"), upsert("b"), read, lambda: index.train(max_iters=30)])
    assert index.is_trained()
    stored = set(index.list_ids())
    assert {f"a{b}_{k}" for b in range(20) for k in range(10)} <= stored
    assert {f"b{b}_{k}" for b in range(20) for k in range(10)} <= stored
    assert len(stored) == 12000 + 400


def test_waiting_for_a_busy_index_lets_python_run(loaded_index):
    index, points = loaded_index
    window = {}

    def train():
        window["start"] = time.monotonic()
        index.train(n_lists=16, max_iters=1000)
        window["end"] = time.monotonic()

    def wait_for_the_index():
        time.sleep(0.01)
        index.get_num_vectors()  # blocks on the index while training runs
        index.query(points[0], top_k=1)

    ticks = []
    threads = [threading.Thread(target=train), threading.Thread(target=wait_for_the_index)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        ticks.append(time.monotonic())
        time.sleep(0.001)
    for thread in threads:
        thread.join()
    inside = [t for t in ticks if window["start"] + 0.05 < t < window["end"] - 0.05]
    if window["end"] - window["start"] > 0.2:
        assert inside, "no Python thread ran while the index trained"
    assert index.is_trained()

"""Several Python threads on one index; long index calls let other threads run."""

import os
import threading
import time

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, memory_locations, unique_name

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


def _threads_now():
    return len(os.listdir("/proc/self/task"))


def _threads_added_by(call, on_new_thread):
    """Runs `call` (on a new thread, or on this one) and returns how many
    threads the process had at most beyond those it had when the call began."""
    peak = {"before": 0, "most": 0}
    started, done = threading.Event(), threading.Event()

    def sample():
        started.wait()
        while not done.is_set():
            peak["most"] = max(peak["most"], _threads_now())

    def run():
        peak["before"] = _threads_now()
        started.set()
        try:
            call()
        finally:
            done.set()

    sampler = threading.Thread(target=sample)
    sampler.start()
    if on_new_thread:
        caller = threading.Thread(target=run)
        caller.start()
        caller.join(timeout=300)
    else:
        run()
    sampler.join(timeout=300)
    return peak["most"] - peak["before"]


@pytest.mark.parametrize("cpu_threads", [1, 2])
def test_cpu_threads_bounds_calls_from_any_thread(cpu_threads):
    """A batch big enough for every region to want all cores stays within the
    client's thread count, from the creating thread and from another one."""
    if os.cpu_count() <= cpu_threads + 1:
        pytest.skip("needs more cores than the thread count")
    client = vdb.Client("test-api-key", *memory_locations(), cpu_threads=cpu_threads)
    index = client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(16))
    rng = np.random.default_rng(11)
    points = rng.random((20000, 16), dtype=np.float32)
    index.upsert([f"p{i}" for i in range(len(points))], points)
    queries = rng.random((64, 16), dtype=np.float32)
    for on_new_thread in (True, False):
        added = _threads_added_by(lambda: index.query(queries, top_k=5), on_new_thread)
        where = "another thread" if on_new_thread else "the creating thread"
        assert added <= cpu_threads - 1, f"{added} OpenMP workers for a call from {where}"

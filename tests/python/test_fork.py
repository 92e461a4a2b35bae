"""After os.fork(): nothing hangs. Objects inherited from the parent refuse with an
error that names the "spawn" start method and are never destroyed in the child;
objects the child makes itself work (a new OpenMP pool, telemetry worker and store
connections).

Every child runs under a deadline, so a hang fails the test instead of blocking
the suite.
"""

import gc
import json
import multiprocessing
import os
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, memory_locations, pg_locations, redis_locations, unique_name

DIM = 8
DEADLINE = 60  # seconds; a working child needs well under one
POINTS = np.random.default_rng(11).random((3000, DIM), dtype=np.float32)
IDS = [f"p{i}" for i in range(len(POINTS))]

# Python warns that forking a process with threads may deadlock: that is the
# case under test.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")


def used(index):
    """Parallel work in the parent first, so that it holds an OpenMP pool."""
    index.upsert(IDS, POINTS)
    assert index.query(POINTS[:20], top_k=1)[0][0]["id"] == "p0"
    return index


def nearest_ids(index, rows):
    return [found[0]["id"] for found in index.query(POINTS[rows], top_k=1)]


def in_child(work, deadline=DEADLINE):
    """Runs work() in a child made by os.fork(); returns its JSON-able result.
    A child that does not finish within `deadline` seconds is killed and fails
    the test."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            outcome = {"result": work()}
        except BaseException as error:  # noqa: BLE001  (handed to the parent)
            outcome = {"error": type(error).__name__, "text": str(error)}
        with os.fdopen(write_end, "w") as out:
            json.dump(outcome, out)
        os._exit(0)
    os.close(write_end)
    give_up = time.monotonic() + deadline
    while time.monotonic() < give_up:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(read_end)
        pytest.fail(f"the forked child hung for {deadline} s")
    with os.fdopen(read_end) as answer:
        text = answer.read()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"child ended with {status}"
    return json.loads(text)


def test_forked_child_refuses_inherited_objects_and_can_drop_them():
    client = vdb.Client("key", *memory_locations(), cpu_threads=4)
    index = used(client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(DIM)))

    calls = {
        "query": lambda: index.query(POINTS[0], top_k=1),
        "get": lambda: index.get(["p0"]),
        "upsert": lambda: index.upsert(["new"], POINTS[:1]),
        "train": lambda: index.train(),
        "get_num_vectors": lambda: index.get_num_vectors(),
        "dimension": lambda: index.dimension,
        "create_index": lambda: client.create_index(unique_name(), INDEX_KEY),
        "get_cpu_threads": lambda: client.get_cpu_threads(),
    }

    def refusals():
        seen = {}
        for name, call in calls.items():
            try:
                call()
                seen[name] = "accepted"
            except RuntimeError as error:
                seen[name] = str(error)
        return seen

    seen = in_child(refusals)["result"]
    for name, text in seen.items():
        assert "cannot use the objects it inherited from its parent" in text, name
        assert '"spawn"' in text, name
    assert seen["query"].startswith("This EncryptedIndex was made by process ")
    assert seen["create_index"].startswith("This Client was made by process ")

    def drop_inherited():
        # Their telemetry worker does not run here and their connections are
        # the parent's: dropping them must neither wait nor close anything.
        nonlocal index, client
        index = client = None
        gc.collect()
        return "dropped"

    assert in_child(drop_inherited) == {"result": "dropped"}
    # The parent's objects are untouched by what its children did.
    assert nearest_ids(index, [5, 6]) == ["p5", "p6"]
    assert client.get_cpu_threads() == 4


def test_forked_child_uses_objects_of_its_own():
    parent = used(vdb.Client("key", *memory_locations(), cpu_threads=4).create_index(
        unique_name(), INDEX_KEY, vdb.IndexIVFFlat(DIM)))

    def own_objects():
        client = vdb.Client("key", *memory_locations(), cpu_threads=4)
        index = used(client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(DIM)))
        found = nearest_ids(index, [7, 8, 9])
        del index, client
        gc.collect()
        return found

    assert in_child(own_objects) == {"result": ["p7", "p8", "p9"]}
    assert nearest_ids(parent, [1]) == ["p1"]


SLOW_READER = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
while os.read(fd, 256):
    time.sleep(0.002)
"""


def test_forked_child_can_log_while_the_parent_was_writing_lines(tmp_path):
    # The log is a pipe drained slowly by another process, so that the
    # parent's threads are mostly inside a line, their logger locked, when
    # the main thread forks.
    fifo = str(tmp_path / "log.fifo")
    os.mkfifo(fifo)
    reader = subprocess.Popen([sys.executable, "-c", SLOW_READER, fifo])
    logger = vdb.Logger.instance()
    logger.configure("info", to_file=True, file_path=fifo)
    stop = threading.Event()
    try:
        index = vdb.Client("key", *memory_locations()).create_index(
            unique_name(), INDEX_KEY, vdb.IndexIVFFlat(DIM), logger=logger)

        def write_lines():
            while not stop.is_set():
                index.get_num_vectors()  # logs a line without the interpreter lock

        writers = [threading.Thread(target=write_lines) for _ in range(3)]
        for writer in writers:
            writer.start()
        try:
            for _ in range(5):
                assert in_child(lambda: logger.configure("error"), deadline=20) == {"result": None}
        finally:
            stop.set()
            for writer in writers:
                writer.join()
    finally:
        logger.configure("error", to_file=True, file_path=str(tmp_path / "after.log"))
        logger.configure("error")
        reader.wait(timeout=DEADLINE)


def load_and_query(location_name, connection, name, rows):
    """Runs in a worker forked by multiprocessing: opens the parent's index anew."""
    locations = (pg_locations if location_name == "postgres" else redis_locations)(connection)
    index = vdb.Client("key", *locations, cpu_threads=2).load_index(name, INDEX_KEY)
    return [found[0]["id"] for found in index.query(POINTS[rows], top_k=1, n_probes=8)]


@pytest.mark.parametrize("location_name", ["postgres", "redis"])
def test_multiprocessing_fork_workers_open_the_index_themselves(locations, janitor,
                                                                location_name, request):
    connection = request.getfixturevalue(
        "pg_conninfo" if location_name == "postgres" else "redis_connection_string")
    client = vdb.Client("key", *locations, cpu_threads=4)
    name = unique_name(location_name)
    janitor.track(used(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(DIM))))
    context = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with context.Pool(2) as pool:
            pending = pool.starmap_async(load_and_query,
                                         [(location_name, connection, name, [i, i + 1])
                                          for i in (10, 20, 30)])
            try:
                results = pending.get(timeout=DEADLINE)
            except multiprocessing.TimeoutError:
                pool.terminate()
                pytest.fail(f"a forked worker hung for {DEADLINE} s")
    assert results == [["p10", "p11"], ["p20", "p21"], ["p30", "p31"]]


def inherited_query(queue, index):
    try:
        index.query(POINTS[0], top_k=1)
        queue.put("accepted")
    except RuntimeError as error:
        queue.put(str(error))


def test_multiprocessing_fork_process_refuses_an_inherited_index():
    index = used(vdb.Client("key", *memory_locations(), cpu_threads=4).create_index(
        unique_name(), INDEX_KEY, vdb.IndexIVFFlat(DIM)))
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        process = context.Process(target=inherited_query, args=(queue, index))
        process.start()
    process.join(DEADLINE)
    if process.is_alive():
        process.kill()
        process.join()
        pytest.fail(f"the forked process hung for {DEADLINE} s")
    assert process.exitcode == 0
    assert 'start processes with the "spawn" method' in queue.get(timeout=5)

"""Destroying clients and indexes: the final telemetry flush and interpreter shutdown."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, memory_locations, unique_name


def test_final_flush_waits_without_the_interpreter_lock(telemetry_receiver):
    process = telemetry_receiver._process
    if process is None:
        pytest.skip("the telemetry port is served by another run's receiver")
    client = vdb.Client("test-api-key", *memory_locations())
    index = client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(2))
    index.upsert(["a"], np.ones((1, 2), dtype=np.float32))  # a count to flush
    del index
    holder = [client]
    del client
    dropped = threading.Event()

    def drop_last_reference():
        holder.clear()
        dropped.set()

    # A stopped receiver accepts the connection but answers only once resumed,
    # so the flush is still waiting while this thread counts.
    os.kill(process.pid, signal.SIGSTOP)
    try:
        thread = threading.Thread(target=drop_last_reference)
        thread.start()
        ticks = 0
        deadline = time.monotonic() + 0.5
        while time.monotonic() < deadline:
            ticks += 1
            time.sleep(0.001)
        assert not dropped.is_set()
        assert ticks > 20
    finally:
        os.kill(process.pid, signal.SIGCONT)
    thread.join(timeout=30)
    assert dropped.is_set()


def test_objects_alive_at_interpreter_exit():
    code = """
        import threading
        import numpy as np
        import velquindb_tolvet as vdb
        memory = vdb.DBConfig("memory")
        client = vdb.Client("test-api-key", memory, memory, memory)
        index = client.create_index("at_exit", bytes(range(1, 33)), vdb.IndexIVFFlat(2))
        index.upsert(["a"], np.ones((1, 2), dtype=np.float32))
        cycle = [client.create_index("in_a_cycle", bytes(range(1, 33)))]
        cycle.append(cycle)
        busy = threading.Thread(target=lambda: [index.query(np.ones(2, dtype=np.float32))
                                               for _ in range(10000)], daemon=True)
        busy.start()
        print("leaving")
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=120, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"

"""A delete_index() cut short on PostgreSQL: the deleter is killed while a lock
another session holds on the contents table stops it after the rows are gone,
before the records. What the user meets then, and how delete_index() ends it."""

from __future__ import annotations

import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, OTHER_KEY, unique_name

CONTENTS_TABLE = "pytest_deletion_contents"
INTERRUPTED = "The deletion of this index was interrupted: call delete_index() to finish it."

DELETER = r"""
import sys
import velquindb_tolvet as vdb
conninfo, name, key = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
index = vdb.DBConfig("postgres", table_name="pytest_items", connection_string=conninfo)
config = vdb.DBConfig("postgres", table_name="pytest_configs", connection_string=conninfo)
contents = vdb.DBConfig("postgres", table_name=sys.argv[4], connection_string=conninfo)
loaded = vdb.Client("k", index, config, contents).load_index(name, key)
print("ready", flush=True)
sys.stdin.readline()
loaded.delete_index()
print("deleted", flush=True)
"""


def client_for(conninfo: str) -> vdb.Client:
    def location(table):
        return vdb.DBConfig("postgres", table_name=table, connection_string=conninfo)

    return vdb.Client("k", location("pytest_items"), location("pytest_configs"),
                      location(CONTENTS_TABLE))


class ContentsLock:
    """A psql session holding the contents table alone until released."""

    def __init__(self, conninfo: str):
        self._conninfo = conninfo
        self._session = subprocess.Popen(["psql", "-q", "-X", conninfo], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        self._send(f'BEGIN; LOCK TABLE "{CONTENTS_TABLE}" IN ACCESS EXCLUSIVE MODE;\n'
                   "\\echo locked\n")
        assert self._session.stdout.readline().strip() == "locked"

    def _send(self, text: str) -> None:
        self._session.stdin.write(text)
        self._session.stdin.flush()

    def waiters(self) -> int:
        query = ("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                 f"WHERE NOT l.granted AND c.relname = '{CONTENTS_TABLE}'")
        out = subprocess.run(["psql", "-X", "-tAc", query, self._conninfo], check=True,
                             capture_output=True, text=True).stdout
        return int(out.strip())

    def release(self) -> None:
        if self._session.poll() is None:
            self._send("ROLLBACK;\n\\q\n")
            self._session.wait(timeout=30)


def test_a_killed_delete_index_is_told_and_finished_by_delete_index(pg_conninfo, capfd):
    name = unique_name("cut")
    client = client_for(pg_conninfo)
    rng = np.random.default_rng(3)
    vectors = rng.random((20, 4), dtype=np.float32)
    index = client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4))
    index.upsert([{"id": f"item{i}", "vector": vectors[i].tolist(), "contents": f"old {i}",
                   "metadata": {"old": True}} for i in range(20)])
    holder = client.load_index(name, INDEX_KEY)

    deleter = subprocess.Popen([sys.executable, "-c", DELETER, pg_conninfo, name, INDEX_KEY.hex(),
                                CONTENTS_TABLE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True)
    lock = None
    try:
        assert deleter.stdout.readline().strip() == "ready"
        lock = ContentsLock(pg_conninfo)
        deleter.stdin.write("go\n")
        deleter.stdin.flush()
        deadline = time.monotonic() + 60
        while lock.waiters() == 0:
            assert deleter.poll() is None, "the deleter ended before it reached the contents"
            assert time.monotonic() < deadline, "the deleter never reached the contents"
            time.sleep(0.05)
        deleter.send_signal(signal.SIGKILL)
        deleter.wait(timeout=30)
    finally:
        if deleter.poll() is None:
            deleter.kill()
            deleter.wait()
        if lock:
            lock.release()

    # The holder sees the index deleted.
    with pytest.raises(ValueError, match="^The index was deleted by another holder.$"):
        holder.upsert(["new"], vectors[:1])
    # Creating the name says what to do, to the index's key only.
    told = (f"Failed to create index: Index name {name} already exists, but its deletion was "
            "interrupted: load it with load_index() and call delete_index() to finish the deletion.")
    with pytest.raises(ValueError, match=f"^{re.escape(told)}$"):
        client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4))
    with pytest.raises(ValueError, match=f"^Failed to create index: Index name {name} already exists$"):
        client.create_index(name, OTHER_KEY, vdb.IndexIVFFlat(4))

    # Loading warns and gives an index that can only finish the deletion.
    capfd.readouterr()
    loaded = client.load_index(name, INDEX_KEY)
    assert f"Warning: {INTERRUPTED}" in capfd.readouterr().err
    for call in (lambda: loaded.query(vectors[0], top_k=5), lambda: loaded.get(["item0"]),
                 lambda: loaded.list_ids(), lambda: loaded.get_num_vectors(),
                 lambda: loaded.upsert(["new"], vectors[:1])):
        with pytest.raises((RuntimeError, ValueError), match=f"^{re.escape(INTERRUPTED)}$"):
            call()
    loaded.delete_index()
    assert loaded.index_name() == ""
    holder.delete_index()  # nothing left to do

    again = client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4))
    try:
        assert again.get_num_vectors() == 0
        assert again.list_ids() == []
        assert again.get([f"item{i}" for i in range(20)]) == []
        assert again.query(vectors[0], top_k=5) == []
        again.upsert(["item0"], vectors[:1])
        assert again.get(["item0"], include=["contents", "metadata"]) == [
            {"id": "item0", "contents": b"", "metadata": {}}]
    finally:
        again.delete_index()

"""Metadata and filters at the edges: what upsert refuses, how deep a filter may
nest, and what never leaves the process when a filter or metadata fails."""

import gc
import subprocess
import uuid

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, memory_locations, redis_locations, unique_name

VECTORS = np.eye(4, dtype=np.float32)


def nested(levels, leaf):
    value = leaf
    for _ in range(levels):
        value = {"k": value}
    return value


@pytest.mark.parametrize("metadata,why", [
    ({"n": 10**400}, "number overflow"),        # json.dumps writes every digit
    ({"s": "\ud800"}, "surrogate"),             # and a lone surrogate as \ud800
    (nested(300, 1), "nested deeper than 256 levels"),
])
def test_upsert_refuses_metadata_filters_cannot_read(locations, janitor, metadata, why):
    index = janitor.track(vdb.Client("key", *locations).create_index(unique_name(), INDEX_KEY))
    items = [{"id": "ok", "vector": VECTORS[0], "metadata": {"tag": "a"}},
             {"id": "bad", "vector": VECTORS[1], "metadata": metadata}]
    with pytest.raises(ValueError, match=f"^Metadata of item 1 cannot be read: .*{why}"):
        index.upsert(items)
    assert index.get(["ok", "bad"]) == []
    assert index.list_ids() == []
    index.upsert(items[:1])
    assert [r["id"] for r in index.query(VECTORS[0], top_k=5, filters={"tag": "a"})] == ["ok"]


def test_filters_nested_beyond_the_limit_are_refused(memory_index):
    memory_index.upsert([{"id": "a", "vector": VECTORS[0], "metadata": {"k": 1}}])
    filters = {"k": 1}
    for _ in range(300):
        filters = {"$not": filters}
    with pytest.raises(ValueError, match="^The filters argument is nested deeper than 256 levels.$"):
        memory_index.query(VECTORS[0], filters=filters)
    shallow = {"k": 1}
    for _ in range(254):  # 256 levels once {"k": 1} reads {"k": {"$eq": 1}}
        shallow = {"$not": shallow}
    assert [r["id"] for r in memory_index.query(VECTORS[0], filters=shallow)] == ["a"]


def test_failures_name_no_value_in_logs_stderr_or_telemetry(telemetry_receiver, tmp_path, capfd):
    """A marker in metadata and filters reaches the caller's exception at most."""
    marker = "078-05-1120"
    digits = "780511201"
    api_key = "filters-" + uuid.uuid4().hex
    log_path = tmp_path / "velquin.log"
    logger = vdb.Logger.instance()
    logger.configure("info", to_file=True, file_path=str(log_path))
    try:
        client = vdb.Client(api_key, *memory_locations())
        index = client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(4), logger=logger)
        index.upsert([{"id": "a", "vector": VECTORS[0], "metadata": {"ssn": marker}}])
        refused = [
            lambda: index.upsert([{"id": "b", "vector": VECTORS[1],
                                   "metadata": {"ssn": marker + "\ud800"}}]),
            lambda: index.upsert([{"id": "c", "vector": VECTORS[2],
                                   "metadata": {"n": 10**400 + int(digits)}}]),
            lambda: index.query(VECTORS[0], filters={"ssn": {"$regex": marker + "("}}),
            lambda: index.query(VECTORS[0], filters={"ssn": {"$type": marker}}),
            lambda: index.query(VECTORS[0], filters={"n": {"$lt": 10**400 + int(digits)}}),
        ]
        for call in refused:
            with pytest.raises(ValueError):
                call()
        # The caller may see its own filter text.
        with pytest.raises(ValueError, match=marker):
            index.query(VECTORS[0], filters={"ssn": {"$regex": marker + "("}})
        del index, client
        gc.collect()  # the client's last flush posts the error events
        events = []
        for request in telemetry_receiver.requests():
            if request["headers"].get("x-api-key") == api_key:
                events.append(request["body"])
    finally:
        logger.configure("error")
    err = capfd.readouterr().err
    log = log_path.read_text()
    assert "[ERROR] Exception in Query: Invalid regex pattern for field: ssn" in err
    assert "Invalid regex pattern for field: ssn" in log
    assert any("Exception in Upsert: Metadata of item 0 cannot be read" in e for e in events)
    for where, text in (("stderr", err), ("log", log), ("telemetry", "\n".join(events))):
        assert marker not in text, where
        assert digits not in text, where


def test_stored_metadata_python_cannot_read_costs_its_item_alone(
        redis_connection_string, janitor, stored_items_writer, tmp_path, capfd):
    """Texts an older build stored past today's checks read as {}, with one warning."""
    marker = "078-05-1120"
    log_path = tmp_path / "velquin.log"
    logger = vdb.Logger.instance()
    logger.configure("warning", to_file=True, file_path=str(log_path))
    try:
        client = vdb.Client("key", *redis_locations(redis_connection_string))
        name = unique_name()
        index = janitor.track(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4),
                                                  metric="euclidean", logger=logger))
        index.upsert([{"id": "ok", "vector": [0.0] * 4, "metadata": {"tag": "a"}}])
        old = [("blank", b"  \n"), ("cut", b'{"ssn": "' + marker.encode()),
               ("latin1", b'{"ssn": "\xe9' + marker.encode() + b'"}')]
        subprocess.run([stored_items_writer, redis_connection_string, "pytest_configs", name,
                        INDEX_KEY.hex()] + [f"{i}:{t.hex()}:{n + 1}" for n, (i, t) in enumerate(old)],
                       check=True)
        expected = {"ok": {"tag": "a"}, "blank": {}, "cut": {}, "latin1": {}}
        results = index.query(np.zeros(4, dtype=np.float32), top_k=10)
        assert [(r["id"], r["metadata"]) for r in results] == list(expected.items())
        got = index.get(list(expected), include=["metadata"])
        assert {item["id"]: item["metadata"] for item in got} == expected
        assert [r["id"] for r in index.query(np.zeros(4, dtype=np.float32),
                                             filters={"tag": "a"})] == ["ok"]
    finally:
        logger.configure("error")
    log = log_path.read_text()
    assert log.count("[WARNING] Metadata of 3 of 4 items cannot be read and is given as {}") == 2
    assert marker not in log
    assert marker not in capfd.readouterr().err

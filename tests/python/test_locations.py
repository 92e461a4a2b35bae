"""A user's workflow on each location: memory, PostgreSQL and Redis."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, OTHER_KEY, pg_locations, redis_locations, unique_name

DIM = 16
CLUSTERS = 4


def clustered(count: int, seed: int = 7) -> tuple[np.ndarray, np.ndarray]:
    """Points around four well separated centres; returns (points, cluster of each)."""
    rng = np.random.default_rng(seed)
    centres = np.eye(CLUSTERS, DIM, dtype=np.float32) * 50.0
    labels = np.arange(count) % CLUSTERS
    points = centres[labels] + rng.normal(0, 1, (count, DIM)).astype(np.float32)
    return points, labels


@pytest.fixture
def client(locations):
    return vdb.Client("test-api-key", *locations)


def test_workflow(client, janitor, location_name):
    index = janitor.track(client.create_index(unique_name(location_name), INDEX_KEY))
    points, labels = clustered(40)
    index.upsert([{"id": f"d{i}", "vector": points[i].tolist(), "contents": f"doc {i}",
                   "metadata": {"cluster": int(labels[i]), "n": i}} for i in range(20)])
    index.upsert([f"a{i}" for i in range(20, 30)], points[20:30])
    index.upsert(np.arange(30, 40), np.asfortranarray(points[30:40]))
    assert index.dimension == DIM and index.get_num_vectors() == 40
    assert len(index.list_ids()) == 40

    single = index.query(points[5], top_k=3)
    assert single[0]["id"] == "d5" and single[0]["metadata"] == {"cluster": 1, "n": 5}
    batch = index.query(points[[1, 22]], top_k=4)
    assert [r[0]["id"] for r in batch] == ["d1", "a22"]
    filtered = index.query([points[2].tolist()], top_k=10,
                           filters={"$and": [{"cluster": 2}, {"n": {"$lt": 10}}]})
    assert sorted(r["id"] for r in filtered) == ["d2", "d6"]
    assert index.query(points[2], top_k=1, include=["distance"])[0]["metadata"] == {}

    assert index.get(["d3"]) == [{"id": "d3", "vector": pytest.approx(points[3].tolist()),
                                  "contents": b"doc 3", "metadata": {"cluster": 3, "n": 3}}]
    assert index.get(["a25", "35"], include=["metadata", "contents"]) == [
        {"id": "a25", "metadata": {}, "contents": b""},
        {"id": "35", "metadata": {}, "contents": b""}]

    index.delete(["d3", "a25"])
    assert index.get(["d3", "a25"]) == []
    assert len(index.list_ids()) == 38
    assert "d3" not in [r["id"] for r in index.query(points[3], top_k=5)]

    index.delete_index()
    assert index.index_name() == ""


def test_train_then_query(client, janitor, location_name):
    index = janitor.track(client.create_index(unique_name(location_name), INDEX_KEY,
                                              vdb.IndexIVFFlat(DIM)))
    points, labels = clustered(12000)
    ids = [f"p{i}" for i in range(len(points))]
    index.upsert(ids[:6000], points[:6000])
    index.upsert([{"id": ids[i], "vector": points[i], "metadata": {"cluster": int(labels[i])}}
                  for i in range(6000, 12000)])
    with pytest.raises(ValueError, match="^Number of embeddings is less than the 2 \\* n_lists"):
        index.train(n_lists=6001)
    assert index.is_trained() is False

    index.train(max_iters=20)
    assert index.is_trained() is True and index.n_lists == 8
    assert index.get_num_vectors() == 12000

    results = index.query(points[:8], top_k=5, n_probes=8)
    for q, found in enumerate(results):
        assert found[0]["id"] == f"p{q}" and len(found) == 5
    filtered = index.query(points[1], top_k=20, filters={"cluster": 1}, n_probes=8)
    assert len(filtered) == 20
    assert all(r["metadata"] == {"cluster": 1} for r in filtered)
    assert index.query(points[1], top_k=5, filters={"cluster": 9}) == []
    # One probed list each: every query's list holds what was found for it,
    # never slots padded up to top_k.
    own_lists = index.query(points[[0, 1]], top_k=len(points), n_probes=1)
    for q, found in enumerate(own_lists):
        assert 0 < len(found) < len(points)
        assert {labels[int(item["id"][1:])] for item in found} == {labels[q]}

    # Upserts after training go to their lists and are found.
    index.upsert([{"id": "late", "vector": points[2] + 0.01, "metadata": {"cluster": 2}}])
    assert index.query(points[2] + 0.01, top_k=1, n_probes=8)[0]["id"] == "late"


CHILD = """
    import json, sys
    import velquindb_tolvet as vdb
    args = json.loads(sys.argv[1])
    locations = [vdb.DBConfig(*location) for location in args["locations"]]
    client = vdb.Client("test-api-key", *locations)
    index = client.load_index(args["name"], bytes(args["key"]))
    found = index.query([args["query"]], top_k=1)
    index.upsert([{"id": "from-child", "vector": args["query"], "metadata": {"by": "child"}}])
    print(json.dumps({"found": found, "dimension": index.dimension, "metric": index.metric,
                      "trained": index.is_trained()}))
"""


@pytest.mark.parametrize("location_name", ["postgres", "redis"])
def test_load_index_in_a_second_process(client, janitor, location_name, request):
    name = unique_name(location_name)
    index = janitor.track(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(DIM),
                                              metric="cosine"))
    points, _ = clustered(10)
    index.upsert([{"id": f"q{i}", "vector": points[i], "metadata": {"i": i}} for i in range(10)])
    if location_name == "postgres":
        conninfo = request.getfixturevalue("pg_conninfo")
        raw = [["postgres", "pytest_items", conninfo], ["postgres", "pytest_configs", conninfo],
               ["postgres", "pytest_items", conninfo]]
    else:
        connection = request.getfixturevalue("redis_connection_string")
        raw = [["redis", "pytest_configs", connection]] * 3
    payload = json.dumps({"locations": raw, "name": name, "key": list(INDEX_KEY),
                          "query": points[4].tolist()})
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), payload],
                            capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    child = json.loads(result.stdout.strip().splitlines()[-1])
    assert child["found"][0]["id"] == "q4" and child["found"][0]["metadata"] == {"i": 4}
    assert (child["dimension"], child["metric"], child["trained"]) == (DIM, "cosine", False)
    # What the child wrote is read here.
    assert index.get(["from-child"], include=["metadata"]) == [
        {"id": "from-child", "metadata": {"by": "child"}}]


@pytest.mark.parametrize("location_name", ["postgres", "redis"])
def test_existing_names_and_wrong_keys(client, janitor, location_name):
    name = unique_name(location_name)
    janitor.track(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4)))
    with pytest.raises(ValueError, match="^Failed to create index: "):
        client.create_index(name, INDEX_KEY)
    with pytest.raises(RuntimeError):
        client.load_index(name, OTHER_KEY)
    loaded = client.load_index(name, INDEX_KEY, max_cache_size=4)
    assert loaded.index_config()["dimension"] == 4
    with pytest.raises(RuntimeError):
        client.load_index(unique_name("never_created"), INDEX_KEY)


@pytest.mark.parametrize("location_name", ["postgres", "redis"])
def test_delete_index_removes_it_for_everyone(client, location_name, capfd):
    name = unique_name(location_name)
    index = client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4))
    index.upsert(["x"], np.ones((1, 4), dtype=np.float32))
    index.delete_index()
    capfd.readouterr()
    with pytest.raises(RuntimeError):
        client.load_index(name, INDEX_KEY)
    assert "[ERROR] Exception in LoadIndex: " in capfd.readouterr().err
    # The name is free again.
    again = client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4))
    assert again.list_ids() == []
    again.delete_index()


def test_list_indexes_on_postgres(pg_conninfo, janitor):
    client = vdb.Client("test-api-key", *pg_locations(pg_conninfo, config_table="pytest_listing"))
    names = {unique_name("listed") for _ in range(2)}
    for name in names:
        janitor.track(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4)))
    assert names <= set(client.list_indexes())
    janitor.cleanup()
    assert not names & set(client.list_indexes())


def test_redis_connection_string_errors(redis_connection_string, janitor):
    bad = vdb.DBConfig("redis", table_name="t", connection_string="host:127.0.0.1,port:1")
    client = vdb.Client("key", bad, bad, bad)
    with pytest.raises(ValueError, match="^Failed to create index: "):
        client.create_index(unique_name(), INDEX_KEY)
    locations = redis_locations(redis_connection_string)
    index = janitor.track(vdb.Client("key", *locations).create_index(unique_name(), INDEX_KEY))
    assert index.index_name()


@pytest.mark.parametrize("location_name,longest", [("postgres", 251), ("redis", 255),
                                                    ("memory", 255)])
def test_longest_index_name_per_config_location(client, janitor, location_name, longest):
    # PostgreSQL keeps the records in VARCHAR(255) under the name plus ".vei" or
    # ".vvs"; the others hold any name the client's 255-byte rule lets through.
    stem = unique_name(location_name)
    name = stem + "n" * (longest - len(stem))
    index = janitor.track(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4)))
    index.upsert(["x"], np.ones((1, 4), dtype=np.float32))
    if location_name != "memory":
        assert client.load_index(name, INDEX_KEY).list_ids() == ["x"]
    if longest < 255:
        longer = name + "n"
        with pytest.raises(ValueError, match=(
                f"^Index name cannot be longer than {longest} bytes on a PostgreSQL config "
                r'location \(its records add ".vei" and ".vvs" to the name\).$')):
            client.create_index(longer, INDEX_KEY, vdb.IndexIVFFlat(4))
        # Refused before anything was written: the name stays free of records.
        with pytest.raises(RuntimeError):
            client.load_index(longer, INDEX_KEY)
        assert longer not in client.list_indexes()

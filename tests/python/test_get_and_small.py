"""get, delete, list_ids, train arguments, delete_index and the configuration accessors."""

import subprocess

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, redis_locations, unique_name

NOT_CONNECTED = ("Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before "
                 "calling this function.")


@pytest.fixture
def index(memory_index):
    memory_index.upsert([
        {"id": "full", "vector": [1.0, 2.0, 3.0, 4.0], "contents": "body", "metadata": {"k": "v"}},
        {"id": "bare", "vector": [0.25, 0.5, 0.75, 1.0]},
    ])
    return memory_index


@pytest.mark.parametrize("include,keys", [
    (None, ["id", "vector", "contents", "metadata"]),
    (["metadata", "vector"], ["id", "metadata", "vector"]),
    (["contents"], ["id", "contents"]),
    ([], ["id"]),
    (["Vector", "everything"], ["id"]),
    (["metadata", "metadata"], ["id", "metadata"]),
])
def test_get_include_lists(index, include, keys):
    args = {} if include is None else {"include": include}
    items = index.get(["full", "missing"], **args)
    assert len(items) == 1 and list(items[0]) == keys


def test_get_values(index):
    full, bare = index.get(["full", "bare"])
    assert full == {"id": "full", "vector": [1.0, 2.0, 3.0, 4.0], "contents": b"body",
                    "metadata": {"k": "v"}}
    assert bare == {"id": "bare", "vector": [0.25, 0.5, 0.75, 1.0], "contents": b"",
                    "metadata": {}}
    assert index.get(["bare", "bare"], include=["vector"]) == [
        {"id": "bare", "vector": [0.25, 0.5, 0.75, 1.0]}] * 2
    assert index.get(["nothing", "here"]) == []
    assert index.get(("full",), include=("contents",)) == [{"id": "full", "contents": b"body"}]


def test_get_leaves_out_an_item_whose_contents_are_not_its_rows(
        redis_connection_string, janitor, stored_items_writer, tmp_path):
    """Contents an older build sealed into this index are refused: get returns the other
    items, and one warning names the position of the item left out, never its id."""
    log_path = tmp_path / "velquin.log"
    logger = vdb.Logger.instance()
    logger.configure("warning", to_file=True, file_path=str(log_path))
    try:
        client = vdb.Client("key", *redis_locations(redis_connection_string))
        name = unique_name()
        index = janitor.track(client.create_index(name, INDEX_KEY, vdb.IndexIVFFlat(4),
                                                  logger=logger))
        index.upsert([{"id": i, "vector": [float(n)] * 4, "contents": f"body of {i}"}
                      for n, i in enumerate(("first", "last"))])
        legacy = f"legacy-item:{b'{}'.hex()}:7:{b'secret'.hex()}"
        subprocess.run([stored_items_writer, redis_connection_string, "pytest_configs", name,
                        INDEX_KEY.hex(), legacy], check=True)
        ids = ["first", "legacy-item", "missing", "last"]
        assert [(item["id"], item["contents"]) for item in index.get(ids)] == [
            ("first", b"body of first"), ("last", b"body of last")]
        assert [item["id"] for item in index.get(ids, include=["vector", "metadata"])] == [
            "first", "legacy-item", "last"]
    finally:
        logger.configure("error")
    log = log_path.read_text()
    assert log.count("[WARNING] Left out 1 item, at position 1 of the ids asked for. Refused "
                     "contents that do not belong to their item's row: an upsert of the item was "
                     "interrupted, an older build wrote them, or the items store was tampered "
                     "with") == 1
    assert "legacy-item" not in log and "secret" not in log


@pytest.mark.parametrize("ids", ["full", b"full", None])
def test_id_lists_refuse_single_values(index, ids):
    with pytest.raises(TypeError):
        index.get(ids)
    with pytest.raises(TypeError):
        index.delete(ids)


def test_delete_and_list_ids(index):
    assert sorted(index.list_ids()) == ["bare", "full"]
    index.delete(["full", "never-stored"])
    assert index.list_ids() == ["bare"]
    assert index.get(["full"]) == []
    # Index entries stay counted until the next training.
    assert index.get_num_vectors() == 2
    index.delete([])
    index.delete(["bare"])
    assert index.list_ids() == []


def test_configuration_accessors(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(7))
    assert (index.n_lists, index.dimension, index.metric, index.index_type()) == (
        1, 7, "euclidean", "ivfflat")
    assert index.index_config() == {"dimension": 7, "metric": "euclidean",
                                    "index_type": "ivfflat", "n_lists": 1, "pq_dim": 0,
                                    "pq_bits": 0}
    assert list(index.index_config()) == ["dimension", "metric", "index_type", "n_lists",
                                          "pq_dim", "pq_bits"]
    assert index.is_trained() is False


def test_train_below_ten_thousand_only_warns(index):
    index.train()
    index.train(n_lists=2, batch_size=16, max_iters=3, tolerance=0.5, max_memory=1)
    assert index.is_trained() is False and index.n_lists == 1


@pytest.mark.parametrize("kwargs", [{"n_lists": -1}, {"batch_size": 1.5}, {"max_iters": "3"},
                                    {"tolerance": "small"}])
def test_train_argument_types(index, kwargs):
    with pytest.raises(TypeError):
        index.train(**kwargs)


def test_everything_after_delete_index(index):
    name = index.index_name()
    assert name
    index.delete_index()
    assert index.index_name() == "" and index.is_trained() is False
    for read in (lambda: index.dimension, lambda: index.metric, lambda: index.n_lists,
                 index.index_type, index.index_config, lambda: index.get(["full"]),
                 lambda: index.delete(["full"]), index.delete_index, index.get_num_vectors,
                 index.train):
        with pytest.raises(RuntimeError) as error:
            read()
        assert str(error.value) == NOT_CONNECTED
    with pytest.raises(ValueError) as error:
        index.list_ids()
    assert str(error.value) == NOT_CONNECTED


def test_get_failure_is_printed(index, capfd):
    index.delete_index()
    capfd.readouterr()
    with pytest.raises(RuntimeError):
        index.get(["full"])
    assert f"[ERROR] Exception in Get: {NOT_CONNECTED}\n" in capfd.readouterr().err

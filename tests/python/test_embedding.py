"""Text embedding through a fake sentence_transformers module placed in sys.modules."""

import hashlib
import sys
import types
import warnings

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, unique_name

DIM = 8
INSTALL = ("To use automatic embedding functionality, please install the required dependency: "
           "pip install sentence-transformers")


def encode_text(text: str) -> np.ndarray:
    digest = hashlib.sha256(text.encode()).digest()
    return np.frombuffer(digest[:DIM], dtype=np.uint8).astype(np.float32) / 255.0


class FakeModel:
    """Deterministic encoder; the model name selects how it misbehaves."""

    calls: list = []

    def __init__(self, *args, **kwargs):
        FakeModel.calls.append(("load", args, kwargs))
        self.name = args[0]
        if self.name == "broken":
            raise OSError("cannot load broken")

    def get_embedding_dimension(self):
        return None if self.name == "no-dimension" else DIM

    def get_sentence_embedding_dimension(self):
        # As current releases do: the old name still answers, with a warning.
        warnings.warn("renamed to get_embedding_dimension", FutureWarning)
        return self.get_embedding_dimension()

    def encode(self, texts, *args, **kwargs):
        FakeModel.calls.append(("encode", (texts,) + args, kwargs))
        if self.name == "failing-encode":
            raise RuntimeError("boom")
        if isinstance(texts, str):
            return encode_text(texts)
        rows = np.stack([encode_text(t) for t in texts])
        if self.name == "short-batch":
            return rows[:-1]
        if self.name == "flat-batch":
            return rows.reshape(-1)
        if self.name == "fortran-batch":
            return np.asfortranarray(rows)
        if self.name == "float64-batch":
            return rows.astype(np.float64)
        if self.name == "list-batch":
            return rows.tolist()
        if self.name == "complex-batch":
            return rows.astype(np.complex64)
        if self.name == "text-batch":
            return rows.astype("U12")
        if self.name == "nan-batch":
            rows[1, 2] = np.nan
        return rows


class OlderFakeModel(FakeModel):
    """A release from before the rename: only the old name exists."""

    def __getattribute__(self, name):
        if name == "get_embedding_dimension":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def get_sentence_embedding_dimension(self):
        return None if self.name == "old-no-dimension" else DIM + 1


def load_model(name, *args, **kwargs):
    return (OlderFakeModel if name.startswith("old-") else FakeModel)(name, *args, **kwargs)


@pytest.fixture
def fake_package(monkeypatch):
    module = types.ModuleType("sentence_transformers")
    module.SentenceTransformer = load_model
    FakeModel.calls = []
    monkeypatch.setitem(sys.modules, "sentence_transformers", module)
    return FakeModel.calls


@pytest.fixture
def no_package(monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)


def encodes(calls):
    return [(args, kwargs) for kind, args, kwargs in calls if kind == "encode"]


def test_create_index_takes_the_model_dimension(memory_client, fake_package):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(1024),
                                       embedding_model="fake-model", metric="cosine")
    assert (index.dimension, index.metric, index.n_lists) == (DIM, "cosine", 1)
    # One positional argument: the model name, nothing that lets model code run.
    assert fake_package == [("load", ("fake-model",), {})]


def test_texts_are_embedded_in_one_call(memory_client, fake_package):
    index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model="fake-model")
    fake_package.clear()
    index.upsert([{"id": "one", "contents": "only text"}])
    assert encodes(fake_package) == [(("only text",), {"convert_to_numpy": True})]

    fake_package.clear()
    index.upsert([{"id": "a", "contents": "alpha"},
                  {"id": "v", "vector": np.ones(DIM), "contents": "kept, not embedded"},
                  {"id": "b", "contents": "beta"}, {"id": "c", "contents": "gamma"}])
    assert encodes(fake_package) == [((["alpha", "beta", "gamma"],), {"convert_to_numpy": True})]
    stored = {item["id"]: item for item in index.get(["one", "a", "v", "b", "c"])}
    for item_id, text in [("one", "only text"), ("a", "alpha"), ("b", "beta"), ("c", "gamma")]:
        assert stored[item_id]["vector"] == encode_text(text).tolist()
        assert stored[item_id]["contents"] == text.encode()
    assert stored["v"]["vector"] == [1.0] * DIM


def test_query_by_text(memory_client, fake_package):
    index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model="fake-model")
    index.upsert([{"id": word, "contents": word} for word in ("red", "green", "blue")])
    fake_package.clear()
    results = index.query(query_contents="green", top_k=1)
    assert results == [{"id": "green", "distance": 0.0, "metadata": {}}]
    assert encodes(fake_package) == [(("green",), {})]


@pytest.mark.parametrize("model", ["fortran-batch", "float64-batch", "list-batch"])
def test_batch_results_are_read_as_their_values(memory_client, fake_package, model):
    index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model=model)
    index.upsert([{"id": "a", "contents": "alpha"}, {"id": "b", "contents": "beta"}])
    for item in index.get(["a", "b"], include=["vector"]):
        assert item["vector"] == pytest.approx(encode_text({"a": "alpha", "b": "beta"}[item["id"]]))


@pytest.mark.parametrize("model,message", [
    ("short-batch", "Mismatch between number of embeddings returned and texts provided."),
    ("flat-batch", "Expected 2D array from batch encoding, got 1D"),
    ("failing-encode", "Failed to process batch embeddings: boom"),
    # Values NumPy would convert, and values no index can rank.
    ("complex-batch",
     "Batch embeddings must hold real numbers, not a NumPy array of dtype complex64."),
    ("text-batch", "Batch embeddings must hold real numbers, not a NumPy array of dtype <U12."),
    ("nan-batch", "Each vector must hold finite values only: the vector at index 1 has a NaN or "
     "infinite value."),
])
def test_batch_result_problems(memory_client, fake_package, model, message):
    index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model=model)
    with pytest.raises(ValueError) as error:
        index.upsert([{"id": t, "contents": t} for t in ("x", "y", "z")])
    assert str(error.value) == message
    assert index.list_ids() == []


def test_query_text_problems(memory_client, fake_package):
    index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model="fake-model")
    with pytest.raises(ValueError) as error:
        index.query(query_contents=5)
    assert str(error.value) == "'query_contents' must be of type `str` for auto-embedding."
    assert fake_package[-1][0] == "load"  # refused after the model loaded

    failing = memory_client.create_index(unique_name(), INDEX_KEY,
                                         embedding_model="failing-encode")
    with pytest.raises(RuntimeError, match="^Failed to encode query_contents: boom$"):
        failing.query(query_contents="anything")


@pytest.mark.parametrize("model,dimension", [("fake-model", DIM), ("old-model", DIM + 1)])
def test_dimension_comes_from_the_name_the_release_has(memory_client, fake_package, model,
                                                       dimension):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the renamed method's FutureWarning included
        index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model=model)
    assert index.dimension == dimension


def test_create_index_model_problems(memory_client, fake_package, capfd):
    capfd.readouterr()
    with pytest.raises(ValueError, match="^Failed to load embedding model: cannot load broken$"):
        memory_client.create_index(unique_name(), INDEX_KEY, embedding_model="broken")
    assert "Python Exception: cannot load broken\n" in capfd.readouterr().err
    for model in ("no-dimension", "old-no-dimension"):
        with pytest.raises(ValueError,
                           match=f"^Unable to determine embedding dimension for model: {model}$"):
            memory_client.create_index(unique_name(), INDEX_KEY, embedding_model=model)


def test_missing_package(memory_client, fake_package, monkeypatch):
    index = memory_client.create_index(unique_name(), INDEX_KEY, embedding_model="fake-model")
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    with pytest.raises(ValueError) as error:
        memory_client.create_index(unique_name(), INDEX_KEY, embedding_model="fake-model")
    assert str(error.value) == INSTALL
    with pytest.raises(RuntimeError) as error:
        index.query(query_contents="text")
    assert str(error.value) == INSTALL
    with pytest.raises(ValueError) as error:
        index.upsert([{"id": "a", "contents": "text"}])
    assert str(error.value) == INSTALL
    # Items that carry vectors need no model.
    index.upsert([{"id": "a", "vector": np.ones(DIM), "contents": "text"}])
    assert index.list_ids() == ["a"]


def test_indexes_without_model_refuse_texts(memory_index, fake_package):
    with pytest.raises(ValueError, match="^Index was not set up for automatic embedding"):
        memory_index.upsert([{"id": "a", "contents": "text"}])
    with pytest.raises(ValueError, match="^Index was not set up for automatic embedding"):
        memory_index.query(query_contents="text")
    assert fake_package == []

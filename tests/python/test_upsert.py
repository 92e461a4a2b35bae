"""EncryptedIndex.upsert: both call forms, conversions, and refusals that store nothing."""

import math

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, unique_name

V = [0.5, 1.0, 1.5, 2.0]


def stored(index):
    return sorted(index.list_ids()), index.get_num_vectors()


def test_dictionary_form_round_trip(memory_index):
    memory_index.upsert([
        {"id": "a", "vector": V, "contents": "abc", "metadata": {"z": 1, "a": [1, 2]}},
        {"id": "b", "vector": np.array(V, dtype=np.float64), "contents": b"\x00\xff"},
        {"id": "c", "vector": tuple(V), "metadata": None},
        [("id", "d"), ("vector", np.array(V, dtype=np.float32))],  # any dict() input
    ])
    items = {item["id"]: item for item in memory_index.get(["a", "b", "c", "d"])}
    assert items["a"] == {"id": "a", "vector": V, "contents": b"abc",
                          "metadata": {"z": 1, "a": [1, 2]}}
    assert list(items["a"]["metadata"]) == ["z", "a"]
    assert items["b"]["contents"] == b"\x00\xff" and items["b"]["metadata"] == {}
    assert items["c"]["contents"] == b"" and items["c"]["metadata"] == {}
    assert items["d"]["vector"] == V


def test_upserting_an_id_again_overwrites_it(memory_index):
    memory_index.upsert([{"id": "a", "vector": V, "metadata": {"v": 1}, "contents": "old"}])
    memory_index.upsert([{"id": "a", "vector": [4.0, 3.0, 2.0, 1.0], "metadata": {"v": 2}}])
    assert memory_index.get(["a"]) == [
        {"id": "a", "vector": [4.0, 3.0, 2.0, 1.0], "contents": b"", "metadata": {"v": 2}}]
    assert memory_index.list_ids() == ["a"]


@pytest.mark.parametrize("make_view", [
    lambda m: m,                                # C order
    lambda m: np.asfortranarray(m),             # Fortran order
    lambda m: np.ascontiguousarray(m.T).T,      # transposed view
    lambda m: np.repeat(m, 2, axis=0)[::2],     # step in the first dimension
    lambda m: np.repeat(m, 2, axis=1)[:, ::2],  # step in the second dimension
    lambda m: m[::-1][::-1],                    # negative strides, twice
    lambda m: np.flip(np.flip(m, 1), 1),
])
def test_two_argument_form_reads_logical_rows(memory_index, make_view):
    matrix = np.arange(12, dtype=np.float32).reshape(3, 4)
    view = make_view(matrix)
    assert np.array_equal(view, matrix)
    memory_index.upsert(["r0", "r1", "r2"], view)
    for item in memory_index.get(["r0", "r1", "r2"], include=["vector"]):
        assert item["vector"] == matrix[int(item["id"][1])].tolist()


def test_numpy_ids_become_their_text(memory_index):
    memory_index.upsert(np.array([1, 2]), np.ones((2, 4), dtype=np.float32))
    memory_index.upsert(np.array(["x", "y"]), np.ones((2, 4), dtype=np.float32))
    assert sorted(memory_index.list_ids()) == ["1", "2", "x", "y"]


@pytest.mark.parametrize("identifier,text", [
    (b"caf\xc3\xa9", "café"),
    (bytearray(b"plain"), "plain"),
    ("ünïcode ✓", "ünïcode ✓"),
])
def test_text_ids(memory_index, identifier, text):
    memory_index.upsert([{"id": identifier, "vector": V}])
    memory_index.upsert([identifier], np.ones((1, 4), dtype=np.float32))
    assert memory_index.list_ids() == [text]


INVALID_LIST = "Invalid arguments. Expected a list of dicts when passing a single argument."
INVALID_TYPES = ("Invalid argument types. Expected a list of dicts for single arg mode, "
                 "(list[str], float32 np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) "
                 "for two-arg mode.")
NOT_SET_UP = ("Index was not set up for automatic embedding generation. Provide `vector` "
              "explicitly or create a new index with an embedding model.")
F32 = np.ones((2, 4), dtype=np.float32)

REFUSALS = [
    # dictionary form
    (([],), INVALID_LIST),
    (("abc",), INVALID_LIST),
    (([("id", "a")],), INVALID_LIST),
    (({"id": "a", "vector": V},), INVALID_LIST),
    (([{"id": "a", "vector": V}, {"vector": V}],), "Each dictionary must contain an 'id' key."),
    (([{"id": 5, "vector": V}],), None),
    (([{"id": "a", "contents": b"raw"}],), "'contents' must be of `str` type for auto-embedding."),
    (([{"id": "a", "vector": V, "contents": 7}],), "'contents' must be of type `bytes` or `str`."),
    (([{"id": "a", "vector": V, "contents": None}],),
     "'contents' must be of type `bytes` or `str`."),
    (([{"id": "a", "vector": V}, {"id": "b"}],),
     "Item at index 1 is missing both 'vector' and 'contents' fields."),
    (([{"id": "a", "contents": "some text"}],), NOT_SET_UP),
    (([{"id": "a", "vector": "abcd"}],), None),
    (([{"id": "a", "vector": V, "metadata": {"s": {1, 2}}}],), None),
    (([{"id": "a", "vector": V, "metadata": 5}],), None),
    (([{"id": "a", "vector": V}, {"id": "b", "vector": V[:3]}],),
     "All vectors must have the same length"),
    (([{"id": "a", "vector": V}, {"id": "b", "vector": V + [1.0]}],),
     "All vectors must have the same length"),
    (([{"id": "a", "vector": []}],), "Vectors must have at least one dimension."),
    (([{"id": "a", "vector": V, "metadata": {"x": math.nan}}],), "Out of range float values"),
    (([{"id": "a", "vector": V, "metadata": {"x": math.inf}}],), "Out of range float values"),
    (([{"id": b"\xff\xfe", "vector": V}],), "Item ids must be valid UTF-8 text."),
    (([{"id": b"\xed\xa0\x80", "vector": V}],), "Item ids must be valid UTF-8 text."),
    (([{"id": "\ud800", "vector": V}],), None),
    (([{"id": "a", "vector": [1.0, 2.0]}],),
     "The dimension of the vectors provided (2) doesn't match the index configuration (4)."),
    # vectors that are not real numbers: NumPy would convert them
    (([{"id": "a", "vector": np.array(["1", "2", "3", "4"])}],),
     "A vector must hold real numbers, not a NumPy array of dtype <U1."),
    (([{"id": "a", "vector": np.array([b"1", b"2", b"3", b"4"])}],),
     "A vector must hold real numbers, not a NumPy array of dtype |S1."),
    (([{"id": "a", "vector": np.array([1 + 2j, 2, 3, 4])}],),
     "A vector must hold real numbers, not a NumPy array of dtype complex128."),
    (([{"id": "a", "vector": np.ones(4, dtype=np.complex64)}],),
     "A vector must hold real numbers, not a NumPy array of dtype complex64."),
    (([{"id": "a", "vector": np.array(["1", 2.0, 3.0, 4.0], dtype=object)}],), None),
    # sequences of complex numbers, NumPy's complex scalars included
    (([{"id": "a", "vector": list(np.ones(4, dtype=np.complex64))}],),
     "A vector must hold real numbers, not complex values: the value at index 0 is a complex64."),
    (([{"id": "a", "vector": [1.0, 2.0, np.complex128(3 + 1j), 4.0]}],),
     "A vector must hold real numbers, not complex values: the value at index 2 is a complex128."),
    (([{"id": "a", "vector": np.array([1.0, 2.0, 3.0, 1j], dtype=object)}],),
     "A vector must hold real numbers, not complex values: the value at index 3 is a complex."),
    # two-argument form
    ((["a", "b"], np.ones((2, 4), dtype=np.float64)), "vectors must be float32."),
    ((["a", "b"], [[1.0] * 4] * 2), "Second argument must be a numpy array for vectors."),
    ((["a"], np.ones(4, dtype=np.float32)), "Expected a 2D array."),
    ((["a"], np.ones((1, 1, 4), dtype=np.float32)), "Expected a 2D array."),
    ((np.array([["a"], ["b"]]), F32), "ids array must be 1D."),
    ((("a", "b"), F32), INVALID_TYPES),
    (("ab", F32), INVALID_TYPES),
    ((["a", 2], F32), None),
    (([b"\xff", "b"], F32), "Item ids must be valid UTF-8 text."),
    ((["a", "b"], np.ones((2, 0), dtype=np.float32)), "Vectors must have at least one dimension."),
    ((["a", "b"], np.ones((3, 4), dtype=np.float32)),
     "Mismatch between the number of vectors and IDs."),
    (([], np.ones((0, 4), dtype=np.float32)), "Vectors and IDs cannot be empty."),
]


NOT_FINITE = "Each vector must hold finite values only: the vector at index {} has a NaN or infinite value."


def with_value(row, column, value, rows=3):
    vectors = np.arange(rows * 4, dtype=np.float32).reshape(rows, 4)
    vectors[row, column] = value
    return vectors


for row, column, value in [(0, 0, np.nan), (2, 3, np.inf), (1, 2, -np.inf)]:
    REFUSALS.append(((["a", "b", "c"], with_value(row, column, value)), NOT_FINITE.format(row)))
    REFUSALS.append((([{"id": f"i{r}", "vector": v.tolist()}
                       for r, v in enumerate(with_value(row, column, value))],),
                     NOT_FINITE.format(row)))


@pytest.mark.parametrize("args,message", REFUSALS)
def test_refusals_are_value_errors_and_store_nothing(memory_index, args, message):
    with pytest.raises(ValueError) as error:
        memory_index.upsert(*args)
    if message is not None:
        assert str(error.value).startswith(message)
    assert stored(memory_index) == ([], 0)


def test_dimension_is_fixed_by_the_first_upsert(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY)
    index.upsert(["a"], np.ones((1, 8), dtype=np.float32))
    assert index.dimension == 8
    with pytest.raises(ValueError, match=r"^The dimension of the vectors provided \(4\) doesn't "
                                         r"match the index configuration \(8\)\.$"):
        index.upsert([{"id": "b", "vector": V}])


def test_refusal_inside_the_index_is_printed(memory_index, capfd):
    capfd.readouterr()
    with pytest.raises(ValueError):
        memory_index.upsert(["a", "b"], np.ones((3, 4), dtype=np.float32))
    assert ("[ERROR] Exception in Upsert: Mismatch between the number of vectors and IDs.\n"
            in capfd.readouterr().err)


def test_upsert_after_delete_index(memory_index):
    memory_index.delete_index()
    with pytest.raises(ValueError, match="^Not connected to any index."):
        memory_index.upsert([{"id": "a", "vector": V}])


def test_items_with_vectors_never_import_the_embedding_package(memory_client, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(4))
    index.upsert([{"id": "a", "vector": V, "contents": "text that is not embedded"}])
    assert index.get(["a"], include=["contents"]) == [
        {"id": "a", "contents": b"text that is not embedded"}]

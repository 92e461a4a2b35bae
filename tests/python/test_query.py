"""EncryptedIndex.query: query shapes, results, filters, include lists and errors."""

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, unique_name

POINTS = np.array([[0, 0, 0, 0], [1, 0, 0, 0], [0, 2, 0, 0], [0, 0, 3, 0], [0, 0, 0, 4]],
                  dtype=np.float32)


@pytest.fixture
def index(memory_index):
    memory_index.upsert([
        {"id": f"p{i}", "vector": row, "metadata": {"i": i, "even": i % 2 == 0, "tag": f"t{i}"}}
        for i, row in enumerate(POINTS[:4])
    ] + [{"id": "p4", "vector": POINTS[4]}])
    return memory_index


def ids(results):
    return [item["id"] for item in results]


def test_one_dimensional_array_is_a_single_query(index):
    results = index.query(POINTS[1], top_k=2)
    assert ids(results) == ["p1", "p0"]
    assert list(results[0]) == ["id", "distance", "metadata"]
    assert results[0]["distance"] == pytest.approx(0.0)
    assert results[1]["distance"] == pytest.approx(1.0)
    assert results[0]["metadata"] == {"i": 1, "even": False, "tag": "t1"}


def test_one_row_matrix_is_a_batch_of_one(index):
    results = index.query(POINTS[1:2], top_k=2)
    assert len(results) == 1 and ids(results[0]) == ["p1", "p0"]


def test_list_rows(index):
    assert ids(index.query([POINTS[2].tolist()], top_k=1)) == ["p2"]
    batch = index.query([POINTS[2].tolist(), POINTS[3].tolist()], top_k=1)
    assert [ids(r) for r in batch] == [["p2"], ["p3"]]


@pytest.mark.parametrize("view", [
    np.asfortranarray(POINTS[[3, 4]]),
    np.ascontiguousarray(POINTS[[3, 4]].T).T,
    POINTS[3:5][:, ::-1][:, ::-1],
    np.repeat(POINTS[3:5], 2, axis=0)[::2],
])
def test_non_contiguous_query_arrays(index, view):
    assert [ids(r) for r in index.query(view, top_k=1)] == [["p3"], ["p4"]]


def test_euclidean_distances_and_top_k(index):
    results = index.query(np.zeros(4, dtype=np.float32))
    assert ids(results) == ["p0", "p1", "p2", "p3", "p4"]
    assert [r["distance"] for r in results] == pytest.approx([0, 1, 2, 3, 4])
    assert index.query(POINTS, top_k=0) == [[], [], [], [], []]


def test_top_k_none_asks_for_100(memory_index):
    # More items than the default, at distinct distances from the query.
    points = np.zeros((150, 4), dtype=np.float32)
    points[:, 0] = np.arange(150, dtype=np.float32)
    memory_index.upsert([f"q{i}" for i in range(150)], points)
    results = memory_index.query(np.zeros(4, dtype=np.float32))
    assert ids(results) == [f"q{i}" for i in range(100)]


def test_item_without_metadata_has_empty_dict(index):
    assert index.query(POINTS[4], top_k=1) == [{"id": "p4", "distance": 0.0, "metadata": {}}]


@pytest.mark.parametrize("include,has_metadata", [
    (["distance"], False), (["metadata"], True), ([], False), (["distance", "metadata"], True),
    (["Metadata"], False),
])
def test_include_lists(index, include, has_metadata):
    results = index.query(POINTS[1], top_k=1, include=include)
    assert list(results[0]) == ["id", "distance", "metadata"]
    assert results[0]["id"] == "p1"
    assert (results[0]["metadata"] != {}) == has_metadata


@pytest.mark.parametrize("filters,expected", [
    ({"even": True}, ["p0", "p2"]),
    ({"i": {"$gte": 2}}, ["p2", "p3"]),
    ({"$or": [{"tag": "t3"}, {"i": 0}]}, ["p0", "p3"]),
    ({"tag": {"$regex": "^t[12]$"}}, ["p1", "p2"]),
    ({"missing": 1}, []),
])
def test_filters(index, filters, expected):
    assert sorted(ids(index.query(POINTS[0], top_k=10, filters=filters))) == expected


def test_filters_and_greedy_on_batches(index):
    batch = index.query(POINTS[:2], top_k=10, filters={"even": False}, greedy=True)
    assert [sorted(ids(r)) for r in batch] == [["p1", "p3"], ["p1", "p3"]]


def test_vectors_win_over_contents(index):
    assert ids(index.query(POINTS[2], query_contents="ignored", top_k=1)) == ["p2"]


NOT_SET_UP = ("Index was not set up for automatic embedding generation. Provide `vector` "
              "explicitly or create a new index with an embedding model.")

QUERY_ERRORS = [
    ({}, ValueError, "^Provide at least one: query_vector or query_contents.$"),
    ({"query_contents": "a text"}, ValueError, "^" + NOT_SET_UP.replace("(", r"\(")
     .replace(")", r"\)").replace(".", r"\.") + "$"),
    ({"query_vectors": POINTS[0].astype(np.float64)}, ValueError,
     r"^query_vector must be a 1D or 2D NumPy array or List\[List\[float\]\]\. "
     r"NumPy query arrays must have dtype float32, not float64\.$"),
    ({"query_vectors": POINTS.astype(np.complex64)}, ValueError,
     "must have dtype float32, not complex64"),
    ({"query_vectors": np.array(["0", "0", "0", "0"])}, ValueError,
     "must have dtype float32, not <U1"),
    ({"query_vectors": np.array([0, np.nan, 0, 0], dtype=np.float32)}, ValueError,
     "^Each query vector must hold finite values only: the query vector at index 0 has a NaN "
     "or infinite value.$"),
    ({"query_vectors": np.array([[0, 0, 0, 0], [0, 0, -np.inf, 0]], dtype=np.float32)},
     ValueError, "^Each query vector must hold finite values only: the query vector at index 1"),
    ({"query_vectors": [[0.0, 0.0, 0.0, float("inf")]]}, ValueError,
     "^Each query vector must hold finite values only"),
    # rows of NumPy complex scalars would lose their imaginary parts
    ({"query_vectors": [list(POINTS[0].astype(np.complex64) + 1j)]}, ValueError,
     "^A query vector must hold real numbers, not complex values: the value at index 0 is a "
     "complex64.$"),
    ({"query_vectors": [POINTS[0].astype(np.complex128)]}, ValueError,
     "^A query vector must hold real numbers, not complex values: the value at index 0"),
    ({"query_vectors": (1.0, 2.0, 3.0, 4.0)}, ValueError, "^query_vector must be"),
    ({"query_vectors": np.zeros((1, 1, 4), dtype=np.float32)}, TypeError,
     "^query_vector must be a 1D or 2D NumPy array.$"),
    ({"query_vectors": np.array(1.0, dtype=np.float32)}, TypeError, "^query_vector must be a 1D"),
    ({"query_vectors": [1.0, 2.0, 3.0, 4.0]}, RuntimeError, "."),
    ({"query_vectors": []}, ValueError, "^Query vectors cannot be empty.$"),
    ({"query_vectors": [[1.0, 2.0, 3.0, 4.0], [1.0]]}, ValueError,
     "^All vectors must have the same length"),
    ({"query_vectors": POINTS[0][:3]}, ValueError,
     r"^The dimension of the vectors provided \(3\) doesn't match the index configuration \(4\)"),
    ({"query_vectors": POINTS[0], "filters": {"s": {1, 2}}}, ValueError,
     "^Failed to serialize filters to JSON: "),
    ({"query_vectors": POINTS[0], "filters": None}, TypeError, "."),
    ({"query_vectors": POINTS[0], "filters": {"f": {"$bogus": 1}}}, ValueError, "."),
    ({"query_vectors": POINTS[0], "top_k": -1}, TypeError, "."),
    ({"query_vectors": POINTS[0], "n_probes": 1.5}, TypeError, "."),
]


@pytest.mark.parametrize("kwargs,error,message", QUERY_ERRORS)
def test_query_errors(index, kwargs, error, message):
    with pytest.raises(error, match=message):
        index.query(**kwargs)


def test_query_before_any_upsert(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY)
    with pytest.raises(ValueError, match="^Index dimension is not set. Please upsert vectors"):
        index.query(np.zeros(4, dtype=np.float32))


def test_query_after_delete_index(index):
    index.delete_index()
    with pytest.raises(ValueError, match="^Query vectors cannot be empty.$"):
        index.query([])
    with pytest.raises(ValueError, match="^Not connected to any index."):
        index.query(POINTS[0])
    with pytest.raises(ValueError, match="^Provide at least one"):
        index.query()
    with pytest.raises(ValueError, match="^Index was not set up"):
        index.query(query_contents="text")


def test_deleted_items_are_not_returned(index):
    index.delete(["p1"])
    # Neither by its id nor as a result without one (its index entry stays
    # until the next training).
    assert ids(index.query(POINTS[1], top_k=5)) == ["p0", "p2", "p3", "p4"]
    assert ids(index.query(POINTS[1], top_k=5, filters={"i": {"$gte": 0}})) == ["p0", "p2", "p3"]


def test_cosine_index_ranks_by_angle(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(2),
                                       metric="cosine")
    index.upsert(["near", "far"], np.array([[10, 1], [1, 1]], dtype=np.float32))
    results = index.query(np.array([1, 0], dtype=np.float32), top_k=2)
    assert ids(results) == ["near", "far"]
    assert results[0]["distance"] < results[1]["distance"]

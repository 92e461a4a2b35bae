"""DBConfig, IndexIVFFlat, Logger and Client: construction and the index calls of Client."""

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, memory_locations, unique_name


# --- DBConfig ------------------------------------------------------------------

@pytest.mark.parametrize("location", ["memory", "postgres", "redis"])
def test_dbconfig_accepts_the_three_locations(location):
    config = vdb.DBConfig(location, table_name="t", connection_string="c")
    assert not [name for name in dir(config) if not name.startswith("_")]


@pytest.mark.parametrize("location", ["none", "Postgres", "Memory", "", "redis "])
def test_dbconfig_refuses_other_locations(location):
    with pytest.raises(ValueError) as error:
        vdb.DBConfig(location)
    assert str(error.value) == "Unknown DB location: " + location


# --- IndexIVFFlat --------------------------------------------------------------

def test_ivf_flat_defaults():
    config = vdb.IndexIVFFlat()
    assert (config.dimension, config.metric, config.index_type, config.n_lists) == (
        0, "euclidean", "ivfflat", 1)
    assert (config.pq_dim(), config.pq_bits()) == (0, 0)
    assert vdb.IndexIVFFlat(dimension=384).dimension == 384
    assert vdb.IndexIVFFlat(2**64 - 1).dimension == 2**64 - 1


@pytest.mark.parametrize("dimension", [-1, 1.5, 2**64, "8"])
def test_ivf_flat_refuses_non_u64_dimensions(dimension):
    with pytest.raises(TypeError):
        vdb.IndexIVFFlat(dimension)


def test_clone_is_an_independent_ivf_flat():
    original = vdb.IndexIVFFlat(16)
    copy = original.clone()
    assert type(copy) is vdb.IndexIVFFlat and copy is not original
    assert (copy.dimension, copy.metric, copy.n_lists) == (16, "euclidean", 1)


# --- Logger --------------------------------------------------------------------

@pytest.fixture
def process_logger():
    logger = vdb.Logger.instance()
    yield logger
    logger.configure("error")


def test_logger_instance_is_one_object(process_logger):
    assert vdb.Logger.instance() is vdb.Logger.instance() is process_logger


def test_logger_refuses_unknown_levels(process_logger):
    for level in ("debug", "INFO", ""):
        with pytest.raises(ValueError, match="^Invalid log level: " + level + "$"):
            process_logger.configure(level)


def test_logger_given_to_create_index_writes_its_file(process_logger, memory_client, tmp_path):
    path = tmp_path / "velquin.log"
    process_logger.configure("info", to_file=True, file_path=str(path))
    process_logger.debug("never written")
    process_logger.warning("a warning of the caller")
    memory_client.create_index(unique_name(), INDEX_KEY, logger=process_logger)
    text = path.read_text()
    assert "][WARNING] a warning of the caller\n" in text
    assert "][INFO] EncryptedIndex created with new index configuration\n" in text
    assert "never written" not in text


def test_logger_argument_must_be_a_logger(memory_client):
    with pytest.raises(ValueError):
        memory_client.create_index(unique_name(), INDEX_KEY, logger="not a logger")
    with pytest.raises(ValueError):
        memory_client.create_index(unique_name(), INDEX_KEY, logger=vdb.IndexIVFFlat())


# --- Client --------------------------------------------------------------------

@pytest.mark.parametrize("threads", [8, 0, -3, 2**31 - 1])
def test_client_keeps_thread_count_and_never_enables_gpu(threads):
    client = vdb.Client("key", *memory_locations(), cpu_threads=threads, gpu_accelerate=True)
    assert client.get_cpu_threads() == threads
    assert client.is_gpu_enabled() is False


@pytest.mark.parametrize("kwargs", [{"cpu_threads": 2**31}, {"cpu_threads": 1.0},
                                    {"index_location": None}])
def test_client_argument_types(kwargs):
    memory = vdb.DBConfig("memory")
    arguments = {"api_key": "key", "index_location": memory, "config_location": memory,
                 "items_location": memory, **kwargs}
    with pytest.raises(TypeError):
        vdb.Client(**arguments)


def test_working_dir_is_accepted_and_cleared():
    assert vdb.Client("key", *memory_locations())._working_dir is None
    vdb.set_working_dir("/tmp/velquin-work")
    try:
        with_dir = vdb.Client("key", *memory_locations())
        assert with_dir._working_dir == "/tmp/velquin-work"
        assert with_dir.get_cpu_threads() == 0
    finally:
        vdb.set_working_dir("")
    # The empty text selects the client without a working directory again.
    without = vdb.Client("key", *memory_locations())
    assert without._working_dir is None
    assert without.is_gpu_enabled() is False
    # Each client keeps the directory it was made with.
    assert with_dir._working_dir == "/tmp/velquin-work"


class BrokenLength:
    def __getitem__(self, i):
        return 1

    def __len__(self):
        raise LookupError("no length here")


KEY_CASES = [
    (b"\x01" * 31, ValueError, "^index_key must be exactly 32 bytes$"),
    (b"\x01" * 33, ValueError, "^index_key must be exactly 32 bytes$"),
    ([1] * 33, ValueError, "^index_key must be exactly 32 elements$"),
    (tuple([1] * 31), ValueError, "^index_key must be exactly 32 elements$"),
    (np.ones(31, dtype=np.uint8), ValueError, "^index_key must be exactly 32 elements$"),
    (5, ValueError,
     "^index_key must be bytes, list, tuple, or array-like object with 32 elements$"),
    ([1] * 31 + [256], ValueError, "."),
    ([1] * 31 + [-1], ValueError, "."),
    ([1] * 31 + [1.0], ValueError, "."),
    (bytes(32), ValueError, "^Index key cannot be an empty array.$"),
    ([0] * 32, ValueError, "^Index key cannot be an empty array.$"),
    (BrokenLength(), LookupError, "^no length here$"),
    # Floats are never cut to integers, whole ones included.
    (np.full(32, 3.7, np.float32), ValueError,
     "^index_key element 0 must be an integer from 0 to 255, not float32$"),
    (np.full(32, 3.0, np.float64), ValueError, "^index_key element 0 must be an integer"),
    ([3] * 31 + [np.float32(3.0)], ValueError,
     "^index_key element 31 must be an integer from 0 to 255, not float32$"),
    (tuple([3] * 5 + [3.0] + [3] * 26), ValueError, "^index_key element 5 must be an integer"),
    (["3"] * 32, ValueError, "^index_key element 0 must be an integer from 0 to 255, not str$"),
]


@pytest.mark.parametrize("key,error,message", KEY_CASES)
def test_create_index_refuses_bad_keys(memory_client, key, error, message):
    with pytest.raises(error, match=message):
        memory_client.create_index(unique_name(), key)


@pytest.mark.parametrize("key", [
    bytes(range(32)),
    bytearray(range(1, 33)),
    list(range(32)),
    tuple(range(32)),
    np.arange(32, dtype=np.uint8),
    np.arange(32, dtype=np.int64),
    [0] * 31 + [1],
    [np.uint8(3)] * 32,
    [True] * 32,
])
def test_create_index_accepts_key_forms(memory_client, key):
    index = memory_client.create_index(unique_name(), key)
    assert index.index_type() == "ivfflat"


def test_load_index_key_errors(memory_client):
    # The key is converted before the locations are looked at.
    with pytest.raises(RuntimeError):
        memory_client.load_index(unique_name(), [1] * 31 + [256])
    with pytest.raises(ValueError, match="^index_key must be exactly 32 elements$"):
        memory_client.load_index(unique_name(), [1] * 31)
    with pytest.raises(ValueError, match="^index_key must be bytes, list, tuple"):
        memory_client.load_index(unique_name(), 5)


@pytest.mark.parametrize("name,message", [
    ("n" * 256, "^Index name cannot be longer than 255 characters.$"),
    ("", "^Index name cannot be an empty string.$"),
])
def test_create_index_name_checks(memory_client, name, message):
    with pytest.raises(ValueError, match=message):
        memory_client.create_index(name, INDEX_KEY)


def test_float_key_does_not_open_the_index_of_its_integer_part(memory_client):
    index = memory_client.create_index(unique_name(), bytes([3] * 32), vdb.IndexIVFFlat(2))
    index.upsert(["a"], np.ones((1, 2), dtype=np.float32))
    with pytest.raises(RuntimeError, match="^index_key element 0 must be an integer"):
        memory_client.load_index(index.index_name(), np.full(32, 3.7, np.float32))


@pytest.mark.parametrize("name", [b"\xff\xfe", b"idx-\xed\xa0\x80", b"\xc0\xaf"])
def test_create_index_refuses_names_that_are_not_utf8(memory_client, name):
    # Refused before the key is looked at: index_name() could never hand the
    # name back as str.
    with pytest.raises(ValueError, match="^Index name must be valid UTF-8 text.$"):
        memory_client.create_index(name, bytes(32))
    assert memory_client.create_index("caf\u00e9".encode(), INDEX_KEY).index_name() == "caf\u00e9"


def test_name_is_tested_before_key_and_255_bytes_pass(memory_client):
    with pytest.raises(ValueError, match="^Index name cannot be an empty string.$"):
        memory_client.create_index("", bytes(32))
    assert memory_client.create_index("n" * 255, INDEX_KEY).index_name() == "n" * 255


def test_create_index_failure_is_printed_once_per_scope(memory_client, capfd):
    capfd.readouterr()
    with pytest.raises(ValueError):
        memory_client.create_index("", INDEX_KEY)
    err = capfd.readouterr().err
    assert "[ERROR] Exception in CreateIndex: Index name cannot be an empty string.\n" in err


def test_metric_names(memory_client):
    with pytest.raises(ValueError, match="^Invalid distance metric: Cosine$"):
        memory_client.create_index(unique_name(), INDEX_KEY, metric="Cosine")
    # The key is converted before the metric is looked at.
    with pytest.raises(ValueError, match="^index_key must be exactly 32 bytes$"):
        memory_client.create_index(unique_name(), b"short", metric="Cosine")


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "squared_euclidean"])
def test_metric_override_keeps_dimension_and_one_list(memory_client, metric):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(12),
                                       metric=metric)
    assert index.index_config() == {"dimension": 12, "metric": metric, "index_type": "ivfflat",
                                    "n_lists": 1, "pq_dim": 0, "pq_bits": 0}


def test_create_without_configuration_has_open_dimension(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY, max_cache_size=None)
    assert (index.dimension, index.metric, index.n_lists) == (0, "euclidean", 1)
    assert index.is_trained() is False and index.get_num_vectors() == 0


@pytest.mark.parametrize("dimension", [2**32, 2**64 - 1])
def test_dimension_of_2_pow_32_or_more_is_refused(memory_client, dimension):
    with pytest.raises(ValueError, match="2\\^32"):
        memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(dimension))


def test_empty_embedding_model_means_none(memory_client):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(3),
                                       embedding_model="")
    assert index.dimension == 3


@pytest.mark.parametrize("kwargs", [{"max_cache_size": -1}, {"index_config": {"dimension": 3}},
                                    {"metric": 1}])
def test_create_index_argument_types(memory_client, kwargs):
    with pytest.raises(TypeError):
        memory_client.create_index(unique_name(), INDEX_KEY, **kwargs)


def test_load_index_refuses_memory_locations(memory_client):
    for name in ("", "some_index"):
        with pytest.raises(ValueError, match="^Memory location is not supported for loading an "
                                             "existing index.$"):
            memory_client.load_index(name, INDEX_KEY)


def test_load_index_refuses_memory_items_location_even_with_postgres_index():
    postgres = vdb.DBConfig("postgres", table_name="t", connection_string="host=127.0.0.1 port=1")
    client = vdb.Client("key", postgres, postgres, vdb.DBConfig("memory"))
    with pytest.raises(ValueError, match="^Memory location is not supported"):
        client.load_index("", INDEX_KEY)


LIST_ONLY_POSTGRES = "^ListIndexes is only supported for Postgres location in Tolvet mode.$"


def test_list_indexes_needs_postgres(memory_client):
    with pytest.raises(ValueError, match=LIST_ONLY_POSTGRES):
        memory_client.list_indexes()
    redis = vdb.DBConfig("redis", table_name="t", connection_string="host:127.0.0.1,port:1,db:0")
    with pytest.raises(ValueError, match=LIST_ONLY_POSTGRES):
        vdb.Client("key", redis, redis, redis).list_indexes()


def test_list_indexes_on_unreachable_postgres_prints_and_refuses(capfd):
    unreachable = vdb.DBConfig("postgres", table_name="configs",
                               connection_string="host=127.0.0.1 port=1 connect_timeout=2")
    client = vdb.Client("key", unreachable, unreachable, unreachable)
    capfd.readouterr()
    with pytest.raises(ValueError, match=LIST_ONLY_POSTGRES):
        client.list_indexes()
    assert "Error in ListIndexes for Postgres: " in capfd.readouterr().err

"""The module's public surface: names, member order, argument names, defaults, docstrings."""

import re

import pytest

import velquindb_tolvet as vdb

NO_DEFAULT = object()


def _split_top_level(text: str) -> list[str]:
    parts, depth, quote, current = [], 0, None, []
    for ch in text:
        if quote:
            current.append(ch)
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(ch)
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def parameters(function) -> list[tuple[str, object]]:
    """(name, default repr or NO_DEFAULT) of each argument after self, from the signature line."""
    signature = function.__doc__.splitlines()[0]
    inner = signature[signature.index("(") + 1: signature.rindex(") ->")]
    result = []
    for part in _split_top_level(inner):
        annotated, _, default = part.partition(" = ")
        name = annotated.split(":")[0].strip()
        if name == "self":
            continue
        result.append((name, default if default else NO_DEFAULT))
    return result


def first_sentence(doc: str, has_signature: bool = True) -> str:
    body = doc.split("\n\n", 1)[1] if has_signature else doc
    return body.strip().split("\n\n")[0].replace("\n", " ")


N = NO_DEFAULT
SIGNATURES = [
    (vdb.DBConfig.__init__, [("location", N), ("table_name", "None"),
                             ("connection_string", "None")]),
    (vdb.Logger.configure, [("level", N), ("to_file", "False"), ("file_path", "None")]),
    (vdb.IndexIVFFlat.__init__, [("dimension", "None")]),
    (vdb.Client.__init__, [("api_key", N), ("index_location", N), ("config_location", N),
                           ("items_location", N), ("cpu_threads", "0"),
                           ("gpu_accelerate", "False")]),
    (vdb.Client.list_indexes, []),
    (vdb.Client.create_index, [("index_name", N), ("index_key", N), ("index_config", "None"),
                               ("max_cache_size", "0"), ("embedding_model", "None"),
                               ("metric", "None"), ("logger", "None")]),
    (vdb.Client.load_index, [("index_name", N), ("index_key", N), ("max_cache_size", "0"),
                             ("logger", "None")]),
    (vdb.Client.get_cpu_threads, []),
    (vdb.Client.is_gpu_enabled, []),
    (vdb.EncryptedIndex.is_trained, []),
    (vdb.EncryptedIndex.index_name, []),
    (vdb.EncryptedIndex.index_type, []),
    (vdb.EncryptedIndex.index_config, []),
    (vdb.EncryptedIndex.delete_index, []),
    (vdb.EncryptedIndex.get, [("ids", N), ("include", "['vector', 'contents', 'metadata']")]),
    (vdb.EncryptedIndex.train, [("n_lists", "None"), ("batch_size", "None"), ("max_iters", "None"),
                                ("tolerance", "None"), ("max_memory", "None")]),
    (vdb.EncryptedIndex.upsert, [("arg1", N), ("arg2", "None")]),
    (vdb.EncryptedIndex.delete, [("ids", N)]),
    (vdb.EncryptedIndex.query, [("query_vectors", "None"), ("query_contents", "None"),
                                ("top_k", "None"), ("n_probes", "None"), ("filters", "{}"),
                                ("include", "['distance', 'metadata']"), ("greedy", "False")]),
    (vdb.EncryptedIndex.get_num_vectors, []),
    (vdb.EncryptedIndex.list_ids, []),
]


@pytest.mark.parametrize("function,expected", SIGNATURES,
                         ids=lambda x: getattr(x, "__qualname__", ""))
def test_argument_names_and_defaults(function, expected):
    assert parameters(function) == expected


def test_module_names_in_order():
    public = [name for name in vars(vdb) if not name.startswith("_")]
    assert public == ["set_working_dir", "DBConfig", "Logger", "IndexConfig", "IndexIVFFlat",
                      "Client", "EncryptedIndex"]
    assert vdb.__doc__ == "Pybind11 bindings for VelquinDB"
    assert issubclass(vdb.IndexIVFFlat, vdb.IndexConfig)


@pytest.mark.parametrize("cls,members", [
    (vdb.DBConfig, []),
    (vdb.Logger, ["instance", "configure", "info", "debug", "warning", "error", "critical"]),
    (vdb.IndexConfig, ["dimension", "metric", "index_type", "n_lists", "pq_dim", "pq_bits",
                       "clone"]),
    (vdb.IndexIVFFlat, ["n_lists"]),
    (vdb.Client, ["list_indexes", "create_index", "load_index", "get_cpu_threads",
                  "is_gpu_enabled"]),
    (vdb.EncryptedIndex, ["is_trained", "index_name", "index_type", "index_config", "n_lists",
                          "dimension", "metric", "delete_index", "get", "train", "upsert", "delete",
                          "query", "get_num_vectors", "list_ids"]),
], ids=lambda x: getattr(x, "__name__", ""))
def test_class_members_in_order(cls, members):
    assert [name for name in vars(cls) if not name.startswith("_")] == members


@pytest.mark.parametrize("function", [vdb.set_working_dir, vdb.Logger.info, vdb.Logger.debug,
                                      vdb.Logger.warning, vdb.Logger.error, vdb.Logger.critical])
def test_single_positional_argument_has_no_keyword(function):
    assert [name for name, _ in parameters(function)] == ["arg0"]


def test_set_working_dir_refuses_keywords():
    with pytest.raises(TypeError):
        vdb.set_working_dir(path="/tmp")


PROPERTIES = {
    (vdb.IndexConfig, "dimension"): "Get the vector dimensionality.",
    (vdb.IndexConfig, "metric"): "Get the distance metric used in the index.",
    (vdb.IndexConfig, "index_type"): "Get the index type as a lowercase string.",
    (vdb.IndexConfig, "n_lists"): "Get the number of lists (coarse clusters) in the index.",
    (vdb.IndexIVFFlat, "n_lists"): "Get the number of lists in the IVFFlat index.",
    (vdb.EncryptedIndex, "n_lists"): "Gets the number of inverted lists (clusters) in the index.",
    (vdb.EncryptedIndex, "dimension"): "Gets the dimension of vectors in the index.",
    (vdb.EncryptedIndex, "metric"): "Gets the distance metric used by the index.",
}

METHODS = [
    (vdb.set_working_dir, "Sets the working directory for the VelquinDB client."),
    (vdb.Logger.configure, "Configure the logger instance."),
    (vdb.IndexConfig.pq_dim, "Get the Product Quantization (PQ) dimension, if applicable."),
    (vdb.IndexConfig.pq_bits, "Get the number of bits per PQ code, if applicable."),
    (vdb.IndexConfig.clone, "Clone this IndexConfig object."),
    (vdb.IndexIVFFlat.__init__, "Initialize the IVFFlat index configuration."),
    (vdb.Client.__init__, "Initialize a new instance of Client."),
    (vdb.Client.list_indexes,
     "Returns a list of all encrypted index names accessible via the client."),
    (vdb.Client.create_index,
     "Creates and returns a new encrypted index based on the provided configuration."),
    (vdb.Client.load_index,
     "Loads an existing encrypted index and returns an instance of EncryptedIndex."),
    (vdb.Client.get_cpu_threads, "Returns the number of CPU threads configured for this client."),
    (vdb.Client.is_gpu_enabled, "Checks if GPU acceleration is enabled for this client."),
    (vdb.EncryptedIndex.is_trained, "Checks if the index has been trained."),
    (vdb.EncryptedIndex.index_name, "Get the name of the index."),
    (vdb.EncryptedIndex.index_type, "Gets the index type."),
    (vdb.EncryptedIndex.index_config, "Gets the configuration of the index."),
    (vdb.EncryptedIndex.delete_index, "Deletes the current index and all its associated data."),
    (vdb.EncryptedIndex.get, "Retrieves and decrypts items associated with the specified IDs."),
    (vdb.EncryptedIndex.train, "Builds the index using the specified training configuration."),
    (vdb.EncryptedIndex.upsert, "Adds or updates vector embeddings in the index."),
    (vdb.EncryptedIndex.delete, "Deletes the specified encrypted items stored in the index."),
    (vdb.EncryptedIndex.query, "Retrieves the nearest neighbors for given query vectors."),
    (vdb.EncryptedIndex.get_num_vectors, "Get the number of vectors stored in the index."),
    (vdb.EncryptedIndex.list_ids, "Lists all item IDs currently stored in the index."),
]


@pytest.mark.parametrize("function,sentence", METHODS, ids=[f.__qualname__ for f, _ in METHODS])
def test_method_docstrings_begin_with_their_sentence(function, sentence):
    assert first_sentence(function.__doc__).startswith(sentence)


@pytest.mark.parametrize("owner,name", list(PROPERTIES),
                         ids=[f"{c.__name__}.{n}" for c, n in PROPERTIES])
def test_property_docstrings_and_read_only(owner, name):
    prop = vars(owner)[name]
    assert isinstance(prop, property) and prop.fset is None
    assert first_sentence(prop.__doc__, has_signature=False).startswith(PROPERTIES[(owner, name)])


def test_class_docstrings():
    assert vdb.IndexConfig.__doc__.startswith("Abstract base class for index configurations.")
    assert vdb.IndexIVFFlat.__doc__ == (
        "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.")
    for cls in (vdb.DBConfig, vdb.Logger, vdb.Client, vdb.EncryptedIndex):
        assert cls.__doc__ is None


def test_docstrings_show_no_refused_key_and_only_known_names():
    everything = "\n".join(f.__doc__ for f, _ in METHODS)
    assert "bytes(32)" not in everything and "b'\\x00' * 32" not in everything
    assert re.search(r"DBConfig\(\"(memory|postgres|redis)\"", vdb.Client.__init__.__doc__)
    for word in ("ivfpq", "faiss", "gpu_index", "sqlite", "mongodb"):
        assert word not in everything.lower()


@pytest.mark.parametrize("make", [vdb.Logger, vdb.IndexConfig, vdb.EncryptedIndex])
def test_classes_without_constructor_refuse(make):
    with pytest.raises(TypeError, match="No constructor defined!"):
        make()


def test_properties_cannot_be_set():
    config = vdb.IndexIVFFlat(8)
    for name in ("dimension", "metric", "index_type", "n_lists"):
        with pytest.raises(AttributeError):
            setattr(config, name, 1)

// Docstrings of the Python API. The first sentence of each is part of the
// interface; keep the rest true to what the code does.
#pragma once

namespace velquin::python::docs {

// The constants are inline, so several source files can include this header and share one
// definition of each. Being constexpr, the pointers stay valid for the whole run of the program.
inline constexpr const char* kModule = "Pybind11 bindings for VelquinDB";

inline constexpr const char* kSetWorkingDir =
    "Sets the working directory for the VelquinDB client.";

inline constexpr const char* kLoggerConfigure = R"(Configure the logger instance.

Args:
    level (str): The minimum level of the lines written: "info", "warning",
        "error" or "critical".
    to_file (bool): Write to a log file instead of the console.
    file_path (str, optional): The log file, opened in append mode; the file
        "velquin_client.log" when not given.

Configuring the logger alone changes nothing the library writes: pass it as
`logger=` to `Client.create_index` or `Client.load_index`, and from then on
the library logs through it (the last such call in the process decides for
every index in it). Without one, only errors are written, to standard error.
On the console, "info" and "warning" lines go to standard output, "error" and
"critical" lines to standard error.

Example:
    >>> logger = Logger.instance()
    >>> logger.configure("info", to_file=True, file_path="velquin.log")
    >>> index = client.create_index("my_index", index_key, logger=logger)
)";

inline constexpr const char* kIndexConfig = R"(Abstract base class for index configurations.

A configuration carries the vector dimension, the distance metric and the
index type of an index.
)";

// The value 0 marks a dimension not fixed yet. kIndexIVFFlatInit and kClientCreateIndex describe
// the same state, in which the first upsert settles it, so the three texts must change together.
inline constexpr const char* kIndexConfigDimension = R"(Get the vector dimensionality.

Returns:
    int: The number of values in each vector (0 while it is still open).
)";

// These are the three names MetricName returns and ParseDistanceMetric accepts. A new metric also
// has to be added to kIndexMetric and kClientCreateIndex.
inline constexpr const char* kIndexConfigMetric = R"(Get the distance metric used in the index.

Returns:
    str: "cosine", "euclidean" or "squared_euclidean".
)";

// IndexTypeName gives this name for IVFFLAT and "unknown" for other codes. A further index type
// needs its name there, here and in kIndexIndexType.
inline constexpr const char* kIndexConfigIndexType = R"(Get the index type as a lowercase string.

Returns:
    str: "ivfflat".
)";

// List, inverted list, cluster and coarse cluster mean the same thing throughout these texts.
inline constexpr const char* kIndexConfigNLists =
    R"(Get the number of lists (coarse clusters) in the index.

Returns:
    int: The number of inverted lists.
)";

// Not applicable is reported as 0, not None, so callers can treat the result as an int.
// kIndexConfigPqBits keeps the same rule.
inline constexpr const char* kIndexConfigPqDim =
    R"(Get the Product Quantization (PQ) dimension, if applicable.

Returns:
    int: The PQ dimension, 0 when not applicable.
)";

inline constexpr const char* kIndexConfigPqBits =
    R"(Get the number of bits per PQ code, if applicable.

Returns:
    int: The bits per PQ code, 0 when not applicable.
)";

// Names the concrete class as the result, because the base class is abstract and cannot be what a
// caller receives.
inline constexpr const char* kIndexConfigClone = R"(Clone this IndexConfig object.

Returns:
    IndexIVFFlat: An independent copy of this configuration.
)";

// IVFFlat keeps whole vectors in its lists instead of PQ codes, which is the case the 0 of the two
// PQ getters covers.
inline constexpr const char* kIndexIVFFlat =
    "Configuration for an IVFFlat index, which uses flat quantization for coarse clustering.";

inline constexpr const char* kIndexIVFFlatInit = R"(Initialize the IVFFlat index configuration.

Args:
    dimension (int, optional): The vector dimension. When not given it is
        taken from the first `upsert()` call.
)";

// Says the same as kIndexConfigNLists, for the concrete class; keep the two in step.
inline constexpr const char* kIndexIVFFlatNLists = R"(Get the number of lists in the IVFFlat index.

Returns:
    int: The number of inverted lists.
)";

// Only a closing parenthesis followed directly by a double quote ends the raw literal. The
// examples here have the two the other way round, as in DBConfig("memory"), which is harmless; an
// example with the ending order would cut the text short and break the build.
inline constexpr const char* kClientInit = R"(Initialize a new instance of Client.

Args:
    api_key (str): The API key of your account.
    index_location (DBConfig): Where the index entries and item rows are kept.
    config_location (DBConfig): Where the index configurations are kept.
    items_location (DBConfig): Where the item contents are kept.
    cpu_threads (int): Threads used by the indexes of this client; 0 leaves
        the thread setting of the process unchanged.
    gpu_accelerate (bool): Accepted for compatibility; it has no effect.

All three locations are required; a "postgres" or "redis" location needs a
table_name and a connection_string, which create_index and load_index check.

The client and its indexes report the number of items of each operation and
the error messages to a telemetry endpoint fixed when the module was built.
With nothing listening there, a client that has something to report prints
three "[Telemetry] CURL error" lines on standard error, and the destruction
of the client or of its last index (at the latest at process exit) waits
about 3 seconds for the attempts; a client whose create_index failed does too.

Example:
    >>> memory = DBConfig("memory")
    >>> client = Client("my-api-key", memory, memory, memory)
    >>> postgres = DBConfig("postgres", table_name="vectors",
    ...                     connection_string="host=localhost dbname=vectors user=app")
    >>> client = Client("my-api-key", postgres, postgres, postgres, cpu_threads=4)
)";

// By this text, an index is listed because its configuration is in the table at config_location,
// not because items are stored for it.
inline constexpr const char* kClientListIndexes =
    R"(Returns a list of all encrypted index names accessible via the client.

Returns:
    list[str]: The names of the indexes whose configurations are kept in the
    configuration table of the client.

Raises:
    ValueError: If the names cannot be retrieved.

Example:
    >>> for name in client.list_indexes():
    ...     print(name)
)";

inline constexpr const char* kClientCreateIndex =
    R"(Creates and returns a new encrypted index based on the provided configuration.

Args:
    index_name (str): A unique name for the index.
    index_key (bytes | list[int]): The 32-byte key that encrypts the index;
        it must not be all zero.
    index_config (IndexIVFFlat, optional): The index configuration. Without
        one, an IndexIVFFlat of dimension 0 is used: the first `upsert()`
        fixes the dimension.
    max_cache_size (int, optional): How many lists the decrypted-row cache
        keeps (default 0: no cache). With a cache, each query that has to
        read a list again (the first time, or after the index changed)
        writes a line "Token not found: <n>" (n the list's number) to
        standard output, whatever the log level.
    embedding_model (str, optional): The name of a sentence-transformers
        text-embedding model. The index then takes the model's dimension and
        accepts texts in place of vectors.
    metric (str, optional): Overrides the distance metric: "cosine",
        "euclidean" or "squared_euclidean".
    logger (Logger, optional): The logger of the index (see
        `Logger.configure`); without one, only errors are written.

Returns:
    EncryptedIndex: The new index.

Raises:
    ValueError: If an argument is refused (among them a name that is not
        UTF-8 text or holds a NUL byte, and a "postgres" or "redis" location
        without table_name or connection_string) or the index cannot be
        created, for example because the name is taken ("Index name ...
        already exists"). When the name's index is one whose `delete_index()`
        was cut short and `index_key` is its key, the message says so: load it
        with `load_index()` and call `delete_index()` on it to finish the
        deletion, then create the index again.

Examples:
    >>> import os
    >>> index_key = os.urandom(32)  # make and keep a real key securely
    >>> index = client.create_index("my_index", index_key)
    >>> index = client.create_index("docs", index_key, IndexIVFFlat(dimension=384))
    >>> index = client.create_index("docs_cosine", index_key, IndexIVFFlat(384),
    ...                             metric="cosine")
)";

inline constexpr const char* kClientLoadIndex =
    R"(Loads an existing encrypted index and returns an instance of EncryptedIndex.

Args:
    index_name (str): The name of the index.
    index_key (bytes | list[int]): The 32-byte key used when the index was
        created.
    max_cache_size (int, optional): How many lists the decrypted-row cache
        keeps (default 0: no cache). With a cache, each query that has to
        read a list again (the first time, or after the index changed)
        writes a line "Token not found: <n>" (n the list's number) to
        standard output, whatever the log level.
    logger (Logger, optional): The logger of the index (see
        `Logger.configure`); without one, only errors are written.

Returns:
    EncryptedIndex: The opened index. When a `delete_index()` of the index
    was cut short (its process killed, a store failing), the index opens
    with a warning on standard error and in the log, and it can only finish
    the deletion: call `delete_index()` on it; every other operation raises
    "The deletion of this index was interrupted: call delete_index() to
    finish it."

Raises:
    ValueError: If an argument is refused (for example a memory location,
        which keeps nothing to load, a name that is not UTF-8 text or holds a
        NUL byte, or a "postgres" or "redis" location without table_name or
        connection_string).
    RuntimeError: If the index cannot be opened.

Example:
    >>> # The 32 bytes given to create_index; a real key is made securely
    >>> # (os.urandom(32), for example) and kept safe.
    >>> index_key = bytes(range(1, 33))
    >>> index = client.load_index("my_index", index_key)
)";

// The value described is the constructor's setting, not a measured thread count. The 4 in the
// example matches cpu_threads=4 in the example of kClientInit.
inline constexpr const char* kClientGetCpuThreads =
    R"(Returns the number of CPU threads configured for this client.

Returns:
    int: The thread count given to the constructor.

Example:
    >>> client.get_cpu_threads()
    4
)";

// Goes with gpu_accelerate in kClientInit, which is accepted without effect. If that argument ever
// gains one, both texts must change.
inline constexpr const char* kClientIsGpuEnabled =
    R"(Checks if GPU acceleration is enabled for this client.

Returns:
    bool: Always False.

Example:
    >>> client.is_gpu_enabled()
    False
)";

inline constexpr const char* kIndexIsTrained = R"(Checks if the index has been trained.

Returns:
    bool: True once `train()` has built the lists.

Another holder's changes (the dimension its first upsert fixed, a training)
show here after this object's next upsert, delete, query, get, list_ids or
train; reading this alone does not look at the stores.
)";

// The empty string tells a caller that the object has lost its index, the state kIndexDeleteIndex
// describes as no longer connected.
inline constexpr const char* kIndexIndexName = R"(Get the name of the index.

Returns:
    str: The name, or the empty string after `delete_index()`.
)";

inline constexpr const char* kIndexIndexType = R"(Gets the index type.

Returns:
    str: "ivfflat".
)";

inline constexpr const char* kIndexIndexConfig = R"(Gets the configuration of the index.

Returns:
    dict: The keys "dimension", "metric", "index_type", "n_lists", "pq_dim"
    and "pq_bits".

Another holder's changes (the dimension its first upsert fixed, a training)
show here after this object's next upsert, delete, query, get, list_ids or
train; reading this alone does not look at the stores.
)";

inline constexpr const char* kIndexNLists =
    R"(Gets the number of inverted lists (clusters) in the index.

Returns:
    int: The number of lists; 1 for an untrained index.

Another holder's changes (the dimension its first upsert fixed, a training)
show here after this object's next upsert, delete, query, get, list_ids or
train; reading this alone does not look at the stores.
)";

inline constexpr const char* kIndexDimension = R"(Gets the dimension of vectors in the index.

Returns:
    int: The vector dimension.

Another holder's changes (the dimension its first upsert fixed, a training)
show here after this object's next upsert, delete, query, get, list_ids or
train; reading this alone does not look at the stores.
)";

inline constexpr const char* kIndexMetric = R"(Gets the distance metric used by the index.

Returns:
    str: "cosine", "euclidean" or "squared_euclidean".

Another holder's changes (the dimension its first upsert fixed, a training)
show here after this object's next upsert, delete, query, get, list_ids or
train; reading this alone does not look at the stores.
)";

// After a successful call the object is disconnected, so a second call falls under the
// RuntimeError below.
inline constexpr const char* kIndexDeleteIndex =
    R"(Deletes the current index and all its associated data.

This cannot be undone: the items, the lists and the configuration are removed
from every store, and this object is no longer connected to an index.

The index is marked as being deleted before anything is removed, and its
configuration goes last. A deletion cut short (the process killed, a store
failing) is told by every later call: other holders' operations raise "The
index was deleted by another holder.", `load_index()` gives an index that can
only be deleted and `create_index()` of the name refuses with a message that
says so. Calling `delete_index()` again, on any holder of the index or on the
one `load_index()` gives, finishes it. When another holder has already deleted
the index, there is nothing left to do and the call returns; when the name is
held by an index created again since, nothing is removed and it raises "The
index was deleted by another holder."

Raises:
    RuntimeError: If the index cannot be deleted or is no longer connected.

Example:
    >>> index.delete_index()
)";

inline constexpr const char* kIndexGet =
    R"(Retrieves and decrypts items associated with the specified IDs.

Args:
    ids (list[str]): The ids of the items. Ids that are not stored are left
        out of the result.
    include (list[str]): The fields to return besides the id: "vector",
        "contents" and "metadata" (default: all three).

Returns:
    list[dict]: One dictionary per stored item, in the order of `ids`; each
    has its "id" and the fields asked for. With "contents", an item whose
    contents do not belong to its stored row (an upsert of it was
    interrupted, an older build wrote them, or the store was tampered with)
    is left out, and one warning in the log gives the positions in `ids` of
    the items left out.

Raises:
    RuntimeError: If the index was deleted, here or by another holder.

Example:
    >>> index.get(["doc1", "doc2"], include=["metadata"])
    [{'id': 'doc1', 'metadata': {'lang': 'en'}}]
)";

// Default n_lists, worked out: 50000 items divided by 1000 is 50, and the largest power of two not
// above 50 is 32. The two minimums are separate conditions: n_lists=16 needs 2 * 16 = 32 vectors,
// yet a store of 5000 is still skipped with the warning, since it is below 10000.
inline constexpr const char* kIndexTrain =
    R"(Builds the index using the specified training configuration.

Before training every query searches all items; after it a query probes only
the trained lists nearest to it.

Args:
    n_lists (int, optional): The number of lists; when not given, the largest
        power of two not above the number of items divided by 1000.
    batch_size (int, optional): The k-means mini-batch size (default 2048).
    max_iters (int, optional): The k-means iterations (default 100).
    tolerance (float, optional): Accepted (default 1e-6); it has no effect.
    max_memory (int, optional): Accepted (default 0); it has no effect.

At least 2 * n_lists vectors must be stored. With fewer than 10000 stored
vectors, training is skipped: train() returns None and the index stays
untrained. Its warning is written only by a logger at level "warning" or
"info" that was passed as `logger=` to create_index or load_index.

Raises:
    ValueError: If too few vectors are stored for n_lists.
    RuntimeError: If training fails.

Example:
    >>> index.train(n_lists=16)
)";

// The neutral names arg1 and arg2 serve both forms, since the first argument is either the items
// or their ids. In the second example, rand(2, 3) gives two rows for the two ids, and astype is
// there because NumPy's random values are float64.
inline constexpr const char* kIndexUpsert = R"(Adds or updates vector embeddings in the index.

An item whose id is already stored is overwritten.

Two forms:
    upsert(items): `arg1` is a list of dictionaries with the keys "id"
        (str), "vector" (list of floats or array), "contents" (bytes or str,
        optional; a str is stored as its UTF-8 bytes, and `get()` returns
        contents as bytes) and "metadata" (dict, optional). On an index created with
        an embedding model, an item with str "contents" and no "vector" is
        embedded automatically.
    upsert(ids, vectors): `arg1` is a list of str ids or a one-dimensional
        NumPy array of ids, `arg2` a two-dimensional float32 NumPy array with
        one row per id.

Args:
    arg1 (list[dict] | list[str] | numpy.ndarray): The items, or their ids.
    arg2 (numpy.ndarray, optional): The vectors of the two-argument form.

Raises:
    ValueError: If the items are refused or cannot be stored.

Examples:
    >>> index.upsert([{"id": "doc1", "vector": [0.1, 0.2, 0.3],
    ...                "contents": "hello", "metadata": {"lang": "en"}}])
    >>> index.upsert(["a", "b"], np.random.rand(2, 3).astype(np.float32))
)";

// Ids that are not stored are no error here, as in kIndexGet, so deleting the same ids again is
// harmless.
inline constexpr const char* kIndexDelete =
    R"(Deletes the specified encrypted items stored in the index.

Every field of the items goes (vector, contents and metadata); this cannot be
undone. Ids that are not stored are ignored.

Args:
    ids (list[str]): The ids of the items.

Raises:
    RuntimeError: If the items cannot be deleted.

Example:
    >>> index.delete(["doc1", "doc2"])
)";

// The nesting of the result depends on the form of the query. The example passes a 2 x 3 array, so
// results[0][0] is the best match of the first query; with a one-dimensional array the same entry
// would be results[0]. For query texts, EmbedQueryText reports encoding failures as
// std::runtime_error, seen in Python as RuntimeError, but a text that is not a str as ValueError.
inline constexpr const char* kIndexQuery =
    R"(Retrieves the nearest neighbors for given query vectors.

An untrained index is searched exhaustively; a trained one through its lists.

Args:
    query_vectors (numpy.ndarray | list[list[float]], optional): One query as
        a one-dimensional float32 array, or several as a two-dimensional
        float32 array or a list of float lists.
    query_contents (str, optional): A query text, embedded with the index's
        embedding model; used when `query_vectors` is not given.
    top_k (int, optional): Results per query (default 100).
    n_probes (int, optional): Lists probed per query (default: chosen from
        top_k and the number of items).
    filters (dict): A metadata filter, e.g. {"year": {"$gte": 2020}}
        (default: none).
    include (list[str]): "distance" and "metadata" (default: both).
    greedy (bool): Let each query also probe the lists picked by the other
        queries of the batch (default False).

Returns:
    list[dict]: For one query (a one-dimensional array, a one-row list or a
    text), its results; each has "id", "distance" and "metadata".
    list[list[dict]]: For several queries, one such list per query.

Raises:
    ValueError: If an argument is refused or the query fails.
    TypeError: If a NumPy query array is neither one- nor two-dimensional.
    RuntimeError: If a query row or text cannot be converted.

Example:
    >>> queries = np.random.rand(2, 3).astype(np.float32)
    >>> results = index.query(queries, top_k=5, filters={"lang": "en"})
    >>> results[0][0]["id"]
    'doc1'
)";

inline constexpr const char* kIndexGetNumVectors = R"(Get the number of vectors stored in the index.

Returns:
    int: The list entries written since the last training: every item of
    every upsert since then, re-writes of one id and deleted items included;
    `train()` brings it back to the number of stored items.
)";

// The ids come back as str, which relies on IdFromObject refusing ids that are not valid UTF-8.
inline constexpr const char* kIndexListIds = R"(Lists all item IDs currently stored in the index.

Returns:
    list[str]: The ids of the stored items.

Raises:
    ValueError: If the ids cannot be listed.

Example:
    >>> index.list_ids()
    ['doc1', 'doc2']
)";

}  // namespace velquin::python::docs

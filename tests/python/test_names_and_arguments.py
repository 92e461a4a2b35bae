"""What a caller's common slips meet: index names that are no text, locations
missing a field, and arguments of the wrong shape, each refused with a message
that names the argument."""

import numpy as np
import pytest

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, unique_name

NOT_UTF8 = "^Index name must be valid UTF-8 text.$"
HAS_NUL = "^Index name cannot contain a NUL byte.$"


@pytest.mark.parametrize("suffix,message", [
    (b"\xff\xfe", NOT_UTF8),
    (b"\xed\xa0\x80", NOT_UTF8),  # a surrogate
    (b"\x00tail", HAS_NUL),
])
def test_create_and_load_refuse_names_that_are_no_text(locations, location_name, janitor,
                                                       suffix, message):
    client = vdb.Client("key", *locations)
    name = unique_name().encode() + suffix
    with pytest.raises(ValueError, match=message):
        janitor.track(client.create_index(name, INDEX_KEY))
    if location_name == "memory":
        return  # memory indexes are never loaded
    with pytest.raises(ValueError, match=message):
        client.load_index(name, INDEX_KEY)
    # The name without its suffix is untouched by the refusals.
    prefix = name[:-len(suffix)].decode()
    with pytest.raises(RuntimeError):
        client.load_index(prefix, INDEX_KEY)


def test_nul_refused_in_str_names_too(memory_client):
    with pytest.raises(ValueError, match=HAS_NUL):
        memory_client.create_index("a\0b", INDEX_KEY)


@pytest.mark.parametrize("location", ["postgres", "redis"])
@pytest.mark.parametrize("missing", ["table_name", "connection_string"])
@pytest.mark.parametrize("role", ["index_location", "config_location", "items_location"])
def test_locations_without_a_field_name_it(location, missing, role):
    # Nothing is connected to: the check runs before any store opens.
    fields = {"table_name": "t", "connection_string": "host=127.0.0.1 port=1"}
    if location == "redis":
        fields["connection_string"] = "host:127.0.0.1,port:1,db:0"
    complete = vdb.DBConfig(location, **fields)
    del fields[missing]
    roles = {"index_location": complete, "config_location": complete, "items_location": complete}
    roles[role] = vdb.DBConfig(location, **fields)
    client = vdb.Client("key", roles["index_location"], roles["config_location"],
                        roles["items_location"])
    message = (f"^{role} is a {location} DBConfig without {missing}: {location} locations need "
               "a table_name and a connection_string.$")
    with pytest.raises(ValueError, match=message):
        client.create_index(unique_name(), INDEX_KEY)
    with pytest.raises(ValueError, match=message):
        client.load_index(unique_name(), INDEX_KEY)


V = [1.0, 2.0, 3.0]
F32 = np.ones((1, 3), np.float32)


@pytest.mark.parametrize("call,error,message", [
    (lambda i: i.upsert([{"id": "a", "vector": V}, {"id": 5, "vector": V}]), ValueError,
     "Item ids must be str, bytes or bytearray: the id at index 1 is of type int."),
    (lambda i: i.upsert([7], F32), ValueError,
     "Item ids must be str, bytes or bytearray: the id at index 0 is of type int."),
    (lambda i: i.upsert([{"id": "a", "vector": "abc"}]), ValueError,
     "The 'vector' of the item at index 0 must be a sequence of numbers, not str."),
    (lambda i: i.upsert([{"id": "a", "vector": V}, {"id": "b", "vector": None}]), ValueError,
     "The 'vector' of the item at index 1 must be a sequence of numbers, not NoneType."),
    (lambda i: i.upsert([{"id": "a", "vector": [1.0, "x", 3.0]}]), ValueError,
     "The 'vector' of the item at index 0 must be a sequence of numbers: the value at index 1 "
     "is of type str."),
    # The cast errors of query keep their type, RuntimeError.
    (lambda i: i.query([1.0, 2.0, 3.0]), RuntimeError,
     "query_vectors must be a list of rows, one list of floats per query (List[List[float]]), "
     "or a float32 NumPy array: the element at index 0 is a number; write one query as [[...]]."),
    (lambda i: i.query([V, ["a", "b", "c"]]), RuntimeError,
     "Row 1 of query_vectors must be a sequence of numbers: the value at index 0 is of type str."),
    (lambda i: i.query([V, None]), RuntimeError,
     "Row 1 of query_vectors must be a sequence of numbers, not NoneType."),
])
def test_arguments_of_the_wrong_shape_are_named(memory_client, call, error, message):
    index = memory_client.create_index(unique_name(), INDEX_KEY, vdb.IndexIVFFlat(3))
    with pytest.raises(error) as raised:
        call(index)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert index.list_ids() == []


@pytest.mark.parametrize("element,shown", [(256, "256"), (-1, "-1"), (2**70, str(2**70))])
def test_key_bytes_out_of_range_are_named(memory_client, element, shown):
    key = [1] * 31 + [element]
    message = f"^index_key element 31 must be an integer from 0 to 255, not {shown}$"
    with pytest.raises(ValueError, match=message):
        memory_client.create_index(unique_name(), key)
    with pytest.raises(RuntimeError, match=message):
        memory_client.load_index(unique_name(), key)

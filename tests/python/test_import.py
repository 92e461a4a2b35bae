import velquindb_tolvet


def test_module_imports():
    assert velquindb_tolvet.__name__ == "velquindb_tolvet"

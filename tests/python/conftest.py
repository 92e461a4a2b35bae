"""Shared fixtures: the telemetry receiver, clients on each location, keys and names.

PostgreSQL and Redis come from scripts/services.sh: their settings are read from
the environment, or from $VELQUIN_SERVICES_DIR/env (default /tmp/velquin-services)
when the environment has none. A missing server skips its tests, or fails them
when CI=true.
"""

from __future__ import annotations

import os
import shlex
import socket
import sys
import uuid

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from telemetry_receiver import telemetry_receiver  # noqa: E402,F401  (session, autouse)

import velquindb_tolvet as vdb  # noqa: E402

SERVICE_VARIABLES = ("VELQUIN_PG_CONN", "VELQUIN_REDIS_HOST", "VELQUIN_REDIS_PORT")


def _load_services_env() -> None:
    if all(os.environ.get(name) for name in SERVICE_VARIABLES):
        return
    path = os.path.join(os.environ.get("VELQUIN_SERVICES_DIR", "/tmp/velquin-services"), "env")
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as env_file:
        for line in env_file:
            line = line.strip()
            if not line.startswith("export ") or "=" not in line:
                continue
            name, _, value = line[len("export "):].partition("=")
            words = shlex.split(value)
            os.environ.setdefault(name, words[0] if words else "")


_load_services_env()


def _missing_service(what: str) -> None:
    message = f"{what} is not available (start it with: bash scripts/services.sh start)"
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def _reachable(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def _pg_host_port(conninfo: str) -> tuple[str, int]:
    fields = dict(word.split("=", 1) for word in shlex.split(conninfo) if "=" in word)
    return fields.get("host", "127.0.0.1"), int(fields.get("port", "5432"))


INDEX_KEY = bytes(range(1, 33))
OTHER_KEY = bytes(range(101, 133))


def unique_name(prefix: str = "idx") -> str:
    return f"{prefix}_{uuid.uuid4().hex[:12]}"


@pytest.fixture
def index_name() -> str:
    return unique_name()


@pytest.fixture
def rng() -> np.random.Generator:
    return np.random.default_rng(1234)


def memory_locations() -> tuple:
    memory = vdb.DBConfig("memory")
    return memory, memory, memory


@pytest.fixture
def memory_client() -> vdb.Client:
    return vdb.Client("test-api-key", *memory_locations())


@pytest.fixture
def memory_index(memory_client, index_name):
    """An empty index of dimension 4 on the memory location."""
    return memory_client.create_index(index_name, INDEX_KEY, vdb.IndexIVFFlat(4))


@pytest.fixture(scope="session")
def pg_conninfo() -> str:
    conninfo = os.environ.get("VELQUIN_PG_CONN")
    if not conninfo or not _reachable(*_pg_host_port(conninfo)):
        _missing_service("PostgreSQL")
    return conninfo


@pytest.fixture(scope="session")
def redis_connection_string() -> str:
    host = os.environ.get("VELQUIN_REDIS_HOST")
    port = os.environ.get("VELQUIN_REDIS_PORT")
    if not host or not port or not _reachable(host, int(port)):
        _missing_service("Redis")
    return f"host:{host},port:{port},db:0"


def pg_locations(conninfo: str, items_table: str = "pytest_items",
                 config_table: str = "pytest_configs") -> tuple:
    items = vdb.DBConfig("postgres", table_name=items_table, connection_string=conninfo)
    config = vdb.DBConfig("postgres", table_name=config_table, connection_string=conninfo)
    return items, config, items


@pytest.fixture(scope="session")
def stored_items_writer() -> str:
    """The build's writer of items as an older build stored them (tests/cpp/python)."""
    repository = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.environ.get("VELQUIN_BUILD_DIR", os.path.join(repository, "build"))
    path = os.path.join(build, "tests", "cpp", "python", "stored_items_writer")
    if not os.access(path, os.X_OK):
        message = f"{path} is missing (make build builds it)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return path


def redis_locations(connection_string: str, config_hash: str = "pytest_configs") -> tuple:
    location = vdb.DBConfig("redis", table_name=config_hash, connection_string=connection_string)
    return location, location, location


@pytest.fixture(params=["memory", "postgres", "redis"])
def location_name(request) -> str:
    return request.param


@pytest.fixture
def locations(location_name, request) -> tuple:
    """(index, config, items) locations for the parametrised location."""
    if location_name == "memory":
        return memory_locations()
    if location_name == "postgres":
        return pg_locations(request.getfixturevalue("pg_conninfo"))
    return redis_locations(request.getfixturevalue("redis_connection_string"))


class IndexJanitor:
    """Deletes the indexes a test created on a persistent location."""

    def __init__(self):
        self._indexes = []

    def track(self, index):
        self._indexes.append(index)
        return index

    def cleanup(self):
        for index in self._indexes:
            if index.index_name():
                try:
                    index.delete_index()
                except (RuntimeError, ValueError):
                    pass
        self._indexes.clear()


@pytest.fixture
def janitor():
    keeper = IndexJanitor()
    yield keeper
    keeper.cleanup()

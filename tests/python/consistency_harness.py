"""Many processes on one stored index, held to account against a model of what they were told.

The driver (`run`) creates an index and runs the phases of a schedule. In each phase
worker processes, started with this file as their script, write, delete, train, read
and re-open the index, and one writer is killed with SIGKILL at chosen moments and
started again. Every worker journals each operation with its start and end on the
system-wide monotonic clock. Some phases also restart the server (the harness runs
its own PostgreSQL and Redis for this, keeping their data), or stop a writer or the
trainer with SIGSTOP past the Redis lease lifetime and let it go on. After each phase,
with no worker running, the driver
checks what every holder reported during the phase, and what a fresh holder and one
opened before the first upsert see now, against the model the journals give:

- a value (a version of an item, or its absence) may be seen during [s, e] unless an
  acknowledged operation that surely came after it surely ended before s;
- only the killed writer's unacknowledged operations, and the calls in flight during
  a restart or while their holder was stopped, are uncertain: they may have taken
  effect, item by item, or not, or reserved their counters only; any other failure,
  such as a holder's first call once the server came back, is a finding;
- `get_num_vectors()` counts index entries: the rows the last training read plus every
  item upserted after it (deleted items and re-upserts included).

Everything a worker does follows from the seed: the operations of the writers, the
deleter and the trainer, the moments of the kills, restarts and stops, and the
readers' choices, which also follow what the writers have acknowledged so far.
"""

from __future__ import annotations

import functools
import glob
import json
import math
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import NamedTuple

import numpy as np

import velquindb_tolvet as vdb

DIM = 8
GROUPS = 4
TOP_K = 3
ALL_LISTS = 1 << 16  # more than any index here has: every list probed
# A killed writer's last statement may still land after the process has gone.
LANDING_GRACE = 5.0
REBUILDING = ("The index is being trained by another holder, or its training was "
              "interrupted: retry when the training ends, or call train() to repair it.")
DIMENSION_UNSET = "Index dimension is not set. Please upsert vectors first to auto-detect dimension."
# What get says of an item an interrupted upsert left with another version's contents
# (the causes it names follow): when it does not leave such an item out of its result.
CONTENTS_REFUSED = "Refused contents that do not belong to their item's row: "


# A Redis holder's lease lapses this long after its last renewal.
LEASE_TTL = 15.0
# How long a stopped holder stays stopped on PostgreSQL, whose locks have no lease:
# the others wait for it, and nothing lapses.
POSTGRES_PAUSE = 3.0
# The holders keep working this long after the last restart or stop of a phase, so
# that their next calls are seen.
AFTER_EVENT = 2.5


class Phase(NamedTuple):
    seconds: float  # of work by every process
    trainings: int  # while the others work
    kills: int  # of the killed writer
    closing_training: bool  # once the others stop: the stored map then restarts quietly
    restart: bool = False  # of the server, while the others work
    # "writer": writer-a stopped inside an upsert while the trainer trains;
    # "trainer": the trainer stopped inside a training while the others write.
    pause: str | None = None


# The first phase loads the index and never trains: training needs 10,000 entries.
SCHEDULES = (
    ("train-between-phases", (Phase(7, 0, 1, False), Phase(9, 1, 1, True, restart=True),
                              Phase(9, 1, 1, True, restart=True))),
    ("train-twice-under-load", (Phase(7, 0, 1, False), Phase(14, 2, 2, False, restart=True, pause="writer"))),
    ("kill-often", (Phase(7, 0, 3, False), Phase(12, 1, 3, True, restart=True, pause="trainer"))),
)

WRITER_A, WRITER_B, KILLED, DELETER, TRAINER, CACHED_READER, READER, OPENER = range(1, 9)
ROLE_NAMES = {WRITER_A: "writer-a", WRITER_B: "writer-b", KILLED: "killed-writer",
              DELETER: "deleter", TRAINER: "trainer", CACHED_READER: "reader-cache",
              READER: "reader", OPENER: "opener"}
WRITERS = (WRITER_A, WRITER_B, KILLED)
ID_RANGES = {"a": 5500, "b": 5500, "s": 2000, "k": 2500}
OWN_RANGE = {WRITER_A: "a", WRITER_B: "b", KILLED: "k"}
# What the first phase loads, in chunks of 1,000: 12,000 items from the writers that
# are never killed, so the first training surely finds 10,000 entries.
LOADS = {WRITER_A: (("a", 5000),), WRITER_B: (("b", 5000), ("s", 2000)), KILLED: (("k", 2000),)}
LOAD_CHUNK = 1000


def schedule_of(seed: int) -> tuple[str, tuple]:
    return SCHEDULES[seed % len(SCHEDULES)]


def describe(seed: int) -> str:
    """The seed's schedule: each phase with the moments of its trainings, kills, restarts and stops."""
    name, phases = schedule_of(seed)
    parts = []
    for number, plan in enumerate(phases):
        trainings = [("at the end" if offset is None else f"{offset:.1f}s") + f" ({n_lists} lists)"
                     for offset, n_lists, _ in trainings_of(seed, number)]
        kills = [f"{offset:.1f}s" for offset in kills_of(seed, number)]
        part = f"phase {number} of {plan.seconds}s: trainings {trainings or 'none'}, kills {kills}"
        pause = pause_of(seed, number)
        if pause is not None:
            stopped = (f"writer-a inside an upsert of {PAUSED_UPSERT} items begun once the phase's first "
                       "training ended, once the index counts half its entries, while the trainer trains"
                       if pause.role == WRITER_A else
                       f"the trainer inside a training begun at {pause.offset:.1f}s, once it is seen rebuilding")
            part += (f", stop of {stopped} ({pause.n_lists} lists), for the Redis lease lifetime "
                     f"({LEASE_TTL:.0f}s) and more on Redis, {POSTGRES_PAUSE:.0f}s on PostgreSQL")
        restart = restart_of(seed, number)
        if restart is not None:
            offset, down = restart
            part += (f", restart of the server at {offset:.1f}s" + (" (after the stop)" if pause else "")
                     + f", down {down:.1f}s")
        parts.append(part)
    return f"seed {seed}, schedule {name}: " + "; ".join(parts)


# ---- the seeded plan ---------------------------------------------------------------------

@dataclass(frozen=True)
class Put:
    serial: int
    ids: tuple
    rows: np.ndarray
    groups: tuple
    with_contents: bool
    pause: float
    mandatory: bool

    def item(self, position: int) -> dict:
        x = self.ids[position]
        item = {"id": x, "vector": self.rows[position],
                "metadata": {"v": self.serial, "g": self.groups[position]}}
        if self.with_contents:
            item["contents"] = contents_of(x, self.serial)
        return item


def contents_of(x: str, serial: int) -> bytes:
    return f"{x}:{serial}".encode()


def serial_of(role: int, phase: int, n: int) -> int:
    return ((phase * 16 + role) << 24) | n


def split_serial(serial: int) -> tuple[int, int, int]:
    return (serial >> 24) % 16, (serial >> 24) // 16, serial & ((1 << 24) - 1)


def _load_chunks(role: int) -> list[tuple[str, int, int]]:
    return [(prefix, start, min(start + LOAD_CHUNK, count))
            for prefix, count in LOADS[role] for start in range(0, count, LOAD_CHUNK)]


@functools.lru_cache(maxsize=200_000)
def put_op(seed: int, role: int, phase: int, n: int) -> Put:
    rng = np.random.default_rng([seed, role, phase, n])
    loads = _load_chunks(role) if phase == 0 else []
    if n < len(loads):
        prefix, start, stop = loads[n]
        picks = range(start, stop)
    elif n == PAUSED_OP:
        # Long enough for the stop to come inside it.
        prefix = OWN_RANGE[role]
        picks = sorted(rng.choice(ID_RANGES[prefix], size=PAUSED_UPSERT, replace=False).tolist())
    else:
        prefix = "s" if role != KILLED and rng.random() < 0.3 else OWN_RANGE[role]
        size = int(rng.integers(50, 400) if role == KILLED else rng.integers(1, 150))
        picks = sorted(rng.choice(ID_RANGES[prefix], size=size, replace=False).tolist())
    ids = tuple(f"{prefix}{i:05d}" for i in picks)
    rows = rng.random((len(ids), DIM), dtype=np.float32)
    rows.setflags(write=False)
    groups = tuple(int(g) for g in rng.integers(0, GROUPS, len(ids)))
    return Put(serial_of(role, phase, n), ids, rows, groups, bool(rng.random() < 0.8),
               float(rng.uniform(0, 0.04)), n < len(loads))


def put_of(seed: int, serial: int) -> Put:
    role, phase, n = split_serial(serial)
    return put_op(seed, role, phase, n)


@functools.lru_cache(maxsize=100_000)
def _positions(seed: int, serial: int) -> dict:
    return {x: i for i, x in enumerate(put_of(seed, serial).ids)}


def vector_of(seed: int, x: str, serial: int) -> np.ndarray:
    return put_of(seed, serial).rows[_positions(seed, serial)[x]]


def group_of(seed: int, x: str, serial: int) -> int:
    return put_of(seed, serial).groups[_positions(seed, serial)[x]]


def delete_op(seed: int, phase: int, n: int) -> tuple[list, float]:
    rng = np.random.default_rng([seed, DELETER, phase, n])
    prefixes = rng.choice(["a", "b", "s"], size=int(rng.integers(1, 9)))
    ids = sorted({f"{p}{int(rng.integers(0, ID_RANGES[p])):05d}" for p in prefixes})
    return ids, float(rng.uniform(0.05, 0.25))


def trainings_of(seed: int, phase: int) -> list[tuple[float | None, int, int]]:
    """(offset in the phase, or None once the others stop; n_lists; max_iters) of each training."""
    plan = schedule_of(seed)[1][phase]
    rng = np.random.default_rng([seed, TRAINER, phase])
    offsets = sorted(rng.uniform(1.0, plan.seconds - 1.5, plan.trainings).tolist())
    offsets += [None] if plan.closing_training else []
    return [(offset, int(rng.choice([8, 16])), int(rng.integers(5, 15))) for offset in offsets]


def kills_of(seed: int, phase: int) -> list[float]:
    plan = schedule_of(seed)[1][phase]
    rng = np.random.default_rng([seed, KILLED, phase, 1 << 20])
    return sorted(rng.uniform(0.3, plan.seconds - 0.5, plan.kills).tolist())


class Pause(NamedTuple):
    role: int  # WRITER_A or TRAINER
    offset: float  # in the phase, of the stopped training
    n_lists: int  # of the training during or inside the stop
    max_iters: int


# The upsert a writer is stopped inside (its number among the writer's operations):
# long enough to be stopped while it holds its lease, short beside the phase.
PAUSED_UPSERT = 5000
PAUSED_OP = (1 << 24) - 1


def pause_of(seed: int, phase: int) -> Pause | None:
    plan = schedule_of(seed)[1][phase]
    if plan.pause is None:
        return None
    rng = np.random.default_rng([seed, TRAINER, phase, 1 << 21])
    role = WRITER_A if plan.pause == "writer" else TRAINER
    return Pause(role, float(rng.uniform(1.0, plan.seconds / 2)), int(rng.choice([8, 16])),
                 int(rng.integers(5, 15)))


def restart_of(seed: int, phase: int) -> tuple[float, float] | None:
    """(offset in the phase, seconds the server stays down) of the phase's restart."""
    plan = schedule_of(seed)[1][phase]
    if not plan.restart:
        return None
    rng = np.random.default_rng([seed, 0, phase, 1 << 22])
    return float(rng.uniform(1.0, plan.seconds - 2.0)), float(rng.uniform(0.2, 1.5))


# ---- journals ----------------------------------------------------------------------------

class Journal:
    """One JSON line per event, each written whole by one write(2) on an O_APPEND file."""

    def __init__(self, path: str):
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

    def write(self, **record) -> None:
        os.write(self._fd, (json.dumps(record, separators=(",", ":")) + "\n").encode())


class JournalTail:
    """Reads the complete lines that journals matching a pattern gained since the last call."""

    def __init__(self, pattern: str):
        self._pattern = pattern
        self._offsets: dict[str, int] = {}

    def read(self) -> list[tuple[str, dict]]:
        records = []
        for path in sorted(glob.glob(self._pattern)):
            with open(path, "rb") as journal:
                journal.seek(self._offsets.get(path, 0))
                data = journal.read()
            complete = data[:data.rfind(b"\n") + 1]
            self._offsets[path] = self._offsets.get(path, 0) + len(complete)
            records += [(path, json.loads(line)) for line in complete.splitlines()]
        return records


def journal_path(directory: str, role: int, phase: int) -> str:
    return os.path.join(directory, f"{phase}-{ROLE_NAMES[role]}.jsonl")


# ---- workers -----------------------------------------------------------------------------

def _open(cfg: dict, cache: int, journal: Journal):
    locations = [vdb.DBConfig(loc, table_name=table, connection_string=conn)
                 for loc, table, conn in cfg["locations"]]
    while True:  # the server may be restarting
        start = time.monotonic()
        try:
            client = vdb.Client("test-api-key", *locations, cpu_threads=1)
            break
        except (RuntimeError, ValueError) as error:
            journal.write(t="open", s=start, e=time.monotonic(), err=str(error))
            time.sleep(0.1)
    return client, _load(client, cfg, cache, journal)


def _load(client, cfg: dict, cache: int, journal: Journal):
    while True:
        start = time.monotonic()
        try:
            return client.load_index(cfg["name"], bytes(cfg["key"]), max_cache_size=cache)
        except (RuntimeError, ValueError) as error:
            journal.write(t="open", s=start, e=time.monotonic(), err=str(error))
            time.sleep(0.1)


def _stopped(cfg: dict) -> bool:
    return os.path.exists(cfg["stop_file"])


def _call(journal: Journal, record: dict, work):
    """Runs one operation, journalled with its start and end (and its error, if any)."""
    record["s"] = time.monotonic()
    try:
        record["res"] = work()
        record["err"] = None
    except Exception as error:  # noqa: BLE001  (every failure is judged by the driver)
        record["err"] = f"{type(error).__name__}: {error}"
    record["e"] = time.monotonic()
    journal.write(**record)
    return record


def run_writer(cfg: dict, index, journal: Journal) -> None:
    seed, role, phase = cfg["seed"], cfg["role"], cfg["phase"]
    n = cfg.get("resume", 0)
    trigger = os.path.join(cfg["dir"], f"upsert-{phase}") if role == WRITER_A else None
    while True:
        # The upsert the driver stops this writer inside, when it asks for it.
        paused = trigger is not None and os.path.exists(trigger)
        op = put_op(seed, role, phase, PAUSED_OP if paused else n)
        if not op.mandatory and _stopped(cfg):
            return
        while True:  # a failed upsert is tried again, as a user would
            journal.write(t="begin", op=op.serial, s=time.monotonic(), inc=cfg.get("inc", -1))
            record = _call(journal, {"t": "put", "op": op.serial},
                           lambda: index.upsert([op.item(i) for i in range(len(op.ids))]))
            if record["err"] is None or (not op.mandatory and _stopped(cfg)):
                break
            time.sleep(0.1)
        time.sleep(op.pause)
        if paused:
            trigger = None
        else:
            n += 1


def run_deleter(cfg: dict, index, journal: Journal) -> None:
    n = 0
    while not _stopped(cfg):
        ids, pause = delete_op(cfg["seed"], cfg["phase"], n)
        _call(journal, {"t": "del", "op": n, "ids": ids}, lambda: index.delete(ids))
        time.sleep(pause)
        n += 1


def _train(index, journal: Journal, n_lists: int, max_iters: int, paused: bool) -> None:
    """One training, tried again while it fails (for 15 s at most)."""
    first = time.monotonic()
    while True:
        journal.write(t="tbegin", s=time.monotonic(), pause=paused)
        record = _call(journal, {"t": "train", "n_lists": n_lists, "pause": paused},
                       lambda: index.train(n_lists=n_lists, max_iters=max_iters))
        if record["err"] is None or time.monotonic() > first + 15:
            return
        time.sleep(0.3)


def run_trainer(cfg: dict, index, journal: Journal) -> None:
    start = time.monotonic()
    pause = pause_of(cfg["seed"], cfg["phase"])
    trigger = os.path.join(cfg["dir"], f"train-{cfg['phase']}")

    def triggered() -> bool:  # the training the driver asks for, during or inside a stop
        nonlocal pause
        if pause is None or not os.path.exists(trigger):
            return False
        _train(index, journal, pause.n_lists, pause.max_iters, True)
        pause = None
        return True

    for offset, n_lists, max_iters in trainings_of(cfg["seed"], cfg["phase"]):
        while (offset is None and not _stopped(cfg)) or (offset is not None and
                                                         time.monotonic() < start + offset):
            if not triggered():
                time.sleep(0.01)
        _train(index, journal, n_lists, max_iters, False)
    while pause is not None and not _stopped(cfg):
        if not triggered():
            time.sleep(0.01)


class Picker:
    """Chooses what a reader looks for: recent and older acknowledged writes, deleted ids."""

    def __init__(self, cfg: dict, rng: np.random.Generator):
        self._seed = cfg["seed"]
        self._rng = rng
        self._tail = JournalTail(os.path.join(cfg["dir"], "*-[wdk]*.jsonl"))
        self._puts: list[int] = []
        self._last_put: dict[str, int] = {}
        self._deleted: list[str] = []

    def _refresh(self) -> None:
        for _, record in self._tail.read():
            if record["t"] == "put" and record["err"] is None:
                self._puts.append(record["op"])
                for x in put_of(self._seed, record["op"]).ids:
                    self._last_put[x] = record["op"]
            elif record["t"] == "del" and record["err"] is None:
                self._deleted += [x for x in record["ids"] if x in self._last_put]

    def targets(self, count: int) -> list[tuple[str, int]]:
        self._refresh()
        chosen = []
        while self._puts and len(chosen) < count:
            draw = self._rng.random()
            if draw < 0.2 and self._deleted:
                recent = self._deleted[-50:]
                x = recent[int(self._rng.integers(0, len(recent)))]
                chosen.append((x, self._last_put[x]))
                continue
            low = max(0, len(self._puts) - 20) if draw < 0.6 else 0
            serial = self._puts[int(self._rng.integers(low, len(self._puts)))]
            ids = put_of(self._seed, serial).ids
            chosen.append((ids[int(self._rng.integers(0, len(ids)))], serial))
        return chosen


def _results(found) -> list:
    return [[[r["id"], r["distance"], r["metadata"]] for r in per_query] for per_query in found]


def read_once(cfg: dict, index, journal: Journal, picker: Picker, rng: np.random.Generator,
              holder: str) -> dict:
    """One query, get or listing, journalled for the driver to judge."""
    seed = cfg["seed"]
    kind = rng.random()
    targets = picker.targets(int(rng.integers(2, 9)))
    if kind < 0.7:
        if targets:
            vectors = np.stack([vector_of(seed, x, v) for x, v in targets])
        else:
            vectors = rng.random((2, DIM), dtype=np.float32)
        all_lists = rng.random() < 0.8
        group = group_of(seed, *targets[0]) if targets and rng.random() < 0.3 else None
        filters = {} if group is None else {"g": group}
        record = {"t": "query", "h": holder, "targets": targets, "all": all_lists, "g": group}
        return _call(journal, record, lambda: _results(index.query(
            vectors, top_k=TOP_K, filters=filters, n_probes=ALL_LISTS if all_lists else None)))
    if kind < 0.95:
        ids = [x for x, _ in targets] or ["a00000"]
        return _call(journal, {"t": "get", "h": holder, "ids": ids}, lambda: [
            [r["id"], [float(f) for f in r["vector"]], r["contents"].hex(), r["metadata"]]
            for r in index.get(ids)])
    return _call(journal, {"t": "ids", "h": holder}, index.list_ids)


def run_reader(cfg: dict, index, journal: Journal) -> None:
    rng = np.random.default_rng([cfg["seed"], cfg["role"], cfg["phase"], 7])
    picker = Picker(cfg, rng)
    holder = ROLE_NAMES[cfg["role"]]
    while not _stopped(cfg):
        if read_once(cfg, index, journal, picker, rng, holder)["err"]:
            time.sleep(0.02)


def run_opener(cfg: dict, client, journal: Journal) -> None:
    """Opens the index, maybe reads, holds it a while and closes it, again and again."""
    rng = np.random.default_rng([cfg["seed"], OPENER, cfg["phase"], 7])
    picker = Picker(cfg, rng)
    round_ = 0
    while not _stopped(cfg):
        index = _load(client, cfg, int(rng.choice([0, 16])), journal)
        for _ in range(int(rng.integers(0, 3))):
            read_once(cfg, index, journal, picker, rng, f"opener-{round_}")
        time.sleep(float(rng.uniform(0, 1.2)))
        del index
        round_ += 1


def worker_main(cfg: dict) -> None:
    role = cfg["role"]
    journal = Journal(journal_path(cfg["dir"], role, cfg["phase"]))
    cache = 32 if role == CACHED_READER else 0
    client, index = _open(cfg, cache, journal)
    if role in WRITERS:
        run_writer(cfg, index, journal)
    elif role == DELETER:
        run_deleter(cfg, index, journal)
    elif role == TRAINER:
        run_trainer(cfg, index, journal)
    elif role == OPENER:
        del index
        run_opener(cfg, client, journal)
    else:
        run_reader(cfg, index, journal)
    journal.write(t="exit", s=time.monotonic())


# ---- the model ---------------------------------------------------------------------------

@dataclass(frozen=True)
class Effect:
    """One operation's effect on one id: a version (or None for a delete) in [s, e]."""
    value: int | None
    s: float
    e: float
    certain: bool = True


INITIAL = Effect(None, -math.inf, -math.inf)


class Model:
    def __init__(self, seed: int):
        self.seed = seed
        self.effects: dict[str, list[Effect]] = {}
        self.trainings: list[tuple[float, float]] = []
        self.first_ack = math.inf
        self.failed_trainings: list[float] = []  # their ends

    @property
    def broken_training(self) -> bool:
        """Whether a failed training, which may have stored its state, came after the last good one."""
        last = max((e for _, e in self.trainings), default=-math.inf)
        return any(e > last for e in self.failed_trainings)

    def add_put(self, serial: int, s: float, e: float, certain: bool) -> None:
        for x in put_of(self.seed, serial).ids:
            self.effects.setdefault(x, []).append(Effect(serial, s, e, certain))
        if certain:
            self.first_ack = min(self.first_ack, e)

    def add_delete(self, ids: list, s: float, e: float, certain: bool) -> None:
        for x in ids:
            self.effects.setdefault(x, []).append(Effect(None, s, e, certain))

    def visible(self, x: str, s: float, e: float) -> set:
        """Every value of x that a holder may see at some moment of [s, e]."""
        effects = self.effects.get(x, [])
        # The latest start of an acknowledged effect that ended before s: whatever
        # ended before that start was surely overwritten before s.
        latest = max((h.s for h in effects if h.certain and h.e < s), default=-math.inf)
        return {effect.value for effect in [INITIAL] + effects if effect.s < e and effect.e >= latest}

    def half_possible(self, x: str, s: float, e: float) -> bool:
        """Whether an interrupted upsert may have left x half written at some moment of [s, e]."""
        effects = self.effects.get(x, [])
        latest = max((h.s for h in effects if h.certain and h.e < s), default=-math.inf)
        return any(not u.certain and u.s < e and u.e >= latest for u in effects)

    def outcomes(self, x: str, now: float) -> frozenset:
        """Every (value now, index entries of x) that the acknowledged history allows."""
        last = max((t for t in self.trainings if t[1] < now), default=None, key=lambda t: t[1])
        items = list(self.effects.get(x, []))
        chain = sorted(items, key=lambda o: o.s)
        if (all(o.certain for o in chain) and all(a.e < b.s for a, b in zip(chain, chain[1:]))
                and (last is None or all(o.e < last[0] or o.s > last[1] for o in chain))):
            value = chain[-1].value if chain else None  # one order only
            if last is None:
                return frozenset({(value, sum(isinstance(o.value, int) for o in chain))})
            before = [o for o in chain if o.e < last[0]]
            live = int(bool(before) and before[-1].value is not None)
            later = sum(isinstance(o.value, int) for o in chain if o.s > last[1])
            return frozenset({(value, live + later)})
        if last is not None:
            items.append(Effect("S", *last))  # the rows the last training read
        full = (1 << len(items)) - 1
        before = [sum(1 << j for j, o in enumerate(items) if o.e < it.s) for it in items]

        @functools.lru_cache(maxsize=None)
        def go(mask: int, value, after_snapshot: bool) -> frozenset:
            if mask == full:
                return frozenset({(value, 0)})
            found = set()
            for i, it in enumerate(items):
                if mask >> i & 1 or before[i] & ~mask:
                    continue
                counted = 1 if after_snapshot or last is None else 0
                if it.value == "S":
                    branches = [(value, True, int(value is not None))]
                elif isinstance(it.value, int):
                    branches = [(it.value, after_snapshot, counted)]
                    if not it.certain:  # not stored, or only its counters reserved
                        branches += [(value, after_snapshot, 0), (value, after_snapshot, counted)]
                else:
                    branches = [(None, after_snapshot, 0)]
                    if not it.certain:
                        branches.append((value, after_snapshot, 0))
                for new_value, new_after, add in branches:
                    found |= {(v, c + add) for v, c in go(mask | 1 << i, new_value, new_after)}
            return frozenset(found)

        return go(0, None, False)


# ---- servers of the harness's own, restarted with their data kept -------------------------

def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _wait_until(check, what: str, seconds: float = 60.0) -> None:
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} within {seconds:.0f}s")
        time.sleep(0.05)


class PostgresServer:
    """A cluster of its own on a free loopback port: a restart here disturbs no other test."""

    kind = "postgres"

    @staticmethod
    def binaries() -> str | None:
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                       key=lambda path: int(path.split("/")[-2]) if path.split("/")[-2].isdigit() else 0)
        if found:
            return found[-1]
        pg_ctl = shutil.which("pg_ctl")
        return os.path.dirname(pg_ctl) if pg_ctl else None

    def __init__(self, directory: str):
        self.dir = directory
        self.bin = self.binaries()
        self.port = _free_port()
        # The server refuses to run as root.
        self._as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self._as:
            os.chown(directory, pwd.getpwnam("postgres").pw_uid, -1)
        self._run("initdb", "-D", self.data, "-U", "postgres", "-A", "trust")
        self.start()

    @property
    def data(self) -> str:
        return os.path.join(self.dir, "data")

    @property
    def conninfo(self) -> str:
        return f"host=127.0.0.1 port={self.port} dbname=postgres user=postgres"

    def _run(self, program: str, *args: str) -> None:
        subprocess.run(self._as + [os.path.join(self.bin, program), *args], cwd=self.dir, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def start(self) -> None:
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "60",
                  "-o", f"-p {self.port} -c listen_addresses=127.0.0.1 -k {self.dir} -c fsync=off "
                        "-c max_connections=200", "start")

    def stop(self, mode: str = "fast") -> None:
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "60", "stop")

    def close(self) -> None:
        try:
            self.stop("immediate")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


class RedisServer:
    """A server of its own on a free loopback port, whose shutdown saves what it holds."""

    kind = "redis"

    @staticmethod
    def binaries() -> str | None:
        return shutil.which("redis-server") and shutil.which("redis-cli")

    def __init__(self, directory: str):
        self.dir = directory
        self.port = _free_port()
        self._pidfile = os.path.join(directory, "redis.pid")
        self.start()

    @property
    def connection_string(self) -> str:
        return f"host:127.0.0.1,port:{self.port},db:0"

    def _cli(self, *args: str) -> str:
        done = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        return done.stdout.strip()

    def start(self) -> None:
        # Saved on shutdown only (SHUTDOWN SAVE), loaded again at the start.
        subprocess.run(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--daemonize", "yes",
                        "--save", "", "--appendonly", "no", "--dir", self.dir, "--pidfile", self._pidfile,
                        "--logfile", os.path.join(self.dir, "redis.log")], check=True, stdin=subprocess.DEVNULL)
        _wait_until(lambda: self._cli("PING") == "PONG", "Redis did not start")

    def stop(self, save: bool = True) -> None:
        with open(self._pidfile) as pidfile:
            pid = int(pidfile.read())
        self._cli("SHUTDOWN", "SAVE" if save else "NOSAVE")

        def gone() -> bool:
            try:
                os.kill(pid, 0)
                return False
            except ProcessLookupError:
                return True
        _wait_until(gone, "Redis did not stop")

    def close(self) -> None:
        try:
            self.stop(save=False)
        except (OSError, ValueError, RuntimeError):
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


def restart(server, down: float) -> None:
    server.stop()
    time.sleep(down)
    server.start()


# ---- the driver --------------------------------------------------------------------------

@dataclass
class Findings:
    """Violations by kind, a few examples each, and the documented errors seen."""
    kinds: dict = field(default_factory=dict)
    allowed: dict = field(default_factory=dict)
    examples_per_kind: int = 4

    def add(self, kind: str, example: str) -> None:
        entry = self.kinds.setdefault(kind, [0, []])
        entry[0] += 1
        if len(entry[1]) < self.examples_per_kind:
            entry[1].append(example)

    def allow(self, what: str) -> None:
        self.allowed[what] = self.allowed.get(what, 0) + 1

    def text(self) -> str:
        lines = []
        for kind, (count, examples) in sorted(self.kinds.items()):
            lines.append(f"  {kind}: {count}")
            lines += [f"      {example}" for example in examples]
        return "\n".join(lines)


def _shown(values: set) -> list:
    return sorted("deleted" if v is None else f"v{v}" for v in values)


class Window(NamedTuple):
    """A restart of the server (role None) or a stop of one holder, from its start to its end."""
    role: int | None
    s: float
    e: float


class Driver:
    def __init__(self, seed: int, locations: list, server, directory: str, key: bytes, name: str):
        self.seed = seed
        self.locations = locations
        self.server = server
        self.windows: dict[int, list[Window]] = {}  # of each phase
        self.dir = directory
        self.key = key
        self.name = name
        self.model = Model(seed)
        self.findings = Findings()
        self.deaths: dict[int, float] = {}
        self.timings: list[str] = []
        self.previous_holder = None
        self.live: dict[str, int] = {}  # what the last successful get at a pause returned
        self.refused: set[str] = set()  # ids whose get was refused there
        configs = [vdb.DBConfig(loc, table_name=table, connection_string=conn)
                   for loc, table, conn in locations]
        self.client = vdb.Client("test-api-key", *configs, cpu_threads=2)

    # Workers -----------------------------------------------------------------------------

    def _config(self, role: int, phase: int, **extra) -> dict:
        return {"seed": self.seed, "role": role, "phase": phase, "dir": self.dir, "name": self.name,
                "key": list(self.key), "locations": self.locations,
                "stop_file": os.path.join(self.dir, f"stop-{phase}"), **extra}

    def _spawn(self, cfg: dict) -> subprocess.Popen:
        env = dict(os.environ, OMP_NUM_THREADS="1")
        stderr = open(os.path.join(self.dir, f"{cfg['phase']}-{ROLE_NAMES[cfg['role']]}.stderr"), "ab")
        with stderr:
            return subprocess.Popen([sys.executable, os.path.abspath(__file__), json.dumps(cfg)],
                                    stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr, env=env)

    def _resume_point(self, phase: int) -> int:
        path = journal_path(self.dir, KILLED, phase)
        if not os.path.exists(path):
            return 0
        begun = [split_serial(r["op"])[2] for _, r in JournalTail(path).read() if r["t"] == "begin"]
        return max(begun) + 1 if begun else 0

    def _wait_for(self, path: str, match, until: float) -> dict | None:
        """The first record of a journal that `match` accepts, or None at `until`."""
        tail = JournalTail(path)
        while time.monotonic() < until:
            for _, record in tail.read():
                if match(record):
                    return record
            time.sleep(0.002)
        return None

    def _stop(self, phase: int, start: float, workers: dict) -> None:
        """Stops writer-a inside an upsert while the trainer trains, or the trainer inside a training."""
        pause = pause_of(self.seed, phase)
        trigger = os.path.join(self.dir, f"train-{phase}")
        until = start + schedule_of(self.seed)[1][phase].seconds
        trainer_journal = journal_path(self.dir, TRAINER, phase)
        if pause.role == WRITER_A:
            # Into an upsert on a trained index: it places its entries by the lists it read.
            if not self.model.trainings:
                self._wait_for(trainer_journal, lambda r: r["t"] == "train" and r["err"] is None, until)
            probe = self.client.load_index(self.name, self.key)
            entries = probe.get_num_vectors()
            open(os.path.join(self.dir, f"upsert-{phase}"), "w").close()
            serial = serial_of(WRITER_A, phase, PAUSED_OP)
            writer_journal = journal_path(self.dir, WRITER_A, phase)
            began = self._wait_for(writer_journal, lambda r: r["t"] == "begin" and r["op"] == serial, until + 30)
            if began is not None:
                self._until_storing(probe, entries, writer_journal, serial)
        else:
            time.sleep(max(0.0, start + pause.offset - time.monotonic()))
            open(trigger, "w").close()
            began = self._wait_for(trainer_journal, lambda r: r["t"] == "tbegin" and r["pause"], until + 30)
            if began is not None:
                self._until_rebuilding(trainer_journal)
        if began is None:
            self.findings.add("event: the holder to stop never began its call", f"phase {phase} {pause}")
            return
        process = workers[pause.role]
        process.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            if pause.role == WRITER_A:
                open(trigger, "w").close()
            if self.server.kind == "redis":
                # Past the lease's lifetime; a stopped writer until the training it held up ended.
                wait_until = stopped + LEASE_TTL + 2.0
                if pause.role == WRITER_A:
                    self._wait_for(trainer_journal, lambda r: r["t"] == "train" and r["pause"], stopped + 45)
            else:
                wait_until = stopped + POSTGRES_PAUSE
            time.sleep(max(0.0, wait_until - time.monotonic()))
        finally:
            process.send_signal(signal.SIGCONT)
        self.windows[phase].append(Window(pause.role, stopped, time.monotonic()))
        self.timings.append(f"phase {phase} {ROLE_NAMES[pause.role]} stopped {time.monotonic() - stopped:.1f}s")

    def _until_storing(self, probe, entries: int, writer_journal: str, serial: int) -> None:
        """Returns once the index counts half the stopped upsert's entries, or that upsert ended.

        The writer then stores its items under its lease: a stop now comes inside it.
        """
        ended = JournalTail(writer_journal)
        while True:
            try:
                if probe.get_num_vectors() >= entries + PAUSED_UPSERT // 2:
                    return
            except (RuntimeError, ValueError):
                pass  # asked again
            if any(r["t"] == "put" and r["op"] == serial for _, r in ended.read()):
                self.timings.append("the stopped upsert ended before its entries were counted")
                return

    def _until_rebuilding(self, trainer_journal: str) -> None:
        """Returns once a holder of the driver's finds the index being rebuilt, or the training ended.

        The trainer then holds its exclusive lease: a stop now comes inside it.
        """
        probe = self.client.load_index(self.name, self.key)
        ended = JournalTail(trainer_journal)
        deadline = time.monotonic() + LEASE_TTL + 10
        while time.monotonic() < deadline:
            try:
                probe.query(np.zeros((1, DIM), dtype=np.float32), top_k=1, n_probes=1)
            except (RuntimeError, ValueError) as error:
                if str(error) == REBUILDING:
                    return
            if any(r["t"] == "train" and r["pause"] for _, r in ended.read()):
                self.timings.append("the stopped training ended before it was seen rebuilding")
                return

    def _events(self, phase: int, start: float, workers: dict) -> None:
        try:
            if pause_of(self.seed, phase) is not None:
                self._stop(phase, start, workers)
            planned = restart_of(self.seed, phase)
            if planned is not None:
                offset, down = planned
                after = [w.e + 1.0 for w in self.windows[phase]]
                time.sleep(max([start + offset - time.monotonic()] + [t - time.monotonic() for t in after] + [0.0]))
                begun = time.monotonic()
                restart(self.server, down)
                self.windows[phase].append(Window(None, begun, time.monotonic()))
                self.timings.append(f"phase {phase} restart {time.monotonic() - begun:.1f}s")
        except Exception as error:  # noqa: BLE001  (reported as a finding, the phase goes on)
            self.findings.add("event failed", f"phase {phase}: {type(error).__name__}: {error}")

    def run_phase(self, phase: int) -> None:
        seconds = schedule_of(self.seed)[1][phase].seconds
        roles = [WRITER_A, WRITER_B, DELETER, CACHED_READER, READER, OPENER]
        roles += [TRAINER] if trainings_of(self.seed, phase) or pause_of(self.seed, phase) else []
        start = time.monotonic()
        workers = {role: self._spawn(self._config(role, phase)) for role in roles}
        self.windows[phase] = []
        incarnation = phase * 100
        workers[KILLED] = self._spawn(self._config(KILLED, phase, inc=incarnation))
        events = threading.Thread(target=self._events, args=(phase, start, workers))
        events.start()
        try:
            for offset in kills_of(self.seed, phase):
                time.sleep(max(0.0, start + offset - time.monotonic()))
                workers[KILLED].send_signal(signal.SIGKILL)
                workers[KILLED].wait()
                self.deaths[incarnation] = time.monotonic()
                incarnation += 1
                resume = self._resume_point(phase)
                workers[KILLED] = self._spawn(self._config(KILLED, phase, inc=incarnation, resume=resume))
            time.sleep(max(0.0, start + seconds - time.monotonic()))
            events.join()
            ended = [w.e + AFTER_EVENT for w in self.windows[phase]]
            time.sleep(max([0.0] + [t - time.monotonic() for t in ended]))
        except BaseException:
            for process in workers.values():
                process.kill()
                process.wait()
            raise
        open(os.path.join(self.dir, f"stop-{phase}"), "w").close()
        deadline = time.monotonic() + 240
        for role, process in workers.items():
            try:
                code = process.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                code = "timed out"
            if code != 0:
                path = os.path.join(self.dir, f"{phase}-{ROLE_NAMES[role]}.stderr")
                with open(path, errors="replace") as stderr:
                    tail = stderr.read()[-600:]
                self.findings.add("worker failed", f"phase {phase} {ROLE_NAMES[role]}: exit {code}: {tail}")
        self.timings.append(f"phase {phase} {time.monotonic() - start:.1f}s")

    # The model from the journals ---------------------------------------------------------

    def _mark_events(self, phase: int, records: list) -> None:
        """Marks each failed call that a restart or a stop excuses, and each failure after one.

        A call in flight during a restart, or while its own holder was stopped, may fail.
        A holder idle through a restart finds its connections closed before its next call
        goes out and connects again: every call that starts once the server is back must work.
        """
        windows = self.windows.get(phase, [])
        for path, record in records:
            if record["t"] in ("begin", "tbegin", "exit"):
                continue
            role = os.path.basename(path).split("-", 1)[1].rsplit(".", 1)[0]
            for window in windows:
                if window.role is not None and ROLE_NAMES[window.role] != role:
                    continue
                if record["s"] <= window.e and record["e"] >= window.s:
                    record["excused"] = ("in flight during a restart" if window.role is None
                                         else "in flight while its holder was stopped")
        for path, record in records:
            if record.get("err") is not None and "excused" not in record and windows and any(
                    w.role is None and record["s"] > w.e for w in windows):
                record["again"] = True

    def _failed(self, kind: str, where: str, record: dict) -> bool:
        """Whether a failed call is a finding (added under `kind`); an excused one is allowed."""
        if "excused" in record:
            self.findings.allow(f"{record['t']}: {record['excused']}")
            return False
        if record["t"] in ("put", "del") and self._error_allowed(record):
            return False  # a write refused while a training is unfinished
        if record.get("again"):
            kind = "a holder failed again after the server was back"
        self.findings.add(kind, f"{where}: {record['err']}")
        return True

    def absorb(self, phase: int) -> list[dict]:
        """Adds the phase's writes to the model; returns what the holders read."""
        reads = []
        begun: dict[int, dict] = {}
        records = JournalTail(os.path.join(self.dir, f"{phase}-*.jsonl")).read()
        self._mark_events(phase, records)
        for path, record in records:
            kind = record["t"]
            where = os.path.basename(path) + (f" [{record['s']:.3f}, {record['e']:.3f}]" if "e" in record else "")
            if kind == "begin":
                begun[record["op"]] = record
            elif kind == "put":
                begun.pop(record["op"], None)
                if record["err"] is not None:
                    self._failed("write failed", f"{where} op {record['op']}", record)
                self.model.add_put(record["op"], record["s"], record["e"], record["err"] is None)
            elif kind == "del":
                if record["err"] is not None:
                    self._failed("write failed", f"{where} delete", record)
                self.model.add_delete(record["ids"], record["s"], record["e"], record["err"] is None)
            elif kind == "train":
                if record["err"] is not None:
                    # A training that failed may yet have stored its state: only one
                    # that succeeded after it tells the count again.
                    self._failed("training failed", where, record)
                    self.model.failed_trainings.append(record["e"])
                else:
                    self.model.trainings.append((record["s"], record["e"]))
            elif kind in ("query", "get", "ids", "open"):
                reads.append(record)
        for serial, record in begun.items():  # in flight when the killed writer died
            died = self.deaths.get(record["inc"], time.monotonic())
            self.model.add_put(serial, record["s"], died + LANDING_GRACE, certain=False)
        return reads

    # Judging -----------------------------------------------------------------------------

    def _error_allowed(self, record: dict) -> bool:
        error = record["err"].split(": ", 1)[-1]
        if error == REBUILDING:
            self.findings.allow(f"{record['t']}: index being trained")
            return True
        if error == DIMENSION_UNSET and record["s"] < self.model.first_ack:
            self.findings.allow(f"{record['t']}: before the first upsert")
            return True
        return False

    def _check_item(self, where: str, x: str, vector, contents: bytes, metadata, allowed: set):
        """One item as get returned it: whole, of one version, and a version allowed."""
        v = metadata.get("v") if isinstance(metadata, dict) else None
        if v not in allowed or not isinstance(v, int):
            self.findings.add("get: a version no acknowledged history allows",
                              f"{where} {x}: metadata {metadata}, allowed {_shown(allowed)}")
            return None
        op = put_of(self.seed, v)
        whole = (metadata == {"v": v, "g": group_of(self.seed, x, v)}
                 and np.array_equal(np.asarray(vector, dtype=np.float32), vector_of(self.seed, x, v))
                 and contents == (contents_of(x, v) if op.with_contents else b""))
        if not whole:
            self.findings.add("get: an item whose vector, contents and metadata disagree",
                              f"{where} {x} v{v}: contents {contents[:40]!r}, metadata {metadata}")
        return v

    def _check_query(self, where: str, targets: list, vectors: np.ndarray, found: list, group,
                     all_lists: bool, allowed_of, complete_for) -> None:
        """Each result is a version allowed at its distance; each target that must be found is first."""
        if targets and len(found) != len(targets):
            self.findings.add("query: wrong number of result lists",
                              f"{where}: {len(found)} for {len(targets)}")
        scored = []  # (query, id, version, distance) of each result whose version is allowed
        for q, per_query in enumerate(found):
            ids = [r[0] for r in per_query if r[0]]
            if len(ids) != len(set(ids)):
                self.findings.add("query: an id twice in one result", f"{where}: {ids}")
            for y, distance, metadata in per_query:
                if not y:
                    continue  # the place of an entry whose item was deleted
                v = metadata.get("v") if isinstance(metadata, dict) else None
                allowed = allowed_of(y)
                if v not in allowed or not isinstance(v, int):
                    kind = "deleted" if allowed <= {None} else "stale or unknown"
                    self.findings.add(f"query: a {kind} item returned",
                                      f"{where} {y}: metadata {metadata}, allowed {_shown(allowed)}")
                elif metadata != {"v": v, "g": group_of(self.seed, y, v)}:
                    self.findings.add("query: vector or metadata of another version",
                                      f"{where} {y}: {metadata}")
                else:
                    scored.append((q, y, v, distance))
                    if group is not None and metadata["g"] != group:
                        self.findings.add("query: filter not applied",
                                          f"{where} {y}: {metadata} for g={group}")
            if q < len(targets) and all_lists:
                x, v = targets[q]
                if (group is None or group_of(self.seed, x, v) == group) and complete_for(x, v):
                    if not per_query or per_query[0][0] != x or per_query[0][1] > 1e-5:
                        self.findings.add("query: an acknowledged item not found at distance 0",
                                          f"{where} {x} v{v} (filter {group}): got {per_query[:1]}")
        if scored:
            rows = np.stack([vector_of(self.seed, y, v) for _, y, v, _ in scored]).astype(np.float64)
            queries = vectors[[q for q, _, _, _ in scored]].astype(np.float64)
            expected = np.sqrt(((queries - rows) ** 2).sum(axis=1))
            got = np.array([d for _, _, _, d in scored])
            for i in np.flatnonzero(np.abs(got - expected) > 1e-4 + 1e-4 * expected)[:8]:
                _, y, v, distance = scored[i]
                self.findings.add("query: vector or metadata of another version",
                                  f"{where} {y} v{v}: distance {distance}, its vector at {expected[i]}")

    def judge_reads(self, reads: list[dict]) -> None:
        model = self.model
        for record in reads:
            s, e, kind = record["s"], record["e"], record["t"]
            where = f"{record.get('h', 'open')} {kind} [{s:.3f}, {e:.3f}]"
            if record["err"] is not None:
                if "excused" in record:
                    self._failed(kind, where, record)
                    continue
                if kind == "get" and CONTENTS_REFUSED in record["err"]:
                    if any(model.half_possible(x, s, e) for x in record["ids"]):
                        self.findings.allow("get: an item an interrupted upsert left half written")
                    else:
                        self.findings.add("get: contents refused that no interrupted upsert explains",
                                          f"{where} {record['ids']}")
                    continue
                if not self._error_allowed(record):
                    self._failed(f"{kind}: an error that is not documented", where, record)
                continue
            if kind == "query":
                targets = [tuple(t) for t in record["targets"]]
                if not targets:
                    continue
                vectors = np.stack([vector_of(self.seed, x, v) for x, v in targets])
                self._check_query(where, targets, vectors, record["res"], record["g"], record["all"],
                                  lambda y: model.visible(y, s, e),
                                  lambda x, v: model.visible(x, s, e) == {v})
            elif kind == "get":
                returned = set()
                for x, vector, contents, metadata in record["res"]:
                    returned.add(x)
                    meta = json.loads(metadata) if isinstance(metadata, str) else metadata
                    self._check_item(where, x, vector, bytes.fromhex(contents), meta,
                                     model.visible(x, s, e))
                for x in set(record["ids"]) - returned:
                    if None in model.visible(x, s, e):
                        continue
                    # get leaves out an item whose contents are not its row's.
                    if model.half_possible(x, s, e):
                        self.findings.allow("get: an item an interrupted upsert left half written")
                    else:
                        self.findings.add("get: an acknowledged item missing", f"{where} {x}")
            elif kind == "ids":
                self._check_listing(where, record["res"], lambda x: model.visible(x, s, e))

    def _check_listing(self, where: str, listed: list, allowed_of) -> None:
        if len(listed) != len(set(listed)):
            self.findings.add("list_ids: an id twice",
                              f"{where}: {len(listed)} ids, {len(set(listed))} distinct")
        listed = set(listed)
        for x in self.model.effects:
            allowed = allowed_of(x)
            if x in listed and allowed <= {None}:
                self.findings.add("list_ids: a deleted item listed", f"{where} {x}")
            elif x not in listed and None not in allowed:
                self.findings.add("list_ids: an acknowledged item missing", f"{where} {x}")
        for x in listed - set(self.model.effects):
            self.findings.add("list_ids: an id never written", f"{where} {x}")

    def _read(self, label: str, what: str, call):
        try:
            return call()
        except Exception as error:  # noqa: BLE001
            self.findings.add(f"checkpoint: {what} failed", f"{label}: {type(error).__name__}: {error}")
            return None

    def _get_all(self, index, ids: list, now: float, refused: set) -> list:
        """get of every id; an item it leaves out that an interrupted upsert may have left
        half written is added to `refused` (get leaves out an item whose contents are not its row's)."""
        items = index.get(ids)
        for x in set(ids) - {item["id"] for item in items}:
            if self.model.half_possible(x, now, now):
                refused.add(x)
                self.findings.allow("get: an item an interrupted upsert left half written")
        return items

    def check_holder(self, label: str, index, filtered: bool) -> None:
        """What one holder sees with nothing running: the model's final state, exactly."""
        now = time.monotonic()
        outcomes = {x: self.model.outcomes(x, now) for x in self.model.effects}
        finals = {x: {v for v, _ in found} for x, found in outcomes.items()}
        universe = sorted(self.model.effects)
        refused: set[str] = set()
        items = self._read(label, "get", lambda: self._get_all(index, universe, now, refused))
        if items is not None:
            self.live, self.refused = {}, refused
            for item in items:
                v = self._check_item(label, item["id"], item["vector"], item["contents"], item["metadata"],
                                     finals[item["id"]])
                if v is not None:
                    self.live[item["id"]] = v
            for x in set(universe) - {item["id"] for item in items} - refused:
                if None in finals[x]:
                    continue
                if self.model.half_possible(x, now, now):  # left out: counted as refused
                    refused.add(x)
                    self.findings.allow("get: an item an interrupted upsert may have left half written left out")
                else:
                    self.findings.add("get: an acknowledged item missing",
                                      f"{label} {x}: allowed {_shown(finals[x])}")
        # What get returned here, or to the holder checked before when it failed here.
        live, refused = self.live, self.refused
        listed = self._read(label, "list_ids", index.list_ids)
        if listed is not None:
            self._check_listing(label, listed, lambda x: finals[x])
        count = self._read(label, "get_num_vectors", index.get_num_vectors)
        if count is not None and not self.model.broken_training:
            low = sum(min(c for _, c in found) for found in outcomes.values())
            high = sum(max(c for _, c in found) for found in outcomes.values())
            if not low <= count <= high:
                self.findings.add("get_num_vectors: not what the model counts",
                                  f"{label}: {count}, model {low}..{high}")

        def allowed_now(y: str) -> set:
            if y in live:
                return {live[y]}
            return finals.get(y, {None}) if y in refused else {None}

        targets = sorted(live.items())
        groups = [None] + (list(range(GROUPS)) if filtered else [])
        for group in groups:
            chosen = [(x, v) for x, v in targets if group is None or group_of(self.seed, x, v) == group]
            if not chosen:
                continue
            vectors = np.stack([vector_of(self.seed, x, v) for x, v in chosen])
            found = self._read(f"{label} g={group}", "query", lambda: index.query(
                vectors, top_k=TOP_K, n_probes=ALL_LISTS, filters={} if group is None else {"g": group}))
            if found is None:
                continue
            self._check_query(f"{label} g={group}", chosen, vectors, _results(found), group, True,
                              allowed_now, lambda x, v: True)

    def checkpoint(self, phase: int, holder) -> None:
        start = time.monotonic()
        self.judge_reads(self.absorb(phase))
        self.live, self.refused = {}, set()
        fresh = self.client.load_index(self.name, self.key)
        for label, index in (("the holder opened before the first upsert", holder),
                             ("the fresh holder of the last phase", self.previous_holder)):
            if index is not None:
                # Idle since the phase's restarts: its first call works.
                self._read(f"phase {phase} {label}", "first call after the phase", index.get_num_vectors)
        self.check_holder(f"phase {phase} fresh holder", fresh, filtered=False)
        middle = time.monotonic()
        self.check_holder(f"phase {phase} holder opened before the first upsert", holder, filtered=True)
        # The fresh holder stays open through the next phase's trainings and closes
        # after the next checkpoint: a holder of an earlier epoch going away.
        self.previous_holder, fresh = fresh, None
        self.timings.append(f"checkpoint {phase} {time.monotonic() - start:.1f}s "
                            f"(fresh holder {middle - start:.1f}s)")

    def run(self) -> Findings:
        # The creator stays open with a cache: a holder from before the first upsert,
        # through every training, until the end.
        holder = self.client.create_index(self.name, self.key, vdb.IndexIVFFlat(), max_cache_size=64)
        try:
            for phase in range(len(schedule_of(self.seed)[1])):
                self.run_phase(phase)
                self.checkpoint(phase, holder)
            # With every holder closed, a new one still finds the same.
            del holder
            self.previous_holder = None
            self.live, self.refused = {}, set()
            holder = self.client.load_index(self.name, self.key)
            self.check_holder("after every holder closed", holder, filtered=False)
        finally:
            try:
                holder.delete_index()
            except (RuntimeError, ValueError):
                pass
        return self.findings


def run(seed: int, locations: list, server, directory: str, key: bytes, name: str) -> tuple[Findings, str]:
    """Runs one seed on the server's locations (restarted by some schedules); returns the findings and a line of timings."""
    driver = Driver(seed, locations, server, directory, key, name)
    start = time.monotonic()
    findings = driver.run()
    driver.timings.append(f"total {time.monotonic() - start:.1f}s")
    return findings, ", ".join(driver.timings)


if __name__ == "__main__":
    worker_main(json.loads(sys.argv[1]))

"""Text embedding with a real model, loaded by name from the Hugging Face hub,
on the memory, PostgreSQL and Redis locations.

Not collected by the suite (its name does not start with test_): `make
test-embedding` runs it in .venv-embedding, which holds sentence-transformers.
"""

import numpy as np
import pytest
from sentence_transformers import SentenceTransformer

import velquindb_tolvet as vdb
from conftest import INDEX_KEY, unique_name

MODEL = "sentence-transformers/all-MiniLM-L6-v2"

DOCUMENTS = {
    "bread": "Knead the dough, let it rise overnight and bake the loaf at 230 degrees.",
    "volcano": "Lava and ash poured from the volcano as the eruption went on for days.",
    "football": "The striker scored twice in the second half and the team won the match.",
    "vaccine": "The vaccine trains the immune system to recognise the virus.",
    "orbit": "The satellite circles the planet in a low orbit every ninety minutes.",
    "violin": "She has played the violin in the city orchestra for twenty years.",
    "mortgage": "The bank raised the interest rate on fixed mortgages this spring.",
    "python": "Python lists grow as items are appended and can be sliced by index.",
}

QUERIES = [
    ("How do I make a loaf of bread at home?", "bread"),
    ("an eruption of a mountain spewing molten rock", "volcano"),
    ("who won the soccer game", "football"),
    ("immunisation against infections", "vaccine"),
    ("spacecraft going around the earth", "orbit"),
    ("a musician playing string instruments with an orchestra", "violin"),
    ("home loan interest rates went up", "mortgage"),
    ("appending elements to a list in a programming language", "python"),
]


@pytest.fixture(scope="module")
def model():
    return SentenceTransformer(MODEL)


def test_create_upsert_and_query_by_text(locations, janitor, model):
    client = vdb.Client("key", *locations)
    index = janitor.track(client.create_index(unique_name("embed"), INDEX_KEY,
                                              embedding_model=MODEL))
    assert index.dimension == model.get_embedding_dimension()

    ids = list(DOCUMENTS)
    first, rest = ids[0], ids[1:]
    index.upsert([{"id": first, "contents": DOCUMENTS[first], "metadata": {"n": 0}}])
    index.upsert([{"id": i, "contents": DOCUMENTS[i]} for i in rest])

    # The stored vectors are the model's own: one text embedded alone, the
    # others in one batch, as the upserts did.
    expected = {first: model.encode(DOCUMENTS[first], convert_to_numpy=True)}
    batch = model.encode([DOCUMENTS[i] for i in rest], convert_to_numpy=True)
    expected.update(zip(rest, batch))
    stored = {item["id"]: item for item in index.get(ids)}
    assert sorted(stored) == sorted(ids)
    for item_id, item in stored.items():
        np.testing.assert_allclose(np.array(item["vector"], np.float32), expected[item_id],
                                   rtol=0, atol=1e-6)
        assert item["contents"] == DOCUMENTS[item_id].encode()
    assert stored[first]["metadata"] == {"n": 0}

    for text, wanted in QUERIES:
        hits = index.query(query_contents=text, top_k=3)
        assert hits[0]["id"] == wanted, (text, hits)
        query = model.encode(text)
        assert hits[0]["distance"] == pytest.approx(
            float(np.linalg.norm(query - expected[wanted])), abs=1e-4)

"""Embeddings through the OpenAI-compatible driver: the bodies posted and the
vectors returned as 32-bit floats."""

import json
import struct

from e2e_support import SECRET, agent
from loopback_provider import LoopbackProvider, Reply
from orvalin_sdk._orvalin_sdk import OrvalinNative


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


async def test_embed_and_embed_batch_post_their_input_and_return_the_vectors_in_answer_order():
    definition = agent(embedding={"type": "openai", "modelName": "m"})
    async with LoopbackProvider() as provider:
        obj = OrvalinNative(definition)
        obj.set_openai_driver(SECRET, provider.base_url)
        values = [0.1, -2.5, 1e-3, 3]
        provider.embeddings.append(Reply.json({"data": [{"index": 0, "embedding": values}]}))
        provider.embeddings.append(Reply.json({"data": [{"index": 1, "embedding": [0.2, 0.3]},
                                                        {"index": 0, "embedding": [0.7]}]}))
        vector = await obj.embed("t")
        vectors = await obj.embed_batch(["a", "b"])

    one, batch = provider.requests
    assert one["path"] == "/v1/embeddings" and batch["path"] == "/v1/embeddings"
    assert one["raw_body"] == b'{"model":"m","input":"t"}'
    assert json.loads(batch["raw_body"]) == {"model": "m", "input": ["a", "b"]}
    assert dict(one["raw_headers"])["Authorization"] == "Bearer " + SECRET
    assert vector == [f32(v) for v in values]
    assert all(type(v) is float for v in vector)
    assert vector[0] != 0.1
    assert vectors == [[f32(0.2), f32(0.3)], [f32(0.7)]]

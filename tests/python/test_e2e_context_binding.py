"""The context reaches the model: a prompt naming a context member shows its
symbol, and the binding block goes before the last input."""

from e2e_support import agent, connected
from loopback_provider import LoopbackProvider, Reply

USER_NAME = {"type": "memberAccess", "object": {"type": "varRef", "value": "ctx"}, "properties": ["user-name"]}


async def test_the_binding_block_goes_before_the_last_input():
    async with LoopbackProvider() as provider:
        obj = connected(provider, agent(prompt=USER_NAME))
        obj.set_context('{"user-name":"Ann"}')
        provider.chats.append(Reply.chat("Hello Ann."))
        provider.chats.append(Reply.chat("Still Ann."))
        await obj.run("hi", None)
        await obj.run("again", None)

    for request, last in zip(provider.requests, ["hi", "again"]):
        messages = request["body"]["messages"]
        assert messages[0]["role"] == "system"
        assert "@@user-name" in messages[0]["content"]
        assert "Ann" not in messages[0]["content"]
        assert messages[-2] == {"role": "user", "content": '[binding]\n@@user-name is "Ann"\n[/binding]'}
        assert messages[-1] == {"role": "user", "content": last}

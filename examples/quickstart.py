"""Quickstart: one conversation with an agent that has one Python tool.

With OPENAI_API_KEY set, the agent talks to the OpenAI-compatible service at
OPENAI_BASE_URL (the driver's own endpoint when unset) with the model named
by ORVALIN_MODEL. Without a key it starts the scripted provider of
examples/local_provider.py on 127.0.0.1, so it runs with no network at all.

    python3 examples/quickstart.py ["question"]

It prints the answer as it streams in, the tool calls the model made, and
the run's token usage.
"""

import asyncio
import json
import os
import sys

from orvalin_sdk._orvalin_sdk import OrvalinNative

MODEL = os.environ.get("ORVALIN_MODEL", "gpt-4o-mini")

# The agent definition: its name, its model and system prompt, its tools.
AGENT = {
    "name": "weather",
    "modelConfig": [{"defaultConfig": {
        "model": {"type": "openai", "modelName": MODEL},
        "prompt": {"type": "literal",
                   "value": "You are a weather assistant. Call get_weather for the weather of a city, "
                            "then answer in one sentence."},
    }}],
    "tools": [{"name": "get_weather", "params": {"city": {"type": "string"}}, "returns": None}],
}

FORECASTS = {"Paris": "sunny and 21 degrees", "Oslo": "snowing and -3 degrees"}


async def main(question: str) -> None:
    key = os.environ.get("OPENAI_API_KEY")
    local = None
    if key:
        base_url = os.environ.get("OPENAI_BASE_URL")
        print(f"Using the OpenAI-compatible service at {base_url or 'the default endpoint'}, "
              f"model {MODEL}")
    else:
        import local_provider

        local = await local_provider.start()
        key, base_url = "local-key", local.base_url
        print(f"No OPENAI_API_KEY set: using the local scripted provider at {base_url}")

    agent = OrvalinNative(json.dumps(AGENT))
    agent.set_openai_driver(key, base_url)

    tool_calls: list[tuple[str, str]] = []

    def get_weather(args: str) -> str:
        # A tool receives its arguments as JSON text and returns JSON text.
        city = json.loads(args).get("city", "")
        result = {"city": city, "summary": FORECASTS.get(city, "clear and 15 degrees")}
        tool_calls.append((args, json.dumps(result)))
        return json.dumps(result)

    agent.register_tool("get_weather", get_weather)

    def on_partial(kind: str, payload: str, agent_name: str) -> None:
        # Called as the answer streams; "delta" is the text added since the
        # previous call of the same answer.
        if kind == "response_text":
            print(json.loads(payload).get("delta", ""), end="", flush=True)

    agent.on_intent_partial(on_partial)

    print(f"> {question}")
    try:
        await agent.run(question, None)
    finally:
        if local is not None:
            await local.stop()
    print()
    for args, result in tool_calls:
        print(f"tool call: get_weather {args} -> {result}")
    usage = json.loads(agent.get_metadata())["aggregate"]
    print("usage: {prompt_tokens} prompt + {completion_tokens} completion = {total_tokens} tokens".format(**usage))
    # The whole conversation, as JSON, for storage or a later import_session.
    session = json.loads(agent.export_session())
    print(f"session: {len(session['turns'])} turns")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "What is the weather in Paris?"))

# Types of the extension module _orvalin_sdk, for editors and type checkers.
# The module itself documents each method by its signature alone; the
# docstrings here are what an editor shows. Every JSON value crosses the
# boundary as a str holding JSON text. tests/python/test_stub.py checks that
# this file names exactly the class's methods and parameters.

import asyncio
from collections.abc import Awaitable, Callable, Sequence
from typing import final

__all__ = ["OrvalinNative"]

@final
class OrvalinNative:
    """One agent: its engine, drivers, context, tools, callbacks and session.

    Built from a compiled agent definition (JSON text). The synchronous
    methods run on the calling thread; ``run``, ``process_intents``,
    ``embed`` and ``embed_batch`` start their work at once on the native
    task runtime and return a future of the running asyncio loop.
    Cancelling that future cancels the work. The class cannot be subclassed.

    In a forked child the object works as in its parent, unless a call of
    it (a run, ``process_intents``, ``embed``, ``embed_batch``, or
    ``write_chunk`` or ``end_stream`` on another thread) was under way at
    the fork: there every method raises RuntimeError "Fork error: this
    object was in use when the process forked; the child must make its own
    object" at once.
    """

    def __init__(self, ir_json: str) -> None:
        """Builds the agent from the agent definition's JSON text.

        Raises ValueError "Failed to parse IR JSON: ..." when the definition
        cannot be read, or the remembered failure text when the process's
        shared async runtime could not be built.
        """

    def set_gemini_driver(self, api_key: str) -> None:
        """Registers the Gemini driver, as "gemini", with this key.

        Replaces a driver registered under that name. Nothing is checked or
        contacted now. Returns None; raises nothing of its own.
        """

    def set_groq_driver(self, api_key: str) -> None:
        """Registers the Groq driver (its OpenAI-compatible endpoint over
        TLS), as "groq", with this key.

        Replaces a driver registered under that name. Returns None; raises
        nothing of its own.
        """

    def set_openai_driver(self, api_key: str, base_url: str | None) -> None:
        """Registers the OpenAI-compatible driver, as "openai".

        ``base_url`` None keeps the driver's default endpoint; a str is used
        as it is. Returns None; raises nothing of its own.
        """

    def set_custom_driver(self, id: str, api_key: str, base_url: str) -> None:
        """Registers an OpenAI-compatible driver under the name ``id``, at
        ``base_url`` (required, None is refused with TypeError).

        Replaces a driver registered under that name. Returns None.
        """

    def set_context(self, context_json: str) -> None:
        """Sets the context the agent's expressions read, from JSON text.

        Any one JSON value is accepted. Returns None. Raises ValueError
        "Invalid context json: ..." when the text is not one JSON value; the
        context is then unchanged.
        """

    def get_tool_names(self) -> list[str]:
        """Returns the names of the definition's top-level tools, in
        definition order (an empty list when it has none)."""

    def get_tool_schemas(self) -> str:
        """Returns a JSON array text: per top-level tool an object with
        "name", "description" (null when none), "params" and "returns", in
        definition order ("[]" when none).

        Raises RuntimeError with the JSON writer's message if writing fails.
        """

    def get_metadata(self) -> str:
        """Returns the run metadata of the current or last run (token usage
        of each model call and of the run) as compact JSON text.

        Raises RuntimeError with the JSON writer's message if writing fails.
        """

    def export_session(self) -> str:
        """Returns the session (the conversation so far) as indented JSON
        text, for storage or a later ``import_session``.

        Raises RuntimeError with the engine's error message on failure.
        """

    def import_session(self, json: str) -> None:
        """Replaces the session with one exported by ``export_session``.

        Returns None. Raises RuntimeError with the engine's error message
        when the text is not a session this engine can take.
        """

    def clear_session(self) -> None:
        """Empties the session. Returns None; raises nothing of its own."""

    def generate_prompt(self, helper_name: str | None) -> str:
        """Returns the system prompt of the agent (``helper_name`` None) or
        of the named helper, as the next model call would get it.

        Raises RuntimeError with the engine's error message, for example
        for an unknown helper or a prompt expression that fails.
        """

    def write_chunk(self, chunk: str) -> None:
        """Feeds one piece of model text streamed by the host to the block
        parser; partial-intent callbacks may fire during the call.

        Returns None. Raises RuntimeError with the engine's error message.
        """

    def end_stream(self) -> str:
        """Ends the text fed through ``write_chunk``: the parser's final pass
        queues the ready intents. Returns the JSON text "null".

        Raises RuntimeError with the engine's or writer's error message.
        """

    def clear_listeners(self) -> None:
        """Clears the intent, partial-intent, sub-engine and middleware
        callbacks; tools and drivers stay. Returns None."""

    def run(self, input: str | None, initial_stack_json: str | None) -> asyncio.Future[str]:
        """Runs the agent, turn after turn, until the model is done.

        ``input``: the user's input; JSON text gives that value, any other
        text a JSON string of it; None runs without input.
        ``initial_stack_json``: a JSON array of agent names to start from;
        None, or text that is not such an array, gives no stack.

        Returns at once a future of the running loop; its result is the
        exported session JSON text. The future raises RuntimeError with the
        run's error message. Cancelling it, directly or through a task,
        ``wait_for``, ``timeout``, ``gather`` or a ``TaskGroup``, stops the
        run before ``cancel()`` returns: no callable is entered, no request
        sent and nothing written to the session after that. Raises RuntimeError at the call when no asyncio
        loop runs in this thread, or when called from a callback of this
        same agent.
        """

    def process_intents(self) -> asyncio.Future[str]:
        """Processes the queued intents (tool, workflow and helper calls,
        components, custom intents) once.

        Returns at once a future of the running loop; its result is the
        compact JSON text {"terminal":bool,"actions":bool,"hard_stop":bool}.
        The future raises RuntimeError with the engine's error message.
        Raises RuntimeError at the call when no asyncio loop runs in this
        thread, or when called from a callback of this same agent.
        """

    def embed(self, text: str) -> asyncio.Future[list[float]]:
        """Embeds one text with the agent's embedding model.

        Returns at once a future of the running loop; its result is the
        vector. The future raises RuntimeError: the embedding configuration's
        message, or "Driver error: " and the driver's text. Raises
        RuntimeError at the call when no asyncio loop runs in this thread.
        """

    def embed_batch(self, texts: Sequence[str]) -> asyncio.Future[list[list[float]]]:
        """Embeds several texts in one request.

        ``texts``: a list, tuple or other sequence of str (a str itself is
        refused with TypeError). Returns at once a future of the running
        loop; its result holds one vector per vector the provider returned,
        in its order. The future raises RuntimeError as ``embed``'s does.
        """

    def register_tool(self, name: str, callback: Callable[[str], str]) -> None:
        """Binds the tool ``name`` to ``callback``, replacing an earlier one.

        ``callback(arguments_json)`` is called (never awaited) with the
        call's arguments as JSON text and returns its result as JSON text.
        What it raises, a result that is not a str, or text that is not JSON
        becomes the tool call's error text, which the model sees. Returns
        None.
        """

    def on_intent(self, callback: Callable[[str, str, str], Awaitable[str | None]]) -> None:
        """Sets the callback that may skip or override each intent.

        ``callback(kind, payload_json, agent_name)`` returns an awaitable
        whose result is JSON text: {"skip": true} skips the intent,
        {"result": value} replaces its result; None, any other text, or a
        failure lets it proceed. Returns None.
        """

    def on_sub_engine_start(self, callback: Callable[[str, str], Awaitable[str | None]]) -> None:
        """Sets the callback called when a helper's sub-engine starts.

        ``callback(helper_name, session_json)`` returns an awaitable whose
        result, when a str, is the session JSON the sub-engine starts with;
        None or a failure keeps its own. Returns None.
        """

    def on_sub_engine_complete(self, callback: Callable[[str, str], Awaitable[object]]) -> None:
        """Sets the callback called when a helper's sub-engine ends.

        ``callback(helper_name, session_json)`` returns an awaitable, which
        is awaited; its result and failures are ignored. Returns None.
        """

    def on_middleware_event(self, callback: Callable[[str], Awaitable[str | None]]) -> None:
        """Sets the callback that observes and steers the run.

        ``callback(event_json)`` gets each event ("run_start", "llm_start",
        "llm_end", "intent", "error", "run_complete", and around a helper's
        run "sub_engine_start" and "sub_engine_complete") and returns an
        awaitable whose result, when a str, is the reply passed to the
        engine; None or a failure is no reply. Returns None.
        """

    def on_intent_partial(self, callback: Callable[[str, str, str], object]) -> None:
        """Sets the callback that sees intents while the model's text streams.

        ``callback(kind, partial_payload_json, agent_name)`` is called
        synchronously, on the streaming thread (or inside ``write_chunk``);
        a "response_text" payload carries the new text under "delta". Its
        result and exceptions are ignored. Returns None.
        """

import importlib
import pathlib

import orvalin_sdk._orvalin_sdk as native


def test_module_definition():
    assert native.__name__ == "orvalin_sdk._orvalin_sdk"
    assert native.__doc__ == ""
    assert native.__all__ == ["OrvalinNative"]


def test_built_for_stable_abi():
    assert pathlib.Path(native.__file__).name == "_orvalin_sdk.abi3.so"


def test_reimport_is_same_module():
    assert importlib.import_module("orvalin_sdk._orvalin_sdk") is native

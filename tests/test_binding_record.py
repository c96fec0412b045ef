"""The binding record: every function and class binds its arguments by the
names, order and defaults of its own text signature.

The binder is observed only through its errors, so no call reaches a body."""

import inspect
import math

import pytest

import trakelo._core as core

ARG = object()  # never converted: every call below fails while binding


def bound_objects():
    for name in core.__all__:
        obj = getattr(core, name)
        if getattr(obj, "__text_signature__", None) is not None:
            yield name, obj


BOUND = list(bound_objects())


def params_of(obj):
    ps = list(inspect.signature(obj).parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in ps)
    return ps


def binding_error(obj, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        obj(*args, **kwargs)
    return str(info.value)


def test_every_function_and_config_class_has_a_record():
    names = [n for n, _ in BOUND]
    functions = [n for n in core.__all__ if not isinstance(getattr(core, n), type)]
    assert set(functions) <= set(names)
    assert {"FilterConfig", "OutlierConfig", "SimplifyConfig", "SegmentConfig"} <= set(names)


@pytest.mark.parametrize("name, obj", BOUND, ids=[n for n, _ in BOUND])
def test_binder_names_are_the_text_signature(name, obj):
    ps = params_of(obj)
    names = [p.name for p in ps]
    required = [p.name for p in ps if p.default is inspect.Parameter.empty]
    n, r = len(names), len(required)

    # Every name is known: only the trailing unknown keyword is refused.
    assert binding_error(obj, **{p: ARG for p in names}, __unknown__=ARG) == (
        f"{name}() got an unexpected keyword argument '__unknown__'"
    )
    # Each name sits at its position.
    for i, p in enumerate(names):
        assert binding_error(obj, *[ARG] * (i + 1), **{p: ARG}) == f"{name}() got multiple values for argument '{p}'"
    # The parameter count and which parameters are required.
    given = "was" if n + 1 == 1 else "were"
    if r < n:
        expected = f"{name}() takes from {r} to {n} positional arguments but {n + 1} {given} given"
    else:
        expected = f"{name}() takes {n} positional argument{'' if n == 1 else 's'} but {n + 1} {given} given"
    assert binding_error(obj, *[ARG] * (n + 1)) == expected
    if r:
        quoted = [f"'{p}'" for p in required]
        listed = " and ".join(quoted) if r == 2 else ", ".join(quoted[:-1]) + (", and " if r > 2 else "") + quoted[-1]
        assert binding_error(obj) == (
            f"{name}() missing {r} required positional argument{'' if r == 1 else 's'}: {listed}"
        )


@pytest.mark.parametrize("cls", [core.FilterConfig, core.OutlierConfig, core.SimplifyConfig, core.SegmentConfig])
def test_config_defaults_are_the_signature_defaults(cls):
    made = cls()
    for p in params_of(cls):
        if p.name == "method":
            assert not hasattr(made, "method")
            continue
        expected = math.inf if p.default is Ellipsis else p.default  # "..." stands for infinity
        got = getattr(made, p.name)
        assert got == expected and type(got) is type(expected), p.name


def test_keywords_match_without_interning():
    # Keyword names built at run time are not interned: matched by text.
    kw = {"".join(["lat", str(i)]): 0.0 for i in (1, 2)} | {"".join(["lon", str(i)]): 0.0 for i in (1, 2)}
    assert core.haversine_km(**kw) == 0.0
    cfg = core.FilterConfig(**{"".join(["max_", "loop"]): 3})
    assert cfg.max_loop == 3


def test_absent_optionals_behave_as_their_defaults():
    import numpy as np
    import pyarrow as pa

    values = pa.array([3, 1, 3])
    assert [np.asarray(x).tolist() for x in core.factorize_arrow(values)[:1]] == [
        np.asarray(x).tolist() for x in core.factorize_arrow(values, False)[:1]
    ]
    # Absent and None alike, down to the error they raise.
    uids = pa.array([1, 0, 1], type=pa.uint32())
    ts = pa.array([5, 4, 3], type=pa.timestamp("ms"))
    for call in (lambda: core.time_ordered_user_indices(uids, ts), lambda: core.time_ordered_user_indices(uids, ts, None)):
        with pytest.raises(ValueError, match="^num_groups is required when uids are provided$"):
            call()

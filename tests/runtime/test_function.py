"""The toolkit's functions against the same definitions written in Python:
same bound values, same TypeError texts, same introspection."""

import abc
import copy
import inspect
import multiprocessing
import pickle
import sys
import threading
import types
from concurrent.futures import ProcessPoolExecutor
from unittest import mock

import _tavik_rt_probe as probe
import pytest

MISSING = object()

# Signatures as Python source; each is built twice, as a `def` and as a toolkit
# function with the same parameters.
SIGNATURES = [
    "f()",
    "f(a)",
    "f(a, b)",
    "f(a, b, c, d, e)",
    "f(a, b=2)",
    "f(a=1, b=2)",
    "f(a, *args)",
    "f(a, *, k)",
    "f(a, *, k, m=3)",
    "f(a, b=2, *args, k, m=3, **kwargs)",
    "f(**kwargs)",
    "f(a, *, k1, k2, k3)",
]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5, 6), {}),
    ((), {"a": 1}),
    ((1,), {"a": 1}),
    ((1,), {"b": 5}),
    ((1,), {"k": 9}),
    ((1, 2, 3), {"k": 9}),
    ((1, 2, 3), {"k": 9, "m": 8}),
    ((1,), {"zzz": 0}),
    ((), {"b": 2}),
    ((1,), {"k1": 1, "k2": 2, "k3": 3}),
    ((1,), {"k2": 2}),
    ((), {"a": 1, "kwargs": 2}),
]


def python_function(signature):
    params = inspect.signature(eval(f"lambda {signature[2:-1]}: None")).parameters
    order = [p for p in params.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    order += [p for p in params.values() if p.kind is p.KEYWORD_ONLY]
    order += [p for p in params.values() if p.kind is p.VAR_POSITIONAL]
    order += [p for p in params.values() if p.kind is p.VAR_KEYWORD]
    body = ", ".join(p.name for p in order)
    ns = {}
    # A def of the same signature, to bind calls against.
    exec(f"def {signature}:\n    return ({body}{',' if order else ''})", ns)  # noqa: S102
    return ns["f"], order


KIND = {
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "pos",
    inspect.Parameter.KEYWORD_ONLY: "kw",
    inspect.Parameter.VAR_POSITIONAL: "*",
    inspect.Parameter.VAR_KEYWORD: "**",
}


def toolkit_function(
    py_func, check=None, none_ok=(), annotations=None, returns=None, doc=None
):
    params = inspect.signature(py_func).parameters.values()
    spec = []
    for p in params:
        default = MISSING if p.default is p.empty else p.default
        ann = (annotations or {}).get(p.name)
        spec.append(
            (
                p.name,
                KIND[p.kind],
                (check or {}).get(p.name, "any"),
                default,
                p.name in none_ok,
                ann,
            )
        )
    return probe.make(py_func.__name__, spec, returns, doc, MISSING)


def outcome(func, args, kwargs):
    try:
        return ("ok", func(*args, **kwargs))
    except TypeError as e:
        return ("TypeError", str(e))


@pytest.mark.parametrize("signature", SIGNATURES)
def test_calls_bind_like_python(signature):
    py_func, _ = python_function(signature)
    tk_func = toolkit_function(py_func)
    for args, kwargs in CALLS:
        assert outcome(tk_func, args, kwargs) == outcome(py_func, args, kwargs), (
            signature,
            args,
            kwargs,
        )


@pytest.mark.parametrize("signature", SIGNATURES)
def test_introspection_matches_python(signature):
    py_func, _ = python_function(signature)
    tk_func = toolkit_function(py_func)
    assert tk_func.__defaults__ == py_func.__defaults__
    assert tk_func.__kwdefaults__ == py_func.__kwdefaults__
    assert inspect.signature(tk_func) == inspect.signature(py_func)
    assert tk_func.__name__ == tk_func.__qualname__ == "f"
    assert tk_func.__module__ == "_tavik_rt_probe"


def test_docstring_annotations_and_dict():
    def f(a, b=None, *, c=1.5):
        pass

    tk = toolkit_function(
        f,
        annotations={"a": "str", "b": "Optional[str]"},
        returns="bool",
        doc="文档。\n",
    )
    assert tk.__doc__ == "文档。\n"
    assert tk.__annotations__ == {"a": "str", "b": "Optional[str]", "return": "bool"}
    assert (
        str(inspect.signature(tk))
        == "(a: 'str', b: 'Optional[str]' = None, *, c=1.5) -> 'bool'"
    )
    tk.marker = 7
    assert tk.__dict__ == {"marker": 7}
    assert toolkit_function(f).__doc__ is None
    # Defaults are the objects given at definition, and can be replaced.
    tk.__defaults__ = ("x",)
    assert tk(1) == (1, "x", 1.5)


class Number:
    def __int__(self):
        return 7

    def __float__(self):
        return 7.5


@pytest.mark.parametrize(
    "check, value, expected",
    [
        ("str", "abc", "abc"),
        ("dict", {"a": 1}, {"a": 1}),
        ("tuple", (1,), (1,)),
        ("list", [1], [1]),
        ("int", 5, 5),
        ("int", 45.9, 45),
        ("int", -3.7, -3),
        ("int", True, 1),
        ("int", Number(), 7),
        ("float", 2, 2.0),
        ("float", Number(), 7.5),
        ("bool", [], False),
        ("bool", "x", True),
    ],
)
def test_typed_parameters_accept_and_convert(check, value, expected):
    def f(x):
        pass

    result = toolkit_function(f, check={"x": check})(value)[0]
    assert result == expected and type(result) is type(expected)


class Text(str):
    pass


@pytest.mark.parametrize(
    "check, value, message",
    [
        ("str", None, "Argument 'x' has incorrect type (expected str, got NoneType)"),
        ("str", Text("a"), "Argument 'x' has incorrect type (expected str, got Text)"),
        ("str", b"a", "Argument 'x' has incorrect type (expected str, got bytes)"),
        (
            "dict",
            types.MappingProxyType({}),
            "Argument 'x' has incorrect type (expected dict, got mappingproxy)",
        ),
        ("tuple", [1], "Argument 'x' has incorrect type (expected tuple, got list)"),
        ("list", (1,), "Argument 'x' has incorrect type (expected list, got tuple)"),
        ("int", "5", "Argument 'x' has incorrect type (expected int, got str)"),
        ("int", None, "Argument 'x' has incorrect type (expected int, got NoneType)"),
        ("int", 1j, "Argument 'x' has incorrect type (expected int, got complex)"),
        ("float", "1.5", "Argument 'x' has incorrect type (expected float, got str)"),
    ],
)
def test_typed_parameters_refuse_other_types(check, value, message):
    def f(x):
        pass

    with pytest.raises(TypeError) as info:
        toolkit_function(f, check={"x": check})(value)
    assert str(info.value) == message


def test_none_allowed_where_declared_and_checks_run_after_binding():
    def f(x, y=None):
        pass

    tk = toolkit_function(f, check={"x": "str", "y": "str"}, none_ok=("y",))
    assert tk("a") == ("a", None)
    # A binding error comes before any type check, as in the host.
    with pytest.raises(
        TypeError,
        match=r"^f\(\) takes from 1 to 2 positional arguments but 3 were given$",
    ):
        tk(1, 2, 3)
    with pytest.raises(ValueError, match="NaN"):
        toolkit_function(f, check={"x": "int"})(float("nan"))


def test_binds_as_method_staticmethod_and_classmethod():
    cls = probe.make_class("Thing", (), "A thing.")
    obj = cls()
    assert (
        cls.__doc__ == "A thing."
        and cls.__module__ == "_tavik_rt_probe"
        and cls.VALUE == 42
    )
    assert obj.method() == (obj, 1)
    assert obj.method(2.9) == (obj, 2)
    assert cls.method(obj, x=3) == (obj, 3)
    assert obj.static(5) == (5,) and cls.static(5) == (5,)
    assert obj.klass(6) == (cls, 6) and cls.klass(6) == (cls, 6)
    assert obj.prop == (obj,)
    assert obj.owner() is cls
    assert cls.method.__qualname__ == "Thing.method"
    assert isinstance(obj.method, types.MethodType)
    assert str(inspect.signature(obj.method)) == "(x=1)"
    with pytest.raises(TypeError) as info:
        obj.method(1, 2)
    assert (
        str(info.value)
        == "Thing.method() takes from 1 to 2 positional arguments but 3 were given"
    )
    # Instance state is a plain __dict__, and methods can be replaced per instance.
    obj.method = lambda: "replaced"
    assert obj.method() == "replaced"


def test_class_builder_uses_the_bases_metaclass():
    class Base(abc.ABC):
        @abc.abstractmethod
        def run(self): ...

    cls = probe.make_class("Child", (Base,), None)
    assert type(cls) is abc.ABCMeta and cls.__mro__[1] is Base
    assert cls.__abstractmethods__ == frozenset({"run"})
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_module_names_are_looked_up_at_each_call(monkeypatch):
    monkeypatch.delattr(probe, "probe_value", raising=False)
    with pytest.raises(NameError, match="name 'probe_value' is not defined"):
        probe.late_bound()
    monkeypatch.setattr(probe, "probe_value", "first", raising=False)
    assert probe.late_bound() == "first"
    monkeypatch.setattr(probe, "probe_value", "second")
    assert probe.late_bound() == "second"
    monkeypatch.delattr(probe, "probe_value")
    with pytest.raises(NameError, match="name 'probe_value' is not defined"):
        probe.late_bound()


def test_errors_keep_identity_and_chain(monkeypatch):
    err = ValueError("boom")

    def raiser():
        raise err

    monkeypatch.setattr(probe, "probe_raiser", raiser, raising=False)
    with pytest.raises(ValueError) as info:
        probe.raise_same(False)
    assert info.value is err
    with pytest.raises(RuntimeError, match="wrapped") as info:
        probe.raise_same(True)
    assert info.value.__cause__ is err

    def interrupt():
        raise KeyboardInterrupt

    monkeypatch.setattr(probe, "probe_raiser", interrupt, raising=False)
    with pytest.raises(KeyboardInterrupt):
        probe.raise_same(True)


class Manager:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.exits = []

    def __enter__(self):
        return "entered"

    def __exit__(self, *exc):
        self.exits.append(exc)
        return self.suppress


def test_with_passes_the_exception_to_exit():
    seen = []
    manager = Manager()
    assert probe.run_with(manager, seen.append) == "done"
    assert seen == ["entered"] and manager.exits == [(None, None, None)]

    err = KeyError("k")

    def fail(_):
        raise err

    with pytest.raises(KeyError) as info:
        probe.run_with(manager, fail)
    assert info.value is err
    assert manager.exits[-1][0] is KeyError and manager.exits[-1][1] is err
    assert probe.run_with(Manager(suppress=True), fail) == "done"


def test_handling_makes_the_caught_error_the_context():
    first = ValueError("first")

    def fail():
        raise first

    assert probe.in_handler(fail, sys.exception) is first
    assert sys.exception() is None

    def fail_again():
        raise KeyError("second")

    with pytest.raises(KeyError) as info:
        probe.in_handler(fail, fail_again)
    assert info.value.__context__ is first
    # Nested inside a Python handler, the outer exception is back afterwards.
    try:
        raise OSError("outer")
    except OSError as outer:
        assert probe.in_handler(fail, sys.exception) is first
        assert sys.exception() is outer


def test_with_exits_on_a_native_error_too():
    lock = threading.Lock()
    with pytest.raises(SystemError, match="native failure"):
        probe.run_with_cpp_error(lock)
    assert not lock.locked()
    manager = Manager()
    with pytest.raises(SystemError, match="^native failure$"):
        probe.run_with_cpp_error(manager)
    assert manager.exits[-1][0] is SystemError


def test_with_follows_the_statement_on_protocol_errors_and_chaining():
    class EnterOnly:
        def __enter__(self):
            return self

    for manager in (1, EnterOnly()):
        with pytest.raises(TypeError) as expected:
            exec("with manager: pass", {"manager": manager})  # noqa: S102
        with pytest.raises(TypeError) as got:
            probe.run_with(manager, lambda _: None)
        assert str(got.value) == str(expected.value)

    err = KeyError("k")

    class FailingExit(Manager):
        def __exit__(self, *exc):
            raise OSError("exit failed")

    def fail(_):
        raise err

    with pytest.raises(OSError) as info:
        probe.run_with(FailingExit(), fail)
    assert info.value.__context__ is err


# --- pickling and copying ---------------------------------------------------


class PyThing:
    def method(self, x=1):
        return (self, x)

    @staticmethod
    def static(x):
        return (x,)

    @classmethod
    def klass(cls, x):
        return (cls, x)


def py_echo(a, b=2, *, c=None):
    return (a, b, c)


@pytest.fixture
def thing(monkeypatch):
    """A toolkit class reachable as `_tavik_rt_probe.Thing`, as a module's class is."""
    cls = probe.make_class("Thing", (), None)
    monkeypatch.setattr(probe, "Thing", cls, raising=False)
    return cls


@pytest.mark.parametrize(
    "get",
    [
        lambda thing: probe.echo,
        lambda thing: py_echo,
        lambda thing: thing.method,
        lambda thing: PyThing.method,
        lambda thing: thing.static,
        lambda thing: PyThing.static,
    ],
    ids=["function", "def", "method", "def-method", "staticmethod", "def-staticmethod"],
)
def test_functions_pickle_and_copy_by_qualified_name(thing, get):
    f = get(thing)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(f, protocol)) is f
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    assert copy.deepcopy({"f": [f]})["f"][0] is f


def test_a_function_not_reachable_by_its_name_does_not_pickle():
    def f(a):
        pass

    for func in (f, toolkit_function(f)):
        func.__qualname__ = "not_there"
        with pytest.raises(
            pickle.PicklingError,
            match=f"attribute lookup not_there on {func.__module__} failed",
        ):
            pickle.dumps(func)


def test_functions_ship_to_a_process_pool_by_name():
    with ProcessPoolExecutor(
        1, mp_context=multiprocessing.get_context("spawn")
    ) as pool:
        assert pool.submit(probe.echo, 1, c=3).result(timeout=60) == (1, 2, 3)
        assert list(pool.map(probe.echo, "xy")) == [("x", 2, None), ("y", 2, None)]


# --- exception chaining -----------------------------------------------------


def py_raise_same(wrap):
    try:
        probe.probe_raiser()
    except Exception as e:
        if wrap:
            raise RuntimeError("wrapped") from e
        raise


def py_in_handler(first, then):
    try:
        first()
    except BaseException:  # noqa: BLE001 - what the native in_handler does
        return then()


def second_error():
    raise OSError("second")


CHAIN_CALLS = {
    "raise from": (lambda: probe.raise_same(True), lambda: py_raise_same(True)),
    "re-raise": (lambda: probe.raise_same(False), lambda: py_raise_same(False)),
    "raise in handler": (
        lambda: probe.in_handler(probe.probe_raiser, second_error),
        lambda: py_in_handler(probe.probe_raiser, second_error),
    ),
}


def chain_of(call, inside_except, monkeypatch):
    """The raised exception's chain, with the inner error and the error the
    caller is handling named."""
    raised = []

    def raiser():
        raised.append(ValueError("inner"))
        raise raised[-1]

    monkeypatch.setattr(probe, "probe_raiser", raiser, raising=False)
    outer = KeyError("outer")
    try:
        if inside_except:
            try:
                raise outer
            except KeyError:
                call()
        else:
            call()
    except Exception as exc:  # noqa: BLE001 - the raised error is what is compared
        inner = raised[0]

        def name(obj):
            return {id(inner): "inner", id(outer): "outer"}.get(
                id(obj), obj and repr(obj)
            )

        return (
            repr(exc),
            name(exc.__cause__),
            name(exc.__context__),
            exc.__suppress_context__,
            name(inner.__context__),
        )
    pytest.fail("nothing raised")


@pytest.mark.parametrize(
    "inside_except", [False, True], ids=["outside-except", "inside-except"]
)
@pytest.mark.parametrize("case", list(CHAIN_CALLS))
def test_exception_chain_matches_a_def(monkeypatch, case, inside_except):
    toolkit, python = CHAIN_CALLS[case]
    assert chain_of(toolkit, inside_except, monkeypatch) == chain_of(
        python, inside_except, monkeypatch
    )


def test_raise_from_chain_inside_an_except_block(monkeypatch):
    # What the table above compares, spelled out for `raise ... from e`.
    assert chain_of(CHAIN_CALLS["raise from"][0], True, monkeypatch) == (
        "RuntimeError('wrapped')",
        "inner",
        "inner",
        True,
        "outer",
    )


# --- autospec -----------------------------------------------------------------


def mock_outcome(func, args, kwargs):
    try:
        func(*args, **kwargs)
        return "ok"
    except TypeError as e:
        return ("TypeError", str(e))


@pytest.mark.parametrize("signature", SIGNATURES)
def test_autospec_checks_the_functions_own_signature(signature):
    py_func, _ = python_function(signature)
    py_mock = mock.create_autospec(py_func)
    tk_mock = mock.create_autospec(toolkit_function(py_func))
    for args, kwargs in CALLS:
        assert mock_outcome(tk_mock, args, kwargs) == mock_outcome(
            py_mock, args, kwargs
        ), (signature, args, kwargs)


ECHO_CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {"c": 3}),
    ((1, 2, 3), {}),
    ((), {"a": 1, "d": 4}),
]


def test_patch_object_with_autospec_checks_a_module_function():
    namespace = types.SimpleNamespace(echo=py_echo)
    for args, kwargs in ECHO_CALLS:
        with mock.patch.object(probe, "echo", autospec=True) as tk_mock:
            tk = mock_outcome(probe.echo, args, kwargs)
        with mock.patch.object(namespace, "echo", autospec=True):
            py = mock_outcome(namespace.echo, args, kwargs)
        assert tk == py, (args, kwargs)
    with mock.patch.object(probe, "echo", autospec=True) as tk_mock:
        probe.echo(1, c=3)
    # The call matcher binds by the signature: a positional argument matches
    # the same argument given by keyword.
    tk_mock.assert_called_once_with(a=1, c=3)


METHOD_CALLS = [((), {}), ((5,), {}), ((5, 6), {}), ((), {"x": 5}), ((), {"y": 5})]


@pytest.mark.parametrize("member", ["method", "static", "klass"])
def test_autospec_of_a_class_checks_its_methods_like_defs(thing, member):
    def outcomes(cls):
        instance_mock = mock.create_autospec(cls)()
        class_mock = mock.create_autospec(cls)
        got = []
        for args, kwargs in METHOD_CALLS:
            got.append(mock_outcome(getattr(instance_mock, member), args, kwargs))
            got.append(mock_outcome(getattr(class_mock, member), args, kwargs))
            with mock.patch.object(cls, member, autospec=True):
                got.append(mock_outcome(getattr(cls(), member), args, kwargs))
        return got

    assert outcomes(thing) == outcomes(PyThing)


def test_call_attribute_calls_the_function():
    assert probe.echo.__call__ is probe.echo
    cls = probe.make_class("Thing", (), None)
    obj = cls()
    assert cls.method.__call__(obj, 4) == (obj, 4)
    assert str(inspect.signature(cls.method.__call__)) == "(x=1)"
    assert cls.method.__call__.__name__ == "method"


def test_the_modules_own_functions_pickle_ship_and_autospec(markets):
    for f in (markets.set_rsi, markets.AStock.get_k_data, markets.is_no_data_error):
        assert (
            pickle.loads(pickle.dumps(f)) is f
            and copy.copy(f) is f
            and copy.deepcopy(f) is f
        )

    # The worker imports the module afresh, in the run's own HOME that
    # tests/conftest.py set up and subprocesses inherit.
    with ProcessPoolExecutor(
        1, mp_context=multiprocessing.get_context("spawn")
    ) as pool:
        assert (
            pool.submit(markets.is_no_data_error, ValueError("x")).result(timeout=120)
            is False
        )

    rsi = mock.create_autospec(markets.set_rsi)
    rsi("frame", timeperiod=14)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'period'"):
        rsi("frame", period=14)
    with (
        mock.patch.object(markets, "get_cn_indices", autospec=True),
        pytest.raises(
            TypeError, match="unexpected keyword argument 'no_such_argument'"
        ),
    ):
        markets.get_cn_indices(no_such_argument=1)

"""The toolkit's functions against the same definitions written in Python:
same bound values, same TypeError texts, same introspection."""
import abc
import inspect
import types

import pytest

import _tavik_rt_probe as probe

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
    exec(f"def {signature}:\n    return ({body}{',' if order else ''})", ns)
    return ns["f"], order


KIND = {
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "pos",
    inspect.Parameter.KEYWORD_ONLY: "kw",
    inspect.Parameter.VAR_POSITIONAL: "*",
    inspect.Parameter.VAR_KEYWORD: "**",
}


def toolkit_function(py_func, check=None, none_ok=(), annotations=None, returns=None, doc=None):
    params = inspect.signature(py_func).parameters.values()
    spec = []
    for p in params:
        default = MISSING if p.default is p.empty else p.default
        ann = (annotations or {}).get(p.name)
        spec.append((p.name, KIND[p.kind], (check or {}).get(p.name, "any"), default, p.name in none_ok, ann))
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
        assert outcome(tk_func, args, kwargs) == outcome(py_func, args, kwargs), (signature, args, kwargs)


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

    tk = toolkit_function(f, annotations={"a": "str", "b": "Optional[str]"}, returns="bool", doc="文档。\n")
    assert tk.__doc__ == "文档。\n"
    assert tk.__annotations__ == {"a": "str", "b": "Optional[str]", "return": "bool"}
    assert str(inspect.signature(tk)) == "(a: 'str', b: 'Optional[str]' = None, *, c=1.5) -> 'bool'"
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
        ("dict", types.MappingProxyType({}), "Argument 'x' has incorrect type (expected dict, got mappingproxy)"),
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
    with pytest.raises(TypeError, match=r"^f\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        tk(1, 2, 3)
    with pytest.raises(ValueError, match="NaN"):
        toolkit_function(f, check={"x": "int"})(float("nan"))


def test_binds_as_method_staticmethod_and_classmethod():
    cls = probe.make_class("Thing", (), "A thing.")
    obj = cls()
    assert cls.__doc__ == "A thing." and cls.__module__ == "_tavik_rt_probe" and cls.VALUE == 42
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
    assert str(info.value) == "Thing.method() takes from 1 to 2 positional arguments but 3 were given"
    # Instance state is a plain __dict__, and methods can be replaced per instance.
    obj.method = lambda: "replaced"
    assert obj.method() == "replaced"


def test_class_builder_uses_the_bases_metaclass():
    class Base(abc.ABC):
        @abc.abstractmethod
        def run(self):
            ...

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
    with pytest.raises(NameError):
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
    import sys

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
    import threading

    lock = threading.Lock()
    with pytest.raises(SystemError, match="native failure"):
        probe.run_with_cpp_error(lock)
    assert not lock.locked()
    manager = Manager()
    with pytest.raises(SystemError):
        probe.run_with_cpp_error(manager)
    assert manager.exits[-1][0] is SystemError


def test_with_follows_the_statement_on_protocol_errors_and_chaining():
    class EnterOnly:
        def __enter__(self):
            return self

    for manager in (1, EnterOnly()):
        with pytest.raises(TypeError) as expected:
            exec("with manager: pass", {"manager": manager})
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

// The runtime toolkit: Python-level objects written in C++.
//
// Every public function and class of tavik.markets is defined here as a
// Python object whose observable behaviour is that of the same definition
// written in Python: a function binds its arguments like a `def` (with
// CPython's own TypeError texts), carries `__doc__`, `__annotations__`,
// `__defaults__`, `__kwdefaults__`, `__dict__`, `__qualname__`, `__module__`
// and an `inspect.signature`, and binds as a method through `__get__`.
// Classes are made by calling their metaclass with real Python bases and an
// ordered namespace, exactly as a class statement does.
//
// Nothing here knows about markets.
//
// Conventions for code written with the toolkit:
// - A function body is a plain C++ function `py::object body(rt::Call& c)`.
//   Its arguments arrive bound and checked in declaration order: `c[0]`...
// - Module-level names (tables, helpers, `log`, outside packages) are looked up
//   in the module's namespace each time they are used: `c.g(TK_NAME("log"))`.
//   Never keep a Python object in a C++ static; interned names made by
//   TK_NAME are deliberately leaked and live as long as the process.
// - Python exceptions travel as `py::error_already_set`; `rt::is_exception`
//   tells the `Exception` family from KeyboardInterrupt and SystemExit.
#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavik::rt {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Names

// An interned string that is never freed. Use through TK_NAME.
PyObject* intern(const char* text);

// A leaked interned name, made once per call site.
#define TK_NAME(text)                                                \
    ([]() -> PyObject* {                                             \
        static PyObject* const tk_name_ = ::tavik::rt::intern(text); \
        return tk_name_;                                             \
    }())

// ---------------------------------------------------------------------------
// Functions

// How a parameter is bound.
enum class Kind : unsigned char {
    Positional,   // positional or keyword
    KeywordOnly,  // after `*` or `*args`
    VarArgs,      // *args: a tuple
    VarKeywords,  // **kwargs: a dict
};

// What a parameter accepts; checked after binding, in declaration order,
// before the body runs.
enum class Check : unsigned char {
    Any,    // anything
    Str,    // exactly str (no subclass); None only with none_ok
    Dict,   // exactly dict
    Tuple,  // exactly tuple
    List,   // exactly list
    Int,    // any number, converted to int (truncated toward zero)
    Float,  // any number, converted to float
    Bool,   // any value, reduced to its truth value
};

struct Call;
using Body = py::object (*)(Call&);

// Declares one function: its name, parameters, annotations, docstring and body.
// Defaults are Python objects evaluated once, when the declaration is made.
class Def {
  public:
    Def(const char* name, Body body);

    // A positional-or-keyword parameter; required unless a default is given.
    Def& arg(const char* name, Check check = Check::Any);
    Def& arg(const char* name, py::object default_value, Check check = Check::Any);
    // A keyword-only parameter; required unless a default is given.
    Def& kwonly(const char* name, Check check = Check::Any);
    Def& kwonly(const char* name, py::object default_value, Check check = Check::Any);
    Def& varargs(const char* name = "args");
    Def& varkw(const char* name = "kwargs");
    // The last parameter also accepts None (for the exact-type checks).
    Def& none_ok();
    // Annotation text of the last parameter, and of the result.
    Def& ann(const char* text);
    Def& returns(const char* text);
    Def& doc(const char* text);
    Def& qualname(std::string qualname);

    const std::string& name() const { return name_; }

    // Makes the function object. `globals` is the module namespace in which the
    // body looks names up, and whose "__name__" becomes `__module__`.
    py::object make(py::handle globals) const;

  private:
    friend struct Signature;
    struct Param {
        std::string name;
        Kind kind;
        Check check;
        bool none_ok;
        py::object default_value;  // empty: required
        std::string annotation;    // empty: none
    };
    std::string name_;
    std::string qualname_;
    Body body_;
    std::vector<Param> params_;
    std::string returns_;
    bool has_returns_ = false;
    std::string doc_;
    bool has_doc_ = false;
};

// The bound arguments of one call, with the function's namespace.
struct Call {
    PyObject* const* argv;  // bound values in declaration order (borrowed)
    Py_ssize_t argc;
    PyObject* globals;   // the module namespace (borrowed)
    PyObject* function;  // the function object being called (borrowed)

    py::handle operator[](Py_ssize_t i) const { return argv[i]; }

    // A module-level name, looked up now: the module namespace, then builtins.
    // A missing name raises NameError like Python does.
    py::object g(PyObject* name) const;
    // The class that a method was defined in (its `__class__`), as set by the
    // class builder; used for `super()`.
    py::object owner() const;
    // `global name; name = value`: rebinds a module-level name (module state).
    void set(PyObject* name, py::handle value) const;
};

// True when `f` is a toolkit function object.
bool is_function(py::handle f);

// Readies the function type; called once before the first function is made.
void ready_function_type();

// ---------------------------------------------------------------------------
// Threads ended by force
//
// CPython 3.12 ends a thread that asks for the GIL once finalization has begun
// (a daemon thread at the interpreter's exit) by calling pthread_exit, which
// glibc carries out as a forced unwind of the thread's stack; pthread_cancel
// does the same. Run during such an unwind, the destructors in module frames
// would Py_DECREF without the GIL while the interpreter is being torn down.
// So the module is linked with its unwinding personality routines wrapped
// (exit.cpp), the C++ one and the C one that the compiler gives to frames with
// clean-ups only: when a forced unwind reaches a frame of the module on a thread
// that does not hold the GIL, the thread stops there for good, before any
// destructor or handler of that frame runs, and never asks for the GIL again.
// Whatever the thread's frames hold stays held until the process ends, which
// is what CPython 3.14 does with such threads. The unwinder runs a frame's
// destructors and handlers only after asking its personality routine, and a
// frame without one has none to run, so no module code runs on such a thread;
// the frames below the first module frame (CPython's own, which are C, or
// other libraries') are unwound as before.
// A forced unwind on a thread that holds the GIL unwinds normally, and every
// `catch (...)` rethrows abi::__forced_unwind: glibc aborts the process when
// a forced unwind is caught and not rethrown.

// Waits with the GIL released until `done()` answers true, at most `seconds`;
// answers its last answer. `done` runs without the GIL: it reads C++ state only.
bool wait_without_gil(const std::function<bool()>& done, double seconds);

// ---------------------------------------------------------------------------
// Deadlines

// A time by which the calling thread's work is to end, in seconds of a
// monotonic clock that the caller reads: set for the life of a scope, on that
// thread alone. A scope within another keeps the earlier of the two times.
class DeadlineScope {
  public:
    explicit DeadlineScope(double at);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

  private:
    std::optional<double> outer_;
};

// The calling thread's deadline; none outside every scope.
std::optional<double> deadline();

// Seconds from now, on `time.monotonic()` of the call's module, to the
// calling thread's deadline (none outside every scope; not above zero once
// it has passed).
std::optional<double> seconds_left(const Call& c);

// The deadline of work done in tries, each try a number of attempts that
// wait at most a time-out apiece, with a pause between tries: counted from
// when the object is made, set on the calling thread once the time-out is
// known and kept for the object's life.
class RetryDeadline {
  public:
    RetryDeadline(const Call& c, int tries, int attempts, double pause);

    // Sets the deadline for `timeout` seconds an attempt; only the first call
    // counts.
    void start(double timeout);

    // Time is left for a pause and another try.
    bool another_try(const Call& c) const;

  private:
    double started_;
    int tries_;
    int attempts_;
    double pause_;
    std::optional<DeadlineScope> scope_;
};

// ---------------------------------------------------------------------------
// Classes

// Builds a class the way a class statement does: finds the metaclass of the
// bases, asks it for the namespace (`__prepare__`), fills it in order
// (`__module__`, `__qualname__`, `__doc__`, then members as declared) and
// calls the metaclass. Methods get the qualified name "Class.method" and the
// class as their owner.
class ClassDef {
  public:
    explicit ClassDef(const char* name);

    ClassDef& base(py::handle base);
    ClassDef& metaclass(py::handle meta);
    ClassDef& doc(const char* text);
    ClassDef& method(Def def);
    // A method marked with abc.abstractmethod.
    ClassDef& abstract(Def def);
    ClassDef& staticmethod(Def def);
    ClassDef& classmethod(Def def);
    // A read-only property whose getter takes `self`.
    ClassDef& property(Def getter);
    ClassDef& attr(const char* name, py::object value);

    py::object make(py::handle globals) const;

  private:
    enum class Wrap : unsigned char { None, Abstract, Static, Class, Property };
    struct Member {
        std::string name;
        Wrap wrap;
        Def def;
        py::object value;
        bool is_def;
    };
    std::string name_;
    std::vector<py::object> bases_;
    py::object meta_;
    std::string doc_;
    bool has_doc_ = false;
    std::vector<Member> members_;
};

// ---------------------------------------------------------------------------
// Module start-up

class ProcessHooks;

// Runs the statements of a module's top level against its namespace. Each
// operation records the C++ source line it was written on, so that a failing
// statement gets the traceback entry ("init <module>", file, line) that the
// host shows for a failing top-level statement.
class ModuleInit {
  public:
    using Loc = std::source_location;

    explicit ModuleInit(py::module_ module);

    py::module_ module() const { return module_; }
    py::dict ns() const { return ns_; }

    // Records the statement that runs next (for code that uses no helper).
    void at(Loc loc = Loc::current());

    // `name = value`
    void bind(const char* name, py::object value, Loc loc = Loc::current());
    // The current value of a module-level name (KeyError-free: NameError).
    py::object get(const char* name, Loc loc = Loc::current()) const;
    // `import a.b.c` (returns the named module itself, like `import a.b.c as x`).
    py::object import(const char* dotted, Loc loc = Loc::current());
    // `import dotted as name`
    void import_as(const char* dotted, const char* name, Loc loc = Loc::current());
    // `from dotted import n1, n2, ...` with the host's ImportError texts.
    void from_import(const char* dotted, std::initializer_list<const char*> names,
                     Loc loc = Loc::current());
    // `from .relative import n1, ...` relative to the module's package.
    void from_relative_import(const char* relative, const std::vector<const char*>& names,
                              Loc loc = Loc::current());
    // `def ...` and `class ...` at module level.
    py::object def(const Def& def, Loc loc = Loc::current());
    py::object cls(const ClassDef& cls, Loc loc = Loc::current());
    // `warnings.filterwarnings(action, **settings)`
    void filterwarnings(const char* action, const py::dict& settings, Loc loc = Loc::current());
    // The imports that follow run as dependencies' imports of `hooks` (none:
    // plain imports).
    void import_through(ProcessHooks* hooks) { hooks_ = hooks; }

    // Hooks of the process for what the module keeps: a function `name`
    // running `body` (no arguments) registered with threading's exit hooks
    // (`threading._register_atexit`, run before the interpreter joins its
    // threads) or with `os.register_at_fork(after_in_child=...)`. A load that
    // fails keeps the hooks it registered, and the program may load the module
    // again: each hook is registered once per process, the first time a load
    // asks for it, and runs `body` on the namespace of the latest load that
    // asked, while that load's module lives; it does nothing after the module
    // is gone. It holds no load's namespace.
    void at_exit(const char* name, Body body, Loc loc = Loc::current());
    void at_fork_in_child(const char* name, Body body, Loc loc = Loc::current());
    // `name = threading.RLock()` (`threading.Lock()` unless `reentrant`), made
    // anew in a forked child (see lock_renewed_in_child).
    void bind_lock(const char* name, bool reentrant, Loc loc = Loc::current());

    // Adds the traceback entry of the last recorded statement to the pending
    // exception. Called once when a statement has raised.
    void add_traceback(const char* funcname) const;

  private:
    py::module_ module_;
    py::dict ns_;
    mutable Loc loc_;
    ProcessHooks* hooks_ = nullptr;

    PyObject* import_level(const char* name, PyObject* fromlist, int level);
    void once_per_process(bool at_exit, const char* name, Body body, Loc loc);
};

// `owner.name = threading.RLock()` (`threading.Lock()` unless `reentrant`),
// and the same again in every child forked from then on while `owner` lives:
// a thread of the parent that held the lock at the fork does not exist in the
// child to release it, and the child's first use would wait for ever. The
// owner is held weakly; one that takes no weak reference keeps its lock
// through a fork.
void lock_renewed_in_child(py::handle owner, PyObject* name, bool reentrant);

// `owner.name = value` for the life of the scope: the value it had comes
// back at the end, or the attribute goes again when it had none. Scopes on one
// attribute, nested or on other threads, share one swap: the first makes it,
// the last undoes it. A value that something else put in meanwhile stays.
// For an outside package's module attribute around a call of it (the progress
// bar a function draws): every thread sees the swap while it lasts.
class AttrSwap {
  public:
    AttrSwap(py::handle owner, PyObject* name, py::handle value);
    ~AttrSwap();
    AttrSwap(const AttrSwap&) = delete;
    AttrSwap& operator=(const AttrSwap&) = delete;

    // True while a swap of `owner.name` lasts.
    static bool held(py::handle owner, PyObject* name);

  private:
    std::pair<PyObject*, PyObject*> key_;
};

// What outside packages are known to change in the process while they are
// imported, each change under its maker: the module whose import makes it.
// Objects are named "module:attribute", looked up in sys.modules when needed.
struct ImportChanges {
    // A warnings filter, as warnings.filterwarnings/simplefilter adds it: its
    // action, message and module patterns (empty: none) and category.
    struct Filter {
        std::string maker, action, message, category, module;
    };
    // signal.signal(signalnum, handler).
    struct Handler {
        std::string maker;
        int signalnum;
        std::string handler;
    };
    // `hook` ("sys:excepthook") set to the maker's `installed`, the value it
    // replaced kept in the maker's `replaced`.
    struct Hook {
        std::string maker, hook, installed, replaced;
    };
    // Callbacks of a running IPython shell: functions made by the maker's
    // function `registrar`.
    struct Callbacks {
        std::string maker, registrar;
    };
    // A module the maker imports only to look for something running in it.
    struct Lookup {
        std::string maker, module;
    };
    std::vector<Filter> filters;
    std::vector<Handler> handlers;
    std::vector<Hook> hooks;
    std::vector<Callbacks> callbacks;
    std::vector<Lookup> lookups;
};

// Outside packages change the process while they are imported: a Ctrl-C
// handler that ends the process, an excepthook and IPython shell callbacks
// that print an advertisement, a catch-all "module" warnings filter in front
// of the program's own. A ProcessHooks lives while a module loads its
// dependencies (on any thread) and runs each one's import through import();
// what the table of ImportChanges lists is undone item by item, on the
// loading thread, when the import that made it has finished. A change is a
// dependency's when it is one of the table's, made on the loading thread
// while a dependency is imported whose import loaded its maker; everything
// else (any change on another thread, any change not in the table) is the
// program's and stays:
// - Warnings filters: a dependency's is taken out again, and an equal filter
//   of the program's that it displaced takes its place again; one the program
//   adds meanwhile equal to a dependency's stays.
// - Exception hooks: a dependency's hook, still in place, gives way to the
//   value it replaced.
// - IPython: a dependency's callbacks on a running shell are unregistered; a
//   module it imports only to look for a shell is not imported meanwhile on
//   the loading thread.
// - Signals, on the main thread only (only it can install a handler): a
//   dependency's signal.signal call installs nothing and answers the handler
//   in place; the program's calls install as always. While a dependency is
//   imported, Ctrl-C is held over and comes, to the program's handler, once
//   that import has finished, unless another exception is on its way: no
//   dependency is left half-imported. A SIGINT that is ignored, left to the
//   system or handled outside Python (its disposition is read first) is
//   untouched.
// signal.signal and signal.getsignal (main thread) and warnings._add_filter
// answer through stand-ins while the load runs, and a finder sits first on
// sys.meta_path; each temporary change is made once its undo is in place, so
// an exception at any point leaves none behind. A child forked meanwhile, by
// any thread, starts without them, and without what the dependency being
// imported has changed of the table's so far: as the parent will be once that
// import has finished. One forked on the loading thread that goes on with the
// load there gets them back at its next dependency's import. Handlers the
// load puts in place of the program's SIGINT handler, and the program's put
// back, keep the SA_RESTART flag the disposition had (Python's signal.signal
// drops what signal.siginterrupt set).
class ProcessHooks {
  public:
    explicit ProcessHooks(ImportChanges changes);
    ~ProcessHooks();
    ProcessHooks(const ProcessHooks&) = delete;
    ProcessHooks& operator=(const ProcessHooks&) = delete;

    // One dependency's import: `import_()` answers a new reference, or null
    // with the error set. Answers what it imported, or raises its error (else
    // a Ctrl-C that came meanwhile).
    py::object import(const std::function<PyObject*()>& import_);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// While a PrintsLogged lives, what the modules of the loaded package `package`
// (the package and its submodules) print goes to the caller's late-bound `log`
// at debug level as "<package>: <line>", instead of to the program's standard
// output: each module answers the name `print` with a function that does so
// (through AttrSwap). A print to a file named in the call still goes there,
// and a module with a `print` of its own keeps it.
class PrintsLogged {
  public:
    PrintsLogged(const Call& c, const char* package);

  private:
    std::vector<std::unique_ptr<AttrSwap>> swaps_;
};

// `getattr(module, name)` with the ImportError of `from module import name`.
py::object import_name(py::handle module, PyObject* name);

// `from dotted import name` run when a function body needs it (an import that
// the contract defers to call time): goes through the import machinery on
// every call, so a replaced attribute of the module is what the caller gets.
py::object import_from(const char* dotted, PyObject* name);

// ---------------------------------------------------------------------------
// Attributes

// `getattr(obj, name, None)` that keeps a missing attribute apart from None:
// an empty object (`!result`) when the lookup raised AttributeError; any other
// error of the lookup propagates.
py::object getattr_opt(py::handle obj, PyObject* name);

// `hasattr(obj, name)`: only AttributeError means False.
bool hasattr(py::handle obj, PyObject* name);

// ---------------------------------------------------------------------------
// Python-level steps

// A new reference from the C API, or the pending error raised.
inline py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `bool(value)`
inline bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `item in container`
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
// `"text" in container`
inline bool contains(py::handle container, const char* item) {
    return contains(container, py::str(item));
}

// `name in table.columns`: the column labels of a DataFrame. A text looked
// up among labels of the `str` dtype (pandas 3's labels of text) is compared
// with their bytes where they lie: pandas first builds the labels' hash
// table from Python copies of them (about 20 µs for a new frame).
bool has_column(py::handle table, py::handle name);
inline bool has_column(py::handle table, const char* name) {
    return has_column(table, py::str(name));
}

// A table with at least one row: not None, and has an `empty` that tests false.
inline bool has_rows(py::handle table) {
    if (table.is_none()) return false;
    py::object empty = getattr_opt(table, TK_NAME("empty"));
    return empty && !truth(empty);
}

// `a <op> b` for a rich comparison (Py_EQ, Py_LT, ...) as a value, with
// Python's rules for the reflected operand: pandas answers an elementwise mask.
inline py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `a <op> b` by its truth, as `if a < b:` tests it. Unlike
// PyObject_RichCompareBool (and pybind11's operators), an object is not taken
// to equal itself: NaN != NaN, and a pandas object raises its ambiguity error.
inline bool compare(py::handle a, py::handle b, int op) { return truth(rich_compare(a, b, op)); }

// `value or fallback`: the first operand itself when it is true, else the second.
inline py::object or_else(py::object value, py::object fallback) {
    return truth(value) ? value : fallback;
}

// `table is None or table.empty`. Unlike `!has_rows(table)`, an object without
// `empty` raises its AttributeError instead of counting as having no rows.
inline bool no_rows(py::handle table) {
    return table.is_none() || truth(table.attr(TK_NAME("empty")));
}

// `type(value).__name__`: the class's own `__name__`, which for a built-in
// type lacks the module part that tp_name carries ("date", not "datetime.date").
inline py::object type_name(py::handle value) {
    return py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))).attr(TK_NAME("__name__"));
}
// `type(e).__name__` of a caught exception.
inline py::object type_name(const py::error_already_set& e) { return type_name(e.value()); }

// `str(value)`: always an exact str. An f-string part is `format(value, "")`
// instead, which a class may answer differently (see fstr).
inline py::object text_of(py::handle value) { return steal(PyObject_Str(value.ptr())); }

// `obj[key]`, with the container's own lookup error (KeyError, IndexError,
// TypeError).
inline py::object item(py::handle obj, py::handle key) {
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline py::object item(py::handle obj, const char* key) { return item(obj, py::str(key)); }
// `obj[i]` for an integer i, passed to `__getitem__` as it stands (a negative
// index is the container's to read).
template <class I>
    requires std::is_integral_v<I>
py::object item(py::handle obj, I index) {
    return item(obj, py::int_(index));
}

// `float(value)`: numbers and numeric text alike, as an exact float.
inline py::object as_float(py::handle value) { return steal(PyNumber_Float(value.ptr())); }
// `float(value)` as a C double.
inline double as_double(py::handle value) { return PyFloat_AS_DOUBLE(as_float(value).ptr()); }
// `float(value)` of a figure a source may leave out: None, pandas' NA and
// NaT, NumPy's NaT, and a text that is empty, blank or "-" (how sources
// write a figure they lack) are the figure missing (NaN), never an error;
// any other value converts as float() converts it, with its errors.
double figure_of(py::handle value);
// The cells of a Series (or NumPy array), each read as figure_of reads it,
// as a float64 NumPy array: a column of NumPy numbers as it is, one of pandas'
// numbers or missing values (nullable, pyarrow-backed) in one pass, any other
// cell by cell.
py::object figures_of(py::handle values);

// `round(value, ndigits)` of a float: the host's correctly rounded result, ties
// to even on the stored double (C's rounding of value * 10**n is not that);
// ndigits 0 still gives a float.
inline py::object rounded(double value, int ndigits) {
    return steal(PyObject_CallMethod(py::float_(value).ptr(), "__round__", "i", ndigits));
}
// `round(float(value), ndigits)`
inline py::object rounded(py::handle value, int ndigits) {
    return rounded(as_double(value), ndigits);
}

// `a, b, ... = value` for `n` targets, with the host's errors: TypeError
// "cannot unpack non-iterable X object", ValueError "not enough values to
// unpack (expected n, got k)" or "too many values to unpack (expected n)".
std::vector<py::object> unpack(py::handle value, Py_ssize_t n);
// `a, b = value`
std::pair<py::object, py::object> unpack_pair(py::handle value);

// ---------------------------------------------------------------------------
// Text and call helpers

inline void fpart(py::list& out, const char* text) { out.append(py::str(text)); }
inline void fpart(py::list& out, py::handle value) {
    out.append(steal(PyObject_Format(value.ptr(), nullptr)));
}
template <class I>
    requires std::is_integral_v<I>
void fpart(py::list& out, I value) {
    out.append(py::str(py::int_(value)));
}

// A caller's text as a message or log line repeats it: the repr of its
// characters (of a str subclass too, whatever its __str__ says), so that no
// newline, carriage return or NUL of it starts a line of its own or cuts a
// line short, and longer than kShownLength characters only the first of them
// followed by "... (<n> characters)". Anything but a str shows its repr, the
// repr of that text where it holds a character that is not printable.
// (texts.cpp)
inline constexpr Py_ssize_t kShownLength = 32;
py::str shown(py::handle value);

// The text after the last dot of a code such as "HSI.HK", in capitals ("HK");
// empty for a code without one (or with one only in front, as in ".DJI"), and
// for anything that is no str. (texts.cpp)
std::string code_suffix(py::handle code);

// A text a source or the core gave back about a caller's code (an error's
// message), as a log line or a message repeats it: each code of `codes`
// longer than kShownLength characters shown as `shown` shows it, and every
// character that is not printable (a newline, an escape, a line separator, a
// lone surrogate) escaped as repr escapes it, so that none starts a line of
// its own or writes to the terminal. A printable text without such a code
// stays as it is. (texts.cpp)
py::str shown_within(py::handle text, std::initializer_list<py::handle> codes);

// The characters of a str, each blank (any character str.isspace() takes:
// the ideographic space, a no-break space) a space, when all of them are
// ASCII or blanks; nothing for any other str (another script's characters, a
// lone surrogate), which no code of ASCII characters can be. (texts.cpp)
std::optional<std::string> ascii_with_blanks(py::handle text);

// An f-string: each part formatted as format(part, "") does, joined.
template <class... Parts>
py::str fstr(Parts&&... parts) {
    py::list out;
    (fpart(out, std::forward<Parts>(parts)), ...);
    return py::str("").attr("join")(out);
}

// A Python object for a C++ value or a handle.
inline py::object as_py(py::handle value) { return py::reinterpret_borrow<py::object>(value); }
template <class V>
    requires(!std::is_convertible_v<V, py::handle>)
py::object as_py(V&& value) {
    return py::cast(std::forward<V>(value));
}

// Keyword arguments built in order: kw("symbol", s, "start", 0, ...).
inline void kw_add(py::dict&) {}
template <class V, class... Rest>
void kw_add(py::dict& d, const char* key, V&& value, Rest&&... rest) {
    d[py::str(key)] = as_py(std::forward<V>(value));
    kw_add(d, std::forward<Rest>(rest)...);
}
template <class... A>
py::dict kw(A&&... a) {
    py::dict d;
    kw_add(d, std::forward<A>(a)...);
    return d;
}

// ---------------------------------------------------------------------------
// Errors

// Inside a catch block: sets the Python error that the C++ exception being
// handled stands for (a Python error as it is; pybind11's builtin exceptions as
// their Python type; bad_alloc as MemoryError; anything else as SystemError).
void set_error_from_current_exception();

// True for the `Exception` family: what an `except Exception:` guard catches.
// KeyboardInterrupt, SystemExit and GeneratorExit are not.
bool is_exception(const py::error_already_set& e);

// `raise type(message) from cause` inside `except ... as cause:`: `__cause__`
// and `__context__` are `cause`, and `__suppress_context__` is set, whatever
// exception the caller is handling.
[[noreturn]] void raise_from(PyObject* type, py::handle message,
                             const py::error_already_set& cause);

// Raises `type(message)`.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);

// The body of an `except ... as e:` block. While a Handling lives, `e` is the
// exception being handled: an exception raised meanwhile gets it as its
// `__context__`, and `sys.exc_info()` (what `logging.exception` attaches)
// answers it. The previous state comes back when the Handling ends.
class Handling {
  public:
    explicit Handling(const py::error_already_set& e);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* saved_;
};

// ---------------------------------------------------------------------------
// Context managers

// `with manager as value: body(value)`: __exit__ gets the exception of the
// body, and a true answer suppresses it, exactly as the statement does.
namespace detail {
// Finds __enter__ and __exit__ on the manager's type as the statement does
// (TypeError when either is missing), enters, and answers __enter__'s value.
py::object with_enter(py::handle manager, py::object& exit);
// Calls __exit__ while the body's error is the one being handled; true when
// its answer suppresses the error.
bool with_exit_on_error(py::handle manager, const py::object& exit, const py::error_already_set& e);
}  // namespace detail

template <class F>
void with(py::handle manager, F&& body) {
    py::object exit;
    py::object value = detail::with_enter(manager, exit);
    try {
        try {
            body(value);
        } catch (py::error_already_set&) {
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // A C++ error of the body becomes the Python error it stands for,
            // so that __exit__ sees it (and a lock is released) like any other.
            set_error_from_current_exception();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (detail::with_exit_on_error(manager, exit, e)) return;
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
}

// ---------------------------------------------------------------------------
// Files

// Replaces the file at `path` whole or leaves it as it was. `fill(f)` writes
// the new content to a temporary file beside `path`, created as
// tempfile.mkstemp creates one: exclusively, owner-only and under an
// unpredictable name, so that nothing planted in a shared directory is opened
// or followed; its mode is set to owner read and write (0600, whatever the
// umask) through its descriptor before anything is written, so that the file
// takes its name with its mode and no mode is ever changed by a name, which
// would follow a link renamed in at it. The name,
// ".<file name>.<pid>-<start>-<space>.<random>.tmp",
// tells the process that writes it; every write looks through a bounded part
// of its directory, going on where the process's previous write there
// stopped, and removes the temporary files there whose writer is gone
// (files.cpp says how it tells and how much a write looks at), and the exit of
// the interpreter removes those of the process's writes still in flight, so
// that no temporary file outlives its process for long, and no write costs
// more in a full directory than in an empty one. The file is opened through
// the caller's late-bound
// `open` as UTF-8 text without newline translation; once `fill` returns, it is
// flushed and fsynced, so that a power loss after the rename cannot leave an
// empty or partial file under the final name, then closed, and os.replace puts
// it in place; the directory is then fsynced, so that the rename itself
// survives a power loss (a file system that cannot sync directories, EINVAL,
// is taken as it is). On any error before the rename the temporary file is
// removed and the error passes on unchanged; an error syncing the directory
// passes on with the new file in place.
void replace_file(const Call& c, py::handle path, const std::function<void(py::handle)>& fill);

// The same replacement for binary content (DataFrame.to_parquet): `fill(f)`
// writes to a binary file object on the temporary file, opened through the
// caller's late-bound `open` in "wb" mode. A writer handed the temporary
// file's path instead would make a pathlib.Path of it, and CPython 3.12 interns
// the parts of a path for good: every uniquely named temporary file would stay
// in memory for the life of the process.
void replace_binary_file(const Call& c, py::handle path,
                         const std::function<void(py::handle)>& fill);

// Which file a path named when it was read: its device and inode.
struct FileId {
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of what stands at `path`: os.stat's, or os.lstat's (a link
// itself) unless `follow_links`. None when nothing is there; any other error
// passes on as OSError.
std::optional<FileId> file_id_at(py::handle path, bool follow_links);

// A cache file open for reading (see open_own_file): a file object on its
// descriptor, which the caller closes (`with`), and the file's identity.
struct OwnFile {
    py::object file;
    FileId id;
    bool foreign = false;     // something else stands at the path (see found_at)
    bool unreadable = false;  // a file of this user that this user may not open
    explicit operator bool() const { return static_cast<bool>(file); }
};

// Opens the cache file at `path` for reading, as UTF-8 text (or bytes when
// `binary`), through the caller's late-bound `open` on the descriptor. A file
// the module reads back (failure caches, constituent lists, day cache, raw
// history) may lie in a folder others can write, such as /tmp: it is read
// only when it is a regular file owned by this process's user. It is opened
// without following a link in its last part and without blocking (a FIFO
// would hold the call for ever), then judged by os.fstat of the descriptor.
// Nothing at the path (or a path through something that is no folder) is a
// null result; anything else (a FIFO, a link, a folder, a device, another
// user's file) is a null result too, marked `foreign`, with one warning
// naming the path and what is there (once per process for a path and what
// it found). A file this user may not open is judged by os.lstat of the
// path instead: another user's (as above), or this user's own (mode 0000),
// a null result marked `unreadable`, with one warning naming the path, "Not
// reading <path>: this user may not open it (Permission denied)"; such a
// file is no file to read, and a writer may replace it. Any other error of
// the open passes on as OSError.
// Every read of such a file goes through this descriptor, also a read by a
// reader outside the module (the core's JSON reader is handed the file's
// content), and a second open by the path would meet whatever someone put
// there after the check, such as a FIFO, on which an ordinary open blocks
// for ever.
OwnFile open_own_file(const Call& c, py::handle path, bool binary = false);

// The content of the file open as `file` (binary, as open_own_file opens
// it), read from where it stands: ValueError ("the file holds N bytes, more
// than the L a file of its kind may hold") when it holds more than `limit`
// bytes, judged by its size before anything is read, so that a huge file at
// a cache path is never read whole, and by the read, which takes one byte
// more than the limit at most, so that a file that grew meanwhile is not
// either.
py::bytes read_whole(py::handle file, std::size_t limit);

// A file open for reading as UTF-8 text over `content` (what read_whole
// read), named `path` as the file it was read from: for a reader that takes
// a file object.
py::object text_file(py::handle content, py::handle path);

// What stands at a path the module reads back, by the test of open_own_file
// (and with its warning): nothing, a regular file of this user (one this user
// may not open too, which a write replaces), or anything else, which is
// neither read nor written through or over: in a sticky folder such as /tmp
// another user's file cannot be replaced, and a write would fail the call it
// serves. It decides whether to write, never what to read: a read opens the
// file once, through open_own_file.
enum class Found { Nothing, OwnFile, Foreign };
Found found_at(const Call& c, py::handle path);

// Keyed digests. A file the module alone reads back carries the SHA-256 of
// its content and of the key it is stored under (its kind, market, code or
// index, window, day, provider: whatever its name tells), as kDigestTag and
// 64 hex digits, wherever its format keeps such a thing (Parquet metadata, a
// JSON member, a file beside it). A file damaged anywhere, or renamed in
// under another key, fails the check before anything in it is used.
inline constexpr std::string_view kDigestTag = "tavik-keyed-sha256:";
inline constexpr std::size_t kDigestSize = 64;

// Where the digest kept inside `data` lies: the 64 characters after its last
// kDigestTag, which the writer puts after everything else of its own; none
// without one (a file of an earlier version).
std::optional<std::size_t> digest_at(std::string_view data);

// The digest (64 hex digits) of `data` under `key` (its parts as UTF-8
// texts, each hashed after its length), with the 64 characters at `at`
// taken as zeros when the digest is kept inside the data it covers.
std::string keyed_digest(const std::vector<std::string>& key, std::string_view data,
                         std::optional<std::size_t> at = std::nullopt);

// Makes `folder` and each missing folder on its way with `mode` (less the
// umask); os.makedirs gives its mode to the last folder alone, and the
// others the umask's default. A folder someone else makes meanwhile is
// taken as it is; anything else in the way fails as OSError.
void make_folders(py::handle folder, py::handle mode);

// Removes the file at `path` when it is still the file `held` (a file
// object, open on the file found damaged when it was read through it):
// another process may have put a good file in its place since, and that one
// stays. The caller keeps `held` open until this returns: a closed file's
// inode is freed once another process removes it, and the file system soon
// gives its number to a new file, which an identity remembered from the read
// would then take for the damaged one. The file is first renamed to a
// private name beside it, and judged there against `held`; a file that turns
// out to be another is put back, unless yet another has taken the place
// meanwhile. Answers whether the damaged file was removed; an error of the
// removal passes on as OSError.
bool remove_if_same(const Call& c, py::handle path, py::handle held);

// ---------------------------------------------------------------------------
// Logging through the module's late-bound `log` (a logging.Logger).

template <class... A>
void log(const Call& c, PyObject* level, A&&... args) {
    c.g(TK_NAME("log")).attr(level)(std::forward<A>(args)...);
}

// ---------------------------------------------------------------------------
// Library steps

// The kind character of `values.dtype` when it is a NumPy dtype ('O' for
// objects, 'M' for zone-free timestamps, 'f', 'i', ...), 0 for a dtype of
// pandas' own (timestamps with a zone, categories, nullable numbers).
char numpy_kind(py::handle values);

// The major version of the caller's pandas module `pd` (2, 3).
int pandas_major(py::handle pd);

// The unit of the dates the module hands out: what pandas reads a date text
// in, "ns" under pandas 2, "us" under pandas 3.
const char* date_unit(py::handle pd);

// A NumPy array of zone-free timestamps in nanoseconds, in the caller's
// date_unit: microseconds under pandas 3 where every moment is whole in them
// (pandas keeps nanoseconds for a text that has them), else as it is.
py::object in_date_unit(py::handle pd, py::handle moments);

// True when `values` has a `dtype` that is pandas' default text dtype of
// pandas 3 (and of pandas 2 with the option future.infer_string): `str`,
// texts with NaN for a missing cell.
bool holds_str(py::handle values);

// The cells of a Series, Index or NumPy array of objects or of the `str`
// dtype as a NumPy array of objects: the array itself, `values.to_numpy()`
// otherwise (texts, NaN for a missing `str` cell). Empty for any other dtype.
py::object object_cells(py::handle values);

// The cells of a column read where they lie, for the native readers (dates,
// numbers) that only need the text of a cell: a 1-D NumPy array of objects
// (or a Series or Index of them) cell by cell; pandas' `str` array (or a
// Series or Index of it) backed by pyarrow as the Arrow array's own offsets
// and UTF-8 bytes, through the Arrow C data interface, chunk by chunk,
// slices and 32- or 64-bit offsets alike, without a Python object per text
// (to_numpy() makes one for each, about 50 ns and 60 bytes); backed by
// Python, through its objects. A pyarrow Array or ChunkedArray of texts
// (string, large_string) is read as the `str` array is.
class TextCells {
  public:
    // One cell: `object` is the cell of an array of objects; for a cell of
    // texts it is null and the cell is `missing` or holds `text`, its UTF-8
    // bytes.
    struct Cell {
        PyObject* object = nullptr;
        bool missing = false;
        std::string_view text;
    };

    // Nothing for values that are none of these.
    static std::optional<TextCells> of(py::handle values);

    py::ssize_t size() const { return size_; }

    // `visit(i, cell)` for each cell in order while it answers true; true when
    // every call did.
    template <class Visit>
    bool each(Visit&& visit) const;

  private:
    // One Arrow array of texts: a missing cell is a clear bit of `validity`
    // (none missing when null), cell k the bytes from offset k to k + 1.
    struct Chunk {
        const std::uint8_t* validity;
        const std::int32_t* narrow;
        const std::int64_t* wide;
        const char* bytes;
        std::int64_t offset;
        std::int64_t length;
    };

    // What owns the cells: the array of objects, or the chunks' capsules.
    py::object owner_;
    PyObject* const* objects_ = nullptr;
    py::ssize_t stride_ = 0;
    std::vector<Chunk> chunks_;
    py::ssize_t size_ = 0;

    static std::optional<TextCells> of_objects(py::handle cells);
    static std::optional<TextCells> of_arrow(py::handle chunked);
};

template <class Visit>
bool TextCells::each(Visit&& visit) const {
    if (objects_) {
        const char* at = reinterpret_cast<const char*>(objects_);
        for (py::ssize_t i = 0; i < size_; ++i, at += stride_)
            if (!visit(i, Cell{*reinterpret_cast<PyObject* const*>(at), false, {}})) return false;
        return true;
    }
    py::ssize_t i = 0;
    for (const Chunk& chunk : chunks_) {
        for (std::int64_t j = 0; j < chunk.length; ++j, ++i) {
            const std::int64_t k = chunk.offset + j;
            Cell cell;
            if (chunk.validity && !((chunk.validity[k >> 3] >> (k & 7)) & 1)) {
                cell.missing = true;
            } else {
                const std::int64_t begin = chunk.wide ? chunk.wide[k] : chunk.narrow[k];
                const std::int64_t end = chunk.wide ? chunk.wide[k + 1] : chunk.narrow[k + 1];
                cell.text = {chunk.bytes + begin, static_cast<std::size_t>(end - begin)};
            }
            if (!visit(i, cell)) return false;
        }
    }
    return true;
}

// The columns of a frame, read by label. The labels are read once, as a list.
// A column stored as one NumPy array (numbers, objects, zone-free times) is
// read as that array, the frame's own cells, without the Series pandas first
// builds around a column (about 10 µs, and 20 µs more for the first lookup on
// a frame whose columns were never looked up). A column of the `str` dtype
// (holds_str) is read as the frame's own `str` array, which the toolkit's
// readers read through TextCells (object_cells gives its texts as objects).
// Any other column (one of pandas' own dtypes, a label naming several columns
// or none, labels in levels) is read as `frame[label]`. The arrays are the
// frame's: read them, never write into them.
class FrameColumns {
  public:
    explicit FrameColumns(py::handle frame);

    // `label in frame.columns.tolist()`
    bool contains(py::handle label) const;
    bool contains(const char* label) const { return contains(py::str(label)); }

    // `frame[label].to_numpy()` for a column of a NumPy dtype, `frame[label].array`
    // for one of `str`, else `frame[label]`.
    py::object values(py::handle label) const;
    // The same for a column of numbers (floats, integers, truth values);
    // any other, objects and times too, as `frame[label]`.
    py::object numbers(py::handle label) const;
    // `frame[label]`
    py::object series(py::handle label) const { return item(frame_, label); }
    // `frame.columns.tolist()`
    const py::list& labels() const { return labels_; }

  private:
    // The stored NumPy array of the one column named `label`, else empty.
    py::object stored(py::handle label) const;

    py::object frame_;
    py::list labels_;
};

// `pd.to_datetime(values, format="mixed")`, with errors="coerce" when `coerce`:
// every value is read on its own. Without "mixed", pandas 2 infers one format
// from the first text and then fails on (or, coercing, blanks) every text of
// another form, so a column holding "2024-01-31", "2024-01-31 15:00:00",
// "2024/01/31" and datetime objects would lose rows. What pandas cannot read
// at all still raises, or becomes NaT when coercing. `pd` is the caller's
// late-bound pandas module.
// A Series or Index of zone-free ISO texts and plain dates (with missing
// cells), the forms the sources send, is first read whole by the native ISO
// reader (native/iso_dates.hpp), a fraction of the cost; only when that does
// not read every value does the element-wise parse run. Timestamps come back
// without a pass of pandas' cache; a NumPy array of zone-free ones in
// nanoseconds or microseconds (either version's dates) as its DatetimeIndex,
// without pandas' parse at all. Either way the values, NaT, errors and
// warnings are those of the element-wise parse, in the module's date_unit
// (pandas 3 reads dates alone in seconds; the module hands them out in
// microseconds like every other date). A NumPy array or a `str` array (a
// column read by FrameColumns) gives a DatetimeIndex, as pandas gives it for
// an array; the texts of a `str` column are read where they lie (TextCells).
py::object to_datetime_mixed(py::handle pd, py::handle values, bool coerce = false);

// Zone-free dates that pandas read in seconds or milliseconds (pandas 3
// reads a day alone so), a Series, Index or array, in the module's
// microseconds; under pandas 2, and for any other values, as they are.
py::object coarse_in_date_unit(py::handle pd, py::handle read);

// The moments of a NumPy array or a `str` array (a column read by
// FrameColumns) of zone-free ISO texts and plain dates with missing cells, or
// of datetime64[ns] (or [us] within the nanoseconds' range), as a
// datetime64[ns] array: what to_datetime_mixed reads them as, without the
// index pandas puts them in. Empty for any other array: pandas reads those.
py::object naive_moments(py::handle values);

// Midnight of each of the zone-free moments in nanoseconds `moments` (what
// naive_moments gives), NaT kept, in the caller's date_unit: what floor("D")
// and normalize() give, without the frequency normalize() infers from all of
// them (about 0.1 ms for 250 days). Empty where a midnight lies before
// pandas' range (floor raises there).
py::object at_midnight(py::handle pd, py::handle moments);

// naive_moments(values) read into C++: nanoseconds since 1970-01-01 for each
// cell, "not a time" as INT64_MIN. Nothing where naive_moments reads none.
std::optional<std::vector<std::int64_t>> moment_nanos(py::handle values);

// The days naive_moments(values) holds, as the midnight of each in
// nanoseconds, ascending and once each, "not a time" left out: the days of
// `set(pd.to_datetime(values, format="mixed").dropna().dt.date)`. Nothing
// where naive_moments reads none, or a moment lies on pandas' first day
// before its first midnight.
std::optional<std::vector<std::int64_t>> moment_days(py::handle values);

// The labels of a DatetimeIndex as the wall clock of the zone they carry
// shows them (`index.tz_localize(None)` of a zone-aware one), in nanoseconds
// since 1970-01-01, NaT as INT64_MIN: the moments each label's strftime
// writes. Nothing for an index of another kind. `pd` is the caller's
// late-bound pandas module.
std::optional<std::vector<std::int64_t>> wall_nanos(py::handle pd, py::handle index);

// `pd.to_datetime(value)` of one value, such as the first or last day of a
// window. A zone-free ISO text is read by pandas' Timestamp directly, without
// the guess at its format that costs to_datetime about 0.2 ms; the moment,
// its unit and the errors are to_datetime's.
py::object to_timestamp(py::handle pd, py::handle value);

// True for a value to_timestamp reads natively (a zone-free ISO text of a
// moment within pandas' range): its answer is a moment, never NaT.
bool is_naive_iso(py::handle value);

// `pd.DataFrame(columns, index=index)`. NumPy arrays of the index's length go
// in as the blocks the frame would consolidate them into when they are of one
// dtype, or when every label is text and every array holds numbers or text.
py::object frame_of_columns(py::handle pd, const py::dict& columns, py::handle index);
// `pd.DataFrame(columns)`: the same on the index of row numbers pandas gives it.
py::object frame_of_columns(py::handle pd, const py::dict& columns);

// `frame.rename_axis(index=name)`: a copy whose index is named `name`. A
// plain DataFrame whose columns (text labels, each once) hold numbers of one
// NumPy dtype comes back as one block of copies of them, as pandas 2's deep
// copy gives it; under Copy-on-Write rename_axis shares the frame's blocks,
// and a frame of one block per column (each column stored anew, as
// `df[c] = ...` leaves it) is merged by the next copy() at three times its
// memory.
py::object renamed_copy(py::handle pd, py::handle frame, const char* name);

// `pd.DataFrame(records)` of a list of dicts. When every dict has the same text
// keys in the same order and each column holds only exact str or only exact
// float cells, the columns go in as arrays through frame_of_columns: the same
// frame, without pandas' pass that reads the dicts into an array of objects
// and infers each column's dtype from it (about 0.2 ms for ten columns).
py::object frame_of_records(py::handle pd, const py::list& records);

// `frame.iloc[begin:end].reset_index(drop=True)` for 0 <= begin <= end <=
// len(frame): those rows in a frame of their own, numbered from 0. A plain
// DataFrame of NumPy blocks, without attrs, gets copies of its blocks' rows
// directly, without the indexer, the view and the checks of pandas' two
// steps (a quarter to a third less on a frame just built).
py::object rows_renumbered(py::handle pd, py::handle frame, Py_ssize_t begin, Py_ssize_t end);

// `pd.DataFrame({**columns, name: days}).set_index(name)`: the columns
// (Series, or arrays of the same length), row for row, on the index `days`
// named `name`. Timestamps go straight into a DatetimeIndex, without the
// column set_index would move, and the columns through frame_of_columns.
py::object frame_on_dates(py::handle pd, const py::dict& columns, py::handle days,
                          const char* name);

// The rows of `frame` whose date in `days` (row for row) is not missing, and
// the positions those rows had in `frame`: the frame itself and 0 to n-1
// when no date is missing.
std::pair<py::object, py::object> rows_with_dates(py::handle frame, py::handle days);

// `frame[column]`, or `source` itself when the frame was built from it row for
// row (`same_rows`) and it holds NumPy numbers, which the frame keeps as they
// are: the same cells, without the Series pandas makes of a frame's column.
py::object column_or_source(py::handle frame, const char* column, py::handle source,
                            bool same_rows);

// `frame.iloc[rows, frame.columns.get_loc(column)] = values`: the cells of
// one column at the given row positions, set as pandas sets them.
void set_rows(py::handle frame, const char* column, py::handle rows, py::handle values);

// The window of whole days from `start` to `end` (texts read as to_timestamp
// reads them): midnight of the first day and 23:59:59 of the last. Two
// zone-free ISO texts are reckoned in nanoseconds, without pandas' arithmetic.
std::pair<py::object, py::object> day_window(py::handle pd, py::handle start, py::handle end);

// `frame.loc[first:last]`: the rows whose index lies between the two moments.
// On an ascending zone-free date index the bounds are found by binary search,
// without the hash table of the index that `.loc` builds first (about 1 ms for
// 50,000 rows); the rows are the same, and when they are all of them, the
// frame itself comes back: call it on a frame of your own.
py::object rows_between(py::handle frame, py::handle first, py::handle last);

// True when `index` holds zone-free timestamps (nanoseconds, or microseconds within their range)
// that all lie from `first` through `last` (Timestamps without a zone), none missing: when
// `((index >= first) & (index <= last)).all()` is true, found without the two
// masks. False otherwise, and whenever only pandas can tell.
bool all_within(py::handle pd, py::handle index, py::handle first, py::handle last);

// `values.astype(float)` of a Series as a float64 NumPy array: a column of
// NumPy numbers (or such a NumPy array itself) is read as it is (a view when
// it already holds floats), anything else goes through pandas' own conversion.
py::object as_floats(py::handle values);

// `pd.to_numeric(values, errors="coerce")` of a Series as a float64 numpy
// array, NaN where no number could be read. A column that already holds
// numbers (or a NumPy array of numbers) is read as it is, without pandas'
// pass over its cells.
py::object float_values(py::handle pd, py::handle values);

// `pd.to_numeric(values, errors="coerce").fillna(0.0) * factor` of a Series:
// what could not be read counts as 0. A Series (or NumPy array) of NumPy
// integers, truth values or float64 is read natively into the float64 array
// of the same numbers; any other goes through those pandas steps (and answers
// their Series).
py::object scaled_numbers(py::handle pd, py::handle values, double factor);

// `frame.assign(**{c: frame[c].replace("", nan).astype(float) for c in
// columns}).dropna(subset=columns)`, the replacement made under pandas'
// option "future.no_silent_downcasting": the cells of those columns read as
// floats, the empty text counted as missing, and the rows holding a missing
// value dropped. `nan` is the value the replacement puts in. A DataFrame whose
// columns are exactly `columns` is read through one array of its cells: floats,
// None, the empty text and plain decimal text (read exactly as float() reads
// it) natively, any column holding another cell by pandas' own conversion, so
// that values, errors and their order are pandas'; the float frame is built
// once, on the rows kept. Any other frame takes the pandas steps as written.
py::object floats_without_missing(py::handle pd, py::handle frame, py::handle nan,
                                  std::span<const char* const> columns);

// Rows of a reply (lists such as [day, open, close, ...]) as columns.
//
// The rows of the pages of a reply asked one after another, each first cell
// (the day) once: a row whose first cell an earlier row had, on its page or
// an earlier one, is left out. The first cells are kept in a set only from
// the second page on: a first page whose first cells are texts in ascending
// order holds each once (a set of 50,000 days costs 2.6 MB).
class RowsOnce {
  public:
    // The rows of `page` (an iterable of rows) whose first cell no earlier
    // row had, in order; they are gathered.
    py::list add(py::handle page);
    // Every row gathered, in order; the set of first cells is let go.
    py::list rows();

  private:
    py::list rows_;
    std::optional<py::set> seen_;
};

// The rows whose first cell lies between `first` and `last` (both included,
// compared as Python compares them): their first cells as a list, and cells
// 1 to `count` each read with float() into a float64 array, row after row.
struct RowColumns {
    py::list keys;
    std::vector<py::object> numbers;
};
RowColumns columns_between(py::handle rows, py::handle first, py::handle last, int count);

// The items as a NumPy array of objects when there are some and every one is
// an exact str, else the list itself: a frame takes either as the same column of texts, but
// reads a list item by item first (about 70 ns a text).
py::object text_column(const py::list& items);

// True when each item of the list compares less than the next, as `<` does.
bool strictly_ascending(const py::list& items);

// `urllib.parse.quote(text, safe=safe)`: text written into a URL path or query
// value, so that a "&", "#", "?" or "/" in a code cannot change the request.
py::object url_quote(py::handle text, const char* safe);

// ---------------------------------------------------------------------------
// Item assignment

// `target[key] = value`, holding the references the statement holds in Python.
// pandas tells an assignment to a temporary (chained assignment, answered
// with a FutureWarning) from one to a variable by counting the table's
// references, and while the statement runs the interpreter holds one more
// than a C++ caller does. Every item assignment on a pandas object (a frame,
// a Series, a .loc or .iloc indexer) goes through here.
void set_item(py::handle target, py::handle key, py::handle value);
void set_item(py::handle target, const char* key, py::handle value);
void set_item(py::handle target, const std::string& key, py::handle value);

// ---------------------------------------------------------------------------
// Time zones

// The moment `when` as a wall-clock datetime of the IANA time zone `zone`
// (such as "Asia/Shanghai"), an aware datetime whatever the host's own zone:
// an aware datetime is converted; a naive one is taken as the host's local
// time, as `datetime.fromtimestamp` and the SDKs built like it write an
// epoch; anything else is read as POSIX seconds through
// `datetime.fromtimestamp(when, zone)`, with its TypeError for text or None.
py::object in_zone(py::handle when, const char* zone);

// Now, as the module's clock reads it (its late-bound `datetime`), on the
// wall clock of `zone`: `datetime.now(ZoneInfo(zone))`. A market's "today" is
// the date of this in the market's own zone, whatever the host's zone.
py::object now_in(const Call& c, const char* zone);

}  // namespace tavik::rt

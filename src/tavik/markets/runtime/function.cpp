// The toolkit's function type: a C++ body behind the calling convention,
// attributes and error texts of a Python function.
#include <structmember.h>

#include <algorithm>
#include <cstring>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

// Returns a new reference to the interned string and throws if interning fails. Signature names
// are stored interned so that bind can match a keyword by identity before it falls back to
// comparing strings.
PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

namespace {

// Upper bound on a function's slots. The slot arrays in function_vectorcall live on the stack with
// this size, make throws length_error for a larger signature, and the fast path's 32-bit ownership
// mask has one bit per slot, so bit 31 is the highest one it uses.
constexpr Py_ssize_t kMaxParams = 32;

}  // namespace

// The parameter list of one function, in the order of CPython's code objects:
// positional-or-keyword, keyword-only, then *args and **kwargs slots.
struct Signature {
    std::vector<PyObject*> names;  // interned, leaked with the signature's owner
    // One check per slot, applied by check_value to the named parameters only; *args and **kwargs
    // are declared with Check::Any.
    std::vector<Check> checks;
    // Per slot. It is consulted only at the final exact-type test in check_value, so it has an
    // effect just for the Str, Dict, Tuple and List checks.
    std::vector<bool> none_ok;
    Py_ssize_t argcount = 0;       // positional-or-keyword
    Py_ssize_t kwonlycount = 0;    // keyword-only
    Py_ssize_t varargs_slot = -1;  // index of *args, or -1
    Py_ssize_t varkw_slot = -1;    // index of **kwargs, or -1
    // Named parameters plus one slot each for *args and **kwargs. For (a, b, *rest, c, **kw):
    // argcount 2, kwonlycount 1, varargs_slot 3, varkw_slot 4, nslots 5.
    Py_ssize_t nslots = 0;
    // True when any slot has a check other than Any; without one, both call paths skip check_value
    // entirely.
    bool any_check = false;
    // Only positional-or-keyword parameters.
    bool simple = false;
    std::vector<std::string> annotations;  // per slot, empty: none
    // Per slot, in slot order; fn_get_signature maps each kind to an inspect.Parameter kind.
    std::vector<Kind> kinds;

    // The signature owns one reference to each interned name; deleting it in function_dealloc
    // releases them.
    ~Signature() {
        for (PyObject* n : names) Py_XDECREF(n);
    }
};

namespace {

// CPython object layout for the function type. The vectorcall pointer sits at the offset given to
// tp_vectorcall_offset, and name and qualname are never null once make has succeeded.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* annotations;
    PyObject* defaults;    // tuple or NULL
    PyObject* kwdefaults;  // dict or NULL
    PyObject* globals;
    PyObject* owner;  // the defining class of a method, or NULL
    PyObject* weakreflist;
    // Owned by the object and deleted in function_dealloc.
    Signature* sig;
    // The C++ body that run_body calls with the bound slots.
    Body body;
    bool binds_self;  // a plain method of a class: its first parameter takes the instance
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames);

// --- CPython's binding errors, word for word -------------------------------

void format_missing(PyObject* qualname, const char* kind, std::vector<PyObject*>& names) {
    // names hold new references to the repr of each missing name
    Py_ssize_t len = static_cast<Py_ssize_t>(names.size());
    // Takes ownership of the references in names and releases all of them at the end, on success
    // and on failure. When any formatting step fails, name_str stays null and the function returns
    // with that step's error set, raising no TypeError.
    PyObject* name_str = nullptr;
    if (len == 1) {
        name_str = Py_NewRef(names[0]);
    } else if (len == 2) {
        name_str = PyUnicode_FromFormat("%U and %U", names[0], names[1]);
    } else {
        // "a, b, c, and d": every name but the last two joined by ", ", then
        // ", x, and y".
        PyObject* last = PyUnicode_FromFormat("%U, and %U", names[len - 2], names[len - 1]);
        PyObject* list = PyList_New(0);
        if (last && list) {
            for (Py_ssize_t i = 0; i < len - 2; ++i) PyList_Append(list, names[i]);
            PyList_Append(list, last);
            PyObject* comma = PyUnicode_FromString(", ");
            if (comma) {
                name_str = PyUnicode_Join(comma, list);
                Py_DECREF(comma);
            }
        }
        Py_XDECREF(last);
        Py_XDECREF(list);
    }
    for (PyObject* n : names) Py_DECREF(n);
    if (!name_str) return;
    // Example: "f() missing 2 required positional arguments: 'a' and 'b'".
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname, len,
                 kind, len == 1 ? "" : "s", name_str);
    Py_DECREF(name_str);
}

// A defcount of -1 selects the keyword-only range and otherwise the required positional range.
// With argcount 3 and one default, it scans slots 0 and 1 and names each empty one by its repr, so
// the name appears in quotes.
void missing_arguments(FunctionObject* f, Py_ssize_t defcount, PyObject** slots) {
    const Signature& s = *f->sig;
    bool positional = defcount != -1;
    Py_ssize_t start = positional ? 0 : s.argcount;
    Py_ssize_t end = positional ? s.argcount - defcount : s.argcount + s.kwonlycount;
    std::vector<PyObject*> names;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (!slots[i]) {
            PyObject* r = PyObject_Repr(s.names[i]);
            // On a failed repr, release the reprs already collected and leave that error set.
            if (!r) {
                for (PyObject* n : names) Py_DECREF(n);
                return;
            }
            names.push_back(r);
        }
    }
    format_missing(f->qualname, positional ? "positional" : "keyword-only", names);
}

// Counts the keyword-only arguments already bound, so the message can mention them in the same way
// CPython does.
void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject** slots) {
    const Signature& s = *f->sig;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonlycount; ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    PyObject* sig;
    // With defaults the range is always plural. Example: def f(a, b=1) called with 3 arguments
    // gives "f() takes from 1 to 2 positional arguments but 3 were given".
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", s.argcount - defcount, s.argcount);
    } else {
        // With no defaults, the count alone decides the plural: 0 and 2 say "arguments", 1 says
        // "argument".
        plural = s.argcount != 1;
        sig = PyUnicode_FromFormat("%zd", s.argcount);
    }
    if (!sig) return;
    PyObject* kwonly_sig;
    // Example: def f(a, *, k) called as f(1, 2, k=3) gives "f() takes 1 positional argument but 2
    // positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given) {
        kwonly_sig =
            PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                 given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "");
    } else {
        kwonly_sig = PyUnicode_FromString("");
    }
    if (kwonly_sig) {
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                     f->qualname, sig, plural ? "s" : "", given, kwonly_sig,
                     given == 1 && !kwonly_given ? "was" : "were");
        Py_DECREF(kwonly_sig);
    }
    Py_DECREF(sig);
}

// The parameter name and the type name are each capped at 200 characters. A short expected name is
// capped at 5, which still fits "float".
void wrong_type(PyObject* name, const char* expected, PyObject* value, bool short_expected) {
    if (short_expected)
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200U' has incorrect type (expected %.5s, got %.200s)", name,
                     expected, Py_TYPE(value)->tp_name);
    else
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200U' has incorrect type (expected %.200s, got %.200s)", name,
                     expected, Py_TYPE(value)->tp_name);
}

// Accepts any type with an int, index or float slot, so floats, bools and objects with __index__
// pass, while str does not.
bool is_number(PyObject* v) {
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    return nb && (nb->nb_int || nb->nb_index || nb->nb_float);
}

// Applies the declared check to the value of parameter i. A converted value
// is stored as a new reference in *converted (left null when the value stands).
bool check_value(const Signature& s, Py_ssize_t i, PyObject* v, PyObject** converted) {
    // Any returns at once. The four container checks only pick a type and a name, then fall
    // through to the exact-type test after the switch.
    Check c = s.checks[i];
    PyTypeObject* exact = nullptr;
    const char* expected = nullptr;
    switch (c) {
        case Check::Any:
            return true;
        case Check::Str:
            exact = &PyUnicode_Type;
            expected = "str";
            break;
        case Check::Dict:
            exact = &PyDict_Type;
            expected = "dict";
            break;
        case Check::Tuple:
            exact = &PyTuple_Type;
            expected = "tuple";
            break;
        case Check::List:
            exact = &PyList_Type;
            expected = "list";
            break;
        case Check::Int: {
            // Only an exact int passes untouched. Subclasses such as bool fall through to
            // PyNumber_Long, so True becomes 1.
            if (PyLong_CheckExact(v)) return true;
            if (!is_number(v)) {
                wrong_type(s.names[i], "int", v, true);
                return false;
            }
            // int() of a number: a float is truncated toward zero, True gives 1.
            *converted = PyNumber_Long(v);
            return *converted != nullptr;
        }
        case Check::Float: {
            // Example: the int 3 is converted to 3.0; a str is rejected before any conversion is
            // tried.
            if (PyFloat_CheckExact(v)) return true;
            if (!is_number(v)) {
                wrong_type(s.names[i], "float", v, true);
                return false;
            }
            *converted = PyNumber_Float(v);
            return *converted != nullptr;
        }
        case Check::Bool: {
            // Anything else goes through truth testing: 0 and "" become False, [1] becomes True. A
            // failing __bool__ returns false with its error set.
            if (PyBool_Check(v)) return true;
            int t = PyObject_IsTrue(v);
            if (t < 0) return false;
            *converted = Py_NewRef(t ? Py_True : Py_False);
            return true;
        }
    }
    // The type must match exactly, so a subclass of str, dict, tuple or list is rejected. None
    // passes only where none_ok was declared.
    if (Py_IS_TYPE(v, exact) || (v == Py_None && s.none_ok[i])) return true;
    wrong_type(s.names[i], expected, v, false);
    return false;
}

// Binds the arguments of one call into `slots` (new references), following
// CPython's own order of checks, so that the same call fails with the same
// text as it would for a `def`.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** slots) {
    // Every slot bind fills holds a new reference, including on early failure. The caller releases
    // all of them, so a return at any step leaks nothing and needs no cleanup here.
    const Signature& s = *f->sig;
    const Py_ssize_t total = s.argcount + s.kwonlycount;
    PyObject* kwdict = nullptr;
    // The **kwargs dict is stored in its slot at once so that it is released with the other slots
    // if a later step fails.
    if (s.varkw_slot >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        slots[s.varkw_slot] = kwdict;
    }
    // Only the first argcount positionals land in named slots. Any surplus goes into *args, or is
    // left for the count check below.
    Py_ssize_t n = nargs > s.argcount ? s.argcount : nargs;
    for (Py_ssize_t j = 0; j < n; ++j) slots[j] = Py_NewRef(args[j]);
    if (s.varargs_slot >= 0) {
        // The tuple receives nargs - n items, which is zero when no surplus was passed.
        PyObject* u = PyTuple_New(nargs - n);
        if (!u) return false;
        for (Py_ssize_t j = n; j < nargs; ++j) PyTuple_SET_ITEM(u, j - n, Py_NewRef(args[j]));
        slots[s.varargs_slot] = u;
    }
    // Under the vectorcall convention, keyword values follow the positional values in args, in the
    // order of kwnames.
    if (kwnames) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; ++i) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            // Only named parameters are candidates: the names of *args and **kwargs never match,
            // so such a keyword goes to the **kwargs dict or raises the unexpected-keyword error.
            Py_ssize_t j = 0;
            for (; j < total; ++j)
                if (s.names[j] == keyword) break;
            if (j == total) {
                // Fallback for keywords that are equal but not the same object as the interned
                // names. A failing comparison aborts the bind.
                for (j = 0; j < total; ++j) {
                    int cmp = PyObject_RichCompareBool(keyword, s.names[j], Py_EQ);
                    if (cmp < 0) return false;
                    if (cmp) break;
                }
            }
            if (j == total) {
                if (!kwdict) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                                 f->qualname, keyword);
                    return false;
                }
                if (PyDict_SetItem(kwdict, keyword, value) < 0) return false;
                continue;
            }
            // A filled slot means the value came from a position or from an earlier keyword; both
            // report "got multiple values".
            if (slots[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, keyword);
                return false;
            }
            slots[j] = Py_NewRef(value);
        }
    }
    // The surplus is checked only after every keyword has been bound, so a duplicate or unexpected
    // keyword is reported first, as CPython does.
    if (nargs > s.argcount && s.varargs_slot < 0) {
        too_many_positional(f, nargs, slots);
        return false;
    }
    if (nargs < s.argcount) {
        // Defaults belong to the last defcount positional parameters, and m is the index of the
        // first of them.
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        Py_ssize_t m = s.argcount - defcount;
        Py_ssize_t missing = 0;
        // Only the required parameters past the given positionals can be empty; any that keywords
        // did not fill are reported together.
        for (Py_ssize_t i = nargs; i < m; ++i)
            if (!slots[i]) ++missing;
        if (missing) {
            missing_arguments(f, defcount, slots);
            return false;
        }
        // Example: argcount 3 with defaults (10, 20) gives m = 1. A call with one positional has n
        // = 1, so i starts at 0 and fills slots 1 and 2 with 10 and 20, unless keywords already
        // filled them.
        Py_ssize_t i = n > m ? n - m : 0;
        for (; i < defcount; ++i)
            if (!slots[m + i]) slots[m + i] = Py_NewRef(PyTuple_GET_ITEM(f->defaults, i));
    }
    if (s.kwonlycount > 0) {
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = s.argcount; i < total; ++i) {
            if (slots[i]) continue;
            if (f->kwdefaults) {
                // Keyword-only defaults are looked up by the interned name. The value is borrowed
                // from kwdefaults, so a new reference is taken for the slot.
                PyObject* def = PyDict_GetItemWithError(f->kwdefaults, s.names[i]);
                if (def) {
                    slots[i] = Py_NewRef(def);
                    continue;
                }
                if (PyErr_Occurred()) return false;
            }
            ++missing;
        }
        if (missing) {
            missing_arguments(f, -1, slots);
            return false;
        }
    }
    // Conversions replace the slot's reference. *args and **kwargs come after total and are never
    // checked.
    if (s.any_check) {
        for (Py_ssize_t i = 0; i < total; ++i) {
            PyObject* converted = nullptr;
            if (!check_value(s, i, slots[i], &converted)) return false;
            if (converted) Py_SETREF(slots[i], converted);
        }
    }
    return true;
}

// The body sees borrowed slots. Whatever it returns becomes the call's result, with an empty
// object standing for None.
PyObject* run_body(FunctionObject* f, PyObject* const* slots, Py_ssize_t nslots) {
    Call call{slots, nslots, f->globals, reinterpret_cast<PyObject*>(f)};
    try {
        py::object r = f->body(call);
        if (!r) Py_RETURN_NONE;
        return r.release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // Any other C++ exception is turned into the pending Python error, and the null return
        // reports it.
        set_error_from_current_exception();
    }
    return nullptr;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Signature& s = *f->sig;
    // Calls that match a simple signature exactly skip bind. Any other call, including a simple
    // function given too few arguments, goes through bind for its defaults and its error messages.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // The common call: exactly the positional parameters, by position. The
    // caller's references stay valid for the whole call, so the body reads them
    // directly; only converted values are owned here.
    if (s.simple && nargs == s.argcount && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) {
        // With no checks, the caller's argument array is handed to the body as the slots,
        // unchanged.
        if (!s.any_check) return run_body(f, args, nargs);
        PyObject* local[kMaxParams];
        // Bit i is set when local[i] holds a new reference from a conversion. A simple signature
        // has nslots == argcount, which is at most kMaxParams, so the mask fits.
        uint32_t owned = 0;
        PyObject* result = nullptr;
        Py_ssize_t i = 0;
        // The loop stops at the first failed check, leaving i as the number of entries that may
        // need releasing.
        for (; i < nargs; ++i) {
            PyObject* converted = nullptr;
            if (!check_value(s, i, args[i], &converted)) break;
            local[i] = converted ? converted : args[i];
            if (converted) owned |= 1u << i;
        }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // every slot below nargs is set
        if (i == nargs) result = run_body(f, local, nargs);
#pragma GCC diagnostic pop
        for (Py_ssize_t j = 0; j < i; ++j)
            if (owned & (1u << j)) Py_DECREF(local[j]);
        return result;
    }
    const Py_ssize_t nslots = s.nslots;
    PyObject* slots[kMaxParams];
    // Null slots mark parameters not yet bound; bind depends on this to detect missing and
    // duplicate arguments.
    std::fill_n(slots, nslots, nullptr);
    PyObject* result = nullptr;
    if (bind(f, args, nargs, kwnames, slots)) result = run_body(f, slots, nslots);
    // Every slot is released, including after a failed bind, because bind leaves its partial
    // references there.
    for (Py_ssize_t i = 0; i < nslots; ++i) Py_XDECREF(slots[i]);
    return result;
}

// --- the type ----------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // name and qualname are neither visited here nor cleared in function_clear; function_dealloc
    // releases them on its own.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->owner);
    Py_VISIT(f->module);
    return 0;
}

// Releases every reference that can take part in a cycle. The signature and the two name strings
// stay until deallocation.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->owner);
    Py_CLEAR(f->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Untracking comes first so the collector cannot traverse the object while its fields are
    // being released.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    // Deleting the signature also releases its interned names.
    delete f->sig;
    f->sig = nullptr;
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Looking the function up on a class, or with no instance, returns the function itself. On an
// instance it returns a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == Py_None || obj == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Used only for name and qualname, which make guarantees are non-null.
PyObject* get_str_attr(PyObject* v) { return Py_NewRef(v); }

int set_str_attr(PyObject** field, PyObject* value, const char* what) {
    // A null value means deletion, which is refused with the same message as for a bad type.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject* fn_get_name(PyObject* self, void*) {
    return get_str_attr(reinterpret_cast<FunctionObject*>(self)->name);
}
int fn_set_name(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
PyObject* fn_get_qualname(PyObject* self, void*) {
    return get_str_attr(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int fn_set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_attr(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}

PyObject* fn_get_doc(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // A missing docstring reads as None, and deleting __doc__ stores None.
    return Py_NewRef(f->doc ? f->doc : Py_None);
}
int fn_set_doc(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(f->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}

PyObject* fn_get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The dict is created lazily on first read, so __annotations__ never returns None.
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int fn_set_annotations(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Assigning None or deleting the attribute both drop the annotations.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(v));
    return 0;
}

PyObject* fn_get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
int fn_set_defaults(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (v == Py_None) v = nullptr;
    if (v && !PyTuple_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    // bind and fn_get_signature align the defaults with the last positional parameters. More
    // defaults than argcount would make that start index negative. Example: argcount 2 with three
    // defaults.
    if (v && PyTuple_GET_SIZE(v) > f->sig->argcount) {
        PyErr_SetString(PyExc_ValueError,
                        "__defaults__ has more values than the function has positional parameters");
        return -1;
    }
    Py_XSETREF(f->defaults, Py_XNewRef(v));
    return 0;
}

PyObject* fn_get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int fn_set_kwdefaults(PyObject* self, PyObject* v, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // None or deletion clears the keyword-only defaults, so each keyword-only parameter becomes
    // required again.
    if (v == Py_None) v = nullptr;
    if (v && !PyDict_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->kwdefaults, Py_XNewRef(v));
    return 0;
}

// inspect.signature() reads this: a Signature built from the declaration and
// the current defaults.
PyObject* fn_get_signature(PyObject* self, void*) {
    // A new inspect.Signature is built on every access, so changes to __defaults__, __kwdefaults__
    // and __annotations__ show up at once.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        const Signature& s = *f->sig;
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        // Declaration order: positional, *args, keyword-only, **kwargs.
        std::vector<Py_ssize_t> order;
        // Slot order puts *args after the keyword-only slots. This reorders them to declaration
        // order, because inspect.Signature rejects a keyword-only parameter placed before *args.
        for (Py_ssize_t i = 0; i < s.argcount; ++i) order.push_back(i);
        if (s.varargs_slot >= 0) order.push_back(s.varargs_slot);
        for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonlycount; ++i) order.push_back(i);
        if (s.varkw_slot >= 0) order.push_back(s.varkw_slot);
        for (Py_ssize_t i : order) {
            py::object kind;
            py::object def = empty;
            switch (s.kinds[i]) {
                case Kind::Positional:
                    kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
                    // Example: argcount 3 with one default gives index 2 the value defaults[0],
                    // and indexes 0 and 1 stay empty.
                    if (i >= s.argcount - defcount)
                        def = py::reinterpret_borrow<py::object>(
                            PyTuple_GET_ITEM(f->defaults, i - (s.argcount - defcount)));
                    break;
                case Kind::KeywordOnly:
                    kind = Parameter.attr("KEYWORD_ONLY");
                    if (f->kwdefaults) {
                        PyObject* d = PyDict_GetItemWithError(f->kwdefaults, s.names[i]);
                        if (d)
                            def = py::reinterpret_borrow<py::object>(d);
                        else if (PyErr_Occurred())
                            throw py::error_already_set();
                    }
                    break;
                case Kind::VarArgs:
                    kind = Parameter.attr("VAR_POSITIONAL");
                    break;
                case Kind::VarKeywords:
                    kind = Parameter.attr("VAR_KEYWORD");
                    break;
            }
            py::object ann = empty;
            if (f->annotations) {
                // Annotations are looked up by parameter name, so a parameter with no entry keeps
                // inspect's empty marker.
                PyObject* a = PyDict_GetItemWithError(f->annotations, s.names[i]);
                if (a)
                    ann = py::reinterpret_borrow<py::object>(a);
                else if (PyErr_Occurred())
                    throw py::error_already_set();
            }
            params.append(Parameter(py::handle(s.names[i]), kind, py::arg("default") = def,
                                    py::arg("annotation") = ann));
        }
        py::object ret = inspect.attr("Signature").attr("empty");
        if (f->annotations) {
            // The return annotation is stored under the key "return". A failed lookup here just
            // leaves the empty marker.
            PyObject* a = PyDict_GetItemString(f->annotations, "return");
            if (a) ret = py::reinterpret_borrow<py::object>(a);
        }
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret)
            .release()
            .ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Read-only: returns the globals mapping passed to make.
PyObject* fn_get_globals(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->globals);
}

// Functions pickle and copy by reference, as built-in functions do: pickle
// finds `__module__` and follows the qualified name back to this very object,
// so a process pool can ship the function by name.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

// Only __reduce__ is added; it returns the qualified name as a string.
PyMethodDef function_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- `__call__` ----------------------------------------------------------------
//
// unittest.mock checks the calls of an autospecced object against the signature
// of its `__call__` unless the object is a Python function or method. The
// slot wrapper that `__call__` would be takes any arguments, so `f.__call__`
// is the function itself: autospec then enforces the function's own signature.
// Mock models a method of a class as seen from an instance, without its first
// parameter; a plain method therefore answers a view that calls it unchanged
// but reports its signature without `self`.

struct CallViewObject {
    PyObject ob_base;
    // Stored at the offset given to tp_vectorcall_offset for the view type.
    vectorcallfunc vectorcall;
    // A strong reference to the function, cleared by view_clear.
    PyObject* function;
};

// Arguments pass through unchanged, so the caller still supplies the instance as the first
// argument.
PyObject* view_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<CallViewObject*>(self)->function, args, nargsf,
                               kwnames);
}

int view_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<CallViewObject*>(self)->function);
    return 0;
}

int view_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CallViewObject*>(self)->function);
    return 0;
}

void view_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    view_clear(self);
    PyObject_GC_Del(self);
}

PyObject* view_repr(PyObject* self) {
    return PyUnicode_FromFormat("<method-wrapper '__call__' of %R>",
                                reinterpret_cast<CallViewObject*>(self)->function);
}

// Everything but the signature is the method's own (name, docstring, module).
PyObject* view_getattro(PyObject* self, PyObject* name) {
    // Only an AttributeError falls back to the function's attribute; any other lookup error is
    // returned as it stands.
    PyObject* v = PyObject_GenericGetAttr(self, name);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<CallViewObject*>(self)->function, name);
}

// The function's own signature is taken and its first parameter is dropped when its kind is
// positional-only (0) or positional-or-keyword (1). Example: (self, x, *, y) becomes (x, *, y),
// while a leading *args is kept.
PyObject* view_get_signature(PyObject* self, void*) {
    try {
        py::object sig = py::module_::import("inspect").attr("signature")(
            py::handle(reinterpret_cast<CallViewObject*>(self)->function));
        py::list params(sig.attr("parameters").attr("values")());
        if (py::len(params) && params[0].attr("kind").cast<int>() <= 1) params.attr("pop")(0);
        return sig.attr("replace")(py::arg("parameters") = params).release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyGetSetDef view_getset[] = {
    {"__signature__", view_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A garbage-collected type called through vectorcall: what both types share.
PyTypeObject vectorcall_type(const char* name, Py_ssize_t size, Py_ssize_t vectorcall_offset,
                             destructor dealloc, reprfunc repr, traverseproc traverse,
                             inquiry clear) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    // Both types reach the vectorcall slot through tp_call = PyVectorcall_Call, so calls through
    // tp_call share one path.
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_dealloc = dealloc;
    t.tp_vectorcall_offset = vectorcall_offset;
    t.tp_repr = repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    return t;
}

// The view type adds attribute fallback to the function and its own __signature__ to the shared
// base.
PyTypeObject CallViewType = [] {
    PyTypeObject t = vectorcall_type("tavik_method_call", sizeof(CallViewObject),
                                     offsetof(CallViewObject, vectorcall), view_dealloc, view_repr,
                                     view_traverse, view_clear);
    t.tp_getattro = view_getattro;
    t.tp_getset = view_getset;
    return t;
}();

// Only a function marked by set_owner as binding self gets a view, and each access creates a new
// one. Every other function answers with itself, so f.__call__ is f.
PyObject* fn_get_call(PyObject* self, void*) {
    if (!reinterpret_cast<FunctionObject*>(self)->binds_self) return Py_NewRef(self);
    auto* v = PyObject_GC_New(CallViewObject, &CallViewType);
    if (!v) return nullptr;
    v->vectorcall = view_vectorcall;
    v->function = Py_NewRef(self);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(v));
    return reinterpret_cast<PyObject*>(v);
}

// Kept out of function_getset; ready_function_type installs it after the type is readied.
PyGetSetDef call_getset = {"__call__", fn_get_call, nullptr, nullptr, nullptr};

PyGetSetDef function_getset[] = {
    {"__name__", fn_get_name, fn_set_name, nullptr, nullptr},
    {"__qualname__", fn_get_qualname, fn_set_qualname, nullptr, nullptr},
    {"__doc__", fn_get_doc, fn_set_doc, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, fn_set_annotations, nullptr, nullptr},
    {"__defaults__", fn_get_defaults, fn_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, fn_set_kwdefaults, nullptr, nullptr},
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ is writable and reads a null as None. __vectorcalloffset__ exposes the offset of the
// vectorcall field, read-only.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The method-descriptor flag lets CPython's method calls pass the instance as the first argument
// without building a bound method, matching what function_descr_get returns.
PyTypeObject FunctionType = [] {
    PyTypeObject t = vectorcall_type("tavik_function", sizeof(FunctionObject),
                                     offsetof(FunctionObject, vectorcall), function_dealloc,
                                     function_repr, function_traverse, function_clear);
    t.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    t.tp_getset = function_getset;
    t.tp_members = function_members;
    t.tp_methods = function_methods;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

}  // namespace

// True only for this exact type, never for a subclass.
bool is_function(py::handle f) { return Py_IS_TYPE(f.ptr(), &FunctionType); }

// Replaces any earlier owner. binds_self decides whether __call__ returns a view without the first
// parameter.
void set_owner(py::handle function, py::handle owner, bool binds_self) {
    auto* f = reinterpret_cast<FunctionObject*>(function.ptr());
    Py_XSETREF(f->owner, Py_NewRef(owner.ptr()));
    f->binds_self = binds_self;
}

// --- Def ---------------------------------------------------------------------

Def::Def(const char* name, Body body) : name_(name), qualname_(name), body_(body) {}

// Parameters are recorded in declaration order; make reorders them into slot order.
Def& Def::arg(const char* name, Check check) {
    params_.push_back({name, Kind::Positional, check, false, py::object(), {}});
    return *this;
}
Def& Def::arg(const char* name, py::object default_value, Check check) {
    params_.push_back({name, Kind::Positional, check, false, std::move(default_value), {}});
    return *this;
}
Def& Def::kwonly(const char* name, Check check) {
    params_.push_back({name, Kind::KeywordOnly, check, false, py::object(), {}});
    return *this;
}
Def& Def::kwonly(const char* name, py::object default_value, Check check) {
    params_.push_back({name, Kind::KeywordOnly, check, false, std::move(default_value), {}});
    return *this;
}
Def& Def::varargs(const char* name) {
    params_.push_back({name, Kind::VarArgs, Check::Any, false, py::object(), {}});
    return *this;
}
Def& Def::varkw(const char* name) {
    params_.push_back({name, Kind::VarKeywords, Check::Any, false, py::object(), {}});
    return *this;
}
// Applies to the most recently added parameter.
Def& Def::none_ok() {
    params_.back().none_ok = true;
    return *this;
}
Def& Def::ann(const char* text) {
    params_.back().annotation = text;
    return *this;
}
// The text is stored as the "return" entry of __annotations__.
Def& Def::returns(const char* text) {
    returns_ = text;
    has_returns_ = true;
    return *this;
}
Def& Def::doc(const char* text) {
    doc_ = text;
    has_doc_ = true;
    return *this;
}
Def& Def::qualname(std::string qualname) {
    qualname_ = std::move(qualname);
    return *this;
}

// Builds the signature in slot order, collects the defaults, kwdefaults and annotations, and then
// allocates the object. Any throw before allocation frees the signature through the unique_ptr.
py::object Def::make(py::handle globals) const {
    auto sig = std::make_unique<Signature>();
    // CPython's slot order: positional, keyword-only, *args, **kwargs.
    const Param* varargs = nullptr;
    const Param* varkw = nullptr;
    std::vector<const Param*> order;
    for (const Param& p : params_)
        if (p.kind == Kind::Positional) order.push_back(&p);
    sig->argcount = static_cast<Py_ssize_t>(order.size());
    for (const Param& p : params_)
        if (p.kind == Kind::KeywordOnly) order.push_back(&p);
    sig->kwonlycount = static_cast<Py_ssize_t>(order.size()) - sig->argcount;
    // A later *args or **kwargs declaration replaces an earlier one, so each slot appears at most
    // once. Example: (a, *rest, k, **kw) gives a = 0, k = 1, rest = 2, kw = 3.
    for (const Param& p : params_) {
        if (p.kind == Kind::VarArgs) varargs = &p;
        if (p.kind == Kind::VarKeywords) varkw = &p;
    }
    if (varargs) {
        sig->varargs_slot = static_cast<Py_ssize_t>(order.size());
        order.push_back(varargs);
    }
    if (varkw) {
        sig->varkw_slot = static_cast<Py_ssize_t>(order.size());
        order.push_back(varkw);
    }
    sig->nslots = static_cast<Py_ssize_t>(order.size());
    // Only a signature made purely of positional-or-keyword parameters can take the fast path in
    // function_vectorcall.
    sig->simple = sig->kwonlycount == 0 && !varargs && !varkw;
    // Checked before any names are interned or any object is built.
    if (sig->nslots > kMaxParams) throw std::length_error("too many parameters for " + name_);

    py::list defaults;
    py::dict kwdefaults;
    py::dict annotations;
    bool seen_default = false;
    for (const Param* p : order) {
        sig->names.push_back(intern(p->name.c_str()));
        sig->checks.push_back(p->check);
        sig->none_ok.push_back(p->none_ok);
        sig->kinds.push_back(p->kind);
        sig->annotations.push_back(p->annotation);
        if (p->check != Check::Any) sig->any_check = true;
        if (p->kind == Kind::Positional) {
            // The test is on a non-null handle, so a default of None still counts as a default.
            if (p->default_value) {
                defaults.append(p->default_value);
                seen_default = true;
            } else if (seen_default) {
                throw std::logic_error("non-default argument follows default argument in " + name_);
            }
        }
        if (p->kind == Kind::KeywordOnly && p->default_value)
            kwdefaults[p->name.c_str()] = p->default_value;
        if (!p->annotation.empty()) annotations[p->name.c_str()] = py::str(p->annotation);
    }
    if (has_returns_) annotations["return"] = py::str(returns_);

    // Every field is set before result takes ownership, so if a throw below deallocates the
    // object, function_dealloc only ever sees initialized or null fields.
    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->name = PyUnicode_FromString(name_.c_str());
    f->qualname = PyUnicode_FromString(qualname_.c_str());
    f->module = nullptr;
    f->doc = has_doc_ ? PyUnicode_FromString(doc_.c_str()) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->annotations = annotations.release().ptr();
    f->defaults = py::len(defaults) ? PyList_AsTuple(defaults.ptr()) : nullptr;
    f->kwdefaults = py::len(kwdefaults) ? kwdefaults.release().ptr() : nullptr;
    f->globals = Py_NewRef(globals.ptr());
    f->owner = nullptr;
    f->weakreflist = nullptr;
    f->sig = sig.release();
    f->body = body_;
    f->binds_self = false;
    // From here on, result owns the object, and any throw releases it through function_dealloc.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    // Borrowed from globals; None is stored when the globals have no __name__.
    PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
    f->module = Py_NewRef(modname ? modname : Py_None);
    // Failed string creations are checked only after all fields are set, so the cleanup can clear
    // nulls. The object is tracked only once it is complete.
    if (!f->name || !f->qualname || !f->doc) throw py::error_already_set();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return result;
}

// --- Call ----------------------------------------------------------------------

py::object Call::g(PyObject* name) const {
    // Resolves a global name the way Python does: the function's globals first, then the current
    // builtins. A lookup error is rethrown rather than treated as a missing name.
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
        if (!v) {
            // A pending error from the builtins lookup is kept; otherwise the standard NameError
            // text is raised.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            throw py::error_already_set();
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The owner exists only after set_owner. Without one, this raises the error text super() gives
// when the __class__ cell is missing.
py::object Call::owner() const {
    auto* f = reinterpret_cast<FunctionObject*>(function);
    if (!f->owner) raise(PyExc_RuntimeError, "super(): __class__ cell not found");
    return py::reinterpret_borrow<py::object>(f->owner);
}

// Must run before make creates any function, since it readies both types and installs __call__.
void ready_function_type() {
    if (PyType_Ready(&FunctionType) < 0 || PyType_Ready(&CallViewType) < 0)
        throw py::error_already_set();
    // PyType_Ready puts the slot wrapper of tp_call first and a getset never
    // replaces it; calls still go through the vectorcall slot.
    PyObject* call = PyDescr_NewGetSet(&FunctionType, &call_getset);
    if (!call) throw py::error_already_set();
    // Overwrites the slot wrapper entry in the type dict with the getset descriptor.
    int r = PyDict_SetItemString(FunctionType.tp_dict, "__call__", call);
    Py_DECREF(call);
    if (r < 0) throw py::error_already_set();
    // Invalidates CPython's type attribute caches so that lookups see the new __call__.
    PyType_Modified(&FunctionType);
}

}  // namespace tavik::rt

// tavik._markets_command: the tavik-markets console command. It is a module
// of its own so that the command is running before tavik.markets is
// imported: that import loads the outside packages and takes a second or
// more, and a Ctrl-C meanwhile must end the command as a Ctrl-C during the
// report does (one line on stderr, no traceback, death by SIGINT), not with
// the traceback the console script's own import would show.
//
// Only the interpreter's C API is used: the toolkit of tavik.markets lives
// in that module, which is exactly what may not have loaded.
#include <Python.h>

namespace {

// The excepthook of the command once it has told of a Ctrl-C:
// partial(quiet, hook, interrupt) shows nothing for that interrupt and hands
// anything else to the hook before it.
PyObject* quiet(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError,
                     "excepthook() takes 5 positional arguments but %zd were given", nargs);
        return nullptr;
    }
    if (args[3] == args[1]) Py_RETURN_NONE;
    return PyObject_Vectorcall(args[0], args + 2, 3, nullptr);
}

PyMethodDef quiet_def = {"excepthook",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(quiet)),
                         METH_FASTCALL, nullptr};

// Calls stream.<method>(args...) on sys.<stream> unless it is missing, None or
// closed; any error of it is dropped: the command is ending on a Ctrl-C, and
// what cannot be written there cannot be told either.
void on_stream(const char* stream, const char* method, PyObject* arg) {
    PyObject* file = PySys_GetObject(stream);  // borrowed
    if (!file || file == Py_None) return;
    PyObject* closed = PyObject_GetAttrString(file, "closed");
    int is_closed = closed ? PyObject_IsTrue(closed) : 0;
    Py_XDECREF(closed);
    PyErr_Clear();
    if (is_closed) return;
    PyObject* done = arg ? PyObject_CallMethod(file, method, "O", arg)
                         : PyObject_CallMethod(file, method, nullptr);
    Py_XDECREF(done);
    PyErr_Clear();
}

// "<program>: interrupted" on stderr, the program named as argparse names
// it, as tavik.markets.main says it for a Ctrl-C during the report.
void tell_interrupted() {
    on_stream("stdout", "flush", nullptr);
    on_stream("stderr", "flush", nullptr);
    PyObject* argv = PySys_GetObject("argv");  // borrowed
    PyObject* program = nullptr;
    if (argv && PyList_Check(argv) && PyList_GET_SIZE(argv) > 0) {
        PyObject* path = PyImport_ImportModule("os.path");
        if (path) {
            program = PyObject_CallMethod(path, "basename", "O", PyList_GET_ITEM(argv, 0));
            Py_DECREF(path);
        }
    }
    PyErr_Clear();
    if (!program) program = PyUnicode_FromString("tavik-markets");
    PyObject* line = program ? PyUnicode_FromFormat("%S: interrupted\n", program) : nullptr;
    Py_XDECREF(program);
    PyErr_Clear();
    if (!line) return;
    on_stream("stderr", "write", line);
    Py_DECREF(line);
    on_stream("stderr", "flush", nullptr);
}

// sys.excepthook = partial(quiet, sys.excepthook, interrupt); 0, or -1 with
// an error set.
int hush(PyObject* interrupt) {
    PyObject* functools = PyImport_ImportModule("functools");
    if (!functools) return -1;
    PyObject* partial = PyObject_GetAttrString(functools, "partial");
    Py_DECREF(functools);
    if (!partial) return -1;
    PyObject* quiet_fn = PyCFunction_New(&quiet_def, nullptr);
    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    PyObject* bound =
        quiet_fn && hook ? PyObject_CallFunctionObjArgs(partial, quiet_fn, hook, interrupt, nullptr)
                         : nullptr;
    Py_DECREF(partial);
    Py_XDECREF(quiet_fn);
    if (!bound) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "lost sys.excepthook");
        return -1;
    }
    int rc = PySys_SetObject("excepthook", bound);
    Py_DECREF(bound);
    return rc;
}

// main(): imports tavik.markets and answers its command's exit status
// (tavik.markets._main_as_command). A Ctrl-C during the import is told in
// one line and goes on to the interpreter, which then dies of SIGINT after
// its exit handlers, without the traceback.
PyObject* command_main(PyObject*, PyObject*) {
    PyObject* markets = PyImport_ImportModule("tavik.markets");
    if (markets) {
        PyObject* status = PyObject_CallMethod(markets, "_main_as_command", nullptr);
        Py_DECREF(markets);
        return status;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return nullptr;
    PyObject* interrupt = PyErr_GetRaisedException();
    tell_interrupted();
    if (hush(interrupt) < 0) {
        // The traceback then shows, as it would have anyway; the interrupt
        // still wins over what went wrong here.
        PyErr_Clear();
    }
    PyErr_SetRaisedException(interrupt);
    return nullptr;
}

PyMethodDef methods[] = {
    {"main", command_main, METH_NOARGS,
     "The tavik-markets command: the index report of tavik.markets.main, its status as the "
     "process's exit status."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tavik._markets_command",
    "The tavik-markets console command.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__markets_command() { return PyModuleDef_Init(&module_def); }

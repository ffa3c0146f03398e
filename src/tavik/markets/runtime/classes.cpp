// The class builder: what a class statement does, from C++.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

// Called by make once for each function built from a Def, after the metaclass has built the class,
// since it needs the class object; binds_self is true only for plain and abstract methods.
void set_owner(py::handle function, py::handle owner, bool binds_self);

ClassDef::ClassDef(const char* name) : name_(name) {}

ClassDef& ClassDef::base(py::handle base) {
    bases_.push_back(py::reinterpret_borrow<py::object>(base));
    return *this;
}
ClassDef& ClassDef::metaclass(py::handle meta) {
    meta_ = py::reinterpret_borrow<py::object>(meta);
    return *this;
}
ClassDef& ClassDef::doc(const char* text) {
    doc_ = text;
    has_doc_ = true;
    return *this;
}
ClassDef& ClassDef::method(Def def) {
    std::string n = def.name();
    // Each builder call appends a member in call order; a later member of the same name overwrites
    // the earlier one when make fills the namespace.
    members_.push_back({n, Wrap::None, std::move(def), py::object(), true});
    return *this;
}
ClassDef& ClassDef::abstract(Def def) {
    std::string n = def.name();
    members_.push_back({n, Wrap::Abstract, std::move(def), py::object(), true});
    return *this;
}
ClassDef& ClassDef::staticmethod(Def def) {
    std::string n = def.name();
    members_.push_back({n, Wrap::Static, std::move(def), py::object(), true});
    return *this;
}
ClassDef& ClassDef::classmethod(Def def) {
    std::string n = def.name();
    members_.push_back({n, Wrap::Class, std::move(def), py::object(), true});
    return *this;
}
ClassDef& ClassDef::property(Def getter) {
    std::string n = getter.name();
    members_.push_back({n, Wrap::Property, std::move(getter), py::object(), true});
    return *this;
}
ClassDef& ClassDef::attr(const char* name, py::object value) {
    // A plain value gets a Def with no body only to fill the record; is_def false makes make store
    // the value as given.
    members_.push_back({name, Wrap::None, Def(name, nullptr), std::move(value), false});
    return *this;
}

namespace {

// The most derived metaclass of the bases, as the class statement picks it.
py::object calculate_meta(py::object meta, const std::vector<py::object>& bases) {
    // Starts from type and, for each base, keeps whichever of the two metaclasses derives from the
    // other. With one base whose metaclass is ABCMeta: type is not a subclass of ABCMeta, but
    // ABCMeta is a subclass of type, so ABCMeta wins.
    for (const py::object& b : bases) {
        py::handle t = reinterpret_cast<PyObject*>(Py_TYPE(b.ptr()));
        int sub = PyObject_IsSubclass(meta.ptr(), t.ptr());
        if (sub < 0) throw py::error_already_set();
        if (sub) continue;
        sub = PyObject_IsSubclass(t.ptr(), meta.ptr());
        if (sub < 0) throw py::error_already_set();
        if (sub) {
            meta = py::reinterpret_borrow<py::object>(t);
            continue;
        }
        // Neither metaclass derives from the other, so no metaclass can serve both bases.
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the "
              "metaclasses of all its bases");
    }
    return meta;
}

}  // namespace

py::object ClassDef::make(py::handle globals) const {
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    // A metaclass given by metaclass() is used as is, with no check against the bases'
    // metaclasses.
    py::object meta =
        meta_ ? meta_
              : calculate_meta(py::reinterpret_borrow<py::object>((PyObject*)&PyType_Type), bases_);
    py::str name(name_);
    py::object ns;
    // The namespace comes from __prepare__ when the metaclass has one, so it may be a mapping
    // other than a dict; every write below goes through item assignment.
    if (py::hasattr(meta, "__prepare__"))
        ns = meta.attr("__prepare__")(name, bases);
    else
        ns = py::dict();

    // The module name is read from the globals the functions are built with; with no __name__
    // there, the namespace gets no __module__.
    PyObject* modname = PyDict_GetItemString(globals.ptr(), "__name__");
    if (modname) ns[py::str("__module__")] = py::handle(modname);
    ns[py::str("__qualname__")] = name;
    if (has_doc_) ns[py::str("__doc__")] = py::str(doc_);

    py::module_ builtins = py::module_::import("builtins");
    std::vector<std::pair<py::object, bool>> methods;
    for (const Member& m : members_) {
        py::object value;
        if (m.is_def) {
            // A copy, so that setting the qualname leaves the stored member unchanged and make can
            // stay const.
            Def d = m.def;
            d.qualname(name_ + "." + m.name);
            py::object f = d.make(globals);
            // Recorded for set_owner: only functions not wrapped by staticmethod, classmethod or
            // property take the instance as their first argument.
            methods.emplace_back(f, m.wrap == Wrap::None || m.wrap == Wrap::Abstract);
            switch (m.wrap) {
                case Wrap::None:
                    value = f;
                    break;
                case Wrap::Abstract:
                    value = py::module_::import("abc").attr("abstractmethod")(f);
                    break;
                case Wrap::Static:
                    value = builtins.attr("staticmethod")(f);
                    break;
                case Wrap::Class:
                    value = builtins.attr("classmethod")(f);
                    break;
                case Wrap::Property:
                    value = builtins.attr("property")(f);
                    break;
            }
        } else {
            value = m.value;
        }
        ns[py::str(m.name)] = value;
    }
    py::object cls = meta(name, bases, ns);
    for (auto& [f, binds_self] : methods) set_owner(f, cls, binds_self);
    return cls;
}

}  // namespace tavik::rt

// The provider registry: one default provider object per role and market,
// held as plain attributes of the process-wide `market_registry`, and the
// resolution of a caller's provider argument (None, a provider object, a
// DownloadProvider member or its name) into a provider of the role.
//
// Nothing here does I/O: provider constructors only store their index lists,
// so the registry is built at import and rebuilt slot by slot cheaply.
#include "tavik/markets/overview/overview.hpp"

namespace tavik::markets {

namespace {

using rt::compare;
using rt::truth;

// `DownloadProvider(text.lower())`; an empty object when the text names no
// member (ValueError). Other errors of the lookup propagate.
py::object member_from_text(const rt::Call& c, py::handle text) {
    // The lookup is by member value on the lowered text, so any casing of the caller's text is
    // tried as lowercase.
    py::object lowered = text.attr(TK_NAME("lower"))();
    try {
        return c.g(TK_NAME("DownloadProvider"))(lowered);
    } catch (py::error_already_set& e) {
        // Only a ValueError, meaning no member has that value, becomes a miss; any other error
        // from the enum call propagates to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return py::object();
    }
}

// The member is read from the module's `DownloadProvider` at each call, so comparisons always use
// whatever enum the module holds at that moment.
py::object member(const rt::Call& c, const char* name) {
    return c.g(TK_NAME("DownloadProvider")).attr(name);
}

// The class is looked up in the module globals at call time and constructed with no arguments.
py::object build(const rt::Call& c, PyObject* class_name) { return c.g(class_name)(); }

// The module-level table named by `table` goes in as the `indices` keyword, so the provider asks
// for that list rather than its own default.
py::object build_with_indices(const rt::Call& c, PyObject* class_name, PyObject* table) {
    return c.g(class_name)(py::arg("indices") = c.g(table));
}

// Fills all eleven slots, with `global_history` an alias of `us_history`. The LongPort classes are
// built here without the LONGPORT_AVAILABLE test that set_default_provider makes.
py::object registry_init(rt::Call& c) {
    py::handle self = c[0];
    self.attr(TK_NAME("cn_index")) =
        build_with_indices(c, TK_NAME("MootdxIndexProvider"), TK_NAME("MOOTDX_CN_ETF"));
    self.attr(TK_NAME("global_index")) =
        build_with_indices(c, TK_NAME("TencentUSIndexProvider"), TK_NAME("US_INDICES_TX"));
    self.attr(TK_NAME("sector")) = build(c, TK_NAME("EastMoneySectorProvider"));
    self.attr(TK_NAME("limit")) = build(c, TK_NAME("EastMoneyLimitProvider"));
    self.attr(TK_NAME("margin")) = build(c, TK_NAME("EastMoneyMarginProvider"));
    self.attr(TK_NAME("cn_history")) =
        build_with_indices(c, TK_NAME("CnIndexHistoryFallbackProvider"), TK_NAME("CN_INDICES"));
    self.attr(TK_NAME("hk_history")) = build(c, TK_NAME("LongPortIndexHistoryProvider"));
    self.attr(TK_NAME("us_history")) = build(c, TK_NAME("UsIndexHistoryFallbackProvider"));
    // One US history chain serves both slots.
    self.attr(TK_NAME("global_history")) = self.attr(TK_NAME("us_history"));
    self.attr(TK_NAME("hk_index")) = build(c, TK_NAME("LongPortIndexProvider"));
    self.attr(TK_NAME("breadth")) = build(c, TK_NAME("EastMoneyBreadthProvider"));
    return py::none();
}

// Replaces only the slots the chosen source serves; every other slot keeps what it held, including
// any provider a caller assigned. Always returns None.
py::object set_default_provider(rt::Call& c) {
    py::handle self = c[0];
    py::object provider = py::reinterpret_borrow<py::object>(c[1]);

    // A string is first turned into a member; an unknown one is logged and leaves every slot
    // unchanged.
    if (PyUnicode_Check(provider.ptr())) {
        py::object found = member_from_text(c, provider);
        if (!found) {
            rt::log(c, TK_NAME("warning"), "Unknown provider string: %s", provider);
            return py::none();
        }
        provider = found;
    }

    // Members are compared with ==, one branch per source, and the first equal one wins.
    if (compare(provider, member(c, "MOOTDX"), Py_EQ)) {
        // Built without an `indices` argument, unlike the `cn_index` of registry_init, which
        // passes MOOTDX_CN_ETF.
        self.attr(TK_NAME("cn_index")) = build(c, TK_NAME("MootdxIndexProvider"));
        // This replaces the fallback chain with the plain TDX provider, so a failure no longer
        // falls through to EastMoney.
        self.attr(TK_NAME("cn_history")) = build(c, TK_NAME("MootdxIndexHistoryProvider"));
    } else if (compare(provider, member(c, "TENCENT"), Py_EQ)) {
        self.attr(TK_NAME("global_index")) =
            build_with_indices(c, TK_NAME("TencentUSIndexProvider"), TK_NAME("US_INDICES_TX"));
        self.attr(TK_NAME("us_history")) = build_with_indices(
            c, TK_NAME("TencentUSIndexHistoryProvider"), TK_NAME("US_INDICES_TX"));
        // Re-aliasing after `us_history` changes keeps both slots the same object; without it
        // `global_history` would keep serving the old provider.
        self.attr(TK_NAME("global_history")) = self.attr(TK_NAME("us_history"));
    } else if (compare(provider, member(c, "YFINANCE"), Py_EQ)) {
        self.attr(TK_NAME("global_index")) =
            build_with_indices(c, TK_NAME("YFinanceIndexProvider"), TK_NAME("US_INDICES_YF"));
        self.attr(TK_NAME("us_history")) = build_with_indices(
            c, TK_NAME("YFinanceIndexHistoryProvider"), TK_NAME("US_INDICES_YF"));
        self.attr(TK_NAME("global_history")) = self.attr(TK_NAME("us_history"));
    } else if (compare(provider, member(c, "TIINGO"), Py_EQ)) {
        // Tiingo serves only history here: `global_index` keeps its current provider.
        self.attr(TK_NAME("us_history")) = build(c, TK_NAME("TiingoIndexHistoryProvider"));
        self.attr(TK_NAME("global_history")) = self.attr(TK_NAME("us_history"));
    } else if (compare(provider, member(c, "LONGPORT"), Py_EQ)) {
        // The flag is read at call time; when it is false, both LongPort slots keep their
        // providers.
        if (truth(c.g(TK_NAME("LONGPORT_AVAILABLE")))) {
            self.attr(TK_NAME("hk_index")) = build(c, TK_NAME("LongPortIndexProvider"));
            self.attr(TK_NAME("hk_history")) = build(c, TK_NAME("LongPortIndexHistoryProvider"));
        } else {
            rt::log(c, TK_NAME("warning"), "LongPort SDK 不可用，无法设置为默认提供者。");
        }
    } else if (compare(provider, member(c, "EFINANCE"), Py_EQ)) {
        // Besides switching `cn_index` and `cn_history` to EastMoney, this rebuilds the sector,
        // limit, margin and breadth slots with the same classes registry_init uses, discarding any
        // replacements a caller made.
        self.attr(TK_NAME("cn_index")) = build(c, TK_NAME("EastMoneyIndexProvider"));
        self.attr(TK_NAME("sector")) = build(c, TK_NAME("EastMoneySectorProvider"));
        self.attr(TK_NAME("limit")) = build(c, TK_NAME("EastMoneyLimitProvider"));
        self.attr(TK_NAME("margin")) = build(c, TK_NAME("EastMoneyMarginProvider"));
        self.attr(TK_NAME("cn_history")) = build(c, TK_NAME("EastMoneyIndexHistoryProvider"));
        self.attr(TK_NAME("breadth")) = build(c, TK_NAME("EastMoneyBreadthProvider"));
    } else {
        // Reached for a member with no branch above, or for a non-string object that equals none
        // of the members.
        rt::log(c, TK_NAME("warning"), "MarketRegistry 不支持直接通过 %s 设置所有组件", provider);
    }
    return py::none();
}

// One row of the resolution table: a member and the class it builds.
struct Choice {
    // The name of a DownloadProvider attribute, read at resolution time through member().
    const char* member;
    // Returns the interned class name, which is looked up in the module globals only when the
    // choice is taken.
    PyObject* (*class_name)();
    // When set, the choice is refused, and the default is used, unless LONGPORT_AVAILABLE is true.
    bool needs_longport = false;
};

struct Group {
    // The interface whose subclasses this group serves.
    PyObject* (*interface)();
    // Compared in order; the first equal member decides.
    std::vector<Choice> choices;
};

// A captureless lambda converts to the plain function pointers Choice and Group hold, so names are
// produced only when a row is consulted.
#define TK_NAME_FN(text) [] { return TK_NAME(text); }

// Interfaces in the order they are tested against `expected_type`; members in
// the order they are compared. Keyed by interface, not by market: the same
// member gives the same class for every market's slot.
const std::vector<Group>& resolution_table() {
    // A function-local static, built once on first use; C++ makes that first initialisation
    // thread-safe.
    static const std::vector<Group> table = {
        {TK_NAME_FN("MarketIndexProvider"),
         {{"MOOTDX", TK_NAME_FN("MootdxIndexProvider")},
          {"EFINANCE", TK_NAME_FN("EastMoneyIndexProvider")},
          {"YFINANCE", TK_NAME_FN("YFinanceIndexProvider")},
          {"TENCENT", TK_NAME_FN("TencentUSIndexProvider")}}},
        {TK_NAME_FN("IndexHistoryProvider"),
         {{"MOOTDX", TK_NAME_FN("MootdxIndexHistoryProvider")},
          {"EFINANCE", TK_NAME_FN("EastMoneyIndexHistoryProvider")},
          {"YFINANCE", TK_NAME_FN("YFinanceIndexHistoryProvider")},
          {"TIINGO", TK_NAME_FN("TiingoIndexHistoryProvider")},
          {"TENCENT", TK_NAME_FN("TencentUSIndexHistoryProvider")},
          {"LONGPORT", TK_NAME_FN("LongPortIndexHistoryProvider"), true}}},
        {TK_NAME_FN("SectorProvider"), {{"EFINANCE", TK_NAME_FN("EastMoneySectorProvider")}}},
        {TK_NAME_FN("LimitCountProvider"), {{"EFINANCE", TK_NAME_FN("EastMoneyLimitProvider")}}},
        {TK_NAME_FN("MarginProvider"), {{"EFINANCE", TK_NAME_FN("EastMoneyMarginProvider")}}},
        {TK_NAME_FN("MarketBreadthProvider"),
         {{"EFINANCE", TK_NAME_FN("EastMoneyBreadthProvider")}}},
    };
    return table;
}

#undef TK_NAME_FN

bool is_subclass(py::handle derived, py::handle base) {
    int r = PyObject_IsSubclass(derived.ptr(), base.ptr());
    // A result below zero means Python has an error set, which is rethrown as a C++ exception; the
    // same holds for is_instance.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Resolution order: None, then an instance of the role, then a string or member looked up in the
// table; every miss returns the default as given.
py::object _resolve_provider(rt::Call& c) {
    py::handle provider = c[0], expected_type = c[1], default_provider = c[2];
    py::object fallback = py::reinterpret_borrow<py::object>(default_provider);

    if (provider.is_none()) return fallback;
    // An object already of the role is returned as is, without consulting the table.
    if (is_instance(provider, expected_type)) return py::reinterpret_borrow<py::object>(provider);

    py::object value = py::reinterpret_borrow<py::object>(provider);
    if (PyUnicode_Check(provider.ptr())) {
        value = member_from_text(c, provider);
        if (!value) {
            rt::log(c, TK_NAME("warning"), "Unknown provider string: %s, fallback to default",
                    provider);
            return fallback;
        }
    }
    // Anything that is neither a string nor a member, such as an int or a provider of another
    // role, falls back silently, with no warning.
    if (!is_instance(value, c.g(TK_NAME("DownloadProvider")))) return fallback;

    for (const Group& group : resolution_table()) {
        // Only the first group whose interface `expected_type` derives from is searched. The
        // `break` below stops after it. For example, SectorProvider with MOOTDX skips the index
        // and history groups, finds no MOOTDX choice among the sector choices, and falls back with
        // a warning.
        if (!is_subclass(expected_type, c.g(group.interface()))) continue;
        for (const Choice& choice : group.choices) {
            if (!compare(value, member(c, choice.member), Py_EQ)) continue;
            // LongPort unavailable: leaving the group reaches the warning and the default.
            if (choice.needs_longport && !truth(c.g(TK_NAME("LONGPORT_AVAILABLE")))) break;
            // Built with no arguments: TENCENT for an IndexHistoryProvider role gives a
            // TencentUSIndexHistoryProvider without the US_INDICES_TX list that the registry slots
            // pass.
            return c.g(choice.class_name())();
        }
        break;
    }
    // Logged when no group serves `expected_type`, when the member has no choice in its group, or
    // when LongPort is unavailable.
    rt::log(c, TK_NAME("warning"), "%s 不支持 DownloadProvider.%s, fallback to default",
            expected_type.attr(TK_NAME("__name__")), value.attr(TK_NAME("name")));
    return fallback;
}

}  // namespace

namespace overview {

// The class must be in the module before `s.get("MarketRegistry")` can find it to build the shared
// instance.
void add_market_registry(rt::ModuleInit& s) {
    rt::ClassDef cls("MarketRegistry");
    cls.doc("市场数据提供者注册表：每个角色与市场一个默认提供者，替换属性即替换全进程的默认实现。")
        .method(rt::Def("__init__", registry_init).arg("self"))
        .method(rt::Def("set_default_provider", set_default_provider)
                    .arg("self")
                    .arg("provider")
                    .ann("Union[DownloadProvider, str]")
                    .doc("按数据源一次性切换其负责的默认提供者；不支持的数据源只记录警告。"));
    s.cls(cls);
    s.at();
    // Instantiating at import runs registry_init, so every slot exists before any getter reads one
    // as its default.
    s.bind("market_registry", s.get("MarketRegistry")());
}

void add_resolve_provider(rt::ModuleInit& s) {
    s.def(rt::Def("_resolve_provider", _resolve_provider)
              .arg("provider")
              .ann("Optional[Union[T, DownloadProvider, str]]")
              .arg("expected_type")
              .ann("Type[T]")
              .arg("default_provider")
              .ann("T")
              .returns("T")
              .doc("把提供者参数（None、提供者对象、DownloadProvider "
                   "或其名称）解析为所需接口的提供者，"
                   "无法解析时回退到默认提供者。"));
}

}  // namespace overview

void register_provider_registry(rt::ModuleInit& s) {
    overview::add_market_registry(s);
    overview::add_resolve_provider(s);
}

}  // namespace tavik::markets

// The token bucket that every request of the module's TDX quote clients
// passes, in place of mootdx2's own. mootdx2's bucket refills only while
// time.time() is past its last stamp and keeps its deadline on time.time()
// too: when NTP steps the host's clock back, requests are held until the
// clock has caught up (each one waiting out its deadline once the bucket is
// dry), and a step forward fills the bucket at once. This one paces alike,
// with the rate, burst and jitter of the bucket it replaces, and measures
// every wait on the monotonic clock.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

// The longest single sleep while waiting for a token: a thread queued behind
// others looks again soon after the bucket refills.
constexpr double kLongestNap = 0.05;

py::object monotonic_now(const rt::Call& c) {
    return c.g(TK_NAME("time")).attr(TK_NAME("monotonic"))();
}

void nap(const rt::Call& c, double seconds) {
    c.g(TK_NAME("time")).attr(TK_NAME("sleep"))(seconds);
}

py::object limiter_init(rt::Call& c) {
    py::handle self = c[0];
    self.attr("rate_limit") = py::float_(std::max(0.1, rt::as_double(c[1])));
    self.attr("burst_limit") = py::float_(std::max(1.0, rt::as_double(c[2])));
    self.attr("jitter_range") = c[3];
    self.attr("_tokens") = self.attr("burst_limit");
    self.attr("_last_update") = monotonic_now(c);
    rt::lock_renewed_in_child(self, TK_NAME("_lock"), false);
    return py::none();
}

// Takes `tokens` from the bucket, waiting for them as long as the bucket
// refills at its rate within `timeout` seconds; mootdx2's
// RateLimitExceededError when it would not. A request let through then waits
// a random moment within the jitter range, outside the lock, so that clients
// of several threads do not reach a server in step.
py::object acquire(rt::Call& c) {
    py::handle self = c[0];
    const double wanted = rt::as_double(c[1]);
    const double deadline = rt::as_double(monotonic_now(c)) + std::max(0.0, rt::as_double(c[2]));
    const double rate = rt::as_double(self.attr("rate_limit"));
    const double burst = rt::as_double(self.attr("burst_limit"));
    for (;;) {
        bool granted = false;
        double wait = 0.0;
        rt::with(self.attr("_lock"), [&](py::handle) {
            const double now = rt::as_double(monotonic_now(c));
            double tokens = rt::as_double(self.attr("_tokens"));
            const double elapsed = now - rt::as_double(self.attr("_last_update"));
            if (elapsed > 0) {
                tokens = std::min(burst, tokens + elapsed * rate);
                self.attr("_last_update") = py::float_(now);
            }
            granted = tokens >= wanted;
            if (granted)
                tokens -= wanted;
            else
                wait = (wanted - tokens) / rate;
            self.attr("_tokens") = py::float_(tokens);
        });
        if (granted) {
            auto [low, high] = rt::unpack_pair(self.attr("jitter_range"));
            if (rt::compare(high, py::int_(0), Py_GT))
                nap(c, rt::as_double(rt::import_from("random", TK_NAME("uniform"))(low, high)));
            return py::bool_(true);
        }
        const double remaining = deadline - rt::as_double(monotonic_now(c));
        if (remaining <= 0 || wait > remaining) {
            py::object error =
                rt::import_from("mootdx2.exceptions", TK_NAME("RateLimitExceededError"));
            PyErr_SetObject(
                error.ptr(),
                error(py::arg("message") = rt::fstr(
                          "超过请求速率上限 (限制: ", self.attr("rate_limit"), " req/s)，等待超时"),
                      py::arg("limit") = self.attr("rate_limit"))
                    .ptr());
            throw py::error_already_set();
        }
        nap(c, std::min(wait, kLongestNap));
    }
}

// A quote client made by mootdx2 (`Quotes.factory`) gets a bucket of ours in
// place of mootdx2's TokenBucketLimiter on its request layer, with the same
// settings. A client whose requests pass no such bucket is left as it is.
py::object _pace_on_monotonic_clock(rt::Call& c) {
    py::object requests = rt::getattr_opt(c[0], TK_NAME("client"));
    if (!requests || requests.is_none()) return py::none();
    py::object theirs = rt::getattr_opt(requests, TK_NAME("_limiter"));
    if (!theirs) return py::none();
    py::object bucket_type =
        rt::import_from("mootdx2.resilience.rate_limiter", TK_NAME("TokenBucketLimiter"));
    int is_theirs = PyObject_IsInstance(theirs.ptr(), bucket_type.ptr());
    if (is_theirs < 0) throw py::error_already_set();
    if (!is_theirs) return py::none();
    requests.attr(TK_NAME("_limiter")) = c.g(TK_NAME("_MonotonicRateLimiter"))(
        theirs.attr("rate_limit"), theirs.attr("burst_limit"), theirs.attr("jitter_range"));
    return py::none();
}

}  // namespace

void register_rate_limiter(rt::ModuleInit& s) {
    rt::ClassDef bucket("_MonotonicRateLimiter");
    bucket
        .doc(
            "TDX 请求的令牌桶：速率、突发容量与随机抖动同 mootdx2 的 TokenBucketLimiter，"
            "补充令牌与等待超时均以单调时钟计，系统时钟跳变不影响请求。")
        .method(rt::Def("__init__", limiter_init)
                    .arg("self")
                    .arg("rate_limit", py::float_(15.0), rt::Check::Float)
                    .ann("float")
                    .arg("burst_limit", py::float_(25.0), rt::Check::Float)
                    .ann("float")
                    .arg("jitter_range", py::make_tuple(0.01, 0.05))
                    .ann("Tuple[float, float]"))
        .method(rt::Def("acquire", acquire)
                    .arg("self")
                    .arg("tokens", py::float_(1.0), rt::Check::Float)
                    .ann("float")
                    .arg("timeout", py::float_(5.0), rt::Check::Float)
                    .ann("float")
                    .returns("bool"));
    s.cls(bucket);
    s.def(rt::Def("_pace_on_monotonic_clock", _pace_on_monotonic_clock)
              .arg("client")
              .ann("Any")
              .returns("None"));
}

}  // namespace tavik::markets::tdx

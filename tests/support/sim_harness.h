// Runs a simulated-firmware scenario in a forked child process, so that every test gets a fresh
// kernel, heap and set of globals. The child reports back through shared memory: the bytes it
// wrote with sim_harness_write() and the failures recorded by the SIM_CHECK macros (and by any
// GoogleTest assertion made in the child). The parent makes the test's assertions on the output
// and the exit code; every recorded failure fails the calling test on its own, at the file and
// line of the check, so no check can fail unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct SimRunResult {
    int exit_code = -1;    // the child's exit status, or -1 when it died by a signal
    int signal = 0;        // the signal that ended the child, 0 when it exited
    std::string output;    // everything written with sim_harness_write
    std::vector<std::string> failures; // one line per failed check: "file:line: what"
    std::string describe() const;      // a summary for assertion messages
};

// Runs `scenario` in a child. A scenario that returns ends the child with exit code 0; the kernel
// usually ends it earlier through kern_exit(code). A child still running after `wall_limit_s`
// seconds of wall time is killed (that is a hang of the test itself, reported as signal 9 and as
// a failure). Each failure is reported to the running test before this returns.
SimRunResult sim_run(const std::function<void()>& scenario, double wall_limit_s = 60);

// Child side.
void sim_harness_write(const void* data, size_t size);
void sim_harness_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Records a failed check; `detail` (values, message) may be empty. Outside a child (no scenario
// running) the failure goes to the running test at once.
void sim_harness_fail(const char* file, int line, const std::string& what, const std::string& detail = {});
std::string sim_harness_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// SIM_CHECK(cond) or SIM_CHECK(cond, "printf format", args...): records a failure when `cond` is
// false, with the message (evaluated only then).
#define SIM_CHECK(cond, ...)                                                                        \
    ((cond) ? (void)0                                                                               \
            : sim_harness_fail(__FILE__, __LINE__, "SIM_CHECK(" #cond ")",                          \
                               std::string(__VA_OPT__(sim_harness_format(__VA_ARGS__)))))

// SIM_CHECK_EQ(a, b) and its kin print both values when the comparison fails; an optional
// printf-style message follows the operands. Integers of any signedness compare by value.
#define SIM_CHECK_EQ(a, b, ...) SIM_CHECK_OP_(eq, "SIM_CHECK_EQ", a, b __VA_OPT__(, ) __VA_ARGS__)
#define SIM_CHECK_NE(a, b, ...) SIM_CHECK_OP_(ne, "SIM_CHECK_NE", a, b __VA_OPT__(, ) __VA_ARGS__)
#define SIM_CHECK_LT(a, b, ...) SIM_CHECK_OP_(lt, "SIM_CHECK_LT", a, b __VA_OPT__(, ) __VA_ARGS__)
#define SIM_CHECK_LE(a, b, ...) SIM_CHECK_OP_(le, "SIM_CHECK_LE", a, b __VA_OPT__(, ) __VA_ARGS__)
#define SIM_CHECK_GT(a, b, ...) SIM_CHECK_OP_(gt, "SIM_CHECK_GT", a, b __VA_OPT__(, ) __VA_ARGS__)
#define SIM_CHECK_GE(a, b, ...) SIM_CHECK_OP_(ge, "SIM_CHECK_GE", a, b __VA_OPT__(, ) __VA_ARGS__)
// C strings compared by content (null equals only null).
#define SIM_CHECK_STREQ(a, b, ...) SIM_CHECK_OP_(streq, "SIM_CHECK_STREQ", a, b __VA_OPT__(, ) __VA_ARGS__)

#define SIM_CHECK_OP_(op, name, a, b, ...)                                                          \
    do {                                                                                            \
        auto&& sim_check_a_ = (a);                                                                  \
        auto&& sim_check_b_ = (b);                                                                  \
        if(!sim_harness_detail::op(sim_check_a_, sim_check_b_))                                     \
            sim_harness_detail::fail_values(__FILE__, __LINE__, name "(" #a ", " #b ")", #a, #b,    \
                                            sim_harness_detail::show(sim_check_a_),                 \
                                            sim_harness_detail::show(sim_check_b_),                 \
                                            std::string(__VA_OPT__(sim_harness_format(__VA_ARGS__)))); \
    } while(0)

// Registers a log handler that copies every log byte into the output (needs the core library).
void sim_harness_capture_log();

namespace sim_harness_detail {

template <class T>
constexpr bool is_number = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                           !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class A, class B> bool eq(const A& a, const B& b) {
    if constexpr(is_number<A> && is_number<B>)
        return std::cmp_equal(a, b);
    else
        return a == b;
}
template <class A, class B> bool ne(const A& a, const B& b) { return !eq(a, b); }
template <class A, class B> bool lt(const A& a, const B& b) {
    if constexpr(is_number<A> && is_number<B>)
        return std::cmp_less(a, b);
    else
        return a < b;
}
template <class A, class B> bool le(const A& a, const B& b) { return !lt(b, a); }
template <class A, class B> bool gt(const A& a, const B& b) { return lt(b, a); }
template <class A, class B> bool ge(const A& a, const B& b) { return !lt(a, b); }
bool streq(const char* a, const char* b);

std::string show_text(const char* text, size_t size); // quoted, escaped, shortened
std::string show_signed(long long value);
std::string show_unsigned(unsigned long long value);
std::string show_pointer(const void* pointer);
std::string show_double(double value);

template <class T> std::string show(const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr(std::is_same_v<V, bool>)
        return value ? "true" : "false";
    else if constexpr(std::is_enum_v<V>)
        return show(static_cast<std::underlying_type_t<V>>(value));
    else if constexpr(std::is_same_v<V, char>)
        return show_text(&value, 1);
    else if constexpr(std::is_integral_v<V> && std::is_signed_v<V>)
        return show_signed(value);
    else if constexpr(std::is_integral_v<V>)
        return show_unsigned(value);
    else if constexpr(std::is_floating_point_v<V>)
        return show_double(value);
    else if constexpr(std::is_same_v<V, std::nullptr_t>)
        return "null";
    else if constexpr(std::is_array_v<V> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>)
        return show_text(value, std::string_view(value, std::extent_v<V>).find('\0') == std::string_view::npos
                                    ? std::extent_v<V>
                                    : std::char_traits<char>::length(value));
    else if constexpr(std::is_convertible_v<const V&, const char*>) {
        const char* text = value;
        return text ? show_text(text, std::char_traits<char>::length(text)) : "null";
    }
    else if constexpr(std::is_convertible_v<const V&, std::string_view>) {
        std::string_view s = value;
        return show_text(s.data(), s.size());
    } else if constexpr(std::is_pointer_v<V> && std::is_function_v<std::remove_pointer_t<V>>)
        return show_pointer(reinterpret_cast<const void*>(value));
    else if constexpr(std::is_pointer_v<V>)
        return show_pointer(value);
    else
        return std::to_string(sizeof(V)) + "-byte object";
}

void fail_values(const char* file, int line, const char* what, const char* a_text, const char* b_text,
                 const std::string& a, const std::string& b, const std::string& message);

} // namespace sim_harness_detail

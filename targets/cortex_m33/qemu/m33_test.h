// A small test runner for the emulated board: M33_TEST(name) { ... } with M33_EXPECT(cond) and
// M33_EXPECT_STR(actual, expected); tests run in the order of their files and lines.
#pragma once

#include <string.h>

// Tests enrol themselves: M33_TEST builds a static entry and a constructor function that passes it
// to m33_test_register, so the start-up code has to run constructors before the tests can be
// found. The entry is linked through its own next field and needs no heap. Failed expectations
// report to m33_test_fail under the name of the enclosing function.
struct M33Test {
    const char* name;
    void (*fn)(void);
    M33Test* next;
};

extern "C" void m33_test_register(M33Test* test);
extern "C" void m33_test_fail(const char* name, const char* file, int line, const char* what);

// Ends in an open function header, so the braces after the macro become the test's body.
#define M33_TEST(name)                                                                 \
    static void name(void);                                                            \
    static M33Test name##_entry = {#name, name, nullptr};                              \
    __attribute__((constructor)) static void name##_register(void) {                   \
        m33_test_register(&name##_entry);                                              \
    }                                                                                  \
    static void name(void)

// A failure does not leave the test: the macro has no return.
#define M33_EXPECT(cond)                                                               \
    do {                                                                               \
        if(!(cond)) m33_test_fail(__func__, __FILE__, __LINE__, #cond);                \
    } while(0)

// Evaluates each argument once and reports a mismatch twice, the actual text first.
#define M33_EXPECT_STR(actual, expected)                                               \
    do {                                                                               \
        const char* m33_a = (actual);                                                  \
        const char* m33_e = (expected);                                                \
        if(strcmp(m33_a, m33_e) != 0) {                                                \
            m33_test_fail(__func__, __FILE__, __LINE__, m33_a);                        \
            m33_test_fail(__func__, __FILE__, __LINE__, m33_e);                        \
        }                                                                              \
    } while(0)

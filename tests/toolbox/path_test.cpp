// Path operations, on the core's string type in a sim_run child.
#include <lib/toolbox/path.h>

#include <hal/velk_hal.h>
#include "tests/support/sim_harness.h"

#include <gtest/gtest.h>

#include <cstring>

// Runs tables of path cases inside a simulated run and prints each row that comes out wrong, so
// one run shows every mismatch instead of stopping at the first. The parent then asks for exit
// code 0, no recorded failures and empty output, which makes a silent child the passing one. One
// string serves the append, dirname and cleanup tables and the closing aliasing case, so each step
// has to overwrite what the last one left.
TEST(ToolboxPath, Table) {
    SimRunResult r = sim_run([] {
        velk_hal_install_core_hooks(); // the heap
        struct Case {
            const char* path;
            const char* suffix;
            const char* expected;
        };
        // Spaces, line ends and surplus slashes are dropped on both sides and one slash joins the
        // parts, but an empty base gets none, so "x" stays relative.
        const Case append[] = {
            {"/", "a/", "/a"},
            {"/ext/", "/x/", "/ext/x"},
            {"", "x", "x"},
            {"/ext", " sub \n", "/ext/sub"},
            {"/ext\r\n", "a/b", "/ext/a/b"},
            {"///", "a", "/a"},
            {" /ext/dir// ", "//file.txt//", "/ext/dir/file.txt"},
        };
        VelkString* s = velk_string_alloc();
        for(const auto& c : append) {
            velk_string_set_str(s, c.path);
            path_append(s, c.suffix);
            if(strcmp(velk_string_get_cstr(s), c.expected) != 0)
                sim_harness_print("append '%s' '%s' -> '%s'\n", c.path, c.suffix, velk_string_get_cstr(s));
            // Starts out non-empty so that a concat that added to its output, instead of replacing
            // it, would show.
            VelkString* out = velk_string_alloc_set_str("old text that is replaced");
            path_concat(c.path, c.suffix, out);
            if(strcmp(velk_string_get_cstr(out), c.expected) != 0)
                sim_harness_print("concat '%s' '%s' -> '%s'\n", c.path, c.suffix, velk_string_get_cstr(out));
            velk_string_free(out);
        }

        // A name without a slash comes back whole, while "/a" gives an empty string because its
        // only slash is the first character.
        const Case dirname[] = {
            {"/ext/a/b.txt", nullptr, "/ext/a"},
            {"/ext/a/", nullptr, "/ext"},
            {"/a", nullptr, ""},
            {"name", nullptr, "name"},
            {" /ext/x \r\n", nullptr, "/ext"},
            {"/", nullptr, ""},
        };
        for(const auto& c : dirname) {
            path_extract_dirname(c.path, s);
            if(strcmp(velk_string_get_cstr(s), c.expected) != 0)
                sim_harness_print("dirname '%s' -> '%s'\n", c.path, velk_string_get_cstr(s));
        }

        const Case cleanup[] = {
            {"  /ext/dir//  ", nullptr, "/ext/dir"}, {"/", nullptr, "/"}, {"///", nullptr, "/"},
            {"\t\n", nullptr, ""}, {"a/b", nullptr, "a/b"},
        };
        for(const auto& c : cleanup) {
            velk_string_set_str(s, c.path);
            path_cleanup(s);
            if(strcmp(velk_string_get_cstr(s), c.expected) != 0)
                sim_harness_print("cleanup '%s' -> '%s'\n", c.path, velk_string_get_cstr(s));
        }

        // The output may be the string the path text comes from.
        velk_string_set_str(s, "/ext/long/enough/to/live/on/the/heap");
        // The path pointer refers to the text of s itself, so clearing s before that text is used
        // would lose the prefix.
        path_concat(velk_string_get_cstr(s), "x", s);
        SIM_CHECK_STREQ(velk_string_get_cstr(s), "/ext/long/enough/to/live/on/the/heap/x");
        velk_string_free(s);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "") << "mismatches:\n" << r.output;
}

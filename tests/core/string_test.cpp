/*
 * Pins down the string type: where its text is stored, how storage grows and shrinks, and what
 * searching, cutting, replacing and formatting give at their edges. Storage is observed from
 * outside, through free heap and block sizes, so the expected numbers include the heap's header
 * and rounding as well as the growth rule. The scenarios mostly reuse one string from step to
 * step, which makes their order matter.
 */
#include "tests/core/core_test.h"

#include <string.h>

using core_test::run;

TEST(CoreString, InlineUpToSixBytesThenHeapGrowsByHalf) {
    auto r = run([] {
        VelkString* s = velk_string_alloc_set_str("abcdef");
        // Taken after the allocation, so the differences below show just the text's own block, not
        // the string object.
        size_t before = memmgr_get_free_heap();
        velk_string_push_back(s, 'g');
        // 8 bytes needed, block of 12 (charged 24 with header and rounding).
        SIM_CHECK_EQ(before - memmgr_get_free_heap(), 24);
        SIM_CHECK_STREQ(velk_string_get_cstr(s), "abcdefg");
        velk_string_left(s, 3);
        SIM_CHECK_EQ(before - memmgr_get_free_heap(), 24); // writes never shrink
        // Reserving 0 shrinks storage to what the text needs; "abc" fits inline again and its heap
        // block is released.
        velk_string_reserve(s, 0);
        SIM_CHECK_EQ(memmgr_get_free_heap(), before); // back to the inline form
        SIM_CHECK(velk_string_equal_str(s, "abc"));
        velk_string_free(s);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreString, EachGrowthTakesHalfAgainWhatIsNeeded) {
    auto r = run([] {
        // Heap blocks are charged with their 8-byte header, rounded up to 8.
        struct Step {
            size_t length; // text length after the append
            size_t block;  // heap bytes of the string's storage
        } steps[] = {
            {7, 24},  // needs 8: 12 bytes
            {12, 32}, // needs 13: 19 bytes
            {19, 40}, // needs 20: 30 bytes
            {29, 40}, // needs 30: fits
            {30, 56}, // needs 31: 46 bytes
        };
        VelkString* s = velk_string_alloc_set_str("abcdef");
        // Storage needed is the length plus terminator, and a growth allocates that times 1.5,
        // rounded down. Length 12 needs 13, gets 19, and with 8 for the header 27 rounds up to 32.
        // Steps continue on the same string, so length 29 still fits the 30 bytes taken at 19.
        for(const Step& step : steps) {
            while(velk_string_size(s) < step.length) velk_string_push_back(s, 'x');
            SIM_CHECK_EQ(memmgr_heap_get_block_size(velk_string_get_cstr(s)), step.block, "length %zu", step.length);
        }
        std::string long_text(300, 'y');
        velk_string_printf(s, "%s", long_text.c_str()); // needs 301: 451 bytes
        SIM_CHECK_EQ(memmgr_heap_get_block_size(velk_string_get_cstr(s)), 464);
        // The shorter text keeps the 451-byte block, which is why the 303 bytes needed next (2 +
        // 300 + terminator) cause no growth.
        velk_string_set_str(s, "ab");
        velk_string_replace_at(s, 1, 0, long_text.c_str()); // needs 303: fits
        SIM_CHECK_EQ(memmgr_heap_get_block_size(velk_string_get_cstr(s)), 464);
        velk_string_reserve(s, 0); // exactly 303 bytes
        SIM_CHECK_EQ(memmgr_heap_get_block_size(velk_string_get_cstr(s)), 312);
        // One byte over the exact fit: 304 grows to 456, and 8 more for the header is 464 without
        // rounding.
        velk_string_cat_str(s, "z"); // needs 304: 456 bytes
        SIM_CHECK_EQ(memmgr_heap_get_block_size(velk_string_get_cstr(s)), 464);
        velk_string_free(s);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreString, SearchCutTrimCompare) {
    auto r = run([] {
        VelkString* s = velk_string_alloc_set_str("hello world");
        SIM_CHECK_EQ(velk_string_search_char(s, 'o', 0), 4);
        SIM_CHECK_EQ(velk_string_search_char(s, 'o', 5), 7);
        SIM_CHECK_EQ(velk_string_search_char(s, 'z', 0), VELK_STRING_FAILURE);
        // A start equal to the size (11) is allowed and finds nothing; one above it fails a check.
        SIM_CHECK_EQ(velk_string_search_char(s, 'd', 11), VELK_STRING_FAILURE);
        // Searches from the end, with the start as lower bound: the last 'o' is at 7, so a start
        // of 8 finds none.
        SIM_CHECK_EQ(velk_string_search_rchar(s, 'o', 0), 7);
        SIM_CHECK_EQ(velk_string_search_rchar(s, 'o', 8), VELK_STRING_FAILURE);
        SIM_CHECK_EQ(velk_string_search_str(s, "wor", 0), 6);
        SIM_CHECK_EQ(velk_string_search_str(s, "hello", 1), VELK_STRING_FAILURE);
        SIM_CHECK(velk_string_start_with_str(s, "") && velk_string_end_with_str(s, ""));
        SIM_CHECK(velk_string_end_with_str(s, "world") && !velk_string_end_with_str(s, "a hello world"));
        SIM_CHECK(velk_string_cmp_str(s, "hello") > 0 && velk_string_cmp_str(s, "hellp") < 0);

        velk_string_left(s, 11);
        SIM_CHECK(velk_string_equal_str(s, "hello world"));
        // left keeps that many characters, right drops that many from the front, so 11 empties the
        // text and 1 later gives "ello".
        velk_string_right(s, 11);
        SIM_CHECK(velk_string_empty(s));
        velk_string_set_str(s, "hello world");
        velk_string_left(s, 5);
        SIM_CHECK(velk_string_equal_str(s, "hello"));
        velk_string_right(s, 1);
        SIM_CHECK(velk_string_equal_str(s, "ello"));

        velk_string_set_str(s, " \r\n\r\n ");
        velk_string_trim(s, " \r\n");
        SIM_CHECK(velk_string_empty(s));
        velk_string_set_str(s, "--a-b--");
        velk_string_trim(s, "-");
        SIM_CHECK(velk_string_equal_str(s, "a-b"));

        velk_string_set_str(s, "path/to/file");
        velk_string_replace_at(s, 5, 2, "from/a/long/way");
        SIM_CHECK(velk_string_equal_str(s, "path/from/a/long/way/file"));
        velk_string_replace_at(s, 0, 21, "");
        SIM_CHECK(velk_string_equal_str(s, "file"));
        velk_string_set_strn(s, "abcdef", 3);
        SIM_CHECK(velk_string_equal_str(s, "abc"));
        // The count is an upper limit: copying ends at the terminator after two characters.
        velk_string_set_strn(s, "ab", 30);
        SIM_CHECK(velk_string_equal_str(s, "ab"));
        velk_string_free(s);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreString, FormattingGrowsAndMayUseItsOwnText) {
    auto r = run([] {
        VelkString* s = velk_string_alloc();
        std::string long_text(300, 'x');
        SIM_CHECK_EQ(velk_string_printf(s, "%s", long_text.c_str()), 300);
        SIM_CHECK(velk_string_size(s) == 300 && velk_string_get_cstr(s) == long_text);
        SIM_CHECK_EQ(velk_string_printf(s, "%.3f V %d%%", 3.3004, 42), 11);
        SIM_CHECK(velk_string_equal_str(s, "3.300 V 42%"));

        // The string's own text as an argument: doubled, for short and long texts.
        velk_string_set_str(s, "ab");
        // The argument points into the buffer being written, so the result has to be formatted
        // before the old text is overwritten or its storage moved.
        velk_string_cat_printf(s, "%s", velk_string_get_cstr(s));
        SIM_CHECK(velk_string_equal_str(s, "abab"));
        velk_string_printf(s, "%s%s", velk_string_get_cstr(s), velk_string_get_cstr(s));
        SIM_CHECK(velk_string_equal_str(s, "abababab"));
        velk_string_set_str(s, long_text.c_str());
        velk_string_printf(s, "<%s>", velk_string_get_cstr(s));
        SIM_CHECK_EQ(velk_string_get_cstr(s), "<" + long_text + ">");
        velk_string_set_str(s, velk_string_get_cstr(s) + 1);
        SIM_CHECK_EQ(velk_string_get_cstr(s), long_text + ">");
        velk_string_cat_str(s, velk_string_get_cstr(s));
        SIM_CHECK_EQ(velk_string_size(s), 602);
        velk_string_set_str(s, "abc");
        // Replaces 'b' with the old "abc": a + abc + c.
        velk_string_replace_at(s, 1, 1, velk_string_get_cstr(s));
        SIM_CHECK(velk_string_equal_str(s, "aabcc"));
        velk_string_free(s);
    }, false);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST(CoreString, PreconditionsStopTheSystem) {
    struct Case {
        const char* name;
        void (*fn)(VelkString*);
    } cases[] = {
        {"search start above size", [](VelkString* s) { velk_string_search_char(s, 'a', 4); }},
        {"char index at size", [](VelkString* s) { velk_string_get_char(s, 3); }},
        {"replace past the end", [](VelkString* s) { velk_string_replace_at(s, 2, 2, "x"); }},
        {"null text", [](VelkString* s) { velk_string_set_str(s, nullptr); }},
    };
    // A failed check ends the run, so each case gets a fresh one. The text is 3 long: start 4 and
    // index 3 are out of range, and replacing 2 characters at 2 would end at 4.
    for(const Case& c : cases) {
        auto r = run([&] {
            VelkString* s = velk_string_alloc_set_str("abc");
            c.fn(s);
        });
        EXPECT_CRASH(r, "Test", "velk_check failed");
    }
}

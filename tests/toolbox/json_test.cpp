// JSON configuration records in memory: parsing, booleans with defaults, the printed text.
#include <lib/toolbox/json_helper.h>

#include <gtest/gtest.h>

#include <core/memmgr.h>
#include <cstring>
#include <string>

namespace {
// The printed text is heap memory that the caller owns; it is copied and released here.
std::string printed(JsonConfig* c) {
    char* text = json_config_print(c);
    std::string s(text);
    velk_free(text);
    return s;
}
} // namespace

TEST(ToolboxJson, ParseStatusTable) {
    struct Case {
        const char* text;
        JsonConfigStatus status;
        bool write_pending;
    } cases[] = {
        {"{\"a\": true}", JsonConfigStatusOk, false},
        {"{}", JsonConfigStatusOk, false},
        {"", JsonConfigStatusMissing, true},
        {"{\"a\": ", JsonConfigStatusMissing, true},
        {"not json", JsonConfigStatusMissing, true},
        // Valid JSON whose root is not an object cannot hold members.
        {"[]", JsonConfigStatusMissing, true},
        {"5", JsonConfigStatusMissing, true},
        {"\"text\"", JsonConfigStatusMissing, true},
        {"null", JsonConfigStatusMissing, true},
        // Nesting as deep as a small stack can parse, and one level deeper (refused unparsed).
        {nullptr, JsonConfigStatusOk, false},
        {nullptr, JsonConfigStatusMissing, true},
    };
    // The root object is one level itself, so depth - 1 arrays inside it reach the limit exactly
    // and depth arrays go one past it. The brackets of member b in the deepest text sit inside a
    // string value and must not count as nesting.
    const size_t depth = JSON_HELPER_MAX_NESTING;
    const std::string deepest = "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ", \"b\": \"[[[[\"}";
    const std::string too_deep = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    // Rows 9 and 10 are the two null rows at the end of the table, so a row added before them
    // shifts these indexes. The strings must outlive the loop because the table keeps plain
    // pointers into them.
    cases[9].text = deepest.c_str();
    cases[10].text = too_deep.c_str();
    for(const auto& c : cases) {
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_parse(config, c.text, std::strlen(c.text)), c.status) << c.text;
        EXPECT_EQ(config->write_pending, c.write_pending) << c.text;
        // A refused text must leave an empty object behind, not a null or half-parsed tree.
        if(c.status == JsonConfigStatusMissing) {
            EXPECT_EQ(printed(config), "{\n}") << c.text;
        }
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    }
}

TEST(ToolboxJson, DefaultsSurviveANonObjectRoot) {
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_parse(config, "[1, 2]", 6), JsonConfigStatusMissing);
    bool value = false;
    const bool yes = true;
    // The status still says Missing although the default fills value: the caller learns that the
    // member was not there, while the default is also stored in the records, as the printed text
    // shows.
    EXPECT_EQ(json_config_read_bool(config, "firmware", &value, &yes), JsonConfigStatusMissing);
    EXPECT_TRUE(value);
    EXPECT_EQ(printed(config), "{\n\t\"firmware\":\ttrue\n}");
    json_config_free(config);
}

TEST(ToolboxJson, WriteReplacesDuplicateMembers) {
    const char* text = "{\"radio\": 1, \"app\": true, \"radio\": false}";
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_parse(config, text, std::strlen(text)), JsonConfigStatusOk);
    // Both radio members have to go, the number and the boolean. The new one is appended, which is
    // why app comes first in the printed text.
    json_config_write_bool(config, "radio", true);
    bool value = false;
    EXPECT_EQ(json_config_read_bool(config, "radio", &value, nullptr), JsonConfigStatusOk);
    EXPECT_TRUE(value);
    EXPECT_EQ(printed(config), "{\n\t\"app\":\ttrue,\n\t\"radio\":\ttrue\n}");
    json_config_free(config);
}

TEST(ToolboxJson, ReadAndWriteBooleans) {
    const char* text = "{\"radio\": false, \"app\": true, \"num\": 1, \"str\": \"true\"}";
    JsonConfig* config = json_config_alloc();
    ASSERT_EQ(json_config_parse(config, text, std::strlen(text)), JsonConfigStatusOk);

    bool value = true;
    EXPECT_EQ(json_config_read_bool(config, "radio", &value, nullptr), JsonConfigStatusOk);
    EXPECT_FALSE(value);
    EXPECT_EQ(json_config_read_bool(config, "app", &value, nullptr), JsonConfigStatusOk);
    EXPECT_TRUE(value);
    EXPECT_FALSE(config->write_pending);

    // Missing or not a boolean: untouched without a default, the default otherwise.
    for(const char* key : {"absent", "num", "str"}) {
        // The default read below sets the flag, so it is cleared for each key; otherwise the check
        // after the first read would see the previous round's write.
        config->write_pending = false;
        value = true;
        EXPECT_EQ(json_config_read_bool(config, key, &value, nullptr), JsonConfigStatusMissing) << key;
        EXPECT_TRUE(value) << key;
        EXPECT_FALSE(config->write_pending) << key;
        const bool no = false;
        EXPECT_EQ(json_config_read_bool(config, key, &value, &no), JsonConfigStatusMissing) << key;
        EXPECT_FALSE(value) << key;
        EXPECT_TRUE(config->write_pending) << key;
        EXPECT_EQ(json_config_read_bool(config, key, &value, nullptr), JsonConfigStatusOk) << key;
    }

    // A write replaces the member instead of adding a second one.
    EXPECT_EQ(json_config_write_bool(config, "radio", true), JsonConfigStatusOk);
    // app keeps its place because it was not written. Each default removed the old member, if
    // there was one, and appended a boolean, so absent, num and str follow in loop order, and
    // radio, written last, ends the list.
    EXPECT_EQ(printed(config),
              "{\n\t\"app\":\ttrue,\n\t\"absent\":\tfalse,\n\t\"num\":\tfalse,\n\t\"str\":\tfalse,\n\t\"radio\":\ttrue\n}");
    json_config_free(config);
}

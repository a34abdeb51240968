// The resource manifest reader: line kinds, malformed lines, forward and backward walks.
#include "tools/host_core/host_core.h"
#include "tools/morvane-pack/pack_host_flash.h"

#include <lib/toolbox/update_lib/resources/manifest.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds manifest texts to the resource manifest reader and compares the entries it yields, written
// as short strings, with expected lists. Walker owns a reader over one text, and its forward and
// backward walks share that reader's position. So a full backward walk needs a forward walk to the
// end first, and resource_manifest_rewind starts over.
const std::string kHash = "00112233445566778899aabbccddeeff";

// Entries as "type:name[:size]" strings.
std::string describe(const ResourceManifestEntry* e) {
    std::string s = std::to_string(e->type) + ":" + velk_string_get_cstr(e->name);
    if(e->type == ResourceManifestEntryTypeFile) s += ":" + std::to_string(e->size);
    return s;
}

// Neither walk rewinds: forward() begins after the entry returned last and backward() before it.
// Each entry is turned into a string before the next call to the reader.
struct Walker {
    UpdateMemoryReader state{};
    UpdateReader reader{};
    ResourceManifestReader* rm = nullptr;
    explicit Walker(const std::string& text) {
        update_reader_init_memory(&reader, &state, text.data(), text.size());
        rm = resource_manifest_reader_alloc_reader(&reader);
    }
    ~Walker() { resource_manifest_reader_free(rm); }
    std::vector<std::string> forward() {
        std::vector<std::string> out;
        while(ResourceManifestEntry* e = resource_manifest_reader_next(rm)) out.push_back(describe(e));
        return out;
    }
    std::vector<std::string> backward() {
        std::vector<std::string> out;
        while(ResourceManifestEntry* e = resource_manifest_reader_previous(rm)) out.push_back(describe(e));
        return out;
    }
};

// A line longer than the reader takes in is passed over in both directions; one at the limit is an
// entry. Nothing of the long line is held in memory.
TEST(PackResourceManifest, OverlongLinesArePassedOver) {
    const std::string prefix = "F:" + kHash + ":7:";
    // The prefix counts towards the limit, so this whole line, without its line feed, is exactly
    // RESOURCE_MANIFEST_MAX_LINE long.
    const std::string at_limit = prefix + std::string(RESOURCE_MANIFEST_MAX_LINE - prefix.size(), 'n');
    const std::string text = "D:a\n" + at_limit + "\n" + prefix + std::string(3u << 20, 'x') + "\r\nD:b\n" +
                             "D:" + std::string(RESOURCE_MANIFEST_MAX_LINE, 'y');
    // The last line is two characters over the limit and has no line feed, so the backward walk
    // has to get past an overlong line before its first entry.
    Walker w(text);
    const std::vector<std::string> forward = {"3:a", "4:" + at_limit.substr(prefix.size()) + ":7", "3:b"};
    EXPECT_EQ(w.forward(), forward);
    EXPECT_EQ(w.backward(), std::vector<std::string>(forward.rbegin(), forward.rend()));
}

TEST(PackResourceManifest, ForwardAndBackward) {
    const std::string text = "V:1.2\nT:1700000000\nD:fonts\nF:" + kHash + ":1234:fonts/a.font\nD:fonts/sub\n";
    Walker w(text);
    const std::vector<std::string> forward = {"1:1.2", "2:1700000000", "3:fonts", "4:fonts/a.font:1234", "3:fonts/sub"};
    EXPECT_EQ(w.forward(), forward);
    // From the end, backwards: every entry line once, last to first.
    EXPECT_EQ(w.backward(), std::vector<std::string>(forward.rbegin(), forward.rend()));
    // Going back past the first entry gives null and leaves the position on that entry, so the
    // next forward step returns the second one.
    EXPECT_EQ(resource_manifest_reader_previous(w.rm), nullptr);
    // After the backward walk reached the first entry, forward goes on after it.
    ResourceManifestEntry* e = resource_manifest_reader_next(w.rm);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(describe(e), "2:1700000000");
    resource_manifest_rewind(w.rm);
    EXPECT_EQ(w.forward(), forward);

    resource_manifest_rewind(w.rm);
    ASSERT_NE(resource_manifest_reader_next(w.rm), nullptr);
    ResourceManifestEntry* second = resource_manifest_reader_next(w.rm);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->type, ResourceManifestEntryTypeTimestamp);
    // previous() gives the entry before the one returned last.
    ASSERT_NE((e = resource_manifest_reader_previous(w.rm)), nullptr);
    EXPECT_EQ(describe(e), "1:1.2");

    // The hash bytes of a file line.
    resource_manifest_rewind(w.rm);
    // The loop body is empty on purpose; the condition steps past the version, timestamp and
    // folder lines. It also ends on null, which the assertion below catches.
    while((e = resource_manifest_reader_next(w.rm)) && e->type != ResourceManifestEntryTypeFile) {
    }
    ASSERT_NE(e, nullptr);
    // The hash text repeats each digit, so byte i is i * 0x11: byte 10 is 0xaa.
    for(int i = 0; i < 16; i++) EXPECT_EQ(e->hash[i], i * 0x11) << i;
}

TEST(PackResourceManifest, LineForms) {
    // Most malformed lines are skipped and reading goes on, but a file line with an empty size
    // ends it, so D:b after it is not returned. Only a whole ".." path component makes a name
    // leave the volume: "ok..name" stays. Colons after the size belong to the name.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> forward;
    } cases[] = {
        {"blanks, CR LF, other letters, no final line feed",
            "  D:a \r\n\n\tX:ignored\n# comment\nD:b/c", {"3:a", "3:b/c"}},
        {"31-digit hash skipped", "F:" + kHash.substr(1) + ":5:x\nD:d\n", {"3:d"}},
        {"33-digit hash skipped", "F:0" + kHash + ":5:x\nD:d\n", {"3:d"}},
        {"empty size ends the reading", "D:a\nF:" + kHash + "::x\nD:b\n", {"3:a"}},
        {"size with blanks and a name with colons", "F:" + kHash + ":  42:dir/a:b\n", {"4:dir/a:b:42"}},
        {"size 0", "F:" + kHash + ":0:empty\n", {"4:empty:0"}},
        {"names leaving the volume are skipped", "D:../bkp\nF:" + kHash + ":1:fonts/../../x\nD:ok..name\n",
            {"3:ok..name"}},
        {"bare letter", "V\n", {"1:"}},
    };
    for(const Case& c : cases) {
        Walker w(c.text);
        EXPECT_EQ(w.forward(), c.forward) << c.what;
    }
}

TEST(PackResourceManifest, LongLinesAcrossTheReadWindow) {
    std::string text;
    std::vector<std::string> names;
    // The lines grow from 82 to 334 characters, so their ends fall at changing offsets in the
    // reader's window. The size i * 1000 and the changing letter tell the entries apart.
    for(int i = 0; i < 20; i++) {
        std::string name = "dir" + std::to_string(i) + "/" + std::string(40 + i * 13, 'a' + i % 26);
        names.push_back("4:" + name + ":" + std::to_string(i * 1000));
        text += "F:" + kHash + ":" + std::to_string(i * 1000) + ":" + name + "\n";
    }
    Walker w(text);
    EXPECT_EQ(w.forward(), names);
    EXPECT_EQ(w.backward(), std::vector<std::string>(names.rbegin(), names.rend()));
}

TEST(PackResourceManifest, EmptyFile) {
    Walker w("");
    EXPECT_EQ(resource_manifest_reader_next(w.rm), nullptr);
    // Stepping back must also give null when no entry was ever returned.
    EXPECT_EQ(resource_manifest_reader_previous(w.rm), nullptr);
}

} // namespace

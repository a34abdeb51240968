// Update manifest, pointer file, package validation and the session selection.
#include "tests/pack/pack_mem_files.h"
#include "tools/host_core/host_core.h"
#include "tools/morvane-pack/pack_host_flash.h"

#include <core/memmgr.h>
#include <lib/toolbox/crc32_calc.h>
#include <lib/toolbox/json_helper.h>
#include <lib/toolbox/update_lib/update_config.h>
#include <lib/toolbox/update_lib/update_manifest.h>
#include <lib/toolbox/update_lib/update_session.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Lets a unique_ptr own the manifest, so it is released even when a failed ASSERT_ returns from
// the test early.
struct ManifestDeleter {
    void operator()(UpdateManifest* m) const { updater_manifest_free(m); }
};
using ManifestPtr = std::unique_ptr<UpdateManifest, ManifestDeleter>;

ManifestPtr new_manifest() {
    return ManifestPtr(updater_manifest_alloc());
}

// Copies the text into a std::string, so EXPECT_EQ compares characters and not the addresses of
// two C strings.
std::string str(const VelkString* s) {
    return velk_string_get_cstr(s);
}

// Passes the length along with the data. The result is the parser's own verdict, and the tests
// rely on false meaning that the manifest kept its earlier values.
bool parse(UpdateManifest* m, const std::string& json) {
    return updater_manifest_init_from_memory(m, json.data(), json.size());
}

TEST(PackManifest, FieldsAndDefaults) {
    ManifestPtr m = new_manifest();
    for(UpdateManifestPath p : {UpdateManifestPathStage, UpdateManifestPathResources, UpdateManifestPath917,
                                UpdateManifestPath917Radio, UpdateManifestPathDfu}) {
        // A new manifest already holds a string for each path, empty but not null. This has to be
        // an ASSERT_, because the next line uses the pointer.
        ASSERT_NE(updater_manifest_get_path(m.get(), p), nullptr);
        EXPECT_TRUE(velk_string_empty(updater_manifest_get_path(m.get(), p)));
    }
    // 5 is none of the paths looped over above, and the getter must answer such a value with null.
    EXPECT_EQ(updater_manifest_get_path(m.get(), static_cast<UpdateManifestPath>(5)), nullptr);

    // 4294967295 is the largest uint32_t, so the CRC would not survive a trip through a signed
    // 32-bit integer. The unknown key "extra", an array, must not make the parse fail.
    ASSERT_TRUE(parse(m.get(), R"({"version":1,"target":22,"updater_stage_crc32":4294967295,
        "updater_stage":"s.bin","updater_resources":"r.tar","updater_sil_fw":"a.rps",
        "updater_sil_radio_fw":"n.rps","updater_dfu":"fw.dfu","update_name":"Spring",
        "security_flags":7,"extra":[1,2]})"));
    EXPECT_EQ(updater_manifest_get_version(m.get()), 1u);
    EXPECT_EQ(updater_manifest_get_target(m.get()), 22);
    EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m.get()), 0xFFFFFFFFu);
    EXPECT_EQ(m->security_flags, 7u);
    EXPECT_EQ(str(updater_manifest_get_path(m.get(), UpdateManifestPathStage)), "s.bin");
    EXPECT_EQ(str(updater_manifest_get_path(m.get(), UpdateManifestPathResources)), "r.tar");
    EXPECT_EQ(str(updater_manifest_get_path(m.get(), UpdateManifestPath917)), "a.rps");
    EXPECT_EQ(str(updater_manifest_get_path(m.get(), UpdateManifestPath917Radio)), "n.rps");
    EXPECT_EQ(str(updater_manifest_get_path(m.get(), UpdateManifestPathDfu)), "fw.dfu");
    EXPECT_EQ(str(m->update_name), "Spring");

    // A second parse resets what is absent, null or of another type; invalid JSON, and a part
    // named by something that is not a path, change nothing.
    for(const char* part : {R"({"updater_resources":5})", R"({"updater_dfu":true})", R"({"updater_stage":["a"]})",
                            R"({"updater_sil_fw":{}})", R"({"updater_sil_radio_fw":1.5})"}) {
        EXPECT_FALSE(parse(m.get(), part)) << part;
        // Four of the five parts do not mention updater_resources, and a successful parse would
        // have reset it as absent. Finding "r.tar" still there shows that a wrongly typed path is
        // refused before the reset touches the manifest.
        EXPECT_EQ(str(updater_manifest_get_path(m.get(), UpdateManifestPathResources)), "r.tar") << part;
    }
    // Null is accepted for a path and empties it, while a number or bool there was refused above.
    // A target given as the string "22" is no error either, but reads as 0. Version 2 is stored as
    // it is: parsing does not judge it, the later validation does.
    ASSERT_TRUE(parse(m.get(), R"({"updater_resources":null,"updater_dfu":null,"target":"22","version":2})"));
    EXPECT_EQ(m->version, 2u);
    EXPECT_EQ(m->target, 0);
    EXPECT_EQ(m->updater_stage_crc32, 0u);
    EXPECT_TRUE(velk_string_empty(m->updater_resources));
    EXPECT_TRUE(velk_string_empty(m->updater_dfu));
    EXPECT_TRUE(velk_string_empty(m->update_name));
    // The cut-off text carries version 1, so a version that is still 2 shows that nothing of it
    // was applied.
    EXPECT_FALSE(parse(m.get(), R"({"version":1,)"));
    EXPECT_EQ(m->version, 2u);
}

// The CRC is clamped to the range of uint32_t: -5 becomes 0 and 1e30 becomes 0xFFFFFFFF.
// 3735928559 lies above the signed 32-bit maximum of 2147483647 and must still come through
// exactly. A fraction is cut off, not rounded, so 12.9 gives 12.
TEST(PackManifest, NumbersOutOfRangeSaturate) {
    struct Case {
        const char* json;
        uint32_t crc;
    } cases[] = {
        {R"({"updater_stage_crc32":-5})", 0},
        {R"({"updater_stage_crc32":1e30})", 0xFFFFFFFFu},
        {R"({"updater_stage_crc32":3735928559})", 0xDEADBEEFu},
        {R"({"updater_stage_crc32":12.9})", 12},
    };
    for(const Case& c : cases) {
        // A new manifest for each row keeps the CRC of one row from being taken for the result of
        // the next.
        ManifestPtr m = new_manifest();
        ASSERT_TRUE(parse(m.get(), c.json)) << c.json;
        EXPECT_EQ(m->updater_stage_crc32, c.crc) << c.json;
    }
}

TEST(PackManifest, PrefixPaths) {
    ManifestPtr m = new_manifest();
    // The stage has a space and a slash at both ends. Prefixing strips them and joins with a
    // single slash, so " /sub/s.bin/ " becomes "/ext/update/pkg/sub/s.bin", with the inner slash
    // kept.
    ASSERT_TRUE(parse(m.get(), R"({"updater_dfu":"fw.dfu","updater_stage":" /sub/s.bin/ ","update_name":"n"})"));
    updater_manifest_prefix_paths(m.get(), "/ext/update/pkg");
    EXPECT_EQ(str(m->updater_dfu), "/ext/update/pkg/fw.dfu");
    EXPECT_EQ(str(m->updater_stage), "/ext/update/pkg/sub/s.bin");
    // An absent path stays empty and does not turn into the bare folder, which is what lets
    // validation still recognise a manifest without a stage.
    EXPECT_TRUE(velk_string_empty(m->updater_resources));
    EXPECT_EQ(str(m->update_name), "n");
}

// The folder part of this path is what the loader puts before the stage name. The stage entries
// and the expected logs below spell out the same folder, so they have to change together.
const char* kManifestPath = "/ext/update/pkg/update.json";
const std::string kStage = "stage contents";

// The stage name goes in unescaped, so it must not contain a quote or a backslash. The CRC is
// written in decimal, as JSON has no hexadecimal numbers.
std::string manifest_json(int version, int target, uint32_t crc, const char* stage = "stage.bin") {
    return "{\"version\":" + std::to_string(version) + ",\"target\":" + std::to_string(target) +
           ",\"updater_stage\":\"" + stage + "\",\"updater_stage_crc32\":" + std::to_string(crc) + "}";
}

// Fixes the order of the checks as well as their results: the row with both version 2 and target 5
// must report the version, so that check comes before the target. The stage line is logged even
// where version or target then fails, so the paths are prefixed before those checks. Flipping the
// lowest bit with crc ^ 1 gives a CRC that is certain to differ, and the log shows both values as
// eight uppercase hex digits.
TEST(PackUpdateConfig, ValidationResultsAndLogs) {
    const uint32_t crc = crc32_calc_buffer(0, kStage.data(), kStage.size());
    struct Case {
        const char* what;
        std::string manifest; // empty: no manifest file
        UpdateConfigValidation result;
        std::string log;
    } cases[] = {
        {"valid", manifest_json(1, 22, crc), UpdateConfigValidationOK,
            "[I][Updater] Updater stage from manifest: /ext/update/pkg/stage.bin\n"},
        {"missing", "", UpdateConfigValidationManifestPathInvalid,
            "[E][Updater] Failed to open manifest '/ext/update/pkg/update.json'\n"},
        {"not json", "{nope", UpdateConfigValidationManifestInvalid,
            "[E][Updater] Failed to read manifest '/ext/update/pkg/update.json'\n"},
        {"version 2 with wrong target", manifest_json(2, 5, crc), UpdateConfigValidationOutdatedManifestVersion,
            "[I][Updater] Updater stage from manifest: /ext/update/pkg/stage.bin\n"
            "[E][Updater] Manifest version mismatch: expected 1, got 2\n"},
        {"no version", "{\"target\":22}", UpdateConfigValidationOutdatedManifestVersion,
            "[I][Updater] Updater stage from manifest: \n"
            "[E][Updater] Manifest version mismatch: expected 1, got 0\n"},
        {"target", manifest_json(1, 21, crc), UpdateConfigValidationTargetMismatch,
            "[I][Updater] Updater stage from manifest: /ext/update/pkg/stage.bin\n"
            "[E][Updater] Target mismatch: manifest for '21', device is '22'\n"},
        {"no stage", "{\"version\":1,\"target\":22}", UpdateConfigValidationStageMissing,
            "[I][Updater] Updater stage from manifest: \n[E][Updater] Stage path is empty in manifest\n"},
        {"stage absent", manifest_json(1, 22, crc, "gone.bin"), UpdateConfigValidationStageMissing,
            "[I][Updater] Updater stage from manifest: /ext/update/pkg/gone.bin\n"
            "[E][Updater] Failed to open stage file /ext/update/pkg/gone.bin\n"},
        {"stage crc", manifest_json(1, 22, crc ^ 1), UpdateConfigValidationStageIntegrityError,
            "[I][Updater] Updater stage from manifest: /ext/update/pkg/stage.bin\n"
            "[E][Updater] Stage /ext/update/pkg/stage.bin CRC mismatch: expected " +
                [&] { char b[9]; snprintf(b, 9, "%08X", crc ^ 1); return std::string(b); }() + ", got " +
                [&] { char b[9]; snprintf(b, 9, "%08X", crc); return std::string(b); }() + "\n"},
    };
    for(const Case& c : cases) {
        PackMemFiles mem;
        // Without an entry the open itself fails. A manifest that exists but has no bytes is a
        // different result, covered by the size limits test.
        if(!c.manifest.empty()) mem.files[kManifestPath] = c.manifest;
        // The stage file is present in each row, which is why the "stage absent" row names
        // gone.bin instead.
        mem.files["/ext/update/pkg/stage.bin"] = kStage;
        ManifestPtr m = new_manifest();
        // Empties the log first, so the exact comparison below sees only what this load wrote.
        host_core_log_take();
        EXPECT_EQ(update_config_load_from(m.get(), mem.source(), kManifestPath, 22), c.result) << c.what;
        EXPECT_EQ(host_core_log_take(), c.log) << c.what;
        // The loader must close what it opened on the failing ways out too, not just on success.
        EXPECT_FALSE(mem.is_open()) << c.what;
    }
}

TEST(PackUpdateConfig, ManifestSizeLimits) {
    const uint32_t crc = crc32_calc_buffer(0, kStage.data(), kStage.size());
    std::string body = manifest_json(1, 22, crc);
    // The limit is inclusive: 10240 bytes load and 10241 are refused, although the JSON is valid
    // in both. An empty file counts as an invalid manifest, not as a missing one. A size other
    // than 0 must be at least body.size(), because the padding is an unsigned subtraction that
    // would wrap to a huge count.
    struct Case {
        size_t size;
        UpdateConfigValidation result;
    } cases[] = {{0, UpdateConfigValidationManifestInvalid}, {10240, UpdateConfigValidationOK},
                 {10241, UpdateConfigValidationManifestInvalid}};
    for(const Case& c : cases) {
        PackMemFiles mem;
        // White space pads valid JSON to the size wanted.
        mem.files[kManifestPath] = c.size ? body + std::string(c.size - body.size(), ' ') : "";
        mem.files["/ext/update/pkg/stage.bin"] = kStage;
        ManifestPtr m = new_manifest();
        EXPECT_EQ(update_config_load_from(m.get(), mem.source(), kManifestPath, 22), c.result) << c.size;
    }
    // Drops the lines these loads logged, so they do not turn up in a later test that reads the
    // log.
    host_core_log_take();
}

// At most 255 bytes of the pointer are used: in the 256 byte row the final "b" is dropped and the
// read still succeeds. Nothing is trimmed, so a line feed stays part of the path. An empty file
// fails although the read status itself is OK, since zero bytes give no path.
TEST(PackUpdateConfig, PointerFile) {
    struct Case {
        const char* what;
        bool present;
        std::string content;
        bool ok;
        std::string path;
        std::string error_log;
    } cases[] = {
        {"plain", true, "/ext/update/pkg/update.json", true, "/ext/update/pkg/update.json", ""},
        {"line feed kept", true, "/ext/u.json\n", true, "/ext/u.json\n", ""},
        {"255 bytes", true, std::string(255, 'a'), true, std::string(255, 'a'), ""},
        {"256 bytes", true, std::string(255, 'a') + "b", true, std::string(255, 'a'), ""},
        {"empty", true, "", false, "", "[E][Updater] Ptr read failed: OK, Bytes: 0\n"},
        {"missing", false, "", false, "",
            "[E][Updater] Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist\n"},
    };
    for(const Case& c : cases) {
        PackMemFiles mem;
        if(c.present) mem.files["/ext/.sys_update.txt"] = c.content;
        // Starts with old text, so the failing rows show that the reader clears the string and
        // does not leave a stale path behind.
        VelkString* out = velk_string_alloc_set_str("stale");
        host_core_log_take();
        EXPECT_EQ(update_config_read_pointer_from(mem.source(), out), c.ok) << c.what;
        EXPECT_EQ(str(out), c.path) << c.what;
        std::string log = host_core_log_take();
        // The first debug line comes before the open, so it is expected even for a missing file.
        // After it comes either the row's error or the line with the path, never both.
        std::string expected = "[D][Updater] Reading ptr: /ext/.sys_update.txt\n" + c.error_log;
        if(c.ok) expected += "[D][Updater] Update path read: '" + c.path + "'\n";
        EXPECT_EQ(log, expected) << c.what;
        EXPECT_FALSE(mem.is_open()) << c.what;
        velk_string_free(out);
    }

    // A line feed in the pointer makes the manifest path unknown.
    PackMemFiles mem;
    mem.files["/ext/.sys_update.txt"] = std::string(kManifestPath) + "\n";
    // The manifest exists under the plain path, so only the line feed can make the open fail. The
    // CRC of 0 plays no part, as the load ends before any stage is checked.
    mem.files[kManifestPath] = manifest_json(1, 22, 0);
    VelkString* out = velk_string_alloc();
    ASSERT_TRUE(update_config_read_pointer_from(mem.source(), out));
    ManifestPtr m = new_manifest();
    EXPECT_EQ(update_config_load_from(m.get(), mem.source(), velk_string_get_cstr(out), 22),
              UpdateConfigValidationManifestPathInvalid);
    velk_string_free(out);
    host_core_log_take();
}

// The expected flags are filled in by position, with the resources flag last, so reordering the
// fields of UpdaterSessionConfig would change what the rows mean.
struct SessionCase {
    const char* what;
    const char* text;
    UpdaterSessionConfig expected;
};

// Only a JSON false deselects a part. The string "false" and the number 0 are not bools, so they
// leave the part selected, just as a missing key or unparsable text does.
TEST(PackSession, SelectionAndRewrite) {
    const SessionCase cases[] = {
        {"missing file", "", {true, true, true, true}},
        {"resources off", R"({"do_update_resources":false})", {true, true, true, false}},
        {"all off", R"({"do_update_u5_firmware":false,"do_update_917_firmware":false,
            "do_update_917_radio_stack":false,"do_update_resources":false})", {false, false, false, false}},
        {"strings and numbers count as true", R"({"do_update_u5_firmware":"false","do_update_917_firmware":0})",
            {true, true, true, true}},
        {"not json", "{{", {true, true, true, true}},
    };
    for(const SessionCase& c : cases) {
        JsonConfig* json = json_config_alloc();
        // The status is handed on unchecked, because the read has to cope with text that failed to
        // parse as well.
        JsonConfigStatus status = json_config_parse(json, c.text, strlen(c.text));
        UpdaterSessionConfig got;
        // Fills the struct with junk, since the read must set all four flags itself and may not
        // count on what the caller left there.
        memset(&got, 0xAA, sizeof(got));
        updater_session_config_read(&got, json, status);
        EXPECT_EQ(got.do_update_u5_firmware, c.expected.do_update_u5_firmware) << c.what;
        EXPECT_EQ(got.do_update_917_firmware, c.expected.do_update_917_firmware) << c.what;
        EXPECT_EQ(got.do_update_917_radio_stack, c.expected.do_update_917_radio_stack) << c.what;
        EXPECT_EQ(got.do_update_resources, c.expected.do_update_resources) << c.what;

        // Whatever was missing is now in the tree, so a rewrite lists all four keys.
        JsonConfig* again = json_config_alloc();
        // Has to follow the read, which is what adds the missing keys to the tree. The printed
        // text belongs to the caller and is released with velk_free, apart from the tree.
        char* text = json_config_print(json);
        ASSERT_EQ(json_config_parse(again, text, strlen(text)), JsonConfigStatusOk) << c.what;
        for(const char* key : {"do_update_u5_firmware", "do_update_917_firmware", "do_update_917_radio_stack",
                               "do_update_resources"}) {
            bool v = false;
            EXPECT_EQ(json_config_read_bool(again, key, &v, nullptr), JsonConfigStatusOk) << c.what << " " << key;
        }
        velk_free(text);
        json_config_free(again);
        json_config_free(json);
    }

    // An unreadable file selects everything and reads nothing.
    JsonConfig* json = json_config_alloc();
    json_config_parse(json, "{\"do_update_resources\":false}", 28);
    // Starts with all flags false, so each true below must have been written by the read.
    UpdaterSessionConfig got{};
    updater_session_config_read(&got, json, JsonConfigStatusError);
    EXPECT_TRUE(got.do_update_u5_firmware && got.do_update_917_firmware && got.do_update_917_radio_stack &&
                got.do_update_resources);
    json_config_free(json);
}

} // namespace

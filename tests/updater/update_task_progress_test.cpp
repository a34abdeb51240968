// The update task's progress model: stage weights and groups, the overall percentage, status
// texts, the error text with its "#[stage-progress]" code, and the unpack percentage.
#include <applications/system/updater/update_executor/worker/update_task_i.h>

#include <hal/velk_hal.h>
#include "tests/support/sim_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A task object without thread or storage: the progress model needs neither.
struct ProgressFixture {
    // Value-initialised, so the stage, its progress and the point counters start at zero; the
    // constructor fills in just what the progress code needs.
    UpdateExecutorTask task{};
    int calls = 0;
    std::string last_status;
    uint8_t last_percent = 0;
    UpdateExecutorTaskStage last_stage = UpdateExecutorTaskStageProgress;

    // Sets up by hand the status string, the selected groups and the point total. The string has
    // to exist before the first report, and the heap hooks before the string, so a fixture is
    // created inside a simulator run.
    explicit ProgressFixture(uint8_t groups) {
        task.state.status = velk_string_alloc();
        task.state.groups = groups;
        for(int s = 0; s < UpdateExecutorTaskStageMAX; s++) {
            // A stage adds its weight only if its group is selected. This sum is the 100 % mark
            // that the overall percentage is measured against.
            if(update_task_stage_get_group((UpdateExecutorTaskStage)s) & groups)
                task.state.total_progress_points += update_task_stage_get_weight((UpdateExecutorTaskStage)s);
        }
        // The task keeps this object's address as the context, so the fixture must stay where it
        // was built while reports can arrive.
        update_executor_task_set_progress_callback(&task, observe, this);
    }
    ~ProgressFixture() { velk_string_free(task.state.status); }

    // Static, because the callback is a plain function that gets the fixture back through its
    // context. The text is copied into a std::string, so a later change of the task's own status
    // does not alter what was recorded.
    static void observe(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
        auto* f = static_cast<ProgressFixture*>(context);
        f->calls++;
        f->last_status = status;
        f->last_stage = stage;
        f->last_percent = percent;
    }
    void set(UpdateExecutorTaskStage stage, uint8_t progress) { update_executor_task_set_progress(&task, stage, progress); }
};

constexpr uint8_t kAllGroups = UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupFirmware |
                               UpdateExecutorTaskStageGroup917Radio | UpdateExecutorTaskStageGroup917 |
                               UpdateExecutorTaskStageGroupResources;

} // namespace

TEST(UpdaterProgress, OverallPercentageFromGroupWeights) {
    SimRunResult r = sim_run([] {
        velk_hal_install_core_hooks(); // the heap
        {
            // All groups: 410 points; "Writing flash" at 50 % after the DfuSe check (13) is 4 %.
            ProgressFixture f(kAllGroups);
            SIM_CHECK_EQ(f.task.state.total_progress_points, 410);
            f.set(UpdateExecutorTaskStageValidateDFUImage, 100);
            SIM_CHECK_EQ(f.last_percent, 3); // 13 x 100 / 410
            f.set(UpdateExecutorTaskStageFlashWrite, 0);
            // The Progress stage is not a stage of its own: it moves the percentage within the
            // current one, here the flash write, whose text and completed points stay.
            f.set(UpdateExecutorTaskStageProgress, 50);
            SIM_CHECK_EQ(f.task.state.completed_stages_points, 13);
            SIM_CHECK_EQ(f.last_percent, 4);
            SIM_CHECK_EQ(f.last_status, "Writing flash");
            SIM_CHECK_EQ(f.task.state.stage_progress, 50);
            // The last stage at 100 % is the whole run.
            f.set(UpdateExecutorTaskStageResourcesFileUnpack, 100);
            // Completed points follow from the stage's place in the order, not from the stages
            // reported: the jump from the flash write straight to the unpack credits everything
            // between. The unpack weighs 73, so 337 points lie before it, and 337 + 73 = 410 gives
            // 100 %.
            SIM_CHECK_EQ(f.task.state.completed_stages_points, 410 - 73);
            SIM_CHECK_EQ(f.last_percent, 100);
            // Completed keeps the overall value and shows its own text.
            f.set(UpdateExecutorTaskStageCompleted, 100);
            SIM_CHECK_EQ(f.last_percent, 100);
            SIM_CHECK_EQ(f.last_status, "Restarting...");
        }
        {
            // Resources only: 108 points; unpack at 50 % after both clean-ups is 65 %.
            ProgressFixture f(UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupResources);
            SIM_CHECK_EQ(f.task.state.total_progress_points, 108);
            f.set(UpdateExecutorTaskStageResourcesFileCleanup, 0);
            SIM_CHECK_EQ(f.last_percent, 0);
            f.set(UpdateExecutorTaskStageResourcesDirCleanup, 0);
            // Entering the folder clean-up credits the file clean-up with its full 21 points,
            // although that stage was last reported at 0 %.
            SIM_CHECK_EQ(f.last_percent, 19); // 21 x 100 / 108
            f.set(UpdateExecutorTaskStageResourcesFileUnpack, 0);
            f.set(UpdateExecutorTaskStageProgress, 50);
            // The clean-ups weigh 21 + 14 = 35 and half of 73 counts as 36 whole points: 71 x 100
            // / 108 = 65. Without rounding down to whole points first, the result would be 66.
            SIM_CHECK_EQ(f.last_percent, 65);
            SIM_CHECK_EQ(f.last_status, "Extracting resources");
        }
        {
            // Nothing selected: every report carries 1.
            ProgressFixture f(UpdateExecutorTaskStageGroupPrepare);
            // The Prepare stages carry no weight, so this total is zero and cannot serve as a
            // divisor.
            SIM_CHECK_EQ(f.task.state.total_progress_points, 0);
            f.set(UpdateExecutorTaskStageReadManifest, 0);
            SIM_CHECK(f.last_percent == 1 && f.last_status == "Loading update manifest");
            f.set(UpdateExecutorTaskStageProgress, 90);
            SIM_CHECK_EQ(f.last_percent, 1);
            f.set(UpdateExecutorTaskStageCompleted, 100);
            SIM_CHECK(f.last_percent == 1 && f.calls == 3);
        }
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(UpdaterProgress, ErrorTextNamesStageAndProgressOnce) {
    SimRunResult r = sim_run([] {
        velk_hal_install_core_hooks(); // the heap
        struct Case {
            UpdateExecutorTaskStage stage;
            uint8_t progress;
            const char* text;
        };
        // The text depends on the stage and on how far it got. While the manifest is read, the
        // percentage tells which check failed; in the DFU check, 97 and 98 pin the border between
        // a read error and a CRC mismatch. The number before the dash is the stage's enum value.
        const Case cases[] = {
            {UpdateExecutorTaskStageReadManifest, 5, "HW version mismatch\n#[1-5]"},
            {UpdateExecutorTaskStageReadManifest, 15, "Manifest pointer error\n#[1-15]"},
            {UpdateExecutorTaskStageReadManifest, 25, "Manifest load error\n#[1-25]"},
            {UpdateExecutorTaskStageReadManifest, 35, "Invalid manifest\n#[1-35]"},
            {UpdateExecutorTaskStageReadManifest, 45, "Unknown error\n#[1-45]"}, // a gap in the table
            {UpdateExecutorTaskStageReadManifest, 55, "No DFU file\n#[1-55]"},
            {UpdateExecutorTaskStageReadManifest, 65, "No 917 FW file\n#[1-65]"},
            {UpdateExecutorTaskStageReadManifest, 75, "No NWP FW file\n#[1-75]"},
            {UpdateExecutorTaskStageReadManifest, 90, "No Resources file\n#[1-90]"},
            {UpdateExecutorTaskStageValidateDFUImage, 0, "Failed to open DFU file\n#[2-0]"},
            {UpdateExecutorTaskStageValidateDFUImage, 97, "DFU file read error\n#[2-97]"},
            {UpdateExecutorTaskStageValidateDFUImage, 98, "DFU file CRC mismatch\n#[2-98]"},
            {UpdateExecutorTaskStageFlashWrite, 37, "Flash write error\n#[3-37]"},
            {UpdateExecutorTaskStageFlashValidate, 100, "Flash compare error\n#[4-100]"},
            {UpdateExecutorTaskStage917RadioWrite, 12, "NWP write error\n#[5-12]"},
            {UpdateExecutorTaskStage917RadioInstall, 0, "NWP install error\n#[6-0]"},
            {UpdateExecutorTaskStage917Write, 99, "917 FW write error\n#[7-99]"},
            {UpdateExecutorTaskStage917Install, 50, "917 FW install error\n#[8-50]"},
            {UpdateExecutorTaskStageResourcesFileCleanup, 25, "SD cleanup error\n#[9-25]"},
            {UpdateExecutorTaskStageResourcesDirCleanup, 0, "SD rmdir error\n#[10-0]"},
            {UpdateExecutorTaskStageResourcesFileUnpack, 64, "SD unpack error\n#[11-64]"},
        };
        // Each case needs a fresh task, because an error is final: a task that has already failed
        // would ignore the next one.
        for(const Case& c : cases) {
            ProgressFixture f(kAllGroups);
            f.set(c.stage, 0);
            f.set(UpdateExecutorTaskStageProgress, c.progress);
            // Taken before the error to compare with afterwards. For the unpack at 64 % it is 93:
            // 337 completed points and 46 of the 73 make 383 of 410.
            uint8_t overall = f.last_percent;
            int calls = f.calls;
            f.set(UpdateExecutorTaskStageError, 0);
            // Prints the stage and the text actually received. The run's output must be empty, so
            // a printed line also fails the test.
            if(f.last_status != c.text) sim_harness_print("%d-%d: '%s'\n", c.stage, c.progress, f.last_status.c_str());
            // The error keeps the failure's stage progress and the overall value.
            SIM_CHECK_EQ(f.calls, calls + 1);
            SIM_CHECK_EQ(f.last_stage, UpdateExecutorTaskStageError);
            // The 0 passed along with the error is ignored; otherwise the code in the text would
            // lose the point of failure.
            SIM_CHECK_EQ(f.task.state.stage_progress, c.progress);
            SIM_CHECK_EQ(f.last_percent, overall);
            // A second error changes nothing and reaches no observer.
            f.set(UpdateExecutorTaskStageError, 0);
            SIM_CHECK_EQ(f.calls, calls + 1);
            // The status still holds one text and one code, so the second error has not appended
            // another.
            SIM_CHECK_STREQ(velk_string_get_cstr(f.task.state.status), c.text);
        }
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
    EXPECT_EQ(r.output, "") << r.describe();
}

TEST(UpdaterProgress, GroupsNeedSessionAndManifestPart) {
    SimRunResult r = sim_run([] {
        velk_hal_install_core_hooks(); // the heap
        UpdateManifest* m = updater_manifest_alloc();
        UpdaterSessionConfig all = {true, true, true, true};
        // A fresh manifest names no files, so even with every session flag set only the Prepare
        // group remains.
        SIM_CHECK_EQ(update_task_get_task_groups(&all, m), UpdateExecutorTaskStageGroupPrepare);
        velk_string_set_str(m->updater_dfu, "/ext/u/fw.dfu");
        velk_string_set_str(m->updater_sil_fw, "/ext/u/app.rps");
        velk_string_set_str(m->updater_sil_radio_fw, "/ext/u/radio.rps");
        velk_string_set_str(m->updater_resources, "/ext/u/res.tar");
        SIM_CHECK_EQ(update_task_get_task_groups(&all, m), kAllGroups);
        // The fourth flag selects the resources. Switching it off drops that group although the
        // manifest still names an archive.
        UpdaterSessionConfig resources_off = {true, true, true, false};
        SIM_CHECK_EQ(update_task_get_task_groups(&resources_off, m),
                     (kAllGroups & ~UpdateExecutorTaskStageGroupResources));
        // The third flag selects the radio image. The other three paths are set but add no group
        // without their flags.
        UpdaterSessionConfig radio_only = {false, false, true, false};
        SIM_CHECK_EQ(update_task_get_task_groups(&radio_only, m),
                     (UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroup917Radio));
        updater_manifest_free(m);
    });
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

TEST(UpdaterProgress, UnpackPercentBeyond32BitProducts) {
    // The expected values follow processed x 100 / (total + 1), rounded down: 512 of 1023 is 51200
    // / 1024 = 50. The extra one also keeps an empty archive, 0 of 0, from dividing by zero. With
    // INT32_MAX as the total, even adding the one needs a type wider than 32 bits.
    struct Case {
        int32_t processed, total;
        uint8_t percent;
    } cases[] = {
        {0, 0, 0},
        {512, 1023, 50},
        {1023, 1023, 99},               // total + 1 keeps a finished walk below 100
        {30000000, 60000000, 49},       // 3e9 would wrap a 32-bit product
        {INT32_MAX, INT32_MAX, 99},
        {-1, 100, 0},
    };
    for(const Case& c : cases)
        EXPECT_EQ(update_task_resource_unpack_percent(c.processed, c.total), c.percent) << c.processed << "/" << c.total;
}

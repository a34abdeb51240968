// The update executor's scenes on both displays, driven through the task observer as the update
// task drives them: golden pictures of each scene, the texts and bars of a report, the final
// scenes without their asset files, and the final scenes reading the files present at entry.
#include "tests/gui/gui_sim.h"

#include <applications/system/updater/update_executor/update_executor_i.h>
#include <core/memmgr.h>
#include <core/thread.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// When the final scenes are pictured after their entry.
constexpr uint32_t kSnapMs = 40;

const Scene* const kScenes[UpdateExecutorSceneIdxsCount] = {
    &update_executor_install_scene,
    &update_executor_failure_scene,
    &update_executor_success_scene,
    &update_executor_reboot_scene,
};

// The executor as update_executor_alloc builds it, without an update task: the test is the task.
UpdateExecutor* scenes_executor(Gui* gui) {
    UpdateExecutor* ex = (UpdateExecutor*)velk_malloc(sizeof(UpdateExecutor));
    memset(ex, 0, sizeof(UpdateExecutor));
    ex->gui = gui;
    ex->storage = (Storage*)velk_record_open(RECORD_STORAGE);
    ex->scene_manager = scene_manager_alloc(kScenes, UpdateExecutorSceneIdxsCount, ex);
    gui_lock(gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
    ex->back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    ex->front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    scene_manager_next_scene(ex->scene_manager, UpdateExecutorSceneIdxInstall);
    gui_unlock(gui);
    return ex;
}

// Reports Completed from a thread of its own (the observer keeps it for 5.5 s) and returns at once.
void report_completed(UpdateExecutor* ex) {
    static UpdateExecutor* s_ex;
    s_ex = ex;
    VelkThread* t = velk_thread_alloc_ex(
        "UpdateWorker", 4096,
        [](void*) -> int32_t {
            update_executor_task_on_progress("Restarting...", UpdateExecutorTaskStageCompleted, 100, s_ex);
            return 0;
        },
        nullptr);
    velk_thread_start(t);
}

class GuiScenes : public ::testing::Test {
protected:
    void TearDown() override {
        if(!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    SimRunResult run(bool with_assets, std::function<void(Gui*)> body) {
        dir_ = gui_sim_card(with_assets);
        EXPECT_FALSE(dir_.empty());
        SimRunResult r = gui_sim_run(dir_ + "/sd.img", body);
        EXPECT_EQ(r.exit_code, 0) << r.describe();
        EXPECT_TRUE(r.failures.empty()) << r.describe();
        frames_ = gui_sim_frames(r.output);
        return r;
    }
    // Both the engine's frames and what the panel models show.
    void golden(const std::string& name) {
        ASSERT_TRUE(frames_.count(name + "/front")) << name;
        EXPECT_EQ(gui_sim_golden(frames_[name + "/front"], GuiDisplayIdFront, "scene_" + name + "_front_frame"), "");
        ASSERT_TRUE(frames_.count(name + "/front_panel")) << name;
        EXPECT_EQ(gui_sim_golden(frames_[name + "/front_panel"], GuiDisplayIdFront, "scene_" + name + "_front", true), "");
        EXPECT_EQ(gui_sim_golden(frames_[name + "/back"], GuiDisplayIdBack, "scene_" + name + "_back_frame"), "");
        ASSERT_TRUE(frames_.count(name + "/back_panel")) << name;
        EXPECT_EQ(gui_sim_golden(frames_[name + "/back_panel"], GuiDisplayIdBack, "scene_" + name + "_back"), "");
    }
    std::string dir_;
    std::map<std::string, std::vector<uint8_t>> frames_;
};

} // namespace

TEST_F(GuiScenes, InstallReportSuccessAndReboot) {
    run(true, [](Gui* gui) {
        UpdateExecutor* ex = scenes_executor(gui);
        gui_sim_send_frames(gui, "install_0");
        // 42 is an overall percentage: the observer shows what it is given.
        update_executor_task_on_progress("Writing flash", UpdateExecutorTaskStageFlashWrite, 42, ex);
        gui_sim_send_frames(gui, "install_42");
        gui_lock(gui);
        auto* scene = (UpdateExecutorInstallScene*)scene_manager_get_scene_data(ex->scene_manager,
                                                                              UpdateExecutorSceneIdxInstall);
        SIM_CHECK_EQ(std::string(label_get_text(scene->front_percent_label)), "42%");
        SIM_CHECK_EQ(std::string(label_get_text(scene->back_percent_label)), "42%");
        SIM_CHECK_EQ(std::string(label_get_text(scene->back_detail_label)), "Writing flash");
        for(ProgressBar* bar : {scene->front_progress_bar, scene->back_progress_bar}) {
            int32_t w = lv_obj_get_width(&progress_bar_get_base(bar)->base);
            SIM_CHECK_EQ(lv_obj_get_width(progress_bar_get_fill(bar)), w * 42 / 100);
        }
        gui_unlock(gui);
        // Repeated reports refresh the scene without entering it again.
        Label* before = scene->back_detail_label;
        update_executor_task_on_progress("Writing flash", UpdateExecutorTaskStageProgress, 43, ex);
        SIM_CHECK_EQ(scene->back_detail_label, before);
        SIM_CHECK_EQ(std::string(label_get_text(scene->back_percent_label)), "43%");

        uint32_t start = velk_get_tick();
        report_completed(ex);
        velk_delay_ms(1);
        SIM_CHECK_EQ(update_executor_get_scene(ex), UpdateExecutorSceneIdxSuccess);
        // Soon after entry, and again near its end: the front text, a little wider than the
        // matrix beside the mark, stands on two lines and holds still.
        gui_sim_send_frames(gui, "success", kSnapMs);
        gui_sim_send_frames(gui, "success_late", UPDATE_EXECUTOR_SUCCESS_SCENE_MS - 3 * kSnapMs);
        velk_delay_ms(2 * kSnapMs);
        SIM_CHECK_EQ(update_executor_get_scene(ex), UpdateExecutorSceneIdxReboot);
        gui_sim_send_frames(gui, "reboot", kSnapMs);
        SIM_CHECK_LT(velk_get_tick() - start, UPDATE_EXECUTOR_SUCCESS_SCENE_MS + UPDATE_EXECUTOR_REBOOT_SCENE_MS);
    });
    golden("install_0");
    golden("install_42");
    golden("success");
    EXPECT_EQ(frames_["success_late/front"], frames_["success/front"]);
    EXPECT_EQ(frames_["success_late/front_panel"], frames_["success/front_panel"]);
    golden("reboot");
}

TEST_F(GuiScenes, FailureShowsTheErrorTextAndItsCode) {
    run(true, [](Gui* gui) {
        UpdateExecutor* ex = scenes_executor(gui);
        update_executor_task_on_progress("Validating flash", UpdateExecutorTaskStageFlashValidate, 30, ex);
        update_executor_task_on_progress("Flash compare error\n#[4-0]", UpdateExecutorTaskStageError, 30, ex);
        SIM_CHECK_EQ(update_executor_get_scene(ex), UpdateExecutorSceneIdxFailure);
        auto* scene = (UpdateExecutorFailureScene*)scene_manager_get_scene_data(ex->scene_manager,
                                                                              UpdateExecutorSceneIdxFailure);
        SIM_CHECK_EQ(std::string(label_get_text(scene->back_detail_label)), "Flash compare error\n#[4-0]");
        gui_sim_send_frames(gui, "failure");
    });
    golden("failure");
}

// A blank /ext: every scene still shows, the final ones with the load-error icon.
TEST_F(GuiScenes, FinalScenesWithoutAssetsShowTheLoadErrorIcon) {
    run(false, [](Gui* gui) {
        UpdateExecutor* ex = scenes_executor(gui);
        update_executor_task_on_progress("Extracting resources", UpdateExecutorTaskStageResourcesFileUnpack, 99, ex);
        report_completed(ex);
        gui_sim_send_frames(gui, "success_no_assets", kSnapMs);
        velk_delay_ms(UPDATE_EXECUTOR_SUCCESS_SCENE_MS - kSnapMs);
        gui_sim_send_frames(gui, "reboot_no_assets", kSnapMs);
    });
    golden("success_no_assets");
    golden("reboot_no_assets");
    // The icon's magenta frame is on the front display in both scenes.
    for(const char* name : {"success_no_assets/front", "reboot_no_assets/front"}) {
        int magenta = 0;
        for(int y = 0; y < 16; y++)
            for(int x = 0; x < 72; x++) magenta += gui_sim_pixel(frames_[name], GuiDisplayIdFront, x, y) == 0xFF00FF;
        EXPECT_EQ(magenta, 32 + 9) << name; // the frame, and both diagonals' five pixels sharing the centre
    }
}

// The final scenes open their files when they are entered: a set unpacked during the update is
// the one they show (here the front checkmark is replaced by the back one, white and 11 x 11).
TEST_F(GuiScenes, SuccessShowsTheFilesPresentAtEntry) {
    run(true, [](Gui* gui) {
        UpdateExecutor* ex = scenes_executor(gui);
        update_executor_task_on_progress("Extracting resources", UpdateExecutorTaskStageResourcesFileUnpack, 50, ex);
        File* in = storage_file_alloc(ex->storage);
        SIM_CHECK(storage_file_open(in, UPDATE_EXECUTOR_CHECKMARK_BACK, FSAM_READ, FSOM_OPEN_EXISTING));
        uint8_t data[256];
        size_t size = storage_file_read(in, data, sizeof(data));
        storage_file_free(in);
        File* out = storage_file_alloc(ex->storage);
        SIM_CHECK(storage_file_open(out, UPDATE_EXECUTOR_CHECKMARK_FRONT, FSAM_WRITE, FSOM_CREATE_ALWAYS));
        SIM_CHECK_EQ(storage_file_write(out, data, size), size);
        storage_file_free(out);
        report_completed(ex);
        gui_sim_send_frames(gui, "success_new_set", kSnapMs);
    });
    const std::vector<uint8_t>& front = frames_["success_new_set/front"];
    int white = 0, green = 0;
    for(int y = 0; y < 16; y++) {
        for(int x = 0; x < 12; x++) {
            uint32_t p = gui_sim_pixel(front, GuiDisplayIdFront, x, y);
            white += p == 0xFFFFFF;
            green += p == 0x16A34A;
        }
    }
    EXPECT_GT(white, 10);
    EXPECT_EQ(green, 0);
}

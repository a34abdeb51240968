// Instructions per redraw of the install scene when only the percentage changes, on both
// displays, counting the engine's redraw into the frame buffer (the flush replaced by a bare
// "done"), and each display's flush on its own (the hand-off to its display service). Run under callgrind (not part of ctest):
//   valgrind --tool=callgrind --trace-children=yes --collect-atstart=no
//       --callgrind-out-file=cg.%p build/tests/gui_redraw_bench 100    (one command line)
//   callgrind_annotate --inclusive=yes cg.<child pid> | grep -E 'bench_|lv_refr_layers|lv_thread_sync'
// and divide by the number of rounds. A second argument "front" or "back" counts that display's
// redraw only; its engine work is bench_redraw_* less the thread-sync calls (while the caller waits
// for the drawing thread, display service threads may run) plus lv_refr_layers (the drawing).
#include "tests/gui/gui_sim.h"

#include <applications/system/updater/update_executor/update_executor_i.h>
#include <core/memmgr.h>

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

const Scene* const kScenes[UpdateExecutorSceneIdxsCount] = {
    &update_executor_install_scene,
    &update_executor_failure_scene,
    &update_executor_success_scene,
    &update_executor_reboot_scene,
};

int g_rounds = 100;
// Which redraws are counted: "front", "back" or both (the other display is redrawn uncounted).
std::string g_only;
bool g_count_update;
lv_display_flush_cb_t g_flush[GuiDisplayIdMax];
// GUI_BENCH_AREAS set: print each counted redraw's areas (read once, outside the counted part).
bool g_print_areas;

void bare_flush(lv_display_t* disp, const lv_area_t*, uint8_t*) { lv_display_flush_ready(disp); }

// Distinct bodies, so that the compiler keeps two functions.
int g_redraws[GuiDisplayIdMax];
void bench_print_areas(const char* name, lv_display_t* disp) {
    if(!g_print_areas) return;
    lv_obj_update_layout(disp->act_scr);
    for(uint32_t i = 0; i < disp->inv_cnt; i++)
        sim_harness_print("%s area %d,%d..%d,%d\n", name, disp->inv_areas[i].x1, disp->inv_areas[i].y1,
                          disp->inv_areas[i].x2, disp->inv_areas[i].y2);
}
__attribute__((noinline)) void bench_redraw_front(lv_display_t* disp) {
    bench_print_areas("front", disp);
    lv_refr_now(disp);
    g_redraws[GuiDisplayIdFront]++;
}
__attribute__((noinline)) void bench_redraw_back(lv_display_t* disp) {
    bench_print_areas("back", disp);
    lv_refr_now(disp);
    g_redraws[GuiDisplayIdBack]++;
}
__attribute__((noinline)) void bench_flush_front(lv_display_t* disp) {
    lv_area_t all = {0, 0, 71, 15};
    g_flush[GuiDisplayIdFront](disp, &all, disp->buf);
}
__attribute__((noinline)) void bench_flush_back(lv_display_t* disp) {
    lv_area_t all = {0, 0, 159, 79};
    g_flush[GuiDisplayIdBack](disp, &all, disp->buf);
}

void bench(Gui* gui) {
    UpdateExecutor* ex = (UpdateExecutor*)velk_malloc(sizeof(UpdateExecutor));
    memset(ex, 0, sizeof(UpdateExecutor));
    ex->gui = gui;
    ex->scene_manager = scene_manager_alloc(kScenes, UpdateExecutorSceneIdxsCount, ex);
    gui_lock(gui);
    GuiLayer* layer = gui_get_layer(gui, GuiLayerIdMain);
    ex->back_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    ex->front_container = widget_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    scene_manager_next_scene(ex->scene_manager, UpdateExecutorSceneIdxInstall);
    gui_unlock(gui);
    update_executor_task_on_progress("Extracting resources", UpdateExecutorTaskStageResourcesFileUnpack, 0, ex);
    velk_delay_ms(100);
    lv_display_t* front = gui->displays[GuiDisplayIdFront].lv_display;
    lv_display_t* back = gui->displays[GuiDisplayIdBack].lv_display;
    for(int i = 0; i < g_rounds; i++) {
        // Between rounds the GUI thread draws whatever else moved (the scrolling front text);
        // the measured redraw follows the percentage change at once, with no time passing.
        velk_delay_ms(50);
        // With a third argument "update", the scene's own update (texts, bars, the fader's
        // realignment and the layout that needs) is counted too.
        if(g_count_update) CALLGRIND_TOGGLE_COLLECT;
        update_executor_task_on_progress("Extracting resources", UpdateExecutorTaskStageProgress,
                                         (uint8_t)(i % 100 + 1), ex);
        if(g_count_update) CALLGRIND_TOGGLE_COLLECT;
        gui_lock(gui);
        g_flush[GuiDisplayIdFront] = front->flush_cb;
        g_flush[GuiDisplayIdBack] = back->flush_cb;
        front->flush_cb = bare_flush;
        back->flush_cb = bare_flush;
        if(g_only == "back") lv_refr_now(front);
        if(g_only == "front") lv_refr_now(back);
        CALLGRIND_TOGGLE_COLLECT;
        if(g_only != "back") bench_redraw_front(front);
        if(g_only != "front") bench_redraw_back(back);
        bench_flush_front(front);
        bench_flush_back(back);
        CALLGRIND_TOGGLE_COLLECT;
        front->flush_cb = g_flush[GuiDisplayIdFront];
        back->flush_cb = g_flush[GuiDisplayIdBack];
        gui_unlock(gui);
    }
}

} // namespace

int main(int argc, char** argv) {
    if(argc > 1) g_rounds = std::atoi(argv[1]);
    if(argc > 2) g_only = argv[2];
    if(argc > 3) g_count_update = std::string(argv[3]) == "update";
    g_print_areas = std::getenv("GUI_BENCH_AREAS") != nullptr;
    std::string dir = gui_sim_card(true);
    if(dir.empty()) {
        std::fprintf(stderr, "gui_redraw_bench: cannot make a card image (set MORVANE_BINARY_DIR)\n");
        return 1;
    }
    SimRunResult r = gui_sim_run(dir + "/sd.img", bench, 600);
    std::filesystem::remove_all(dir);
    if(g_print_areas) std::fputs(r.output.c_str(), stdout);
    std::printf("%d rounds, exit %d\n", g_rounds, r.exit_code);
    return r.exit_code == 0 ? 0 : 1;
}

// The scene manager: transitions in the order exit, stack change, enter; custom events to the
// current scene; the id stack's growth; data blocks; the calls that stop the system.
#include <applications/services/gui/scene_manager/scene_manager.h>

#include <chip/chip_cortex_sim.h>
#include <tests/hal/hal_sim.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The callbacks append to this one string, so a check compares the names and the order of the
// calls together. A test clears it between steps to look at one transition alone.
std::string g_trace;

// The scene number is a template argument, so each instance is a plain function that fits the
// callback slots of a Scene and still writes its own number.
template <int N> void on_enter(void* context) {
    g_trace += "enter" + std::to_string(N) + " ";
    (void)context;
}
template <int N> void on_exit(void* context) {
    g_trace += "exit" + std::to_string(N) + " ";
    (void)context;
}
// Writes "event<scene>:<type>/<event> ", so custom event 9 to scene 2 reads "event2:0/9". The
// answer comes from the bool behind the context, so a manager that delivers events here needs a
// context that points to a live bool.
template <int N> bool on_event(const SceneManagerEvent* event, void* context) {
    g_trace += "event" + std::to_string(N) + ":" + std::to_string(event->type) + "/" + std::to_string(event->event) + " ";
    return *(bool*)context;
}

// The last value is the size of the scene's data block: bytes 0 to 15 are usable here, and the 0
// of scene 1 means no block.
const Scene kScene0 = {on_enter<0>, on_exit<0>, on_event<0>, 16};
const Scene kScene1 = {on_enter<1>, on_exit<1>, on_event<1>, 0};
const Scene kScene2 = {on_enter<2>, on_exit<2>, on_event<2>, 4};
// A scene's id is its index in this table, so the valid ids are 0 to 2.
const Scene* const kScenes[] = {&kScene0, &kScene1, &kScene2};

// The managers get its address as context, so a test can change the handlers' answer after the
// manager is allocated.
bool g_consume = true;

// Boots the simulated system with the body inside it and checks the exit code apart from the
// recorded failures. It returns void because ASSERT_EQ needs that.
void run_ok(std::function<void()> body) {
    SimRunResult r = sim_run([=] { hal_sim_boot(body); }, 30);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.failures.empty()) << r.describe();
}

} // namespace

TEST(SceneManager, StartsEmptyAndCallsNothing) {
    run_ok([] {
        SceneManager* m = scene_manager_alloc(kScenes, 3, &g_consume);
        SIM_CHECK_EQ(scene_manager_get_current_scene_id(m), UINT32_MAX);
        // g_consume is true, so false can only mean that no handler was asked.
        SIM_CHECK(!scene_manager_handle_custom_event(m, 7));
        // Id 1 is valid; the refusal comes from the empty stack, which has nothing to replace.
        SIM_CHECK(!scene_manager_replace_current_scene(m, 1));
        SIM_CHECK(scene_manager_get_stack_size(m) == 0 && scene_manager_get_stack_capacity(m) == 0);
        scene_manager_free(m);
        SIM_CHECK(g_trace.empty());
    });
}

TEST(SceneManager, TransitionsExitChangeEnter) {
    run_ok([] {
        SceneManager* m = scene_manager_alloc(kScenes, 3, &g_consume);
        const uint32_t ids[] = {1, 2};
        // Both ids go on the stack but only the last is entered: scene 1 lies below without a
        // call.
        scene_manager_next_scenes(m, ids, 2);
        SIM_CHECK_EQ(g_trace, "enter2 ");
        SIM_CHECK(scene_manager_get_current_scene_id(m) == 2 && scene_manager_get_stack_size(m) == 2);
        g_trace.clear();
        SIM_CHECK(scene_manager_handle_custom_event(m, 9));
        g_consume = false;
        SIM_CHECK(!scene_manager_handle_custom_event(m, 3));
        g_consume = true;
        SIM_CHECK_EQ(g_trace, "event2:0/9 event2:0/3 ");
        g_trace.clear();
        scene_manager_next_scene(m, 0);
        // Replacing a scene with itself still runs the full exit and enter, and the stack keeps
        // its size.
        SIM_CHECK(scene_manager_replace_current_scene(m, 0));
        SIM_CHECK_EQ(g_trace, "exit2 enter0 exit0 enter0 ");
        SIM_CHECK_EQ(scene_manager_get_stack_size(m), 3);
        // Data blocks are zero-filled and kept between visits; scenes without one get none.
        uint8_t* data = (uint8_t*)scene_manager_get_scene_data(m, 0);
        SIM_CHECK(data[0] == 0 && data[15] == 0);
        data[3] = 42;
        SIM_CHECK(scene_manager_replace_current_scene(m, 1));
        SIM_CHECK_EQ(scene_manager_get_scene_data(m, 1), nullptr);
        // Scene 0 left the stack in between, yet its byte is still 42: the block does not go with
        // the stack entry.
        SIM_CHECK(scene_manager_replace_current_scene(m, 0));
        SIM_CHECK_EQ(((uint8_t*)scene_manager_get_scene_data(m, 0))[3], 42);
        // Back navigation: the scene is asked first, then the previous one comes back.
        g_trace.clear();
        // The handler must decline the event, or the manager would have no reason to go back
        // itself. The call still returns true because a previous scene was there.
        g_consume = false;
        SIM_CHECK(scene_manager_handle_back_event(m));
        g_consume = true;
        SIM_CHECK_EQ(g_trace, "event0:1/0 exit0 enter2 ");
        // Only entries below the top count: the stack is 1, 2, so the current scene 2 is not its
        // own predecessor.
        SIM_CHECK(scene_manager_has_previous_scene(m, 1) && !scene_manager_has_previous_scene(m, 2));
        SIM_CHECK(scene_manager_search_and_switch_to_previous_scene(m, 1));
        SIM_CHECK(scene_manager_get_current_scene_id(m) == 1 && scene_manager_get_stack_size(m) == 1);
        // The last scene cannot be popped. It stays current, which is why freeing the manager then
        // exits it.
        SIM_CHECK(!scene_manager_previous_scene(m));
        g_trace.clear();
        scene_manager_free(m);
        SIM_CHECK_EQ(g_trace, "exit1 ");
    });
}

TEST(SceneManager, StackGrowsFrom16ByDoubling) {
    run_ok([] {
        SceneManager* m = scene_manager_alloc(kScenes, 3, &g_consume);
        scene_manager_next_scene(m, 1);
        SIM_CHECK_EQ(scene_manager_get_stack_capacity(m), 16);
        // Fifteen more pushes make 16 entries; a stack that is just full does not grow yet.
        for(int i = 1; i < 16; i++) scene_manager_next_scene(m, (uint32_t)(i % 3));
        SIM_CHECK(scene_manager_get_stack_capacity(m) == 16 && scene_manager_get_stack_size(m) == 16);
        // The previous push was 15 % 3 = 0, so reading back 2 proves that the seventeenth id
        // landed in the grown stack.
        scene_manager_next_scene(m, 2);
        SIM_CHECK(scene_manager_get_stack_capacity(m) == 32 && scene_manager_get_stack_size(m) == 17);
        SIM_CHECK_EQ(scene_manager_get_current_scene_id(m), 2);
        scene_manager_free(m);
    });
}

TEST(SceneManager, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*body)(SceneManager*);
    } cases[] = {
        {"data of another scene",
         [](SceneManager* m) {
             // Scene 0 becomes current first. Scene 2 does have a block size, so the stop comes
             // from asking for a scene that is not current.
             scene_manager_next_scene(m, 0);
             scene_manager_get_scene_data(m, 2);
         }},
        {"id out of range", [](SceneManager* m) { scene_manager_next_scene(m, 3); }},
        {"replace out of range", [](SceneManager* m) { scene_manager_replace_current_scene(m, 3); }},
        {"no ids", [](SceneManager* m) { scene_manager_next_scenes(m, nullptr, 1); }},
        {"no scenes", [](SceneManager*) { scene_manager_alloc(kScenes, 0, nullptr); }},
    };
    // Each case gets a run of its own, since it ends in a reset. Replacing with id 3 stops even on
    // an empty stack, where a valid id just returns false, so the range is checked first.
    for(const Case& c : cases) {
        SimRunResult r = sim_run(
            [&] {
                hal_sim_capture_console();
                hal_sim_boot([&] { c.body(scene_manager_alloc(kScenes, 3, &g_consume)); });
            },
            30);
        EXPECT_EQ(r.exit_code, CHIP_EXIT_RESET) << c.name << "\n" << r.describe();
        EXPECT_NE(r.output.find("[CRASH][Init] velk_check failed"), std::string::npos) << c.name << "\n" << r.output;
    }
}

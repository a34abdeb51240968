/*
 * Starts and stops the engine's shared services around one static flag, and holds the global mutex
 * behind lv_lock and lv_unlock. A second lv_init, or an lv_deinit without a prior lv_init, returns
 * at once. The mutex exists only from lv_init to lv_deinit, so locking belongs inside that span.
 */
#include <lib/lv_engine/lv_init.h>

#include <lib/lv_engine/draw/lv_draw_sw.h>
#include <lib/lv_engine/draw/lv_image_decoder.h>
#include <lib/lv_engine/lv_anim.h>
#include <lib/lv_engine/lv_display.h>
#include <lib/lv_engine/lv_fs.h>
#include <lib/lv_engine/lv_os.h>
#include <lib/lv_engine/lv_timer.h>

static bool lv_initialized;
static lv_mutex_t lv_global_lock;

void lv_init(void) {
    if(lv_initialized) return;
    lv_mutex_init(&lv_global_lock);
    lv_fs_drivers_reset();
    lv_anim_core_init();
    lv_image_decoder_core_init();
    lv_draw_sw_init();
    lv_initialized = true;
}

void lv_deinit(void) {
    if(!lv_initialized) return;
    while(lv_display_get_next(NULL)) lv_display_delete(lv_display_get_next(NULL));
    // Destroying an object calls lv_anim_delete, so the animation core has to outlive the
    // displays.
    lv_anim_core_deinit();
    lv_timer_core_deinit();
    lv_image_decoder_core_deinit();
    lv_fs_drivers_reset();
    lv_mutex_delete(&lv_global_lock);
    lv_initialized = false;
}

bool lv_is_initialized(void) { return lv_initialized; }

void lv_lock(void) { lv_mutex_lock(&lv_global_lock); }
lv_result_t lv_lock_isr(void) { return lv_mutex_lock_isr(&lv_global_lock); }
void lv_unlock(void) { lv_mutex_unlock(&lv_global_lock); }

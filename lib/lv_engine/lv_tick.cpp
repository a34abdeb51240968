/*
 * Supplies the engine's millisecond clock, from a hook if one is installed and otherwise from a
 * counter, and a blocking delay built on it.
 */
#include <lib/lv_engine/lv_tick.h>

static lv_tick_get_cb_t lv_tick_cb;
static lv_delay_cb_t lv_delay_cb;
static uint32_t lv_tick_counter;

void lv_tick_set_cb(lv_tick_get_cb_t cb) { lv_tick_cb = cb; }
void lv_delay_set_cb(lv_delay_cb_t cb) { lv_delay_cb = cb; }
void lv_tick_inc(uint32_t tick_period) { lv_tick_counter += tick_period; }
uint32_t lv_tick_get(void) { return lv_tick_cb ? lv_tick_cb() : lv_tick_counter; }
uint32_t lv_tick_diff(uint32_t tick, uint32_t prev_tick) { return tick - prev_tick; }
// Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t lv_tick_elaps(uint32_t prev_tick) { return lv_tick_get() - prev_tick; }

void lv_delay_ms(uint32_t ms) {
    if(lv_delay_cb) {
        lv_delay_cb(ms);
        return;
    }
    uint32_t start = lv_tick_get();
    // Nothing moves the counter while the loop below spins, so without a hook the delay advances
    // time itself.
    if(!lv_tick_cb) {
        lv_tick_inc(ms);
        return;
    }
    while(lv_tick_elaps(start) < ms) {
    }
}

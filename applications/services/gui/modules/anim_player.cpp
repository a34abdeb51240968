/*
 * Plays an animation file by letting a timer decode a frame per tick into a pixel buffer that an
 * LVGL canvas shows. Setting a source opens the file, sizes the buffer, hands it to both decoder
 * and canvas, selects the looping section and starts the timer; a size change of the widget
 * repeats only the buffer step. The timer may run only while a file is open, so starting is
 * refused without one and a source change pauses it before releasing the old file.
 */
#include <applications/services/gui/modules/anim_player.h>

#include <applications/services/gui/modules/widget_icons.h>
#include <applications/services/storage/storage.h>
#include <core/check.h>
#include <core/memmgr.h>
#include <core/record.h>

#include <string.h>

// The base comes first so that one pointer serves as LVGL object, widget and player, which the
// casts below rely on.
struct AnimPlayer {
    Widget base;
    lv_obj_t* canvas;
    // Owned here and shared with decoder and canvas: ARGB8888 frames, or the I1 error icon when
    // the file could not be opened.
    uint8_t* canvas_buf;
    size_t canvas_w;
    size_t canvas_h;
    lv_timer_t* timer;
    char* file_path;
    Storage* storage;
    AnimFile* file;
    AnimPlayerFrameCallback frame_cb;
    void* frame_cb_context;
    bool out_buf_set; // the open file has been given the canvas buffer
};

static void anim_player_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj);
static void anim_player_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj);

const lv_obj_class_t anim_player_class = {
    &widget_class,
    anim_player_constructor,
    anim_player_destructor,
    NULL,
    NULL,
    "widget-anim-play",
    LV_SIZE_CONTENT,
    LV_SIZE_CONTENT,
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    sizeof(AnimPlayer),
    LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

static void anim_player_timer_cb(lv_timer_t* timer) {
    AnimPlayer* player = (AnimPlayer*)lv_timer_get_user_data(timer);
    velk_check(player);
    velk_check(player->file);
    AnimFileFrameInfo info;
    anim_file_frame(&info, player->file);
    // The decoder writes straight into the canvas buffer, which LVGL does not notice, so the
    // redraw has to be requested.
    lv_obj_invalidate(player->canvas);
    // Pausing comes before the callback, so a callback that starts the player again is not undone.
    // The info lives on this stack and is valid only during the call.
    if(info.flags & AnimFileFrameFlagFinished) lv_timer_pause(player->timer);
    if(player->frame_cb) player->frame_cb(player, &info, player->frame_cb_context);
}

// Width and height never exceed the animation's: the decoder then shows its top-left part. An
// explicitly sized widget cuts the canvas to its own size; a content-sized one takes the
// animation's (its own size is the canvas's, so it cannot ask for more).
static void anim_player_resize_canvas(AnimPlayer* player) {
    if(!player->file) return;
    AnimFileInfo info;
    anim_file_info(&info, player->file);
    lv_obj_t* obj = &player->base.base;
    size_t w = info.width;
    size_t h = info.height;
    // A size assigned by a layout, such as flex grow, counts as explicit even if the style still
    // says content. A 72-pixel-wide animation gets a 40-pixel canvas in a 40-pixel widget and
    // stays at 72 in a 160-pixel one; a width of 0 is raised to 1.
    if(lv_obj_get_style_width(obj, LV_PART_MAIN) != LV_SIZE_CONTENT || obj->w_layout) {
        int32_t req = lv_obj_get_width(obj);
        w = LV_MIN((size_t)LV_MAX(req, 1), info.width);
    }
    if(lv_obj_get_style_height(obj, LV_PART_MAIN) != LV_SIZE_CONTENT || obj->h_layout) {
        int32_t req = lv_obj_get_height(obj);
        h = LV_MIN((size_t)LV_MAX(req, 1), info.height);
    }
    // The open file already draws into a buffer of this size.
    if(player->out_buf_set && w == player->canvas_w && h == player->canvas_h) return;
    player->out_buf_set = true;
    // Decoder and canvas still hold the old pointer at this point, so both must get the new one
    // before the next frame or redraw. With four bytes per pixel, 72 × 16 takes 4608 bytes.
    velk_free(player->canvas_buf);
    player->canvas_buf = (uint8_t*)velk_malloc(w * h * 4);
    memset(player->canvas_buf, 0, w * h * 4);
    player->canvas_w = w;
    player->canvas_h = h;
    anim_file_set_out_buf(player->file, w, h, player->canvas_buf);
    lv_canvas_set_buffer(player->canvas, player->canvas_buf, (int32_t)w, (int32_t)h, LV_COLOR_FORMAT_ARGB8888);
}

// The icon is copied because canvas_buf is later released with velk_free, which must not be given
// the shared icon data.
static void anim_player_show_load_error(AnimPlayer* player) {
    velk_free(player->canvas_buf);
    player->canvas_buf = (uint8_t*)velk_malloc(WIDGET_LOAD_ERROR_DATA_SIZE);
    memcpy(player->canvas_buf, widget_load_error_9x9_data, WIDGET_LOAD_ERROR_DATA_SIZE);
    player->canvas_w = WIDGET_LOAD_ERROR_SIZE;
    player->canvas_h = WIDGET_LOAD_ERROR_SIZE;
    lv_canvas_set_buffer(player->canvas, player->canvas_buf, WIDGET_LOAD_ERROR_SIZE, WIDGET_LOAD_ERROR_SIZE,
                         LV_COLOR_FORMAT_I1);
    lv_obj_invalidate(player->canvas);
}

static void anim_player_on_size_changed(lv_event_t* e) {
    AnimPlayer* player = (AnimPlayer*)lv_event_get_user_data(e);
    lv_obj_t* obj = &player->base.base;
    // With a side of zero there is nothing to show, and the canvas keeps its last buffer until
    // both sides are positive.
    if(lv_obj_get_width(obj) > 0 && lv_obj_get_height(obj) > 0) anim_player_resize_canvas(player);
}

static void anim_player_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    AnimPlayer* player = (AnimPlayer*)obj;
    player->canvas = lv_canvas_create(obj);
    lv_obj_set_size(player->canvas, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    player->canvas_buf = NULL;
    player->canvas_w = 0;
    player->canvas_h = 0;
    player->file_path = NULL;
    player->file = NULL;
    player->frame_cb = NULL;
    player->frame_cb_context = NULL;
    player->out_buf_set = false;
    player->storage = (Storage*)velk_record_open(RECORD_STORAGE);
    // The 1000 ms period holds only until a file supplies its frame rate. The timer waits paused,
    // since a tick without a file fails the check in the callback.
    player->timer = lv_timer_create(anim_player_timer_cb, 1000, player);
    lv_timer_set_repeat_count(player->timer, -1);
    lv_timer_pause(player->timer);
}

static void anim_player_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    LV_UNUSED(class_p);
    AnimPlayer* player = (AnimPlayer*)obj;
    // The timer goes first because its callback uses the file and the buffer released below.
    lv_timer_delete(player->timer);
    if(player->file) anim_file_free(player->file);
    velk_free(player->file_path);
    velk_free(player->canvas_buf);
    player->file = NULL;
    player->file_path = NULL;
    player->canvas_buf = NULL;
    velk_record_close(RECORD_STORAGE);
}

// Follows base_class up to the root, so derived classes pass too. Any other class, or NULL, gives
// false, as its instances could not be used as an AnimPlayer.
static bool anim_player_is_player_class(const lv_obj_class_t* class_p) {
    for(const lv_obj_class_t* c = class_p; c; c = c->base_class)
        if(c == &anim_player_class) return true;
    return false;
}

AnimPlayer* anim_player_alloc(Widget* parent) { return anim_player_alloc_of_class(&anim_player_class, parent); }

AnimPlayer* anim_player_alloc_of_class(const lv_obj_class_t* class_p, Widget* parent) {
    velk_check(parent);
    velk_check(anim_player_is_player_class(class_p));
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, &parent->base);
    lv_obj_class_init_obj(obj);
    // Attached here and not in the constructor, so a player has to be created through this
    // function to follow size changes.
    lv_obj_add_event_cb(obj, anim_player_on_size_changed, LV_EVENT_SIZE_CHANGED, obj);
    return (AnimPlayer*)obj;
}

Widget* anim_player_get_base(AnimPlayer* player) {
    velk_check(player);
    return &player->base;
}

bool anim_player_set_source(AnimPlayer* player, const char* file_path) {
    return anim_player_set_source_ex(player, file_path, AnimPlayerOptionNone);
}

static char* anim_player_strdup(const char* text) {
    size_t size = strlen(text) + 1;
    char* copy = (char*)velk_malloc(size);
    memcpy(copy, text, size);
    return copy;
}

static void anim_player_open(AnimPlayer* player, const char* file_path, AnimPlayerOption option) {
    player->file_path = anim_player_strdup(file_path);
    player->file = anim_file_alloc(player->storage, file_path, (AnimFileOption)option);
    // The new file has no output buffer yet, so the resize must hand one over even if the size is
    // unchanged.
    player->out_buf_set = false;
    if(!player->file) return;
    AnimFileInfo info;
    anim_file_info(&info, player->file);
    anim_player_resize_canvas(player);
    anim_file_set_section(player->file, AnimFilePlayFlagLoop, "default");
    // Whole milliseconds: 30 fps gives 33 and 60 fps gives 16. A rate of 0 gives period 0, so the
    // timer is due on every pass of the timer handler.
    lv_timer_set_period(player->timer, info.fps ? (uint32_t)(1000 / info.fps) : 0);
    anim_player_start(player);
}

bool anim_player_set_source_ex(AnimPlayer* player, const char* file_path, AnimPlayerOption option) {
    velk_check(player);
    velk_check(option < AnimPlayerOptionMAX);
    // An unchanged path is not reopened, even if its last open failed or the option differs;
    // setting NULL in between forces a new attempt.
    bool same = player->file_path && file_path && strcmp(player->file_path, file_path) == 0;
    if(!same) {
        velk_free(player->file_path);
        player->file_path = NULL;
        lv_timer_pause(player->timer);
        if(player->file) anim_file_free(player->file);
        player->file = NULL;
        if(file_path) anim_player_open(player, file_path, option);
    }
    if(player->file) return true;
    // Only a failed path puts up the icon; after NULL the canvas keeps its last picture.
    if(file_path) anim_player_show_load_error(player);
    return false;
}

bool anim_player_set_section(AnimPlayer* player, AnimFilePlayFlag flags, const char* name) {
    velk_check(player);
    return player->file ? anim_file_set_section(player->file, flags, name) : false;
}

bool anim_player_start(AnimPlayer* player) {
    velk_check(player);
    if(!player->file) return false;
    lv_timer_resume(player->timer);
    // Makes the timer due at once, so the first frame does not wait a full period.
    lv_timer_ready(player->timer);
    return true;
}

bool anim_player_pause(AnimPlayer* player) {
    velk_check(player);
    if(!player->file) return false;
    lv_timer_pause(player->timer);
    return true;
}

void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context) {
    velk_check(player);
    // NULL for both removes the callback; a context without a callback is rejected.
    velk_check(callback || !context);
    player->frame_cb = callback;
    player->frame_cb_context = context;
}

lv_obj_t* anim_player_get_canvas(AnimPlayer* player) {
    velk_check(player);
    return player->canvas;
}

void anim_player_get_canvas_size(AnimPlayer* player, size_t* width, size_t* height) {
    velk_check(player);
    if(width) *width = player->canvas_w;
    if(height) *height = player->canvas_h;
}

lv_timer_t* anim_player_get_timer(AnimPlayer* player) {
    velk_check(player);
    return player->timer;
}

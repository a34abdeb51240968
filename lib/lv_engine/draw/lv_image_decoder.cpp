/*
 * Turns an image source into a header or decoded pixels by asking the registered decoders in turn
 * until one accepts it. The descriptor remembers the decoder that opened it, so closing goes back
 * to the same one. File paths can also go through a fixed-size cache, whose entries keep their
 * descriptors open until they are evicted or dropped. lv_image_decoder_core_init has to run before
 * decoders are added, because it resets the list.
 */
#include <lib/lv_engine/draw/lv_image_decoder.h>

#include <lib/lv_engine/lv_mem.h>
#include <string.h>

#define LV_IMAGE_CACHE_SIZE 8

typedef struct {
    // Owned copy of the path, used as the lookup key; NULL marks a free slot.
    char* path;
    lv_image_decoder_dsc_t dsc;
    // Value of lv_image_cache_clock at the latest hit or load; the smallest one is evicted first.
    uint32_t last_use;
} lv_image_cache_entry_t;

static lv_image_decoder_t* lv_image_decoders;
static lv_image_cache_entry_t lv_image_cache[LV_IMAGE_CACHE_SIZE];
static uint32_t lv_image_cache_clock;

// Tells the kinds apart by the first byte alone. A path starts with an ASCII character, a symbol
// with a UTF-8 byte of 0x80 or more, and a descriptor with its magic 0x19, which lies below 0x20.
lv_image_src_t lv_image_src_get_type(const void* src) {
    if(!src) return LV_IMAGE_SRC_UNKNOWN;
    uint8_t b = *(const uint8_t*)src;
    if(b >= 0x20 && b <= 0x7F) return LV_IMAGE_SRC_FILE;
    if(b >= 0x80) return LV_IMAGE_SRC_SYMBOL;
    return LV_IMAGE_SRC_VARIABLE;
}

lv_image_decoder_t* lv_image_decoder_create(void) {
    lv_image_decoder_t* d = (lv_image_decoder_t*)lv_malloc(sizeof(lv_image_decoder_t));
    d->next = lv_image_decoders;
    lv_image_decoders = d;
    return d;
}

void lv_image_decoder_delete(lv_image_decoder_t* decoder) {
    // Cached descriptors point at their decoder and need its close_cb, so they are closed while it
    // still exists.
    lv_image_cache_drop(NULL);
    // Walking the links rather than the nodes lets the head be removed like any other node. A
    // decoder that is not in the list is not freed.
    for(lv_image_decoder_t** p = &lv_image_decoders; *p; p = &(*p)->next) {
        if(*p == decoder) {
            *p = decoder->next;
            lv_free(decoder);
            return;
        }
    }
}

void lv_image_decoder_set_info_cb(lv_image_decoder_t* d, lv_image_decoder_info_f_t cb) { d->info_cb = cb; }
void lv_image_decoder_set_open_cb(lv_image_decoder_t* d, lv_image_decoder_open_f_t cb) { d->open_cb = cb; }
void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* d, lv_image_decoder_get_area_cb_t cb) { d->get_area_cb = cb; }
void lv_image_decoder_set_close_cb(lv_image_decoder_t* d, lv_image_decoder_close_f_t cb) { d->close_cb = cb; }
// NULL starts the walk at the head of the list.
lv_image_decoder_t* lv_image_decoder_get_next(lv_image_decoder_t* d) { return d ? d->next : lv_image_decoders; }

static void lv_image_decoder_dsc_prepare(lv_image_decoder_dsc_t* dsc, const void* src) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->src = src;
    dsc->src_type = lv_image_src_get_type(src);
}

lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    memset(header, 0, sizeof(*header));
    if(!src) return LV_RESULT_INVALID;
    lv_image_decoder_dsc_t dsc;
    lv_image_decoder_dsc_prepare(&dsc, src);
    if(dsc.src_type == LV_IMAGE_SRC_UNKNOWN) return LV_RESULT_INVALID;
    for(lv_image_decoder_t* d = lv_image_decoders; d; d = d->next) {
        if(!d->info_cb) continue;
        dsc.decoder = d;
        if(d->info_cb(d, &dsc, header) == LV_RESULT_OK) return LV_RESULT_OK;
        // A decoder may fill the header and still refuse, as the built-in one does for an unknown
        // colour format, so the next one starts from zeros.
        memset(header, 0, sizeof(*header));
    }
    return LV_RESULT_INVALID;
}

lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src,
                                  const lv_image_decoder_args_t* args) {
    lv_image_decoder_dsc_prepare(dsc, src);
    if(args) dsc->args = *args;
    if(dsc->src_type == LV_IMAGE_SRC_UNKNOWN) return LV_RESULT_INVALID;
    for(lv_image_decoder_t* d = lv_image_decoders; d; d = d->next) {
        if(!d->info_cb || !d->open_cb) continue;
        dsc->decoder = d;
        if(d->info_cb(d, dsc, &dsc->header) != LV_RESULT_OK) continue;
        // A decoder whose open_cb fails has to release what it allocated, because close_cb is not
        // called for it; the fields are just cleared before the next try.
        if(d->open_cb(d, dsc) == LV_RESULT_OK) return LV_RESULT_OK;
        memset(&dsc->header, 0, sizeof(dsc->header));
        dsc->decoded = NULL;
        dsc->user_data = NULL;
    }
    dsc->decoder = NULL;
    return LV_RESULT_INVALID;
}

void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc) {
    // The callback runs before the fields are cleared because it may need them: the built-in one
    // frees dsc->decoded. With decoder set to NULL afterwards, a second close does nothing.
    if(dsc->decoder && dsc->decoder->close_cb) dsc->decoder->close_cb(dsc->decoder, dsc);
    dsc->decoder = NULL;
    dsc->decoded = NULL;
}

lv_draw_buf_t* lv_image_decoder_post_process(lv_image_decoder_dsc_t* dsc, lv_draw_buf_t* decoded) {
    LV_UNUSED(dsc);
    return decoded;
}

void lv_image_cache_drop(const void* src) {
    for(uint32_t i = 0; i < LV_IMAGE_CACHE_SIZE; i++) {
        lv_image_cache_entry_t* e = &lv_image_cache[i];
        if(!e->path) continue;
        if(src && strcmp(e->path, (const char*)src) != 0) continue;
        lv_image_decoder_close(&e->dsc);
        lv_free(e->path);
        memset(e, 0, sizeof(*e));
    }
}

const lv_draw_buf_t* lv_image_cache_get(const void* src) {
    lv_image_src_t type = lv_image_src_get_type(src);
    // The cache is keyed by path, so descriptors and symbols give NULL without any decoder being
    // asked.
    if(type != LV_IMAGE_SRC_FILE) return NULL;
    lv_image_cache_clock++;
    lv_image_cache_entry_t* slot = &lv_image_cache[0];
    for(uint32_t i = 0; i < LV_IMAGE_CACHE_SIZE; i++) {
        lv_image_cache_entry_t* e = &lv_image_cache[i];
        if(e->path && strcmp(e->path, (const char*)src) == 0) {
            e->last_use = lv_image_cache_clock;
            return e->dsc.decoded;
        }
        // Picks a free slot if there is one, otherwise the least recently used. With all slots
        // taken and last_use values 9, 4 and 7 first, the slot moves from 9 to 4 and stays there
        // unless a smaller value follows.
        if(!e->path || (slot->path && e->last_use < slot->last_use)) slot = e;
    }
    lv_image_decoder_dsc_t dsc;
    // Opening comes before eviction, so a failed load leaves the cached images in place. The
    // decoder is still set here only if the open succeeded without giving decoded pixels.
    if(lv_image_decoder_open(&dsc, src, NULL) != LV_RESULT_OK || !dsc.decoded) {
        if(dsc.decoder) lv_image_decoder_close(&dsc);
        return NULL;
    }
    if(slot->path) {
        lv_image_decoder_close(&slot->dsc);
        lv_free(slot->path);
    }
    slot->path = lv_strdup((const char*)src);
    slot->dsc = dsc;
    // The caller's string may not outlive this call, so the kept descriptor refers to the cache's
    // own copy.
    slot->dsc.src = slot->path;
    slot->last_use = lv_image_cache_clock;
    // The buffer still belongs to the cache: a later miss or drop can close it, so callers must
    // not keep the pointer.
    return slot->dsc.decoded;
}

// Built-in decoder: image descriptors, drawn from their own memory.
static lv_result_t lv_image_decoder_builtin_info(lv_image_decoder_t* d, lv_image_decoder_dsc_t* dsc,
                                                 lv_image_header_t* header) {
    LV_UNUSED(d);
    if(dsc->src_type != LV_IMAGE_SRC_VARIABLE) return LV_RESULT_INVALID;
    const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
    *header = img->header;
    // Without the magic the premultiplied flag is not relied on and is cleared in the copy; the
    // image's own header stays as it is.
    if(img->header.magic != LV_IMAGE_HEADER_MAGIC) header->flags &= ~LV_IMAGE_FLAGS_PREMULTIPLIED;
    if(header->cf == LV_COLOR_FORMAT_UNKNOWN) return LV_RESULT_INVALID;
    return LV_RESULT_OK;
}

static lv_result_t lv_image_decoder_builtin_open(lv_image_decoder_t* d, lv_image_decoder_dsc_t* dsc) {
    LV_UNUSED(d);
    const lv_image_dsc_t* img = (const lv_image_dsc_t*)dsc->src;
    if(!img->data || (img->header.flags & LV_IMAGE_FLAGS_COMPRESSED)) return LV_RESULT_INVALID;
    lv_draw_buf_t* b = (lv_draw_buf_t*)lv_malloc(sizeof(lv_draw_buf_t));
    b->header = dsc->header;
    b->data_size = img->data_size;
    // Only the small buffer record is allocated. The pixels are shared with the descriptor, which
    // must therefore outlive the open image, and close frees just the record.
    b->data = (uint8_t*)img->data;
    dsc->decoded = b;
    return LV_RESULT_OK;
}

static void lv_image_decoder_builtin_close(lv_image_decoder_t* d, lv_image_decoder_dsc_t* dsc) {
    LV_UNUSED(d);
    lv_free((void*)dsc->decoded);
}

void lv_image_decoder_core_init(void) {
    lv_image_decoders = NULL;
    // Added first, the built-in decoder ends up behind all later ones, which can therefore take
    // over descriptors.
    lv_image_decoder_t* d = lv_image_decoder_create();
    d->name = "builtin";
    d->info_cb = lv_image_decoder_builtin_info;
    d->open_cb = lv_image_decoder_builtin_open;
    d->close_cb = lv_image_decoder_builtin_close;
}

void lv_image_decoder_core_deinit(void) {
    lv_image_cache_drop(NULL);
    while(lv_image_decoders) {
        lv_image_decoder_t* d = lv_image_decoders;
        lv_image_decoders = d->next;
        lv_free(d);
    }
}

/*
 * Keeps a layer's input callbacks in a singly linked list, in the order they were added. An
 * iterator walks the list and remembers the item before the current one, so adding can link at the
 * tail and removing can unlink without a second search. A list must be initialised before it is
 * iterated; items are allocated on add and freed on remove.
 */
#include <applications/services/gui/gui_i.h>

#include <core/check.h>
#include <core/memmgr.h>

void gui_input_list_init(GuiInputItemList* list) {
    velk_check(list);
    list->head = NULL;
    list->initialized = true;
}

void gui_input_list_it_init(GuiInputItemListIt* it, GuiInputItemList* list) {
    velk_check(it);
    velk_check(list && list->initialized);
    it->list = list;
    it->previous = NULL;
    it->current = list->head;
}

bool gui_input_list_it_valid(const GuiInputItemListIt* it) { return it->current != NULL; }

GuiInputItem* gui_input_list_it_ref(const GuiInputItemListIt* it) {
    velk_check(it->current);
    return it->current;
}

void gui_input_list_it_next(GuiInputItemListIt* it) {
    velk_check(it->current);
    it->previous = it->current;
    it->current = it->current->next;
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    velk_check(layer);
    velk_check(callback);
    GuiInputItemListIt it;
    gui_input_list_it_init(&it, &layer->input_list);
    while(gui_input_list_it_valid(&it)) gui_input_list_it_next(&it);
    GuiInputItem* item = (GuiInputItem*)velk_malloc(sizeof(GuiInputItem));
    item->callback = callback;
    item->context = context;
    item->next = NULL;
    // No previous item after the full walk means the list was empty, so the new item becomes the
    // head.
    if(it.previous)
        it.previous->next = item;
    else
        layer->input_list.head = item;
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    velk_check(layer);
    velk_check(callback);
    GuiInputItemListIt it;
    gui_input_list_it_init(&it, &layer->input_list);
    for(; gui_input_list_it_valid(&it); gui_input_list_it_next(&it)) {
        GuiInputItem* item = gui_input_list_it_ref(&it);
        if(item->callback != callback) continue;
        if(it.previous)
            it.previous->next = item->next;
        else
            layer->input_list.head = item->next;
        // The walk ends here because the iterator still points at the freed item. Only the first
        // match goes, whatever its context, so a callback added twice needs two removals.
        velk_free(item);
        return;
    }
}

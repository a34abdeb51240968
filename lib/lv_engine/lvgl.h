// The graphics engine: everything the GUI code uses, under one include.
#pragma once

#include <lib/lv_engine/draw/lv_draw.h>
#include <lib/lv_engine/draw/lv_draw_sw.h>
#include <lib/lv_engine/draw/lv_image_decoder.h>
#include <lib/lv_engine/draw/lv_image_dsc.h>
#include <lib/lv_engine/font/lv_font.h>
#include <lib/lv_engine/lv_anim.h>
#include <lib/lv_engine/lv_area.h>
#include <lib/lv_engine/lv_color.h>
#include <lib/lv_engine/lv_display.h>
#include <lib/lv_engine/lv_fs.h>
#include <lib/lv_engine/lv_group.h>
#include <lib/lv_engine/lv_init.h>
#include <lib/lv_engine/lv_log.h>
#include <lib/lv_engine/lv_mem.h>
#include <lib/lv_engine/lv_obj.h>
#include <lib/lv_engine/lv_os.h>
#include <lib/lv_engine/lv_style.h>
#include <lib/lv_engine/lv_theme.h>
#include <lib/lv_engine/lv_tick.h>
#include <lib/lv_engine/lv_timer.h>
#include <lib/lv_engine/lv_types.h>
#include <lib/lv_engine/widgets/lv_bar.h>
#include <lib/lv_engine/widgets/lv_canvas.h>
#include <lib/lv_engine/widgets/lv_image.h>
#include <lib/lv_engine/widgets/lv_label.h>

# What the image holds: every firmware library of the device image, each with the folder that
# declares it, from the top layer down. A library missing from the build (its folder removed)
# stops the configuration with its name; a firmware library that is in the build but in no list
# here is an error too, so nothing joins or leaves the image unnoticed. Libraries that only serve
# tests (a stand-in operating-system layer) are listed in MORVANE_NOT_IN_IMAGE. The graphics
# engine calls its operating-system layer (lvgl_addons_os) the way the kernel calls its
# application hooks: through functions the layer above provides, so that layer follows it here.
set(MORVANE_IMAGE_LIBRARIES
  boot:core
  morvane_startup_table:core
  update_executor:applications/system/updater/update_executor
  sl_updater:applications/system/updater/sl_updater
  fkermit:applications/system/updater/helpers
  gui:applications/services/gui
  scene_manager:applications/services/gui
  font_registry:applications/services/font_registry
  front_display:applications/services/front_display
  back_display:applications/services/back_display
  power_srv:applications/services/power
  update_lib_storage:lib/toolbox/update_lib
  anim_file:lib/anim_file
  lvgl_addons_fs:lib/lvgl_addons
  toolbox_storage:lib/toolbox
  storage:applications/services/storage
  power:applications/services/power
  update_lib_flash:lib/toolbox/update_lib
  update_lib:lib/toolbox/update_lib
  lvgl_addons_image:lib/lvgl_addons
  lvgl_addons_label:lib/lvgl_addons
  lv_engine:lib/lv_engine
  lvgl_addons_os:lib/lvgl_addons
  bq25798:lib/drivers/bq25798
  ssd1320:lib/drivers/ssd1320
  fatvol:lib/fatvol
  toolbox:lib/toolbox
  mtar:lib/mtar
  lzss:lib/lzss
  hal:hal
  precise_timer:lib/toolbox
  core:core)
set(MORVANE_NOT_IN_IMAGE lv_engine_os_none)

# The image's library names, in the order above.
function(morvane_image_libraries out)
  set(names "")
  foreach(entry ${MORVANE_IMAGE_LIBRARIES})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# At the end of the configuration: every library of the image exists, and every firmware library
# is either in the image or declared not to be.
function(morvane_check_image)
  set(missing "")
  foreach(entry ${MORVANE_IMAGE_LIBRARIES})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 folder)
    if(NOT TARGET ${name})
      list(APPEND missing "${name} (${folder})")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " text)
    message(FATAL_ERROR "The image's contents (cmake/image.cmake) name libraries that no folder declares: ${text}")
  endif()
  morvane_image_libraries(names)
  get_property(libs GLOBAL PROPERTY MORVANE_FIRMWARE_LIBS)
  foreach(l ${libs})
    if(NOT l IN_LIST names AND NOT l IN_LIST MORVANE_NOT_IN_IMAGE)
      message(FATAL_ERROR "Firmware library ${l} is neither in the image nor in MORVANE_NOT_IN_IMAGE (cmake/image.cmake)")
    endif()
  endforeach()
endfunction()

# The open camera: its capture graph (CameraDevice), kernel-streaming control with the property
# translation, and the device event monitor. Included from this folder's CMakeLists.txt.
add_library(vidane_camera
  camera_audio_monitor.cc
  camera_device.cc
  camera_property_pages.cc
  device_event_monitor.cc
  ks_control.cc
  ks_value_table.cc
  property_translation.cc
  still_pin_path.cc
)
target_link_libraries(vidane_camera
  PUBLIC vidane_device vidane_filters vidane_vfw vidane_dshow vidane_core vidane_com
         vidane_platform)

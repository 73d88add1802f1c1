vidane_add_test(NAME camera_test
  SOURCES
    audio_monitor_test.cc
    camera_device_test.cc
    camera_dialog_test.cc
    device_event_monitor_test.cc
    fake_camera.cc
    property_translation_test.cc
    sim_camera_graph_test.cc
    still_pin_test.cc
  LIBS vidane_camera vidane_drivers)

# A stand-in for the legacy driver's library, loaded by the dialog tests.
add_library(legacy_driver_module MODULE legacy_driver_module.cc)
target_compile_definitions(camera_test
  PRIVATE VIDANE_LEGACY_DRIVER_MODULE="$<TARGET_FILE:legacy_driver_module>")
add_dependencies(camera_test legacy_driver_module)

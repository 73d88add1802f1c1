vidane_add_test(NAME camera_test
  SOURCES
    camera_device_test.cc
    device_event_monitor_test.cc
    fake_camera.cc
    property_translation_test.cc
    sim_camera_graph_test.cc
    still_pin_test.cc
  LIBS vidane_camera vidane_drivers)

quillmar_fuzz(wp_config
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/wp_config.cpp
  DEPS quillmar_wp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/wp_config)

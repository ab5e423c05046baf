quillmar_fuzz(panelproxy_paths
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/panelproxy_paths.cpp
  DEPS quillmar_panelproxy
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/panelproxy_paths)

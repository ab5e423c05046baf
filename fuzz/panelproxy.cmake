quillmar_fuzz(panelproxy_paths
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/panelproxy_paths.cpp
  DEPS quillmar_panelproxy
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/panelproxy_paths)
quillmar_fuzz(panelproxy_cookies
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/panelproxy_cookies.cpp
  DEPS quillmar_panelproxy quillmar_pma
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/panelproxy_cookies)

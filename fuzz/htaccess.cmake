quillmar_fuzz(htaccess_parse
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/htaccess_parse.cpp
  DEPS quillmar_htaccess
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/htaccess)
quillmar_fuzz(htaccess_road
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/htaccess_road.cpp
  DEPS quillmar_htaccess
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/htaccess)

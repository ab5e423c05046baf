quillmar_fuzz(httpserver_request
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/httpserver_request.cpp
  DEPS quillmar_httpserver
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/httpserver_request)
quillmar_fuzz(httpserver_upstream
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/httpserver_upstream.cpp
  DEPS quillmar_httpserver
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/httpserver_upstream)

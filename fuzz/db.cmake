quillmar_fuzz(db_output
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/db_output.cpp
  DEPS quillmar_mysql quillmar_ftp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/db_output)

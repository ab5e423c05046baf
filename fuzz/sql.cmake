quillmar_fuzz(sql_quote
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/sql_quote.cpp
  DEPS quillmar_mysql quillmar_validate
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sql_quote)
quillmar_fuzz(sql_definers
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/sql_definers.cpp
  DEPS quillmar_mysql
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sql_definers)

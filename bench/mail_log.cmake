quillmar_bench(mail_log
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_log_bench.cpp
  DEPS quillmar_mail)

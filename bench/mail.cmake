quillmar_bench(mail SOURCES ${CMAKE_CURRENT_LIST_DIR}/mail_bench.cpp DEPS quillmar_mail fmt::fmt)

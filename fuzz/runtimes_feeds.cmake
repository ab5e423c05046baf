quillmar_fuzz(runtimes_feeds
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/runtimes_feeds.cpp
  DEPS quillmar_runtimes
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/runtimes_feeds)

quillmar_fuzz(archive_astar
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/archive_astar.cpp
  DEPS quillmar_archive quillmar_sys
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/archive_astar)

quillmar_fuzz(files_request
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/files_request.cpp
  DEPS quillmar_files
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/files_request)
quillmar_fuzz(files_archive
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/files_archive.cpp
  DEPS quillmar_files
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/files_archive)
quillmar_fuzz(files_trash_index
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/files_trash_index.cpp
  DEPS quillmar_files
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/files_trash_index)

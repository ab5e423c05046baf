quillmar_fuzz(terminal_frames
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/terminal_frames.cpp
  DEPS quillmar_terminal
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/terminal_frames)

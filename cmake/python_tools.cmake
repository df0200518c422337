# The pure-Python package corvane_tools (the `corvane` command, point clouds,
# pictures): installed beside the extension module, and copied into the build
# tree's python/ folder so that tests run against a build directory.
file(GLOB_RECURSE CORVANE_TOOLS_SOURCES CONFIGURE_DEPENDS
     RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
     ${CMAKE_CURRENT_SOURCE_DIR}/corvane_tools/*.py
     ${CMAKE_CURRENT_SOURCE_DIR}/corvane_tools/data/*
     ${CMAKE_CURRENT_SOURCE_DIR}/corvane_tools/viewer/static/*)

set(CORVANE_TOOLS_COPIES "")
foreach(source IN LISTS CORVANE_TOOLS_SOURCES)
  set(copy ${CORVANE_PYTHON_OUTPUT_DIR}/${source})
  add_custom_command(
    OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${copy}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
    COMMENT "Copying ${source}"
    VERBATIM)
  list(APPEND CORVANE_TOOLS_COPIES ${copy})
endforeach()
add_custom_target(corvane_tools ALL DEPENDS ${CORVANE_TOOLS_COPIES})

install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corvane_tools DESTINATION .
        PATTERN __pycache__ EXCLUDE)

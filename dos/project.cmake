# The DOS build's entry to the tree, included at the end of project(bklink)
# by the dos preset (CMAKE_PROJECT_bklink_INCLUDE), until the top-level
# CMakeLists.txt adds the DOS platform itself.  Only the targets of
# bklink_dos are built for DOS: the build preset asks for that one.
enable_language(ASM)
enable_testing()
add_subdirectory("${CMAKE_CURRENT_LIST_DIR}" "${CMAKE_BINARY_DIR}/dos")
add_subdirectory("${CMAKE_SOURCE_DIR}/tests/dos" "${CMAKE_BINARY_DIR}/tests/dos")

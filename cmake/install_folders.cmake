# Run by `cmake --install` twice, first and last: which folders the install
# made, so that an uninstall by the manifest can take them away again and
# leave every folder that was there before.  CMake's install_manifest.txt
# lists files only.
#
#   first: bklink_install_folders_step=before, bklink_install_folders the
#          folders that the install puts files in, relative to the prefix
#   last:  bklink_install_folders_step=after, bklink_install_folders_record
#          the file to write: the folders made, one a line, deepest first
#
# Both runs are parts of one install script and share its variables.
set(_bklink_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(bklink_install_folders_step STREQUAL "before")
    set(bklink_install_folders_made "")
    foreach(folder IN LISTS bklink_install_folders)
        set(path "${_bklink_root}/${folder}")
        while(NOT EXISTS "${path}" AND NOT path STREQUAL _bklink_root)
            list(APPEND bklink_install_folders_made "${path}")
            get_filename_component(path "${path}" DIRECTORY)
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES bklink_install_folders_made)
else()
    # Deepest first: a folder goes before the one that holds it.
    list(SORT bklink_install_folders_made ORDER DESCENDING)
    list(JOIN bklink_install_folders_made "\n" lines)
    if(lines)
        string(APPEND lines "\n")
    endif()
    file(WRITE "${bklink_install_folders_record}" "${lines}")
endif()

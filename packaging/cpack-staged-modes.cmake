# Run by cpack once the files are staged, before it packs them
# (CPACK_PRE_BUILD_SCRIPTS). CPack makes the staged folders under the umask
# of the build, and dpkg would make them so on the system: 0700 under a
# umask of 077, which the log writer's user could not enter. Every folder
# of the package is 0755, whatever the umask.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    list(APPEND folders "${entry}")
  endif()
endforeach()
if(folders)
  file(CHMOD ${folders} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                    WORLD_EXECUTE)
endif()

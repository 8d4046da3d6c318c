# Run by cpack on the package it made (CPACK_POST_BUILD_SCRIPTS). CPack's ar
# gives each member of the .deb the mode its file has under the build's
# umask and the time of the build; ar's deterministic mode writes them again,
# in the same order, with owner 0, mode 644 and time 0. dpkg reads neither.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(folder ${deb} DIRECTORY)
  set(members ${folder}/deb-members)
  file(REMOVE_RECURSE ${members})
  file(MAKE_DIRECTORY ${members})
  execute_process(COMMAND ${CPACK_TOLVANE_AR} t ${deb} OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" names "${names}")
  execute_process(COMMAND ${CPACK_TOLVANE_AR} x ${deb} WORKING_DIRECTORY ${members} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${deb})
  execute_process(COMMAND ${CPACK_TOLVANE_AR} rcD ${deb} ${names} WORKING_DIRECTORY ${members}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${members})
endforeach()

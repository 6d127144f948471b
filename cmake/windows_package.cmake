# The Windows download as a CPack ZIP: orvane-agent-<version>-windows-x64.zip
# holding agent.exe, agentctl.exe, a sample orvane_agent.conf with its engine
# folder, the commented orvane_agent.policy, and README.txt. The texts come from packaging/windows/ with Windows
# line ends; the version is the server's own version text without its "v".
# Made by "cpack" in the build folder (scripts/package_windows.sh).
file(STRINGS "${PROJECT_SOURCE_DIR}/core/server_globals.cpp" version_line
     REGEX "^const char build\\[\\] = \"v[0-9.]+\";$")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" ORVANE_VERSION "${version_line}")
if(NOT ORVANE_VERSION)
  message(FATAL_ERROR "no version text in core/server_globals.cpp")
endif()

set(package_texts "${CMAKE_BINARY_DIR}/package_texts")
foreach(text README.txt orvane_agent.conf engine_folder.txt)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/${text}" "${package_texts}/${text}"
                 @ONLY NEWLINE_STYLE CRLF)
endforeach()

install(TARGETS agent agentctl RUNTIME DESTINATION .)
# The policy example is the Debian package's, with Windows line ends.
configure_file("${PROJECT_SOURCE_DIR}/packaging/orvane_agent.policy"
               "${package_texts}/orvane_agent.policy" @ONLY NEWLINE_STYLE CRLF)
install(FILES "${package_texts}/README.txt" "${package_texts}/orvane_agent.conf"
              "${package_texts}/orvane_agent.policy" DESTINATION .)
install(FILES "${package_texts}/engine_folder.txt" DESTINATION stockfish RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME orvane-agent)
set(CPACK_PACKAGE_VERSION "${ORVANE_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "orvane-agent-${ORVANE_VERSION}-windows-x64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

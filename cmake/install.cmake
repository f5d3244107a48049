# Installation: the shared library (libvarnel.so.MAJOR.MINOR.PATCH, its soname link and the
# development link), the static library, the public headers, the command with its manual page
# and bash completion, varnel.pc and the CMake package (find_package(varnel) gives
# varnel::varnel and varnel::varnel_static).
include(CMakePackageConfigHelpers)

set(VARNEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)

install(TARGETS varnel_shared varnel_static EXPORT varnelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS varnel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual page and the completion the build printed with the command (CMakeLists.txt).
if(TARGET varnel_docs)
    install(FILES ${VARNEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${VARNEL_COMPLETION}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME varnel)
endif()

# The chief headers of the exported modules. varnel.h goes to include/varnel/ (so
# "varnel/varnel.h" resolves from include/), the others keep their source paths below
# include/varnel/ (so "folium/folium.h" resolves from include/varnel/): the two directories,
# which varnel.pc and the CMake targets both give, reach every header by the same path as in
# the source tree. The headers include nothing but the C standard headers.
install(FILES ${PROJECT_SOURCE_DIR}/varnel/varnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnel)
foreach(header folium/folium.h codecs/inflate.h codecs/flate.h codecs/lzw.h codecs/ccitt.h
               images/jpeg.h images/png.h)
    get_filename_component(sub ${header} DIRECTORY)
    install(FILES ${PROJECT_SOURCE_DIR}/${header}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnel/${sub})
endforeach()

install(EXPORT varnelTargets NAMESPACE varnel:: DESTINATION ${VARNEL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/varnelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/varnelConfig.cmake
                              INSTALL_DESTINATION ${VARNEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnelConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varnelConfig.cmake
              ${PROJECT_BINARY_DIR}/varnelConfigVersion.cmake
        DESTINATION ${VARNEL_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}), so the file is
# right for whatever prefix `cmake --install --prefix` is given, and for a moved prefix.
file(RELATIVE_PATH VARNEL_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" VARNEL_PC_UP "${VARNEL_PC_UP}")
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(VARNEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(VARNEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/varnel.pc.in ${PROJECT_BINARY_DIR}/varnel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

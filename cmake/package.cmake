# The station as a Debian package, made by CPack's DEB generator: "cmake --build --preset
# native --target package" (or armhf) leaves hid-station_VERSION_ARCH.deb in the build folder.
# It holds hid_station (the "station" component) and what makes it a service on a station PC or
# ARM box (the "station_package" component, from deploy/station): the units for run and serve,
# their user in plugdev, the agent's udev rule, the configuration, the documentation.
set(station_deploy ${PROJECT_SOURCE_DIR}/deploy/station)
set(station_staged ${CMAKE_BINARY_DIR}/station_package)

# The udev rule names the agent's USB ids as the report header declares them.
file(STRINGS ${PROJECT_SOURCE_DIR}/protocol/hid_reports.h usb_ids
    REGEX "DEFAULT_USB_(VENDOR|PRODUCT)_ID = 0x")
string(REGEX MATCH "VENDOR_ID = 0x([0-9a-fA-F]+)" vendor "${usb_ids}")
set(AGENT_USB_VENDOR_ID ${CMAKE_MATCH_1})
string(REGEX MATCH "PRODUCT_ID = 0x([0-9a-fA-F]+)" product "${usb_ids}")
set(AGENT_USB_PRODUCT_ID ${CMAKE_MATCH_1})
if(NOT AGENT_USB_VENDOR_ID OR NOT AGENT_USB_PRODUCT_ID)
    message(FATAL_ERROR "protocol/hid_reports.h: no DEFAULT_USB_VENDOR_ID or PRODUCT_ID")
endif()
configure_file(${station_deploy}/70-hid-station.rules.in ${station_staged}/70-hid-station.rules
    @ONLY)
configure_file(${station_deploy}/hid_station.1.in ${station_staged}/hid_station.1.in @ONLY)

# The man page's commands, options and exit statuses, and the bash completion, are made from the
# tables --help prints (run under the emulator on a device build).
add_executable(make_docs ${station_deploy}/make_docs.cpp)
target_link_libraries(make_docs PRIVATE station_cli)
add_custom_command(OUTPUT ${station_staged}/hid_station.1 ${station_staged}/hid_station.bash
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:make_docs> man
            ${station_staged}/hid_station.1.in ${station_staged}/hid_station.1
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:make_docs> bash
            ${station_staged}/hid_station.bash
    DEPENDS make_docs ${station_staged}/hid_station.1.in VERBATIM)

# A new version needs its entry in the package's changelog.
file(STRINGS ${station_deploy}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^hid-station \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "deploy/station/changelog: its first entry is not ${PROJECT_VERSION}")
endif()

# Debian's documentation is compressed, without names or times in the gzip header.
foreach(doc ${station_deploy}/changelog ${station_staged}/hid_station.1 ${PROJECT_SOURCE_DIR}/README.md)
    get_filename_component(name ${doc} NAME)
    add_custom_command(OUTPUT ${station_staged}/${name}.gz
        COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${doc} ${station_staged}/${name}.gz
        DEPENDS ${doc} VERBATIM)
    list(APPEND station_docs ${station_staged}/${name}.gz)
endforeach()
add_custom_target(station_package_docs ALL DEPENDS ${station_docs} ${station_staged}/hid_station.bash)

set(component COMPONENT station_package EXCLUDE_FROM_ALL)
install(FILES ${station_deploy}/hid-station-run@.service ${station_deploy}/hid-station-serve.service
    DESTINATION /lib/systemd/system ${component})
install(FILES ${station_deploy}/hid-station.sysusers
    DESTINATION /usr/lib/sysusers.d RENAME hid-station.conf ${component})
install(FILES ${station_deploy}/hid-station.tmpfiles
    DESTINATION /usr/lib/tmpfiles.d RENAME hid-station.conf ${component})
install(FILES ${station_staged}/70-hid-station.rules DESTINATION /lib/udev/rules.d ${component})
install(FILES ${station_deploy}/station.conf DESTINATION /etc/hid_station ${component})
install(FILES ${station_deploy}/copyright ${station_staged}/changelog.gz
    ${station_staged}/README.md.gz DESTINATION /usr/share/doc/hid-station ${component})
# The pool's PostgreSQL roles, and what a keys file looks like (a file import refuses at its first
# line, so that no one imports its keys by mistake).
install(FILES ${PROJECT_SOURCE_DIR}/deploy/postgres-roles.sql
    DESTINATION /usr/share/doc/hid-station/examples ${component})
install(FILES ${station_deploy}/keys-example.txt
    DESTINATION /usr/share/doc/hid-station/examples RENAME keys.txt ${component})
install(FILES ${station_staged}/hid_station.1.gz DESTINATION /usr/share/man/man1 ${component})
install(FILES ${station_staged}/hid_station.bash DESTINATION /usr/share/bash-completion/completions
    RENAME hid_station ${component})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hid-station)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Rovix device tools <device-tools@rovix.example>" CACHE STRING
    "The station package's maintainer: a name and an e-mail address")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "provisioning station for Rovix devices")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "hid_station gives every chip a key of its own from a pool, once, and keeps\n\
the record of which chip got which key, when and on which station (SQLite,\n\
or PostgreSQL for stations sharing one pool). Its services provision every\n\
device plugged into the station's USB hub (hid-station-run@NAME) and show\n\
the line on a web page (hid-station-serve).")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Only the station's two components, as one package.
set(CPACK_COMPONENTS_ALL station station_package)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${station_deploy}/conffiles;${station_deploy}/postinst;${station_deploy}/prerm;${station_deploy}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries, from the program's NEEDED entries; the maintainer scripts call systemd-sysusers
# and systemd-tmpfiles.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
# Debian's name for the architecture the program is built for (cpack would take the PC's).
if(CMAKE_CROSSCOMPILING)
    set(STATION_PACKAGE_ARCH armhf)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE STATION_PACKAGE_ARCH
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${STATION_PACKAGE_ARCH})
include(CPack)

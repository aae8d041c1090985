# SPDX-License-Identifier: Apache-2.0
# Read by cpack at packaging time. The package's units, conffile and
# maintainer scripts name paths under /usr and /etc.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package installs under /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this build folder has ${CPACK_PACKAGING_INSTALL_PREFIX})")
endif()

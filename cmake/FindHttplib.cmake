# SPDX-License-Identifier: Apache-2.0
# cpp-httplib, an HTTP server and client library (Debian:
# libcpp-httplib-dev). Debian builds it as a shared library with TLS, zlib
# and brotli support compiled in: code that includes its header must see the
# same switches, or its classes would not match the library's. Sets
# Httplib_FOUND and the imported target Httplib::Httplib. A find module of its
# own, so -DCMAKE_DISABLE_FIND_PACKAGE_Httplib=TRUE hides it like any other
# optional package.
find_path(HTTPLIB_INCLUDE_DIR httplib.h)
find_library(HTTPLIB_LIBRARY cpp-httplib)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Httplib REQUIRED_VARS HTTPLIB_LIBRARY HTTPLIB_INCLUDE_DIR)
if(Httplib_FOUND AND NOT TARGET Httplib::Httplib)
  find_package(Threads REQUIRED)
  add_library(Httplib::Httplib UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Httplib::Httplib PROPERTIES
    IMPORTED_LOCATION "${HTTPLIB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${HTTPLIB_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_OPENSSL_SUPPORT;CPPHTTPLIB_ZLIB_SUPPORT;CPPHTTPLIB_BROTLI_SUPPORT"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
mark_as_advanced(HTTPLIB_INCLUDE_DIR HTTPLIB_LIBRARY)

# SPDX-License-Identifier: Apache-2.0
# libcrypt, the password hashing library with crypt_r (Debian: libcrypt-dev).
# Sets Crypt_FOUND and the imported target Crypt::Crypt. A find module of
# its own, so -DCMAKE_DISABLE_FIND_PACKAGE_Crypt=TRUE hides it like any other
# optional package.
find_path(CRYPT_INCLUDE_DIR crypt.h)
find_library(CRYPT_LIBRARY crypt)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Crypt REQUIRED_VARS CRYPT_LIBRARY CRYPT_INCLUDE_DIR)
if(Crypt_FOUND AND NOT TARGET Crypt::Crypt)
  add_library(Crypt::Crypt UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Crypt::Crypt PROPERTIES
    IMPORTED_LOCATION "${CRYPT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${CRYPT_INCLUDE_DIR}")
endif()
mark_as_advanced(CRYPT_INCLUDE_DIR CRYPT_LIBRARY)

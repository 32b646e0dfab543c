# Sign-in: Apple's shared nonce and the sign-in command. Included from this
# folder's list.

set(SORREL_SIGN_IN_DIR ${PROJECT_SOURCE_DIR}/src)
add_library(sorrel_apple_sign_in STATIC ${SORREL_SIGN_IN_DIR}/apple_sign_in/apple_sign_in.cpp)
target_link_libraries(sorrel_apple_sign_in PUBLIC sorrel_core)

# The sign-in command and its attempts.
add_library(sorrel_account_sign_in STATIC sign_in.cpp)
target_link_libraries(sorrel_account_sign_in
  PUBLIC sorrel_account sorrel_google_sign_in sorrel_apple_sign_in)

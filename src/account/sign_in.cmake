# Sign-in: the loopback listener and browser hand-off, the two identity
# providers, and the sign-in command. Included from this folder's list.

# Google's client settings and endpoints are build settings; without a client
# id Google sign-in answers "not configured". Never logged.
set(SORREL_GOOGLE_CLIENT_ID "" CACHE STRING "Google OAuth desktop client id (empty: Google sign-in not configured)")
set(SORREL_GOOGLE_CLIENT_SECRET "" CACHE STRING "The desktop client's secret, when it has one")
set(SORREL_GOOGLE_AUTHORIZATION_ENDPOINT "https://accounts.google.com/o/oauth2/v2/auth" CACHE STRING
    "Google's OAuth authorization endpoint")
set(SORREL_GOOGLE_TOKEN_ENDPOINT "https://oauth2.googleapis.com/token" CACHE STRING
    "Google's OAuth token endpoint")

# The result page's logo, embedded as bytes.
set(SORREL_LOGO_PNG ${CMAKE_CURRENT_SOURCE_DIR}/assets/logo.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SORREL_LOGO_PNG})
file(READ ${SORREL_LOGO_PNG} SORREL_LOGO_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," SORREL_LOGO_BYTES "${SORREL_LOGO_HEX}")
configure_file(callback_logo.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/callback_logo.cpp @ONLY)

# The loopback redirect listener, its result page and the browser hand-off.
add_library(sorrel_account_callback STATIC
  callback.cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/callback_logo.cpp)
target_link_libraries(sorrel_account_callback PUBLIC sorrel_account sorrel_links)

set(SORREL_SIGN_IN_DIR ${PROJECT_SOURCE_DIR}/src)
add_library(sorrel_apple_sign_in STATIC ${SORREL_SIGN_IN_DIR}/apple_sign_in/apple_sign_in.cpp)
target_link_libraries(sorrel_apple_sign_in PUBLIC sorrel_core)

configure_file(google_settings.hpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/settings/account/google_settings.hpp @ONLY)
add_library(sorrel_google_sign_in STATIC google_sign_in.cpp)
target_include_directories(sorrel_google_sign_in PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/settings)
target_link_libraries(sorrel_google_sign_in
  PUBLIC sorrel_account_callback sorrel_apple_sign_in PRIVATE sorrel_http)

# The sign-in command and its attempts.
add_library(sorrel_account_sign_in STATIC sign_in.cpp)
target_link_libraries(sorrel_account_sign_in PUBLIC sorrel_google_sign_in sorrel_apple_sign_in)

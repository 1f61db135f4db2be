# Settings of the build that the application context carries (src/shell/app_context.cpp).
# The update endpoint, and the minisign public-key file whose secret half signs every update
# archive; only the public key is ever in the repository.
set(ORDOVANE_UPDATE_ENDPOINT "https://updates.kestova.cloud/desktop/latest/latest.json"
    CACHE STRING "Address of the update manifest")
set(ORDOVANE_UPDATER_PUBKEY_FILE "${PROJECT_SOURCE_DIR}/app/updater.pub"
    CACHE FILEPATH "minisign public-key file that verifies update archives")

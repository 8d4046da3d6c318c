# Writes the installer's source from its template, with a product code
# derived from the release's version (one product per release: each
# release's MSI replaces the one before) and a package code derived from the
# version and the files the MSI installs: one build always makes the same
# MSI, and a build of other files, of the same release too, a package that
# Windows Installer tells apart from it.
# Writes the package code alone into PACKAGE_CODE_FILE, for settle-msi.
# cmake -DTEMPLATE=... -DOUTPUT=... -DPACKAGE_CODE_FILE=... -DVERSION=... -DFILES="a;b" -P make-wxs.cmake
set(contents "${VERSION}")
foreach(file IN LISTS FILES)
  file(SHA256 ${file} digest)
  get_filename_component(name ${file} NAME)
  string(APPEND contents " ${name} ${digest}")
endforeach()
string(SHA256 build "${contents}")
string(UUID TOLVANE_MSI_PRODUCT_CODE NAMESPACE 9872ee89-4a33-44bf-a8eb-cabdb4062371
       NAME "product ${VERSION}" TYPE SHA1 UPPER)
string(UUID TOLVANE_MSI_PACKAGE_CODE NAMESPACE 9872ee89-4a33-44bf-a8eb-cabdb4062371
       NAME "package ${build}" TYPE SHA1 UPPER)
set(TOLVANE_RELEASE_VERSION "${VERSION}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
file(WRITE ${PACKAGE_CODE_FILE} "${TOLVANE_MSI_PACKAGE_CODE}")

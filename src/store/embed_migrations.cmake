# Writes a C++ source that embeds every migration file of one dialect byte for byte.
# Inputs: DIALECT, SRC_DIR, OUT. The texts' checksums are stored in migrated databases, so the
# files are embedded exactly as they are on disk.
file(GLOB files RELATIVE ${SRC_DIR} ${SRC_DIR}/V*.sql)
list(SORT files)
set(body "")
foreach(f IN LISTS files)
  file(READ ${SRC_DIR}/${f} sql)
  string(REGEX REPLACE "\\.sql$" "" name ${f})
  string(APPEND body "    {\"${name}\", R\"rodad_sql(${sql})rodad_sql\"},\n")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from src/store/migrations/${DIALECT}/ by embed_migrations.cmake; do not edit.
#include \"store/migrations.h\"

namespace rodad::store {

std::span<const CatalogueEntry> ${DIALECT}_catalogue() {
  static const CatalogueEntry entries[] = {
${body}  };
  return entries;
}

}  // namespace rodad::store
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)

# Writes the migrations file as a C++ raw string (run at build time by CMakeLists.txt).
file(READ ${IN} sql)
file(WRITE ${OUT} "// Generated from migrations.sql; edit that file.\nnamespace vb::backend {\nextern const char* const MigrationsSql;\nconst char* const MigrationsSql = R\"vbsql(${sql})vbsql\";\n}  // namespace vb::backend\n")

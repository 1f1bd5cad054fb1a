/*
 * Upgrades the schema in a single step, only from an empty version 0 straight to 3.
 */
#include "rukutils/kv_param_store.hpp"

namespace ruk {

std::string KvParamStore::schemaUpgradeSql(int fromVersion, int& toVersion)
{
  if (fromVersion != 0) return std::string();
  toVersion = 3;
  return SQLite3Persistence::schemaUpgradeSql(fromVersion, toVersion);
}

} // namespace ruk

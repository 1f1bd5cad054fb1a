#pragma once

#include "rukutils/param_store.hpp"

namespace ruk {

/// The host's parameter store: one step from an empty file straight to schema version 3; every
/// other table is created by the persistent classes on first use.
class KvParamStore : public ParamStore
{
public:
  std::string schemaUpgradeSql(int fromVersion, int& toVersion) override;
};

} // namespace ruk

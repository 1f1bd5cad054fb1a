#pragma once

#include "rukutils/sqlite3_persistence.hpp"

namespace ruk {

/// The store that persistent objects refer to.
class ParamStore : public SQLite3Persistence
{
};

} // namespace ruk

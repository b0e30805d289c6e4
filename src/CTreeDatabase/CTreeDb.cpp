#include "CTreeDatabase/CTreeDb.h"

namespace I2 {

DbViewCache::DbViewCache(const std::string& path) : m_path(path) {}

DbViewCache::~DbViewCache() = default;

}  // namespace I2

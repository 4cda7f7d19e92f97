// The SID cache: record which SIDs a group implies, resolve a principal's SIDs, and walk every
// record through a values list (a snapshot that writers never change under the walk).
//
// Every process that names the same file shares the cache; argv[1] names it here.
#include <cstdio>
#include <string>

#include <ORXLibLocal/ORXLibLocal.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sid_cache FILE\n");
    return 2;
  }
  ORX::initSIDCache(argv[1], true);  // this process's cache file, made afresh
  ORX::ORXSIDCachePtr cache = ORX::sidCache();
  if (!cache) {
    std::fprintf(stderr, "cannot open the cache: %s\n", ORX::getErrorMessage());
    return 1;
  }

  // Holders of the admins group also hold the operators group, which holds the users group.
  const ORX::ORXSID admins("S-1-5-21-1000-512"), operators("S-1-5-21-1000-548"),
      users("S-1-5-21-1000-513"), alice("S-1-5-21-1000-1104");
  for (auto [key, implied] : {std::pair{admins, operators}, std::pair{operators, users}}) {
    if (int rc = cache->cacheSID(key, implied); rc != 0) {
      std::fprintf(stderr, "cacheSID: %d %s\n", rc, ORX::getErrorMessage());
      return 1;
    }
  }

  ORX::ORXSIDHolder holder;
  holder.m_sid = alice;
  holder.m_groups.insert(admins);
  cache->resolveSIDs(holder);  // the principal, its groups and all they imply, in SID order
  for (const ORX::ORXSID& sid : holder.m_groups)
    std::printf("resolved %s\n", sid.toString().c_str());

  // A values list pins the index as it is now; it is released when the last pointer goes.
  auto impl = boost::dynamic_pointer_cast<ORX::ORXSIDCacheImpl>(cache);
  ORX::ORXSIDCacheImpl::Cache::ValuesListPtr list = impl->getCache()->getValuesList();
  if (!list) {
    std::fprintf(stderr, "no values list: %s\n", ORX::getErrorMessage());
    return 1;
  }
  for (const auto* entry = list->begin(); entry != list->end(); ++entry) {
    std::string line = std::string("record ") + entry->key.c_str() + ":";
    if (const ORX::ORXSIDItem* item = list->item(*entry)) {  // null only for a damaged file
      for (uint32_t i = 0; i < item->m_sidCount; ++i)
        line += std::string(" ") + item->m_sids[i].c_str();
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// The SID cache: record which SIDs a group implies and resolve a principal's SIDs. To see every
// record of the file, run `orxlocal sid --file FILE dump`.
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
  return 0;
}

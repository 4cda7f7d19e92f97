// The performance cache: a producer makes an environment's ring file, a writer publishes
// samples into it and a reader (usually in another process) walks them newest first.
//
// Files live in <uploads>/perfdata/ ($ORX_UPLOADS_DIR overrides the uploads folder).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <ORXLibLocal/ORXLibLocal.h>

namespace {

struct Sample {  // this module's record of class 0: 8 bytes
  uint32_t cpuPercent;
  uint32_t sequence;
};

}  // namespace

int main() {
  const ORX::ORXEID eid{ORX::ORXGUID()};  // the environment; a module has it from its request
  const std::string name = "cpu";         // outlives the reader, which keeps a reference to it

  // The producer: one class of 8-byte records; an existing file is replaced whole.
  if (int rc = ORX::perfproducer::createFile(eid, name, {sizeof(Sample)}); rc != 0) {
    std::fprintf(stderr, "createFile: %s\n", ORX::getErrorMessage());
    return 1;
  }

  // The writer: one per file at a time; lock() claims it with a value of this writer's own.
  ORX::ORXPerfDataCacheWriter writer(eid, name);
  if (writer.lock(1) != 0) {
    std::fprintf(stderr, "writer: %s\n", ORX::getErrorMessage());
    return 1;
  }
  for (uint32_t i = 1; i <= 3; ++i) {
    ORX::ORXPerfClassInfoCached* info = nullptr;
    ORX::ORXPerfClassCached* record = nullptr;
    writer.firstClass(&info, &record, 0);
    Sample sample{10 * i, i};
    std::memcpy(record, &sample, sizeof sample);  // fill the slot completely, then publish
    writer.nextRecord();
  }
  writer.unlock();

  // The reader: never writes; a record it copies is confirmed with copyStillValid.
  ORX::ORXPerfDataCacheReader reader(eid, 0, name);
  if (reader.lock() != 0) {
    std::fprintf(stderr, "reader: %s\n", ORX::getErrorMessage());
    return 1;
  }
  ORX::ORXPerfClassCached* record = nullptr;
  for (int rc = reader.lastRecord(&record); rc == 0; rc = reader.prevRecord(&record)) {
    Sample sample;
    std::memcpy(&sample, record, sizeof sample);
    if (!ORX::perfdata::copyStillValid(reader.getInfo(), reader.currentRecord())) break;
    std::printf("sample %u cpu %u%%\n", sample.sequence, sample.cpuPercent);
  }
  reader.unlock();
  return 0;
}

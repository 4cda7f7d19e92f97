// Telling ThreadSanitizer about reads that race with writers on purpose: the reads of a seqlock
// reader (ORXCacheLogic::readBegin), which are thrown away unless the sequence shows that no
// writer ran meanwhile. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ORX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORX_TSAN 1
#endif
#endif

#ifdef ORX_TSAN
// The ThreadSanitizer runtime's dynamic annotations (the ones Abseil's ABSL_ANNOTATE_IGNORE_READS
// wrap): the calling thread's memory accesses go unchecked between the two.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace ORX {

// For the life of the object, this thread's reads are not reported as races. Use it around
// reads whose result is validated afterwards, never around reads whose result is used as found.
class ORXIgnoreReadsScope {
 public:
#ifdef ORX_TSAN
  ORXIgnoreReadsScope() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  }
  ~ORXIgnoreReadsScope() {
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  ORXIgnoreReadsScope() = default;
#endif
  ORXIgnoreReadsScope(const ORXIgnoreReadsScope&) = delete;
  ORXIgnoreReadsScope& operator=(const ORXIgnoreReadsScope&) = delete;
};

}  // namespace ORX
